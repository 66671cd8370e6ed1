#pragma once
// Seeds data that is already on disk: finds a torrent's files, checks every piece against the
// torrent's hashes on a worker thread and, when all of them match, adds the torrent to the
// download list as a finished download that only uploads. It is served from the user's own files
// where they were found, with no copy: a file that changes afterwards is no longer served.
//
// A front end drives it without any toolkit: construct it with the .torrent path, Start(), then
// poll Status()/Progress()/Message() from its timer, or install an observer that the worker calls
// on its own thread (queue the notice to your thread there). Cancel() on the first press of a
// cancel button; destroying the object cancels and waits for the worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "meta/SHA1.h"
#include "platform/WorkerThread.h"

class CTorrentMeta;

class CSeedingWorker {
 public:
  static constexpr uint32_t kChunkBytes = 2097152;  // read, hashed and copied at a time
  static constexpr uint32_t kProgressScale = 1000;  // progress is per mille
  static constexpr uint32_t kLockWaitMs = 2000;     // for the download list, when adding the seed
  static constexpr int kStopPolls = 100;            // 100 ms apart, when the object goes away

  enum class Status { NotStarted, Running, Succeeded, Failed };
  // What the worker reports as it goes.
  enum class Notice { Succeeded = 1, Failed = 2, Progress = 3 };
  using Observer = std::function<void(Notice)>;

  explicit CSeedingWorker(const std::string& torrentPath);
  ~CSeedingWorker();
  CSeedingWorker(const CSeedingWorker&) = delete;
  CSeedingWorker& operator=(const CSeedingWorker&) = delete;

  // Called on the worker thread for every notice; set it before Start.
  void SetObserver(Observer observer);
  // Loads the torrent, refuses one that is already on the download list, starts networking and
  // the worker. False (status Failed, Message() saying why) when the torrent cannot be loaded or
  // is already listed; no file of the torrent has been touched then.
  bool Start();
  // Asks the worker to stop at its next check; it then fails.
  void Cancel();
  bool CancelRequested() const;
  // Waits for the worker to end, `polls` times 100 ms at most; false when it is still running.
  bool Wait(int polls);

  Status GetStatus() const;
  bool IsFinished() const { return GetStatus() == Status::Succeeded || GetStatus() == Status::Failed; }
  // 0 to kProgressScale.
  uint32_t GetProgress() const;
  // The text for the user: the torrent path at first, the reason after a failure.
  std::string GetMessage() const;
  // The torrent's name once it is loaded, the .torrent file's name before.
  std::string GetName() const;
  // Where the seed is served from (the found file, or the folder holding a multi-file torrent's
  // files); empty until known.
  std::string GetDataPath() const;
  const std::string& GetTorrentPath() const;

  // Where a torrent entry with relative path `entryPath` ("\" separators) lies on disk: the first
  // existing file of downloadFolder/entry, torrentFolder/entry, downloadFolder/name and
  // torrentFolder/name, where name is the entry's last component; empty when none exists. The
  // entry's "." and ".." components are dropped, so no candidate leaves its folder.
  static std::string LocateEntry(std::string_view entryPath, const std::string& torrentFolder,
                                 const std::string& downloadFolder);
  // The name a multi-file seed's download goes by in the temporary folder (the info hash in hex);
  // no file is written there.
  static std::string ShareFilePath(const SHA1Hash& infoHash);

  struct State;  // shared with the worker thread, which may outlive an abandoned wait

 private:
  std::shared_ptr<State> m_state;
  platform::WorkerThread m_thread;
};
