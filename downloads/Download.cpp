#include "downloads/Download.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/DownloadList.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTask.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/ModifierKeys.h"
#include "downloads/StateSaver.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {
constexpr uint32_t kStarveAfterMs = 10800000;  // 3 hours active
constexpr uint64_t kHourMs = 3600000;
} // namespace

CDownload::CDownload()
    : m_listID(DownloadList.NewListID()), m_expanded(Settings.DOption.O6), m_shared(Settings.Uploads.SharePartials) {}

CDownload::~CDownload() {
  StateSaver().Supersede(this);  // a save on its way never lands after the download is gone
  CancelTask();
  if (m_trackerStarted) Announce(TrackerEvent::Stopped);
  CloseUploadTransfers();
  CloseTransfers();
  // At exit a completed download stays: its state file brings it back, seeding from this data.
  // Only a data file of ours in the temporary folder (a path read back from a state file could
  // name anything).
  if (m_torrent.GetFileCount() > 1 && IsCompleted() && !DownloadList.IsClosingAll() &&
      platform::FolderOf(m_dataPath) == Settings.General.TempPath.Get()) {
    // The files were extracted; the single data file is no longer needed.
    netseam::OnFileEvent(m_dataPath, netseam::FileEvent::kDeleted);
    if (!m_dataPath.empty() && !platform::DeleteFile(m_dataPath) && platform::FileExists(m_dataPath))
      CDownloadList::AddPendingDelete(m_dataPath);
  }
}

void CDownload::CancelTask() {
  if (m_task) m_task->Cancel();
  m_task = nullptr;
}

void CDownload::Pause() {
  if (IsCompleted() || m_paused) return;
  Log.Message(MSG_NOTICE, "Download paused for %s.", GetDisplayName().c_str());
  Deactivate();
  m_paused = true;
}

void CDownload::Resume() {
  if (IsCompleted()) return;
  if (!m_paused) {
    if (!IsActive() && GetSourceCount() < 2) FindMoreSources();
    Activate();
    return;
  }
  Log.Message(MSG_NOTICE, "Download resumed for %s.", GetDisplayName().c_str());
  if (m_dataFile) ResetRetry();
  m_paused = false;
  m_fileError = false;
  m_lastProgress = platform::TickCount();
  m_trackerFailed = false;
  if (!m_hasInfoHash || DownloadList.CountActive(true) < CDownloadList::MaxActive())
    Activate();
  Bump();
  CloseUploadTransfers();
}

void CDownload::Boost() {
  if (!m_dataFile || m_boosted) return;
  Log.Message(MSG_NOTICE, "Download boosted for %s.", GetDisplayName().c_str());
  for (CDownloadTransfer* t : std::vector<CDownloadTransfer*>(m_transfers)) t->Boost();
  m_boosted = true;
  Bump();
}

void CDownload::SetShared(bool shared) {
  m_shared = shared;
  Bump();
}

bool CDownload::Rename(const std::string& name) {
  if (name == m_displayName) return false;
  m_displayName = name;
  Bump();
  return true;
}

void CDownload::Activate() {
  uint32_t now = platform::TickCount();
  m_activatedAt = now != 0 ? now : 1;  // 0 means inactive
  Bump();
}

void CDownload::Deactivate() {
  if (IsCompleted()) return;
  m_activatedAt = 0;
  if (m_hasInfoHash) {
    StopTracker();
    CloseUploadTransfers();
  }
  CloseTransfers();
  if (m_dataFile) m_dataFile->Close();
  Bump();
}

void CDownload::Remove(bool deleteCompletedFile) {
  CloseUploadTransfers();
  CloseTransfers();
  if (m_dataFile) m_dataFile->Close();
  CancelTask();
  if (!IsCompleted() || deleteCompletedFile) Log.Message(MSG_NOTICE, "Download removed for %s.", GetDisplayName().c_str());
  DeleteData(deleteCompletedFile);
  DeleteStateFiles(m_dataPath);
  if (IsCompleted()) DeleteStateFiles(CompletedStatePath());
  DownloadList.RemoveAndDestroy(this);
}

