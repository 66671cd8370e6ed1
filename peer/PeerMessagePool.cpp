/*
 * Hands out peer messages from a locked free list threaded through the messages themselves, and
 * makes another block when the list runs dry. CPeerMessage::Release puts a message back once its
 * last reference is gone.
 */
#include "peer/PeerMessagePool.h"

CPeerMessagePool& CPeerMessagePool::Instance() {
  // Never destroyed: a message released by another object's destructor at exit still finds it.
  static CPeerMessagePool* pool = new CPeerMessagePool;
  return *pool;
}

CPeerMessage* CPeerMessagePool::New() {
  CPeerMessage* message;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_free) {
      std::unique_ptr<CPeerMessage[]> block(new CPeerMessage[kBlockSize]);
      // Linking from the back leaves block[0] at the head of the list.
      for (size_t i = kBlockSize; i-- > 0;) {
        block[i].m_next = m_free;
        m_free = &block[i];
      }
      m_freeCount += kBlockSize;
      m_blocks.push_back(std::move(block));
    }
    message = m_free;
    m_free = message->m_next;
    --m_freeCount;
  }
  // Off the list, the message belongs to this caller alone, so it is prepared outside the lock.
  message->Reset();
  message->m_references = 1;
  return message;
}

void CPeerMessagePool::Release(CPeerMessage* message) {
  std::lock_guard<std::mutex> guard(m_lock);
  message->m_next = m_free;
  m_free = message;
  ++m_freeCount;
}

size_t CPeerMessagePool::Allocated() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_blocks.size() * kBlockSize;
}

size_t CPeerMessagePool::FreeCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_freeCount;
}
