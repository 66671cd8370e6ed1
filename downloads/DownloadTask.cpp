#include "downloads/DownloadTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/FilePublisher.h"
#include "downloads/NetworkSeam.h"
#include "downloads/StateSaver.h"
#include "downloads/WrittenFiles.h"
#include "net/TransferLock.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {

// Splits a display name at its last "." (not a leading one) into safe base and extension, and
// keeps both short enough for a numbered candidate " (9)" and the temporary suffix of a copy
// within a 255-byte file name.
void SplitName(const std::string& name, std::string& base, std::string& ext) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    base = MakeSafeFileName(name);
    ext.clear();
  } else {
    base = MakeSafeFileName(name.substr(0, dot));
    ext = MakeSafeFileName(name.substr(dot));
  }
  constexpr size_t kRoom = CFilePublisher::kMaxTargetNameBytes - 4;
  if (ext.size() > kRoom / 2) {
    base += ext;
    ext.clear();
  }
  base = platform::CutBytes(base, kRoom - ext.size());
  // A name of dots alone would name the folder itself or its parent.
  if (base.find_first_not_of('.') == std::string::npos && ext.find_first_not_of('.') == std::string::npos)
    base = "_" + base;
}

std::mutex g_hookLock;
std::function<void(const std::atomic<bool>*)> g_afterChunk;  // guarded by g_hookLock
std::atomic<bool> g_hasHook{false};

void AfterChunk(const std::atomic<bool>* cancel) {
  if (!g_hasHook.load()) return;
  std::function<void(const std::atomic<bool>*)> hook;
  {
    std::lock_guard<std::mutex> hold(g_hookLock);
    hook = g_afterChunk;
  }
  if (hook) hook(cancel);
}

bool EndsWithTorrent(const std::string& path) {
  size_t dot = path.find_last_of('.');
  return dot != std::string::npos && dot >= 2 && platform::ToLowerAscii(path.substr(dot)) == ".torrent";
}

} // namespace

CDownloadTask* CDownloadTask::Start(CDownload* download, int kind) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  return Launch(new CDownloadTask(download, kind));
}

CDownloadTask* CDownloadTask::StartWriteOut(CDownload* download, size_t index) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  return Launch(new CDownloadTask(download, kWriteOut, index));
}

CDownloadTask* CDownloadTask::Launch(CDownloadTask* task) {
  CDownload* download = task->m_download;
  if (download->m_task) download->m_task->m_cancel->requested.store(true);
  download->EndPublish(false);  // the old task's copy, if any, is no longer the download's
  download->m_task = task;
  task->m_thread.Start([task] {
    task->Run();
    task->Finish();
  });
  return task;
}

CDownloadTask::CDownloadTask(CDownload* download, int kind, size_t file)
    : m_kind(kind), m_download(download), m_size(download->m_size), m_name(download->m_displayName),
      m_path(download->m_dataPath), m_targetFolder(Settings.General.DownloadPath.Get()), m_file(file) {
  if (m_kind == kMove && download->m_torrent.GetFileCount() > 1) m_kind = kExtract;
  if (m_kind == kExtract || m_kind == kWriteOut) {
    const std::vector<CTorrentFile>& files = download->m_torrent.m_files;
    if (m_kind == kExtract) {
      m_torrent = std::make_unique<CTorrentMeta>();
      m_torrent->CopyFrom(download->m_torrent);
    } else if (m_file < files.size()) {
      m_writeOut = files[m_file];  // one file: not the whole torrent for each
    }
    // Files written out before (while the download ran, or before it fetched more after it
    // completed) stay as they are, and the others go into the same folder.
    const auto& entries = download->m_content.Entries();
    m_written.assign(m_kind == kExtract ? files.size() : 0, false);
    for (size_t i = 0; i < entries.size() && i < files.size(); ++i) {
      if (entries[i].path.empty()) continue;
      if (i < m_written.size()) m_written[i] = true;
      const std::string tail = CFilePublisher::TargetIn(std::string(), files[i].m_path);
      if (entries[i].path.size() > tail.size() && entries[i].path.ends_with(tail)) {
        m_targetFolder = entries[i].path.substr(0, entries[i].path.size() - tail.size());
        if (m_kind == kWriteOut) break;
      }
    }
  }
  if (EndsWithTorrent(m_path)) {
    m_targetFolder = Settings.Torrent.TorrentPath.Get();
    platform::CreateFolders(m_targetFolder);
  }
}

