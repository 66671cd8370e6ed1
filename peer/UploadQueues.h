#pragma once
// The set of upload queues and its file "<user folder>/Data/UploadQueues.dat". Loaded at start-up
// and saved at exit; when the file is missing or cannot be used, default queues chosen by the line
// speed (Connection.Speed) are made and written at once. Every operation holds the upload-queue
// lock, which is taken inside the transfer lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/UploadQueue.h"

class CUploadQueues {
 public:
  static constexpr uint32_t kFileVersion = 4;
  static constexpr uint32_t kOldestFileVersion = 2;
  // The file holds a handful of small records; anything larger is not a queue file.
  static constexpr uint64_t kMaxFileBytes = 1048576;

  CUploadQueues() = default;
  CUploadQueues(const CUploadQueues&) = delete;
  CUploadQueues& operator=(const CUploadQueues&) = delete;

  // Reads the file; true when it held queues. Otherwise the defaults replace the list and are
  // written to the file.
  bool Load();
  // Writes every queue in list order (to a temporary file, flushed, then renamed over the file).
  bool Save();
  // A queue with the record defaults, appended; at the head of the list and disabled when `front`.
  CUploadQueue* CreateQueue(const std::string& name, bool front);
  void Clear();
  // Replaces the list with the default queues for the line speed in kbit/s.
  void CreateDefaults(uint32_t speed);

  size_t GetCount() const;
  // Copies of the queues in list order.
  std::vector<CUploadQueue> Snapshot() const;
  // The two built-in queues, not in the list and not stored.
  const CUploadQueue& TorrentQueue() const { return m_torrentQueue; }
  const CUploadQueue& CompletedQueue() const { return m_completedQueue; }

  std::recursive_mutex& Lock() { return m_lock; }

  static std::string FilePath();

 private:
  // The queues of a file's bytes; false when they are not a usable queue file.
  static bool Parse(const std::string& bytes, std::vector<std::unique_ptr<CUploadQueue>>& queues);

  mutable std::recursive_mutex m_lock;
  CUploadQueue m_torrentQueue;
  CUploadQueue m_completedQueue;
  std::vector<std::unique_ptr<CUploadQueue>> m_queues;
};

extern CUploadQueues UploadQueues;
