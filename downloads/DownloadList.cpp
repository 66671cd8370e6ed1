/*
 * Owns the downloads and gives them their turns. Torrents, magnet links and state files found at
 * startup put objects into one vector, which RunAll walks once per pump cycle. Operations on the
 * list take the transfer lock and call one another while holding it, so the lock must allow nested
 * holds. A download may leave the list during its own turn, so a pointer is looked up again before
 * further use, and m_shifts tells RunAll that positions changed. Files still waiting to be deleted
 * are kept in the registry and tried again by LoadAll.
 */
#include "downloads/DownloadList.h"

#include <dirent.h>

#include <algorithm>
#include <random>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/DiskWriter.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/StorageManager.h"
#include "downloads/WrittenFiles.h"
#include "meta/HashText.h"
#include "meta/MagnetLink.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Tick.h"

CDownloadList DownloadList;

namespace {

// Under this key each value's name is the path of a file to delete, and its data is the identity
// text of that file.
const char* const kPendingDeleteKey = "Software\\Tessary Software\\Brindle\\Delete";
// Bounds one pass over the entries; those beyond it stay in the registry for a later start.
constexpr size_t kMaxPendingDeletes = 1000;
constexpr uint64_t kSpaceMargin = 10760;

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// A negative setting counts as 0, and with 0 no download is activated on being added.
uint32_t CDownloadList::MaxActive() { return static_cast<uint32_t>(std::max(0, Settings.Torrent.MaxSim.load())); }

CDownloadRequest CDownloadRequest::FromTorrent(const CTorrentMeta& torrent) {
  CDownloadRequest request;
  request.kind = kFromTorrent;
  request.hasInfoHash = true;
  request.infoHash = torrent.m_infoHash;
  request.hasSHA1 = torrent.m_hasSHA1;
  request.sha1 = torrent.m_sha1;
  request.displayName = torrent.m_name;
  request.hasSize = true;
  request.size = torrent.m_totalSize;
  // Only the address is kept, so the torrent must outlive the request until AddDownload has used
  // it.
  request.torrent = &torrent;
  return request;
}

CDownloadRequest CDownloadRequest::FromMagnet(const CMagnetLink& link) {
  CDownloadRequest request;
  request.kind = kFromMagnet;
  request.hasInfoHash = true;
  request.infoHash = link.m_infoHash;
  // A link without a name shows its info hash in hex.
  request.displayName = link.m_displayName.empty() ? HashToHex(link.m_infoHash.data()) : link.m_displayName;
  request.trackers = link.m_trackers;
  return request;
}

CDownloadList::~CDownloadList() {
  // The exit sequence empties the list. Anything left is not destroyed here: the objects it would
  // need (settings, log, storage) may be gone already at this point of the process's end.
  for (auto& d : m_downloads) d.release();  // NOLINT(bugprone-unused-return-value): left on purpose
}

// Compares addresses only, so a pointer to a destroyed download may be passed. The iterator holds
// until the vector next changes, so callers keep the lock while they use it.
std::vector<std::unique_ptr<CDownload>>::iterator CDownloadList::Find(const CDownload* download) {
  return std::find_if(m_downloads.begin(), m_downloads.end(), [download](const auto& d) { return d.get() == download; });
}

// Returns the new download, the one already in the list for the same content, or null when the
// request cannot be taken. The lock is held throughout, so no other thread can add the same hash
// between the search and the insertion.
CDownload* CDownloadList::AddDownload(const CDownloadRequest& request) {
  platform::TimedHold hold(TransferLock());
  if (request.kind != CDownloadRequest::kFromLink && request.kind != CDownloadRequest::kFromTorrent &&
      request.kind != CDownloadRequest::kFromMagnet)
    return nullptr;

  // The content hash is tried first; the info hash decides only when that finds nothing.
  CDownload* existing = request.hasSHA1 ? FindByContentHash(request.sha1) : nullptr;
  if (!existing && request.hasInfoHash) existing = FindByInfoHash(request.infoHash);
  if (existing) {
    Log.Message(MSG_NOTICE, "The file \"%s\" is already being downloaded, adding sources.",
                existing->GetDisplayName().c_str());
    // A magnet link for a download we have adds its trackers to the list.
    if (request.kind == CDownloadRequest::kFromMagnet && !request.trackers.empty()) {
      std::vector<std::vector<std::string>> tiers;
      for (const std::string& url : request.trackers) tiers.push_back({url});
      existing->AddTrackers(tiers);
    }
    // The rest of the request, such as its name and size, is not applied to the download already
    // there.
    return existing;
  }

  auto download = std::make_unique<CDownload>();
  if (request.hasSHA1) {
    download->m_hasSHA1 = download->m_sha1Trusted = true;
    download->m_sha1 = request.sha1;
  }
  if (request.hasInfoHash) {
    download->m_hasInfoHash = download->m_infoHashTrusted = true;
    download->m_infoHash = request.infoHash;
    download->SetShared(true);
  }
  if (!request.displayName.empty()) download->m_displayName = request.displayName;
  // A magnet link brings no size, so its download keeps kUnknownSize.
  if (request.hasSize) download->m_size = request.size;
  // Links carry source URLs; taking them needs the peer source code, so a link has none yet.
  if (request.kind == CDownloadRequest::kFromLink) return nullptr;
  if (request.torrent) download->SetTorrent(*request.torrent);
  // A magnet link's trackers, each a tier of its own, tried in the link's order.
  if (request.kind == CDownloadRequest::kFromMagnet && !request.trackers.empty()) {
    std::vector<std::vector<std::string>> tiers;
    for (const std::string& url : request.trackers) tiers.push_back({url});
    download->Trackers().Set(tiers, false);
  }

  // Taken before the move, which leaves the unique_ptr empty.
  CDownload* added = download.get();
  m_downloads.push_back(std::move(download));
  Log.Message(MSG_NOTICE, "Added \"%s\" to download queue with %i peer(s).", added->GetDisplayName().c_str(),
              static_cast<int>(added->GetSourceCount()));
  // With a limit of 3 and two active torrent downloads the new one starts at once; with three
  // active it stays queued.
  if (added->m_hasInfoHash && CountActive(true) < MaxActive()) {
    added->Activate();
    if (request.kind != CDownloadRequest::kFromLink) added->FindMoreSources();
  }
  TransferPump().Start();
  return added;
}

CDownload* CDownloadList::FindByContentHash(const SHA1Hash& hash, bool onlySharedWithData) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (d->m_hasSHA1 && d->m_sha1 == hash && (!onlySharedWithData || (d->IsShared() && d->HasDownloadedData())))
      return d.get();
  return nullptr;
}

