/*
 * Keeps the ordered list of upload queues in memory and turns it into the bytes of one archive
 * file and back. Loading parses into a separate list and takes it over only when every record was
 * read; otherwise a table chosen by line speed fills the list, which is then saved. The methods
 * that touch the list share one recursive mutex, since loading calls others that lock it again.
 * Settings must be filled in before loading, because both the file path and the line speed come
 * from them.
 */
#include "peer/UploadQueues.h"

#include <optional>

#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"

CUploadQueues UploadQueues;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kTenMiB = 10485760;

// One default queue; what it does not name keeps the record defaults.
struct DefaultQueue {
  const char* name;
  bool partialOnly;
  // A bit mask, not a protocol number: 8 is bit 3 and admits protocol 3, 16 admits protocol 4, and
  // 0 admits every protocol.
  uint32_t protocols;
  uint64_t minSize;
  uint64_t maxSize;
  uint32_t capacity;
  uint32_t minTransfers;
  uint32_t maxTransfers;
  uint32_t points;
  uint32_t rotateSeconds;  // 0: not rotated
};

constexpr uint64_t kAny = CUploadQueue::kNoMaximum;

// By line speed, in list order.
const DefaultQueue kSlowest[] = {
    {"eDonkey Core", false, 8, 0, kAny, 500, 1, 2, 20, 1800},
    {"Queue", false, 16, 0, kAny, 5, 1, 2, 30, 1200},
};
const DefaultQueue kSlow[] = {
    {"eDonkey Core", false, 8, 0, kAny, 500, 1, 4, 20, 1800},
    {"Partial Files", true, 16, 0, kAny, 8, 1, 4, 20, 1200},
    {"Complete Files", false, 16, 0, kAny, 8, 1, 4, 15, 1200},
};
// The two size ranges meet without overlap: small ends at 10485759 bytes and large begins at
// 10485760.
const DefaultQueue kMedium[] = {
    {"eDonkey Core", false, 8, 0, kAny, 2000, 2, 5, 30, 600},
    {"Partial Files", true, 16, 0, kAny, 20, 2, 5, 50, 300},
    {"Small Files", false, 16, 0, kTenMiB - 1, 10, 1, 4, 10, 0},
    {"Large Files", false, 16, kTenMiB, kAny, 10, 1, 4, 10, 3600},
};
const DefaultQueue kFast[] = {
    {"eDonkey Core", false, 8, 0, kAny, 2000, 2, 5, 30, 600},
    {"Partial Files", true, 16, 0, kAny, 20, 2, 5, 50, 300},
    {"Small Files", false, 16, 0, kMiB, 8, 1, 5, 10, 0},
    {"Medium Files", false, 16, kMiB + 1, kTenMiB - 1, 8, 1, 5, 10, 0},
    {"Large Files", false, 16, kTenMiB, kAny, 10, 1, 5, 10, 3600},
};
const DefaultQueue kFastest[] = {
    {"eDonkey Partials", true, 8, 0, kAny, 2000, 2, 5, 30, 600},
    {"eDonkey Core", false, 8, 0, kAny, 2000, 1, 5, 20, 600},
    {"Partial Files", true, 16, 0, kAny, 20, 2, 5, 50, 300},
    {"Small Files", false, 0, 0, kMiB, 10, 1, 5, 10, 0},
    {"Medium Files", false, 16, kMiB + 1, kTenMiB - 1, 10, 1, 5, 10, 0},
    {"Large Files", false, 16, kTenMiB, kAny, 10, 2, 5, 20, 3600},
};

// The smallest record a file can hold: three empty strings, two sizes and ten numbers.
constexpr uint64_t kMinRecordBytes = 3 * 4 + 2 * 8 + 10 * 4;

} // namespace

std::string CUploadQueues::FilePath() { return Settings.UserPath.Get() + "/Data/UploadQueues.dat"; }

