#pragma once
// Byte-range bookkeeping: sorted lists of disjoint, non-empty [offset, offset + length) ranges.
// A data file's missing ranges and a source's received ranges are such lists. Nodes come from
// a process-wide pool so the constant splitting and merging of ranges does not hit the heap.
#include <cstdint>
#include <mutex>

struct CByteRange {
  CByteRange* prev = nullptr;
  CByteRange* next = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;

  uint64_t End() const { return offset + length; }
};

// Free list of range nodes, grown in blocks of 2,048 nodes; memory is kept until exit.
class CRangePool {
 public:
  static CRangePool& Instance();

  CByteRange* Alloc(uint64_t offset, uint64_t length);
  void Free(CByteRange* node);

  static constexpr size_t kBlockNodes = 2048;

 private:
  CRangePool() = default;

  std::mutex m_lock;
  CByteRange* m_free = nullptr;
};

class CByteRangeList {
 public:
  CByteRangeList() = default;
  ~CByteRangeList() { Clear(); }
  CByteRangeList(CByteRangeList&& other) noexcept;
  CByteRangeList& operator=(CByteRangeList&& other) noexcept;
  CByteRangeList(const CByteRangeList&) = delete;
  CByteRangeList& operator=(const CByteRangeList&) = delete;

  CByteRange* Head() const { return m_head; }
  CByteRange* Tail() const { return m_tail; }
  uint32_t Count() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  uint64_t Total() const;  // sum of the lengths

  void Clear();
  CByteRangeList Copy() const;

  // Appends a range after the tail; the caller keeps the list sorted and disjoint.
  void Append(uint64_t offset, uint64_t length);
  // Adds a range, merging it with every range it overlaps or touches.
  void Merge(uint64_t offset, uint64_t length);
  // Removes [offset, offset + length) from the list; returns how many bytes were removed.
  uint64_t Subtract(uint64_t offset, uint64_t length);

  bool Contains(uint64_t offset) const;
  bool Overlaps(uint64_t offset, uint64_t length) const;

  // The gaps of this list within [0, size).
  CByteRangeList Complement(uint64_t size) const;

  // The first range that ends after offset (the first that could overlap a block starting there).
  CByteRange* FirstEndingAfter(uint64_t offset) const;

  // List surgery for callers that edit ranges in place while walking.
  CByteRange* InsertBefore(CByteRange* at, uint64_t offset, uint64_t length);  // at == null: append
  CByteRange* Remove(CByteRange* node);  // returns the node that followed it

 private:
  CByteRange* m_head = nullptr;
  CByteRange* m_tail = nullptr;
  mutable CByteRange* m_finger = nullptr;  // where the last lookup ended
  uint32_t m_count = 0;
};
