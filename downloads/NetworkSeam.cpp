/*
 * Forwards the downloads' calls to two replaceable sets of hooks, one for the network and one for
 * the peer layer. Each forwarding call copies its hook under the shared lock, then runs the copy
 * with the lock released. An empty hook makes the call do nothing, or return false or nullptr. The
 * network set is filled from the start, while the peer set stays empty until InstallPeerHooks.
 */
#include "downloads/NetworkSeam.h"

#include <mutex>

#include "downloads/DownloadTransfer.h"
#include "meta/HashText.h"
#include "net/Network.h"

namespace netseam {

namespace {
std::mutex g_lock;
PeerHooks g_hooks;
NetworkHooks g_network = RealNetwork();

// A copy of one installed hook, taken under the lock.
template <class Hooks, class Hook>
Hook Installed(const Hooks& hooks, Hook Hooks::*member) {
  // The lock covers only the copy, so a hook may call back into this namespace without deadlocking
  // on the non-recursive mutex. A copy already taken can still run after its set has been
  // replaced.
  std::lock_guard<std::mutex> hold(g_lock);
  return hooks.*member;
}
} // namespace

// The lambdas touch Network only when called, so g_network can be initialized before Network is
// constructed.
NetworkHooks RealNetwork() {
  NetworkHooks real;
  real.isRunning = [] { return Network.IsRunning(); };
  real.connect = [] { Network.Connect(); };
  return real;
}

void InstallNetworkHooks(NetworkHooks hooks) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_network = std::move(hooks);
}

bool IsNetworkRunning() {
  auto running = Installed(g_network, &NetworkHooks::isRunning);
  return running && running();
}

void ConnectNetwork() {
  auto connect = Installed(g_network, &NetworkHooks::connect);
  if (connect) connect();
}

void OnAnnounce(CDownload& download, TrackerEvent event) {
  auto watch = Installed(g_network, &NetworkHooks::announcing);
  if (watch) watch(download, event);
}

void CreatePeerID(uint8_t peerID[20]) {
  // The first session may have made it already.
  if (IsZeroHash(peerID)) CNetwork::CreatePeerID(peerID);
}

std::unique_ptr<CDownloadTransfer> MakeTransfer(CDownload& download, CPeerSource& source) {
  auto make = Installed(g_hooks, &PeerHooks::makeTransfer);
  return make ? make(download, source) : nullptr;
}

void InstallPeerHooks(PeerHooks hooks) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_hooks = std::move(hooks);
}

PeerHooks InstalledPeerHooks() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_hooks;
}

std::unique_ptr<CDownloadTransfer> AttachTransfer(CDownload& download, CPeerSource& source, CPeerSession& session) {
  auto attach = Installed(g_hooks, &PeerHooks::attachTransfer);
  return attach ? attach(download, source, session) : nullptr;
}

void OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath) {
  auto tell = Installed(g_hooks, &PeerHooks::fileEvent);
  if (tell) tell(path, event, newPath);
}

void RunChokePass(CDownload& download, uint32_t now) {
  auto pass = Installed(g_hooks, &PeerHooks::chokePass);
  if (pass) pass(download, now);
}

} // namespace netseam
