#pragma once
// How a test steers the downloads' view of the network: it installs a stand-in through the
// network seam (downloads/NetworkSeam.h) that decides whether networking runs and shows the test
// every announce, and it may replace the peer layer's download sides with its own. The engine
// fixture (EngineTest.h) installs the stand-in, not running, and puts the real hooks back after.
#include <functional>

#include "downloads/NetworkSeam.h"

class CDownload;
class CDownloadTransfer;
class CPeerSource;
enum class TrackerEvent;

namespace testing_support {

using AnnounceWatch = std::function<void(CDownload&, TrackerEvent)>;
// Makes the download side for a source; the download list takes over what it returns.
using RawTransferFactory = std::function<CDownloadTransfer*(CDownload&, CPeerSource&)>;

// Networking counts as running or not as the test says; a download that starts networking only
// marks it running. No announce watch.
void InstallNetworkStandIn(bool running = false);
// Sets the stand-in's state (installing the stand-in when the real network was in place).
void SetStandInRunning(bool running);
// Every announce of a download is shown to the watch before it goes out (nullptr: none).
void WatchAnnounces(AnnounceWatch watch);
// The real network again, as the program has it.
void UseRealNetwork();

// Download sides for sources come from the factory (nullptr: the peer layer's again).
void UseTransferFactory(RawTransferFactory factory);

} // namespace testing_support

// The names tests used when these were switches in the engine; they forward to the stand-in.
namespace netseam {
inline void SetNetworkRunning(bool running) { testing_support::SetStandInRunning(running); }
inline void SetTransferFactory(testing_support::RawTransferFactory factory) {
  testing_support::UseTransferFactory(std::move(factory));
}
} // namespace netseam
inline void SetTrackerEventHook(testing_support::AnnounceWatch watch) {
  testing_support::WatchAnnounces(std::move(watch));
}
