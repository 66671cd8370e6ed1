#pragma once
// Addresses and ports found to be this program itself: a peer there answered a handshake with
// one of our own peer IDs (a tracker or a peer list handed back our own address). Nothing dials
// them again. Bounded: the oldest entry goes when the set is full.
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <mutex>

class COwnEndpoints {
 public:
  static constexpr size_t kMaxEntries = 64;

  void Add(const in_addr& address, uint16_t port);  // port in host order
  bool Contains(const in_addr& address, uint16_t port) const;
  void Clear();

 private:
  struct Entry {
    uint32_t address;  // network order
    uint16_t port;
  };
  mutable std::mutex m_lock;
  std::deque<Entry> m_entries;
};

COwnEndpoints& OwnEndpoints();
