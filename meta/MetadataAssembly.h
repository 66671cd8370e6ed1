#pragma once
// Puts a torrent's info dictionary together from 16 KiB pieces that several peers send, for a
// download opened from a magnet link: which piece to ask which peer for, which answers to take,
// and the SHA-1 check against the info hash once every piece is in. Peers are named by an opaque
// number (their session's address); nothing here touches the network.
#include <cstdint>
#include <string>
#include <vector>

#include "meta/SHA1.h"

class CMetadataAssembly {
 public:
  static constexpr uint32_t kPieceSize = 16384;
  // A piece asked for and not answered within this time may be asked of another peer.
  static constexpr uint32_t kRequestTimeoutMs = 30000;

  enum class Result {
    kTaken,      // stored; more pieces are missing
    kComplete,   // the last piece arrived and the whole matches the info hash: Bytes() holds it
    kMismatch,   // every piece arrived but the whole does not match: all pieces are dropped again
    kUnasked,    // the peer was not asked for this piece (or it already arrived): ignore the peer's data
    kWrongSize,  // the piece is larger or smaller than its place: the peer must be dropped
  };

  explicit CMetadataAssembly(const SHA1Hash& infoHash) : m_infoHash(infoHash) {}

  // The size a peer announced. The first acceptable size fixes the layout; false (and the peer
  // should not be asked) for 0, a size of maxSize or more, or one that differs from the fixed one
  // while pieces are being collected.
  bool SetSize(int64_t size, uint64_t maxSize);
  bool HasSize() const { return m_size != 0; }
  uint64_t Size() const { return m_size; }
  uint32_t PieceCount() const { return static_cast<uint32_t>(m_pieces.size()); }
  // The byte count piece `index` must have.
  uint32_t PieceLength(uint32_t index) const;

  // The next piece to ask this peer for: a missing one nobody was asked for, else one whose
  // request timed out. False when none is left for it.
  bool NextRequest(uintptr_t peer, uint32_t now, uint32_t& index);
  // A peer refused a piece or went away: its requests are open to others again.
  void Forget(uintptr_t peer);
  uint32_t OutstandingFor(uintptr_t peer) const;

  // A data message from a peer. On kMismatch, `culprits` receives the peers that sent pieces.
  Result Take(uintptr_t peer, uint32_t index, int64_t totalSize, const void* data, size_t length,
              std::vector<uintptr_t>* culprits = nullptr);
  bool IsComplete() const { return m_complete; }
  // The verified info dictionary (after kComplete).
  const std::string& Bytes() const { return m_bytes; }

 private:
  struct Piece {
    bool have = false;
    uintptr_t askedOf = 0;   // 0: not asked
    uint32_t askedAt = 0;
    uintptr_t sentBy = 0;
  };
  SHA1Hash m_infoHash;
  uint64_t m_size = 0;
  std::vector<Piece> m_pieces;
  std::string m_bytes;
  uint32_t m_have = 0;
  bool m_complete = false;
};
