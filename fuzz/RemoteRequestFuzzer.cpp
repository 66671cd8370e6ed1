// A request to the remote control, whole: "METHOD PATH" on the first line, header lines, an empty
// line, then the body. A session id header that reads $SESSION carries the right id, so inputs
// reach the RPC. Whatever the request, the answer has a known status, an RPC answer is one JSON
// object with a result text (and the request's tag when it had a whole number), and nothing but
// the built-in files is ever served. Torrent fetches never reach the network, and a download-dir
// is moved inside the scratch root, so that no folder is made elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "StandInHost.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "remote/RemoteHandler.h"
#include "remote/WebAssets.h"

namespace {


CRemoteRequest Parse(std::string_view input, const std::string& sessionId) {
  CRemoteRequest r;
  r.remoteAddress = "127.0.0.1";
  size_t end = input.find("\n\n");
  std::string_view head = input.substr(0, end);
  if (end != std::string_view::npos) r.body = std::string(input.substr(end + 2));
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (first) {
      size_t space = line.find(' ');
      r.method = std::string(line.substr(0, space));
      r.path = space == std::string_view::npos ? "/" : std::string(line.substr(space + 1));
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Remote-Address") r.remoteAddress = value;  // lets inputs come from anywhere
    else r.headers.emplace_back(name, value == "$SESSION" ? sessionId : value);
  }
  return r;
}

bool IsBuiltIn(const std::string& body) {
  for (const CWebAsset& asset : WebAssets())
    if (body == std::string_view(asset.data, asset.size)) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScratchRoot();
  static CStandInHost host;
  static CRemoteHandler open(host);
  // No login, on purpose, so that inputs reach the RPC.
  static const CRemoteConfig openConfig{"127.0.0.1,::1", "", "", false};
  // Torrent fetches never reach the network.
  static bool ready = (open.Calls().Fetcher().SetStandIn([](const std::string&) { return std::nullopt; }), true);
  (void)ready;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  CRemoteRequest request = Parse(input, open.Access().SessionId());
  // A download-dir that session-set would make: moved inside the scratch root.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("arguments") && body["arguments"].is_object() &&
      body["arguments"].contains("download-dir")) {
    nlohmann::json& dir = body["arguments"]["download-dir"];
    if (dir.is_string() && !dir.get<std::string>().empty() && dir.get<std::string>().front() == '/') {
      dir = ScratchRoot() + dir.get<std::string>();
      request.body = body.dump();
    }
  }
  CRemoteResponse answer = open.Handle(request, openConfig);
  switch (answer.status) {
    case 200: break;
    case 401: case 403: case 404: case 405: case 409: case 413: case 421: case 503: return 0;
    default: FUZZ_CHECK(!"unexpected status");
  }
  if (answer.contentType.rfind("application/json", 0) == 0) {
    nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
    FUZZ_CHECK(reply.is_object() && reply.contains("result") && reply["result"].is_string());
    nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (sent.is_object() && sent.contains("tag") && sent["tag"].is_number_integer()) FUZZ_CHECK(reply["tag"] == sent["tag"]);
  } else {
    FUZZ_CHECK(IsBuiltIn(answer.body));
  }
  return 0;
}
