#pragma once
// The download layer that verifies pieces in the background: one short hashing step per run, on
// pieces whose bytes are all present; a good piece is announced, a bad one is made missing again
// and the sources that sent it are dropped.
#include <cstdint>

#include "downloads/DownloadTorrentLink.h"
#include "net/TransferPump.h"

class CDownloadVerifier : public CDownloadTorrentLink {
 public:
  static constexpr uint32_t kHashTorrentPiece = 5;
  static constexpr uint32_t kChunkBytes = CTransferPump::kScratchSize;

  // One hashing step. With seedFlag the data file object is not needed (finished or seeding data
  // is read from the data path).
  void VerifyStep(bool seedFlag);
  virtual void ResetPieceStates();
  virtual void RestartVerification();

  bool IsVerifying() const { return m_hashKind != 0 && m_verifyPiece >= 0; }

  uint32_t m_verifyPass = 0;
  uint32_t m_hashKind = 0;
  int32_t m_verifyPiece = -1;
  uint64_t m_checkOffset = 0;
  uint64_t m_checkRemaining = 0;
  uint32_t m_checkStarted = 0;

 private:
  bool ChoosePiece();
  int64_t ChooseFromDataFile() const;
  int64_t ChooseWithoutDataFile() const;
  // Hashes up to `rounds` chunks of the piece being checked, counting down what it used.
  void HashStep(uint32_t& rounds);
  void FinishCheck();
  void DropSourcesOf(uint64_t offset, uint64_t length);
  // Makes missing again every unverified piece the source sent any byte of.
  void DiscardUnverifiedFrom(const CPeerSource& source);
};
