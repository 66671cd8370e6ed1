/*
 * Loads a torrent file and prints its parsed fields as labelled lines of text, ending with one
 * line per file.
 */
#include "shell/ShowCommand.h"

#include <ostream>

#include "meta/HashText.h"
#include "meta/TorrentMeta.h"

int ShowTorrent(const std::string& path, std::ostream& out, std::ostream& err) {
  CTorrentMeta meta;
  // Loading comes first, so a torrent that fails leaves out untouched and writes to err alone.
  if (!meta.LoadFile(path)) {
    err << "brindle: " << path << ": " << meta.GetError() << '\n';
    return 1;
  }
  out << "name: " << meta.m_name << '\n'
      << "info hash: " << HashToHex(meta.m_infoHash.data()) << '\n'
      << "announce: " << meta.m_announce << '\n';
  // Tiers count from 0, and the URLs of one tier share its number: two in the first tier both
  // print as "tracker 0".
  for (size_t tier = 0; tier < meta.m_trackers.size(); ++tier)
    for (const std::string& url : meta.m_trackers[tier]) out << "tracker " << tier << ": " << url << '\n';
  out << "piece length: " << meta.m_pieceLength << '\n'
      << "pieces: " << meta.m_pieceCount << '\n'
      << "total size: " << meta.m_totalSize << '\n'
      << "files: " << meta.GetFileCount() << '\n';
  for (size_t i = 0; i < meta.m_files.size(); ++i) {
    const CTorrentFile& file = meta.m_files[i];
    out << "file " << i << ": first piece " << file.m_firstPiece << " span " << file.m_pieceSpan << " size "
        << file.m_size << " path " << file.m_path << (file.IsPadding() ? " (padding)" : "") << '\n';
  }
  out.flush();
  return 0;
}
