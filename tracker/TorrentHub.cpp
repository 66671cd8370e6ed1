#include "tracker/TorrentHub.h"

#include <algorithm>
#include <cassert>

#include "app/MessageLog.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

CTorrentHub TorrentHub;

CTorrentHub::~CTorrentHub() { Shutdown(); }

void CTorrentHub::AddSession(CPeerSession* session) {
  if (std::find(m_sessions.begin(), m_sessions.end(), session) == m_sessions.end()) m_sessions.push_back(session);
}

void CTorrentHub::RemoveSession(CPeerSession* session) {
  m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
}

void CTorrentHub::CloseSessions() {
  if (m_sessions.empty()) return;
  platform::TimedHold hold(TransferLock());
  // Each session leaves the list when it is destroyed.
  while (!m_sessions.empty()) {
    CPeerSession* session = m_sessions.back();
    assert(m_closeSession && "the peer layer installs the session closer at start-up");
    if (m_closeSession) m_closeSession(session);
    if (!m_sessions.empty() && m_sessions.back() == session) m_sessions.pop_back();  // already closing
  }
}

void CTorrentHub::SetSessionCloser(std::function<void(CPeerSession*)> close) { m_closeSession = std::move(close); }

void CTorrentHub::AddRequest(CBTTrackerRequest* request) {
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_requests.push_back(request);
}

void CTorrentHub::RemoveRequest(CBTTrackerRequest* request) {
  std::lock_guard<std::mutex> guard(m_requestLock);
  auto it = std::find(m_requests.begin(), m_requests.end(), request);
  if (it == m_requests.end()) return;
  m_requests.erase(it);
  if (m_closing && m_requests.empty()) m_allDone.Set();
}

size_t CTorrentHub::GetRequestCount() const {
  std::lock_guard<std::mutex> guard(m_requestLock);
  return m_requests.size();
}

bool CTorrentHub::IsListed(const CBTTrackerRequest* request) const {
  return std::find(m_requests.begin(), m_requests.end(), request) != m_requests.end();
}

void CTorrentHub::Shutdown() {
  BRINDLE_CHECK_MAY_WAIT();
  CloseSessions();

  uint32_t graceMs;
  int stopPolls;
  {
    std::lock_guard<std::mutex> guard(m_requestLock);
    if (m_requests.empty()) return;
    m_closing = true;
    graceMs = m_graceMs;
    stopPolls = m_stopPolls;
  }

  // Let them finish on their own first: a "stopped" announce should reach its tracker.
  const uint32_t start = platform::TickCount();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_requestLock);
      if (m_requests.empty()) break;
    }
    uint32_t waited = platform::TickElapsed(platform::TickCount(), start);
    if (waited >= graceMs) break;
    m_allDone.Wait(graceMs - waited);  // an old signal only costs one more look at the list
  }

  // Stragglers: cancel every fetch at once, then wait for each in turn. The list is looked at
  // only under its lock, so a request that ends meanwhile (and deletes itself) is never touched.
  {
    std::lock_guard<std::mutex> guard(m_requestLock);
    for (CBTTrackerRequest* request : m_requests) request->Cancel();
  }
  for (;;) {
    CBTTrackerRequest* request;
    {
      std::lock_guard<std::mutex> guard(m_requestLock);
      if (m_requests.empty()) break;
      request = m_requests.front();
    }
    bool ended = false;
    for (int poll = 0; poll <= stopPolls && !ended; ++poll) {
      if (poll > 0) platform::SleepMs(100);
      std::lock_guard<std::mutex> guard(m_requestLock);
      ended = !IsListed(request);
      // Again on every poll: a cancel that came just before its fetch began found nothing to stop.
      if (!ended) request->Cancel();
    }
    if (ended) continue;
    {
      std::lock_guard<std::mutex> guard(m_requestLock);
      if (!IsListed(request)) continue;  // it ended just now
      request->Abandon();
      m_requests.erase(std::find(m_requests.begin(), m_requests.end(), request));
    }
    Log.Message(MSG_DEBUG, "WARNING: Terminating %s thread.", "CBTTrackerRequest");
    platform::SleepMs(100);
  }

  std::lock_guard<std::mutex> guard(m_requestLock);
  m_closing = false;
}

void CTorrentHub::SetWaitLimits(uint32_t graceMs, int stopPolls) {
  std::lock_guard<std::mutex> guard(m_requestLock);
  m_graceMs = graceMs;
  m_stopPolls = stopPolls;
}

void CTorrentHub::SetDownloadCheck(std::function<bool(const ITrackerClient*)> check) {
  std::lock_guard<std::mutex> guard(m_checkLock);
  m_downloadCheck = std::move(check);
}

bool CTorrentHub::HasDownload(const ITrackerClient* download) const {
  std::function<bool(const ITrackerClient*)> check;
  {
    std::lock_guard<std::mutex> guard(m_checkLock);
    check = m_downloadCheck;
  }
  return check && check(download);
}
