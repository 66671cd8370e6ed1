#pragma once
// Starting and stopping the engine's managers the way the program does, for the peer tests and
// the driver program: the pump's turns, networking on a given loopback address, and the exit
// order (network, pump, sessions, downloads, uploads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/SettingsStore.h"
#include "downloads/DownloadList.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerHooks.h"
#include "peer/UploadList.h"
#include "platform/Locks.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

namespace peertest {

// Polls under the transfer lock every 5 ms, for at most ms milliseconds.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  for (int waited = 0;; waited += 5) {
    {
      platform::TimedHold hold(TransferLock());
      if (condition()) return true;
    }
    if (waited >= ms) return false;
    platform::SleepMs(5);
  }
}

inline void WireTurns() {
  CTransferPump::Turns turns;
  CDownloadList::AddPumpTurns(turns);
  CUploadList::AddPumpTurns(turns);
  TransferPump().SetTurns(std::move(turns));
  InstallPeerHooks();  // as the program does at start-up
}

// A port that nothing on the address listens on right now.
inline uint16_t FreePort(const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ::inet_addr(address);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Networking on one loopback address: we listen there and connect from there, so a peer sees
// one address per engine.
inline void ConnectOn(const std::string& address, uint16_t port) {
  Settings.COption.O1 = address;
  Settings.COption.O2 = address + ":" + std::to_string(port);
  Settings.COption.O3 = true;
  Network.Connect(true);
}

inline void StopEngine() {
  Network.Disconnect();
  TransferPump().Stop();
  TorrentHub.CloseSessions();
  DownloadList.CloseAll();
  // Destroying downloads sends their "stopped" announces, each on a thread of its own: wait for
  // them, or one may still run while the process tears down the objects it uses.
  TorrentHub.Shutdown();
  platform::TimedHold hold(TransferLock());
  UploadList.Clear();
}

} // namespace peertest
