/*
 * Saves download state on one background thread. Submit merges each new save with the one its
 * owner may still have queued, and Work hands the saves one by one to Publish, which flushes the
 * data file and then writes the state file. PublishNow does that last step on the caller's thread.
 * m_lock covers the queue, the running flags and the serial counter, while m_publish covers the
 * file replacement and the supersede marks; no method holds both at once. Serials come from one
 * growing counter, so comparing two of them tells which state is newer.
 */
#include "downloads/StateSaver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/MessageLog.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"
#include "platform/PrivateFiles.h"

CStateSaver& StateSaver() {
  // Never destroyed: downloads that outlive the program's shutdown still supersede their saves.
  // The engine stops (joins) the thread at shutdown.
  static CStateSaver* saver = new CStateSaver;
  return *saver;
}

CStateSaver::~CStateSaver() { Stop(); }

// Refuses while an earlier thread is still held, since assigning to a joinable std::thread ends
// the program. Work takes m_lock first, so the new thread waits until Start has returned.
bool CStateSaver::Start() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_running || m_thread.joinable()) return false;
  m_running = true;
  m_stopping = false;
  m_thread = std::thread([this] { Work(); });
  return true;
}

void CStateSaver::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    m_running = false;
    // Taken out under the lock but joined after it is released: Work needs m_lock to empty the
    // queue, so joining with it held would deadlock. A second Stop finds no thread here and just
    // returns.
    thread = std::move(m_thread);
  }
  m_wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool CStateSaver::IsRunning() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

bool CStateSaver::Submit(Save& save) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return false;
    // The descriptor is the queue's from here on.
    const int dataFd = std::exchange(save.dataFd, -1);
    Save taken = std::move(save);
    // Moving a Save merely copies the int, which is already -1 by then, so the descriptor is put
    // back by hand. The caller's save keeps -1 and can't close what the queue now owns.
    taken.dataFd = dataFd;
    taken.serial = ++m_nextSerial;
    auto queued = std::find_if(m_queue.begin(), m_queue.end(), [&](const Save& s) { return s.owner == taken.owner; });
    if (queued == m_queue.end()) {
      m_queue.push_back(std::move(taken));
    } else {
      // The newer save takes over what the older one still had to do.
      if (taken.dataFd < 0) taken.dataFd = std::exchange(queued->dataFd, -1);
      // Still open only if the newer save brought a descriptor of its own; otherwise it was handed
      // over above and reads -1 here.
      if (queued->dataFd >= 0) ::close(queued->dataFd);
      // A save without a target is a flush alone, so the state file the older save was to write is
      // kept. The merged entry keeps its place in the queue but carries the newer serial.
      if (taken.target.empty()) {
        taken.temporary = std::move(queued->temporary);
        taken.target = std::move(queued->target);
        taken.bytes = std::move(queued->bytes);
      }
      *queued = std::move(taken);
    }
  }
  m_wake.notify_one();
  return true;
}

// Removes what is queued, then marks what Work has already taken. If the save under way has serial
// 5, the mark becomes 6 or more and Publish drops it, while a Submit after this call gets a higher
// serial and passes.
uint64_t CStateSaver::Supersede(const void* owner) {
  uint64_t serial;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_queue.begin(); it != m_queue.end();) {
      if (it->owner != owner) {
        ++it;
        continue;
      }
      if (it->dataFd >= 0) ::close(it->dataFd);
      it = m_queue.erase(it);
    }
    serial = ++m_nextSerial;
  }
  // Waiting here lets a state file already being written finish its rename, so the caller's own
  // change to the files comes after it.
  std::lock_guard<std::mutex> hold(m_publish);
  m_superseded[owner] = serial;
  return serial;
}

bool CStateSaver::PublishNow(const Save& save) {
  std::lock_guard<std::mutex> hold(m_publish);
  auto it = m_superseded.find(save.owner);
  // Strictly greater, so a save carrying the very serial Supersede returned is still written, and
  // just a later Supersede cancels it.
  if (it != m_superseded.end() && it->second > save.serial) return true;
  return WriteDurably(save.temporary, save.target, save.bytes);
}

void CStateSaver::SetBeforeFlush(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_beforeFlush = std::move(hook);
}

void CStateSaver::Work() {
  for (;;) {
    Save save;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_wake.wait(hold, [this] { return m_stopping || !m_queue.empty(); });
      // The queue is tested rather than m_stopping, so a stop request still lets the loop drain
      // what was accepted.
      if (m_queue.empty()) return;  // stopping, with every save done
      save = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Runs without m_lock, so Submit isn't held up by a slow flush. A save for the same owner
    // arriving now becomes a new entry, as this one has left the queue.
    Publish(save);
  }
}

void CStateSaver::Publish(Save& save) {
  // The long part, the data file's flush, runs before any lock is taken.
  bool flushed = true;
  if (save.dataFd >= 0) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Copied so that the hook runs unlocked and may block without stopping Submit.
      hook = m_beforeFlush;
    }
    if (hook) hook();
    flushed = ::fdatasync(save.dataFd) == 0;
    ::close(save.dataFd);
    save.dataFd = -1;
  }
  if (!flushed) Log.Message(MSG_DEBUG, "Flushing the data file of \"%s\" failed.", save.target.c_str());
  if (save.target.empty()) return;
  std::lock_guard<std::mutex> hold(m_publish);
  auto it = m_superseded.find(save.owner);
  // Looked up after the flush and under m_publish, because Supersede may have been called while
  // the flush was running.
  if (it != m_superseded.end() && it->second > save.serial) return;
  WriteDurably(save.temporary, save.target, save.bytes);
}

bool CStateSaver::WriteDurably(const std::string& temporary, const std::string& target, const std::string& data) {
  // Removes a leftover of an interrupted save, so that the open below starts a new file.
  platform::DeleteFile(temporary);
  int fd = platform::OpenPrivateFile(temporary, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  platform::IoResult written = platform::WriteAll(fd, data.data(), data.size());
  bool ok = written.ok;
  if (!ok) Log.Message(MSG_DEBUG, "Writing \"%s\" failed: %s", temporary.c_str(), written.Cause().c_str());
  // Must come before the rename: otherwise a power loss could leave the target's name on content
  // that had not reached the medium.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed even after a failed write, so the descriptor isn't leaked; an error reported by close
  // also keeps the old target in place.
  if (::close(fd) != 0) ok = false;
  if (!ok || !platform::RenameReplace(temporary, target)) {
    platform::DeleteFile(temporary);
    return false;
  }
  // Make the rename itself durable.
  int folder = ::open(platform::FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}
