/*
 * Runs one DHT node on a UDP socket with a worker thread. The thread waits in poll, feeds arriving
 * datagrams to the node, ticks it, and from time to time saves its table to a file; calls from
 * other threads reach the node under m_lock. The node calls back into Send and OnPeersFound while
 * that lock is held, so neither may take it. Peers found are queued per info hash until TakePeers
 * collects them. An empty or silent start falls back on the configured bootstrap entries, whose
 * host names are resolved on a separate thread that hands over its result through a shared record.
 */
#include "dht/DhtService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/MessageLog.h"
#include "dht/NodeTableFile.h"
#include "meta/HashText.h"
#include "platform/Text.h"
#include "platform/Tick.h"

CDhtService Dht;

namespace {

constexpr size_t kMaxBootstrapEntries = 16;
// Bounds one pass, so a steady stream of datagrams cannot keep Run from its Tick.
constexpr int kDatagramsPerPass = 64;
// With no traffic poll returns after this long, so the node is ticked about ten times a second.
constexpr int kWaitMs = 100;

// Splits "host:port,host:port" into dotted contacts and names that need a lookup.
void ParseBootstrap(const std::string& text, std::vector<dht::Endpoint>& contacts,
                    std::vector<std::pair<std::string, uint16_t>>& names) {
  size_t start = 0;
  while (start <= text.size() && contacts.size() + names.size() < kMaxBootstrapEntries) {
    size_t comma = text.find(',', start);
    std::string entry = platform::Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Past the last entry start becomes size + 1, which ends the loop: for "a:1,b" it goes 0, 4, 6
    // against a size of 5.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    uint16_t port = 6881;
    size_t colon = entry.rfind(':');
    std::string host = entry;
    if (colon != std::string::npos) {
      host = entry.substr(0, colon);
      int value = std::atoi(entry.c_str() + colon + 1);
      if (value <= 0 || value > 65535) continue;
      port = static_cast<uint16_t>(value);
    }
    // Contacts hold the address in network byte order, as inet_pton writes it, but the port in
    // host order.
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1)
      contacts.push_back({address.s_addr, port});
    else if (!host.empty())
      names.emplace_back(host, port);
  }
}

} // namespace

bool IsValidDhtBootstrap(const std::string& text, std::string* badEntry) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string entry = platform::Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    size_t colon = entry.rfind(':');
    bool ok = colon != 0 && entry.find_first_of(" \t/") == std::string::npos;
    if (ok && colon != std::string::npos) {
      std::string port = entry.substr(colon + 1);
      // The length and digit checks run first, because std::stoi throws on text that is no number
      // or too large: "99999" reaches it and fails the range, "100000" does not reach it.
      ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    }
    if (!ok) {
      if (badEntry) *badEntry = entry;
      return false;
    }
  }
  return true;
}

CDhtService::~CDhtService() { Stop(); }