CDownload* CDownloadList::FindByInfoHash(const SHA1Hash& hash, bool onlyShared) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (d->m_hasInfoHash && d->m_infoHash == hash && (!onlyShared || d->IsShared())) return d.get();
  return nullptr;
}

CDownload* CDownloadList::FindByListID(uint32_t listID) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (d->m_listID == listID) return d.get();
  return nullptr;
}

// Paused and completed downloads take no place, so seeding does not use up the limit.
uint32_t CDownloadList::CountActive(bool torrentsOnly) {
  platform::TimedHold hold(TransferLock());
  uint32_t n = 0;
  for (auto& d : m_downloads)
    if (d->IsActive() && !d->IsCompleted() && !d->IsPaused() && (!torrentsOnly || d->m_hasInfoHash)) ++n;
  return n;
}

// Gives the same answer as CountActive(true) < MaxActive() but stops at the download that fills
// the last place. A limit of 0 never has room.
bool CDownloadList::HasRoomForActive() {
  platform::TimedHold hold(TransferLock());
  const uint32_t limit = MaxActive();
  uint32_t n = 0;
  for (auto& d : m_downloads)
    if (d->IsActive() && !d->IsCompleted() && !d->IsPaused() && d->m_hasInfoHash && ++n >= limit) return false;
  return n < limit;
}

size_t CDownloadList::Count() {
  platform::TimedHold hold(TransferLock());
  return m_downloads.size();
}

// The cast matters: the ITrackerClient part of a download may lie at another address than the
// download itself. The client is only compared, never dereferenced.
bool CDownloadList::ContainsClient(const ITrackerClient* client) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (static_cast<const ITrackerClient*>(d.get()) == client) return true;
  return false;
}

