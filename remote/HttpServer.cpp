/*
 * Runs an HTTP server on one loop thread and a pool of request threads. The loop accepts sockets,
 * pumps their connections and acts on the step a pump returns. A complete request becomes a Job, a
 * request thread turns it into a Done, and a wake-up brings the loop back to write the answer. The
 * two queues and m_workersStop are shared under m_jobsLock; connections, clients and their
 * counters belong to the loop thread. Connections are passed around by key and looked up again on
 * use, since one may close in between.
 */
#include "remote/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "platform/Locks.h"
#include "platform/Tick.h"
#include "remote/HttpResponseText.h"
#include "remote/TcpStream.h"

namespace {

// m_nextKey starts at 1, so 0 can mean the listening socket here and "no connection found" in
// MakeRoom.
constexpr uint64_t kListenKey = 0;
constexpr uint32_t kWaitMs = 100;    // and how often the deadlines are looked at
constexpr int kAcceptTurn = 64;      // connections taken per turn of the loop

// The text form of a client's address; an IPv4 address that came through an IPv6 socket reads
// as IPv4, so that the whitelist sees what the user wrote.
std::string PeerAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    else ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  return text;
}

// Says no to a connection there is no room for, without waiting for it.
void Refuse(int fd) {
  // Built at the first refusal and kept for the later ones. MSG_NOSIGNAL keeps a client that has
  // already gone from raising SIGPIPE, which by default ends the process.
  static const std::string kText =
      HttpResponseText(HttpErrorResponse(503, "Too many connections; try again shortly."), false, false);
  ::send(fd, kText.data(), kText.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

} // namespace

CHttpServer::CHttpServer(const Limits& limits, AdmitFn admit, HandleFn handle)
    : m_limits(limits), m_admit(std::move(admit)), m_handle(std::move(handle)) {
  m_budget.limit = limits.bodyBudget;
}

CHttpServer::~CHttpServer() { Stop(); }

// An IPv6 client commonly holds a whole /64 and could use a new address for each connection, so
// the lower half is left out: 2001:db8:1:2::9 gives 2001:0db8:0001:0002::/64. IPv4 text has no
// colon and comes back unchanged.
std::string CHttpServer::AddressKey(const std::string& address) {
  in6_addr v6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", v6.s6_addr[0], v6.s6_addr[1],
                v6.s6_addr[2], v6.s6_addr[3], v6.s6_addr[4], v6.s6_addr[5], v6.s6_addr[6], v6.s6_addr[7]);
  return text;
}

bool CHttpServer::Start(int listenFd) {
  Stop();
  m_listen = listenFd;
  if (!m_poll.IsOpen() || !m_poll.Watch(m_listen, kListenKey, false)) {
    ::close(m_listen);
    m_listen = -1;
    return false;
  }
  m_stop = false;
  m_workersStop = false;
  for (size_t i = 0; i < m_limits.threads; ++i) m_workers.emplace_back([this] { Work(); });
  m_loop = std::thread([this] { Loop(); });
  return true;
}

void CHttpServer::Stop() {
  BRINDLE_CHECK_MAY_WAIT();
  // The loop goes first, as it queues the jobs and touches the connections. Then the request
  // threads end: a running handler is waited for, while jobs still queued are dropped. After the
  // joins the queues can be cleared without the lock.
  m_stop = true;
  m_poll.Wake();
  if (m_loop.joinable()) m_loop.join();
  {
    // Set under the lock, so that a worker that has just tested the condition and is about to
    // sleep cannot miss the notify.
    std::lock_guard<std::mutex> hold(m_jobsLock);
    m_workersStop = true;
  }
  m_jobsReady.notify_all();
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  m_jobs.clear();
  m_done.clear();
  m_again.clear();
  m_entries.clear();
  m_clients.clear();
  if (m_listen >= 0) {
    m_poll.Unwatch(m_listen);
    ::close(m_listen);
    m_listen = -1;
  }
}

void CHttpServer::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(m_jobsLock);
      m_jobsReady.wait(hold, [this] { return m_workersStop || !m_jobs.empty(); });
      if (m_workersStop) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    CRemoteResponse response;
    try {
      response = m_handle(job.request);
    } catch (const std::exception&) {
      response = HttpErrorResponse(500, "The request could not be served.");
    }
    {
      std::lock_guard<std::mutex> hold(m_jobsLock);
      // The client key travels with the answer because the connection may be gone by then, and its
      // address must still get the handler slot back.
      m_done.push_back({job.key, std::move(job.client), std::move(response)});
    }
    m_poll.Wake();
  }
}

