#include "peer/DownloadTransferBT.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/DiskWriter.h"
#include "downloads/Download.h"
#include "meta/Bencode.h"
#include "meta/TorrentMeta.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerExtensions.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "app/StringTable.h"
#include "downloads/DownloadList.h"
#include "platform/ByteOrder.h"
#include "platform/Tick.h"

using platform::GetLong;

CDownloadTransferBT::CDownloadTransferBT(CDownload* download, CPeerSource* source, CPeerSession* session)
    : m_session(session) {
  m_protocol = CPeerSource::kProtocolBitTorrent;
  m_download = download;
  m_source = source;
  m_lastSourceRequest = platform::TickCount();
  if (session) {
    m_address = session->m_address;
    m_host = session->m_host;
    m_connectTime = session->m_connectTime;
    SetState(kConnecting);
  }
}

CDownloadTransferBT::~CDownloadTransferBT() {
  if (m_session) m_session->DetachDownloadSide();
}

bool CDownloadTransferBT::Initiate() {
  auto* session = new CPeerSession;
  if (!session->ConnectTo(this)) {
    delete session;
    Close(1);
    return false;
  }
  m_session = session;
  SetState(kConnecting);
  m_connectTime = platform::TickCount();
  m_address = session->m_address;
  m_host = session->m_host;
  return true;
}

void CDownloadTransferBT::Close(int reason) {
  ForgetAvailability();
  if (CPeerSession* session = m_session) {
    m_session = nullptr;
    session->DetachDownloadSide();
    if (session->IsOnline())
      session->Send(CPeerMessage::New(BT_NOT_INTERESTED));  // it goes on serving the peer
    else
      session->Close();
  }
  SetState(kNone);
  CDownloadTransfer::Close(reason);  // destroys the transfer
}

uint32_t CDownloadTransferBT::GetMeasuredSpeed() const {
  if (!m_session) return 0;
  m_session->MeasureRates();
  return m_session->m_inMeter.rate;
}

bool CDownloadTransferBT::OnConnected() {
  SetState(kIdle);
  if (m_session) {
    m_address = m_session->m_address;
    m_host = m_session->m_host;
  }
  if (m_source) m_download->NoteSourceSeen(m_source);
  Log.MessageRes(MSG_INFO, 65144, m_host);
  if (!m_download->IsFinished() && (m_download->GetVolumeRemaining() > 0 || m_download->NeedsMetadata())) return true;
  // A seed that dialled the peer keeps the link (it counts against the peer limit) and waits to
  // learn what the peer has.
  if (m_download->IsServingSeed()) return true;
  Close(2);
  return false;
}

bool CDownloadTransferBT::CloseIfBothSeeds() {
  if (!m_session || !m_download->IsServingSeed() || m_availability.empty() ||
      std::find(m_availability.begin(), m_availability.end(), 0) != m_availability.end())
    return false;
  // Neither side wants anything of the other.
  Log.Message(MSG_DEBUG, "%s has every piece as well; closing the connection.", m_host.c_str());
  m_session->Close();  // closes this side too
  return true;
}

bool CDownloadTransferBT::OnRun() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  const uint32_t now = platform::TickCount();
  if (m_heldBack && !DiskWriter().IsCrowded() && !RequestMore()) return false;
  if (platform::TickElapsed(now, m_lastCheck) > 1999) {
    m_lastCheck = now;
    UpdateInterest();
    if ((m_state == kRequesting || m_state == kDownloading || m_state == kIdle) && !RequestMore()) return false;
  }
  if (m_session && m_session->m_sourceExchange &&
      platform::TickElapsed(now, m_lastSourceRequest) >= Settings.Torrent.PeerExchangePeriod * 60000ull) {
    m_session->Send(CPeerMessage::New(BT_SOURCE_REQUEST));
    m_lastSourceRequest = now;
  }
  return true;
}

