/*
 * Shares one open descriptor per path among its users and holds back writes that lie far past the
 * end of a file. OpenShared hands out a raw pointer and counts a reference, which the user gives
 * back with Release; the last Release destroys the object. Held-back writes sit in each file's
 * m_deferred, and m_deferredFiles lists the files CommitAll has to visit. The manager's single
 * recursive lock covers the map, that list and the state of the files, so methods that take it can
 * call each other.
 */
#include "downloads/StorageManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/MessageLog.h"
#include "platform/FileIO.h"

CStorageFile::~CStorageFile() { CloseHandle(); }

bool CStorageFile::OpenHandle(bool write, bool create) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // Truncates only on request: the reopenings for a change of access pass create as false and keep
  // the content.
  if (create) flags |= O_CREAT | O_TRUNC;
  m_fd = ::open(m_path.c_str(), flags, 0644);
  m_writable = m_fd >= 0 && write;
  if (m_fd >= 0) {
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // never a folder or a device
      CloseHandle();
      return false;
    }
    // Starting point for WriteAt's test of how far a write lies beyond the end.
    m_sizeSeen = static_cast<uint64_t>(st.st_size);
  }
  return m_fd >= 0;
}

void CStorageFile::CloseHandle() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_writable = false;
}

bool CStorageFile::WriteNow(uint64_t offset, const void* bytes, size_t length) {
  platform::IoResult result = platform::WriteAllAt(m_fd, bytes, length, offset);
  if (!result) m_lastCause = result.Cause();
  return result.ok;
}

// Writes in arrival order, so where two deferred writes overlap the later one wins. It leaves
// m_deferredFiles alone, which lets CommitAll call it while walking that list; a file listed with
// nothing deferred is simply passed over.
void CStorageFile::CommitLocked() {
  if (m_deferred.empty() || m_fd < 0 || !m_writable) return;
  for (DeferredWrite& entry : m_deferred) {
    Log.Message(MSG_TRACE, "Committing deferred write of %lu bytes at %lli", static_cast<unsigned long>(entry.bytes.size()),
               static_cast<long long>(entry.offset));
    if (!WriteNow(entry.offset, entry.bytes.data(), entry.bytes.size()))  // the writer has moved on: only logged
      Log.Message(MSG_DEBUG, "Deferred write to \"%s\" failed: %s", m_path.c_str(), m_lastCause.c_str());
  }
  m_deferred.clear();
  Log.Message(MSG_TRACE, "Commit finished");
}

// The deferred bytes go out first so that whoever uses the raw descriptor finds them in the file.
// The descriptor still belongs to this object, and a change of access closes and reopens it, so a
// caller should ask again rather than keep the number.
int CStorageFile::GetHandle(bool requireWrite) {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  if (requireWrite && !m_writable) return -1;
  CommitLocked();
  return m_fd;
}

bool CStorageFile::ReadAt(uint64_t offset, void* buffer, uint32_t length) {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  if (m_fd < 0) return false;
  // Without this a read could miss bytes for which WriteAt has already reported success.
  CommitLocked();
  platform::IoResult result = platform::ReadAllAt(m_fd, buffer, length, offset);
  if (!result) m_lastCause = result.Cause();
  return result.ok;
}

bool CStorageFile::ReadAtV(uint64_t offset, const iovec* parts, size_t count) {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  if (m_fd < 0) return false;
  CommitLocked();
  platform::IoResult result = platform::ReadAllAtV(m_fd, parts, count, offset);
  if (!result) m_lastCause = result.Cause();
  return result.ok;
}

std::string CStorageFile::LastCause() const {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  return m_lastCause;
}

