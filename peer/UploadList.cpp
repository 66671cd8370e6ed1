#include "peer/UploadList.h"

#include <algorithm>

#include "app/SettingsStore.h"
#include "peer/UploadTransferBT.h"

CUploadList UploadList;

void CUploadList::Add(CUploadTransferBT* upload) {
  if (!Contains(upload)) m_uploads.push_back(upload);
}

void CUploadList::Remove(CUploadTransferBT* upload) {
  m_uploads.erase(std::remove(m_uploads.begin(), m_uploads.end(), upload), m_uploads.end());
}

bool CUploadList::Contains(const CUploadTransferBT* upload) const {
  return std::find(m_uploads.begin(), m_uploads.end(), upload) != m_uploads.end();
}

void CUploadList::AddPumpTurns(CTransferPump::Turns& turns) {
  turns.uploads = [] { UploadList.RunTurn(); };
  turns.resetStatistics = [others = std::move(turns.resetStatistics)] {
    if (others) others();
    UploadList.ResetStatistics();
  };
}

void CUploadList::RunTurn() {
  uint32_t sending = 0;
  uint64_t total = 0;
  for (CUploadTransferBT* upload : m_uploads) {
    uint32_t rate = upload->GetMeasuredSpeed();
    if (upload->m_state != CUploadTransferBT::kSending) continue;
    ++sending;
    total += rate;
  }
  m_sendingCount = sending;
  m_totalRate = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));

  if (sending == 0) {
    m_allotment = 0;
    return;
  }
  // The line speed is in kbit/s; Torrent.Uploads 0 means no limit of its own.
  uint64_t limit = uint64_t(Settings.Connection.Speed) * 128;
  uint64_t uploads = Settings.Torrent.Uploads;
  if (uploads != 0 && uploads < limit) limit = uploads;
  uint64_t share = limit * 4 / 5 / sending;
  m_allotment = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(share, UINT32_MAX), Settings.BOption.O1));
}

void CUploadList::ResetStatistics() {
  m_sendingCount = 0;
  m_totalRate = 0;
}

void CUploadList::Clear() {
  while (!m_uploads.empty()) m_uploads.back()->Remove(false);
}
