/*
 * Keeps a download's torrent state in step with its trackers, its files and its peers.
 * RunTorrentStep is the periodic driver: it opens the data file, runs the DHT search and decides
 * when an announce is due. Announce hands the event to CBTTrackerRequest; OnTrackerResults then
 * sets the next due tick and the hold that AnnounceNow and FindMoreSources obey. The three piece
 * counters are derived from the state bytes, so code that rewrites states in bulk calls
 * RecountPieces afterwards. Ticks are 32-bit milliseconds that wrap, so they are compared by
 * difference or with TickReached.
 */
#include "downloads/DownloadTorrentLink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTask.h"
#include "downloads/DownloadTransfer.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

namespace {
// Peers asked of a tracker per announce.
constexpr int32_t kNumWant = 50;
// The first wait after every tracker failed; it doubles up to the announce period.
constexpr uint32_t kFirstBackoffMs = 15000;

// A random number for this run of the program, sent with every announce so that a tracker
// knows us again when our address changes.
uint32_t SessionKey() {
  // The initialiser runs once, on the first call, and a zero is drawn again, so later calls return
  // the same nonzero key.
  static const uint32_t key = [] {
    std::random_device random;
    uint32_t k = 0;
    while (k == 0) k = random();
    return k;
  }();
  return key;
}
} // namespace

// Sends the event at once: whether it is due, and moving m_nextAnnounce on, is left to the
// callers.
void CDownloadTorrentLink::Announce(TrackerEvent event) {
  netseam::OnAnnounce(*static_cast<CDownload*>(this), event);
  if (event != TrackerEvent::Stopped && !m_trackerList.IsEmpty()) {
    // The tracker asked first shows that it is being asked until the answer arrives.
    CTrackerEntry* first = m_trackerList.Find(m_trackerInUse);
    // The tracker in use is an empty string until one has answered, and its URL may have left the
    // list since; the first entry then stands in.
    if (!first) first = m_trackerList.Find(m_trackerList.Entries().front().url);
    first->status = CTrackerEntry::Status::Updating;
  }
  switch (event) {
    case TrackerEvent::Started: CBTTrackerRequest::SendStarted(*this); break;
    case TrackerEvent::Update: CBTTrackerRequest::SendUpdate(*this); break;
    case TrackerEvent::Completed: CBTTrackerRequest::SendCompleted(*this); break;
    case TrackerEvent::Stopped: CBTTrackerRequest::SendStopped(*this); break;
  }
}

// Only the first valid metainfo is taken; a later call returns false and changes nothing. The
// piece states are reset before RecountPieces so that the counters start at zero. The result of
// saving the copy is not looked at: true means that the torrent was taken.
bool CDownloadTorrentLink::SetTorrent(const CTorrentMeta& torrent) {
  if (!torrent.m_valid || m_torrent.m_valid) return false;
  m_torrent.CopyFrom(torrent);
  m_hasInfoHash = true;
  m_infoHash = torrent.m_infoHash;
  m_pieceLength = torrent.m_pieceLength;
  m_pieceCount = torrent.m_pieceCount;
  m_pieceStates.assign(m_pieceCount, kPieceNone);
  RecountPieces();
  m_trackerList.Set(torrent.m_trackers);
  Bump();
  std::string folder = Settings.Torrent.TorrentPath.Get();
  platform::CreateFolders(folder);
  torrent.SaveTorrentCopy(folder);  // the raw bytes live only in the caller's metainfo
  return true;
}

// Two half-open ranges overlap when each starts before the other ends: 28 bytes of padding at
// offset 100 meet [120, 130) but not [128, 140).
bool CDownloadTorrentLink::HasPaddingIn(uint64_t offset, uint64_t length) const {
  for (const CTorrentFile& file : m_torrent.m_files)
    if (file.IsPadding() && file.m_size > 0 && file.m_offset < offset + length && offset < file.m_offset + file.m_size)
      return true;
  return false;
}

