#pragma once
// Stand-ins for the parts of the engine that downloads call but that are not built yet: the
// network's running state and peer IDs, the choke pass, the upload side's file notices, and
// making the download side of a peer link for a source. Each function is the call a download
// makes; the real subsystem replaces its body, and tests steer them through the setters.
#include <cstdint>
#include <functional>
#include <string>

class CDownload;
class CDownloadTransfer;
class CPeerSource;

namespace standin {

// Whether networking runs (off until the network code exists; tests switch it).
bool IsNetworkRunning();
void SetNetworkRunning(bool running);
// Fills a peer ID unless the download already has one (not all zero).
void CreatePeerID(uint8_t peerID[20]);

// The choke pass of the upload side: nothing to choke without peer links.
void RunChokePass(CDownload& download);
// The upload side lets go of a file before it moves or is deleted, and follows it to its new path.
void ReleaseUploadFile(const std::string& path);
void UploadFileMoved(const std::string& from, const std::string& to);

// Makes the download side of a peer link for a source; null while no factory is installed.
using TransferFactory = std::function<CDownloadTransfer*(CDownload&, CPeerSource&)>;
void SetTransferFactory(TransferFactory factory);
CDownloadTransfer* MakeTransfer(CDownload& download, CPeerSource& source);

} // namespace standin
