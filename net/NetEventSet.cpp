/*
 * Ties the sockets in a poll set to link objects through 64-bit keys, with the slot index in the
 * low half and a per-join generation in the high half. Join makes the key, Leave frees the slot
 * for reuse, and Deliver touches a link only when slot and generation both still match. The
 * results reach the link's next pass through its m_pending and m_readDrained.
 */
#include "net/NetEventSet.h"

#include "net/NetLink.h"

namespace {

// Slot 3 with generation 2 gives 0x0000000200000003; Deliver splits it the same way.
uint64_t Key(uint32_t slot, uint32_t generation) { return (uint64_t(generation) << 32) | slot; }

} // namespace

bool CNetEventSet::Join(CNetLink& link) {
  if (link.m_eventSet == this) return true;
  if (link.m_eventSet) link.m_eventSet->Leave(link);
  if (link.m_socket < 0) return false;

  uint32_t slot;
  if (!m_freeSlots.empty()) {
    slot = m_freeSlots.back();
    m_freeSlots.pop_back();
  } else {
    slot = static_cast<uint32_t>(m_slots.size());
    m_slots.emplace_back();
  }
  uint32_t generation = m_nextGeneration++;
  if (m_nextGeneration == 0xFFFFFFFFu) m_nextGeneration = 1;  // all ones is the wake key

  bool wantWrite = link.WantsWrite();
  // Nothing in the link has changed yet, so a failed watch only has to give the slot back.
  if (!m_poll.Watch(link.m_socket, Key(slot, generation), wantWrite)) {
    m_freeSlots.push_back(slot);
    return false;
  }
  m_slots[slot] = {&link, generation};
  ++m_count;
  link.m_eventSet = this;
  link.m_slot = slot;
  link.m_generation = generation;
  link.m_watchWrite = wantWrite;
  link.m_readDrained = false;  // read once in this set before trusting its events
  return true;
}

void CNetEventSet::Leave(CNetLink& link) {
  if (link.m_eventSet != this) return;
  m_poll.Unwatch(link.m_socket);
  // The null link makes Deliver skip late events even before the slot is reused.
  m_slots[link.m_slot] = Slot();
  m_freeSlots.push_back(link.m_slot);
  --m_count;
  link.m_eventSet = nullptr;
  link.m_watchWrite = false;
}

void CNetEventSet::Rewatch(CNetLink& link) {
  if (link.m_eventSet != this) return;
  bool wantWrite = link.WantsWrite();
  if (m_poll.Rewatch(link.m_socket, Key(link.m_slot, link.m_generation), wantWrite))
    link.m_watchWrite = wantWrite;
}

void CNetEventSet::Deliver(const std::vector<Ready>& ready) {
  for (const Ready& r : ready) {
    uint32_t slot = static_cast<uint32_t>(r.key);
    uint32_t generation = static_cast<uint32_t>(r.key >> 32);
    if (slot >= m_slots.size()) continue;
    Slot& s = m_slots[slot];
    if (!s.link || s.generation != generation) continue;
    // Added to what is there, so events of several waits add up until ServiceEvents takes them.
    s.link->m_pending |= r.events;
    if (r.events & (platform::SocketPoll::kRead | platform::SocketPoll::kClose)) s.link->m_readDrained = false;
  }
}
