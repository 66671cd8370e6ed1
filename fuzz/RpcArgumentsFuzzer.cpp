// The arguments of every RPC method: a JSON request body fed straight to the RPC handler, with a
// stand-in host whose download list is empty and that adds nothing. Torrent fetches never reach
// the network (the body of "http://x/<text>" is <text>), local paths are allowed (only regular
// files are read), and a download-dir is moved inside the scratch root so that no folder is made
// elsewhere. Whatever the arguments: one JSON object with a result text comes back, the request's
// whole-number tag with it; free-space succeeds only for the program's own folders; a download
// folder that was taken is absolute, plain and writable.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "StandInHost.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "platform/DeviceRoot.h"
#include "remote/RpcHandler.h"

namespace {


// The path with empty and "." components dropped; empty when it climbs with "..".
std::string Plain(const std::string& path) {
  std::string out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part == "..") return std::string();
    if (!part.empty() && part != ".") out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

bool IsOwnFolder(const std::string& path) {
  if (path.empty() || path.front() != '/' || Plain(path).empty()) return false;
  for (const std::string& own : {platform::DeviceRoot(), Settings.General.DownloadPath.Get(),
                                 Settings.General.TempPath.Get(), Settings.Torrent.TorrentPath.Get()})
    if (Plain(path) == Plain(own)) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = ScratchRoot();
  static CStandInHost host;
  static CRpcHandler rpc(host, "fuzz-session");
  static bool ready = [] {
    Settings.Remote.LocalFiles = true;
    rpc.Fetcher().SetStandIn([](const std::string& url) -> std::optional<std::string> {
      const std::string prefix = "http://x/";
      if (url.rfind(prefix, 0) != 0) return std::nullopt;
      return url.substr(prefix.size());
    });
    return true;
  }();
  (void)ready;

  std::string body(reinterpret_cast<const char*>(data), size);
  nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  std::string method;
  if (request.is_object()) {
    auto m = request.find("method");
    if (m != request.end() && m->is_string()) method = m->get<std::string>();
    auto args = request.find("arguments");
    if (args != request.end() && args->is_object()) {
      auto dir = args->find("download-dir");
      // A folder session-set would make: inside the scratch root only.
      if (dir != args->end() && dir->is_string() && !dir->get<std::string>().empty() &&
          dir->get<std::string>().front() == '/') {
        *dir = scratch + dir->get<std::string>();
        body = request.dump();
      }
    }
  }

  const std::string answer = rpc.Call(body);
  nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.contains("result") && reply["result"].is_string());
  FUZZ_CHECK(reply.contains("arguments") && reply["arguments"].is_object());
  if (request.is_object() && request.contains("tag") && request["tag"].is_number_integer())
    FUZZ_CHECK(reply.contains("tag") && reply["tag"] == request["tag"]);
  const bool success = reply["result"] == "success";
  if (success && method == "free-space") {
    const nlohmann::json& path = reply["arguments"]["path"];
    FUZZ_CHECK(path.is_string() && IsOwnFolder(path.get<std::string>()));
  }
  if (success && method == "session-set") {
    const std::string folder = Settings.General.DownloadPath.Get();
    FUZZ_CHECK(!folder.empty() && folder.front() == '/' && folder.find("/../") == std::string::npos);
    FUZZ_CHECK(::access(folder.c_str(), W_OK) == 0);
  }
  if (success && method == "torrent-get") FUZZ_CHECK(reply["arguments"]["torrents"].is_array());
  return 0;
}
