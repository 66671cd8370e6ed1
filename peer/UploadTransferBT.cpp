#include "peer/UploadTransferBT.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/StorageManager.h"
#include "net/ByteBuffer.h"
#include "net/TransferLock.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {

std::function<uint32_t()> g_random;

uint32_t DrawRandom() { return g_random ? g_random() : static_cast<uint32_t>(std::rand()); }

constexpr uint32_t kChokeEvaluationGap = 2000;  // ms between two evaluations of one download

} // namespace

CUploadTransferBT::CUploadTransferBT(CPeerSession* session, CDownload* download)
    : m_session(session), m_download(download) {
  if (session) {
    m_address = session->m_address;
    m_host = session->m_host;
  }
  if (download) {
    m_name = download->GetDisplayName();
    m_path = download->m_dataPath;
    m_size = download->m_size;
    download->AddUploadTransfer(this);
  }
  m_piecesGrewAt = platform::TickCount();
  UploadList.Add(this);
}

CUploadTransferBT::~CUploadTransferBT() {
  if (m_session) m_session->DetachUploadSide();
  if (m_download) m_download->RemoveUploadTransfer(this);
  ReleaseFile();
  UploadList.Detach(this);
  UploadList.Remove(this);
}

bool CUploadTransferBT::OnRun() {
  if (m_state >= kRequested && !m_choked) {
    // Each batch is handed to the socket before the next is read, so serving several per pass
    // keeps at most one batch in memory while the peer is not kept waiting for the next pass.
    for (uint32_t served = 0; served < kBlocksPerRun;) {
      const uint32_t before = m_requestsServed;
      if (!Serve()) return false;
      if (m_requestsServed == before) break;
      served += m_requestsServed - before;
    }
  }
  return true;
}

void CUploadTransferBT::Close(int reason) {
  if (CPeerSession* session = std::exchange(m_session, nullptr)) {
    session->DetachUploadSide();
    session->Close();
  }
  if (CDownload* download = std::exchange(m_download, nullptr)) download->RemoveUploadTransfer(this);
  ReleaseFile();
  ForgetBlocks();

  if (m_state == kClosed) return;
  m_state = kClosed;
  if (reason != 0) Log.MessageRes(MSG_NOTICE, 65192, m_host);
  // An upload that sent nothing leaves no record behind.
  if (m_uploaded == 0 && !m_removing) Remove(false);
}

void CUploadTransferBT::Remove(bool log) {
  if (log && !m_name.empty()) Log.MessageRes(MSG_NOTICE, 65193, m_name, m_host);
  m_removing = true;
  Close(0);
  delete this;
}

uint32_t CUploadTransferBT::GetMeasuredSpeed() {
  if (!m_session) return m_measuredSpeed = 0;
  m_session->MeasureRates();
  return m_measuredSpeed = m_session->m_outMeter.rate;
}

void CUploadTransferBT::OnInterested() { m_interested = true; }

void CUploadTransferBT::UnchokeIntoFreeSlot() {
  if (!m_choked || !m_interested || !m_download) return;
  size_t unchoked = 0;
  for (CUploadTransfer* upload : m_download->UploadTransfers())
    if (auto* side = dynamic_cast<CUploadTransferBT*>(upload); side && side->m_interested && !side->m_choked)
      ++unchoked;
  if (unchoked < static_cast<size_t>(std::max<int64_t>(0, Settings.TOption.O5))) {
    SetChoke(false);
    m_unchokedAt = std::max<uint32_t>(1, platform::TickCount());
  }
}

void CUploadTransferBT::OnPeerBitfield(const CPeerMessage& message) {
  const uint32_t pieces = m_download ? m_download->m_pieceCount : 0;
  if (pieces == 0) return;
  // A payload of the wrong length is read as far as it and the pieces go.
  m_peerBits.assign((pieces + 7) / 8, 0);
  std::copy_n(message.Payload(), std::min<size_t>(message.Length(), m_peerBits.size()), m_peerBits.begin());
  if (pieces % 8 != 0) m_peerBits.back() &= static_cast<uint8_t>(0xFF << (8 - pieces % 8));
  const uint32_t before = m_peerPieces;
  m_peerPieces = 0;
  for (uint8_t bits : m_peerBits) m_peerPieces += static_cast<uint32_t>(std::popcount(bits));
  if (m_peerPieces > before) m_piecesGrewAt = platform::TickCount();
}