void CDownload::DeleteData(bool deleteCompletedFile) {
  if (deleteCompletedFile) DeleteWrittenFiles();
  // A completed download's data path names its content (moved, or the user's own when it seeds
  // from there): what of it is ours went with the record. A multi-file download's data file left
  // in the temporary folder goes with the download (see the destructor).
  if (IsCompleted()) return;
  if (m_dataFile && m_dataFile->GetSize() == 0) return;
  if (m_dataPath.empty()) return;
  netseam::OnFileEvent(m_dataPath, netseam::FileEvent::kDeleted);
  if (m_dataFile) {
    if (HasDownloadedData() && IsShiftHeld()) {
      platform::RenameReplace(m_dataPath, m_dataPath + ".aborted");
      return;
    }
  } else if (!deleteCompletedFile) {
    return;
  }
  if (!platform::DeleteFile(m_dataPath) && platform::FileExists(m_dataPath)) CDownloadList::AddPendingDelete(m_dataPath);
}

void CDownload::DeleteWrittenFiles() {
  // Uploads still serving one of them stop first, as for the data file.
  for (const CWrittenFiles::Entry& entry : m_written.Files())
    if (CWrittenFiles::IsSame(entry.path, entry.identity)) netseam::OnFileEvent(entry.path, netseam::FileEvent::kDeleted);
  for (const CWrittenFiles::Entry& left : m_written.DeleteAll())
    CDownloadList::AddPendingDelete(left.path, CWrittenFiles::IdentityText(left.identity));
}

void CDownload::NoteWrittenFile(const std::string& path) {
  if (m_written.AddFile(path)) Bump();
}

void CDownload::NoteMadeFolders(const std::vector<std::string>& folders) {
  if (folders.empty()) return;
  m_written.AddFolders(folders);
  Bump();
}

void CDownload::DeleteStateFiles(const std::string& dataPath) {
  StateSaver().Supersede(this);
  if (dataPath.empty()) return;
  platform::DeleteFile(dataPath + ".wd");
  // A left-over backup would bring the download back at the next start.
  platform::DeleteFile(dataPath + ".wd.sav");
}

void CDownload::KickStart(uint32_t now) {
  const uint32_t dropAfter = Settings.Torrent.PeerExchangePeriod * 60000u;
  for (CPeerSource* source = m_sourceHead; source;) {
    CPeerSource* next = source->m_next;
    if (!source->m_transfer) {
      bool farAhead = source->m_retryTime != 0 && static_cast<int32_t>(source->m_retryTime - now) > 0 &&
                      source->m_retryTime - now > dropAfter;
      if (farAhead) {
        RemoveSource(source, true, false);
      } else if (IsServingSeed() && static_cast<int64_t>(m_transfers.size()) >= Settings.Torrent.MaxPeers) {
        // a seed dials no more peers at once than it may keep
      } else if (!source->m_incoming && (source->m_retryTime == 0 || platform::TickReached(now, source->m_retryTime))) {
        // A source still waiting after a failure is left to its retry time: dialling it again
        // at once would repeat the failure on every cycle.
        if (CDownloadTransfer* transfer = CreateTransfer(source)) transfer->Initiate();
      }
    }
    source = next;
  }
  FindMoreSources();
}

