#pragma once
// The download layer that verifies pieces in the background: one short hashing step per run, on
// pieces whose bytes are all present; a good piece is announced, a bad one is made missing again
// and the sources that sent it are dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/DownloadTorrentLink.h"
#include "downloads/HashPool.h"
#include "net/TransferPump.h"

class CDownloadVerifier : public CDownloadTorrentLink {
 public:
  static constexpr uint32_t kHashTorrentPiece = 5;
  static constexpr uint32_t kChunkBytes = CTransferPump::kScratchSize;
  // Pieces of one download handed to the hash pool at a time.
  static constexpr size_t kMaxHashing = 8;
  // Files written out that one pooled check may read; a piece spread over more is checked here.
  static constexpr size_t kMaxPooledFiles = 32;

  ~CDownloadVerifier() override;

  // One hashing step. With seedFlag the data file object is not needed (finished or seeding data
  // is read from the data path).
  void VerifyStep(bool seedFlag);
  virtual void ResetPieceStates();
  virtual void RestartVerification();

  // A check of every piece whose bytes are at hand, read where they are now (the data file, the
  // files in the download folder), asked for by the user or by a start-up that found the files
  // changed. The pieces it reads are forgotten as verified until their check ends; the others
  // keep their states. FullCheckStep, once per run, notices its end and calls OnFullCheckEnded.
  void BeginFullCheck();
  bool IsFullCheckRunning() const { return m_fullCheckTotal != 0; }
  // The share of the check's pieces read so far, 0 to 1.
  double FullCheckProgress() const;
  void FullCheckStep();

  // Takes the disk writer's answers for the data file; a failed write pauses the download.
  void CollectWrites();
  // Bytes still missing after a write were not stored (disk full, I/O error): fetching them
  // again would fail the same way, so the download stops until the user resumes it.
  void ReportWriteFailure(const std::string& cause);

  bool IsVerifying() const { return m_hashKind != 0 && m_verifyPiece >= 0; }
  // Pieces whose check runs in the hash pool.
  size_t HashingCount() const { return m_hashing.size(); }

  uint32_t m_verifyPass = 0;
  uint32_t m_hashKind = 0;
  int32_t m_verifyPiece = -1;
  uint64_t m_checkOffset = 0;
  uint64_t m_checkRemaining = 0;
  uint32_t m_checkStarted = 0;
  // Pieces checked from the SHA-1 of their blocks taken as they were written (no read-back).
  uint32_t m_piecesFromMemory = 0;

 protected:
  // The full check read every piece it took: failed pieces it found bad (kPieceFailed).
  virtual void OnFullCheckEnded(uint32_t failed) { (void)failed; }

 private:
  bool ChoosePiece();
  // Starts checking the piece here, a few rounds per step.
  void BeginCheck(uint32_t piece);
  // Up to `wanted` pieces to check, in the order they would be chosen one by one; pieces in
  // the hash pool are passed over.
  void ChooseFromDataFile(size_t wanted, std::vector<uint32_t>& out) const;
  void ChooseWithoutDataFile(size_t wanted, std::vector<uint32_t>& out) const;
  bool IsHashing(uint32_t piece) const;
  void ForgetHashing(uint32_t piece);
  // With the hash pool running: applies the answers that came back and hands it more pieces.
  void VerifyInPool();
  // A pool job for a piece with bytes in files written out (job.spans); false when the piece is
  // not handed to the pool: a changed file was forgotten, the check failed, or it runs here.
  bool ContentSpans(uint32_t piece, CHashPool::Job& job, const std::shared_ptr<CHashPool::File>& dataFile);
  // Hashes up to `rounds` chunks of the piece being checked, counting down what it used.
  void HashStep(uint32_t& rounds);
  void FinishCheck();
  // The outcome of a piece's check: announced, or made missing with its sources dropped.
  void ApplyCheck(uint32_t piece, bool match);
  void DropSourcesOf(uint64_t offset, uint64_t length);
  // Makes missing again every unverified piece the source sent any byte of.
  void DiscardUnverifiedFrom(const CPeerSource& source);

  struct Hashing {
    uint32_t piece;
    uint64_t ticket;
  };
  uint64_t m_hashOwner = 0;  // this download's name in the hash pool
  uint64_t m_nextTicket = 1;
  std::vector<Hashing> m_hashing;
  std::vector<uint32_t> m_chosen;  // reused by VerifyInPool
  // The full check: the pieces it still has to read, how many it took and found bad.
  std::vector<bool> m_fullCheckPending;
  uint32_t m_fullCheckTotal = 0;
  uint32_t m_fullCheckLeft = 0;
  uint32_t m_fullCheckFailed = 0;
};
