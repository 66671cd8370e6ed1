#include "downloads/DownloadTorrentLink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTask.h"
#include "downloads/DownloadTransfer.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

namespace {
std::mutex g_hookLock;
TrackerEventHook g_hook;

// Peers asked of a tracker per announce.
constexpr int32_t kNumWant = 50;
// The first wait after every tracker failed; it doubles up to the announce period.
constexpr uint32_t kFirstBackoffMs = 15000;

// A random number for this run of the program, sent with every announce so that a tracker
// knows us again when our address changes.
uint32_t SessionKey() {
  static const uint32_t key = [] {
    std::random_device random;
    uint32_t k = 0;
    while (k == 0) k = random();
    return k;
  }();
  return key;
}
} // namespace

void SetTrackerEventHook(TrackerEventHook hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_hook = std::move(hook);
}

void CDownloadTorrentLink::Announce(TrackerEvent event) {
  TrackerEventHook hook;
  {
    std::lock_guard<std::mutex> hold(g_hookLock);
    hook = g_hook;
  }
  if (hook) hook(*static_cast<CDownload*>(this), event);
  if (event != TrackerEvent::Stopped && !m_trackerList.IsEmpty()) {
    // The tracker asked first shows that it is being asked until the answer arrives.
    CTrackerEntry* first = m_trackerList.Find(m_trackerInUse);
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

void CDownloadTorrentLink::RestoreInfoBytes() {
  if (!m_torrent.m_valid || !m_torrent.m_infoBytes.empty()) return;
  CTorrentMeta copy;
  const std::string path = Settings.Torrent.TorrentPath.Get() + "/" + MakeSafeFileName(m_torrent.m_name) + ".torrent";
  if (copy.LoadFile(path) && copy.m_infoHash == m_torrent.m_infoHash && m_torrent.SetInfoBytes(copy.m_infoBytes)) return;
  m_torrent.m_private = true;
}

void CDownloadTorrentLink::SetTrackerStatus(bool ok, const std::string& text) {
  m_trackerFailed = !ok;
  m_trackerMessage.clear();
  if (!text.empty())
    m_trackerMessage = text;
  else if (!ok)
    m_trackerMessage = "Unable to communicate with tracker";
}

CMetadataAssembly& CDownloadTorrentLink::MetadataFetch() {
  if (!m_metadataFetch) m_metadataFetch = std::make_unique<CMetadataAssembly>(m_infoHash);
  return *m_metadataFetch;
}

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

void CDownloadTorrentLink::SetTrackerAnswered(uint32_t nextAnnounce) {
  m_trackerAnswered = true;
  m_nextAnnounce = nextAnnounce;
}

void CDownloadTorrentLink::OnTrackerResults(const std::vector<CTrackerResult>& results, bool answered) {
  const uint32_t now = platform::TickCount();
  m_lastAnnounce = now;
  for (const CTrackerResult& r : results) {
    CTrackerEntry* entry = m_trackerList.Find(r.url);
    if (!entry) continue;  // the list changed meanwhile
    entry->lastAnnounce = now;
    entry->status = r.ok ? CTrackerEntry::Status::Working : CTrackerEntry::Status::Failed;
    entry->message = r.ok ? r.warning : r.reason;
    if (r.ok && !r.trackerID.empty()) entry->trackerID = r.trackerID;
  }
  const uint32_t period = std::max<uint32_t>(Settings.Torrent.TrackerPeriod, kFirstBackoffMs);
  if (answered) {
    const CTrackerResult& good = results.back();
    m_trackerList.MoveToFront(good.url);
    m_trackerInUse = good.url;
    m_trackerBackoff = 0;
    m_minInterval = good.minInterval > 0 ? static_cast<uint32_t>(good.minInterval) * 1000u : 0;
    m_announceNotBefore = now + m_minInterval;
    m_announceHeld = m_minInterval != 0;
    // The regular schedule never runs ahead of the tracker's minimum either.
    if (m_trackerAnswered && static_cast<int32_t>(m_nextAnnounce - m_announceNotBefore) < 0)
      m_nextAnnounce = m_announceNotBefore;
  } else {
    m_trackerBackoff = m_trackerBackoff == 0 ? kFirstBackoffMs : std::min(m_trackerBackoff * 2, period);
    m_nextAnnounce = now + m_trackerBackoff;
    m_announceNotBefore = m_nextAnnounce;
    m_announceHeld = true;
  }
  Bump();
}

void CDownloadTorrentLink::SetTrackers(const std::vector<std::vector<std::string>>& tiers) {
  m_trackerList.Set(tiers);
  m_trackerInUse.clear();
  Bump();
}

void CDownloadTorrentLink::AddTrackers(const std::vector<std::vector<std::string>>& tiers) {
  m_trackerList.Add(tiers);
  Bump();
}

bool CDownloadTorrentLink::AnnounceNow() {
  const uint32_t now = platform::TickCount();
  if (!m_trackerStarted || (m_announceHeld && !platform::TickReached(now, m_announceNotBefore))) return false;
  m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
  m_lastManualUpdate = now;
  m_manualUpdateSent = true;
  Announce(TrackerEvent::Update);
  return true;
}

bool CDownloadTorrentLink::AddTrackerPeer(const uint8_t* peerID, const in_addr& address, uint16_t port) {
  auto source = std::make_unique<CPeerSource>();
  std::memcpy(source->m_address, &address.s_addr, 4);
  source->m_port = port;
  source->m_clientName = "BitTorrent";
  source->m_lastSeen = CurrentFileTime();
  if (peerID) {
    source->m_hasGUID = true;
    std::memcpy(source->m_guid, peerID, 16);
  }
  source->m_url = CPeerSource::MakeURL(address, port, peerID, m_infoHash.data());
  return AddPeerSource(std::move(source));
}

void CDownloadTorrentLink::NotePartialBlock(uint32_t piece) {
  if (piece >= m_pieceStates.size()) return;
  uint8_t& state = m_pieceStates[piece];
  if (state == kPieceNone || state > kPieceReceived) {
    state = kPiecePartial;
    ++m_piecesPartial;
  }
}

void CDownloadTorrentLink::NoteFinalBlock(uint32_t piece) {
  if (piece >= m_pieceStates.size()) return;
  uint8_t& state = m_pieceStates[piece];
  if (state == kPiecePartial || state > kPieceReceived) {
    if (state == kPiecePartial) --m_piecesPartial;
    state = kPieceReceived;
    ++m_piecesReceived;
  }
}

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
    m_uploadTransfers.pop_back();
    upload->Close(0);
  }
}

