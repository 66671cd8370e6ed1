#pragma once
// The process-wide hub of the BitTorrent side: it keeps the running tracker requests and waits
// for them when the program ends, and keeps every peer session (the peer layer installs how one
// is closed).
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Locks.h"

class CBTTrackerRequest;
class CNetLink;
class CPeerSession;
class ITrackerClient;

class CTorrentHub {
 public:
  CTorrentHub() = default;
  ~CTorrentHub();
  CTorrentHub(const CTorrentHub&) = delete;
  CTorrentHub& operator=(const CTorrentHub&) = delete;

  // Every peer session registers when made and leaves when destroyed. The list is guarded by the
  // transfer lock, under which sessions are made and destroyed.
  void AddSession(CPeerSession* session);
  void RemoveSession(CPeerSession* session);
  size_t GetSessionCount() const { return m_sessions.size(); }
  const std::vector<CPeerSession*>& Sessions() const { return m_sessions; }
  // Closes every peer session (program exit; Shutdown does it first).
  void CloseSessions();
  // How a session is closed (it leaves the list as it is destroyed): installed by the peer layer
  // at start-up. Sessions exist only once that layer runs.
  void SetSessionCloser(std::function<void(CPeerSession*)> close);

  void AddRequest(CBTTrackerRequest* request);
  void RemoveRequest(CBTTrackerRequest* request);
  size_t GetRequestCount() const;

  // Closes the peer sessions, then waits for the running requests: first up to 5000 ms for all of them (so that "stopped"
  // announces reach their trackers), then each one that is left is cancelled and polled up to
  // 100 times, 100 ms apart. A request that still does not
  // end is abandoned (it touches nothing afterwards) with a warning in the log. New requests may
  // come later (downloads announce "stopped" while they are destroyed); call it again for them.
  void Shutdown();
  // Tests shorten those waits.
  void SetWaitLimits(uint32_t graceMs, int stopPolls);

  // How an answer finds out whether its download still exists: the download list's Contains.
  // Called with the transfer lock held. Until it is set, answers are dropped.
  void SetDownloadCheck(std::function<bool(const ITrackerClient*)> check);
  bool HasDownload(const ITrackerClient* download) const;

 private:
  bool IsListed(const CBTTrackerRequest* request) const;  // request lock held

  std::vector<CPeerSession*> m_sessions;
  std::function<void(CPeerSession*)> m_closeSession;  // set before any session exists

  mutable std::mutex m_requestLock;  // guards the list and the closing flag
  std::vector<CBTTrackerRequest*> m_requests;
  bool m_closing = false;
  platform::AutoResetEvent m_allDone;
  uint32_t m_graceMs = 5000;
  int m_stopPolls = 100;

  mutable std::mutex m_checkLock;
  std::function<bool(const ITrackerClient*)> m_downloadCheck;
};

extern CTorrentHub TorrentHub;
