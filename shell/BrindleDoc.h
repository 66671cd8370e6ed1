#pragma once
// The document: the door through which a .torrent path enters the program (the command line, a
// second copy, the open commands). It holds no data of its own; downloads live in the list.
#include <functional>
#include <string>
#include <vector>

class CDownload;
class CTorrentMeta;

class CBrindleDoc {
 public:
  // Paths that arrive before the view is ready are kept, in order, until the view picks them up
  // (the command line may name several).
  bool OnOpenDocument(const std::string& path);
  // Reads and validates the torrent and adds it to the download list; starts networking when a
  // download was added. Returns the download (null when nothing was added); a file that is not
  // a torrent leaves its reason in m_openError and in the log.
  // A magnet link text goes to OpenMagnetLink.
  CDownload* OpenTorrentForLeeching(const std::string& path);
  // Adds the download of a magnet link (or finds the one with its info hash), with the link's
  // peers as sources, and starts networking. Null with `error` (when given) saying why the link
  // was refused.
  CDownload* OpenMagnetLink(const std::string& text, std::string* error = nullptr);

  void SetViewReady(bool ready) { m_viewReady = ready; }
  // The kept paths, cleared.
  std::vector<std::string> TakePendingTorrents();

  bool m_modified = false;
  // The window asks which files of a torrent of several files to download (one flag per file);
  // false leaves the torrent out. Unset (headless): every file.
  std::function<bool(const CTorrentMeta& torrent, std::vector<bool>& wanted)> m_chooseFiles;
  // Why the last OpenTorrentForLeeching read no torrent ("is empty", ...); empty when it read one.
  std::string m_openError;

 private:
  std::vector<std::string> m_pendingTorrents;
  bool m_viewReady = false;
};
