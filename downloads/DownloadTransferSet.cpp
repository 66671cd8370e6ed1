#include "downloads/DownloadTransferSet.h"

#include <algorithm>
#include <cstring>

#include "downloads/Download.h"
#include "downloads/DownloadStandIns.h"
#include "downloads/DownloadTransfer.h"

CDownloadTransferSet::~CDownloadTransferSet() { CloseTransfers(); }

CDownloadTransfer* CDownloadTransferSet::CreateTransfer(CPeerSource* source) {
  if (source->m_transfer) return nullptr;
  CDownloadTransfer* transfer = standin::MakeTransfer(*static_cast<CDownload*>(this), *source);
  if (!transfer) return nullptr;
  transfer->m_download = static_cast<CDownload*>(this);
  transfer->m_source = source;
  source->m_transfer = transfer;
  m_transfers.push_back(transfer);
  return transfer;
}

void CDownloadTransferSet::RemoveTransfer(CDownloadTransfer* transfer) {
  m_transfers.erase(std::remove(m_transfers.begin(), m_transfers.end(), transfer), m_transfers.end());
}

void CDownloadTransferSet::CloseTransfers() {
  while (!m_transfers.empty()) {
    CDownloadTransfer* transfer = m_transfers.back();
    size_t before = m_transfers.size();
    transfer->Close(2);
    if (m_transfers.size() == before) RemoveTransfer(transfer);  // a transfer that did not leave
  }
}

uint32_t CDownloadTransferSet::CountTransfers(int filter, const uint8_t* address) const {
  uint32_t n = 0;
  for (const CDownloadTransfer* t : m_transfers) {
    if (address && (!t->m_source || std::memcmp(t->m_source->m_address, address, 4) != 0)) continue;
    bool pass;
    switch (filter) {
      case kAllTransfers: pass = true; break;
      case kDownloadingTransfers: pass = t->m_state == CDownloadTransfer::kDownloading; break;
      case kConnectedTransfers:
        pass = t->m_state == CDownloadTransfer::kRequesting || t->m_state == CDownloadTransfer::kDownloading ||
               t->m_state == CDownloadTransfer::kIdle;
        break;
      case kPastConnecting: pass = t->m_state > CDownloadTransfer::kConnecting; break;
      default: pass = t->m_state == filter; break;
    }
    n += pass ? 1 : 0;
  }
  return n;
}

uint32_t CDownloadTransferSet::GetDownloadSpeed() {
  uint32_t sum = 0;
  for (CDownloadTransfer* t : m_transfers)
    if (t->m_state == CDownloadTransfer::kDownloading) sum += t->MeasureSpeed();
  return sum;
}

bool CDownloadTransferSet::StartNewTransfer(uint32_t now) {
  m_lastTransferStart = now;
  return false;
}