void CHttpServer::Loop() {
  std::vector<platform::SocketPoll::Ready> ready;
  std::vector<uint64_t> keys;
  uint32_t lastCheck = platform::TickCount();
  while (!m_stop) {
    ready.clear();
    m_poll.Wait(m_again.empty() && !m_acceptAgain ? kWaitMs : 0, ready);
    if (m_stop) break;
    uint32_t now = platform::TickCount();

    std::vector<Done> done;
    {
      std::lock_guard<std::mutex> hold(m_jobsLock);
      done.swap(m_done);
    }
    for (Done& answer : done) {
      // The answer first frees a slot of its address: with a limit of 3 and 3 running, the count
      // drops to 2 and the first waiting connection is dispatched, which makes it 3 again. The
      // reference must not be used after Pump, which may close the connection and erase the
      // client.
      Client& client = m_clients[answer.client];
      if (client.inHandler > 0) --client.inHandler;
      while (client.inHandler < m_limits.handlersPerAddress && !client.waiting.empty()) {
        uint64_t next = client.waiting.front();
        client.waiting.pop_front();
        Dispatch(next);
      }
      auto it = m_entries.find(answer.key);
      if (it != m_entries.end()) {
        it->second.connection->Answer(answer.response, now);
        Pump(answer.key, now);
      } else if (client.connections == 0 && client.inHandler == 0) {
        m_clients.erase(answer.client);
      }
    }

    for (const auto& event : ready) {
      if (event.key == kListenKey) Accept(now);
      else Pump(event.key, now);
    }
    if (m_acceptAgain) Accept(now);
    // Keys that ask for another turn while these are pumped go into the emptied m_again and wait
    // for the next turn, so one busy connection cannot hold up the rest.
    keys.swap(m_again);
    m_again.clear();
    for (uint64_t key : keys) Pump(key, now);

    if (platform::TickElapsed(now, lastCheck) >= kWaitMs) {
      lastCheck = now;
      keys.clear();
      // The keys are copied first, since Handle may close a connection and erase it from the map
      // being walked.
      for (const auto& [key, entry] : m_entries) keys.push_back(key);
      for (uint64_t key : keys) {
        auto it = m_entries.find(key);
        if (it != m_entries.end()) Handle(key, it->second.connection->CheckTime(now));
      }
    }
  }
}

void CHttpServer::Accept(uint32_t now) {
  m_acceptAgain = false;
  for (int i = 0; i < kAcceptTurn; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none left, or out of descriptors: the next connection tries again
    }
    std::string peer = PeerAddress(address);
    std::string client = AddressKey(peer);
    if (!MakeRoom(client)) {
      Refuse(fd);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint64_t key = m_nextKey++;
    auto connection = std::make_unique<CHttpConnection>(std::make_unique<CTcpStream>(fd), peer, m_limits.request,
                                                        m_limits.timeouts, m_budget, now);
    if (!m_poll.Watch(fd, key, false)) continue;  // the connection closes its socket
    m_entries.emplace(key, Entry{std::move(connection), client, false});
    ++m_clients[client].connections;
    m_again.push_back(key);  // its first bytes may be there already
  }
  // The full turn was used and more may be queued, so the loop comes back without waiting.
  m_acceptAgain = true;
}

// The address's own limit is tested first, so a client at its limit pays with one of its own
// connections. With 16 per address and 128 in total both reached, closing that one leaves 127 and
// the second test passes. Close may erase the client record, so the iterator is not used after it.
bool CHttpServer::MakeRoom(const std::string& client) {
  // The connection idle the longest, of this client or of any.
  auto oldestIdle = [this](const std::string* of) {
    uint64_t found = 0;
    uint32_t now = platform::TickCount(), longest = 0;
    for (const auto& [key, entry] : m_entries) {
      if ((of && entry.client != *of) || !entry.connection->IsIdle()) continue;
      uint32_t idle = platform::TickElapsed(now, entry.connection->IdleSince());
      if (found == 0 || idle >= longest) {
        found = key;
        longest = idle;
      }
    }
    return found;
  };
  auto it = m_clients.find(client);
  if (it != m_clients.end() && it->second.connections >= m_limits.connectionsPerAddress) {
    uint64_t idle = oldestIdle(&client);
    if (idle == 0) return false;
    Close(idle);
  }
  if (m_entries.size() >= m_limits.connections) {
    uint64_t idle = oldestIdle(nullptr);
    if (idle == 0) return false;
    Close(idle);
  }
  return true;
}

void CHttpServer::Pump(uint64_t key, uint32_t now) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  Handle(key, it->second.connection->Pump(now, m_admit));
}

void CHttpServer::Handle(uint64_t key, CHttpConnection::Step step) {
  switch (step) {
    case CHttpConnection::Step::Close:
      Close(key);
      return;
    case CHttpConnection::Step::Again:
      m_again.push_back(key);
      break;
    case CHttpConnection::Step::Dispatch:
      Dispatch(key);
      break;
    case CHttpConnection::Step::Wait:
      break;
  }
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  Entry& entry = it->second;
  bool want = entry.connection->WantsWrite();
  if (want != entry.watchingWrite) {
    entry.watchingWrite = want;
    m_poll.Rewatch(entry.connection->Stream().Fd(), key, want);
  }
}

void CHttpServer::Dispatch(uint64_t key) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  Client& client = m_clients[it->second.client];
  if (client.inHandler >= m_limits.handlersPerAddress) {
    client.waiting.push_back(key);
    return;
  }
  ++client.inHandler;
  {
    std::lock_guard<std::mutex> hold(m_jobsLock);
    m_jobs.push_back({key, it->second.client, it->second.connection->TakeRequest()});
  }
  m_jobsReady.notify_one();
}

// The socket is unwatched while its descriptor is still open, as erasing the entry destroys the
// connection and closes it. inHandler is left alone: a request thread may still be working for
// this key, so Loop lowers the count when the answer arrives, and the client record stays until
// then.
void CHttpServer::Close(uint64_t key) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  m_poll.Unwatch(it->second.connection->Stream().Fd());
  auto client = m_clients.find(it->second.client);
  if (client != m_clients.end()) {
    Client& c = client->second;
    if (c.connections > 0) --c.connections;
    for (auto w = c.waiting.begin(); w != c.waiting.end();)
      w = *w == key ? c.waiting.erase(w) : w + 1;
    if (c.connections == 0 && c.inHandler == 0) m_clients.erase(client);
  }
  m_entries.erase(it);
}