void CUploadTransferBT::OnPeerHave(const CPeerMessage& message) {
  const uint32_t pieces = m_download ? m_download->m_pieceCount : 0;
  if (message.Length() != 4 || pieces == 0) return;
  const uint32_t piece = platform::GetLong(message.Payload());
  if (piece >= pieces) return;
  if (m_peerBits.size() != (pieces + 7) / 8) m_peerBits.assign((pieces + 7) / 8, 0);
  uint8_t& bits = m_peerBits[piece / 8];
  const auto mask = static_cast<uint8_t>(0x80 >> (piece % 8));
  if (bits & mask) return;
  bits |= mask;
  ++m_peerPieces;
  m_piecesGrewAt = platform::TickCount();
}

void CUploadTransferBT::OnUninterested() {
  if (!m_interested) return;
  m_interested = false;
  m_state = kIdle;
}

bool CUploadTransferBT::OnRequest(CPeerMessage& message) {
  if (message.Length() < 12 || m_choked) return true;
  const uint32_t index = message.ReadLong();
  const uint32_t begin = message.ReadLong();
  const uint32_t length = message.ReadLong();
  const uint64_t pieceLength = m_download ? m_download->m_pieceLength : 0;
  // Both factors are 32-bit, so neither this nor the end below can overflow.
  const uint64_t offset = index * pieceLength + begin;

  // A block larger than a frame we would send is never served, whatever the setting says.
  const uint64_t maxLength = std::min<uint64_t>(Settings.TOption.O3, CPeerMessage::kMaxBlockLength);
  if (length > maxLength) {
    Log.Message(MSG_DEBUG, "CUploadTransferBT::OnRequest(): Request size %" PRIu32 " is too large", length);
    Close(0);
    return false;
  }
  if (offset + length > m_size) {
    Log.Message(MSG_DEBUG, "CUploadTransferBT::OnRequest(): Request through %" PRIu64 " > %" PRIu64,
                offset + length, m_size);
    Close(0);
    return false;
  }
  // Only data we have checked goes out; anything else (nothing at all, a piece not verified)
  // is ignored, as is a request beyond what we keep queued.
  if (!IsServable(offset, length)) return true;
  const Block block{offset, length};
  if (std::find(m_pending.begin(), m_pending.end(), block) != m_pending.end()) return true;
  if (m_pending.size() >= kMaxPendingRequests) return true;
  m_pending.push_back(block);

  if (m_state == kIdle) {
    m_state = kRequested;
    UploadList.Attach(this);
    Log.MessageRes(MSG_NOTICE, 65190, m_name, m_host);
  }
  // The session's run right after this read serves the request, in one batch with the others
  // that came in the same read; a queue that holds more than a batch is served from at once, so
  // that it only grows while the socket is full.
  return m_pending.size() < kBlocksPerBatch || Serve();
}

void CUploadTransferBT::OnCancel(CPeerMessage& message) {
  if (message.Length() < 12 || !m_download) return;
  const uint32_t index = message.ReadLong();
  const uint32_t begin = message.ReadLong();
  const uint32_t length = message.ReadLong();
  const uint64_t start = index * uint64_t(m_download->m_pieceLength) + begin;
  const uint64_t end = start + length;
  if (length == 0) return;

  // Blocks that overlap the cancelled range keep only their parts outside it.
  std::deque<Block> kept;
  for (const Block& b : m_pending) {
    const uint64_t bEnd = b.offset + b.length;
    if (bEnd <= start || b.offset >= end) {
      kept.push_back(b);
      continue;
    }
    if (b.offset < start) kept.push_back({b.offset, start - b.offset});
    if (bEnd > end) kept.push_back({end, bEnd - end});
  }
  m_pending.swap(kept);
}