int CDownloadTransferBT::OnSourceResponse(const CPeerMessage& message) {
  std::unique_ptr<CBencNode> root = CBencNode::Decode(message.Payload(), message.Length());
  if (!root) return 0;
  CBencNode* peers = root->Find("peers");
  if (!peers || !peers->IsList()) return 0;

  int added = 0;
  size_t count = std::min<size_t>(peers->GetCount(), kMaxSourcesPerResponse);
  for (size_t i = 0; i < count; ++i) {
    CBencNode* entry = peers->GetChild(i);
    if (!entry->IsDict()) continue;
    if (CBencNode* url = entry->Find("url"); url && url->IsString()) {
      if (m_download->AddSourceURL(url->GetText(), true)) ++added;
      continue;
    }
    CBencNode* peerId = entry->Find("peer id");
    CBencNode* ip = entry->Find("ip");
    CBencNode* port = entry->Find("port");
    if (!peerId || !peerId->IsString() || peerId->GetBytes().size() != 20 || !ip || !ip->IsString() || !port ||
        !port->IsInteger())
      continue;
    // Only dotted addresses: looking a peer-given name up would stall every connection while the
    // resolver waits.
    sockaddr_in address;
    if (!CNetwork::Resolve(ip->GetText(), static_cast<uint16_t>(port->GetValue()), address, false) ||
        address.sin_addr.s_addr == 0)
      continue;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    uint16_t hostPort = ntohs(address.sin_port);
    Log.Message(MSG_DEBUG, "Peer response: %s: %s:%i", m_host.c_str(), dotted, hostPort);
    if (m_download->AddFoundPeer(CPeerSource::kFromPeerExchange,
                                 reinterpret_cast<const uint8_t*>(peerId->GetBytes().data()), address.sin_addr,
                                 hostPort))
      ++added;
  }
  Log.MessageRes(MSG_INFO, 65132, added, m_host);
  return added;
}

int64_t CDownloadTransferBT::PriorityOf(int state) const {
  static const uint8_t kByState[] = {13, 12, 10, 4, 0, 4, 1, 2, 3, 12, 8, 6, 9};
  uint32_t value = state >= 0 && state < 13 ? kByState[state] : 0;
  if (value >= 13) return -1;
  if (state == kIdle) value = !m_interested ? 11 : m_choked ? 7 : 10;
  uint32_t priority = value << 8;
  if (m_protocol != CPeerSource::kProtocolHTTP) priority += m_protocol;
  return static_cast<int64_t>(priority) << 16;
}

void CDownloadTransferBT::SetState(int state) {
  if (m_download && m_source) {
    if (Settings.DOption.O1) {
      int64_t priority = PriorityOf(state);
      if (priority < 0)
        m_download->PlaceSource(m_source, CPeerSource::kUnordered);
      else
        m_download->PlaceSource(m_source, static_cast<uint32_t>(priority));
    } else if (state == kDownloading && m_state != kDownloading) {
      m_download->MoveSource(m_source, true);
    } else if (state != kDownloading && m_state == kDownloading) {
      m_download->MoveSource(m_source, false);
    }
  }
  m_state = state;
}

std::string CDownloadTransferBT::GetStateText() const {
  switch (m_state) {
    case kIdle: return !m_interested ? "Uninterested" : m_choked ? "Choked" : "Requesting";
    case kConnecting: return std::string(LoadStringRes(65042));
    case kRequesting: return std::string(LoadStringRes(65043));
    case kDownloading: return std::string(LoadStringRes(65045));
    default: return std::string(LoadStringRes(65027));
  }
}

bool CDownloadTransferBT::Send(CPeerMessage* message) {
  if (!m_session) {
    if (message) message->Release();
    return false;
  }
  return m_session->Send(message);
}

void CDownloadTransferBT::Cancel(uint64_t offset, uint64_t length) {
  if (CPeerMessage* message =
          CPeerMessage::NewBlock(BT_CANCEL, offset, static_cast<uint32_t>(length), m_download->m_pieceLength))
    Send(message);
}

void CDownloadTransferBT::ForgetPending(bool cancel) {
  if (cancel && m_download)
    for (CByteRange* r = m_pending.Head(); r; r = r->next) Cancel(r->offset, r->length);
  m_pending.Clear();
  m_pendingCount = 0;
}

CPieceAvailability& CDownloadTransferBT::SwarmCounts() const {
  CPieceAvailability& counts = m_download->m_pieceAvailability;
  // Sized on first use and again when a magnet link's metadata gave the pieces.
  if (counts.Size() != m_download->m_pieceCount) counts.Reset(m_download->m_pieceCount);
  return counts;
}

