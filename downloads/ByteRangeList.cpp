/*
 * Edits and searches sorted lists of disjoint byte ranges, whose nodes come from one free list
 * shared by all lists under its own mutex. Merge and Subtract find their starting node with
 * FirstEndingAfter, then change ranges in place or through InsertBefore and Remove, which keep
 * links, ends and count in step. Append and InsertBefore check neither order nor overlap, yet the
 * lookups depend on both. The lists have no lock, and even const lookups write m_finger, so
 * threads sharing a list need one outside.
 */
#include "downloads/ByteRangeList.h"

#include <algorithm>

CRangePool& CRangePool::Instance() {
  // Never destroyed: lists in other static objects may give nodes back during the process's end.
  static CRangePool* pool = new CRangePool;
  return *pool;
}

CByteRange* CRangePool::Alloc(uint64_t offset, uint64_t length) {
  CByteRange* node;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_free) {
      CByteRange* block = new CByteRange[kBlockNodes];
      for (size_t i = 0; i < kBlockNodes; ++i) {
        block[i].next = m_free;
        m_free = &block[i];
      }
    }
    node = m_free;
    m_free = node->next;
  }
  // Once off the free list the node belongs to this caller alone, so it is filled without the
  // lock.
  node->prev = node->next = nullptr;
  node->offset = offset;
  node->length = length;
  return node;
}

void CRangePool::Free(CByteRange* node) {
  std::lock_guard<std::mutex> hold(m_lock);
  node->prev = nullptr;
  node->next = m_free;
  m_free = node;
}

CByteRangeList::CByteRangeList(CByteRangeList&& other) noexcept
    : m_head(other.m_head), m_tail(other.m_tail), m_count(other.m_count) {
  // The source is left empty so that its destructor does not free nodes that now belong here.
  other.m_head = other.m_tail = other.m_finger = nullptr;
  other.m_count = 0;
}

CByteRangeList& CByteRangeList::operator=(CByteRangeList&& other) noexcept {
  if (this != &other) {
    // Clear gives back the old nodes and resets the finger, which would otherwise point at one of
    // them.
    Clear();
    m_head = other.m_head;
    m_tail = other.m_tail;
    m_count = other.m_count;
    other.m_head = other.m_tail = other.m_finger = nullptr;
    other.m_count = 0;
  }
  return *this;
}

uint64_t CByteRangeList::Total() const {
  uint64_t total = 0;
  for (CByteRange* r = m_head; r; r = r->next) total += r->length;
  return total;
}

void CByteRangeList::Clear() {
  CRangePool& pool = CRangePool::Instance();
  for (CByteRange* r = m_head; r;) {
    // Free overwrites next, so it is read first.
    CByteRange* next = r->next;
    pool.Free(r);
    r = next;
  }
  m_head = m_tail = m_finger = nullptr;
  m_count = 0;
}

CByteRangeList CByteRangeList::Copy() const {
  CByteRangeList copy;
  for (CByteRange* r = m_head; r; r = r->next) copy.Append(r->offset, r->length);
  return copy;
}

void CByteRangeList::Append(uint64_t offset, uint64_t length) { InsertBefore(nullptr, offset, length); }

CByteRange* CByteRangeList::InsertBefore(CByteRange* at, uint64_t offset, uint64_t length) {
  CByteRange* node = CRangePool::Instance().Alloc(offset, length);
  node->next = at;
  node->prev = at ? at->prev : m_tail;
  if (node->prev)
    node->prev->next = node;
  else
    m_head = node;
  if (at)
    at->prev = node;
  else
    m_tail = node;
  ++m_count;
  return node;
}

CByteRange* CByteRangeList::Remove(CByteRange* node) {
  CByteRange* next = node->next;
  // The finger must not stay on a freed node, which the pool may hand to another list.
  if (m_finger == node) m_finger = next ? next : node->prev;
  if (node->prev)
    node->prev->next = next;
  else
    m_head = next;
  if (next)
    next->prev = node->prev;
  else
    m_tail = node->prev;
  --m_count;
  CRangePool::Instance().Free(node);
  return next;
}