bool CUploadTransferBT::IsServable(uint64_t offset, uint64_t length) const {
  if (!m_download || length == 0 || offset + length > m_size) return false;
  const uint64_t pieceLength = m_download->m_pieceLength;
  if (pieceLength == 0) return false;
  for (uint64_t piece = offset / pieceLength; piece <= (offset + length - 1) / pieceLength; ++piece)
    if (piece > UINT32_MAX || m_download->GetPieceState(static_cast<uint32_t>(piece)) != kPieceVerified) return false;
  return true;
}

bool CUploadTransferBT::HasAllowance(uint32_t now) {
  // The allowance is kept in thousandths of a byte so that short intervals lose nothing.
  const int64_t share = UploadList.m_uploadShare;
  if (share == 0) {
    m_allowanceStarted = false;
    return true;
  }
  const int64_t full = share * 1000;  // at most one second's share is saved up
  if (!m_allowanceStarted) {
    m_allowanceStarted = true;
    m_allowance = full;
  } else {
    const int32_t elapsed = static_cast<int32_t>(now - m_allowanceTick);
    if (elapsed > 0) m_allowance = std::min(full, m_allowance + share * elapsed);
  }
  m_allowanceTick = now;
  return m_allowance > 0;
}

bool CUploadTransferBT::OpenFile() {
  if (m_file) return true;
  m_file = CStorageManager::Instance().OpenShared(m_path, false, false);
  return m_file != nullptr;
}

void CUploadTransferBT::ReleaseFile() {
  if (CStorageFile* file = std::exchange(m_file, nullptr)) file->Release(false);
}

void CUploadTransferBT::ForgetBlocks() {
  m_pending.clear();
  m_sent.clear();
  m_sentSet.clear();
  m_currentLength = kNoRequest;
}

bool CUploadTransferBT::Serve() {
  if (m_choked || !m_session || !m_session->m_output) return true;
  CByteBuffer& output = *m_session->m_output;
  // A batch is read only while less than a third of a request size waits for the socket.
  if (output.Length() > Settings.Traffics.RequestSize / 3) return true;
  if (!HasAllowance(platform::TickCount())) return true;

  // The batch: pending blocks in the order asked for, while its bounds and the upload limit's
  // share allow; blocks sent already and blocks of pieces that lost their verified state since
  // the request came are dropped. Each has its place in the output, behind its header.
  const bool limited = UploadList.m_uploadShare != 0;
  int64_t allowance = m_allowance;
  uint64_t payload = 0;
  uint32_t at = 0;
  m_batch.clear();
  while (!m_pending.empty() && m_batch.size() < kBlocksPerBatch) {
    const Block block = m_pending.front();
    if (!m_batch.empty() && (payload + block.length > kBatchBytes || (limited && allowance <= 0))) break;
    m_pending.pop_front();
    if (m_sentSet.count(block) != 0 || !IsServable(block.offset, block.length)) continue;
    m_batch.push_back({block, at, false});
    at += static_cast<uint32_t>(13 + block.length);
    payload += block.length;
    allowance -= int64_t(block.length) * 1000;
  }
  if (m_batch.empty()) {
    m_state = kRequested;
    return true;
  }
  for (const Planned& planned : m_batch)
    if (YieldsTurnFor(planned.block.offset, platform::TickCount())) return true;

  // A finished multi-file download reads from its files in the download folder.
  const bool fromContent = m_download->ServesFromContent();
  if ((!fromContent && !OpenFile()) || !output.EnsureFree(at)) {
    Log.MessageRes(MSG_ERROR, 65189, m_name, m_host);
    Close(0);
    return false;
  }
  for (const Planned& planned : m_batch)
    Log.MessageRes(MSG_DEBUG, 65188, planned.block.offset, planned.block.offset + planned.block.length - 1, m_name,
                   m_host, "BT");
  uint8_t* const base = output.Tail();
  if (!ReadBatch(base, fromContent)) return false;
  // The blocks go out in the order asked for; one that could not be read leaves no gap.
  for (const Planned& planned : m_batch) {
    if (!planned.read) continue;
    uint8_t* to = output.Tail() + 13;
    if (to != base + planned.at + 13) std::memmove(to, base + planned.at + 13, planned.block.length);
    Commit(planned.block);
  }
  // The batch leaves in one call.
  m_session->Send(nullptr);
  return true;
}

