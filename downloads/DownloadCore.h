#pragma once
// The innermost layer of a download: its identity and naming. A download is built as a chain of
// layers, each adding fields and operations: core, sources, transfers, storage, torrent link,
// verifier, and the final CDownload.
#include <cstdint>
#include <string>

#include "meta/SHA1.h"

namespace platform {
class ArchiveReader;
class ArchiveWriter;
}
class CDownloadTask;

class CDownloadCore {
 public:
  // The size of a download whose size is not known.
  static constexpr uint64_t kUnknownSize = 0xFFFFFFFFull;

  CDownloadCore() = default;
  virtual ~CDownloadCore() = default;
  CDownloadCore(const CDownloadCore&) = delete;
  CDownloadCore& operator=(const CDownloadCore&) = delete;

  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Remove(bool deleteCompletedFile) = 0;
  virtual void Boost() = 0;
  virtual bool IsPaused() const = 0;
  virtual bool IsFinished() const = 0;
  virtual bool IsCompleted() const = 0;
  virtual bool IsTaskRunning() const { return m_task != nullptr; }
  // The state file record of this layer; each layer writes (reads) the inner layers' first.
  virtual void Serialize(platform::ArchiveWriter& ar) const;
  virtual bool Serialize(platform::ArchiveReader& ar, uint32_t version);

  // The name shown for the download: the display name, else "sha1:" and the Base32 content hash,
  // else "Unknown File".
  std::string GetDisplayName() const;
  bool HasKnownSize() const { return m_size != kUnknownSize; }
  void Bump() { ++m_changeCounter; }

  uint32_t m_changeCounter = 1;
  std::string m_displayName;
  std::string m_dataPath;  // the state file is this path + ".wd"
  uint64_t m_size = kUnknownSize;
  bool m_hasSHA1 = false;
  SHA1Hash m_sha1{};
  bool m_sha1Trusted = false;
  bool m_hasInfoHash = false;
  SHA1Hash m_infoHash{};
  bool m_infoHashTrusted = false;
  CDownloadTask* m_task = nullptr;
};
