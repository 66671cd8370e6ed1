#pragma once
// The download direction of one peer link: it belongs to one download and one of its sources and
// sends all its traffic through its peer session. It is made by the download for a source
// (outgoing: Initiate opens the session) or for an incoming session that named the download.
// Everything here runs with the transfer lock held.
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/ByteRangeList.h"
#include "downloads/DownloadTransfer.h"

class CPeerMessage;
class CPieceAvailability;
class CPeerSession;

class CDownloadTransferBT : public CDownloadTransfer {
 public:
  // The entries of one source response that are looked at; the rest are ignored, so a response
  // of any size costs a bounded amount of work.
  static constexpr uint32_t kMaxSourcesPerResponse = 200;
  // The longest block we ask a peer for, whatever the settings say: the size every client serves.
  static constexpr uint64_t kMaxRequestLength = 16384;
  // A fast peer is kept busy with as many requests as it delivers in kPipelineMs, at most
  // kMaxPipeline (below what peers queue: ours keeps 256, common clients 250 or more) and at most
  // the queue the peer announced ("reqq"). kPipelineMs is well above the period of a seed that
  // answers in rounds (transmission serves its peers every 500 ms): such a seed sends exactly what
  // was asked for in one round, so a pipeline of one round's worth would measure the same rate
  // again and never grow; with four rounds' worth it quadruples each round up to what the seed
  // really gives.
  static constexpr uint32_t kPipelineMs = 2000;
  static constexpr uint32_t kMaxPipeline = 128;

  // For a source of the download; with a session (incoming) the transfer starts in the
  // connecting state on that session.
  CDownloadTransferBT(CDownload* download, CPeerSource* source, CPeerSession* session = nullptr);

  // Opens an outgoing session to the source. False when the connect could not start: the
  // transfer has then closed itself (reason 1, the source is dropped).
  bool Initiate() override;
  // Leaves the session (an online one goes on serving uploads, told that we are not interested;
  // one still handshaking is closed) and ends the transfer.
  void Close(int reason) override;
  uint32_t GetMeasuredSpeed() const override;

  // The session went online. False when the download needs nothing any more: the transfer has
  // then closed itself.
  bool OnConnected();
  // Periodic work on every pump pass: every 2 s the interest check and a refill of requests, and
  // the source request every Torrent.PeerExchangePeriod. False when the session ended.
  bool OnRun();
  // The peer's messages for this direction. Each returns false when the session ended.
  bool OnChoke();
  bool OnUnchoke();
  bool OnHave(const CPeerMessage& message);
  bool OnBitfield(const CPeerMessage& message);
  // A seed's link to a peer that has every piece too is closed (session and all); true then.
  bool CloseIfBothSeeds();
  bool OnPiece(const CPeerMessage& message);
  // A piece message's block (index, begin, the bytes). One received straight into a disk writer
  // buffer passes it as owned: a block we asked for is then queued without a copy.
  bool OnBlock(uint32_t index, uint32_t begin, const uint8_t* bytes, uint32_t length,
               std::unique_ptr<uint8_t[]>* owned = nullptr);
  // A peer list from a peer of our kind: every usable entry becomes a source of the download.
  // Returns how many the download took.
  int OnSourceResponse(const CPeerMessage& message);

  // Stores the state and re-places the source in the download's list by the priority it gives.
  void SetState(int state);
  // "Uninterested", "Choked" or "Requesting" while idle; the base texts otherwise.
  std::string GetStateText() const;

  // Cancels the pending requests that overlap the range; true when there was any.
  bool CancelRange(uint64_t offset, uint64_t length) override;
  // Removes the pending requests from the list while they can still be answered.
  void SubtractRequested(CByteRangeList& ranges) const override;
  void SendHave(uint32_t piece) override;
  // What the peer said it has before the pieces were known is read now; then interest and requests.
  void OnMetadata() override;

  // Whether the peer has a missing piece: tells the peer when that changes.
  void UpdateInterest();
  // Keeps Pipeline() requests outstanding while the peer lets us. False when the session ended.
  bool RequestMore();
  // How many requests to keep outstanding: TOption.4, or more for a peer whose recent rate
  // would drain that many within kPipelineMs; never more than the peer said it queues.
  uint32_t Pipeline() const;
  // The next block to ask for among the candidates, before its size is limited; false for none.
  // The piece of the last block asked for is finished first, then any piece already begun, then
  // the rarest fresh piece among the peers connected (a random one of those equally rare).
  bool SelectBlock(const CByteRangeList& candidates, uint64_t& offset, uint64_t& length) const;
  // Shortens a block to the request size that applies to this peer.
  void LimitBlock(uint64_t& offset, uint64_t& length) const;
  // The request size that applies to this peer now.
  uint64_t MaxBlockLength() const;
  // How many bytes the session may read now under the per-transfer download limit (~0u: no
  // limit), and the bytes it did read.
  uint32_t ReadAllowance(uint32_t now);
  void NoteRead(uint32_t bytes) { m_allowance -= std::min<int64_t>(m_allowance, bytes); }
  // The session is gone or handed to somebody else.
  void DetachSession() { m_session = nullptr; }
  CPeerSession* GetSession() const { return m_session; }

  CPeerSession* m_session = nullptr;
  bool m_choked = true;        // the peer chokes us
  bool m_interested = false;   // we told the peer we are interested
  std::vector<uint8_t> m_availability;  // one byte per piece the peer has; empty until known
  // The peer's bitfield and haves while the download has no metadata (at most the bits of the
  // largest torrent we open).
  std::vector<uint8_t> m_earlyBits;
  CByteRangeList m_pending;    // blocks requested, not yet received: one entry per request
  uint32_t m_pendingCount = 0;
  uint32_t m_lastCheck = 0;
  uint32_t m_lastSourceRequest = 0;
  bool m_heldBack = false;  // requests were held back while the disk write queue was crowded

  std::string m_userAgent = "BitTorrent";
  sockaddr_in m_address{};
  std::string m_host;
  uint32_t m_connectTime = 0;

 private:
  ~CDownloadTransferBT() override;
  bool IsAvailable(uint32_t piece) const { return m_availability.empty() || m_availability[piece] != 0; }
  // Forgets every pending request; with cancel the peer is told.
  void ForgetPending(bool cancel);
  void Cancel(uint64_t offset, uint64_t length);
  bool Send(CPeerMessage* message);

  int64_t m_allowance = 0;      // bytes the session may still read under the download limit
  uint32_t m_allowanceTick = 0;
  mutable std::vector<uint32_t> m_wholePieces;  // SelectBlock's scratch, kept to avoid reallocating
  // Where the last block asked for ended inside its piece: the next block starts there if it can.
  static constexpr uint64_t kNoContinuation = ~uint64_t(0);
  uint64_t m_continueAt = kNoContinuation;
  // Asks for blocks from the candidates (each taken out of them) while fewer than pipeline are
  // pending.
  void RequestFrom(CByteRangeList& candidates, uint32_t pipeline);
  // The download's count of peers per piece, sized to its pieces.
  CPieceAvailability& SwarmCounts() const;
  // This peer's pieces join (leave) the download's counts; leaving also forgets them here.
  void CountAvailability();
  void ForgetAvailability();
  // The source's place in the download's list for a state (lower comes first); -1 takes the
  // source out of the ordering.
  int64_t PriorityOf(int state) const;
};