// The callbacks capture nothing and act on the global DownloadList, whichever object this is
// called on.
void CDownloadList::AddPumpTurns(CTransferPump::Turns& turns) {
  turns.downloadCount = [] { return DownloadList.Count(); };
  turns.downloads = [] { DownloadList.RunAll(); };
  turns.commit = [] {
    CStorageManager::Instance().CommitAll();
    DiskWriter().Kick();  // the blocks this cycle queued are written now
  };
  turns.resetStatistics = [] {
    DownloadList.m_downloadingTransfers = 0;
    DownloadList.m_downloadSpeed = 0;
  };
}

void CDownloadList::OnTaskEnded() {
  TransferPump().Wake();
  m_taskEnded.Set();
}

bool CDownloadList::Contains(const CDownload* download) {
  platform::TimedHold hold(TransferLock());
  return download && Find(download) != m_downloads.end();
}

// Lets a caller go on looping while downloads are removed. The pointers do not keep anything
// alive, so each is checked with Contains before use.
std::vector<CDownload*> CDownloadList::Snapshot() {
  platform::TimedHold hold(TransferLock());
  std::vector<CDownload*> out;
  for (auto& d : m_downloads) out.push_back(d.get());
  return out;
}

void CDownloadList::RemoveAndDestroy(CDownload* download) {
  platform::TimedHold hold(TransferLock());
  auto it = Find(download);
  if (it == m_downloads.end()) return;
  std::unique_ptr<CDownload> owned = std::move(*it);
  m_downloads.erase(it);
  // Entries behind the removed one move down by one, so RunAll's cursor may have passed one that
  // has not run yet.
  ++m_shifts;
  owned.reset();  // out of the list first: a task ending meanwhile no longer reports to it
}

bool CDownloadList::Move(CDownload* download, bool up) {
  platform::TimedHold hold(TransferLock());
  auto it = Find(download);
  if (it == m_downloads.end()) return false;
  if (up) {
    if (it == m_downloads.begin()) return false;
    std::iter_swap(it, it - 1);
  } else {
    if (it + 1 == m_downloads.end()) return false;
    std::iter_swap(it, it + 1);
  }
  // A swap can carry a download that has not run to a place before RunAll's cursor.
  ++m_shifts;
  return true;
}

// True when the download sits this cycle out. It also keeps the schedule in m_quietTurnAt, so
// RunAll asks once per download and cycle.
bool CDownloadList::SkipsTurn(CDownload& d, size_t position, uint32_t now, bool room) {
  // Paused, queued while every place is taken, or completed and stopped: such a download's turn
  // only saves its state when that is due. A queued one is busy again as soon as a place frees.
  const bool quiet = d.IsPaused() || (!d.IsActive() && (d.IsCompleted() || !room));
  if (!quiet) {
    // Clearing the time makes the download get a fresh slot when it next goes quiet.
    d.m_quietTurnAt = 0;
    return false;
  }
  // Position 7 waits 7 twentieths of kQuietTurnMs, and position 27 shares that slot. Setting the
  // lowest bit keeps the time from being 0.
  if (d.m_quietTurnAt == 0) {
    // Newly quiet: its first quiet turn falls somewhere in the next second, so that a long list's
    // quiet turns are spread over the second instead of all coming in one cycle.
    d.m_quietTurnAt = (now + 1 + static_cast<uint32_t>(position % 20) * (kQuietTurnMs / 20)) | 1;
    return true;
  }
  if (!platform::TickReached(now, d.m_quietTurnAt)) return true;
  // Counted from now and not from the time that was due, so a late turn is not followed by a burst
  // of catching up.
  d.m_quietTurnAt = (now + kQuietTurnMs) | 1;  // never 0, which means busy
  return false;
}

