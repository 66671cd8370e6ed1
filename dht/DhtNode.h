#pragma once
// One DHT node without its socket: it answers ping, find_node, get_peers and announce_peer,
// keeps the routing table, the tokens and the announced peers, and runs iterative lookups. The
// owner feeds it datagrams and the time, and gives it a function that sends a datagram; so the
// same node runs on a UDP socket in the program and on an in-memory network in tests.
//
// Bounds: queries in flight (kMaxPending, each timed out after kQueryTimeoutMs), lookups at once
// (kMaxLookups), incoming queries per address and second (kQueriesPerSecond; more are dropped
// unanswered), and those of the routing table and peer store. An answer counts only when it
// comes from the address the query went to and, when we knew the node's ID, names that ID.
// Not thread-safe: the owner serialises every call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dht/DhtLookup.h"
#include "dht/DhtTokens.h"
#include "dht/KrpcMessage.h"
#include "dht/PeerStore.h"
#include "dht/RoutingTable.h"

namespace dht {

class CDhtNode {
 public:
  static constexpr size_t kMaxPending = 256;
  static constexpr uint32_t kQueryTimeoutMs = 4000;
  static constexpr size_t kMaxLookups = 32;
  static constexpr uint32_t kQueriesPerSecond = 25;
  static constexpr size_t kMaxRateEntries = 4096;
  static constexpr uint32_t kRefreshMs = 15 * 60 * 1000;

  using SendFunction = std::function<void(const Endpoint& to, const std::string& datagram)>;
  // Peers a lookup found for an info hash (only those new to that lookup).
  using PeersFunction = std::function<void(const DhtId& infoHash, const std::vector<Endpoint>& peers)>;

  CDhtNode(const DhtId& ownId, SendFunction send, uint32_t now);

  void SetPeersFunction(PeersFunction peers) { m_peersFound = std::move(peers); }
  // The next transaction IDs count up from here (fuzzing: answers can name our queries).
  void SetTransactionCounter(uint16_t counter) { m_transactionCounter = counter; }
  const DhtId& OwnId() const { return m_table.OwnId(); }

  // A datagram arrived. Anything that is not a fitting KRPC message is dropped.
  void OnDatagram(const void* data, size_t length, const Endpoint& from, uint32_t now);
  // Time-outs, lookup steps, announces, token changes and refreshes; call a few times a second.
  void Tick(uint32_t now);

  // Pings an address (a bootstrap entry, a peer's DHT port); it joins the table if it answers.
  void Ping(const Endpoint& to, uint32_t now);
  // Looks for nodes close to our own ID through these contacts (bootstrap).
  void Bootstrap(const std::vector<Endpoint>& contacts, uint32_t now);
  // Starts a get_peers lookup for the info hash, with announce_peer to the closest nodes that
  // gave tokens at its end when announcePort is not 0. False while one runs for the same hash
  // or kMaxLookups run.
  bool StartLookup(const DhtId& infoHash, uint16_t announcePort, uint32_t now);
  bool IsLookupRunning(const DhtId& infoHash) const;
  size_t LookupCount() const { return m_lookups.size(); }

  size_t NodeCount() const { return m_table.NodeCount(); }
  // Answers that counted since the node started.
  uint64_t AnswerCount() const { return m_answers; }
  size_t PendingCount() const { return m_pending.size(); }
  const CRoutingTable& Table() const { return m_table; }
  const CPeerStore& Peers() const { return m_store; }
  // A node answered us (a saved table entry being loaded counts as an answer from long ago).
  void AddKnownNode(const NodeInfo& node, uint32_t seen);

 private:
  struct Pending {
    Endpoint to;
    bool idKnown = false;
    DhtId id{};
    KrpcMessage::Method method = KrpcMessage::Method::Ping;
    DhtId lookup{};     // the lookup's target, for lookup queries
    bool forLookup = false;
    uint32_t sent = 0;
  };
  struct Lookup {
    std::unique_ptr<CDhtLookup> search;
    uint16_t announcePort = 0;
  };

  bool SendQuery(KrpcMessage& query, const Endpoint& to, const NodeInfo* node, const DhtId* lookup, uint32_t now);
  void OnQuery(const KrpcMessage& query, const Endpoint& from, uint32_t now);
  void OnAnswer(const KrpcMessage& answer, const Endpoint& from, uint32_t now);
  void SendError(const std::string& transaction, int code, const char* text, const Endpoint& to);
  bool AllowQuery(const Endpoint& from, uint32_t now);
  void NoteAnswered(const NodeInfo& node, uint32_t now);
  void StepLookups(uint32_t now);
  std::string NewTransaction();
  bool StartSearch(const DhtId& target, KrpcMessage::Method method, uint16_t announcePort,
                   const std::vector<NodeInfo>& extra, uint32_t now);

  SendFunction m_send;
  PeersFunction m_peersFound;
  CRoutingTable m_table;
  CDhtTokens m_tokens;
  CPeerStore m_store;
  std::map<std::string, Pending> m_pending;
  std::map<DhtId, Lookup> m_lookups;  // by target
  std::map<uint32_t, uint32_t> m_queryCounts;  // per address, this second
  uint32_t m_rateSecond = 0;
  uint32_t m_lastRefresh = 0;
  uint32_t m_lastExpire = 0;
  uint16_t m_transactionCounter = 0;
  uint64_t m_answers = 0;
};

} // namespace dht
