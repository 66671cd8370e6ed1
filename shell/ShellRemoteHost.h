#pragma once
// What the program shell lends the remote control (remote/RemoteHost.h): its download list and
// the document's way of adding a torrent.
#include "remote/RemoteHost.h"

class CShellRemoteHost : public IRemoteHost {
 public:
  CDownloadList& Downloads() override;
  CRemoteAddResult AddTorrent(const CTorrentMeta& torrent, bool paused) override;
  CRemoteAddResult AddMagnet(const std::string& link, bool paused) override;
  void StartNetwork() override;
  void RestartNetwork() override;
};

// Starts the remote control when Remote.Enable is set (both front ends, once started up), and
// stops it before the shutdown.
void StartRemoteControl();
void StopRemoteControl();
