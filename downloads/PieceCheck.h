#pragma once
// Checks every piece of a file holding a torrent's whole content against the torrent's table, on
// the hash pool's workers, several pieces at a time (the seeding check of data already on disk).
#include <cstdint>
#include <functional>

class CTorrentMeta;

enum class PieceCheckOutcome { Match, Mismatch, Cancelled, NoPool };

// fd is read from offset 0 and stays open. progress gets the bytes of every finished piece (in
// the order they finish); cancelled is polled while pieces are under way.
PieceCheckOutcome CheckPiecesInPool(int fd, const CTorrentMeta& meta, const std::function<void(uint64_t)>& progress,
                                    const std::function<bool()>& cancelled);