// Torrent files and content entries are paired by index. Each local file is clipped to the range
// before it is marked: for offset 1000 and length 500, a file of 1000 bytes at 1200 marks 300
// bytes from 1200.
void CDownloadTorrentLink::KeepLocalBytesPresent(uint64_t offset, uint64_t length) {
  if (!m_dataFile || !m_torrent.m_valid) return;
  const uint64_t end = offset + length;
  const auto& entries = m_content.Entries();
  for (size_t i = 0; i < m_torrent.m_files.size(); ++i) {
    const CTorrentFile& file = m_torrent.m_files[i];
    // Relies on the files lying in rising offset order: no later file can reach back into the
    // range.
    if (file.m_offset >= end) break;
    if (file.m_offset + file.m_size <= offset) continue;
    // There may be fewer entries than files, and an empty path means that the file has not been
    // written out.
    const bool written = i < entries.size() && !entries[i].path.empty();
    if (!(file.IsPadding() && m_paddingLocal) && !written) continue;
    const uint64_t from = std::max(offset, file.m_offset);
    m_dataFile->MarkPresent(from, std::min(end, file.m_offset + file.m_size) - from);
  }
}

bool CDownloadTorrentLink::ReadContent(uint64_t offset, void* buffer, uint32_t length) {
  const iovec part{buffer, length};
  return ReadContent(offset, &part, 1);
}

bool CDownloadTorrentLink::ReadContent(uint64_t offset, const iovec* parts, size_t count,
                                       CContentFiles::OpenFiles* files) {
  // Stays outside the file numbers unless ReadV names the file that failed; a failure without a
  // file drops no pieces.
  size_t failed = SIZE_MAX;
  if (m_content.ReadV(offset, parts, count, failed, files)) return true;
  if (failed >= m_torrent.GetFileCount()) return false;
  const CTorrentFile& file = m_torrent.m_files[failed];
  bool dropped = false;
  // Pieces at the file's edges may also hold a neighbour's bytes and are dropped with the rest.
  // The end is computed in 64 bits so that first piece plus span cannot wrap.
  for (uint64_t piece = file.m_firstPiece; piece < uint64_t{file.m_firstPiece} + file.m_pieceSpan && piece < m_pieceStates.size(); ++piece)
    if (m_pieceStates[piece] == kPieceVerified) {
      m_pieceStates[piece] = kPieceNone;
      dropped = true;
    }
  // A second failed read of the same file finds no verified piece left, which keeps the message
  // from being repeated.
  if (dropped) {
    RecountPieces();
    Bump();
    Log.Message(MSG_ERROR, "No longer serving \"%s\" of %s: the file was changed or removed since it was written.",
                m_content.Entries()[failed].path.empty() ? file.m_path.c_str() : m_content.Entries()[failed].path.c_str(),
                GetDisplayName().c_str());
  }
  return false;
}

// Unlike a failed ReadContent, which drops only verified pieces, this resets the file's pieces
// whatever their state, because the bytes are also invalidated in the data file and have to arrive
// again.
void CDownloadTorrentLink::ForgetChangedFile(size_t index) {
  if (index >= m_torrent.GetFileCount() || index >= m_content.Entries().size()) return;
  const CTorrentFile& file = m_torrent.m_files[index];
  Log.Message(MSG_ERROR, "No longer reading \"%s\" of %s: the file was changed or removed since it was written; fetching it again.",
              m_content.Entries()[index].path.c_str(), GetDisplayName().c_str());
  // Has to follow the message, which reads the path from this entry.
  m_content.ForgetPath(index);
  for (uint64_t piece = file.m_firstPiece; piece < uint64_t{file.m_firstPiece} + file.m_pieceSpan && piece < m_pieceStates.size(); ++piece)
    m_pieceStates[piece] = kPieceNone;
  RecountPieces();
  if (m_dataFile) m_dataFile->Invalidate(file.m_offset, file.m_size);
  Bump();
}

// Asking for the state a file already has succeeds even when the data file is gone; only a real
// change needs it and rebuilds m_unwanted.
bool CDownloadTorrentLink::SetFileWanted(uint32_t index, bool wanted) {
  if (!m_torrent.m_valid || index >= m_torrent.GetFileCount()) return false;
  CTorrentFile& file = m_torrent.m_files[index];
  if (file.m_skipped == !wanted) return true;
  if (!m_dataFile) return false;  // finished: its data file is gone, nothing more is fetched
  file.m_skipped = !wanted;
  UpdateUnwanted();
  Bump();
  return true;
}

bool CDownloadTorrentLink::IsFileWanted(uint32_t index) const {
  return index < m_torrent.GetFileCount() && !m_torrent.m_files[index].m_skipped;
}

