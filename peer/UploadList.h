#pragma once
// Every upload side of the program. Its turn on each transfer pump cycle measures them and
// produces the upload statistics the traffic view shows (how many are sending, their total
// rate) and the per-upload allotment. Guarded by the transfer lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/ByteRangeList.h"
#include "net/TransferPump.h"
#include "peer/UploadTransferBT.h"

// What one peer address was sent of one file: the upload sides serving that pair now and the
// byte ranges sent so far. It lives as long as one of its upload sides does.
struct CUploadRecord {
  // Fine-grained ranges (a peer asking for scattered small blocks) beyond this many are not
  // recorded, so the record stays small whatever a peer asks for.
  static constexpr uint32_t kMaxRanges = 8192;

  uint32_t address = 0;  // network order
  std::string name;
  std::string path;
  uint64_t size = 0;
  std::vector<CUploadTransferBT*> uploads;
  CByteRangeList ranges;
};

class CUploadList {
 public:
  CUploadList() = default;
  CUploadList(const CUploadList&) = delete;
  CUploadList& operator=(const CUploadList&) = delete;

  void Add(CUploadTransferBT* upload);
  void Remove(CUploadTransferBT* upload);
  bool Contains(const CUploadTransferBT* upload) const;
  size_t Count() const { return m_uploads.size(); }
  const std::vector<CUploadTransferBT*>& Uploads() const { return m_uploads; }

  // Adds the list's turn (and the reset of its figures when the pump stops) to the pump's turns.
  static void AddPumpTurns(CTransferPump::Turns& turns);

  // The pump's turn: measure every upload, count those sending and sum their rates, and work out
  // each sending upload's share of the upload limit.
  void RunTurn();
  // Traffic figures back to 0 (the pump stopped).
  void ResetStatistics();
  // Program exit: every upload is removed without a message.
  void Clear();

  // Tells every upload side that a data file is deleted, about to move or has moved.
  void OnFileEvent(const std::string& path, CUploadTransferBT::FileEvent event, const std::string& newPath = {});

  // The record for the upload's peer address and file, made when needed; the upload joins it.
  CUploadRecord* Attach(CUploadTransferBT* upload);
  // The upload leaves its record, which ends with its last upload.
  void Detach(CUploadTransferBT* upload);
  // A block went to the peer: counted program-wide and in the upload's record.
  void NoteSent(CUploadTransferBT* upload, uint64_t offset, uint64_t length);
  size_t RecordCount() const { return m_records.size(); }
  uint64_t UploadedKiB() const { return m_uploadedBytes / 1024; }

  // Read by the traffic graph on the window thread without the transfer lock.
  std::atomic<uint32_t> m_sendingCount{0};
  std::atomic<uint32_t> m_totalRate{0};  // bytes per second
  uint32_t m_allotment = 0;   // bytes per second for each sending upload; 0 when none sends
  // Each BitTorrent upload's share of Torrent.Uploads in bytes per second, shared by those that
  // have requests to serve and are not choked; 0: no limit.
  uint32_t m_uploadShare = 0;
  uint32_t m_filesUploaded = 0;  // files of which some range went to some peer
  uint64_t m_uploadedBytes = 0;  // payload sent by all uploads

 private:
  std::vector<CUploadTransferBT*> m_uploads;
  std::vector<std::unique_ptr<CUploadRecord>> m_records;
};

extern CUploadList UploadList;
