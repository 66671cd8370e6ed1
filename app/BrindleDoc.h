#pragma once
// The document: the door through which a .torrent path enters the program (the command line, a
// second copy, the open commands). It holds no data of its own; downloads live in the list.
#include <string>

class CDownload;

class CBrindleDoc {
 public:
  // A path that arrives before the view is ready is kept until the view picks it up.
  bool OnOpenDocument(const std::string& path);
  // Reads and validates the torrent and adds it to the download list; starts networking when a
  // download was added. Returns the download (null when nothing was added).
  CDownload* OpenTorrentForLeeching(const std::string& path);

  void SetViewReady(bool ready) { m_viewReady = ready; }
  // The kept path, cleared.
  std::string TakePendingTorrent();

  bool m_modified = false;

 private:
  std::string m_strPendingTorrent;
  bool m_viewReady = false;
};
