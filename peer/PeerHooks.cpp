#include "peer/PeerHooks.h"

#include "downloads/NetworkSeam.h"
#include "net/Handshakes.h"
#include "net/TransferLock.h"
#include "peer/DownloadTransferBT.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"
#include "peer/UploadTransferBT.h"
#include "tracker/TorrentHub.h"

namespace {

// A connection that began with the BitTorrent header: a new peer session takes it over from the
// link that accepted it. False, with nothing made, when the transfer lock could not be had within
// 250 ms.
bool TakeIncomingConnection(CNetLink& handshake) {
  platform::TimedHold hold(TransferLock(), 250);
  if (!hold) return false;
  auto* session = new CPeerSession;
  session->AttachTo(handshake);
  return true;
}

} // namespace

void InstallPeerHooks() {
  netseam::PeerHooks hooks;
  // A BitTorrent side ends only by closing itself; until the download takes it, its base owns it.
  hooks.makeTransfer = [](CDownload& download, CPeerSource& source) {
    return std::unique_ptr<CDownloadTransfer>(new CDownloadTransferBT(&download, &source));
  };
  hooks.attachTransfer = [](CDownload& download, CPeerSource& source, CPeerSession& session) {
    return std::unique_ptr<CDownloadTransfer>(new CDownloadTransferBT(&download, &source, &session));
  };
  hooks.fileEvent = [](const std::string& path, netseam::FileEvent event, const std::string& newPath) {
    UploadList.OnFileEvent(path, event, newPath);
  };
  hooks.chokePass = [](CDownload& download, uint32_t now) { CUploadTransferBT::RunChokePass(download, now); };
  netseam::InstallPeerHooks(std::move(hooks));

  TorrentHub.SetSessionCloser([](CPeerSession* session) { session->Close(); });

  CIncomingProtocol bitTorrent;
  bitTorrent.headerLength = CPeerMessage::kProtocolHeaderLength;
  bitTorrent.matches = &CPeerMessage::IsProtocolHeader;
  bitTorrent.takeOver = &TakeIncomingConnection;
  Handshakes.SetIncomingProtocol(std::move(bitTorrent));
}
