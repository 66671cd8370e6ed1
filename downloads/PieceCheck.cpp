/*
 * Checks a torrent's pieces through the shared hash pool. The overload taking a descriptor wraps
 * it in a source that points every job at the same file, then runs the general overload. That one
 * registers with the pool, keeps a limited window of jobs queued, and collects results until none
 * are outstanding. Each return after registering first unregisters. NoPool can come after progress
 * was already reported, so a caller falling back must restart its count.
 */
#include "downloads/PieceCheck.h"

#include <fcntl.h>

#include <algorithm>

#include "meta/TorrentMeta.h"

namespace {

uint64_t PieceBytes(const CTorrentMeta& meta, uint32_t piece) {
  const uint64_t offset = uint64_t{piece} * meta.m_pieceLength;
  // The last piece may be short: with 100 bytes in pieces of 32, piece 3 starts at 96 and has 4.
  // The piece must be below the piece count, or the subtraction could wrap around.
  return std::min<uint64_t>(meta.m_pieceLength, meta.m_totalSize - offset);
}

} // namespace

PieceCheckOutcome CheckPiecesInPool(int fd, const CTorrentMeta& meta, const std::function<void(uint64_t)>& progress,
                                    const std::function<bool()>& cancelled) {
  if (!HashPool().IsRunning()) return PieceCheckOutcome::NoPool;
  // Jobs share ownership of a duplicate, so the caller may close its own fd as soon as this
  // returns, even after a cancel.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return PieceCheckOutcome::NoPool;
  auto file = std::make_shared<CHashPool::File>(own);
  const PieceSource source = [&](uint32_t piece, size_t, CHashPool::Job& job) {
    job.file = file;
    job.offset = uint64_t{piece} * meta.m_pieceLength;
    job.length = PieceBytes(meta, piece);
    return PieceSupply::Ready;
  };
  const auto onPiece = [&](uint32_t piece, bool) {
    if (progress) progress(PieceBytes(meta, piece));
  };
  const PieceCheckOutcome outcome = CheckPiecesInPool(meta, source, onPiece, cancelled).outcome;
  return outcome == PieceCheckOutcome::Stopped ? PieceCheckOutcome::Mismatch : outcome;
}

PieceCheckResult CheckPiecesInPool(const CTorrentMeta& meta, const PieceSource& source,
                                   const std::function<void(uint32_t piece, bool match)>& onPiece,
                                   const std::function<bool()>& cancelled) {
  CHashPool& pool = HashPool();
  PieceCheckResult result;
  const uint64_t owner = pool.Register();
  if (owner == 0) {
    result.outcome = PieceCheckOutcome::NoPool;
    return result;
  }
  // Enough pieces queued to keep every worker busy, few enough to stop soon when cancelled.
  const size_t window = 16 * std::max(1u, pool.Threads());
  bool failed = false, stopped = false;
  uint32_t next = 0;
  size_t outstanding = 0;
  // A failure or stop ends only the handing out; the loop still drains what is under way, since a
  // lower piece may yet fail.
  while ((!failed && !stopped && next < meta.m_pieceCount) || outstanding > 0) {
    if (cancelled && cancelled()) {
      result.outcome = PieceCheckOutcome::Cancelled;
      break;
    }
    // No piece is handed out after a failure: the pieces before it finish, and the lowest failure wins.
    while (!failed && !stopped && next < meta.m_pieceCount && outstanding < window) {
      CHashPool::Job job;
      const PieceSupply supply = source(next, outstanding, job);
      if (supply == PieceSupply::Later && outstanding > 0) break;
      if (supply != PieceSupply::Ready) {  // Later with nothing under way would wait for ever
        stopped = true;
        result.stoppedAt = next;
        break;
      }
      std::copy_n(meta.GetPieceHash(next), job.expected.size(), job.expected.begin());
      // Results come back in any order; the ticket tells which piece each belongs to.
      job.ticket = next;
      if (!pool.Submit(owner, std::move(job))) {
        pool.Unregister(owner);
        result.outcome = PieceCheckOutcome::NoPool;  // stopped under us (shutdown)
        return result;
      }
      ++next;
      ++outstanding;
    }
    // Reached when the source stops with nothing under way: no result would come to wait for.
    if (outstanding == 0) continue;
    // Refilled when half the window is done: one wake-up for many pieces.
    for (const CHashPool::Result& done : pool.WaitResults(owner, 100, std::max<size_t>(1, window / 2))) {
      --outstanding;
      const uint32_t piece = static_cast<uint32_t>(done.ticket);
      // If piece 5 fails and then piece 3, firstBad moves from 5 to 3.
      if (!done.match && (!failed || piece < result.firstBad)) result.firstBad = piece;
      failed = failed || !done.match;
      if (onPiece) onPiece(piece, done.match);
    }
    // The pool has stopped and holds nothing more for this owner, so the missing results would
    // never arrive and the loop would not end.
    if (outstanding > 0 && pool.Outstanding(owner) == 0 && !pool.IsRunning()) {
      pool.Unregister(owner);
      result.outcome = PieceCheckOutcome::NoPool;
      return result;
    }
  }
  pool.Unregister(owner);
  if (result.outcome == PieceCheckOutcome::Cancelled) return result;
  // A mismatch outranks a stop because it lies before the refused piece.
  result.outcome = failed ? PieceCheckOutcome::Mismatch : stopped ? PieceCheckOutcome::Stopped : PieceCheckOutcome::Match;
  return result;
}
