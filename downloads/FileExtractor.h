#pragma once
// Copies single finished files of a torrent out of its download's data file, where the torrent's
// files lie back to back. Used by the torrent files view; runs on the caller's thread and needs no
// program lock: it works on copies of the file list and the piece states.
#include <cstdint>
#include <string>
#include <vector>

#include "meta/TorrentMeta.h"

class CFileExtractor {
 public:
  // Pieces of the file (from its first piece, over its piece span) that are fully received or
  // verified.
  static uint32_t CountCompletePieces(const CTorrentFile& file, const std::vector<uint8_t>& pieceStates);
  // Every piece the file touches is there; a file of 0 bytes always is.
  static bool IsComplete(const CTorrentFile& file, const std::vector<uint8_t>& pieceStates) {
    return CountCompletePieces(file, pieceStates) >= file.m_pieceSpan;
  }

  // Copies each selected, complete file to downloadFolder (its path from the torrent, kept inside
  // the folder); when that fails, once more into the data file's own folder. Returns the final
  // target of every file it tried, copied or not. Nothing happens when the data file cannot be
  // opened for reading.
  static std::vector<std::string> ExtractSelected(const CTorrentMeta& torrent, const std::vector<uint8_t>& pieceStates,
                                                  const std::string& dataPath, const std::string& downloadFolder);
};