void CDownloadTransferBT::CountAvailability() {
  if (m_download && !m_availability.empty()) SwarmCounts().AddPeer(m_availability);
}

void CDownloadTransferBT::ForgetAvailability() {
  if (m_download && !m_availability.empty() && m_availability.size() == m_download->m_pieceAvailability.Size())
    m_download->m_pieceAvailability.RemovePeer(m_availability);
  m_availability.clear();
}

void CDownloadTransferBT::UpdateInterest() {
  bool interested = false;
  const uint64_t pieceLength = m_download ? m_download->m_pieceLength : 0;
  if (!m_availability.empty() && pieceLength != 0 && m_download->m_dataFile) {
    // Skipped files: only the ranges still wanted count (a copy only when something is skipped).
    CByteRangeList wantedCopy;
    if (!m_download->m_unwanted.IsEmpty()) wantedCopy = m_download->CopyWantedMissing();
    const CByteRangeList& wanted = m_download->m_unwanted.IsEmpty() ? m_download->m_dataFile->Missing() : wantedCopy;
    for (CByteRange* r = wanted.Head(); r && !interested; r = r->next) {
      // Every piece the range touches: the one holding its start, then one more for each piece
      // length that remains.
      uint64_t piece = r->offset / pieceLength;
      for (uint64_t left = r->length; !interested; ++piece) {
        if (piece < m_availability.size() && m_availability[piece]) interested = true;
        if (left <= pieceLength) break;
        left -= pieceLength;
      }
    }
  }
  if (interested == m_interested) return;
  m_interested = interested;
  Send(CPeerMessage::New(interested ? BT_INTERESTED : BT_NOT_INTERESTED));
  if (!interested) ForgetPending(false);
}

bool CDownloadTransferBT::OnBitfield(const CPeerMessage& message) {
  ForgetAvailability();
  const uint32_t pieces = m_download->m_pieceCount;
  if (m_download->NeedsMetadata()) {
    const size_t keep = std::min<size_t>(message.Length(), (CTorrentMeta::kMaxPieces + 7) / 8);
    m_earlyBits.assign(message.Payload(), message.Payload() + keep);
    return true;
  }
  if (m_download->m_pieceLength == 0 || pieces == 0) return true;
  // A payload of the wrong length is read as far as it and the pieces go.
  m_availability.assign(pieces, 0);
  const uint8_t* bits = message.Payload();
  for (uint32_t piece = 0; piece < pieces && piece / 8 < message.Length(); ++piece)
    if (bits[piece / 8] & (0x80 >> (piece % 8))) m_availability[piece] = 1;
  CountAvailability();
  if (CloseIfBothSeeds()) return false;
  UpdateInterest();
  return true;
}

bool CDownloadTransferBT::OnHave(const CPeerMessage& message) {
  if (message.Length() != 4) return true;
  const uint32_t piece = GetLong(message.Payload());
  if (m_download->NeedsMetadata()) {
    if (piece >= CTorrentMeta::kMaxPieces) return true;
    if (m_earlyBits.size() <= piece / 8) m_earlyBits.resize(piece / 8 + 1, 0);
    m_earlyBits[piece / 8] |= static_cast<uint8_t>(0x80 >> (piece % 8));
    return true;
  }
  if (piece >= m_download->m_pieceCount) return true;
  if (m_availability.size() != m_download->m_pieceCount) {
    ForgetAvailability();
    m_availability.assign(m_download->m_pieceCount, 0);
  }
  if (!m_availability[piece]) {
    m_availability[piece] = 1;
    SwarmCounts().AddPiece(piece);
  }
  if (CloseIfBothSeeds()) return false;
  UpdateInterest();
  return true;
}

bool CDownloadTransferBT::OnChoke() {
  if (m_choked) return true;
  m_choked = true;
  SetState(kIdle);
  Log.Message(MSG_DEBUG, "Download from %s was choked.", m_host.c_str());
  ForgetPending(true);
  return true;
}

