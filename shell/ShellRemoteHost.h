#pragma once
// What the program shell lends the remote control (remote/RemoteHost.h): its download list and
// the document's way of adding a torrent.
#include <string>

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
// stops it before the shutdown. A login it needed and made first (RemoteLogin.h) is saved, shown
// in the log view or on stderr (never in the log file), and its notice returned for a window to
// show; empty when none was made.
std::string StartRemoteControl();
void StopRemoteControl();
// The login part of StartRemoteControl alone, for a change that needs no restart.
std::string MakeRemoteLoginIfNeeded();
