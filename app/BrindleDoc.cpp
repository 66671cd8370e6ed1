/*
 * Sends an incoming torrent path either to m_strPendingTorrent, when the view is not ready, or
 * straight into the download list.
 */
#include "app/BrindleDoc.h"

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadStandIns.h"
#include "meta/TorrentMeta.h"

bool CBrindleDoc::OnOpenDocument(const std::string& path) {
  m_strPendingTorrent = path;
  if (!m_viewReady) return true;  // the view opens it once it is ready
  m_strPendingTorrent.clear();
  OpenTorrentForLeeching(path);
  m_modified = true;
  return true;
}

std::string CBrindleDoc::TakePendingTorrent() {
  std::string path;
  // Swapping with an empty local hands out the path and clears the member in one step, so a second
  // call returns an empty string.
  path.swap(m_strPendingTorrent);
  return path;
}

CDownload* CBrindleDoc::OpenTorrentForLeeching(const std::string& path) {
  CTorrentMeta torrent;
  if (!torrent.LoadFile(path)) return nullptr;
  CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent));
  if (download && !standin::IsNetworkRunning()) standin::SetNetworkRunning(true);
  return download;
}
