#include "downloads/DownloadSourceSet.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadTransfer.h"
#include "net/Network.h"
#include "platform/Tick.h"

CDownloadSourceSet::~CDownloadSourceSet() {
  // Transfers were closed by the outer layers; what is left only needs unlinking.
  while (m_sourceHead) RemoveSource(m_sourceHead, false, false);
}

void CDownloadSourceSet::AppendSource(CPeerSource* source) {
  source->m_download = static_cast<CDownload*>(this);
  source->m_prev = m_sourceTail;
  source->m_next = nullptr;
  if (m_sourceTail)
    m_sourceTail->m_next = source;
  else
    m_sourceHead = source;
  m_sourceTail = source;
  ++m_sourceCount;
}

namespace {

// Two records of one peer: the same peer ID, else the same address and port (or server).
bool SameSource(const CPeerSource& a, const CPeerSource& b) {
  if (a.m_hasGUID && b.m_hasGUID && std::memcmp(a.m_guid, b.m_guid, 16) == 0) return true;
  if (a.m_serverPort != b.m_serverPort) return false;
  if (a.m_serverPort != 0)
    return std::memcmp(a.m_serverAddress, b.m_serverAddress, 4) == 0 && std::memcmp(a.m_address, b.m_address, 4) == 0;
  return std::memcmp(a.m_address, b.m_address, 4) == 0 && a.m_port == b.m_port;
}

// Our own listening address as peers would name it.
bool IsOwnAddress(const CPeerSource& source) {
  sockaddr_in own = Network.GetPublicAddress();
  return own.sin_addr.s_addr != 0 && std::memcmp(source.m_address, &own.sin_addr.s_addr, 4) == 0;
}

} // namespace

bool CDownloadSourceSet::AddPeerSource(CPeerSource* source) {
  std::unique_ptr<CPeerSource> owned(source);
  if (!source->m_incoming) {
    if (source->m_address[0] == 0) return false;
    if (IsOwnAddress(*source)) {
      if (source->m_serverPort == 0 && source->m_port == Settings.Torrent.InPort) return false;
      if (Settings.Connection.DiscOIP) return false;
    }
  }
  for (CPeerSource* old = m_sourceHead; old; old = old->m_next) {
    if (!SameSource(*old, *source)) continue;
    if (old->m_transfer || (old->m_protocol == CPeerSource::kProtocolHTTP && source->m_protocol != CPeerSource::kProtocolHTTP))
      return false;
    source->m_retryTime = old->m_retryTime;  // the newer record of the peer replaces the older
    RemoveSource(old, true, false);
    break;
  }
  AppendSource(owned.release());
  Bump();
  return true;
}

void CDownloadSourceSet::RemoveSource(CPeerSource* source, bool closeTransfer, bool recordURL) {
  if (CDownloadTransfer* transfer = source->m_transfer) {
    if (closeTransfer) {
      transfer->Close(2);
    } else {
      transfer->m_source = nullptr;
    }
    source->m_transfer = nullptr;
  }
  if (recordURL && !source->m_url.empty()) m_failedURLs.push_back(source->m_url);
  if (source->m_prev)
    source->m_prev->m_next = source->m_next;
  else
    m_sourceHead = source->m_next;
  if (source->m_next)
    source->m_next->m_prev = source->m_prev;
  else
    m_sourceTail = source->m_prev;
  --m_sourceCount;
  delete source;
  Bump();
}

void CDownloadSourceSet::RemoveAllSources() {
  while (m_sourceHead) RemoveSource(m_sourceHead, true, false);
}

void CDownloadSourceSet::NoteBlockFromSource(CPeerSource* source, uint64_t offset, uint64_t length) {
  source->m_deliveredData = true;
  source->m_failureCount = 0;
  source->m_receivedRanges.Merge(offset, length);
  Bump();
}

void CDownloadSourceSet::OnSourceFailure(CPeerSource* source, int reason) {
  if (CDownloadTransfer* transfer = source->m_transfer) {
    transfer->m_source = nullptr;
    source->m_transfer = nullptr;
  }
  Bump();
  if (reason == 1) {
    RemoveSource(source, false, true);
    return;
  }
  uint32_t retry = platform::TickCount() + Settings.DOption.O12;
  if (source->m_retryTime == 0 || platform::TickReached(retry, source->m_retryTime)) source->m_retryTime = retry;
}

void CDownloadSourceSet::ResetRetry() {
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next) s->m_retryTime = 0;
}

uint32_t CDownloadSourceSet::GetSourceCount(bool excludeIncoming) const {
  if (!excludeIncoming) return m_sourceCount;
  uint32_t n = 0;
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next) n += s->m_incoming ? 0 : 1;
  return n;
}

bool CDownloadSourceSet::IsFailedURL(const std::string& url) const {
  return std::find(m_failedURLs.begin(), m_failedURLs.end(), url) != m_failedURLs.end();
}