bool CDownloadTorrentLink::FindMoreSources() {
  uint32_t now = platform::TickCount();
  if (!m_dataFile || !m_trackerStarted) return false;
  if (m_manualUpdateSent && now - m_lastManualUpdate < 15000) return false;
  if (m_announceHeld && !platform::TickReached(now, m_announceNotBefore)) return false;
  m_nextAnnounce = now + Settings.Torrent.TrackerPeriod;
  m_lastManualUpdate = now;
  m_manualUpdateSent = true;
  Announce(TrackerEvent::Update);
  return true;
}

void CDownloadTorrentLink::StopTracker() {
  if (m_trackerStarted) Announce(TrackerEvent::Stopped);
  m_trackerStarted = false;
  m_trackerAnswered = false;
  std::memset(m_peerID, 0, sizeof m_peerID);
  m_trackerBackoff = 0;
  m_announceHeld = false;
}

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
      bool fresh = m_dataPath.empty() || !platform::FileExists(m_dataPath);
      if (!PrepareDataFile() || m_dataFile->GetRemaining() == 0) return false;
      if (fresh) CDownloadTask::Start(&self, CDownloadTask::kAllocate);
    }

    if (IsTaskRunning()) return false;
  }

  if (IsPaused() || !netseam::IsNetworkRunning()) {
    if (m_trackerStarted) {
      StopTracker();
      m_nextAnnounce = 0;
    }
    return true;
  }

  m_dhtSearch.Run(*this, now);
  if (!m_torrent.m_valid && m_trackerList.IsEmpty()) return true;

  if (!m_trackerAnswered) {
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
