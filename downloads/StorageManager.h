#pragma once
// Shared file handles. One OS handle per path serves the download that writes a data file and the
// upload sides that read it. Writes far beyond a file's end are kept back (deferred) and committed
// in arrival order at the end of the transfer pump cycle or before the file is used otherwise, so
// that a block arriving early does not make the file system fill a huge gap at once.
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CStorageManager;

class CStorageFile {
 public:
  ~CStorageFile();
  CStorageFile(const CStorageFile&) = delete;
  CStorageFile& operator=(const CStorageFile&) = delete;

  const std::string& Path() const { return m_path; }
  bool IsWritable() const { return m_writable; }

  // Commits deferred writes and returns the descriptor; -1 when write access is required but the
  // file is read-only.
  int GetHandle(bool requireWrite);
  bool ReadAt(uint64_t offset, void* buffer, uint32_t length);
  // Reads the bytes from offset on into the parts one after another, in one call where it can.
  bool ReadAtV(uint64_t offset, const iovec* parts, size_t count);
  bool WriteAt(uint64_t offset, const void* bytes, uint32_t length);
  bool FlushToMedium();
  // Why the last read or write of this file failed (the system's text), for the log.
  std::string LastCause() const;
  // Drops one reference; at zero the file is closed and destroyed. With downgrade a file that
  // stays open is reopened read-only.
  void Release(bool downgrade);
  uint32_t References() const;
  uint32_t DeferredCount() const;

  static constexpr uint64_t kDeferDistance = 0x1400000;  // 20 MiB
  static constexpr uint32_t kMaxDeferred = 8;

 private:
  friend class CStorageManager;
  struct DeferredWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };

  CStorageFile(CStorageManager& owner, std::string path) : m_owner(owner), m_path(std::move(path)) {}
  bool OpenHandle(bool write, bool create);
  void CloseHandle();
  // Callers hold the manager lock.
  void CommitLocked();
  bool WriteNow(uint64_t offset, const void* bytes, size_t length);

  CStorageManager& m_owner;
  std::string m_path;
  int m_fd = -1;
  bool m_writable = false;
  uint64_t m_sizeSeen = 0;  // the file's size when last asked, or the end of a later write
  uint32_t m_references = 0;
  std::vector<DeferredWrite> m_deferred;
  std::string m_lastCause;  // guarded by the manager lock
};

class CStorageManager {
 public:
  static CStorageManager& Instance();

  // Opens (or shares) the file at path. write: read and write access; create: create or truncate.
  // Null on failure.
  CStorageFile* OpenShared(const std::string& path, bool write, bool create);
  // Commits the deferred writes of every file (end of each pump cycle).
  void CommitAll();
  // The open file for a path, or null (for the upload side and tests).
  CStorageFile* Find(const std::string& path);
  size_t OpenCount();

 private:
  friend class CStorageFile;
  CStorageManager() = default;

  std::recursive_mutex m_lock;
  std::map<std::string, std::unique_ptr<CStorageFile>> m_files;
  std::vector<CStorageFile*> m_deferredFiles;
};
