#pragma once
// The program-wide pool of peer messages. It grows by blocks of 256 messages and keeps them until
// the program ends; a released message goes back to the free list, payload block and all, so
// steady traffic allocates nothing per message. Safe from any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "peer/PeerMessage.h"

class CPeerMessagePool {
 public:
  static constexpr size_t kBlockSize = 256;

  static CPeerMessagePool& Instance();

  // A reset message with one reference; its type is for the caller to set.
  CPeerMessage* New();
  void Release(CPeerMessage* message);

  size_t Allocated() const;  // messages in all blocks
  size_t FreeCount() const;  // messages resting in the pool

 private:
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<CPeerMessage[]>> m_blocks;
  CPeerMessage* m_free = nullptr;
  size_t m_freeCount = 0;
};