bool CDhtService::Start(const sockaddr_in& local, const std::string& bootstrap, const std::string& tableFile) {
  Stop();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in bindAddress = local;
  bindAddress.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
    Log.Message(MSG_ERROR, "DHT: cannot use UDP port %s: %s",
                dht::EndpointText(dht::FromSockaddr(bindAddress)).c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Asks the system for the real address, since a local port of 0 lets it pick one.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);

  uint32_t now = platform::TickCount();
  std::string path = tableFile.empty() ? dht::NodeTableFile::DefaultPath() : tableFile;
  DhtId id{};
  std::vector<dht::NodeInfo> saved;
  if (!dht::NodeTableFile::Load(path, id, saved)) id = dht::RandomId();

  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The socket must be set before the node is told to bootstrap, because that calls Send
    // straight away.
    m_socket = fd;
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_tableFile = path;
    m_bootstrap = bootstrap;
    m_node = std::make_unique<dht::CDhtNode>(
        id, [this](const dht::Endpoint& to, const std::string& datagram) { Send(to, datagram); }, now);
    m_node->SetPeersFunction(
        [this](const DhtId& hash, const std::vector<dht::Endpoint>& peers) { OnPeersFound(hash, peers); });
    // Saved nodes count as seen long ago: they are questionable until they answer again.
    for (const dht::NodeInfo& node : saved) m_node->AddKnownNode(node, now - dht::CRoutingTable::kQuestionableMs);
    m_found.clear();
    m_foundOrder.clear();
    m_lastSave = now;
    // Ask the saved nodes (or the bootstrap entries) for our neighbourhood.
    if (!saved.empty()) {
      std::vector<dht::Endpoint> contacts;
      for (const dht::NodeInfo& node : m_node->Table().Closest(id, 8)) contacts.push_back(node.endpoint);
      m_node->Bootstrap(contacts, now);
      m_lastBootstrap = now;
    } else {
      BeginBootstrap(now);
    }
  }
  m_port = ntohs(bound.sin_port);
  // Stop leaves this flag true, so it has to be cleared before the thread starts or Run would
  // return at once.
  m_stop = false;
  m_running = true;
  Log.Message(MSG_INFO, "DHT node on UDP %s, %zu nodes known",
              dht::EndpointText(dht::FromSockaddr(bound)).c_str(), saved.size());
  m_thread = std::thread([this] { Run(); });
  return true;
}

// The order matters: the thread is joined before the node and the descriptors it uses go away, and
// the table is saved while the node still exists and before m_lock is taken, because SaveTable
// locks it too and a std::mutex cannot be locked twice by one thread.
void CDhtService::Stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  if (m_wake >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
  }
  m_thread.join();
  SaveTable();
  std::lock_guard<std::mutex> guard(m_lock);
  m_running = false;
  m_port = 0;
  m_node.reset();
  m_found.clear();
  m_foundOrder.clear();
  m_resolution.reset();  // a lookup thread still running keeps its own reference
  ::close(m_socket);
  ::close(m_wake);
  m_socket = m_wake = -1;
}

size_t CDhtService::NodeCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_node ? m_node->NodeCount() : 0;
}

DhtId CDhtService::OwnId() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_node ? m_node->OwnId() : DhtId{};
}

bool CDhtService::Lookup(const DhtId& infoHash, uint16_t announcePort) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_node) return false;
  bool started = m_node->StartLookup(infoHash, announcePort, platform::TickCount());
  if (started) Log.Message(MSG_DEBUG, "DHT: looking for peers of %s", HashToHex(infoHash.data()).c_str());
  return started;
}

bool CDhtService::IsLookupRunning(const DhtId& infoHash) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_node && m_node->IsLookupRunning(infoHash);
}

std::vector<sockaddr_in> CDhtService::TakePeers(const DhtId& infoHash, size_t max) {
  std::vector<sockaddr_in> out;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_found.find(infoHash);
  if (it == m_found.end()) return out;
  // Peers are handed out once, oldest first; the emptied queue stays and keeps its place in
  // m_foundOrder.
  while (!it->second.empty() && out.size() < max) {
    out.push_back(dht::ToSockaddr(it->second.front()));
    it->second.pop_front();
  }
  return out;
}

void CDhtService::OnPeersFound(const DhtId& infoHash, const std::vector<dht::Endpoint>& peers) {
  // Called by the node, with m_lock held.
  auto it = m_found.find(infoHash);
  if (it == m_found.end()) {
    // m_foundOrder lists the same hashes as m_found, in the order they were first found. At the
    // limit the oldest is dropped with its uncollected peers, even if it got new ones since.
    if (m_foundOrder.size() >= kMaxFoundHashes) {
      m_found.erase(m_foundOrder.front());
      m_foundOrder.pop_front();
    }
    it = m_found.emplace(infoHash, std::deque<dht::Endpoint>()).first;
    m_foundOrder.push_back(infoHash);
  }
  for (const dht::Endpoint& peer : peers)
    if (it->second.size() < kMaxFoundPerHash) it->second.push_back(peer);
}

size_t CDhtService::StoredPeerCount(const DhtId& infoHash) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_node ? m_node->Peers().PeerCount(infoHash) : 0;
}