void CDownload::RunTick() {
  const uint32_t now = platform::TickCount();
  // A check runs in every state: here for a finished, paused or waiting download; an active one
  // runs it in its own verification step below.
  if (IsFullCheckRunning() && (IsPaused() || !IsActive() || (!m_dataFile && !m_seeding))) VerifyStep(!m_dataFile);
  if (!IsPaused()) {
    // A finished download that serves its data dials the peers its trackers name, as a leecher
    // does: a seed behind a router that lets nobody in reaches its peers that way.
    const bool seedDials = IsServingSeed();
    const bool wantsData = !IsCompleted() && !IsFinished() && !(GetProgress() >= 1.0f && HasDownloadedData());
    if ((wantsData || seedDials) && !HasTransfers() && IsActive() && GetSourceCount() > 0 &&
        netseam::IsNetworkRunning())
      KickStart(now);

    if (m_fileError) {
      Pause();
    } else if (IsActive()) {
      if (!IsCompleted() && now - GetActivationTime() > kStarveAfterMs) {
        uint64_t k = std::min<uint64_t>((GetSourceCount() + 49) / 50, 9);
        if (m_hasInfoHash && now - m_lastProgress > (k + Settings.Downloads.StarveGiveUp) * kHourMs &&
            !DownloadList.HasRoomForActive()) {
          Deactivate();
          return;
        }
      }
      if (m_metadataFetch && m_metadataFetch->IsComplete()) {
        const std::string info = m_metadataFetch->Bytes();
        if (!AcceptMetadata(info)) return;
      }
      if (RunTorrentStep(now)) {
        if (m_seeding) {
          VerifyStep(true);
          StartNewTransfer(now);
        } else if (m_dataFile) {
          VerifyStep(false);
          if (m_dataFile->IsOpen() && GetVolumeRemaining() == 0 && AllWantedPiecesVerified()) {
            if (!m_task && WrittenFilesIntact()) OnDownloaded();  // a write-out under way ends first
          } else {
            StartNewTransfer(now);
            WriteOutStep();
          }
        } else if (!IsCompleted() && !IsTaskRunning()) {
          OnDownloaded();
        } else if (seedDials) {
          StartNewTransfer(now);
        }
      }
    } else if (!IsCompleted() && DownloadList.HasRoomForActive()) {
      Activate();
    }
  }
  FullCheckStep();

  if (static_cast<int32_t>(now - m_lastSave) > 0 && now - m_lastSave >= Settings.DOption.O16 &&
      !SaveStateInBackground()) {
    if (m_dataFile && m_dataFile->Flush()) m_lastSave = now;
    if (m_changeCounter != m_savedCounter) {
      SaveState(false);
      m_lastSave = now;
    }
  }
}

bool CDownload::SubmitData(uint64_t offset, const void* bytes, uint32_t length, std::unique_ptr<uint8_t[]>* owned) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  m_lastProgress = platform::TickCount();
  Bump();
  if (m_hasInfoHash)
    for (CDownloadTransfer* t : std::vector<CDownloadTransfer*>(m_transfers))
      if (t->m_protocol == CPeerSource::kProtocolBitTorrent) t->CancelRange(offset, length);
  if (!m_dataFile) return false;
  m_dataFile->SetPieceLength(m_pieceLength);
  if (m_dataFile->Write(offset, bytes, length, owned)) return true;
  // A block the full write queue refused stays missing and is asked for again; one that could
  // not be stored is reported (a queued one when its answer comes).
  if (length > 0 && m_dataFile->IsOpen() && m_dataFile->WriteFailed()) ReportWriteFailure(m_dataFile->LastCause());
  return false;
}

void CDownload::OnDownloaded() {
  Log.Message(MSG_NOTICE, "Download completed for %s.", GetDisplayName().c_str());
  m_completedAt = platform::TickCount();
  CloseTransfers();
  m_dataFile.reset();
  if (m_torrent.GetFileCount() > 1) {
    // Extracted files take over serving one by one; until then the data file serves. Files
    // written out before the download fetched more keep serving.
    if (m_content.IsEmpty()) m_content.Reset(m_torrent);
    m_content.SetFallback(m_dataPath);
  }
  CDownloadTask::Start(this, CDownloadTask::kMove);
  Bump();
}

void CDownload::OnTaskFinished(CDownloadTask* task) {
  m_task = nullptr;
  if (task->Kind() == CDownloadTask::kWriteOut) OnWriteOutFinished(*task);
  if (task->WasCancelled() || task->Kind() == CDownloadTask::kAllocate || task->Kind() == CDownloadTask::kWriteOut) return;
  const std::string oldPath = m_dataPath;
  if (task->Succeeded()) {
    m_dataPath = task->Path();
    if (task->Kind() == CDownloadTask::kMove) m_written.AddFile(m_dataPath);  // an extract's path is its data file
    Log.Message(MSG_NOTICE, "Download moved from %s to %s.", GetDisplayName().c_str(), m_dataPath.c_str());
  } else {
    Log.Message(MSG_ERROR, "Download can't move from %s to %s.", GetDisplayName().c_str(), task->TargetFolder().c_str());
    if (m_torrent.m_valid) {
      m_fileError = true;
      return;
    }
  }
  m_completed = true;
  m_completedAt = platform::TickCount();
  DeleteStateFiles(oldPath);
  if (!m_content.IsEmpty() && m_content.IsComplete()) {
    // Every file serves from the download folder: the data file holds nothing more.
    netseam::OnFileEvent(m_dataPath, netseam::FileEvent::kDeleted);
    if (platform::DeleteFile(m_dataPath) || !platform::FileExists(m_dataPath)) m_content.SetFallback(std::string());
  }
  RecordContent();
  SaveState(true);  // from now on the state file that brings a completed download back
  if (AllPiecesVerified() && !std::exchange(m_completeBeforeFetchingMore, false)) Announce(TrackerEvent::Completed);
  RemoveAllSources();
  Bump();
  if (AllPiecesVerified() && m_verdict == kVerdictNone && !m_dataFile && platform::EqualsNoCase(task->Path(), m_dataPath))
    m_verdict = kVerdictVerified;
}

