#pragma once
// What the remote control needs of the program shell, which installs it at start-up: the list of
// downloads it owns and the way it adds a torrent (as the document does, networking included).
#include <cstdint>
#include <string>

#include "meta/SHA1.h"

class CDownloadList;
class CTorrentMeta;

// What an add did: the download added (or the one already there), or why nothing was added.
struct CRemoteAddResult {
  bool added = false;
  bool duplicate = false;
  uint32_t listID = 0;
  std::string name;
  SHA1Hash infoHash{};
  std::string error;
};

class IRemoteHost {
 public:
  virtual ~IRemoteHost() = default;
  // The downloads, guarded by the transfer lock.
  virtual CDownloadList& Downloads() = 0;
  // Adds a torrent; paused leaves it paused. Called without the transfer lock held.
  virtual CRemoteAddResult AddTorrent(const CTorrentMeta& torrent, bool paused) = 0;
  // Adds a magnet link ("magnet:?xt=urn:btih:..."); the error says so when links cannot be opened.
  virtual CRemoteAddResult AddMagnet(const std::string& link, bool paused) = 0;
  // Starts networking unless it runs (a download was started). Called without the transfer lock held.
  virtual void StartNetwork() = 0;
  // Starts networking again so that a changed listening port takes effect. Called without the
  // transfer lock held.
  virtual void RestartNetwork() = 0;
};
