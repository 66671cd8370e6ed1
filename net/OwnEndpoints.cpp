/*
 * Remembers endpoints in order of arrival, without duplicates, under one mutex so that threads can
 * share the set.
 */
#include "net/OwnEndpoints.h"

#include <algorithm>

void COwnEndpoints::Add(const in_addr& address, uint16_t port) {
  std::lock_guard<std::mutex> guard(m_lock);
  const Entry entry{address.s_addr, port};
  auto same = [&](const Entry& e) { return e.address == entry.address && e.port == entry.port; };
  // A repeat keeps its old place, so adding it again does not postpone its eviction.
  if (std::any_of(m_entries.begin(), m_entries.end(), same)) return;
  // Evicting before the push keeps the bound: the 65th distinct endpoint displaces the first.
  if (m_entries.size() >= kMaxEntries) m_entries.pop_front();
  m_entries.push_back(entry);
}

bool COwnEndpoints::Contains(const in_addr& address, uint16_t port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [&](const Entry& e) { return e.address == address.s_addr && e.port == port; });
}

void COwnEndpoints::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_entries.clear();
}

COwnEndpoints& OwnEndpoints() {
  static COwnEndpoints endpoints;
  return endpoints;
}