void CDownloadTask::Cancel() {
  std::shared_ptr<CancelState> cancel = m_cancel;  // the task destroys itself while we wait
  cancel->requested.store(true);
  platform::RecursiveTimedLock& lock = TransferLock();
  int depth = lock.Depth();
  for (int i = 0; i < depth; ++i) lock.unlock();
  BRINDLE_CHECK_MAY_WAIT();  // the task needs the transfer lock to end
  bool ended = false;
  for (int poll = 0; poll < kCancelPolls && !ended; ++poll) ended = cancel->ended.Wait(100);
  if (!ended) Log.Message(MSG_DEBUG, "WARNING: Terminating %s thread.", "CDownloadTask");
  for (int i = 0; i < depth; ++i) lock.lock();
}

void CDownloadTask::Run() {
  const std::string downloadFolder = Settings.General.DownloadPath.Get();
  switch (m_kind) {
    case kAllocate:
      m_success = Allocate();
      break;
    case kMove:
    case kExtract:
    case kWriteOut: {
      bool (CDownloadTask::*work)() = m_kind == kMove      ? &CDownloadTask::Move
                                      : m_kind == kExtract ? &CDownloadTask::Extract
                                                           : &CDownloadTask::WriteOut;
      m_success = (this->*work)();
      if (!m_success && !Cancelled() && !m_notTaken && m_targetFolder != downloadFolder) {
        m_targetFolder = downloadFolder;
        m_success = (this->*work)();
      }
      break;
    }
  }
}

void CDownloadTask::Finish() {
  {
    platform::TimedHold hold(TransferLock());
    if (DownloadList.Contains(m_download) && m_download->m_task == this) m_download->OnTaskFinished(this);
    // Under the lock: the program's exit takes it before the pump and the list go away, so this
    // wake-up never reaches a closed descriptor.
    DownloadList.OnTaskEnded();
  }
  std::shared_ptr<CancelState> cancel = m_cancel;
  bool cancelled = cancel->requested.load();
  delete this;
  if (cancelled) cancel->ended.Set();
}

bool CDownloadTask::Allocate() {
  int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  bool ok = false;
  if (size == 0) {
    // Writing the last byte gives the file its full length without filling it.
    ok = m_size == 0 || ::pwrite(fd, "", 1, static_cast<off_t>(m_size - 1)) == 1;
  }
  ::close(fd);
  return ok;
}

