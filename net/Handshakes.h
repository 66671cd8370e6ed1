#pragma once
// The listening side of networking: one listening socket and a thread that accepts incoming
// connections and identifies each one's protocol from its first bytes. A BitTorrent connection is
// handed to whoever the peer layer installed at start-up (a new peer session); an HTTP request is
// closed, as this program serves no web pages; anything else is logged as corrupted and closed.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/NetEventSet.h"
#include "net/NetLink.h"
#include "platform/WorkerThread.h"

// One accepted connection that has not said yet what it is.
class CHandshake : public CNetLink {
 public:
  // A connection that sends neither a BitTorrent header nor a complete line within this many
  // bytes is dropped.
  static constexpr uint32_t kMaxFirstLine = 2048;

  CHandshake(int socket, const sockaddr_in& address);

 protected:
  // Dropped without a message once Connection.TimeoutHandshake has passed since the accept.
  bool OnRun() override;
  // Identifies the protocol; false once the connection has been handed over or is to be closed.
  bool OnRead() override;
};

// The protocol whose connections are handed over: recognised by their first bytes and taken
// over by a link of the layer that speaks it.
struct CIncomingProtocol {
  size_t headerLength = 0;  // bytes needed before matches can tell
  std::function<bool(const uint8_t* data, size_t length)> matches;
  // Takes the connection over from the link that accepted it; false when nothing was made (the
  // connection then closes with that link).
  std::function<bool(CNetLink& link)> takeOver;
};

class CHandshakes {
 public:
  static constexpr int kBacklog = 256;
  static constexpr int kBindAttempts = 5;
  static constexpr uint32_t kWaitMs = 1000;
  static constexpr int kStopPolls = 10;

  CHandshakes() = default;
  ~CHandshakes();
  CHandshakes(const CHandshakes&) = delete;
  CHandshakes& operator=(const CHandshakes&) = delete;

  // Binds to CNetwork's public address and port (the address only with COption.3; else the
  // wildcard address), retrying on the wildcard address and then on random ports, and starts the
  // accept thread. False when already listening or no socket could be made.
  bool Listen();
  // Closes the listening socket, ends the thread and drops every connection not yet identified.
  void Stop();

  bool IsListening() const { return m_listening.load(); }
  uint32_t GetAcceptedCount() const { return m_accepted.load(); }
  // Wall-clock seconds of the first accepted connection; 0 when none yet.
  int64_t GetFirstAcceptedTime() const { return m_firstAccepted.load(); }
  // Connections still being identified.
  size_t GetPendingCount();

  // Installed at start-up, before Listen. Until then a BitTorrent header is read as a bad line.
  void SetIncomingProtocol(CIncomingProtocol protocol);

 private:
  friend class CHandshake;
  void Run();
  void AcceptPending();      // with the section held
  void ServiceHandshakes();  // with the section held

  // Guards the listen socket, the event set and the handshakes. Taken before the transfer lock,
  // never while it is held.
  std::recursive_mutex m_section;
  CNetEventSet m_events;
  int m_listen = -1;
  std::atomic<bool> m_listening{false};
  std::vector<std::unique_ptr<CHandshake>> m_handshakes;
  std::atomic<uint32_t> m_accepted{0};
  std::atomic<int64_t> m_firstAccepted{0};
  CIncomingProtocol m_protocol;  // guarded by the section
  platform::WorkerThread m_thread;
};

extern CHandshakes Handshakes;
