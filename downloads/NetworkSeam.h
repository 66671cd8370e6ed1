#pragma once
// The calls a download makes into the network and peer code, in one place so that tests can steer
// them: the network's running state, peer IDs, making the download side of a peer link for a
// source, and what the peer layer (above this one) installs at start-up: the download side of a
// link, the uploads' view of data file changes, the choke pass.
#include <cstdint>
#include <functional>
#include <string>

class CDownload;
class CDownloadTransfer;
class CPeerSession;
class CPeerSource;

namespace netseam {

// Whether networking runs; a test may decide it instead (from then on, in that process).
bool IsNetworkRunning();
void SetNetworkRunning(bool running);
// Starts networking; in a test that decides the network state it only marks it running.
void ConnectNetwork();
// Makes a peer ID unless the download has one (its first session may have made it).
void CreatePeerID(uint8_t peerID[20]);

// Makes the download side of a peer link for a source: a BitTorrent one, unless a test installed
// its own factory.
using TransferFactory = std::function<CDownloadTransfer*(CDownload&, CPeerSource&)>;
void SetTransferFactory(TransferFactory factory);
CDownloadTransfer* MakeTransfer(CDownload& download, CPeerSource& source);

// What happened to a data file that an upload side may be reading.
enum class FileEvent { kDeleted, kAboutToMove, kMoved };

// The peer layer's part, installed once at start-up (InstallPeerHooks in peer/PeerHooks.h); each
// call below does nothing (or makes nothing) until then.
struct PeerHooks {
  TransferFactory makeTransfer;  // the download side of a link we dial
  // The download side for a session that connected to us, on its source.
  std::function<CDownloadTransfer*(CDownload&, CPeerSource&, CPeerSession&)> attachTransfer;
  // Tells the upload sides reading the file (with the transfer lock held).
  std::function<void(const std::string& path, FileEvent event, const std::string& newPath)> fileEvent;
  // The download's choke pass (with the transfer lock held); now 0 means the current tick.
  std::function<void(CDownload& download, uint32_t now)> chokePass;
};
void InstallPeerHooks(PeerHooks hooks);
CDownloadTransfer* AttachTransfer(CDownload& download, CPeerSource& source, CPeerSession& session);
void OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath = {});
void RunChokePass(CDownload& download, uint32_t now);

} // namespace netseam