bool CDownload::AcceptMetadata(const std::string& info) {
  if (!NeedsMetadata()) return false;
  // A torrent file made of the dictionary and the download's trackers (those of the magnet link),
  // so that the copy in the torrents folder opens like any other.
  const std::vector<std::vector<std::string>> tiers = m_trackerList.Tiers();
  auto text = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  std::string bytes = "d";
  if (!tiers.empty() && !tiers.front().empty()) {
    bytes += "8:announce" + text(tiers.front().front());
    bytes += "13:announce-listl";
    for (const std::vector<std::string>& tier : tiers) {
      bytes += "l";
      for (const std::string& url : tier) bytes += text(url);
      bytes += "e";
    }
    bytes += "e";
  }
  bytes += "4:info" + info + "e";
  CTorrentMeta torrent;
  torrent.m_raw.Add(bytes);
  m_metadataFetch.reset();
  if (!torrent.LoadBuffer(torrent.m_raw) || torrent.m_infoHash != m_infoHash) {
    Log.Message(MSG_ERROR, "The metadata of %s is not a torrent Brindle can open: it %s.", GetDisplayName().c_str(),
                torrent.GetError().empty() ? "does not match its info hash" : torrent.GetError().c_str());
    Pause();
    return false;
  }
  m_size = torrent.m_totalSize;
  m_displayName = torrent.m_name;
  SetTorrent(torrent);  // its trackers are the link's; the dictionary names none
  if (!tiers.empty()) m_trackerList.Add(tiers);
  Log.Message(MSG_NOTICE, "Received the metadata of %s: %u piece(s), %s.", GetDisplayName().c_str(), m_pieceCount,
              Settings.FormatVolume(m_size).c_str());
  // The peers already connected learn what they can now be asked for.
  for (CDownloadTransfer* t : std::vector<CDownloadTransfer*>(m_transfers)) t->OnMetadata();
  Bump();
  SaveState(true);
  return true;
}

bool CDownload::SetSeeding(const std::string& dataPath, CContentFiles files) {
  if (IsFinished() || IsCompleted() || dataPath == m_dataPath || !m_dataFile || m_dataFile->IsOpen()) return false;
  m_dataFile.reset();
  netseam::CreatePeerID(m_peerID);
  const uint32_t now = platform::TickCount();
  m_seeding = true;
  m_completed = true;
  m_completedAt = now;
  std::fill(m_pieceStates.begin(), m_pieceStates.end(), kPieceVerified);
  RecountPieces();
  if (!m_dataPath.empty()) {
    platform::DeleteFile(m_dataPath);
    platform::DeleteFile(m_dataPath + ".sd");
  }
  m_dataPath = dataPath;
  m_content = std::move(files);
  RecordContent();
  SaveState(true);
  m_trackerStarted = true;
  m_trackerAnswered = false;
  m_nextAnnounce = now + 30000;
  Announce(TrackerEvent::Started);
  return true;
}

