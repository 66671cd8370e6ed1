/*
 * Runs the protocol side of a DHT node. Each outgoing query is recorded in m_pending under its
 * transaction; a matching answer or error, or a timeout in Tick, removes that record and tells the
 * routing table and, for a lookup query, the lookup. StepLookups turns the lookups' choices into
 * queries and drops finished lookups after announcing. Incoming queries are answered at once from
 * the table, the tokens and the peer store, within a rate per address. Time comes in as a
 * parameter in milliseconds, so nothing here reads a clock.
 */
#include "dht/DhtNode.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace dht {

CDhtNode::CDhtNode(const DhtId& ownId, SendFunction send, uint32_t now)
    : m_send(std::move(send)), m_table(ownId), m_tokens(now), m_lastRefresh(now), m_lastExpire(now) {
  std::random_device random;
  m_transactionCounter = static_cast<uint16_t>(random());
}

// The counter wraps after 65535, so a number may still be in use and is then skipped. SendQuery
// caps the pending queries at 256 before calling, so a free one among the 65536 is found. Counter
// 258 gives the bytes 1 and 2.
std::string CDhtNode::NewTransaction() {
  for (;;) {
    uint16_t n = ++m_transactionCounter;
    std::string t{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    if (!m_pending.count(t)) return t;
  }
}

bool CDhtNode::SendQuery(KrpcMessage& query, const Endpoint& to, const NodeInfo* node, const DhtId* lookup,
                         uint32_t now) {
  if (m_pending.size() >= kMaxPending || !IsUsableEndpoint(to)) return false;
  query.kind = KrpcMessage::Kind::Query;
  query.id = OwnId();
  query.transaction = NewTransaction();
  Pending pending;
  pending.to = to;
  pending.method = query.method;
  pending.sent = now;
  if (node) {
    pending.idKnown = true;
    pending.id = node->id;
  }
  if (lookup) {
    pending.forLookup = true;
    pending.lookup = *lookup;
  }
  // The record is in place before the datagram leaves, so an answer can be matched however soon it
  // comes.
  m_pending.emplace(query.transaction, pending);
  m_send(to, EncodeKrpc(query));
  return true;
}

void CDhtNode::Ping(const Endpoint& to, uint32_t now) {
  KrpcMessage ping;
  ping.method = KrpcMessage::Method::Ping;
  SendQuery(ping, to, nullptr, nullptr, now);
}

void CDhtNode::AddKnownNode(const NodeInfo& node, uint32_t seen) { m_table.Answered(node, seen); }

void CDhtNode::Bootstrap(const std::vector<Endpoint>& contacts, uint32_t now) {
  // Bootstrap contacts have no known ID: a find_node for our own ID asks each of them directly,
  // and the lookup then goes on through the nodes they name.
  for (const Endpoint& contact : contacts) {
    KrpcMessage query;
    query.method = KrpcMessage::Method::FindNode;
    query.target = OwnId();
    SendQuery(query, contact, nullptr, nullptr, now);
  }
}

bool CDhtNode::StartSearch(const DhtId& target, KrpcMessage::Method method, uint16_t announcePort,
                           const std::vector<NodeInfo>& extra, uint32_t now) {
  if (m_lookups.count(target) || m_lookups.size() >= kMaxLookups) return false;
  Lookup lookup;
  lookup.search = std::make_unique<CDhtLookup>(target, method);
  lookup.search->AddCandidates(m_table.Closest(target, CDhtLookup::kMaxCandidates));
  lookup.search->AddCandidates(extra);
  lookup.announcePort = announcePort;
  if (method == KrpcMessage::Method::GetPeers && m_peersFound) {
    // What others announced to us counts as found at once.
    std::vector<Endpoint> stored = lookup.search->AddPeers(m_store.Get(target));
    if (!stored.empty()) m_peersFound(target, stored);
  }
  // The lookup must be in the map before StepLookups, which sends its first queries by walking the
  // map.
  m_lookups.emplace(target, std::move(lookup));
  StepLookups(now);
  return true;
}

bool CDhtNode::StartLookup(const DhtId& infoHash, uint16_t announcePort, uint32_t now) {
  return StartSearch(infoHash, KrpcMessage::Method::GetPeers, announcePort, {}, now);
}

bool CDhtNode::IsLookupRunning(const DhtId& infoHash) const { return m_lookups.count(infoHash) != 0; }

void CDhtNode::StepLookups(uint32_t now) {
  for (auto it = m_lookups.begin(); it != m_lookups.end();) {
    CDhtLookup& search = *it->second.search;
    for (const NodeInfo& node : search.NextQueries()) {
      KrpcMessage query;
      query.method = search.Method();
      query.target = search.Target();
      // A query that cannot go out fails its node at once; left in flight with no pending record,
      // nothing would time it out and Done would stay false.
      if (!SendQuery(query, node.endpoint, &node, &search.Target(), now)) search.OnFailure(node.endpoint);
    }
    if (!search.Done()) {
      ++it;
      continue;
    }
    if (it->second.announcePort) {
      for (const CDhtLookup::AnnounceTarget& target : search.AnnounceTargets()) {
        KrpcMessage announce;
        announce.method = KrpcMessage::Method::AnnouncePeer;
        announce.target = search.Target();
        announce.port = it->second.announcePort;
        announce.token = target.token;
        // Announces carry no lookup, because theirs is erased right after this loop; their answers
        // still update the routing table.
        SendQuery(announce, target.node.endpoint, &target.node, nullptr, now);
      }
    }
    it = m_lookups.erase(it);
  }
}

void CDhtNode::Tick(uint32_t now) {
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    const Pending& p = it->second;
    // Unsigned subtraction stays right when the tick counter wraps: sent 4294967040 and now 100
    // give 356 ms, so the query is kept.
    if (now - p.sent < kQueryTimeoutMs) {
      ++it;
      continue;
    }
    m_table.Failed(p.to);
    if (p.forLookup)
      if (auto lookup = m_lookups.find(p.lookup); lookup != m_lookups.end()) lookup->second.search->OnFailure(p.to);
    it = m_pending.erase(it);
  }
  // Timeouts come first, so the places they free in a lookup can be filled in this same call.
  StepLookups(now);
  m_tokens.Rotate(now);
  if (now - m_lastExpire >= 60000) {
    m_lastExpire = now;
    m_store.Expire(now);
  }
  // A refresh keeps our neighbourhood and one random region of the table current.
  if (now - m_lastRefresh >= kRefreshMs && m_table.NodeCount() > 0) {
    m_lastRefresh = now;
    StartSearch(OwnId(), KrpcMessage::Method::FindNode, 0, {}, now);
    StartSearch(RandomId(), KrpcMessage::Method::FindNode, 0, {}, now);
  }
}

