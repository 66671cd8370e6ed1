#pragma once
// The periodic save of a download's state, off the transfer lock. The pump takes a snapshot
// (the state file's bytes and a descriptor of the data file) under the lock; a thread of its own
// then flushes the data file to the medium and writes, flushes and renames the state file, so
// that the file never counts a piece whose bytes are not on the medium yet. Whatever else
// writes, renames or deletes a download's state files supersedes that download's saves still
// under way first: an older snapshot never lands over what came after it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class CStateSaver {
 public:
  struct Save {
    const void* owner = nullptr;  // the download, as a name only
    int dataFd = -1;              // a descriptor of the data file to flush first (taken), or -1
    std::string temporary;        // written whole and flushed here, then renamed over target
    std::string target;
    std::string bytes;
    uint64_t serial = 0;          // set by Submit
  };

  CStateSaver() = default;
  ~CStateSaver();
  CStateSaver(const CStateSaver&) = delete;
  CStateSaver& operator=(const CStateSaver&) = delete;

  bool Start();
  // Takes no more saves, finishes those queued and joins the thread.
  void Stop();
  bool IsRunning() const;

  // Queues the save; one of the same owner not yet begun is merged into it (the newer state, one
  // flush). False, with nothing taken,
  // while the saver does not run: the caller then saves by itself.
  bool Submit(Save& save);
  // Drops the owner's saves not yet begun and keeps the one under way from publishing; waits
  // only while such a save is renaming its file at that moment. Called before the owner's state
  // files are written, renamed or deleted otherwise. Returns the serial of a save of the owner's
  // state as of now (see PublishNow).
  uint64_t Supersede(const void* owner);
  // Writes a save on the caller's thread, in turn with the saver's own: save.serial is what
  // Supersede returned when its snapshot was taken. True when it was written, or when something
  // superseded it since (a newer state file, or none at all).
  bool PublishNow(const Save& save);

  // Writes the whole file, flushes it to the medium and renames it over the target in one step,
  // the rename made durable too.
  static bool WriteDurably(const std::string& temporary, const std::string& target, const std::string& data);

  // Called on the saver's thread before each data file's flush (tests hold the thread there).
  void SetBeforeFlush(std::function<void()> hook);

 private:
  void Work();
  void Publish(Save& save);

  mutable std::mutex m_lock;  // the queue and the running state
  std::condition_variable m_wake;
  std::deque<Save> m_queue;
  bool m_running = false;
  bool m_stopping = false;
  std::thread m_thread;
  std::function<void()> m_beforeFlush;  // guarded by m_lock
  uint64_t m_nextSerial = 0;  // guarded by m_lock

  std::mutex m_publish;  // a state file being published; the owners' supersede marks
  std::map<const void*, uint64_t> m_superseded;  // owner → the serial below which its saves are stale
};

// The program's one saver.
CStateSaver& StateSaver();