namespace {

// Size and modification time (ns since the epoch) of a regular file.
bool ContentStamp(const std::string& path, uint64_t& size, int64_t& time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

} // namespace

void CDownload::RecordContent() {
  if (!ContentStamp(m_dataPath, m_contentSize, m_contentTime)) m_contentSize = 0, m_contentTime = 0;
  Bump();
}

std::string CDownload::CompletedStatePath() {
  const std::string dataPath = std::exchange(m_dataPath, std::string());
  GenerateDataPath();
  std::string base = std::exchange(m_dataPath, dataPath);
  return base;
}

void CDownload::ResumeCompleted() {
  uint64_t size = 0;
  int64_t time = 0;
  const std::string name = GetDisplayName();
  if (ServesFromContent()) {
    ResumeFromContent();
    return;
  }
  if (!ContentStamp(m_dataPath, size, time) || size != m_contentSize) {
    Log.Message(MSG_ERROR, "Download stopped for %s: its data \"%s\" is %s.", name.c_str(), m_dataPath.c_str(),
                platform::FileExists(m_dataPath) ? "no longer the size it had" : "missing");
    ResetPieceStates();  // nothing is offered that cannot be read
    m_fileError = true;
    return;
  }
  if (time == m_contentTime && AllWantedPiecesVerified()) {
    Log.Message(MSG_NOTICE, "Seeding %s from \"%s\": unchanged since it completed, no check needed.", name.c_str(),
                m_dataPath.c_str());
  } else {
    if (time != m_contentTime)
      Log.Message(MSG_NOTICE, "Checking %s: \"%s\" was changed since it completed.", name.c_str(), m_dataPath.c_str());
    else
      Log.Message(MSG_NOTICE, "Checking %s: its last check did not end.", name.c_str());
    m_contentTime = time;
    BeginFullCheck();  // reads the data where it is; damaged pieces are fetched again
  }
  Activate();
}

void CDownload::ResumeFromContent() {
  const std::string name = GetDisplayName();
  std::vector<size_t> changed;
  bool refetch = false;
  const auto& entries = m_content.Entries();
  for (size_t i = 0; i < entries.size() && i < m_torrent.m_files.size(); ++i) {
    const CContentFiles::Entry& entry = entries[i];
    const CTorrentFile& file = m_torrent.m_files[i];
    if (entry.padding || entry.size == 0 || file.m_skipped || (file.m_attributes & CTorrentFile::kAttrSymlink)) continue;
    if (entry.path.empty()) {
      // Complete means every file in place: one that never got there is not.
      Log.Message(MSG_ERROR, "%s is not complete: its file \"%s\" was never written; fetching it again.", name.c_str(),
                  file.m_path.c_str());
      refetch = true;
      continue;
    }
    uint64_t size = 0;
    int64_t time = 0;
    if (!CContentFiles::Stamp(entry.path, size, time) || size != entry.size) {
      Log.Message(MSG_ERROR, "%s is not complete: its file \"%s\" is %s; fetching it again.", name.c_str(),
                  entry.path.c_str(), platform::FileExists(entry.path) ? "no longer the size it had" : "missing");
      refetch = true;
      continue;
    }
    if (time != entry.time) changed.push_back(i);
  }
  if (!m_content.Fallback().empty() && !platform::FileExists(m_content.Fallback())) m_content.SetFallback(std::string());
  // Back to a download: the files that are not in place are fetched again (FetchMore forgets
  // those no longer as they were written, the changed ones too) and written out beside the others.
  if (refetch && FetchMore()) return;
  if (refetch) {
    ResetPieceStates();  // nothing is offered that cannot be read
    m_fileError = true;
    return;
  }
  if (!changed.empty() || !AllWantedPiecesVerified()) {
    for (size_t i : changed) m_content.Restamp(i);  // the check below proves its bytes or fails its pieces
    if (!changed.empty())
      Log.Message(MSG_NOTICE, "Checking %s: its files were changed since they were written.", name.c_str());
    else
      Log.Message(MSG_NOTICE, "Checking %s: its last check did not end.", name.c_str());
    BeginFullCheck();  // damaged pieces are fetched again
  } else {
    Log.Message(MSG_NOTICE, "Seeding %s from its files: unchanged since it completed, no check needed.", name.c_str());
  }
  Activate();
}

void CDownload::CheckWrittenFiles() {
  if (IsCompleted() || m_content.IsEmpty()) return;
  const auto& entries = m_content.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].path.empty() || m_content.IsIntact(i)) continue;
    // Named by the state but not there as written (a kill before its rename, or the user's
    // doing): its bytes are fetched again. A download that only waited for its extraction takes
    // its data file back for that.
    if (m_dataFile)
      ForgetChangedFile(i);
    else if (m_torrent.m_valid && !m_dataPath.empty() && FetchMore())
      return;
  }
}
