#pragma once
// The sockets that one owner thread waits on. Links join and leave it; a wait (made without the
// owner's lock) collects what became ready, and Deliver (made with the lock) records it in the
// links' pending events, which their next ServiceEvents consumes. Events name a slot and the
// generation of the link that held it when it joined, so an event that arrives for a link that
// has left since, or for a descriptor the kernel has reused, is dropped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/SocketPoll.h"

class CNetLink;

class CNetEventSet {
 public:
  using Ready = platform::SocketPoll::Ready;

  // Join, Leave, Rewatch and Deliver are called under the owner's lock. A link that belongs to
  // another set leaves that one first.
  bool Join(CNetLink& link);
  void Leave(CNetLink& link);
  void Rewatch(CNetLink& link);
  void Deliver(const std::vector<Ready>& ready);
  size_t Count() const { return m_count; }

  // Without the owner's lock. True when Wake was called.
  bool Wait(uint32_t ms, std::vector<Ready>& ready) { return m_poll.Wait(ms, ready); }
  void Wake() { m_poll.Wake(); }

 private:
  struct Slot {
    CNetLink* link = nullptr;
    uint32_t generation = 0;
  };

  platform::SocketPoll m_poll;
  std::vector<Slot> m_slots;
  std::vector<uint32_t> m_freeSlots;
  size_t m_count = 0;
  uint32_t m_nextGeneration = 1;
};
