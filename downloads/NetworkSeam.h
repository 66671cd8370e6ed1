#pragma once
// The calls a download makes into the network and peer code, in one place so that tests can steer
// them: the network's running state, peer IDs, making the download side of a peer link for a
// source.
#include <cstdint>
#include <functional>
#include <string>

class CDownload;
class CDownloadTransfer;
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

} // namespace netseam