// Counts in fixed one-second windows, cleared when the second changes: the 25th query of an
// address in one second passes and the 26th is dropped, yet 25 at 999 ms and 25 more at 1000 ms
// all pass.
bool CDhtNode::AllowQuery(const Endpoint& from, uint32_t now) {
  uint32_t second = now / 1000;
  if (second != m_rateSecond) {
    m_rateSecond = second;
    m_queryCounts.clear();
  }
  auto it = m_queryCounts.find(from.address);
  if (it == m_queryCounts.end()) {
    if (m_queryCounts.size() >= kMaxRateEntries) return false;  // a flood from many addresses
    m_queryCounts.emplace(from.address, 1);
    return true;
  }
  return ++it->second <= kQueriesPerSecond;
}

void CDhtNode::SendError(const std::string& transaction, int code, const char* text, const Endpoint& to) {
  KrpcMessage error;
  error.kind = KrpcMessage::Kind::Error;
  error.transaction = transaction;
  error.errorCode = code;
  error.errorText = text;
  m_send(to, EncodeKrpc(error));
}

void CDhtNode::NoteAnswered(const NodeInfo& node, uint32_t now) {
  NodeInfo questionable;
  // When the table wants another node checked before it takes this one, that node is pinged; if it
  // stays silent, Tick reports it to the table as failed.
  if (m_table.Answered(node, now, &questionable) == CRoutingTable::AddResult::PingFirst) {
    KrpcMessage ping;
    ping.method = KrpcMessage::Method::Ping;
    SendQuery(ping, questionable.endpoint, &questionable, nullptr, now);
  }
}

void CDhtNode::OnDatagram(const void* data, size_t length, const Endpoint& from, uint32_t now) {
  if (!IsUsableEndpoint(from)) return;
  KrpcMessage message;
  if (!DecodeKrpc(data, length, message)) return;
  if (message.kind == KrpcMessage::Kind::Query)
    OnQuery(message, from, now);
  else
    OnAnswer(message, from, now);
}

