// A multi-file download writes each file out to the download folder while it still runs, as soon
// as every piece the file touches is verified, so that completion has only the files left over to
// extract. One write-out task at a time copies a file beside the transfers (the download goes on
// meanwhile); the download then serves the file from its place and reads it there for the checks
// of neighbouring pieces, the state file names it, and its range of the data file is released.
// A file that cannot be written out now (its name taken, no room, a failed copy) is left in the
// data file for the final extraction, which treats it as it always did.
#include <cstdint>

#include "downloads/Download.h"
#include "downloads/DownloadTask.h"
#include "downloads/StateSaver.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"

bool CDownload::IsTaskRunning() const { return m_task && m_task->Kind() != CDownloadTask::kWriteOut; }

bool CDownload::IsReadyToWriteOut(size_t index) const {
  if (!m_torrent.m_valid || index >= m_torrent.m_files.size() || m_torrent.m_files.size() < 2) return false;
  const CTorrentFile& file = m_torrent.m_files[index];
  // Empty files, padding, skipped files and links are the final extraction's.
  if (file.m_size == 0 || file.IsPadding() || file.m_skipped || (file.m_attributes & CTorrentFile::kAttrSymlink))
    return false;
  if (index < m_content.Entries().size() && !m_content.Entries()[index].path.empty()) return false;
  if (index < m_writeOutFailed.size() && m_writeOutFailed[index]) return false;
  if (m_pieceLength == 0) return false;
  // Every piece the file touches, also those it shares with its neighbours; the last ones first,
  // which a download in progress lacks more often.
  const uint64_t first = file.m_offset / m_pieceLength;
  for (uint64_t piece = (file.m_offset + file.m_size - 1) / m_pieceLength + 1; piece-- > first;)
    if (GetPieceState(static_cast<uint32_t>(piece)) != kPieceVerified) return false;
  return true;
}

void CDownload::WriteOutStep() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (m_task || !m_dataFile || !m_dataFile->IsOpen() || m_writeOutPass == m_verifyPass) return;
  if (!m_torrent.m_valid || m_torrent.m_files.size() < 2) return;
  m_writeOutPass = m_verifyPass;
  for (size_t index = 0; index < m_torrent.m_files.size(); ++index)
    if (IsReadyToWriteOut(index)) {
      CDownloadTask::StartWriteOut(this, index);
      return;
    }
}

bool CDownload::AdoptWrittenFile(size_t index, const std::string& target, const CWrittenFiles::Identity& copy,
                                 const std::string& dataPath, CStateSaver::Save& state) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (!m_dataFile || m_dataPath != dataPath || IsCompleted() || !IsReadyToWriteOut(index)) return false;
  return BeginPublish(index, target, copy, state);
}

bool CDownload::BeginPublish(size_t index, const std::string& target, const CWrittenFiles::Identity& copy,
                             CStateSaver::Save& state) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (!m_torrent.m_valid || index >= m_torrent.m_files.size() || copy.size != m_torrent.m_files[index].m_size)
    return false;
  const bool fresh = m_content.IsEmpty();
  if (fresh) m_content.Reset(m_torrent);
  if (m_dataFile) m_content.SetFallback(m_dataPath);  // the files not written out are read from the data file
  m_publishing = Publishing{index, target, copy, fresh};
  // Once the data file's range is released, only the state file knows where the bytes are: it
  // must say so before. The snapshot is taken now; the task writes it off the lock (a flush can
  // take seconds while the page cache holds much of the download), and older saves still on
  // their way never land after it.
  std::string base;
  state = CStateSaver::Save();
  state.owner = this;
  state.serial = StateSaver().Supersede(this);
  if (StateSnapshot(base, state.bytes)) {
    state.temporary = base + ".wd.sav";
    state.target = base + ".wd";
    return true;
  }
  EndPublish(false);
  return false;
}

bool CDownload::EndPublish(bool published) {
  if (!m_publishing) return false;
  const Publishing publishing = std::move(*m_publishing);
  m_publishing.reset();
  // Only the file as it was renamed: one changed in between is not ours to serve.
  // Once renamed it is ours, served or not: removing the download with its data deletes it.
  if (published) m_written.AddFile(publishing.target, publishing.copy);
  const bool served = published && m_content.SetPath(publishing.index, publishing.target, &publishing.copy.time);
  if (!served && publishing.fresh) m_content = CContentFiles();
  Bump();  // the next save names the file, or no longer does
  return served;
}

void CDownload::SerializeContent(platform::ArchiveWriter& ar) const {
  if (!m_publishing) {
    m_content.Serialize(ar);
    m_written.Serialize(ar);
    return;
  }
  CContentFiles content = m_content;
  content.Record(m_publishing->index, m_publishing->target, m_publishing->copy.size, m_publishing->copy.time);
  content.Serialize(ar);
  CWrittenFiles written = m_written;
  written.AddFile(m_publishing->target, m_publishing->copy);
  written.Serialize(ar);
}

void CDownload::OnWriteOutFinished(const CDownloadTask& task) {
  m_writeOutPass = m_verifyPass - 1;  // look again: other files may be ready meanwhile
  const size_t index = task.FileIndex();
  // Refused though the file was ready: not tried again (its name is taken, no room, a failed
  // copy). One no longer ready (a check reset its pieces, it was skipped) is tried when it is.
  if (task.Succeeded() || task.WasCancelled() || !IsReadyToWriteOut(index)) return;
  if (m_writeOutFailed.size() < m_torrent.m_files.size()) m_writeOutFailed.resize(m_torrent.m_files.size());
  m_writeOutFailed[index] = true;
}

bool CDownload::WrittenFilesIntact() {
  bool intact = true;
  for (size_t index = 0; index < m_content.Entries().size(); ++index)
    if (!m_content.Entries()[index].path.empty() && !m_content.IsIntact(index)) {
      ForgetChangedFile(index);  // its bytes are fetched again into the data file
      intact = false;
    }
  return intact;
}