bool CDownloadTransferBT::OnUnchoke() {
  m_choked = false;
  SetState(kIdle);
  ForgetPending(false);
  Log.Message(MSG_DEBUG, "Download from %s was UNchoked.", m_host.c_str());
  return RequestMore();
}

uint64_t CDownloadTransferBT::MaxBlockLength() const {
  uint64_t max = Settings.Traffics.RequestSize;
  max = std::min<uint64_t>(max, Settings.DOption.O14);
  if (Settings.DOption.O13 != 0 && m_downloaded == 0) max = Settings.DOption.O13;
  // Peers accept requests of 16 KiB; most ignore larger ones without a word.
  max = std::min<uint64_t>(max, kMaxRequestLength);
  return max == 0 ? kMaxRequestLength : max;
}

void CDownloadTransferBT::LimitBlock(uint64_t& offset, uint64_t& length) const {
  const uint64_t max = MaxBlockLength();
  if (length <= max) return;
  if (!m_download->HasDownloadedData() || offset == 0) {
    length = max;
    return;
  }
  const uint64_t slices = (length + max - 1) / max;
  const uint64_t slice = static_cast<uint64_t>(std::rand()) % slices;
  const uint64_t end = offset + length;
  offset += slice * max;
  length = std::min(max, end - offset);
}

bool CDownloadTransferBT::SelectBlock(const CByteRangeList& candidates, uint64_t& offset, uint64_t& length) const {
  const uint64_t pieceLength = m_download->m_pieceLength;
  const uint64_t size = m_download->m_size;
  if (pieceLength == 0) return false;
  auto available = [&](uint64_t piece) { return piece < m_download->m_pieceCount && IsAvailable(piece); };

  // The piece the last block came from goes on where that block ended, without a walk.
  if (m_continueAt != kNoContinuation) {
    const CByteRange* r = candidates.FirstEndingAfter(m_continueAt);
    const uint64_t piece = m_continueAt / pieceLength;
    if (r && r->offset / pieceLength == piece && available(piece)) {
      offset = std::max(r->offset, m_continueAt);
      length = std::min(r->End(), (piece + 1) * pieceLength) - offset;
      return true;
    }
  }

  // Among fresh pieces the rarest among the peers we know wins.
  const CPieceAvailability& counts = m_download->m_pieceAvailability;
  uint32_t rarest = UINT32_MAX;
  m_wholePieces.clear();
  for (const CByteRange* r = candidates.Head(); r; r = r->next) {
    const uint64_t first = r->offset / pieceLength;
    if (r->offset % pieceLength != 0) {
      // A piece already begun: finish it first.
      if (!available(first)) continue;
      offset = r->offset;
      length = std::min(r->End(), (first + 1) * pieceLength) - r->offset;
      return true;
    }
    if (r->length % pieceLength != 0 && r->End() < size) {
      // The range ends inside a piece whose tail is already here.
      const uint64_t last = r->End() / pieceLength;
      if (!available(last)) continue;
      offset = last * pieceLength;
      length = r->End() - offset;
      return true;
    }
    for (uint64_t piece = first; piece * pieceLength < r->End(); ++piece) {
      if (!available(piece)) continue;
      const uint32_t count = counts.Count(static_cast<uint32_t>(piece));
      if (count > rarest) continue;
      if (count < rarest) {
        rarest = count;
        m_wholePieces.clear();
      }
      m_wholePieces.push_back(static_cast<uint32_t>(piece));
    }
  }
  if (m_wholePieces.empty()) return false;
  // Equally rare pieces are taken in order from a point of the download's own (drawn from its
  // peer ID): with one seed the files fill one after another, each written out as it completes,
  // while the leechers of a swarm each begin somewhere else. The list is in piece order.
  uint32_t from = 2166136261u;
  for (uint8_t byte : m_download->m_peerID) from = (from ^ byte) * 16777619u;
  from %= std::max<uint32_t>(1, m_download->m_pieceCount);
  const auto next = std::lower_bound(m_wholePieces.begin(), m_wholePieces.end(), from);
  const uint64_t piece = next != m_wholePieces.end() ? *next : m_wholePieces.front();
  offset = piece * pieceLength;
  length = std::min(pieceLength, size - offset);
  return true;
}