// Gives each download at most one turn per cycle. The lock is taken anew for every turn, so other
// threads can get in between two downloads, and the list may change there.
void CDownloadList::RunAll() {
  ++m_cycle;
  uint32_t count = 0;
  uint32_t speed = 0;
  const uint32_t now = platform::TickCount();
  bool room;
  uint64_t shifts;
  {
    platform::TimedHold hold(TransferLock());
    // Measured once per pass: a place freed during this pass is seen by queued downloads in the
    // next one.
    room = HasRoomForActive();
    shifts = m_shifts;
  }
  // The search goes on from the last download run, so a pass costs one walk of the list. A
  // download removed or moved meanwhile may have moved others before the cursor: then the list
  // is searched once more from the head.
  size_t cursor = 0;
  for (;;) {
    platform::TimedHold hold(TransferLock());
    CDownload* download = nullptr;
    for (;;) {
      for (; cursor < m_downloads.size() && !download; ++cursor) {
        CDownload& d = *m_downloads[cursor];
        if (d.m_runMark == m_cycle) continue;
        // Marked even when the turn is skipped, so a second search does not ask SkipsTurn again.
        d.m_runMark = m_cycle;
        if (!SkipsTurn(d, cursor, now, room)) download = &d;
      }
      // Say the cursor is at 5 and entry 2 is removed: the download that was at 5 is now at 4 and
      // would be missed. The search from the head finds it by its old run mark. The lock is held
      // here, so m_shifts cannot change again and one repeat is enough.
      if (download || shifts == m_shifts) break;
      shifts = m_shifts;
      cursor = 0;
    }
    if (!download) break;
    // The loop's increment ran once more after the download was found, so its index is one less.
    const size_t at = cursor - 1;
    download->RunTick();
    // The turn may have destroyed the download, so the pointer is only compared until it is known
    // to be in the list. Looking at the old index first spares a search when nothing moved.
    const bool inPlace = at < m_downloads.size() && m_downloads[at].get() == download;
    if (!inPlace && !Contains(download)) continue;
    for (CDownloadTransfer* t : download->Transfers())
      if (t->m_state == CDownloadTransfer::kDownloading) {
        ++count;
        speed += t->GetMeasuredSpeed();
      }
  }
  m_downloadingTransfers = count;
  m_downloadSpeed = speed;
  uint32_t limit = Settings.Torrent.Downloads;
  // The limit is shared evenly: 100 among 4 downloading transfers gives 25 each. With none, the
  // whole limit stands and nothing is divided by zero.
  m_transferLimit = count ? limit / count : limit;
}

// Tries again the deletions that could not be done before. An entry is dropped when its file is
// gone, replaced or now deleted; a file that still cannot be deleted keeps its entry for the next
// start.
void CDownloadList::ProcessPendingDeletes() {
  platform::Registry& registry = platform::Registry::Instance();
  std::vector<std::string> names = registry.ValueNames(platform::RegRoot::CurrentUser, kPendingDeleteKey);
  if (names.size() > kMaxPendingDeletes) names.resize(kMaxPendingDeletes);
  std::vector<std::string> done;
  for (const std::string& path : names) {
    // With an identity beside it, only while the file is still that one: the user may have put
    // another file there since.
    std::string text;
    CWrittenFiles::Identity identity;
    // An entry without a readable identity is judged by its path alone.
    const bool known = registry.GetString(platform::RegRoot::CurrentUser, kPendingDeleteKey, path, text) &&
                       !text.empty() && CWrittenFiles::ParseIdentityText(text, identity);
    const bool replaced = known && !CWrittenFiles::IsSame(path, identity);
    // The order matters: a replaced file ends the test before DeleteFile is reached.
    if (replaced || !platform::FileExists(path) || platform::DeleteFile(path)) done.push_back(path);
  }
  registry.BeginBatch();
  for (const std::string& path : done) registry.DeleteValue(platform::RegRoot::CurrentUser, kPendingDeleteKey, path);
  registry.EndBatch();
}

void CDownloadList::LoadAll() {
  platform::TimedHold hold(TransferLock());
  // Done before the folder is read, so that a file deleted here is not listed and loaded below.
  ProcessPendingDeletes();

  const std::string folder = Settings.General.TempPath.Get();
  // All names are collected first, because a ".wd.sav" can be judged only by knowing whether its
  // ".wd" is there too. A folder that cannot be opened gives no names, and nothing is loaded.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    std::string stateFile;
    if (EndsWith(name, ".wd")) {
      stateFile = name;
    } else if (EndsWith(name, ".wd.sav")) {
      // A backup without its state file: a save was cut short between its two steps.
      stateFile = name.substr(0, name.size() - 4);
      // "a.wd.sav" is cut to "a.wd"; when that is listed as well it is loaded under its own name,
      // and loading it here would add the download twice.
      if (std::find(names.begin(), names.end(), stateFile) != names.end()) continue;
    } else {
      continue;
    }
    if (std::unique_ptr<CDownload> download = CDownload::LoadState(folder + "/" + stateFile))
      m_downloads.push_back(std::move(download));
  }
  SaveAll(false);
  TransferPump().Start();
}