// Builds ranges of whole pieces and merges neighbours. With pieces of 100 bytes, a skipped file at
// 0 to 249 and a wanted one at 250 to 399, the wanted file marks pieces 2 and 3. Piece 0 is then
// appended as [0, 100) and piece 1 extends it to [0, 200). Piece 2 is shared, so it is still
// fetched.
void CDownloadTorrentLink::UpdateUnwanted() {
  m_unwanted.Clear();
  if (!m_torrent.m_valid || m_pieceLength == 0) return;
  // A piece is wanted when any wanted file (padding aside: it needs nothing) has a byte in it.
  std::vector<bool> wanted(m_pieceCount, false);
  bool anySkipped = false;
  for (const CTorrentFile& file : m_torrent.m_files) {
    anySkipped = anySkipped || file.m_skipped;
    // Empty files must be passed over here, as the last-byte computation below subtracts one from
    // the file's end.
    if (file.m_skipped || file.IsPadding() || file.m_size == 0) continue;
    const uint64_t last = std::min<uint64_t>((file.m_offset + file.m_size - 1) / m_pieceLength, m_pieceCount - 1);
    for (uint64_t piece = file.m_offset / m_pieceLength; piece <= last; ++piece) wanted[piece] = true;
  }
  // With nothing skipped the list stays empty even if some pieces hold only padding;
  // AllWantedPiecesVerified reads an empty list as every piece being required.
  if (!anySkipped) return;
  for (uint32_t piece = 0; piece < m_pieceCount; ++piece) {
    if (wanted[piece]) continue;
    const uint64_t start = uint64_t{piece} * m_pieceLength;
    // The last piece may be short: with 250 bytes in pieces of 100, piece 2 starts at 200 and has
    // length 50.
    const uint64_t length = std::min<uint64_t>(m_pieceLength, m_size - start);
    if (m_unwanted.Tail() && m_unwanted.Tail()->End() == start)
      m_unwanted.Tail()->length += length;
    else
      m_unwanted.Append(start, length);
  }
}

// Testing only a piece's first byte against m_unwanted is enough, because UpdateUnwanted puts
// whole pieces in it.
bool CDownloadTorrentLink::AllWantedPiecesVerified() const {
  if (m_unwanted.IsEmpty()) return m_verifiedPieces == static_cast<int32_t>(m_pieceCount);
  for (uint32_t piece = 0; piece < m_pieceStates.size(); ++piece)
    if (m_pieceStates[piece] != kPieceVerified && !m_unwanted.Contains(uint64_t{piece} * m_pieceLength)) return false;
  return true;
}

void CDownloadTorrentLink::RestoreInfoBytes() {
  if (!m_torrent.m_valid || !m_torrent.m_infoBytes.empty()) return;
  CTorrentMeta copy;
  const std::string path = Settings.Torrent.TorrentPath.Get() + "/" + MakeSafeFileName(m_torrent.m_name) + ".torrent";
  // The stored copy counts only if it loads, has the same info hash and its info bytes are
  // accepted. If one of these fails, control falls through to marking the torrent private.
  if (copy.LoadFile(path) && copy.m_infoHash == m_torrent.m_infoHash && m_torrent.SetInfoBytes(copy.m_infoBytes)) return;
  m_torrent.m_private = true;
}

// Text given with a success is kept as the message too; a success without text clears the previous
// one.
void CDownloadTorrentLink::SetTrackerStatus(bool ok, const std::string& text) {
  m_trackerFailed = !ok;
  m_trackerMessage.clear();
  if (!text.empty())
    m_trackerMessage = text;
  else if (!ok)
    m_trackerMessage = "Unable to communicate with tracker";
}

// The assembly is built with the info hash as it stands at the first call, so the hash has to be
// set before that.
CMetadataAssembly& CDownloadTorrentLink::MetadataFetch() {
  if (!m_metadataFetch) m_metadataFetch = std::make_unique<CMetadataAssembly>(m_infoHash);
  return *m_metadataFetch;
}

