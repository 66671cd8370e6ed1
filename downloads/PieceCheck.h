#pragma once
// Checks every piece of a torrent against the torrent's table on the hash pool's workers, several
// pieces at a time (the seeding check of data already on disk): from one file holding the whole
// content, or from wherever a source says each piece's bytes lie.
#include <cstdint>
#include <functional>

#include "downloads/HashPool.h"

class CTorrentMeta;

enum class PieceCheckOutcome { Match, Mismatch, Cancelled, NoPool, Stopped };

// fd is read from offset 0 and stays open. progress gets the bytes of every finished piece (in
// the order they finish); cancelled is polled while pieces are under way.
PieceCheckOutcome CheckPiecesInPool(int fd, const CTorrentMeta& meta, const std::function<void(uint64_t)>& progress,
                                    const std::function<bool()>& cancelled);

// What a piece source answers for the next piece, in piece order.
enum class PieceSupply {
  Ready,  // job.file/offset/length or job.spans say where the piece's bytes are
  Later,  // ask again once some of the `outstanding` pieces under way are done (only while any are)
  Stop,   // the piece cannot be read (a file is missing): no piece from here on is checked
};
using PieceSource = std::function<PieceSupply(uint32_t piece, size_t outstanding, CHashPool::Job& job)>;

struct PieceCheckResult {
  PieceCheckOutcome outcome = PieceCheckOutcome::Match;
  uint32_t firstBad = 0;   // Mismatch: the lowest piece that did not match
  uint32_t stoppedAt = 0;  // Stopped: the piece the source refused; every piece before it matched
};

// Hands the pieces out in order, so that when one fails every piece before it has been checked
// too: the first failure in the content's order is the one reported. onPiece gets each finished
// piece (in the order they finish) and whether it matched.
PieceCheckResult CheckPiecesInPool(const CTorrentMeta& meta, const PieceSource& source,
                                   const std::function<void(uint32_t piece, bool match)>& onPiece,
                                   const std::function<bool()>& cancelled);
