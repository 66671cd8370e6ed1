#pragma once
// One iterative lookup toward a target ID: asks the closest nodes it knows, at most three at a
// time, learns closer nodes from their answers, and ends when the K closest nodes that still
// count have all answered (or failed), or when it has sent kMaxQueries queries. For get_peers it
// collects the peers and the tokens of the nodes that answered, so the caller can announce to
// the closest of them. The lookup only decides whom to ask; the node sends and times out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dht/KrpcMessage.h"
#include "dht/NodeId.h"

namespace dht {

class CDhtLookup {
 public:
  static constexpr size_t kAlpha = 3;
  static constexpr size_t kK = 8;
  static constexpr size_t kMaxCandidates = 64;
  static constexpr size_t kMaxQueries = 64;
  static constexpr size_t kMaxPeers = 200;

  struct AnnounceTarget {
    NodeInfo node;
    std::string token;
  };

  CDhtLookup(const DhtId& target, KrpcMessage::Method method) : m_target(target), m_method(method) {}

  const DhtId& Target() const { return m_target; }
  KrpcMessage::Method Method() const { return m_method; }
  // Nodes to consider; the closest kMaxCandidates are kept, one per ID and address.
  void AddCandidates(const std::vector<NodeInfo>& nodes);
  // The nodes to ask now (they count as in flight from here).
  std::vector<NodeInfo> NextQueries();
  // The node at this address answered as `id`, with its token and closer nodes.
  void OnAnswer(const Endpoint& from, const std::string& token, const std::vector<NodeInfo>& nodes);
  void OnFailure(const Endpoint& from);
  // Peers from an answer; returns those not seen before in this lookup (at most kMaxPeers kept).
  std::vector<Endpoint> AddPeers(const std::vector<Endpoint>& peers);

  bool Done() const;
  // The closest answered nodes (at most K) that gave a token.
  std::vector<AnnounceTarget> AnnounceTargets() const;
  size_t QueriesSent() const { return m_sent; }
  size_t InFlight() const;

 private:
  enum class State { Fresh, InFlight, Answered, Failed };
  struct Candidate {
    NodeInfo node;
    State state = State::Fresh;
    std::string token;
  };
  Candidate* Find(const Endpoint& from);

  DhtId m_target;
  KrpcMessage::Method m_method;
  std::vector<Candidate> m_candidates;  // closest first
  std::vector<Endpoint> m_peers;
  size_t m_sent = 0;
};

} // namespace dht