// Writes with a flush while holding the lock, so the downloads' turns wait until the whole walk is
// done.
void CDownloadList::SaveAll(bool force) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (force || d->m_changeCounter != d->m_savedCounter) d->SaveState(true);
}

void CDownloadList::CloseAll() {
  platform::TimedHold hold(TransferLock());
  m_closingAll = true;
  // Each download leaves the vector before it is destroyed, so anything its destruction calls back
  // here finds a list without it. Testing for empty each time also holds up if the list changes
  // meanwhile.
  while (!m_downloads.empty()) {
    std::unique_ptr<CDownload> first = std::move(m_downloads.front());
    m_downloads.erase(m_downloads.begin());
    ++m_shifts;
    first.reset();
  }
  m_closingAll = false;
}

void CDownloadList::CloseAllTransfers() {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads) d->CloseTransfers();
  // Cleared at once instead of showing the old figures until the next RunAll.
  m_downloadingTransfers = 0;
  m_downloadSpeed = 0;
}

// Remove gets false, so the finished files stay on disk; completed downloads that are seeding stay
// in the list.
void CDownloadList::DeleteCompleted() {
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : Snapshot())
    if (Contains(d) && d->IsCompleted() && !d->m_seeding) d->Remove(false);
}

// Waits only briefly for the lock. False means that no pass was made; true means it was, even if
// nothing was removed. Completed downloads with a valid torrent are kept, since they can still
// serve it.
bool CDownloadList::AutoDeletePass() {
  platform::TimedHold hold(TransferLock(), 10);
  if (!hold) return false;
  for (CDownload* d : Snapshot())
    if (Contains(d) && d->IsCompleted() && !d->m_torrent.m_valid) d->Remove(false);
  return true;
}

// Connections are always available on this platform: there is nothing to request or release.
void CDownloadList::ConnectAll() {}
void CDownloadList::DisconnectAll() {}

// Allows an address one transfer across the whole list: a transfer with it in any download refuses
// another.
bool CDownloadList::CanConnectTo(const uint8_t address[4]) {
  platform::TimedHold hold(TransferLock());
  for (auto& d : m_downloads)
    if (d->CountTransfers(CDownload::kAllTransfers, address) != 0) return false;
  return true;
}

// The ID is never 0 and differs from those in the list now; a download not yet added is not
// checked.
uint32_t CDownloadList::NewListID() {
  platform::TimedHold hold(TransferLock());
  thread_local std::mt19937 random{std::random_device{}()};
  for (;;) {
    uint32_t id = 0;
    // Each draw gives one byte, lowest first: 0x12, 0x34, 0x56, 0x78 make 0x78563412.
    for (int i = 0; i < 4; ++i) id |= (random() & 0xFFu) << (8 * i);
    if (id != 0 && !FindByListID(id)) return id;
  }
}

bool CDownloadList::HasEnoughSpace(uint64_t size) {
  // A size of 1000 needs 11760 bytes free. A size near the top of the range stops at UINT64_MAX,
  // as a wrapped sum would look small and pass.
  const uint64_t need = size > UINT64_MAX - kSpaceMargin ? UINT64_MAX : size + kSpaceMargin;
  for (const std::string& folder : {Settings.General.TempPath.Get(), Settings.General.DownloadPath.Get()}) {
    std::optional<uint64_t> free = platform::FreeDiskSpace(folder);
    // Each folder must have the full amount by itself; one whose free space cannot be read does
    // not block.
    if (free && *free < need) return false;
  }
  return true;
}

// The path is the value's name, so a path has one entry, and adding it again replaces the
// identity.
void CDownloadList::AddPendingDelete(const std::string& path, const std::string& identity) {
  platform::Registry::Instance().SetString(platform::RegRoot::CurrentUser, kPendingDeleteKey, path, identity);
}

void CDownloadList::RemovePendingDelete(const std::string& path) {
  platform::Registry::Instance().DeleteValue(platform::RegRoot::CurrentUser, kPendingDeleteKey, path);
}

std::vector<std::string> CDownloadList::PendingDeletes() {
  return platform::Registry::Instance().ValueNames(platform::RegRoot::CurrentUser, kPendingDeleteKey);
}
