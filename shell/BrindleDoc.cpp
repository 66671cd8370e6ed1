#include "shell/BrindleDoc.h"

#include "app/MessageLog.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "net/Network.h"
#include "meta/TorrentMeta.h"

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

CDownload* CBrindleDoc::OpenTorrentForLeeching(const std::string& path) {
  CTorrentMeta torrent;
  m_openError.clear();
  if (!torrent.LoadFile(path)) {
    m_openError = torrent.GetError().empty() ? "cannot be read" : torrent.GetError();
    Log.Message(MSG_ERROR, "Can't open \"%s\" as a torrent: %s.", path.c_str(), m_openError.c_str());
    return nullptr;
  }
  CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent));
  if (download) Network.Connect();
  return download;
}
