/*
 * Keeps a 16-bit peer count per piece that stops at 65535 and at 0 instead of wrapping.
 */
#include "downloads/PieceAvailability.h"

#include <algorithm>
#include <limits>

void CPieceAvailability::AddPeer(const std::vector<uint8_t>& pieces) {
  const size_t n = std::min(pieces.size(), m_counts.size());
  for (size_t i = 0; i < n; ++i)
    if (pieces[i] && m_counts[i] != std::numeric_limits<uint16_t>::max()) ++m_counts[i];
}

void CPieceAvailability::RemovePeer(const std::vector<uint8_t>& pieces) {
  const size_t n = std::min(pieces.size(), m_counts.size());
  for (size_t i = 0; i < n; ++i)
    if (pieces[i] && m_counts[i] != 0) --m_counts[i];
}

// The peer's vector must include this piece when it reaches RemovePeer, or the count stays one too
// high.
void CPieceAvailability::AddPiece(uint32_t piece) {
  if (piece < m_counts.size() && m_counts[piece] != std::numeric_limits<uint16_t>::max()) ++m_counts[piece];
}

void CPieceAvailability::Reset(uint32_t pieces) { m_counts.assign(pieces, 0); }