bool CDownloadTask::Move() {
  std::string base, ext;
  SplitName(m_name, base, ext);
  // The uploads serving this file hear of the move under the lock: holders of the transfer lock never
  // wait for this thread, so taking it without a limit cannot deadlock.
  platform::TimedHold hold(TransferLock());
  netseam::OnFileEvent(m_path, netseam::FileEvent::kAboutToMove);
  bool flushed = false;
  for (int i = 0; i < 10; ++i) {
    std::string name = i == 0 ? base + ext : platform::Format("%s (%i)%s", base.c_str(), i, ext.c_str());
    std::string candidate = platform::JoinInside(m_targetFolder, name);
    Log.Message(MSG_DEBUG, "Moving \"%s\" to \"%s\"...", m_path.c_str(), candidate.c_str());
    if (platform::FileExists(candidate)) continue;
    platform::CreateFolders(m_targetFolder);
    if (!flushed) {
      // The rename publishes the file: its bytes must be on the medium before its name is.
      const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
      flushed = fd >= 0 && ::fdatasync(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (platform::RenameNoReplace(m_path, candidate)) {
      platform::SyncFolder(m_targetFolder);
      netseam::OnFileEvent(m_path, netseam::FileEvent::kMoved, candidate);
      m_path = candidate;
      return true;
    }
  }
  hold.Release();

  // Another file system: copy, then delete the data file.
  int source = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string target = platform::JoinInside(m_targetFolder, base + ext);
  Log.Message(MSG_DEBUG, "Copying \"%s\" to \"%s\"...", m_path.c_str(), target.c_str());
  bool copied = Copy(source, 0, target, m_size);
  ::close(source);
  if (!copied) return false;
  {
    platform::TimedHold relock(TransferLock());
    netseam::OnFileEvent(m_path, netseam::FileEvent::kMoved, target);
  }
  if (!platform::DeleteFile(m_path)) CDownloadList::AddPendingDelete(m_path);
  m_path = target;
  return true;
}

bool CDownloadTask::Extract() {
  int source = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  bool success = false;
  uint64_t toWrite = 0;
  for (size_t index = 0; index < m_torrent->m_files.size(); ++index)
    if (!m_written[index] && !m_torrent->m_files[index].IsPadding() && !m_torrent->m_files[index].m_skipped)
      toWrite += m_torrent->m_files[index].m_size;
  if (DownloadList.HasEnoughSpace(toWrite)) {
    // Done only when every file is in place: one that could not be written (its name taken, a
    // failed copy) must not leave the download saying it is complete.
    success = true;
    for (size_t index = 0; index < m_torrent->m_files.size() && !Cancelled(); ++index) {
      const CTorrentFile& file = m_torrent->m_files[index];
      if (m_written[index] || !IsExtracted(file)) continue;
      std::string target = CFilePublisher::TargetIn(m_targetFolder, file.m_path);
      if (target == m_targetFolder) continue;
      MakeFolders(target);
      Log.Message(MSG_DEBUG, "Extracting %s...", target.c_str());
      if (PublishCopy(source, index, file, target))
        m_written[index] = true;  // a second try in another folder leaves it where it is
      else
        success = false;
    }
    if (Cancelled()) success = false;
  }
  ::close(source);
  return success;
}

bool CDownloadTask::WriteOut() {
  const CTorrentFile& file = m_writeOut;
  if (file.m_size == 0 || !IsExtracted(file) || !DownloadList.HasEnoughSpace(file.m_size)) return false;
  const std::string target = CFilePublisher::TargetIn(m_targetFolder, file.m_path);
  if (target == m_targetFolder) return false;
  const int source = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  MakeFolders(target);
  Log.Message(MSG_DEBUG, "Extracting %s...", target.c_str());
  const bool served = PublishCopy(source, m_file, file, target);
  ::close(source);
  return served;
}

bool CDownloadTask::PublishCopy(int source, size_t index, const CTorrentFile& file, const std::string& target) {
  const std::string temporary = CFilePublisher::TemporaryOf(target);
  if (!CopyToTemporary(source, file.m_offset, target, file.m_size, &m_cancel->requested)) return false;
  ApplyAttributes(file, temporary);
  // The rename keeps the copy's identity (device, inode, size, modification time): the state
  // file can name the file as it will be before it is there. Named first, a kill after the
  // rename never leaves a file of ours that the next run does not know (and so may not replace);
  // named but not there, it is fetched again.
  CWrittenFiles::Identity copy;
  CStateSaver::Save state;
  bool begun = false;
  if (CWrittenFiles::Identify(temporary, copy)) {
    platform::TimedHold hold(TransferLock());
    if (StillOurs() && !Cancelled())
      begun = m_kind == kWriteOut ? m_download->AdoptWrittenFile(index, target, copy, m_path, state)
                                  : m_download->BeginPublish(index, target, copy, state);
  }
  // Not taken (the download stopped, changed or went on without it): the copy is ours alone,
  // and another folder would not change that.
  m_notTaken = !begun;
  bool published = false;
  if (begun && StateSaver().PublishNow(state)) published = CFilePublisher::Publish(target);
  CFilePublisher::Discard(target);  // a copy not published
  bool served = false;
  {
    platform::TimedHold hold(TransferLock());
    if (begun && StillOurs()) served = m_download->EndPublish(published);
  }
  if (published && !served && CWrittenFiles::IsSame(target, copy))
    ::unlink(target.c_str());  // ours, just made, and nothing serves from it
  if (!served) return false;
  // The state file names the file: its range of the data file can go, so that the content
  // never needs much more than its size on disk.
  const int punch = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (punch >= 0) {
    ::fallocate(punch, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file.m_offset),
                static_cast<off_t>(file.m_size));
    ::close(punch);
  }
  return true;
}

bool CDownloadTask::StillOurs() const {
  return DownloadList.Contains(m_download) && m_download->m_task == this;
}

void CDownloadTask::MakeFolders(const std::string& target) {
  std::vector<std::string> made;
  CWrittenFiles::MakeFolders(m_targetFolder, platform::FolderOf(target), made);
  if (made.empty()) return;
  // Told at once: a copy that fails afterwards leaves them, and they are still ours.
  platform::TimedHold hold(TransferLock());
  if (StillOurs()) m_download->NoteMadeFolders(made);
}

bool CDownloadTask::IsExtracted(const CTorrentFile& file) {
  if (file.IsPadding() || file.m_skipped) return false;
  if (file.m_attributes & CTorrentFile::kAttrSymlink) {
    // A link target is not part of the data; a link made from outside input could point anywhere.
    Log.Message(MSG_NOTICE, "Not creating \"%s\": it is a symbolic link in the torrent.", file.m_path.c_str());
    return false;
  }
  return true;
}

void CDownloadTask::ApplyAttributes(const CTorrentFile& file, const std::string& target) {
  if (!(file.m_attributes & CTorrentFile::kAttrExecutable)) return;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) ::chmod(target.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
}

void CDownloadTask::SetAfterChunk(std::function<void(const std::atomic<bool>*)> hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_afterChunk = std::move(hook);
  g_hasHook.store(static_cast<bool>(g_afterChunk));
}

bool CDownloadTask::CopyRange(int source, uint64_t offset, const std::string& target, uint64_t length,
                              const std::atomic<bool>* cancel) {
  return CopyToTemporary(source, offset, target, length, cancel) && CFilePublisher::Publish(target);
}

bool CDownloadTask::CopyToTemporary(int source, uint64_t offset, const std::string& target, uint64_t length,
                                    const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel && cancel->load(); };
  if (CFilePublisher::IsTaken(target)) return false;  // the rename would refuse it: no copy for nothing
  int out = CFilePublisher::CreateTemporary(target);
  if (out < 0) {
    Log.Message(MSG_DEBUG, "Copying to \"%s\" failed: %s", target.c_str(), platform::ErrorText(errno).c_str());
    return false;
  }
  // The kernel copies between the files itself where it can (no pass through our memory);
  // otherwise, or once it refuses, the bytes go through a buffer.
  bool kernelCopy = true;
  std::vector<char> buffer;
  while (length > 0) {
    auto started = std::chrono::steady_clock::now();
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk));
    ssize_t got = -1;
    if (kernelCopy) {
      loff_t from = static_cast<loff_t>(offset);
      do got = ::copy_file_range(source, &from, out, nullptr, want, 0);
      while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
      } else if (got <= 0) {
        Log.Message(MSG_DEBUG, "Copying to \"%s\" failed: %s", target.c_str(),
                    got < 0 ? platform::ErrorText(errno).c_str() : "end of file");
        break;
      }
    }
    if (!kernelCopy) {
      if (buffer.empty()) buffer.resize(std::min<uint64_t>(kCopyChunk, std::max<uint64_t>(length, 1)));
      want = std::min(want, buffer.size());
      do got = ::pread(source, buffer.data(), want, static_cast<off_t>(offset));
      while (got < 0 && errno == EINTR);
      if (got <= 0) {
        Log.Message(MSG_DEBUG, "Copying to \"%s\" failed: %s", target.c_str(),
                    got < 0 ? platform::ErrorText(errno).c_str() : "end of file");
        break;
      }
      platform::IoResult written = platform::WriteAll(out, buffer.data(), static_cast<size_t>(got));
      if (!written) {
        Log.Message(MSG_DEBUG, "Copying to \"%s\" failed: %s", target.c_str(), written.Cause().c_str());
        break;
      }
    }
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
    AfterChunk(cancel);
    if (cancelled()) break;
    // Leave the machine some room between chunks.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    platform::SleepMs(took > 99 ? 50 : static_cast<uint32_t>(took / 2));
    if (cancelled()) break;
  }
  // Flushed before it is published: a crash must not leave a name whose bytes never arrived.
  bool ok = length == 0 && ::fdatasync(out) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok) CFilePublisher::Discard(target);
  return ok;
}
