/*
 * Turns a piece number into the file spans a hash job reads. Supply opens the entries that start
 * before the piece's end, then cuts the piece along entry borders. Both steps only move forward,
 * through m_nextOpen and m_firstSpan, so pieces must come in ascending order. Each span shares
 * ownership of its file, and the weak pointers in m_live tell how many are still held.
 */
#include "downloads/ContentPieceSource.h"

#include <algorithm>

#include "meta/TorrentMeta.h"

CContentPieceSource::CContentPieceSource(const CTorrentMeta& meta, Opener open)
    : m_meta(meta), m_open(std::move(open)), m_files(meta.m_files.size()) {}

bool CContentPieceSource::Fits(const CTorrentMeta& meta) {
  // Walks pieces and files together: a file's last piece is where the count starts again.
  const uint64_t length = meta.m_pieceLength;
  if (length == 0) return false;
  uint64_t piece = 0;
  size_t inPiece = 0;
  for (const CTorrentFile& file : meta.m_files) {
    if (file.m_size == 0 || file.IsPadding()) continue;
    const uint64_t first = file.m_offset / length, last = (file.m_offset + file.m_size - 1) / length;
    // With 100-byte pieces and files of 30, 30 and 100 bytes the count reaches 3 in piece 0; the
    // third file ends in piece 1, where it counts as 1.
    inPiece = first == piece ? inPiece + 1 : 1;
    if (inPiece > kMaxFilesPerPiece) return false;
    if (last != first) inPiece = 1;  // the last piece it touches holds only it so far
    piece = last;
  }
  return true;
}

size_t CContentPieceSource::LiveFiles() {
  m_live.erase(std::remove_if(m_live.begin(), m_live.end(), [](const auto& f) { return f.expired(); }), m_live.end());
  return m_live.size();
}

bool CContentPieceSource::OpenBefore(uint64_t end) {
  for (; m_nextOpen < m_meta.m_files.size() && m_meta.m_files[m_nextOpen].m_offset < end; ++m_nextOpen) {
    const CTorrentFile& entry = m_meta.m_files[m_nextOpen];
    if (entry.IsPadding()) continue;
    const int fd = m_open(m_nextOpen);
    if (fd < 0) {
      m_failed = m_nextOpen;
      return false;
    }
    auto file = std::make_shared<CHashPool::File>(fd);
    if (entry.m_size == 0) continue;  // nothing to read: closed at once
    m_live.push_back(file);
    m_files[m_nextOpen] = std::move(file);
  }
  return true;
}

bool CContentPieceSource::OpenRest() { return OpenBefore(UINT64_MAX); }

PieceSupply CContentPieceSource::Supply(uint32_t piece, size_t outstanding, CHashPool::Job& job) {
  const uint64_t start = uint64_t{piece} * m_meta.m_pieceLength;
  const uint64_t end = std::min<uint64_t>(start + m_meta.m_pieceLength, m_meta.m_totalSize);
  // With nothing outstanding, no running job is left to release a file, so the limit does not hold
  // the piece back then.
  if (outstanding > 0 && LiveFiles() >= kMaxOpenFiles) return PieceSupply::Later;
  if (!OpenBefore(end)) return PieceSupply::Stop;
  const std::vector<CTorrentFile>& entries = m_meta.m_files;
  while (m_firstSpan < entries.size() && entries[m_firstSpan].m_offset + entries[m_firstSpan].m_size <= start) ++m_firstSpan;
  for (size_t i = m_firstSpan; i < entries.size() && entries[i].m_offset < end; ++i) {
    const CTorrentFile& entry = entries[i];
    if (entry.m_size == 0) continue;
    const uint64_t from = std::max(start, entry.m_offset), to = std::min(end, entry.m_offset + entry.m_size);
    // Padding was never opened, so its span carries a null file. For piece 100..200 and an entry
    // at 60 of 90 bytes, the span is offset 40, length 50.
    job.spans.push_back({m_files[i], from - entry.m_offset, to - from});
    if (entry.m_offset + entry.m_size <= end) m_files[i].reset();  // no later piece reads it
  }
  return PieceSupply::Ready;
}