void CDhtNode::OnQuery(const KrpcMessage& query, const Endpoint& from, uint32_t now) {
  if (!AllowQuery(from, now)) return;
  if (query.id == OwnId()) return;  // our own query come back, or a node copying our ID

  KrpcMessage answer;
  answer.kind = KrpcMessage::Kind::Response;
  answer.transaction = query.transaction;
  answer.id = OwnId();
  switch (query.method) {
    case KrpcMessage::Method::Ping:
      break;
    case KrpcMessage::Method::FindNode:
      answer.nodes = m_table.Closest(query.target, CRoutingTable::kBucketSize);
      break;
    case KrpcMessage::Method::GetPeers:
      answer.token = m_tokens.Make(from);
      answer.values = m_store.Get(query.target);
      // Known peers replace the closer nodes; the asker gets nodes only when no peer is stored.
      if (answer.values.empty()) answer.nodes = m_table.Closest(query.target, CRoutingTable::kBucketSize);
      break;
    case KrpcMessage::Method::AnnouncePeer: {
      if (!m_tokens.Check(query.token, from)) {
        SendError(query.transaction, KrpcMessage::kProtocolError, "bad token", from);
        return;
      }
      // The address comes from the datagram and not from the message; with impliedPort the port
      // does too, so a query from port 40000 naming 6881 stores 40000.
      Endpoint peer{from.address, query.impliedPort ? from.port : query.port};
      if (!IsUsableEndpoint(peer) || !m_store.Add(query.target, peer, now)) {
        SendError(query.transaction, KrpcMessage::kServerError, "cannot store", from);
        return;
      }
      break;
    }
    default:
      SendError(query.transaction, KrpcMessage::kMethodUnknown, "Method Unknown", from);
      return;
  }
  m_send(from, EncodeKrpc(answer));

  // A node that asks us is worth knowing; it enters the table once it answers a ping.
  bool asked = std::any_of(m_pending.begin(), m_pending.end(), [&](const auto& p) { return p.second.to == from; });
  // Skipping addresses with a query already pending keeps a node that asks often from being pinged
  // once per query.
  if (!asked && !m_table.Contains(query.id) && m_table.HasRoomFor(query.id, now)) {
    NodeInfo asker{query.id, from};
    KrpcMessage ping;
    ping.method = KrpcMessage::Method::Ping;
    SendQuery(ping, from, &asker, nullptr, now);
  }
}

void CDhtNode::OnAnswer(const KrpcMessage& answer, const Endpoint& from, uint32_t now) {
  auto it = m_pending.find(answer.transaction);
  // A reply from the wrong address leaves the record in place, so the real node can still answer
  // before the timeout.
  if (it == m_pending.end() || !(it->second.to == from)) return;  // not an answer to anything we asked
  Pending pending = it->second;
  m_pending.erase(it);

  CDhtLookup* search = nullptr;
  if (pending.forLookup)
    if (auto lookup = m_lookups.find(pending.lookup); lookup != m_lookups.end()) search = lookup->second.search.get();

  bool wrongId = pending.idKnown && answer.id != pending.id;
  if (answer.kind == KrpcMessage::Kind::Error || wrongId || answer.id == OwnId()) {
    // A node answering for another's ID is not the node we asked: the contact failed.
    m_table.Failed(from);
    if (search) search->OnFailure(from);
    return;
  }

  ++m_answers;
  NoteAnswered(NodeInfo{answer.id, from}, now);
  std::vector<NodeInfo> nodes;
  for (const NodeInfo& n : answer.nodes)
    if (n.id != OwnId()) nodes.push_back(n);
  // The first bootstrap answer starts the search for our own ID; while that runs, StartSearch
  // returns false for later ones and their nodes join the running search.
  if (pending.method == KrpcMessage::Method::FindNode && !pending.forLookup) {
    // A bootstrap answer: go on from the nodes it named.
    if (!StartSearch(OwnId(), KrpcMessage::Method::FindNode, 0, nodes, now))
      if (auto lookup = m_lookups.find(OwnId()); lookup != m_lookups.end()) lookup->second.search->AddCandidates(nodes);
  }
  // The pointer is still valid: StartSearch above can erase lookups while stepping them, but it
  // runs only for answers that belong to no lookup.
  if (search) {
    search->OnAnswer(from, answer.token, nodes);
    if (pending.method == KrpcMessage::Method::GetPeers && !answer.values.empty()) {
      std::vector<Endpoint> fresh = search->AddPeers(answer.values);
      if (!fresh.empty() && m_peersFound) m_peersFound(search->Target(), fresh);
    }
  }
  StepLookups(now);
}

} // namespace dht
