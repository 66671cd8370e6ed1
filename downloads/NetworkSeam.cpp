#include "downloads/NetworkSeam.h"

#include <atomic>
#include <mutex>

#include "meta/HashText.h"
#include "net/Network.h"

namespace netseam {

namespace {
std::mutex g_lock;
TransferFactory g_transferFactory;
PeerHooks g_hooks;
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
    factory = g_transferFactory ? g_transferFactory : g_hooks.makeTransfer;
  }
  return factory ? factory(download, source) : nullptr;
}

void InstallPeerHooks(PeerHooks hooks) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_hooks = std::move(hooks);
}

namespace {
// A copy of one installed hook, taken under the lock.
template <class Hook>
Hook Installed(Hook PeerHooks::*member) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_hooks.*member;
}
} // namespace

CDownloadTransfer* AttachTransfer(CDownload& download, CPeerSource& source, CPeerSession& session) {
  auto attach = Installed(&PeerHooks::attachTransfer);
  return attach ? attach(download, source, session) : nullptr;
}

void OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath) {
  auto tell = Installed(&PeerHooks::fileEvent);
  if (tell) tell(path, event, newPath);
}

void RunChokePass(CDownload& download, uint32_t now) {
  auto pass = Installed(&PeerHooks::chokePass);
  if (pass) pass(download, now);
}

} // namespace netseam