// Targets go out in list order, each with the tracker ID it gave earlier; OnTrackerResults later
// matches the answers back by URL. Without trackers the announce URL is left unset.
CAnnounceInfo CDownloadTorrentLink::GetAnnounceInfo() const {
  CAnnounceInfo info;
  for (const CTrackerEntry& e : m_trackerList.Entries()) info.targets.push_back({e.url, e.trackerID});
  if (!info.targets.empty()) info.announceURL = info.targets.front().url;
  info.inUse = m_trackerInUse;
  info.key = SessionKey();
  info.numWant = kNumWant;
  info.infoHash = m_infoHash;
  std::memcpy(info.peerID.data(), m_peerID, 20);
  info.uploaded = static_cast<int64_t>(m_uploaded);
  info.downloaded = static_cast<int64_t>(m_downloaded);
  info.left = static_cast<int64_t>(GetVolumeRemaining());
  // Without metadata the size is unknown; a tracker that hears "nothing left" takes us for a seed
  // and names no seeds.
  if (NeedsMetadata()) info.left = CMetadataAssembly::kPieceSize;
  return info;
}

// Takes an absolute tick, not an interval. Once the flag is set, RunTorrentStep stops repeating
// Started and sends updates.
void CDownloadTorrentLink::SetTrackerAnswered(uint32_t nextAnnounce) {
  m_trackerAnswered = true;
  m_nextAnnounce = nextAnnounce;
}

// When answered is true, results must not be empty and its last element must be the tracker that
// answered, since that one is moved to the front and supplies the minimum interval.
void CDownloadTorrentLink::OnTrackerResults(const std::vector<CTrackerResult>& results, bool answered) {
  const uint32_t now = platform::TickCount();
  m_lastAnnounce = now;
  for (const CTrackerResult& r : results) {
    CTrackerEntry* entry = m_trackerList.Find(r.url);
    if (!entry) continue;  // the list changed meanwhile
    entry->lastAnnounce = now;
    entry->status = r.ok ? CTrackerEntry::Status::Working : CTrackerEntry::Status::Failed;
    entry->message = r.ok ? r.warning : r.reason;
    // An answer without a tracker ID leaves the earlier one in place for the next announce.
    if (r.ok && !r.trackerID.empty()) entry->trackerID = r.trackerID;
  }
  // The floor keeps the back-off's upper limit from falling below its first wait.
  const uint32_t period = std::max<uint32_t>(Settings.Torrent.TrackerPeriod, kFirstBackoffMs);
  if (answered) {
    const CTrackerResult& good = results.back();
    m_trackerList.MoveToFront(good.url);
    m_trackerInUse = good.url;
    m_trackerBackoff = 0;
    // The tracker gives seconds and ticks are milliseconds: 60 becomes 60000. Zero or a negative
    // value means no minimum.
    m_minInterval = good.minInterval > 0 ? static_cast<uint32_t>(good.minInterval) * 1000u : 0;
    m_announceNotBefore = now + m_minInterval;
    // A separate flag is needed because any 32-bit value, zero included, can be a real tick.
    m_announceHeld = m_minInterval != 0;
    // The regular schedule never runs ahead of the tracker's minimum either.
    if (m_trackerAnswered && static_cast<int32_t>(m_nextAnnounce - m_announceNotBefore) < 0)
      m_nextAnnounce = m_announceNotBefore;
  } else {
    // With a period of 100000 ms, failures in a row wait 15000, 30000, 60000 and then 100000 ms;
    // one answer resets this to zero.
    m_trackerBackoff = m_trackerBackoff == 0 ? kFirstBackoffMs : std::min(m_trackerBackoff * 2, period);
    m_nextAnnounce = now + m_trackerBackoff;
    m_announceNotBefore = m_nextAnnounce;
    m_announceHeld = true;
  }
  Bump();
}

void CDownloadTorrentLink::SetTrackers(const std::vector<std::vector<std::string>>& tiers) {
  m_trackerList.Set(tiers);
  // The old tracker may not be in the new list, so the next announce marks the first entry
  // instead.
  m_trackerInUse.clear();
  Bump();
}

void CDownloadTorrentLink::AddTrackers(const std::vector<std::vector<std::string>>& tiers) {
  m_trackerList.Add(tiers);
  Bump();
}

