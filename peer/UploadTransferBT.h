#pragma once
// The upload direction of one peer link: it exists from the end of the handshake for as long as
// the session lives, serves the download's data to the peer and is chosen or passed over by the
// download's choke pass. It joins the download's list of upload sides and the program's upload
// list when made and leaves both when it ends. Everything here runs with the transfer lock held.
#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "downloads/DownloadTransfer.h"
#include "downloads/NetworkSeam.h"

class CDownload;
class CPeerMessage;
class CPeerSession;
class CStorageFile;
struct CUploadRecord;

class CUploadTransferBT : public CUploadTransfer {
 public:
  // Upload states.
  enum : int { kClosed = 0, kIdle = 1, kRequested = 3, kSending = 6 };
  static constexpr uint64_t kNoRequest = ~uint64_t(0);
  // A peer may queue this many requests; more are ignored until some are served, so a peer that
  // floods us with requests cannot make the queue grow.
  static constexpr size_t kMaxPendingRequests = 256;
  // The blocks sent since the last choke change are remembered to skip a repeated request; the
  // oldest are forgotten beyond this many.
  static constexpr size_t kMaxSentRemembered = 1024;
  // Blocks one pump pass may serve to one peer while its socket takes them at once.
  static constexpr uint32_t kBlocksPerRun = 64;
  // Requests are served in batches of up to this many payload bytes (a larger block goes alone)
  // and this many blocks: the batch is read into the output, neighbouring blocks with one
  // scattered read straight behind their headers, and handed to the socket in one call. A batch
  // with its headers stays within the size above which the output block shrinks again when it
  // empties: a leecher's output, emptied between batches by its have messages, would otherwise
  // be reallocated (and its pages faulted in anew) for every batch.
  static constexpr uint32_t kBatchBytes = 458752;  // 448 KiB
  static constexpr uint32_t kBlocksPerBatch = 64;

  // What happened to a file that an upload side may be reading.
  using FileEvent = netseam::FileEvent;

  struct Block {
    uint64_t offset;
    uint64_t length;
    bool operator==(const Block&) const = default;
  };

  CUploadTransferBT(CPeerSession* session, CDownload* download);
  ~CUploadTransferBT() override;

  // The session went online: nothing to do until the peer asks for something.
  bool OnConnected() { return true; }
  // Periodic work on every pump pass: serve the blocks that are due.
  bool OnRun();
  // Leaves the download, closes the session, and ends the upload. An upload that never sent
  // anything is destroyed at once; one that sent data stays listed as finished until removed.
  void Close(int reason) override;
  // Removes the upload from the list for good (logging its end when asked) and destroys it.
  void Remove(bool log);
  // The peer link's send rate, measured now; 0 without one.
  uint32_t GetMeasuredSpeed();
  // The rate the choke pass ranks by: the last measured send rate.
  uint32_t GetCurrentSpeed() const { return m_measuredSpeed; }

  // The peer's messages. A false result means the upload side closed (and the session with it).
  void OnInterested();
  // A newly interested peer takes a free unchoke place at once instead of waiting for the next
  // evaluation; nobody else is choked for it, so the places never change faster than before.
  void UnchokeIntoFreeSlot();
  void OnUninterested();
  // What the peer says it has (bitfield, have): a seed's choke pass prefers peers that have less.
  void OnPeerBitfield(const CPeerMessage& message);
  void OnPeerHave(const CPeerMessage& message);
  bool OnRequest(CPeerMessage& message);
  void OnCancel(CPeerMessage& message);

