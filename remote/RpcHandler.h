#pragma once
// Transmission's RPC in the form that Transmission 3 and 4.0 speak (request {"method", "arguments",
// "tag"}, response {"result", "arguments", "tag"}): the session and torrent methods mapped onto
// Brindle's settings and downloads. It knows nothing of HTTP; the access checks come before it.
// Calls may come from several threads; engine work takes the transfer lock.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/DownloadIds.h"
#include "remote/TorrentFetcher.h"

class CDownload;
class IRemoteHost;

class CRpcHandler {
 public:
  CRpcHandler(IRemoteHost& host, std::string sessionId);

  // The largest request body: a torrent of the largest size in base64, and room for the rest.
  static const size_t kMaxBody;
  // How deeply a request may nest arrays and objects.
  static constexpr int kMaxDepth = 32;

  // One request body → its response body. Any bytes give a JSON answer.
  std::string Call(std::string_view body);

  // What fetches the torrents that torrent-add names by an http(s) address.
  CTorrentFetcher& Fetcher() { return m_fetcher; }

 private:
  using json = nlohmann::json;
  // Each returns the result text ("success" or why not) and fills the answer's arguments.
  std::string Dispatch(const std::string& method, const json& args, json& out);
  std::string SessionGet(const json& args, json& out);
  std::string SessionSet(const json& args);
  std::string SessionStats(json& out);
  std::string TorrentGet(const json& args, json& out);
  std::string TorrentAdd(const json& args, json& out);
  std::string TorrentAction(const std::string& method, const json& args);
  std::string TorrentRemove(const json& args);
  std::string TorrentSet(const json& args);
  std::string QueueMove(const std::string& method, const json& args);
  std::string FreeSpace(const json& args, json& out);

  // The downloads "ids" names (all when absent); the transfer lock must be held.
  std::vector<CDownload*> Select(const json& args, bool& recent);
  void Sync();

  IRemoteHost& m_host;
  std::string m_sessionId;
  std::time_t m_started;
  CDownloadIds m_ids;                 // under the transfer lock
  std::set<uint32_t> m_verifying;     // list IDs of downloads a client asked to check
  // A speed limit given while its switch is off (kB/s), shown by session-get and applied when the
  // switch goes on; the settings hold only limits in force.
  std::mutex m_limitsLock;
  uint32_t m_pendingDown = 100;
  uint32_t m_pendingUp = 100;
  // Whether torrents added through the RPC start at once (a client's choice for this run).
  std::atomic<bool> m_startAdded{true};
  CTorrentFetcher m_fetcher;
};