bool CUploadTransferBT::ReadBatch(uint8_t* base, bool fromContent) {
  // Blocks that lie next to each other in the file are read with one call, whatever the order
  // they were asked in: each goes straight to its place.
  m_order.resize(m_batch.size());
  for (size_t i = 0; i < m_order.size(); ++i) m_order[i] = static_cast<uint32_t>(i);
  std::sort(m_order.begin(), m_order.end(),
            [&](uint32_t a, uint32_t b) { return m_batch[a].block.offset < m_batch[b].block.offset; });
  bool failed = false;
  CContentFiles::OpenFiles files;  // a content file is checked and opened once for the batch
  for (size_t first = 0; first < m_order.size();) {
    size_t end = first + 1;
    m_parts.clear();
    m_parts.push_back({base + m_batch[m_order[first]].at + 13, static_cast<size_t>(m_batch[m_order[first]].block.length)});
    for (; end < m_order.size(); ++end) {
      const Block& previous = m_batch[m_order[end - 1]].block;
      const Planned& next = m_batch[m_order[end]];
      if (next.block.offset != previous.offset + previous.length) break;
      m_parts.push_back({base + next.at + 13, static_cast<size_t>(next.block.length)});
    }
    const uint64_t offset = m_batch[m_order[first]].block.offset;
    const bool read = fromContent ? m_download->ReadContent(offset, m_parts.data(), m_parts.size(), &files)
                                  : m_file->ReadAtV(offset, m_parts.data(), m_parts.size());
    if (!read && !fromContent) {
      Log.MessageRes(MSG_ERROR, 65189, m_name, m_host);
      Close(0);
      return false;
    }
    for (size_t i = first; i < end; ++i) m_batch[m_order[i]].read = read;
    failed = failed || !read;
    first = end;
  }
  if (!failed) return true;
  // A file under the blocks changed: its pieces are no longer offered and their requests are
  // dropped; the other blocks of the failed reads are read one by one.
  for (Planned& planned : m_batch) {
    const Block& block = planned.block;
    const iovec part{base + planned.at + 13, static_cast<size_t>(block.length)};
    if (!planned.read && IsServable(block.offset, block.length))
      planned.read = m_download->ReadContent(block.offset, &part, 1, &files);
  }
  return true;
}

void CUploadTransferBT::Commit(const Block& block) {
  // The header goes in front of the block read into the free space; both are then claimed at
  // once (an append could move the buffer, and the block with it).
  CByteBuffer& output = *m_session->m_output;
  const uint32_t length = static_cast<uint32_t>(block.length);
  const uint64_t pieceLength = m_download->m_pieceLength;
  uint8_t* header = output.Tail();
  platform::PutLong(header, length + 9);
  header[4] = BT_PIECE;
  platform::PutLong(header + 5, static_cast<uint32_t>(block.offset / pieceLength));
  platform::PutLong(header + 9, static_cast<uint32_t>(block.offset % pieceLength));
  output.Extend(13 + length);

  m_currentOffset = block.offset;
  m_currentSent = length;
  m_uploaded += length;
  ++m_requestsServed;
  m_download->m_uploaded += length;
  m_allowance -= int64_t(length) * 1000;
  UploadList.NoteSent(this, block.offset, length);
  m_sent.push_back(block);
  m_sentSet.insert(block);
  if (m_sent.size() > kMaxSentRemembered) {
    m_sentSet.erase(m_sent.front());
    m_sent.pop_front();
  }
  m_state = kSending;
}

void CUploadTransferBT::SetChoke(bool choke) {
  if (choke == m_choked) return;
  m_choked = choke;
  ForgetBlocks();
  if (choke) m_state = kIdle;
  if (m_session) {
    m_session->Send(CPeerMessage::New(choke ? BT_CHOKE : BT_UNCHOKE));
    Log.Message(MSG_DEBUG, "%s upload to %s", choke ? "Choking" : "Unchoking", m_host.c_str());
  }
}

