/*
 * Replaces the hooks through which downloads reach the network and build their transfers. The
 * hooks and the setters share one process-wide state, with atomic flags and a watch guarded by a
 * lock. UseRealNetwork puts the real hooks back and drops the watch.
 */
#include "NetworkStandIn.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "downloads/DownloadTransfer.h"
#include "peer/PeerHooks.h"

namespace testing_support {

namespace {

struct StandIn {
  std::atomic<bool> installed{false};
  std::atomic<bool> running{false};
  std::mutex lock;
  AnnounceWatch watch;
};

StandIn& State() {
  static StandIn state;
  return state;
}

} // namespace

void InstallNetworkStandIn(bool running) {
  StandIn& state = State();
  state.running = running;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.watch = nullptr;
  }
  netseam::NetworkHooks hooks;
  hooks.isRunning = [] { return State().running.load(); };
  hooks.connect = [] { State().running = true; };
  hooks.announcing = [](CDownload& download, TrackerEvent event) {
    // The watch is copied under the lock and called after its release, so it may itself call
    // WatchAnnounces without a deadlock.
    AnnounceWatch watch;
    {
      std::lock_guard<std::mutex> hold(State().lock);
      watch = State().watch;
    }
    if (watch) watch(download, event);
  };
  netseam::InstallNetworkHooks(std::move(hooks));
  state.installed = true;
}

void SetStandInRunning(bool running) {
  if (!State().installed) InstallNetworkStandIn(running);
  State().running = running;
}

void WatchAnnounces(AnnounceWatch watch) {
  if (!State().installed) InstallNetworkStandIn(false);
  std::lock_guard<std::mutex> hold(State().lock);
  State().watch = std::move(watch);
}

void UseRealNetwork() {
  netseam::InstallNetworkHooks(netseam::RealNetwork());
  State().installed = false;
  std::lock_guard<std::mutex> hold(State().lock);
  State().watch = nullptr;
}

void UseTransferFactory(RawTransferFactory factory) {
  // Starting from these hooks also drops an earlier factory; with a new one, makeTransfer alone is
  // replaced.
  InstallPeerHooks();  // the peer layer's own, as at start-up
  if (!factory) return;
  netseam::PeerHooks hooks = netseam::InstalledPeerHooks();
  hooks.makeTransfer = [factory = std::move(factory)](CDownload& download, CPeerSource& source) {
    return std::unique_ptr<CDownloadTransfer>(factory(download, source));
  };
  netseam::InstallPeerHooks(std::move(hooks));
}

} // namespace testing_support