// Unlike FindMoreSources this works without a data file and has no 15-second limit of its own, but
// it does start that limit for FindMoreSources.
bool CDownloadTorrentLink::AnnounceNow() {
  const uint32_t now = platform::TickCount();
  if (!m_trackerStarted || (m_announceHeld && !platform::TickReached(now, m_announceNotBefore))) return false;
  // The schedule moves on before the announce, so a tick set later by its result is not
  // overwritten here.
  m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
  m_lastManualUpdate = now;
  m_manualUpdateSent = true;
  Announce(TrackerEvent::Update);
  return true;
}

bool CDownloadTorrentLink::AddTrackerPeer(const uint8_t* peerID, const in_addr& address, uint16_t port) {
  return AddFoundPeer(CPeerSource::kFromTracker, peerID, address, port);
}

// The port is in host order, while the address is copied as it lies in memory, in network order.
// Without a peer ID the source has no GUID, so AttachIncomingPeer cannot recognise it.
bool CDownloadTorrentLink::AddFoundPeer(uint8_t origin, const uint8_t* peerID, const in_addr& address, uint16_t port) {
  auto source = std::make_unique<CPeerSource>();
  source->m_origin = origin;
  std::memcpy(source->m_address, &address.s_addr, 4);
  source->m_port = port;
  source->m_clientName = "BitTorrent";
  source->m_lastSeen = CurrentFileTime();
  if (peerID) {
    source->m_hasGUID = true;
    // Only the first 16 of the peer ID's 20 bytes are kept; AttachIncomingPeer compares the same
    // 16.
    std::memcpy(source->m_guid, peerID, 16);
  }
  source->m_url = CPeerSource::MakeURL(address, port, peerID, m_infoHash.data());
  return AddPeerSource(std::move(source));
}

// Verified and received pieces keep their state, so a late block cannot set them back, and a
// further block of a partial piece is not counted again.
void CDownloadTorrentLink::NotePartialBlock(uint32_t piece) {
  if (piece >= m_pieceStates.size()) return;
  uint8_t& state = m_pieceStates[piece];
  if (state == kPieceNone || state > kPieceReceived) {
    state = kPiecePartial;
    ++m_piecesPartial;
  }
}

// A partial piece leaves one counter as it enters the other; a repeated final block changes
// nothing.
void CDownloadTorrentLink::NoteFinalBlock(uint32_t piece) {
  if (piece >= m_pieceStates.size()) return;
  uint8_t& state = m_pieceStates[piece];
  if (state == kPiecePartial || state > kPieceReceived) {
    if (state == kPiecePartial) --m_piecesPartial;
    state = kPieceReceived;
    ++m_piecesReceived;
  }
}

// Each comparison adds 0 or 1. Pieces in kPieceNone or kPieceFailed enter none of the counters.
void CDownloadTorrentLink::RecountPieces() {
  m_verifiedPieces = m_piecesReceived = m_piecesPartial = 0;
  for (uint8_t state : m_pieceStates) {
    m_verifiedPieces += state == kPieceVerified;
    m_piecesReceived += state == kPieceReceived;
    m_piecesPartial += state == kPiecePartial;
  }
}

void CDownloadTorrentLink::BroadcastHave(uint32_t piece) {
  for (CDownloadTransfer* t : std::vector<CDownloadTransfer*>(m_transfers))  // a send may close one
    if (t->m_protocol == CPeerSource::kProtocolBitTorrent) t->SendHave(piece);
}

// The size is rounded up to whole bytes and spare bits stay zero. With 10 pieces there are 2
// bytes, and piece 9 sets 0x80 >> 1 = 0x40 in the second.
bool CDownloadTorrentLink::BuildBitfield(std::vector<uint8_t>& bits) const {
  bits.assign((m_pieceStates.size() + 7) / 8, 0);
  bool any = false;
  for (size_t i = 0; i < m_pieceStates.size(); ++i)
    if (m_pieceStates[i] == kPieceVerified) {
      bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      any = true;
    }
  if (!any) bits.clear();
  return any;
}

void CDownloadTorrentLink::AddUploadTransfer(CUploadTransfer* upload) {
  if (std::find(m_uploadTransfers.begin(), m_uploadTransfers.end(), upload) == m_uploadTransfers.end())
    m_uploadTransfers.push_back(upload);
}

void CDownloadTorrentLink::RemoveUploadTransfer(CUploadTransfer* upload) {
  m_uploadTransfers.erase(std::remove(m_uploadTransfers.begin(), m_uploadTransfers.end(), upload),
                          m_uploadTransfers.end());
}

