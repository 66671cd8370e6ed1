#pragma once
// The program's DHT node on the network: one UDP socket on the listening port, a thread that
// reads it and keeps the node's time, the node table kept in the device root (read at start,
// written at stop and every 15 minutes), and the bootstrap from DHT.Bootstrap when the table is
// empty, or again every 30 s while no node has answered (names are looked up on a thread of their
// own). Downloads ask it for peers with Lookup and collect what it found with TakePeers; both are
// safe from any thread.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dht/DhtNode.h"
#include "dht/NodeId.h"

class CDhtService {
 public:
  static constexpr uint32_t kSaveMs = 15 * 60 * 1000;
  static constexpr size_t kMaxFoundPerHash = 200;
  static constexpr size_t kMaxFoundHashes = 64;
  static constexpr uint32_t kBootstrapRetryMs = 30000;

  CDhtService() = default;
  ~CDhtService();
  CDhtService(const CDhtService&) = delete;
  CDhtService& operator=(const CDhtService&) = delete;

  // Opens the socket on the address and port (address 0: every address) and starts the node
  // with the saved table, or bootstraps from the entries ("host:port,host:port"). False, with a
  // message in the log, when the socket cannot be bound. The table file defaults to Data/DHT.dat.
  bool Start(const sockaddr_in& local, const std::string& bootstrap, const std::string& tableFile = std::string());
  // Saves the table and stops the thread and the socket.
  void Stop();
  bool IsRunning() const { return m_running.load(); }
  // The port the socket is bound to (host order); 0 when stopped.
  uint16_t Port() const { return m_port.load(); }
  // Nodes in the routing table; 0 when stopped.
  size_t NodeCount() const;
  DhtId OwnId() const;

  // Starts a get_peers lookup for the info hash, announcing our peer port at its end when
  // announcePort is not 0. False when stopped, when one runs for the hash or too many run.
  bool Lookup(const DhtId& infoHash, uint16_t announcePort);
  bool IsLookupRunning(const DhtId& infoHash) const;
  // Takes up to max peers found for the info hash since the last call.
  std::vector<sockaddr_in> TakePeers(const DhtId& infoHash, size_t max);
  // Peers other nodes announced to us for the info hash.
  size_t StoredPeerCount(const DhtId& infoHash) const;
  // A peer told us its DHT port: ping it, so it joins the table if it answers.
  void AddContact(const sockaddr_in& address);
  // Writes the node table now.
  bool SaveTable();

 private:
  struct Resolution {
    std::mutex lock;
    bool done = false;
    std::vector<dht::Endpoint> contacts;
  };

  void Run();
  void ServiceSocket(uint32_t now);
  void Send(const dht::Endpoint& to, const std::string& datagram);
  void BeginBootstrap(uint32_t now);
  void OnPeersFound(const DhtId& infoHash, const std::vector<dht::Endpoint>& peers);

  mutable std::mutex m_lock;  // the node, the found peers, the bootstrap state
  std::unique_ptr<dht::CDhtNode> m_node;
  std::map<DhtId, std::deque<dht::Endpoint>> m_found;
  std::deque<DhtId> m_foundOrder;
  std::string m_bootstrap;
  std::string m_tableFile;
  std::shared_ptr<Resolution> m_resolution;
  uint32_t m_lastBootstrap = 0;
  uint32_t m_lastSave = 0;

  int m_socket = -1;
  int m_wake = -1;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<uint16_t> m_port{0};
  std::thread m_thread;
};

extern CDhtService Dht;

// Whether a DHT.Bootstrap text reads as "host[:port]" entries separated by commas (an empty text
// does); the first entry that does not is given back.
bool IsValidDhtBootstrap(const std::string& text, std::string* badEntry = nullptr);