bool CUploadTransferBT::OnFileEvent(const std::string& path, FileEvent event, const std::string& newPath) {
  if (m_path.empty() || !platform::EqualsNoCase(m_path, path)) return true;
  switch (event) {
    case FileEvent::kDeleted:
      if (m_state == kSending) {
        Log.MessageRes(MSG_ERROR, 65191, m_name, m_host);
        Close(0);
        return false;
      }
      ReleaseFile();
      return true;
    case FileEvent::kAboutToMove:
      // Every side lets go of the file, not only a sending one: a handle kept by an idle side
      // would keep serving a path that no longer exists.
      ReleaseFile();
      return true;
    case FileEvent::kMoved:
      m_path = newPath;
      if (m_state == kSending && !m_file && !OpenFile()) {
        Log.MessageRes(MSG_ERROR, 65191, m_name, m_host);
        Close(0);
        return false;
      }
      return true;
  }
  return true;
}

void CUploadTransferBT::SetRandomSource(std::function<uint32_t()> source) { g_random = std::move(source); }

void CUploadTransferBT::RunChokePass(CDownload& download, uint32_t now) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (now == 0) now = platform::TickCount();
  uint32_t& last = download.m_lastChokeEvaluation;
  if (last != 0) {
    const int32_t since = static_cast<int32_t>(now - last);
    if (since >= 0 && since < static_cast<int32_t>(kChokeEvaluationGap)) {
      // What changed is not forgotten: the download's run evaluates once the gap has passed.
      download.m_chokePassOwed = true;
      FillFreePlaces(download, now);
      return;
    }
  }
  last = now != 0 ? now : 1;  // 0 stands for "never"
  download.m_chokePassOwed = false;

  std::vector<CUploadTransferBT*> sides;
  for (CUploadTransfer* upload : download.UploadTransfers())
    if (auto* side = dynamic_cast<CUploadTransferBT*>(upload)) sides.push_back(side);
  if (download.IsServingSeed()) {
    RunSeedTurns(sides, now);
    // Turns end while nothing else happens: evaluate again as soon as the gap allows.
    download.m_chokePassOwed =
        std::any_of(sides.begin(), sides.end(), [](const CUploadTransferBT* side) { return side->m_interested; });
    return;
  }
  std::vector<CUploadTransferBT*> unchoked;
  auto isUnchoked = [&](CUploadTransferBT* side) {
    return std::find(unchoked.begin(), unchoked.end(), side) != unchoked.end();
  };
  auto weight = [](const CUploadTransferBT* side) -> uint64_t {
    return side->m_optimistic == Optimistic::kNever ? 3 : 1;
  };

  // The optimistic unchoke: held for a while, then drawn again, favouring peers never tried.
  bool kept = false;
  uint64_t total = 0;
  for (CUploadTransferBT* side : sides) {
    if (side->m_optimistic == Optimistic::kNow) {
      if (now - side->m_optimisticSince < Settings.TOption.O2)
        kept = true;
      else
        side->m_optimistic = Optimistic::kEarlier;
    }
    if (side->m_interested) total += weight(side);
  }
  if (!kept && total > 0) {
    uint64_t draw = DrawRandom() % total;
    for (CUploadTransferBT* side : sides) {
      if (!side->m_interested) continue;
      if (draw < weight(side)) {
        side->m_optimistic = Optimistic::kNow;
        side->m_optimisticSince = now;
        unchoked.push_back(side);
        break;
      }
      draw -= weight(side);
    }
  }

  // The fastest interested peers fill the remaining places; a tie goes to the later one.
  const size_t places = static_cast<size_t>(std::max<int64_t>(0, Settings.TOption.O5));
  while (unchoked.size() < places) {
    CUploadTransferBT* best = nullptr;
    for (CUploadTransferBT* side : sides)
      if (side->m_interested && !isUnchoked(side) && (!best || side->GetCurrentSpeed() >= best->GetCurrentSpeed()))
        best = side;
    if (!best) break;
    unchoked.push_back(best);
  }

  // Peers nobody serves take extra places; while peers wait, the download evaluates again as soon
  // as the gap allows, and between evaluations a peer that starves is given its place at once.
  if (HasExtraPlaces(download)) {
    std::vector<CUploadTransferBT*> waiting;
    for (CUploadTransferBT* side : sides)
      if (side->m_interested && !isUnchoked(side)) waiting.push_back(side);
    const std::vector<CUploadTransferBT*> starved = StarvedFirst(waiting, now);
    for (size_t i = 0; i < starved.size() && i < places; ++i) unchoked.push_back(starved[i]);
    download.m_chokePassOwed = waiting.size() > std::min(starved.size(), places);
  }

  // A peer that is not interested is never choked.
  for (CUploadTransferBT* side : sides) {
    if (side->m_choked && isUnchoked(side)) side->m_unchokedAt = now != 0 ? now : 1;
    side->SetChoke(side->m_interested && !isUnchoked(side));
  }
}

