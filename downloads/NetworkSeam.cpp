#include "downloads/NetworkSeam.h"

#include <atomic>
#include <mutex>

#include "meta/HashText.h"
#include "net/Network.h"
#include "peer/DownloadTransferBT.h"

namespace netseam {

namespace {
std::mutex g_lock;
TransferFactory g_transferFactory;
std::atomic<int> g_networkForced{-1};  // -1: networking tells; 0 or 1: a test decides
} // namespace

bool IsNetworkRunning() {
  int forced = g_networkForced.load();
  return forced < 0 ? Network.IsRunning() : forced != 0;
}
void SetNetworkRunning(bool running) { g_networkForced.store(running ? 1 : 0); }

void ConnectNetwork() {
  if (g_networkForced.load() >= 0)
    g_networkForced.store(1);
  else
    Network.Connect();
}

void CreatePeerID(uint8_t peerID[20]) {
  // The first session may have made it already.
  if (IsZeroHash(peerID)) CNetwork::CreatePeerID(peerID);
}

void SetTransferFactory(TransferFactory factory) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_transferFactory = std::move(factory);
}

CDownloadTransfer* MakeTransfer(CDownload& download, CPeerSource& source) {
  TransferFactory factory;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    factory = g_transferFactory;
  }
  return factory ? factory(download, source) : new CDownloadTransferBT(&download, &source);
}

} // namespace netseam
