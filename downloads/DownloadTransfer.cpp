/*
 * Ends a transfer by unlinking it from its download and source, and records measured speeds in the
 * source.
 */
#include "downloads/DownloadTransfer.h"

#include "downloads/Download.h"

void CDownloadTransfer::Close(int reason) {
  CDownload* download = m_download;
  CPeerSource* source = m_source;
  // Cleared first, so a call back into this object during the unlinking finds it already detached.
  m_download = nullptr;
  m_source = nullptr;
  m_state = kNone;
  if (download) {
    download->RemoveTransfer(this);
    if (source) {
      if (source->m_transfer == this) source->m_transfer = nullptr;
      download->OnSourceFailure(source, reason);
    }
  }
  delete this;
}

uint32_t CDownloadTransfer::MeasureSpeed() {
  uint32_t speed = GetMeasuredSpeed();
  if (m_source) m_source->m_speed = speed;
  return speed;
}