// True means written or accepted for later; a deferred write that fails at commit is only logged.
// With a known size of 1,000,000 and a distance of 20,971,520, a write at 21,971,520 goes straight
// to the file and one at 21,971,521 is deferred.
bool CStorageFile::WriteAt(uint64_t offset, const void* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  if (m_fd < 0 || !m_writable) return false;
  // The size last seen only grows while we hold the file, so the file is asked only when the
  // write might lie far beyond it.
  if (offset > kDeferDistance && offset - kDeferDistance > m_sizeSeen) {
    struct stat st;
    // Committed deferred writes don't raise m_sizeSeen, so the file may have grown well past it.
    if (::fstat(m_fd, &st) == 0) m_sizeSeen = static_cast<uint64_t>(st.st_size);
    if (offset - kDeferDistance > m_sizeSeen) {
      auto& list = m_owner.m_deferredFiles;
      if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
      // With eight writes waiting, those are committed first and the new one starts the next
      // batch, so the list stays at eight at most.
      if (m_deferred.size() >= kMaxDeferred) CommitLocked();
      const uint8_t* p = static_cast<const uint8_t*>(bytes);
      // Copies the bytes, since the caller may reuse its buffer as soon as this returns.
      m_deferred.push_back(DeferredWrite{offset, std::vector<uint8_t>(p, p + length)});
      Log.Message(MSG_TRACE, "Deferred write of %lli bytes at %lli", static_cast<long long>(length),
                 static_cast<long long>(offset));
      return true;
    }
  }
  if (!WriteNow(offset, bytes, length)) return false;
  m_sizeSeen = std::max(m_sizeSeen, offset + length);
  return true;
}

bool CStorageFile::FlushToMedium() {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  if (m_fd < 0) return false;
  // fdatasync covers only what has been handed to the system, so the deferred bytes must be
  // written before it.
  CommitLocked();
  return ::fdatasync(m_fd) == 0;
}

uint32_t CStorageFile::References() const {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  return m_references;
}

uint32_t CStorageFile::DeferredCount() const {
  std::lock_guard<std::recursive_mutex> hold(m_owner.m_lock);
  return static_cast<uint32_t>(m_deferred.size());
}

void CStorageFile::Release(bool downgrade) {
  // Kept in a local because the object may be gone before the function ends, while the lock guard
  // still has to unlock the manager's mutex.
  CStorageManager& owner = m_owner;
  std::lock_guard<std::recursive_mutex> hold(owner.m_lock);
  if (m_references > 0) --m_references;
  if (m_references == 0) {
    auto& list = owner.m_deferredFiles;
    // CommitAll would otherwise follow a pointer to a destroyed file.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // The destructor closes the handle without committing, so this is the last chance for the
    // deferred bytes.
    CommitLocked();
    // A copy, as m_path dies with the object while erase is still working with its key.
    std::string key = m_path;
    owner.m_files.erase(key);  // destroys this object and closes its handle
    return;
  }
  if (downgrade && m_writable) {
    // Has to precede the reopening: CommitLocked writes nothing once the file is read-only. The
    // other holders share this object and lose write access too.
    CommitLocked();
    CloseHandle();
    OpenHandle(false, false);
  }
}

CStorageManager& CStorageManager::Instance() {
  static CStorageManager manager;
  return manager;
}

CStorageFile* CStorageManager::OpenShared(const std::string& path, bool write, bool create) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto found = m_files.find(path);
  CStorageFile* file;
  if (found == m_files.end()) {
    // Built with new because the constructor is private and open to this class as a friend, which
    // std::make_unique is not. If opening fails, the object is dropped before it reaches the map.
    std::unique_ptr<CStorageFile> made(new CStorageFile(*this, path));
    if (!made->OpenHandle(write, create)) return nullptr;
    file = made.get();
    m_files.emplace(path, std::move(made));
  } else {
    file = found->second.get();
    if (write && !file->m_writable) {
      file->CommitLocked();
      file->CloseHandle();
      if (!file->OpenHandle(true, false)) {
        // The upgrade failed, so the file is reopened read-only for those who already hold it; the
        // caller gets null and no reference is counted.
        file->OpenHandle(false, false);
        return nullptr;
      }
    }
  }
  ++file->m_references;
  return file;
}

void CStorageManager::CommitAll() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  for (CStorageFile* file : m_deferredFiles) file->CommitLocked();
  m_deferredFiles.clear();
}

// Counts no reference, so the pointer is good only as long as some holder has not yet released the
// file.
CStorageFile* CStorageManager::Find(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto found = m_files.find(path);
  return found == m_files.end() ? nullptr : found->second.get();
}

size_t CStorageManager::OpenCount() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_files.size();
}
