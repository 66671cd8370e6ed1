#pragma once
// The engine as the remote control's fuzz targets see it: an empty download list, and adding
// nothing, so that no input ever starts a download or touches the network. A torrent handed over
// must have been read whole.
#include <string>

#include "FuzzCheck.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "remote/RemoteHost.h"

class CStandInHost : public IRemoteHost {
 public:
  CDownloadList& Downloads() override { return m_list; }
  CRemoteAddResult AddTorrent(const CTorrentMeta& torrent, bool) override {
    FUZZ_CHECK(torrent.m_valid);
    return NotAdded();
  }
  CRemoteAddResult AddMagnet(const std::string&, bool) override { return NotAdded(); }
  void StartNetwork() override {}
  void RestartNetwork() override {}

 private:
  static CRemoteAddResult NotAdded() {
    CRemoteAddResult r;
    r.error = "not added while fuzzing";
    return r;
  }
  CDownloadList m_list;
};
