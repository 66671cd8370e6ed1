#include "ui/DownloadRef.h"

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"

void CDownloadRef::Reset(CDownload* download) {
  platform::TimedHold hold(TransferLock());
  // A pointer the list no longer has must not even be read.
  const bool held = download != nullptr && DownloadList.Contains(download);
  m_download = held ? download : nullptr;
  m_listID = held ? download->m_listID : 0;
}

CDownload* CDownloadRef::Get() const {
  if (m_download == nullptr || DownloadList.FindByListID(m_listID) != m_download) return nullptr;
  return m_download;
}
