#include "downloads/SeedingWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/ContentPieceSource.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/NetworkSeam.h"
#include "downloads/PieceCheck.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "platform/Tick.h"

struct CSeedingWorker::State {
  std::string torrentPath;
  CTorrentMeta meta;
  Observer observer;
  std::atomic<bool> cancel{false};
  std::atomic<Status> status{Status::NotStarted};
  std::atomic<uint32_t> progress{0};

  mutable std::mutex lock;  // guards the texts below
  std::string message;
  std::string name;
  std::string dataPath;

  void SetMessage(std::string text) {
    std::lock_guard<std::mutex> hold(lock);
    message = std::move(text);
  }
  void SetDataPath(std::string path) {
    std::lock_guard<std::mutex> hold(lock);
    dataPath = std::move(path);
  }
  void Notify(Notice notice) {
    if (observer) observer(notice);
  }
};

namespace {

using State = CSeedingWorker::State;

// An entry's path as the user reads it.
std::string ShownPath(std::string_view entryPath) {
  std::string shown(entryPath);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

std::string NotFoundMessage(const CTorrentFile& entry) {
  return platform::Format("This torrent includes the file \"%s\", but can not be found.", ShownPath(entry.m_path).c_str());
}

std::string ErrorInFileMessage(const std::string& shownPath) {
  return platform::Format("An error was detected in the file \"%s\".", shownPath.c_str());
}

std::string AlreadyListedMessage(const CTorrentMeta& meta) {
  return platform::Format("The torrent \"%s\" is already on the download list.", meta.m_name.c_str());
}

std::string UnknownErrorMessage(const CTorrentMeta& meta) {
  return platform::Format("An unknown error occurred while trying to seed \"%s\".", meta.m_name.c_str());
}

// Whether the download list holds this torrent already: by its info hash, or by the content hash
// it names (which the list would match it by when adding it). Hold the transfer lock.
bool AlreadyListed(const CTorrentMeta& meta) {
  return DownloadList.FindByInfoHash(meta.m_infoHash) != nullptr ||
         (meta.m_hasSHA1 && DownloadList.FindByContentHash(meta.m_sha1) != nullptr);
}

// Opens a regular file for reading; -1 for anything else (a folder, a pipe that would block).
int OpenRegularFile(const std::string& path, uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Reads until `want` bytes or the end of the file; the count, or -1 on an error (its cause then
// in cause).
ssize_t ReadUpTo(int fd, char* buffer, size_t want, std::string& cause) {
  platform::IoResult result = platform::ReadAll(fd, buffer, want);
  if (!result && result.error != 0) {
    cause = result.Cause();
    return -1;
  }
  return static_cast<ssize_t>(result.done);
}

// Hashes a torrent's bytes fed in order, across chunk and file boundaries, and compares every
// piece with its table entry as soon as it is complete.
class PieceStream {
 public:
  explicit PieceStream(const CTorrentMeta& meta) : m_meta(meta) { m_left = PieceSize(0); }

  // False at the first mismatch, and for any byte beyond the last piece.
  bool Feed(const char* data, size_t length) {
    while (length > 0) {
      if (m_piece >= m_meta.m_pieceCount) return false;
      size_t part = static_cast<size_t>(std::min<uint64_t>(length, m_left));
      m_sha.Add(data, part);
      data += part;
      length -= part;
      m_left -= part;
      if (m_left == 0) {
        if (!PieceMatches()) return false;
        ++m_piece;
        m_sha.Reset();
        if (m_piece < m_meta.m_pieceCount) m_left = PieceSize(m_piece);
      }
    }
    return true;
  }

  // True when every piece was complete and matched.
  bool Finish() const { return m_piece == m_meta.m_pieceCount; }

 private:
  uint64_t PieceSize(uint32_t piece) const {
    uint64_t start = uint64_t{piece} * m_meta.m_pieceLength;
    return std::min<uint64_t>(m_meta.m_pieceLength, m_meta.m_totalSize - start);
  }

  bool PieceMatches() {
    SHA1Hash digest = m_sha.GetHash();
    return std::memcmp(digest.data(), m_meta.GetPieceHash(m_piece), 20) == 0;
  }

  const CTorrentMeta& m_meta;
  uint32_t m_piece = 0;
  uint64_t m_left = 0;
  CSHA1 m_sha;
};

// One run of the worker thread.
class SeedingRun {
 public:
  explicit SeedingRun(State& state) : m_s(state), m_meta(state.meta), m_pieces(state.meta), m_buffer(CSeedingWorker::kChunkBytes) {}

  void Run() {
    bool ok = m_meta.GetFileCount() == 1 ? SeedSingleFile() : SeedMultiFile();
    m_s.status.store(ok ? CSeedingWorker::Status::Succeeded : CSeedingWorker::Status::Failed);
    m_s.Notify(ok ? CSeedingWorker::Notice::Succeeded : CSeedingWorker::Notice::Failed);
  }

 private:
  bool Fail(std::string message) {
    // The user's message names the file; the system's reason goes to the debug log.
    if (!m_cause.empty()) Log.Message(MSG_DEBUG, "%s (%s)", message.c_str(), m_cause.c_str());
    m_cause.clear();
    m_s.SetMessage(std::move(message));
    return false;
  }
  std::string m_cause;  // why the last read or write failed

  bool Cancelled() const { return m_s.cancel.load(); }

  std::string Locate(const CTorrentFile& entry) const {
    return CSeedingWorker::LocateEntry(entry.m_path, platform::FolderOf(m_s.torrentPath),
                                       Settings.General.DownloadPath.Get());
  }

  bool SeedSingleFile() {
    const CTorrentFile& entry = m_meta.m_files[0];
    const std::string path = Locate(entry);
    uint64_t size = 0;
    int fd = path.empty() ? -1 : OpenRegularFile(path, size);
    if (fd < 0) return Fail(NotFoundMessage(entry));
    m_total = size;
    // With the hash pool the pieces are checked on every core, without pauses; without it (or
    // when it stops meanwhile) they are read in order here.
    if (size != m_meta.m_totalSize) {
      ::close(fd);
      return Fail(ErrorInFileMessage(path));  // a piece would be missing or bytes left over
    }
    const PieceCheckOutcome outcome = CheckPiecesInPool(
        fd, m_meta, [this](uint64_t bytes) { Advance(bytes); }, [this] { return Cancelled(); });
    if (outcome != PieceCheckOutcome::NoPool) {
      ::close(fd);
      if (outcome == PieceCheckOutcome::Cancelled || Cancelled()) return false;
      if (outcome == PieceCheckOutcome::Mismatch) return Fail(ErrorInFileMessage(path));
      return AddSeed(path);
    }
    m_done = 0;
    bool ok = true;
    while (ok) {
      auto started = std::chrono::steady_clock::now();
      ssize_t got = ReadUpTo(fd, m_buffer.data(), m_buffer.size(), m_cause);
      if (got <= 0) {
        ok = got == 0;
        if (!ok) Fail(ErrorInFileMessage(path));
        break;
      }
      if (!m_pieces.Feed(m_buffer.data(), static_cast<size_t>(got))) {
        ok = Fail(ErrorInFileMessage(path));
        break;
      }
      Advance(static_cast<uint64_t>(got));
      if (Cancelled()) ok = false;
      else Pace(started);
    }
    ::close(fd);
    if (!ok) return false;
    if (!m_pieces.Finish()) return Fail(ErrorInFileMessage(path));
    return AddSeed(path);
  }

  // A multi-file torrent is served from the files where they are found: each is checked in
  // turn, and recorded with the size and modification time it had while it was read, so that a
  // file changed afterwards is no longer served.
  bool SeedMultiFile() {
    m_total = m_meta.m_totalSize;
    CContentFiles files;
    files.Reset(m_meta);
    // With the hash pool the pieces are checked on every core, reading each file where it lies;
    // without it (or when it stops meanwhile) the files are read front to back here.
    if (CContentPieceSource::Fits(m_meta)) {
      if (std::optional<bool> pooled = SeedMultiFileInPool(files)) return *pooled;
      m_done = 0;
      files.Reset(m_meta);
    }
    for (size_t index = 0; index < m_meta.m_files.size(); ++index) {
      const CTorrentFile& entry = m_meta.m_files[index];
      if (entry.IsPadding()) {
        if (!PadEntry(entry)) return false;
        continue;
      }
      const std::string path = Locate(entry);
      if (!CheckEntry(entry, path)) return false;
      if (!files.SetPath(index, path, &m_entryTime)) return Fail(ErrorInFileMessage(ShownPath(entry.m_path)));
    }
    if (!m_pieces.Finish()) return Fail(ErrorInFileMessage(ShownPath(m_meta.m_files.back().m_path)));
    return AddMultiFileSeed(std::move(files));
  }

  bool AddMultiFileSeed(CContentFiles files) {
    const std::string folder = files.Folder();
    if (!AddSeed(CSeedingWorker::ShareFilePath(m_meta.m_infoHash), std::move(files))) return false;
    m_s.SetDataPath(folder);
    return true;
  }

  // The pool's check of every piece, the files opened in the torrent's order as the pieces reach
  // them; it reports what reading front to back would: the first failure in the content's order.
  // Nothing when the pool does not run.
  std::optional<bool> SeedMultiFileInPool(CContentFiles& files) {
    const size_t count = m_meta.m_files.size();
    std::vector<std::string> paths(count);
    std::vector<int64_t> times(count, 0);
    std::string failure;
    CContentPieceSource source(m_meta, [&](size_t index) {
      const CTorrentFile& entry = m_meta.m_files[index];
      paths[index] = Locate(entry);
      int fd = -1;
      failure = OpenEntry(entry, paths[index], fd, times[index]);
      return fd;
    });
    const PieceCheckResult result = CheckPiecesInPool(
        m_meta,
        [&source](uint32_t piece, size_t outstanding, CHashPool::Job& job) { return source.Supply(piece, outstanding, job); },
        [this](uint32_t piece, bool) { Advance(PieceBytes(piece)); }, [this] { return Cancelled(); });
    // Before naming a failure at an entry, the entries read before it must not have changed.
    auto failAt = [&](size_t failed, std::string message) {
      for (size_t i = 0; i < failed; ++i) {
        uint64_t size = 0;
        int64_t time = 0;
        if (!m_meta.m_files[i].IsPadding() && (!CContentFiles::Stamp(paths[i], size, time) || time != times[i]))
          return Fail(ErrorInFileMessage(ShownPath(m_meta.m_files[i].m_path)));
      }
      return Fail(std::move(message));
    };
    switch (result.outcome) {
      case PieceCheckOutcome::NoPool:
        return std::nullopt;
      case PieceCheckOutcome::Cancelled:
        return false;
      case PieceCheckOutcome::Mismatch: {
        const size_t entry = EntryToBlame(result.firstBad, paths);
        return failAt(entry, ErrorInFileMessage(ShownPath(m_meta.m_files[entry].m_path)));
      }
      case PieceCheckOutcome::Stopped:
        return failAt(source.FailedEntry(), failure);
      case PieceCheckOutcome::Match:
        break;
    }
    if (!source.OpenRest()) return failAt(source.FailedEntry(), failure);
    if (Cancelled()) return false;
    for (size_t index = 0; index < count; ++index) {
      if (m_meta.m_files[index].IsPadding()) continue;
      if (!files.SetPath(index, paths[index], &times[index])) return Fail(ErrorInFileMessage(ShownPath(m_meta.m_files[index].m_path)));
    }
    return AddMultiFileSeed(std::move(files));
  }

  uint64_t PieceBytes(uint32_t piece) const {
    const uint64_t start = uint64_t{piece} * m_meta.m_pieceLength;
    return std::min<uint64_t>(m_meta.m_pieceLength, m_meta.m_totalSize - start);
  }

  // The entry a failed piece is reported in, as reading front to back would find it: the file
  // whose read failed, else the one holding the piece's last byte (where its hash is compared).
  size_t EntryToBlame(uint32_t piece, const std::vector<std::string>& paths) {
    const uint64_t start = uint64_t{piece} * m_meta.m_pieceLength, end = start + PieceBytes(piece);
    size_t last = 0;
    for (size_t i = 0; i < m_meta.m_files.size() && m_meta.m_files[i].m_offset < end; ++i) {
      const CTorrentFile& entry = m_meta.m_files[i];
      if (entry.m_size == 0 || entry.m_offset + entry.m_size <= start) continue;
      last = i;
      if (entry.IsPadding()) continue;
      const uint64_t from = std::max(start, entry.m_offset), to = std::min(end, entry.m_offset + entry.m_size);
      uint64_t size = 0;
      int fd = OpenRegularFile(paths[i], size);
      bool read = fd >= 0;
      for (uint64_t at = from; read && at < to;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - at, m_buffer.size()));
        const platform::IoResult got = platform::ReadAllAt(fd, m_buffer.data(), want, at - entry.m_offset);
        if (!got || got.done != want) {
          if (got.error != 0) m_cause = got.Cause();
          read = false;
        }
        at += want;
      }
      if (fd >= 0) ::close(fd);
      if (!read) return i;
    }
    return last;
  }

  // Opens a located entry and checks its size: empty, with fd open and time its modification
  // time; else the message saying why it cannot be used (fd -1).
  std::string OpenEntry(const CTorrentFile& entry, const std::string& path, int& fd, int64_t& time) {
    uint64_t size = 0;
    fd = path.empty() ? -1 : OpenRegularFile(path, size);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return NotFoundMessage(entry);
    }
    time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (size != entry.m_size) {
      ::close(fd);
      fd = -1;
      std::string want = Settings.FormatVolume(entry.m_size), have = Settings.FormatVolume(size);
      if (want == have) {  // rounded alike: only the byte counts show the difference
        want = platform::Format("%llu bytes", static_cast<unsigned long long>(entry.m_size));
        have = platform::Format("%llu bytes", static_cast<unsigned long long>(size));
      }
      return platform::Format("This torrent includes the file \"%s\" which should be %s, but your version of the file is %s.",
                              ShownPath(entry.m_path).c_str(), want.c_str(), have.c_str());
    }
    return std::string();
  }

  // Reads one located file through the piece hashing; m_entryTime is its modification time as
  // it was read.
  bool CheckEntry(const CTorrentFile& entry, const std::string& path) {
    int in = -1;
    std::string failure = OpenEntry(entry, path, in, m_entryTime);
    if (in < 0) return Fail(std::move(failure));
    uint64_t left = entry.m_size;
    bool ok = true;
    while (ok && left > 0 && !Cancelled()) {
      auto started = std::chrono::steady_clock::now();
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, m_buffer.size()));
      ssize_t got = ReadUpTo(in, m_buffer.data(), want, m_cause);
      // Shorter than it was a moment ago, unreadable or wrong: an error in the file.
      if (got <= 0 || !m_pieces.Feed(m_buffer.data(), static_cast<size_t>(got))) {
        ok = Fail(ErrorInFileMessage(ShownPath(entry.m_path)));
        break;
      }
      left -= static_cast<uint64_t>(got);
      Advance(static_cast<uint64_t>(got));
      Pace(started);
    }
    ::close(in);
    return ok && !Cancelled();
  }

  // Padding is not on disk: it is zeros.
  bool PadEntry(const CTorrentFile& entry) {
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    for (uint64_t left = entry.m_size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, m_buffer.size()));
      if (!m_pieces.Feed(m_buffer.data(), n)) return Fail(ErrorInFileMessage(ShownPath(entry.m_path)));
      left -= n;
      Advance(n);
    }
    return !Cancelled();
  }

  bool AddSeed(const std::string& dataPath, CContentFiles files = {}) {
    platform::TimedHold hold(TransferLock(), CSeedingWorker::kLockWaitMs);
    if (!hold) return Fail(UnknownErrorMessage(m_meta));
    if (Cancelled()) return false;  // nothing is added once the user has said stop
    if (AlreadyListed(m_meta)) return Fail(AlreadyListedMessage(m_meta));
    const size_t before = DownloadList.Count();
    CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(m_meta));
    const bool added = download != nullptr && DownloadList.Count() > before;
    if (!added || !download->SetSeeding(dataPath, std::move(files))) {
      // A download that did not become a seed would start leeching over the user's data.
      if (added) DownloadList.RemoveAndDestroy(download);
      return Fail(UnknownErrorMessage(m_meta));
    }
    m_s.SetDataPath(dataPath);
    return true;
  }

  void Advance(uint64_t bytes) {
    m_done += bytes;
    if (m_total == 0) return;
    uint32_t computed = static_cast<uint32_t>(static_cast<double>(m_done) / static_cast<double>(m_total) *
                                              CSeedingWorker::kProgressScale);
    computed = std::min(computed, CSeedingWorker::kProgressScale);
    if (computed != m_s.progress.load()) {
      m_s.progress.store(computed);
      m_s.Notify(CSeedingWorker::Notice::Progress);
    }
  }

  // Leaves the machine some room between chunks.
  static void Pace(std::chrono::steady_clock::time_point started) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    platform::SleepMs(took > 99 ? 50 : static_cast<uint32_t>(took / 2));
  }

  State& m_s;
  const CTorrentMeta& m_meta;
  PieceStream m_pieces;
  std::vector<char> m_buffer;
  uint64_t m_done = 0;
  uint64_t m_total = 0;
  int64_t m_entryTime = 0;
};

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

} // namespace

