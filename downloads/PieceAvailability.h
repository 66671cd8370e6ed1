#pragma once
// How many of a download's connected peers have each piece, kept up to date as their bitfields
// and haves arrive and as they leave, so that piece choice can prefer the rarest piece without
// walking every peer.
#include <cstdint>
#include <vector>

class CPieceAvailability {
 public:
  // A peer's pieces (one byte per piece, non-zero where it has it) join or leave the counts.
  // Pieces beyond the counted ones are ignored.
  void AddPeer(const std::vector<uint8_t>& pieces);
  void RemovePeer(const std::vector<uint8_t>& pieces);
  // One peer now has one more piece.
  void AddPiece(uint32_t piece);
  // Starts over for a torrent of this many pieces (everything counted so far is forgotten).
  void Reset(uint32_t pieces);

  uint32_t Count(uint32_t piece) const { return piece < m_counts.size() ? m_counts[piece] : 0; }
  uint32_t Size() const { return static_cast<uint32_t>(m_counts.size()); }

 private:
  std::vector<uint16_t> m_counts;
};
