/*
 * Collects the pieces in one buffer of the full size and verifies the whole. SetSize lays the
 * buffer out, NextRequest marks a piece as asked of a peer, and Take accepts a piece only from the
 * peer that the mark names. The last piece triggers the hash check, which either completes the
 * assembly or clears the marks, so that collecting starts again with the same size.
 */
#include "meta/MetadataAssembly.h"

#include <algorithm>
#include <cstring>

#include "platform/Tick.h"

bool CMetadataAssembly::SetSize(int64_t size, uint64_t maxSize) {
  if (size <= 0 || static_cast<uint64_t>(size) >= maxSize) return false;
  if (m_size != 0) return static_cast<uint64_t>(size) == m_size;
  m_size = static_cast<uint64_t>(size);
  // Rounded up: 40000 bytes make 3 pieces, and PieceLength gives the last one 40000 - 32768 =
  // 7232.
  m_pieces.assign(static_cast<size_t>((m_size + kPieceSize - 1) / kPieceSize), Piece{});
  m_bytes.assign(static_cast<size_t>(m_size), '\0');
  return true;
}

uint32_t CMetadataAssembly::PieceLength(uint32_t index) const {
  if (index >= m_pieces.size()) return 0;
  if (index + 1 < m_pieces.size()) return kPieceSize;
  return static_cast<uint32_t>(m_size - uint64_t{index} * kPieceSize);
}

bool CMetadataAssembly::NextRequest(uintptr_t peer, uint32_t now, uint32_t& index) {
  if (m_complete || peer == 0) return false;
  int64_t stale = -1;
  for (uint32_t i = 0; i < m_pieces.size(); ++i) {
    Piece& piece = m_pieces[i];
    // A peer is not offered its own timed-out piece again, only those asked of others.
    if (piece.have || piece.askedOf == peer) continue;
    if (piece.askedOf == 0) {
      index = i;
      piece.askedOf = peer;
      piece.askedAt = now;
      return true;
    }
    if (stale < 0 && platform::TickElapsed(now, piece.askedAt) >= kRequestTimeoutMs) stale = i;
  }
  if (stale < 0) return false;
  index = static_cast<uint32_t>(stale);
  m_pieces[index].askedOf = peer;
  m_pieces[index].askedAt = now;
  return true;
}

void CMetadataAssembly::Forget(uintptr_t peer) {
  for (Piece& piece : m_pieces)
    if (piece.askedOf == peer && !piece.have) piece.askedOf = 0;
}

uint32_t CMetadataAssembly::OutstandingFor(uintptr_t peer) const {
  uint32_t n = 0;
  for (const Piece& piece : m_pieces) n += !piece.have && piece.askedOf == peer;
  return n;
}

CMetadataAssembly::Result CMetadataAssembly::Take(uintptr_t peer, uint32_t index, int64_t totalSize,
                                                  const void* data, size_t length, std::vector<uintptr_t>* culprits) {
  // A late answer also ends here once NextRequest has handed the piece to another peer.
  if (m_complete || index >= m_pieces.size() || m_pieces[index].have || m_pieces[index].askedOf != peer)
    return Result::kUnasked;
  // The length test keeps the copy below inside m_bytes. A wrong size also opens the piece to
  // other peers again.
  if (totalSize != static_cast<int64_t>(m_size) || length != PieceLength(index)) {
    m_pieces[index].askedOf = 0;
    return Result::kWrongSize;
  }
  Piece& piece = m_pieces[index];
  std::memcpy(&m_bytes[size_t{index} * kPieceSize], data, length);
  piece.have = true;
  piece.sentBy = peer;
  if (++m_have < m_pieces.size()) return Result::kTaken;

  CSHA1 sha1;
  sha1.Add(m_bytes.data(), m_bytes.size());
  if (sha1.GetHash() == m_infoHash) {
    m_complete = true;
    return Result::kComplete;
  }
  // The hash covers the whole, so it cannot tell which piece was bad; each sender is listed once.
  if (culprits) {
    culprits->clear();
    for (const Piece& p : m_pieces)
      if (p.sentBy != 0 && std::find(culprits->begin(), culprits->end(), p.sentBy) == culprits->end())
        culprits->push_back(p.sentBy);
  }
  for (Piece& p : m_pieces) p = Piece{};
  m_have = 0;
  return Result::kMismatch;
}