uint32_t CDownloadTransferBT::Pipeline() const {
  const uint32_t least = std::max<uint32_t>(1, Settings.TOption.O4);
  if (!m_session) return least;
  const uint64_t rate = m_session->m_inMeter.RecentRate(platform::TickCount(), 1000);
  const uint64_t wanted = rate * kPipelineMs / 1000 / kMaxRequestLength;
  const uint32_t pipeline = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, least, std::max(least, kMaxPipeline)));
  // Requests past the queue a peer announced may be dropped without a word, and a dropped request
  // is never asked for again while the link lasts.
  const uint32_t queue = m_session->m_extensions ? m_session->m_extensions->Remote().requestQueue : 0;
  return queue != 0 ? std::min(pipeline, queue) : pipeline;
}

bool CDownloadTransferBT::RequestMore() {
  if (m_choked || !m_interested) {
    if (m_pendingCount == 0) SetState(kIdle);
    return true;
  }
  // The disk is behind: no new requests until its write queue drains (those under way still come).
  m_heldBack = DiskWriter().IsCrowded();
  if (m_heldBack) return true;
  const uint32_t pipeline = Pipeline();
  // Each refill copies the download's missing ranges, so a deep pipeline is topped up once a
  // quarter of it has come in rather than after every block.
  const uint32_t refillBelow = pipeline > Settings.TOption.O4 ? pipeline - pipeline / 4 : pipeline;
  if (m_pendingCount >= refillBelow) {
    if (m_state != kDownloading) SetState(kRequesting);
    return true;
  }
  if (m_download->m_pieceLength == 0 || !m_download->m_dataFile) return true;

  // Our own requests are never asked for twice; blocks other peers were asked for wait for the
  // end game.
  CByteRangeList candidates = m_download->CopyWantedMissing();
  SubtractRequested(candidates);
  for (CDownloadTransfer* t : m_download->Transfers()) {
    if (candidates.IsEmpty()) break;
    if (t != this) t->SubtractRequested(candidates);
  }
  RequestFrom(candidates, pipeline);
  if (candidates.IsEmpty() && !m_download->m_endgame) m_download->m_endgame = Settings.Torrent.Endgame;
  if (candidates.IsEmpty() && m_download->m_endgame) {
    // The end game: the blocks other peers were asked for are asked of this one as well, but only
    // a few at a time, so that the last pieces do not arrive many times over.
    CByteRangeList shared = m_download->CopyWantedMissing();
    SubtractRequested(shared);
    RequestFrom(shared, std::min(pipeline, std::max<uint32_t>(1, Settings.TOption.O4)));
  }
  if (m_pendingCount && m_state != kDownloading) SetState(kRequesting);
  if (!m_pendingCount) SetState(kIdle);
  return true;
}

void CDownloadTransferBT::RequestFrom(CByteRangeList& candidates, uint32_t pipeline) {
  bool queued = false;
  while (m_pendingCount < pipeline) {
    uint64_t offset, length;
    if (!SelectBlock(candidates, offset, length)) break;
    LimitBlock(offset, length);
    candidates.Subtract(offset, length);
    m_continueAt = (offset + length) % m_download->m_pieceLength != 0 ? offset + length : kNoContinuation;
    m_pending.InsertBefore(m_pending.FirstEndingAfter(offset), offset, length);
    m_pendingCount = m_pending.Count();
    const bool quiet = m_downloaded != 0 && offset % m_download->m_pieceLength != 0;
    Log.MessageRes(quiet ? MSG_DEBUG : MSG_INFO, 65145, static_cast<int64_t>(offset),
                   static_cast<int64_t>(offset + length - 1), m_download->GetDisplayName(), m_host);
    if (CPeerMessage* request =
            CPeerMessage::NewBlock(BT_REQUEST, offset, static_cast<uint32_t>(length), m_download->m_pieceLength)) {
      if (m_session) m_session->Queue(request);
      else request->Release();
      queued = true;
    }
  }
  // The whole refill leaves in one send.
  if (queued && m_session) m_session->Send(nullptr);
}

bool CDownloadTransferBT::OnPiece(const CPeerMessage& message) {
  if (message.Length() <= 8) return true;
  const uint8_t* payload = message.Payload();
  return OnBlock(GetLong(payload), GetLong(payload + 4), payload + 8, message.Length() - 8);
}