bool CUploadTransferBT::HasExtraPlaces(const CDownload& download) {
  return !download.IsServingSeed() && Settings.Torrent.Uploads == 0;
}

std::vector<CUploadTransferBT*> CUploadTransferBT::StarvedFirst(const std::vector<CUploadTransferBT*>& sides,
                                                               uint32_t now) {
  std::vector<CUploadTransferBT*> starved;
  for (CUploadTransferBT* side : sides)
    if (side->IsStarved(now)) starved.push_back(side);
  std::stable_sort(starved.begin(), starved.end(), [](const CUploadTransferBT* a, const CUploadTransferBT* b) {
    return a->m_peerPieces < b->m_peerPieces;
  });
  return starved;
}

namespace {

// A seed's order for peers that wait for a place: the longest since its last turn began (never
// first), then the one that has fewer pieces. Peers that tie stay in the order given.
bool WaitedLonger(const CUploadTransferBT* a, const CUploadTransferBT* b, uint32_t now) {
  auto waited = [now](const CUploadTransferBT* side) -> uint64_t {
    if (side->m_unchokedAt == 0) return UINT64_MAX;
    if (!side->m_choked) return 0;  // its turn just ended
    return static_cast<uint32_t>(now - side->m_unchokedAt);
  };
  const uint64_t wa = waited(a), wb = waited(b);
  if (wa != wb) return wa > wb;
  return a->m_peerPieces < b->m_peerPieces;
}

// The interested sides in a random order (ties in the orders below are then broken at random).
std::vector<CUploadTransferBT*> ShuffledInterested(const std::vector<CUploadTransferBT*>& sides) {
  std::vector<CUploadTransferBT*> out;
  for (CUploadTransferBT* side : sides)
    if (side->m_interested) out.push_back(side);
  for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[DrawRandom() % i]);
  return out;
}

} // namespace

void CUploadTransferBT::RunSeedTurns(const std::vector<CUploadTransferBT*>& sides, uint32_t now) {
  if (now == 0) now = 1;
  const size_t places = static_cast<size_t>(std::max<int64_t>(1, Settings.TOption.O5));
  std::vector<CUploadTransferBT*> keep, waiting;
  for (CUploadTransferBT* side : ShuffledInterested(sides)) {
    const bool inTurn = !side->m_choked && side->m_unchokedAt != 0 && now - side->m_unchokedAt < kSeedTurnMs;
    if (!inTurn && side->RecentlyYielded(now)) continue;
    (inTurn ? keep : waiting).push_back(side);
  }
  // Should the places have shrunk, the turns that began last are kept.
  std::stable_sort(keep.begin(), keep.end(), [now](const CUploadTransferBT* a, const CUploadTransferBT* b) {
    return now - a->m_unchokedAt < now - b->m_unchokedAt;
  });
  std::stable_sort(waiting.begin(), waiting.end(),
                   [now](const CUploadTransferBT* a, const CUploadTransferBT* b) { return WaitedLonger(a, b, now); });
  std::vector<CUploadTransferBT*> chosen(keep.begin(), keep.begin() + std::min(keep.size(), places));
  for (CUploadTransferBT* side : waiting) {
    if (chosen.size() >= places) break;
    chosen.push_back(side);
  }
  for (CUploadTransferBT* side : sides) {
    const bool unchoke = !side->m_interested || std::find(chosen.begin(), chosen.end(), side) != chosen.end();
    if (unchoke && side->m_choked && side->m_interested) side->m_unchokedAt = now;
    side->SetChoke(!unchoke);
  }
}