CSeedingWorker::CSeedingWorker(const std::string& torrentPath) : m_state(std::make_shared<State>()) {
  m_state->torrentPath = AbsolutePath(torrentPath);
  m_state->message = m_state->torrentPath;
  m_state->name = platform::FileNameOf(m_state->torrentPath);
}

CSeedingWorker::~CSeedingWorker() {
  Cancel();
  if (!Wait(kStopPolls)) {
    Log.Message(MSG_DEBUG, "WARNING: Terminating seeding thread.");
    platform::SleepMs(100);
  }
}

void CSeedingWorker::SetObserver(Observer observer) {
  if (m_state->status.load() == Status::NotStarted) m_state->observer = std::move(observer);
}

bool CSeedingWorker::Start() {
  State& s = *m_state;
  if (s.status.load() != Status::NotStarted) return false;
  s.status.store(Status::Failed);
  if (!s.meta.LoadFile(s.torrentPath)) {
    if (s.meta.GetError().starts_with("is a v2-only"))
      s.SetMessage(platform::Format("%s %s", s.torrentPath.c_str(), s.meta.GetError().c_str()));
    else
      s.SetMessage(platform::Format("Error loading the torrent file \"%s\". ", s.torrentPath.c_str()));
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.name = s.meta.m_name;
  }
  {
    platform::TimedHold hold(TransferLock());
    if (AlreadyListed(s.meta)) {
      s.SetMessage(AlreadyListedMessage(s.meta));
      return false;
    }
  }
  // Networking must run for a seed to be reached; this is the one place the seeding starts it.
  netseam::ConnectNetwork();
  s.status.store(Status::Running);
  m_thread.Start([state = m_state] { SeedingRun(*state).Run(); });
  return true;
}

