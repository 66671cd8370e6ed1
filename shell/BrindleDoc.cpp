/*
 * Gets a torrent path or magnet text into the shared download list. Paths that come in before the
 * view is ready wait in a queue; later ones are opened at once, and magnet text branches off to
 * its own method. Both routes parse their input before touching the list, add the download, take
 * the transfer lock only to adjust it, and connect the network last.
 */
#include "shell/BrindleDoc.h"

#include <arpa/inet.h>

#include "app/MessageLog.h"
#include "meta/MagnetLink.h"
#include "net/TransferLock.h"

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "net/Network.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"

bool CBrindleDoc::OnOpenDocument(const std::string& path) {
  if (!m_viewReady) {
    m_pendingTorrents.push_back(path);  // the view opens it once it is ready
    return true;
  }
  OpenTorrentForLeeching(path);
  m_modified = true;
  return true;
}

std::vector<std::string> CBrindleDoc::TakePendingTorrents() {
  std::vector<std::string> paths;
  paths.swap(m_pendingTorrents);
  return paths;
}

CDownload* CBrindleDoc::OpenMagnetLink(const std::string& text, std::string* error) {
  CMagnetLink link;
  if (!link.Parse(text)) {
    Log.Message(MSG_ERROR, "The magnet link %s", link.GetError().c_str());
    if (error) *error = link.GetError();
    return nullptr;
  }
  // Peer addresses are resolved before the transfer lock is taken: a name lookup may take a while.
  std::vector<sockaddr_in> peers;
  for (const std::string& peer : link.m_peers) {
    sockaddr_in address;
    // A peer that does not resolve, or has a zero address or port, costs only itself: the link and
    // its other peers still go in.
    if (CNetwork::Resolve(peer, 0, address, true) && address.sin_addr.s_addr != 0 && address.sin_port != 0)
      peers.push_back(address);
    else
      Log.Message(MSG_ERROR, "The magnet link's peer \"%s\" is not an address with a port; it is left out.", peer.c_str());
  }
  CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromMagnet(link));
  if (!download) {
    if (error) *error = "was not added to the download list";
    return nullptr;
  }
  {
    // The lock is not held here between the add and this point, so the list is asked again before
    // the pointer is used.
    platform::TimedHold hold(TransferLock());
    if (DownloadList.Contains(download))
      for (const sockaddr_in& address : peers) download->AddTrackerPeer(nullptr, address.sin_addr, ntohs(address.sin_port));
  }
  Network.Connect();
  return download;
}

CDownload* CBrindleDoc::OpenTorrentForLeeching(const std::string& path) {
  if (CMagnetLink::LooksLikeMagnet(path)) {
    m_openError.clear();
    return OpenMagnetLink(path, &m_openError);
  }
  CTorrentMeta torrent;
  m_openError.clear();
  if (!torrent.LoadFile(path)) {
    m_openError = torrent.GetError().empty() ? "cannot be read" : torrent.GetError();
    Log.Message(MSG_ERROR, "Can't open \"%s\" as a torrent: %s.", path.c_str(), m_openError.c_str());
    return nullptr;
  }
  // Stays empty when no choice was asked for: no chooser set, a single user file, or an info hash
  // already in the list. The file flags are then left alone. A refusal by the chooser returns null
  // with m_openError still empty, which tells it apart from a file that could not be read.
  std::vector<bool> wanted;
  if (m_chooseFiles && torrent.CountUserFiles() > 1 && !DownloadList.FindByInfoHash(torrent.m_infoHash) &&
      !m_chooseFiles(torrent, wanted))
    return nullptr;
  CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent));
  if (download && !wanted.empty()) {
    platform::TimedHold hold(TransferLock());
    if (DownloadList.Contains(download) && !download->IsCompleted())
      for (uint32_t i = 0; i < wanted.size(); ++i) download->SetFileWanted(i, wanted[i]);
  }
  if (download) Network.Connect();
  return download;
}