CByteRange* CByteRangeList::FirstEndingAfter(uint64_t offset) const {
  if (!m_head) return nullptr;
  // Start from whichever of the head, the tail and the last range found lies nearest, so that
  // lookups in long lists (blocks arriving in random order) do not always walk from the head.
  auto distance = [offset](const CByteRange* r) { return r->offset > offset ? r->offset - offset : offset - r->offset; };
  CByteRange* r = m_head;
  for (CByteRange* start : {m_tail, m_finger})
    if (start && distance(start) < distance(r)) r = start;
  // With [0,10), [20,30), [40,50), no finger and offset 25, the search starts at the tail. That
  // ends after 25, so it walks back to [20,30) and stops there, as [0,10) ends too early.
  if (r->End() > offset) {
    while (r->prev && r->prev->End() > offset) r = r->prev;
  } else {
    while (r && r->End() <= offset) r = r->next;
  }
  if (r) m_finger = r;
  return r;
}

void CByteRangeList::Merge(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  uint64_t end = offset + length;
  // The first range that touches or follows the new one.
  CByteRange* r = offset == 0 ? m_head : FirstEndingAfter(offset - 1);
  if (!r || r->offset > end) {
    InsertBefore(r, offset, length);
    return;
  }
  // r touches the new range: widen it and swallow the followers it now reaches.
  uint64_t newEnd = std::max(r->End(), end);
  r->offset = std::min(r->offset, offset);
  while (r->next && r->next->offset <= newEnd) {
    newEnd = std::max(newEnd, r->next->End());
    Remove(r->next);
  }
  r->length = newEnd - r->offset;
}

uint64_t CByteRangeList::Subtract(uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  uint64_t end = offset + length;
  uint64_t removed = 0;
  // Subtract(5, 20) from [0,10), [20,30) trims the first to [0,5) and the second to [25,30), and
  // returns 10.
  for (CByteRange* r = FirstEndingAfter(offset); r && r->offset < end;) {
    uint64_t rEnd = r->End();
    uint64_t cutStart = std::max(r->offset, offset);
    uint64_t cutEnd = std::min(rEnd, end);
    removed += cutEnd - cutStart;
    if (cutStart == r->offset && cutEnd == rEnd) {
      r = Remove(r);
    } else if (cutStart == r->offset) {
      r->offset = cutEnd;
      r->length = rEnd - cutEnd;
      r = r->next;
    } else if (cutEnd == rEnd) {
      r->length = cutStart - r->offset;
      r = r->next;
    } else {  // strictly inside: split in two
      r->length = cutStart - r->offset;
      InsertBefore(r->next, cutEnd, rEnd - cutEnd);
      break;
    }
  }
  return removed;
}

bool CByteRangeList::Contains(uint64_t offset) const {
  CByteRange* r = FirstEndingAfter(offset);
  // The range found ends after offset, so only its start is left to test.
  return r && r->offset <= offset;
}

bool CByteRangeList::Overlaps(uint64_t offset, uint64_t length) const {
  if (length == 0) return false;
  CByteRange* r = FirstEndingAfter(offset);
  return r && r->offset < offset + length;
}

CByteRangeList CByteRangeList::Complement(uint64_t size) const {
  CByteRangeList gaps;
  uint64_t last = 0;
  for (CByteRange* r = m_head; r && last < size; r = r->next) {
    // For size 40, [10,20) and [30,50) give the gaps [0,10) and [20,30); last is then 50, so no
    // tail gap follows. The min clips the gap before a range that starts past size.
    if (r->offset > last) gaps.Append(last, std::min(r->offset, size) - last);
    last = std::max(last, r->End());
  }
  if (last < size) gaps.Append(last, size - last);
  return gaps;
}