bool CDownloadTransferBT::OnBlock(uint32_t index, uint32_t begin, const uint8_t* bytes, uint32_t length,
                                  std::unique_ptr<uint8_t[]>* owned) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (length == 0 || (m_state != kRequesting && m_state != kDownloading)) return true;
  const uint64_t pieceLength = m_download->m_pieceLength;
  // A begin past its piece would name a block of another piece.
  if (pieceLength == 0 || index >= m_download->m_pieceCount || begin + uint64_t(length) > pieceLength) return true;
  const uint64_t offset = index * pieceLength + begin;
  // Only a block we asked for is taken: anything else (unasked, or cancelled when it came from
  // another peer first) would let a peer write where it likes or be counted twice.
  const CByteRange* request = m_pending.FirstEndingAfter(offset);
  if (!request || request->offset != offset || request->length != length) return true;

  SetState(kDownloading);
  if (begin + static_cast<uint64_t>(length) < pieceLength && offset + length < m_download->m_size)
    m_download->NotePartialBlock(index);
  else
    m_download->NoteFinalBlock(index);
  m_downloaded += length;
  m_download->m_downloaded += length;
  if (m_source) m_download->NoteBlockFromSource(m_source, offset, length);
  m_pending.Remove(const_cast<CByteRange*>(request));
  m_pendingCount = m_pending.Count();
  m_download->SubmitData(offset, bytes, length, owned);
  UpdateInterest();
  return RequestMore();
}

bool CDownloadTransferBT::CancelRange(uint64_t offset, uint64_t length) {
  if (m_pending.IsEmpty() || !m_download || m_download->m_pieceLength == 0) return false;
  bool any = false;
  const uint64_t end = offset + length;
  for (CByteRange* r = m_pending.FirstEndingAfter(offset); r && r->offset < end;) {
    Cancel(r->offset, r->length);
    r = m_pending.Remove(r);
    any = true;
  }
  m_pendingCount = m_pending.Count();
  return any;
}

void CDownloadTransferBT::SubtractRequested(CByteRangeList& ranges) const {
  if (!m_interested || m_choked) return;
  for (const CByteRange* r = m_pending.Head(); r; r = r->next) ranges.Subtract(r->offset, r->length);
}

void CDownloadTransferBT::OnMetadata() {
  const uint32_t pieces = m_download->m_pieceCount;
  ForgetAvailability();
  if (!m_earlyBits.empty() && pieces != 0) {
    m_availability.assign(pieces, 0);
    for (uint32_t piece = 0; piece < pieces && piece / 8 < m_earlyBits.size(); ++piece)
      if (m_earlyBits[piece / 8] & (0x80 >> (piece % 8))) m_availability[piece] = 1;
    CountAvailability();
  }
  m_earlyBits.clear();
  m_earlyBits.shrink_to_fit();
  // A peer that said nothing yet stays "unknown" (every piece may be asked for) until it does.
  UpdateInterest();
  if (m_state == kRequesting || m_state == kDownloading || m_state == kIdle) RequestMore();
}

void CDownloadTransferBT::SendHave(uint32_t piece) {
  if (!m_session || !m_session->IsOnline()) return;
  // Queued, not sent: the pieces checked in one turn are announced at the start of the next
  // pass, which then comes without waiting, in one send to each peer instead of one per piece.
  m_session->Queue(CPeerMessage::NewHave(piece));
  TransferPump().Hurry();
}

uint32_t CDownloadTransferBT::ReadAllowance(uint32_t now) {
  const uint32_t limit = DownloadList.m_transferLimit;
  if (limit == 0) return ~0u;
  // A bucket that fills at the limit and holds at most one second of it.
  const uint64_t elapsed = std::min<uint64_t>(platform::TickElapsed(now, m_allowanceTick), 1000);
  const uint64_t earned = elapsed * limit / 1000;
  if (earned > 0) {
    m_allowance = std::min<int64_t>(limit, m_allowance + static_cast<int64_t>(earned));
    m_allowanceTick = now;
  }
  return static_cast<uint32_t>(m_allowance);
}
