// A small engine for tests that need two (or more) programs talking to each other: it starts the
// managers in its own device root, networking on one loopback address, opens the given torrents
// for leeching, and then reads commands from stdin and prints what happens on stdout, one line
// each, flushed at once:
//   READY <address> <port>          networking runs
//   LOG <type> <text>               every log message
//   STATUS pump=<0|1> sessions=<n> online=<n> handshakes=<n> downloads=<n>
//   OK / ERROR <text>               the answer to a command
// Commands:
//   peer <torrent index> <address> <port> [<peer ID in hex>]   a tracker peer for that torrent
//   peerid <torrent index>                  prints PEERID <hex>, the download's own peer ID
//   progress <torrent index>                prints PROGRESS downloaded=<n> uploaded=<n> verified=<n>
//                                           pieces=<n> remaining=<n> completed=<0|1>
//   status
//   shift <ms>                              moves the clock on (time-outs without waiting)
//   quit
// The test starts it with: peer_driver --root DIR --address 127.0.0.N [--port P] [--set KEY=VALUE]...
//   [--torrent FILE]... [--seed FILE]...
// A --seed torrent is checked against the files beside it and served; it takes the next torrent
// index once it is ready (SEEDING <index>, or ERROR when the check fails).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineSupport.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/SeedingWorker.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"
#include "net/Handshakes.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerSession.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

namespace {

std::mutex g_outLock;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_outLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutSink : public CLogSink {
 public:
  void OnLogMessage(int type, const std::string& text) override {
    std::string line = "LOG " + std::to_string(type) + " " + text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    Print(line);
  }
};

std::string Status() {
  size_t sessions = 0, online = 0, downloads = 0;
  {
    platform::TimedHold hold(TransferLock());
    sessions = TorrentHub.GetSessionCount();
    for (CPeerSession* session : TorrentHub.Sessions()) online += session->IsOnline() ? 1 : 0;
    downloads = DownloadList.Count();
  }
  std::ostringstream out;
  out << "STATUS pump=" << (TransferPump().IsRunning() ? 1 : 0) << " sessions=" << sessions
      << " online=" << online << " handshakes=" << Handshakes.GetPendingCount() << " downloads=" << downloads;
  return out.str();
}

bool AddPeer(const std::vector<CDownload*>& downloads, size_t index, const std::string& address, int port,
             const std::string& peerIdHex) {
  in_addr a{};
  if (index >= downloads.size() || ::inet_aton(address.c_str(), &a) == 0 || port <= 0 || port > 65535) return false;
  uint8_t peerId[20];
  if (!peerIdHex.empty()) {
    if (peerIdHex.size() != 40) return false;
    for (int i = 0; i < 20; ++i) peerId[i] = static_cast<uint8_t>(std::stoi(peerIdHex.substr(2 * i, 2), nullptr, 16));
  }
  platform::TimedHold hold(TransferLock());
  if (!DownloadList.Contains(downloads[index])) return false;
  return downloads[index]->AddTrackerPeer(peerIdHex.empty() ? nullptr : peerId, a, static_cast<uint16_t>(port));
}

std::string ProgressText(const std::vector<CDownload*>& downloads, size_t index) {
  if (index >= downloads.size()) return "ERROR no such torrent";
  platform::TimedHold hold(TransferLock());
  CDownload* d = downloads[index];
  if (!DownloadList.Contains(d)) return "ERROR gone";
  std::ostringstream out;
  out << "PROGRESS downloaded=" << d->m_downloaded << " uploaded=" << d->m_uploaded << " verified=" << d->m_verifiedPieces
      << " pieces=" << d->m_pieceCount << " remaining=" << (d->m_dataFile ? d->m_dataFile->GetRemaining() : 0)
      << " completed=" << (d->IsCompleted() ? 1 : 0);
  return out.str();
}

std::string PeerIdText(const std::vector<CDownload*>& downloads, size_t index) {
  if (index >= downloads.size()) return "ERROR no such torrent";
  platform::TimedHold hold(TransferLock());
  return "PEERID " + HashToHex(downloads[index]->m_peerID);
}

} // namespace

int main(int argc, char** argv) {
  std::string root, address = "127.0.0.1";
  int port = 0;
  std::vector<std::string> torrents, seeds, sets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--root") root = next();
    else if (arg == "--address") address = next();
    else if (arg == "--port") port = std::atoi(next().c_str());
    else if (arg == "--torrent") torrents.push_back(next());
    else if (arg == "--seed") seeds.push_back(next());
    else if (arg == "--set") sets.push_back(next());
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (root.empty()) {
    std::cerr << "--root is required\n";
    return 2;
  }

  platform::SetDeviceRoot(root);
  platform::Registry::Instance().Open(platform::DevicePath("\\Registry.reg"));
  Settings.ResetDefaults();
  Settings.UseProgramFolder(root);
  Settings.Debug = true;
  for (const std::string& set : sets) {
    size_t eq = set.find('=');
    std::string error;
    if (eq == std::string::npos || !Settings.SetFromText(set.substr(0, eq), set.substr(eq + 1), error)) {
      std::cerr << "bad --set " << set << " " << error << "\n";
      return 2;
    }
  }
  Profile.Load();
  StdoutSink sink;
  Log.SetSink(&sink);

  peertest::WireTurns();
  if (port == 0) port = peertest::FreePort(address.c_str());
  peertest::ConnectOn(address, static_cast<uint16_t>(port));

  std::vector<CDownload*> downloads;
  for (const std::string& path : torrents) {
    CTorrentMeta meta;
    if (!meta.LoadFile(path)) {
      Print("ERROR cannot load " + path);
      peertest::StopEngine();
      return 1;
    }
    downloads.push_back(DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta)));
  }
  for (const std::string& path : seeds) {
    CSeedingWorker worker(path);
    if (!worker.Start() || !worker.Wait(600) || worker.GetStatus() != CSeedingWorker::Status::Succeeded) {
      Print("ERROR seeding " + path + ": " + worker.GetMessage());
      peertest::StopEngine();
      return 1;
    }
    CTorrentMeta meta;
    meta.LoadFile(path);
    platform::TimedHold hold(TransferLock());
    downloads.push_back(DownloadList.FindByInfoHash(meta.m_infoHash));
    Print("SEEDING " + std::to_string(downloads.size() - 1));
  }
  sockaddr_in own = Network.GetPublicAddress();
  Print("READY " + address + " " + std::to_string(ntohs(own.sin_port)));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "status") {
      Print(Status());
    } else if (command == "peer") {
      size_t index = 0;
      std::string peerAddress, peerId;
      int peerPort = 0;
      in >> index >> peerAddress >> peerPort >> peerId;
      Print(AddPeer(downloads, index, peerAddress, peerPort, peerId) ? "OK" : "ERROR peer refused");
    } else if (command == "peerid") {
      size_t index = 0;
      in >> index;
      Print(PeerIdText(downloads, index));
    } else if (command == "progress") {
      size_t index = 0;
      in >> index;
      Print(ProgressText(downloads, index));
    } else if (command == "shift") {
      long long ms = 0;
      in >> ms;
      // Between two pump passes, so that no pass sees part of its work before the move.
      platform::TimedHold hold(TransferLock());
      platform::ShiftTickCount(ms);
      Print("OK");
    } else if (!command.empty()) {
      Print("ERROR unknown command " + command);
    }
  }

  peertest::StopEngine();
  Log.SetSink(nullptr);
  Print("BYE");
  return 0;
}
