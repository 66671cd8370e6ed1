#include "net/TransferPump.h"

#include <algorithm>
#include <chrono>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "net/TransferLink.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"

CTransferPump& TransferPump() {
  static CTransferPump pump;
  return pump;
}

CTransferPump::CTransferPump() : m_scratch(new uint8_t[kScratchSize]) {}

CTransferPump::~CTransferPump() { Stop(); }

bool CTransferPump::SetTurns(Turns turns) {
  std::lock_guard<std::mutex> guard(m_threadLock);
  if (m_run && !m_run->exiting) return false;
  if (m_thread.joinable()) m_thread.join();  // ended by itself: past its last step
  m_run.reset();
  m_turns = std::move(turns);
  return true;
}

void CTransferPump::Add(CTransferLink* link) {
  if (!link) return;
  platform::TimedHold hold(TransferLock());
  m_events.Join(*link);
  if (!link->m_registered) {
    m_links.push_back(link);
    link->m_registered = true;
  }
  if (Settings.Debug && Settings.DebugLog)
    Log.Message(MSG_DEBUG, "Transfer Add(): %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(link)));
  if (Start()) Wake();
}

void CTransferPump::Remove(CTransferLink* link) {
  if (!link) return;
  platform::TimedHold hold(TransferLock());
  if (Settings.Debug && Settings.DebugLog)
    Log.Message(MSG_DEBUG, "Transfer Remove(): %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(link)));
  m_events.Leave(*link);
  if (link->m_registered) {
    auto it = std::find(m_links.begin(), m_links.end(), link);
    if (it != m_links.end()) m_links.erase(it);
    link->m_registered = false;
    ++m_removals;
  }
}

bool CTransferPump::HasWork() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  return !m_links.empty() || (m_turns.downloadCount && m_turns.downloadCount() > 0);
}

bool CTransferPump::IsRunning() const {
  std::lock_guard<std::mutex> guard(m_threadLock);
  return m_run && !m_run->exiting && m_run->running;
}

bool CTransferPump::Start() {
  // The transfer lock first, so the order is always transfer lock, then thread lock.
  platform::TimedHold hold(TransferLock());
  std::lock_guard<std::mutex> guard(m_threadLock);
  if (m_run && !m_run->exiting) {
    if (m_run->running) return true;
    // The thread found itself idle but has not ended yet: it carries on.
    if (!HasWork()) return false;
    m_run->running = true;
    m_events.Wake();
    return true;
  }
  if (!HasWork()) return false;

  // A thread that ended by itself is past its last step and takes no lock any more.
  if (m_thread.joinable()) m_thread.join();
  auto state = std::make_shared<RunState>();
  m_run = state;
  m_hurry = true;  // the first cycle runs at once
  m_thread = std::thread([this, state] {
    Run(*state);
    {
      std::lock_guard<std::mutex> end(state->endLock);
      state->done = true;
    }
    state->ended.notify_all();
  });
  return true;
}

void CTransferPump::Stop() {
  std::shared_ptr<RunState> state;
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    state = std::move(m_run);
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;

  if (state) state->running = false;
  m_events.Wake();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // stopping itself from a turn: it leaves when the turn returns
  } else {
    BRINDLE_CHECK_MAY_WAIT();  // the thread needs the transfer lock to end its pass
    bool ended = !state;
    if (!ended) {
      std::unique_lock<std::mutex> end(state->endLock);
      ended = state->ended.wait_for(end, std::chrono::milliseconds(100) * kStopPolls, [&] { return state->done.load(); });
    }
    if (ended) {
      thread.join();
    } else {
      // A thread cannot be killed safely; it is left to end on its own and touches nothing
      // once it sees that it was stopped.
      thread.detach();
      Log.Message(MSG_DEBUG, "WARNING: Terminating %s thread.", "CTransferPump");
      platform::SleepMs(100);
    }
  }
  platform::TimedHold hold(TransferLock());
  ResetStatistics();
}

void CTransferPump::ResetStatistics() {
  if (m_turns.resetStatistics) m_turns.resetStatistics();
}

void CTransferPump::Run(RunState& state) {
  std::vector<CNetEventSet::Ready> ready;
  for (;;) {
    ready.clear();
    m_events.Wait(m_hurry.exchange(false) ? 0 : kWaitMs, ready);
    if (!ready.empty()) {
      // Readiness is reported once: what this wait took is recorded even when the thread is about
      // to leave, so the next thread finds it.
      platform::TimedHold hold(TransferLock());
      m_events.Deliver(ready);
    }
    if (state.running) {
      ServiceLinks(state);
      if (state.running && m_turns.downloads) m_turns.downloads();
      if (state.running) {
        {
          platform::TimedHold hold(TransferLock());
          if (m_turns.uploads) m_turns.uploads();
          if (!HasWork()) {  // idle: this is the last cycle
            state.running = false;
            ResetStatistics();
          }
        }
        if (m_turns.commit) m_turns.commit();
        continue;
      }
    }
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!state.running) {  // not started again meanwhile
      state.exiting = true;
      return;
    }
  }
}

void CTransferPump::ServiceLinks(RunState& state) {
  size_t cursor = 0;
  uint64_t removals;
  {
    platform::TimedHold hold(TransferLock());
    ++m_pass;
    removals = m_removals;
  }
  // Each link once per pass, the lock released between links. A link that closes itself leaves
  // the list; links added during the pass are serviced in it. The stamp decides, the cursor only
  // saves rescanning the links already done while nothing moved.
  while (state.running) {
    platform::TimedHold hold(TransferLock());
    if (m_removals != removals) {
      removals = m_removals;
      cursor = 0;
    }
    while (cursor < m_links.size() && m_links[cursor]->m_passStamp == m_pass) ++cursor;
    if (cursor >= m_links.size()) return;
    CTransferLink* link = m_links[cursor];
    link->m_passStamp = m_pass;
    link->ServiceEvents();
  }
}