  // Chokes or unchokes the peer; a change forgets the queued and sent blocks.
  void SetChoke(bool choke);
  // A data file is deleted, about to move or has moved (newPath); paths compare ignoring case.
  bool OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath = {});

  // Decides which peers of the download are unchoked; at most one evaluation per 2 seconds.
  // now 0 means the current tick. Between evaluations a place that fell free (its peer lost
  // interest) is given to a waiting peer at once. A seed hands its places round in turns instead
  // (RunSeedTurns), evaluating every 2 seconds.
  static void RunChokePass(CDownload& download, uint32_t now = 0);
  // How long a seed's place is held before it goes to a peer that waits.
  static constexpr uint32_t kSeedTurnMs = 4000;
  // A seed's peer that gave its turn away (see YieldsTurnFor) waits this long before it is
  // offered a place again.
  static constexpr uint32_t kSeedYieldMs = 1000;
  // How many other peers must have a piece before a seed's peer that asks for it gives its turn away.
  static constexpr uint32_t kSeedHolders = 2;
  // A leecher without an upload limit (Torrent.Uploads 0) gives a peer that got no piece for
  // this long (nobody serves it) a place of its own beyond TOption.5, at once; at most TOption.5
  // such places. The place ends at an evaluation once the peer gets pieces again. A seed and a
  // leecher with a limit keep to their places.
  static constexpr uint32_t kStarvedMs = 500;
  // The random numbers the choke pass draws its optimistic unchoke with (tests install a seeded
  // source); an empty function restores the C library's.
  static void SetRandomSource(std::function<uint32_t()> source);

  // A seed sends a piece that kSeedHolders of its other peers already have (or are being sent)
  // only while nobody waits for a place: otherwise the asking peer's turn ends (it gets the
  // piece from the peers that have it), the place goes to a waiting peer, and the asking peer is
  // passed over for kSeedYieldMs. A peer that got no piece since it last gave its turn away (the
  // others do not serve it) is served whatever it asks for, for kSeedYieldMs. The block at offset
  // is about to be served; true when the turn ended instead.
  bool YieldsTurnFor(uint64_t offset, uint32_t now);

  void DetachSession() { m_session = nullptr; }

  int m_state = kIdle;
  CPeerSession* m_session = nullptr;
  CDownload* m_download = nullptr;
  std::string m_userAgent = "BitTorrent";
  sockaddr_in m_address{};
  std::string m_host;

  // What is served: the download's data file.
  std::string m_name;
  std::string m_path;
  uint64_t m_size = 0;
  CStorageFile* m_file = nullptr;
  CUploadRecord* m_record = nullptr;

  bool m_interested = false;  // the peer told us it is interested
  bool m_choked = true;       // we choke the peer
  // Whether the choke pass has drawn this side as its optimistic unchoke.
  enum class Optimistic { kNever, kEarlier, kNow };
  Optimistic m_optimistic = Optimistic::kNever;
  uint32_t m_optimisticSince = 0;
  uint32_t m_unchokedAt = 0;    // when the peer was last unchoked (0: never)
  std::vector<uint8_t> m_peerBits;  // the peer's bitfield as it said it, haves included
  uint32_t m_peerPieces = 0;        // the pieces set in it
  std::deque<Block> m_pending;  // requested blocks not yet sent, in the order asked for
  std::deque<Block> m_sent;     // blocks sent since the last choke change, the latest last
  uint32_t m_requestsServed = 0;
  uint64_t m_uploaded = 0;
  uint64_t m_currentOffset = 0;
  uint64_t m_currentLength = kNoRequest;
  uint64_t m_currentSent = 0;
  uint32_t m_measuredSpeed = 0;  // the last GetMeasuredSpeed
  uint32_t m_yieldedAt = 0;      // when the peer last gave a seed's turn away (0: never)
  uint32_t m_piecesGrewAt = 0;   // when the peer's piece count last grew (made: when the side was)

 private:
  // A block of the batch being served: its place in the output's free space (where its header
  // goes, the block behind it) and whether it was read.
  struct Planned {
    Block block;
    uint32_t at;
    bool read;
  };
  // Serves one batch of the pending blocks and hands it to the socket; false when the upload
  // side closed.
  bool Serve();
  // Reads every block of the batch to its place behind base; false when the upload side closed.
  bool ReadBatch(uint8_t* base, bool fromContent);
  // Puts the header before a block read into the output's free space and counts it as sent.
  void Commit(const Block& block);
  // Whether every byte of the block lies inside the file and in pieces we have verified.
  bool IsServable(uint64_t offset, uint64_t length) const;
  // Whether the upload limit's share leaves room for another block now.
  bool HasAllowance(uint32_t now);
  bool OpenFile();
  void ReleaseFile();
  void ForgetBlocks();
  // A seed's turns: the peers whose turn is not over keep their places, the rest go to the peers
  // that waited longest, then to those that have less, then at random.
  static void RunSeedTurns(const std::vector<CUploadTransferBT*>& sides, uint32_t now);
  // Unchokes waiting interested peers, fastest first, while places are free; nobody is choked.
  static void FillFreePlaces(CDownload& download, uint32_t now);
  // Whether the peer said it has the piece.
  bool PeerHas(uint32_t piece) const {
    return piece / 8 < m_peerBits.size() && (m_peerBits[piece / 8] & (0x80 >> (piece % 8))) != 0;
  }
  // Whether a block of the piece went to the peer since the last choke change, looked up in the
  // 16 KiB blocks every common client asks for.
  static constexpr uint64_t kSentGrid = 16384;
  bool WasSentSomeOf(uint32_t piece) const;
  // Whether a seed's peer gave its turn away too recently to be offered a place.
  bool RecentlyYielded(uint32_t now) const { return m_yieldedAt != 0 && now - m_yieldedAt < kSeedYieldMs; }
  // Whether an interested peer got no piece for kStarvedMs (a tick that went backwards starves
  // nobody).
  bool IsStarved(uint32_t now) const {
    return m_interested && static_cast<int32_t>(now - m_piecesGrewAt) >= static_cast<int32_t>(kStarvedMs);
  }
  // The starved among the sides, those with fewest pieces first: who takes a leecher's extra
  // places (see kStarvedMs).
  static std::vector<CUploadTransferBT*> StarvedFirst(const std::vector<CUploadTransferBT*>& sides, uint32_t now);
  // Whether the download is a leecher whose places may grow for starved peers.
  static bool HasExtraPlaces(const CDownload& download);
  uint32_t m_freshPiece = UINT32_MAX;  // the piece YieldsTurnFor last let through
  uint32_t m_piecesAtYield = 0;        // the peer's pieces when it last gave its turn away
  uint32_t m_servedAnyway = 0;         // since when it is served whatever it asks for

  // The batch being served in the order asked for, the same by file offset, and where one read's
  // blocks go; kept to reuse their memory.
  std::vector<Planned> m_batch;
  std::vector<uint32_t> m_order;
  std::vector<iovec> m_parts;
  // The blocks of m_sent, to look a request up without walking them all.
  struct BlockHash {
    size_t operator()(const Block& b) const { return std::hash<uint64_t>()(b.offset * 0x9E3779B97F4A7C15ull ^ b.length); }
  };
  std::unordered_set<Block, BlockHash> m_sentSet;
  bool m_removing = false;     // Remove is under way: the Close it makes must not remove again
  int64_t m_allowance = 0;     // bytes this side may still send under the upload limit
  uint32_t m_allowanceTick = 0;
  bool m_allowanceStarted = false;
};
