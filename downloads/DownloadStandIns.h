#pragma once
// The calls a download makes into the network and peer code, in one place so that tests can steer
// them: the network's running state, peer IDs, making the download side of a peer link for a
// source, and (not built yet) the choke pass and the upload side's file notices.
#include <cstdint>
#include <functional>
#include <string>

class CDownload;
class CDownloadTransfer;
class CPeerSource;

namespace standin {

// Whether networking runs; a test may decide it instead (from then on, in that process).
bool IsNetworkRunning();
void SetNetworkRunning(bool running);
// Starts networking; in a test that decides the network state it only marks it running.
void ConnectNetwork();
// Makes a peer ID unless the download has one (its first session may have made it).
void CreatePeerID(uint8_t peerID[20]);

// The choke pass of the upload side: nothing to choke without peer links.
void RunChokePass(CDownload& download);
// The upload side lets go of a file before it moves or is deleted, and follows it to its new path.
void ReleaseUploadFile(const std::string& path);
void UploadFileMoved(const std::string& from, const std::string& to);

// Makes the download side of a peer link for a source: a BitTorrent one, unless a test installed
// its own factory.
using TransferFactory = std::function<CDownloadTransfer*(CDownload&, CPeerSource&)>;
void SetTransferFactory(TransferFactory factory);
CDownloadTransfer* MakeTransfer(CDownload& download, CPeerSource& source);

} // namespace standin
