#include "downloads/PieceCheck.h"

#include <fcntl.h>

#include <algorithm>

#include "downloads/HashPool.h"
#include "meta/TorrentMeta.h"

PieceCheckOutcome CheckPiecesInPool(int fd, const CTorrentMeta& meta, const std::function<void(uint64_t)>& progress,
                                    const std::function<bool()>& cancelled) {
  CHashPool& pool = HashPool();
  const uint64_t owner = pool.Register();
  if (owner == 0) return PieceCheckOutcome::NoPool;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    pool.Unregister(owner);
    return PieceCheckOutcome::NoPool;
  }
  auto file = std::make_shared<CHashPool::File>(own);
  // Enough pieces queued to keep every worker busy, few enough to stop soon when cancelled.
  const size_t window = 16 * std::max(1u, pool.Threads());
  const uint64_t pieceLength = meta.m_pieceLength;
  PieceCheckOutcome outcome = PieceCheckOutcome::Match;
  uint32_t next = 0;
  size_t outstanding = 0;
  while (outcome == PieceCheckOutcome::Match && (next < meta.m_pieceCount || outstanding > 0)) {
    if (cancelled && cancelled()) {
      outcome = PieceCheckOutcome::Cancelled;
      break;
    }
    for (; next < meta.m_pieceCount && outstanding < window; ++next) {
      CHashPool::Job job;
      job.file = file;
      job.offset = uint64_t{next} * pieceLength;
      job.length = std::min<uint64_t>(pieceLength, meta.m_totalSize - job.offset);
      std::copy_n(meta.GetPieceHash(next), job.expected.size(), job.expected.begin());
      job.ticket = next;
      if (!pool.Submit(owner, std::move(job))) {
        pool.Unregister(owner);
        return PieceCheckOutcome::NoPool;  // stopped under us (shutdown)
      }
      ++outstanding;
    }
    // Refilled when half the window is done: one wake-up for many pieces.
    for (const CHashPool::Result& result : pool.WaitResults(owner, 100, std::max<size_t>(1, window / 2))) {
      --outstanding;
      if (!result.match) outcome = PieceCheckOutcome::Mismatch;
      if (progress) {
        const uint64_t offset = result.ticket * pieceLength;
        progress(std::min<uint64_t>(pieceLength, meta.m_totalSize - offset));
      }
    }
    if (outstanding > 0 && pool.Outstanding(owner) == 0 && !pool.IsRunning()) {
      pool.Unregister(owner);
      return PieceCheckOutcome::NoPool;
    }
  }
  pool.Unregister(owner);
  return outcome;
}
