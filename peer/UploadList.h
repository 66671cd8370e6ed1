#pragma once
// Every upload side of the program. Its turn on each transfer pump cycle measures them and
// produces the upload statistics the traffic view shows (how many are sending, their total
// rate) and the per-upload allotment. Guarded by the transfer lock.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/TransferPump.h"

class CUploadTransferBT;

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

  uint32_t m_sendingCount = 0;
  uint32_t m_totalRate = 0;   // bytes per second
  uint32_t m_allotment = 0;   // bytes per second for each sending upload; 0 when none sends

 private:
  std::vector<CUploadTransferBT*> m_uploads;
};

extern CUploadList UploadList;
