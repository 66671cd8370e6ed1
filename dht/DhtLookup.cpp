/*
 * Decides which nodes to ask next while closing in on a target ID. Candidates sit in one list
 * sorted by distance to the target, and each moves from fresh to in flight to answered or failed.
 * The caller sends what NextQueries hands out and reports each result through OnAnswer or
 * OnFailure; answers bring in new candidates, and the cycle repeats until Done. AnnounceTargets
 * then reads the tokens kept on the answered ones.
 */
#include "dht/DhtLookup.h"

#include <algorithm>

namespace dht {

void CDhtLookup::AddCandidates(const std::vector<NodeInfo>& nodes) {
  for (const NodeInfo& node : nodes) {
    if (!IsUsableEndpoint(node.endpoint)) continue;
    bool known = std::any_of(m_candidates.begin(), m_candidates.end(), [&](const Candidate& c) {
      return c.node.id == node.id || c.node.endpoint == node.endpoint;
    });
    if (known) continue;
    // Binary search keeps the list sorted by distance, which lets the other methods take the K
    // closest by walking from the front.
    auto at = std::lower_bound(m_candidates.begin(), m_candidates.end(), node, [&](const Candidate& c, const NodeInfo& n) {
      return Closer(m_target, c.node.id, n.id);
    });
    if (static_cast<size_t>(at - m_candidates.begin()) >= kMaxCandidates) continue;
    m_candidates.insert(at, Candidate{node});
    // Dropping the farthest never drops one in flight: its answer would find no record, which
    // is harmless, but keep it so the count of queries in flight stays right.
    if (m_candidates.size() > kMaxCandidates) {
      // The search runs from the far end; std::next(victim).base() turns the reverse iterator into
      // a forward one to the same element.
      auto victim = std::find_if(m_candidates.rbegin(), m_candidates.rend(),
                                 [](const Candidate& c) { return c.state != State::InFlight; });
      if (victim != m_candidates.rend()) m_candidates.erase(std::next(victim).base());
    }
  }
}

size_t CDhtLookup::InFlight() const {
  return static_cast<size_t>(std::count_if(m_candidates.begin(), m_candidates.end(),
                                           [](const Candidate& c) { return c.state == State::InFlight; }));
}

std::vector<NodeInfo> CDhtLookup::NextQueries() {
  std::vector<NodeInfo> out;
  size_t inFlight = InFlight();
  size_t counted = 0;  // candidates among the K closest that have not failed
  for (Candidate& c : m_candidates) {
    if (c.state == State::Failed) continue;
    // Nodes in flight or answered take a place among the K too, so with eight unfailed nodes ahead
    // a ninth is not asked; each failure lets the next one in.
    if (++counted > kK) break;
    if (inFlight >= kAlpha || m_sent >= kMaxQueries) break;
    if (c.state != State::Fresh) continue;
    c.state = State::InFlight;
    ++inFlight;
    ++m_sent;
    out.push_back(c.node);
  }
  return out;
}

CDhtLookup::Candidate* CDhtLookup::Find(const Endpoint& from) {
  for (Candidate& c : m_candidates)
    if (c.node.endpoint == from) return &c;
  return nullptr;
}

void CDhtLookup::OnAnswer(const Endpoint& from, const std::string& token, const std::vector<NodeInfo>& nodes) {
  if (Candidate* c = Find(from); c && c->state == State::InFlight) {
    c->state = State::Answered;
    c->token = token;
  }
  AddCandidates(nodes);
}

void CDhtLookup::OnFailure(const Endpoint& from) {
  if (Candidate* c = Find(from); c && c->state == State::InFlight) c->state = State::Failed;
}

std::vector<Endpoint> CDhtLookup::AddPeers(const std::vector<Endpoint>& peers) {
  std::vector<Endpoint> fresh;
  for (const Endpoint& p : peers) {
    if (m_peers.size() >= kMaxPeers) break;
    if (!IsUsableEndpoint(p) || std::find(m_peers.begin(), m_peers.end(), p) != m_peers.end()) continue;
    m_peers.push_back(p);
    fresh.push_back(p);
  }
  return fresh;
}

bool CDhtLookup::Done() const {
  if (InFlight() > 0) return false;
  // At the query cap fresh candidates no longer hold the lookup open, since NextQueries would hand
  // out none.
  if (m_sent >= kMaxQueries) return true;
  size_t counted = 0;
  for (const Candidate& c : m_candidates) {
    if (c.state == State::Failed) continue;
    if (++counted > kK) break;
    if (c.state == State::Fresh) return false;
  }
  return true;
}

std::vector<CDhtLookup::AnnounceTarget> CDhtLookup::AnnounceTargets() const {
  std::vector<AnnounceTarget> out;
  for (const Candidate& c : m_candidates) {
    if (out.size() >= kK) break;
    if (c.state == State::Answered && !c.token.empty()) out.push_back({c.node, c.token});
  }
  return out;
}

} // namespace dht