void CUploadTransferBT::FillFreePlaces(CDownload& download, uint32_t now) {
  const size_t places = static_cast<size_t>(std::max<int64_t>(0, Settings.TOption.O5));
  std::vector<CUploadTransferBT*> waiting;
  size_t unchoked = 0;
  for (CUploadTransfer* upload : download.UploadTransfers()) {
    auto* side = dynamic_cast<CUploadTransferBT*>(upload);
    if (!side || !side->m_interested) continue;
    if (side->m_choked) {
      if (!side->RecentlyYielded(now)) waiting.push_back(side);
    } else
      ++unchoked;
  }
  if (waiting.empty()) return;
  if (now == 0) now = 1;
  if (unchoked >= places) {
    // Every place is taken: a leecher's extra places still go to peers nobody serves.
    if (!HasExtraPlaces(download)) return;
    const std::vector<CUploadTransferBT*> starved = StarvedFirst(waiting, now);
    for (size_t i = 0; i < starved.size() && unchoked < 2 * places; ++i, ++unchoked) {
      starved[i]->m_unchokedAt = now;
      starved[i]->SetChoke(false);
    }
    return;
  }
  if (download.IsServingSeed())
    std::stable_sort(waiting.begin(), waiting.end(),
                     [now](const CUploadTransferBT* a, const CUploadTransferBT* b) { return WaitedLonger(a, b, now); });
  else {  // the fastest first; a tie goes to the later one, as in the evaluation
    std::reverse(waiting.begin(), waiting.end());
    std::stable_sort(waiting.begin(), waiting.end(), [](const CUploadTransferBT* a, const CUploadTransferBT* b) {
      return a->GetCurrentSpeed() > b->GetCurrentSpeed();
    });
  }
  for (size_t i = 0; i < waiting.size() && unchoked < places; ++i, ++unchoked) {
    waiting[i]->m_unchokedAt = now;
    waiting[i]->SetChoke(false);
  }
}

bool CUploadTransferBT::YieldsTurnFor(uint64_t offset, uint32_t now) {
  if (!m_download || !m_download->IsServingSeed() || m_download->m_pieceLength == 0) return false;
  const auto piece = static_cast<uint32_t>(offset / m_download->m_pieceLength);
  if (piece == m_freshPiece) return false;
  if (now == 0) now = 1;  // 0 stands for "never"
  if (m_servedAnyway != 0 && now - m_servedAnyway < kSeedYieldMs) {
    m_freshPiece = piece;
    return false;
  }
  uint32_t holders = 0;
  bool waiting = false;
  for (CUploadTransfer* upload : m_download->UploadTransfers()) {
    auto* side = dynamic_cast<CUploadTransferBT*>(upload);
    if (!side || side == this) continue;
    if (holders < kSeedHolders && (side->PeerHas(piece) || side->WasSentSomeOf(piece))) ++holders;
    waiting = waiting || (side->m_interested && side->m_choked);
    if (holders >= kSeedHolders && waiting) break;
  }
  if (holders < kSeedHolders || !waiting) {
    m_freshPiece = piece;
    return false;
  }
  if (m_yieldedAt != 0 && m_peerPieces == m_piecesAtYield) {
    // The other peers gave it nothing since it last gave its turn away: it is served for a while.
    m_servedAnyway = now;
    m_yieldedAt = 0;
    m_freshPiece = piece;
    return false;
  }
  Log.Message(MSG_DEBUG, "%s asks for a piece other peers have: its turn ends", m_host.c_str());
  m_yieldedAt = now;
  m_piecesAtYield = m_peerPieces;
  m_freshPiece = UINT32_MAX;
  SetChoke(true);
  FillFreePlaces(*m_download, now);
  return true;
}

bool CUploadTransferBT::WasSentSomeOf(uint32_t piece) const {
  if (m_sentSet.empty() || !m_download) return false;
  const uint64_t start = uint64_t(piece) * m_download->m_pieceLength;
  const uint64_t end = std::min(start + m_download->m_pieceLength, m_size);
  for (uint64_t offset = start; offset < end; offset += kSentGrid)
    if (m_sentSet.count({offset, std::min<uint64_t>(kSentGrid, end - offset)}) != 0) return true;
  return false;
}
