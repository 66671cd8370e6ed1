#pragma once
// One upload queue: which uploads it admits (file size, protocol, partial files, name and type
// criteria), how many it keeps waiting and lets run at once, and its weight in the upload
// bandwidth share. BitTorrent uploads never enter a queue (choking governs them); the queues
// serve the other upload kinds, and their settings are part of the program's stored state.
#include <cstdint>
#include <string>

namespace platform {
class ArchiveReader;
class ArchiveWriter;
} // namespace platform

class CUploadQueue {
 public:
  static constexpr uint64_t kNoMaximum = UINT64_MAX;

  CUploadQueue() = default;
  explicit CUploadQueue(std::string name) : m_name(std::move(name)) {}

  // The queue record of the queue file; the reward is stored from version 4 on (an older record
  // keeps the default). Reading fails on a malformed record and on a size that is no byte count.
  void Serialize(platform::ArchiveWriter& ar) const;
  bool Serialize(platform::ArchiveReader& ar, uint32_t version);

  bool operator==(const CUploadQueue&) const = default;

  std::string m_name;
  bool m_enabled = true;
  uint32_t m_protocols = 0;  // bit n admits protocol n; 0 admits every protocol
  uint64_t m_minSize = 0;
  uint64_t m_maxSize = kNoMaximum;
  bool m_partialOnly = false;
  std::string m_nameCriteria;
  std::string m_typeCriteria;
  uint32_t m_capacity = 20;       // most uploads waiting
  uint32_t m_minTransfers = 1;
  uint32_t m_maxTransfers = 10;
  uint32_t m_bandwidthPoints = 10;
  bool m_rotate = false;
  uint32_t m_rotateTime = 300;    // seconds
  uint32_t m_reserved = 0;        // stored, not interpreted
  uint32_t m_reward = 1;
  uint32_t m_rateSum = 0;         // measured, not stored
};
