#pragma once
// The torrent-get fields of one download, as Transmission's RPC names them. Called with the
// transfer lock held.
#include <cstdint>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

class CDownload;

struct CFieldContext {
  int64_t id = 0;               // the download's remote number
  std::time_t firstSeen = 0;    // when the remote first saw it
  int64_t queuePosition = 0;    // its place in the list
  bool verifyRequested = false;  // a remote client asked for a check that still runs
};

// Transmission's status numbers.
enum : int {
  kStatusStopped = 0,
  kStatusCheckWait = 1,
  kStatusCheck = 2,
  kStatusDownloadWait = 3,
  kStatusDownload = 4,
  kStatusSeedWait = 5,
  kStatusSeed = 6
};

int TorrentStatus(const CDownload& download, bool verifyRequested);
// The field's value; false when the field is unknown or has no honest value here (then it is left out).
bool TorrentField(std::string_view key, const CDownload& download, const CFieldContext& context, nlohmann::json& value);
