#pragma once
// The calls a download makes into the network and peer code, in one place: the network's running
// state, peer IDs, the announces, and what the peer layer (above this one) installs at start-up:
// the download side of a link, the uploads' view of data file changes, the choke pass. Both sets
// of hooks are installed whole; a test steers the downloads by installing its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CDownload;
class CDownloadTransfer;
class CPeerSession;
class CPeerSource;
enum class TrackerEvent;

namespace netseam {

// The network as downloads see it. The real one (RealNetwork) is in place from the start; a test
// installs a stand-in that decides the running state and watches the announces.
struct NetworkHooks {
  std::function<bool()> isRunning;
  std::function<void()> connect;
  // Sees every announce a download makes, before it goes to the tracker; the real network has none.
  std::function<void(CDownload&, TrackerEvent)> announcing;
};
NetworkHooks RealNetwork();
void InstallNetworkHooks(NetworkHooks hooks);

// Whether networking runs.
bool IsNetworkRunning();
// Starts networking.
void ConnectNetwork();
// Called by a download as it announces, before the request goes out.
void OnAnnounce(CDownload& download, TrackerEvent event);
// Makes a peer ID unless the download has one (its first session may have made it).
void CreatePeerID(uint8_t peerID[20]);

// Makes the download side of a peer link for a source (nullptr before the peer layer installed
// its hooks). The download list takes it over; a transfer ends by closing itself.
using TransferFactory = std::function<std::unique_ptr<CDownloadTransfer>(CDownload&, CPeerSource&)>;
std::unique_ptr<CDownloadTransfer> MakeTransfer(CDownload& download, CPeerSource& source);

// What happened to a data file that an upload side may be reading.
enum class FileEvent { kDeleted, kAboutToMove, kMoved };

// The peer layer's part, installed once at start-up (InstallPeerHooks in peer/PeerHooks.h); each
// call below does nothing (or makes nothing) until then.
struct PeerHooks {
  TransferFactory makeTransfer;  // the download side of a link we dial
  // The download side for a session that connected to us, on its source.
  std::function<std::unique_ptr<CDownloadTransfer>(CDownload&, CPeerSource&, CPeerSession&)> attachTransfer;
  // Tells the upload sides reading the file (with the transfer lock held).
  std::function<void(const std::string& path, FileEvent event, const std::string& newPath)> fileEvent;
  // The download's choke pass (with the transfer lock held); now 0 means the current tick.
  std::function<void(CDownload& download, uint32_t now)> chokePass;
};
void InstallPeerHooks(PeerHooks hooks);
// The hooks installed now (a test replaces one of them and installs the set again).
PeerHooks InstalledPeerHooks();
std::unique_ptr<CDownloadTransfer> AttachTransfer(CDownload& download, CPeerSource& source, CPeerSession& session);
void OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath = {});
void RunChokePass(CDownload& download, uint32_t now);

} // namespace netseam