void CDownloadTorrentLink::CloseUploadTransfers() {
  while (!m_uploadTransfers.empty()) {
    CUploadTransfer* upload = m_uploadTransfers.back();
    // Taken off before Close, so the loop ends whether or not Close removes the upload itself, and
    // the pointer is not needed afterwards.
    m_uploadTransfers.pop_back();
    upload->Close(0);
  }
}

bool CDownloadTorrentLink::FindMoreSources() {
  uint32_t now = platform::TickCount();
  if (!m_dataFile || !m_trackerStarted) return false;
  // The unsigned difference holds across a wrap: from 0xFFFFFF00 to 0x100 is 512 ms, still too
  // soon. The flag covers the time before any manual update, when the stored tick means nothing.
  if (m_manualUpdateSent && now - m_lastManualUpdate < 15000) return false;
  if (m_announceHeld && !platform::TickReached(now, m_announceNotBefore)) return false;
  m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
  m_lastManualUpdate = now;
  m_manualUpdateSent = true;
  Announce(TrackerEvent::Update);
  return true;
}

void CDownloadTorrentLink::StopTracker() {
  // Goes out before the peer ID is cleared, while m_peerID still holds the one used for Started.
  if (m_trackerStarted) Announce(TrackerEvent::Stopped);
  m_trackerStarted = false;
  m_trackerAnswered = false;
  std::memset(m_peerID, 0, sizeof m_peerID);
  m_trackerBackoff = 0;
  m_announceHeld = false;
}

// The gates are in order: file error, choke pass, data file, running task, pause or network, then
// DHT and trackers. False ends the download's whole run for this round; true only means that this
// step is finished.
bool CDownloadTorrentLink::RunTorrentStep(uint32_t now) {
  CDownload& self = *static_cast<CDownload*>(this);
  // A magnet link's download looks for peers (DHT, its trackers) while it fetches the metadata;
  // the rest of this step needs the torrent.
  if (!m_torrent.m_valid && !NeedsMetadata()) return true;
  if (m_torrent.m_valid) {
    if (m_fileError) return false;

    // The clock going backwards counts as a due pass as well.
    if (now - m_lastChokePass > 9999) {
      m_lastChokePass = now;
      netseam::RunChokePass(self, now);
    } else if (m_chokePassOwed) {
      netseam::RunChokePass(self, now);  // still too soon: it stays owed
    }

    if (m_dataFile && !m_dataFile->IsOpen()) {
      // Asked before PrepareDataFile, after which the path and the file may exist and a new file
      // could not be told from an old one.
      bool fresh = m_dataPath.empty() || !platform::FileExists(m_dataPath);
      if (!PrepareDataFile()) return false;
      // Must come before the remaining count is read, so that a download whose missing bytes are
      // all local is seen as having nothing left to fetch.
      KeepLocalBytesPresent(0, m_size);
      if (m_dataFile->GetRemaining() == 0) return false;
      if (fresh) CDownloadTask::Start(&self, CDownloadTask::kAllocate);
    }

    // Also catches the allocation task started just above: no announce goes out while it runs.
    if (IsTaskRunning()) return false;
  }


  if (IsTaskRunning()) return false;

  if (IsPaused() || !netseam::IsNetworkRunning()) {
    // Stopped is sent once, on the first step after the pause or network loss; the cleared flag
    // makes the step after resuming send Started at once.
    if (m_trackerStarted) {
      StopTracker();
      m_nextAnnounce = 0;
    }
    return true;
  }

  m_dhtSearch.Run(*this, now);
  if (!m_torrent.m_valid && m_trackerList.IsEmpty()) return true;

  if (!m_trackerAnswered) {
    // Started is repeated, each time with a fresh peer ID, until SetTrackerAnswered is called.
    // After a failure m_nextAnnounce holds the back-off tick rather than a full period.
    if (!m_trackerStarted || platform::TickReached(now, m_nextAnnounce)) {
      netseam::CreatePeerID(m_peerID);
      m_trackerStarted = true;
      m_trackerAnswered = false;
      m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
      Announce(TrackerEvent::Started);
    }
    return true;
  }

  if (platform::TickReached(now, m_nextAnnounce)) {
    m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
    Announce(TrackerEvent::Update);
  }
  return true;
}
