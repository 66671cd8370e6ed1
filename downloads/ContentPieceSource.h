#pragma once
// Where the hash pool reads each piece of a multi-file torrent from: the torrent's own files where
// they lie, opened in the torrent's order as the pieces handed out reach them, so a file that
// cannot be used stops the check exactly where reading the content front to back would. A piece
// that spans several files is read from each in turn; padding is zeros. The descriptors stay
// open only while a piece under way needs them, and never more than kMaxOpenFiles at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "downloads/PieceCheck.h"

class CTorrentMeta;

class CContentPieceSource {
 public:
  static constexpr size_t kMaxOpenFiles = 64;
  static constexpr size_t kMaxFilesPerPiece = 32;

  // Opens entry `index` for reading: a descriptor the source then owns, or -1 when the entry
  // cannot be used (the opener keeps why). Never called for padding.
  using Opener = std::function<int(size_t index)>;

  CContentPieceSource(const CTorrentMeta& meta, Opener open);

  // Whether no piece spans more than kMaxFilesPerPiece files (else the content is checked front
  // to back instead, one file open at a time).
  static bool Fits(const CTorrentMeta& meta);

  // A PieceSource for CheckPiecesInPool; pieces are asked for in order.
  PieceSupply Supply(uint32_t piece, size_t outstanding, CHashPool::Job& job);
  // Opens the entries no piece reached (empty files at the end); false when one cannot be used.
  bool OpenRest();
  // The entry that could not be opened, after Stop or a failed OpenRest.
  size_t FailedEntry() const { return m_failed; }

 private:
  bool OpenBefore(uint64_t end);  // every entry that starts before end, in order
  size_t LiveFiles();

  const CTorrentMeta& m_meta;
  Opener m_open;
  std::vector<std::shared_ptr<CHashPool::File>> m_files;  // per entry, while later pieces need it
  std::vector<std::weak_ptr<CHashPool::File>> m_live;      // opened and not yet closed
  size_t m_nextOpen = 0;   // the first entry not opened yet
  size_t m_firstSpan = 0;  // the first entry that may still hold bytes of the next piece
  size_t m_failed = 0;
};