void CSeedingWorker::Cancel() { m_state->cancel.store(true); }
bool CSeedingWorker::CancelRequested() const { return m_state->cancel.load(); }
bool CSeedingWorker::Wait(int polls) { return m_thread.WaitOrAbandon(polls); }
CSeedingWorker::Status CSeedingWorker::GetStatus() const { return m_state->status.load(); }
uint32_t CSeedingWorker::GetProgress() const { return m_state->progress.load(); }
const std::string& CSeedingWorker::GetTorrentPath() const { return m_state->torrentPath; }

std::string CSeedingWorker::GetMessage() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->message;
}

std::string CSeedingWorker::GetName() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->name;
}

std::string CSeedingWorker::GetDataPath() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->dataPath;
}

std::string CSeedingWorker::LocateEntry(std::string_view entryPath, const std::string& torrentFolder,
                                        const std::string& downloadFolder) {
  size_t slash = entryPath.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? entryPath : entryPath.substr(slash + 1);
  const std::string candidates[] = {
      platform::JoinInside(downloadFolder, entryPath),
      platform::JoinInside(torrentFolder, entryPath),
      platform::JoinInside(downloadFolder, name),
      platform::JoinInside(torrentFolder, name),
  };
  for (const std::string& candidate : candidates)
    if (platform::FileExists(candidate)) return candidate;
  return std::string();
}

std::string CSeedingWorker::ShareFilePath(const SHA1Hash& infoHash) {
  return Settings.General.TempPath.Get() + "/" + HashToHex(infoHash.data());
}