void CDhtService::AddContact(const sockaddr_in& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_node) m_node->Ping(dht::FromSockaddr(address), platform::TickCount());
}

// Copies under the lock and writes the file after releasing it, so a slow disk does not hold up
// the node.
bool CDhtService::SaveTable() {
  DhtId id;
  std::vector<dht::NodeInfo> nodes;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_node) return false;
    id = m_node->OwnId();
    nodes = m_node->Table().AllNodes();
    path = m_tableFile;
  }
  return dht::NodeTableFile::Save(path, id, nodes);
}

void CDhtService::Send(const dht::Endpoint& to, const std::string& datagram) {
  // The result of sendto is ignored: a query that did not leave looks to the node like one lost on
  // the way, and times out.
  sockaddr_in address = dht::ToSockaddr(to);
  ::sendto(m_socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
}

void CDhtService::BeginBootstrap(uint32_t now) {
  // With m_lock held.
  m_lastBootstrap = now;
  std::vector<dht::Endpoint> contacts;
  std::vector<std::pair<std::string, uint16_t>> names;
  ParseBootstrap(m_bootstrap, contacts, names);
  if (!contacts.empty()) m_node->Bootstrap(contacts, now);
  // A record still present means a name lookup is running or its result waits for Run, so no
  // second thread starts.
  if (names.empty() || m_resolution) return;
  // Name lookups block; they run on a thread of their own that only fills the shared record.
  auto resolution = std::make_shared<Resolution>();
  m_resolution = resolution;
  // The thread captures copies and not this, so it may outlive Stop and even the service.
  std::thread([resolution, names] {
    std::vector<dht::Endpoint> found;
    for (const auto& [host, port] : names) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* result = nullptr;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) continue;
      for (addrinfo* a = result; a && found.size() < kMaxBootstrapEntries * 4; a = a->ai_next)
        found.push_back({reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr, port});
      ::freeaddrinfo(result);
    }
    // Locked only after the blocking calls, so Run does not wait for a name server when it checks
    // done.
    std::lock_guard<std::mutex> guard(resolution->lock);
    resolution->contacts = std::move(found);
    resolution->done = true;
  }).detach();
}

void CDhtService::ServiceSocket(uint32_t now) {
  // The extra byte reveals oversized datagrams: recvfrom cuts them to the buffer, so a length of
  // kMaxDatagram + 1 means too long and is dropped.
  char buffer[dht::KrpcMessage::kMaxDatagram + 1];
  for (int i = 0; i < kDatagramsPerPass; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) break;
    if (from.sin_family != AF_INET || static_cast<size_t>(n) > dht::KrpcMessage::kMaxDatagram) continue;
    // Taken per datagram, so other threads can get in between. m_node needs no null check here, as
    // Stop resets it only after joining this thread.
    std::lock_guard<std::mutex> guard(m_lock);
    m_node->OnDatagram(buffer, static_cast<size_t>(n), dht::FromSockaddr(from), now);
  }
}

void CDhtService::Run() {
  while (!m_stop.load()) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
    ::poll(fds, 2, kWaitMs);
    if (m_stop.load()) break;
    uint32_t now = platform::TickCount();
    if (fds[0].revents & POLLIN) ServiceSocket(now);
    bool save = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_node->Tick(now);
      // This copy keeps the record alive past the reset below, because resolved still holds its
      // mutex until the end of the block.
      if (std::shared_ptr<Resolution> resolution = m_resolution) {
        std::lock_guard<std::mutex> resolved(resolution->lock);
        if (resolution->done) {
          m_node->Bootstrap(resolution->contacts, now);
          m_resolution.reset();
        }
      }
      // Nobody answered yet (an empty table, or a saved one whose nodes have all gone): ask the
      // bootstrap entries again.
      if (m_node->AnswerCount() == 0 && now - m_lastBootstrap >= kBootstrapRetryMs) BeginBootstrap(now);
      if (now - m_lastSave >= kSaveMs) {
        m_lastSave = now;
        save = true;
      }
    }
    if (save) SaveTable();
  }
}