bool CUploadQueues::Parse(const std::string& bytes, std::vector<std::unique_ptr<CUploadQueue>>& queues) {
  platform::ArchiveReader ar(bytes);
  uint32_t version = 0, count = 0;
  if (!ar.U32(version) || version < kOldestFileVersion || !ar.Count(count)) return false;
  // Checked before the loop allocates anything: a record takes at least 12 + 16 + 40 = 68 bytes,
  // so a damaged count cannot ask for more queues than the data could hold.
  if (!ar.CountFits(count, kMinRecordBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto queue = std::make_unique<CUploadQueue>();
    if (!queue->Serialize(ar, version)) return false;
    queues.push_back(std::move(queue));
  }
  // A well-formed file with no queues counts as unusable too, so loading it brings the defaults
  // back.
  return !queues.empty();
}

bool CUploadQueues::Load() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Both built-in queues are set up before the file is read, so they are ready whichever way
  // loading ends.
  m_torrentQueue = CUploadQueue(std::string(LoadStringRes(65008)));
  m_completedQueue = CUploadQueue(std::string(LoadStringRes(65009)));
  m_completedQueue.m_reward = 0;

  std::vector<std::unique_ptr<CUploadQueue>> queues;
  std::optional<std::string> bytes = platform::ReadWholeFile(FilePath(), kMaxFileBytes);
  if (bytes && Parse(*bytes, queues)) {
    m_queues = std::move(queues);
    return true;
  }
  CreateDefaults(Settings.Connection.Speed);
  Save();
  return false;
}

bool CUploadQueues::Save() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  platform::ArchiveWriter ar;
  ar.U32(kFileVersion);
  ar.Count(static_cast<uint32_t>(m_queues.size()));
  for (const auto& queue : m_queues) queue->Serialize(ar);
  const std::string path = FilePath();
  platform::CreateFolders(platform::FolderOf(path));
  return platform::WriteFileAtomicIfChanged(path, ar.Data());
}

// The returned pointer stays owned by the list. Each queue has its own heap allocation, so later
// insertions do not move it, but clearing or reloading the list destroys it.
CUploadQueue* CUploadQueues::CreateQueue(const std::string& name, bool front) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto queue = std::make_unique<CUploadQueue>(name);
  queue->m_enabled = !front;
  CUploadQueue* created = queue.get();
  m_queues.insert(front ? m_queues.begin() : m_queues.end(), std::move(queue));
  return created;
}

void CUploadQueues::Clear() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_queues.clear();
}

void CUploadQueues::CreateDefaults(uint32_t speed) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Clear();
  // Taking the table by reference to its array type keeps its length, which differs from table to
  // table, for the range loop.
  auto make = [this](const auto& table) {
    for (const DefaultQueue& d : table) {
      CUploadQueue* q = CreateQueue(d.name, false);
      q->m_partialOnly = d.partialOnly;
      q->m_protocols = d.protocols;
      q->m_minSize = d.minSize;
      q->m_maxSize = d.maxSize;
      q->m_capacity = d.capacity;
      q->m_minTransfers = d.minTransfers;
      q->m_maxTransfers = d.maxTransfers;
      q->m_bandwidthPoints = d.points;
      q->m_rotate = d.rotateSeconds != 0;
      // A table value of 0 leaves the record's default of 300 seconds in place, with rotation off.
      if (q->m_rotate) q->m_rotateTime = d.rotateSeconds;
    }
  };
  // Each limit belongs to the slower table: 120 still gets three queues, 121 gets four.
  if (speed <= 40)
    make(kSlowest);
  else if (speed <= 120)
    make(kSlow);
  else if (speed <= 200)
    make(kMedium);
  else if (speed <= 800)
    make(kFast);
  else
    make(kFastest);
}

size_t CUploadQueues::GetCount() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_queues.size();
}

// Callers can go on reading the copies after the lock is released, whatever then happens to the
// list.
std::vector<CUploadQueue> CUploadQueues::Snapshot() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  std::vector<CUploadQueue> copies;
  for (const auto& queue : m_queues) copies.push_back(*queue);
  return copies;
}
