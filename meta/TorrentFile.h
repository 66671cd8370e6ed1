#pragma once
// One file of a torrent: its place in the torrent's contiguous data and the pieces it touches.
#include <cstdint>
#include <string>

#include "meta/SHA1.h"

class CTorrentFile {
 public:
  std::string m_path;         // relative, "\" separators; the first component is the torrent name
  uint64_t m_size = 0;
  bool m_hasSHA1 = false;     // the torrent gives the file's own SHA-1
  SHA1Hash m_sha1{};
  uint32_t m_firstPiece = 0;  // the piece holding the file's first byte
  uint32_t m_pieceSpan = 0;   // the pieces its bytes touch; 0 for an empty file
  bool m_expanded = false;    // state of the torrent files view; false after a parse
  bool m_selected = false;
  // The entry's "attr" flags. Padding is zeros that only align the next file to a piece: never
  // fetched, never written out.
  enum : uint8_t { kAttrPadding = 1, kAttrExecutable = 2, kAttrSymlink = 4, kAttrHidden = 8 };
  uint8_t m_attributes = 0;
  uint64_t m_offset = 0;
  bool m_skipped = false;     // the user chose not to download it      // where the file starts in the torrent's contiguous data

  bool IsPadding() const { return (m_attributes & kAttrPadding) != 0; }
};
