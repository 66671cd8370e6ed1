/*
 * Keeps a download's peer sources in a doubly linked list that owns them: which ones get in, in
 * what order they stand, when each may be tried again and when it is dropped. Text goes through
 * AddSourceURLs and AddSourceURL to AddPeerSource, which turns away own addresses and settles
 * duplicates before AppendSource links the record. A failure reaches OnSourceFailure, which sets a
 * retry time or hands the source to RemoveSource; a URL recorded there is refused by AddSourceURL
 * later. RemoveSource deletes the record, so a pointer to it must not be used afterwards.
 */
#include "downloads/DownloadSourceSet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "net/Network.h"
#include "net/OwnEndpoints.h"
#include "platform/Text.h"
#include "platform/Tick.h"

CDownloadSourceSet::~CDownloadSourceSet() {
  // Transfers were closed by the outer layers; what is left only needs unlinking.
  while (m_sourceHead) RemoveSource(m_sourceHead, false, false);
}

// The source must not be linked at this point: its links are overwritten and the count goes up.
// After UnlinkSource, this moves it to the end with the count unchanged.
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

// Only takes the source out of the list. It is not freed and its transfer stays attached, so
// PlaceSource and MoveSource can link it again.
void CDownloadSourceSet::UnlinkSource(CPeerSource* source) {
  if (source->m_prev)
    source->m_prev->m_next = source->m_next;
  else
    m_sourceHead = source->m_next;
  if (source->m_next)
    source->m_next->m_prev = source->m_prev;
  else
    m_sourceTail = source->m_prev;
  source->m_prev = source->m_next = nullptr;
  --m_sourceCount;
}

namespace {

// Two records of one peer: the same peer ID, else the same address and port (or server).
bool SameSource(const CPeerSource& a, const CPeerSource& b) {
  // Differing peer IDs do not settle it: the addresses are still compared, so a peer that returns
  // under a new ID matches its old record.
  if (a.m_hasGUID && b.m_hasGUID && std::memcmp(a.m_guid, b.m_guid, 16) == 0) return true;
  if (a.m_serverPort != b.m_serverPort) return false;
  // For a peer behind a server, its own port is left out of the comparison.
  if (a.m_serverPort != 0)
    return std::memcmp(a.m_serverAddress, b.m_serverAddress, 4) == 0 && std::memcmp(a.m_address, b.m_address, 4) == 0;
  return std::memcmp(a.m_address, b.m_address, 4) == 0 && a.m_port == b.m_port;
}

// Our own listening address as peers would name it.
bool IsOwnAddress(const CPeerSource& source) {
  sockaddr_in own = Network.GetPublicAddress();
  // A public address of zero matches no source.
  return own.sin_addr.s_addr != 0 && std::memcmp(source.m_address, &own.sin_addr.s_addr, 4) == 0;
}

} // namespace

// Takes ownership in either case: a refused record is freed with owned. True also when the record
// took the place of an older one, so the list need not have grown.
bool CDownloadSourceSet::AddPeerSource(std::unique_ptr<CPeerSource> owned) {
  CPeerSource* source = owned.get();
  if (!source->m_incoming) {
    if (source->m_address[0] == 0) return false;
    in_addr address;
    std::memcpy(&address.s_addr, source->m_address, 4);
    if (OwnEndpoints().Contains(address, source->m_port)) return false;  // a peer that turned out to be us
    // On our public address a different port may be another peer, so it is refused only when
    // DiscOIP is set.
    if (IsOwnAddress(*source)) {
      if (source->m_serverPort == 0 && source->m_port == Settings.Torrent.InPort) return false;
      if (Settings.Connection.DiscOIP) return false;
    }
  }
  for (CPeerSource* old = m_sourceHead; old; old = old->m_next) {
    if (!SameSource(*old, *source)) continue;
    // A record with a transfer stays, and so does an HTTP record when the newcomer uses another
    // protocol.
    if (old->m_transfer || (old->m_protocol == CPeerSource::kProtocolHTTP && source->m_protocol != CPeerSource::kProtocolHTTP))
      return false;
    // Otherwise, hearing of a peer again would cut short its wait after a failure. The failure
    // count is not copied.
    source->m_retryTime = old->m_retryTime;  // the newer record of the peer replaces the older
    RemoveSource(old, true, false);
    // old has been deleted, so the loop must not go on to its m_next.
    break;
  }
  AppendSource(owned.release());
  Bump();
  return true;
}

bool CDownloadSourceSet::AddSourceURL(const std::string& text, bool checkAddress) {
  std::string_view url = text;
  bool push = false;
  if (!url.empty() && url[0] == '@') {
    url.remove_prefix(1);
    push = true;
  }
  if (url.empty()) return false;

  CPeerSource::URL parsed;
  if (!CPeerSource::ParseURL(url, parsed)) return false;
  if (checkAddress) {
    if (Network.IsReservedAddress(&parsed.address, true)) return false;
    sockaddr_in own = Network.GetPublicAddress();
    if (parsed.address.s_addr == own.sin_addr.s_addr) return false;
  }
  // Stored without the '@', which is also the form RemoveSource records, so a failed URL is
  // refused with or without the mark.
  std::string stored(url);
  if (IsFailedURL(stored)) return false;

  auto source = std::make_unique<CPeerSource>();
  source->m_url = std::move(stored);
  source->m_protocol = parsed.protocol;
  std::memcpy(source->m_address, &parsed.address.s_addr, 4);
  source->m_port = parsed.port;
  if (parsed.hasPeerID) {
    std::memcpy(source->m_guid, parsed.peerID, 16);
    source->m_hasGUID = true;
  }
  source->m_push = push;
  source->m_clientName = "BitTorrent";
  source->m_lastSeen = CurrentFileTime();
  return AddPeerSource(std::move(source));
}

int CDownloadSourceSet::AddSourceURLs(const std::string& text) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // Quotes are dropped and only keep commas from splitting: "a,b",c gives the entries a,b and c.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(std::move(current));

  int added = 0;
  for (std::string& entry : entries) {
    std::string url = platform::Trim(entry);
    if (url.find("://") == std::string::npos) continue;  // bare "address:port" names a web source
    size_t space = url.rfind(' ');
    if (space != std::string::npos) url = platform::Trim(std::string_view(url).substr(0, space));  // a date follows
    if (AddSourceURL(url, false)) ++added;
  }
  return added;
}

void CDownloadSourceSet::RemoveSource(CPeerSource* source, bool closeTransfer, bool recordURL) {
  if (CDownloadTransfer* transfer = source->m_transfer) {
    if (closeTransfer) {
      transfer->Close(2);
    } else {
      // The transfer outlives the source here, so its pointer to the record deleted below is
      // cleared.
      transfer->m_source = nullptr;
    }
    source->m_transfer = nullptr;
  }
  if (recordURL && !source->m_url.empty()) m_failedURLs.push_back(source->m_url);
  UnlinkSource(source);
  delete source;
  Bump();
}

// Keeps ascending priority, ahead of equals: placing 3 among 1, 3, 5 puts it before the old 3. An
// unordered source goes to the end.
void CDownloadSourceSet::PlaceSource(CPeerSource* source, uint32_t priority) {
  UnlinkSource(source);
  source->m_priority = priority;
  CPeerSource* before = nullptr;
  if (priority != CPeerSource::kUnordered) {
    before = m_sourceHead;
    while (before && before->m_priority < priority) before = before->m_next;
  }
  if (!before) {
    AppendSource(source);
    return;
  }
  source->m_download = static_cast<CDownload*>(this);
  source->m_next = before;
  source->m_prev = before->m_prev;
  if (before->m_prev)
    before->m_prev->m_next = source;
  else
    m_sourceHead = source;
  before->m_prev = source;
  ++m_sourceCount;
}

void CDownloadSourceSet::MoveSource(CPeerSource* source, bool toFront) {
  if (!toFront) {
    UnlinkSource(source);
    AppendSource(source);
    return;
  }
  // Past this test another source heads the list, so m_sourceHead is not null after the unlink.
  if (source == m_sourceHead) return;
  UnlinkSource(source);
  source->m_next = m_sourceHead;
  m_sourceHead->m_prev = source;
  m_sourceHead = source;
  ++m_sourceCount;
}

void CDownloadSourceSet::RemoveAllSources() {
  while (m_sourceHead) RemoveSource(m_sourceHead, true, false);
}

// Data wipes out earlier failures and raises the limit in OnSourceFailure to 40. It also ends the
// free redial, so a later hang-up counts as an ordinary failure.
void CDownloadSourceSet::NoteBlockFromSource(CPeerSource* source, uint64_t offset, uint64_t length) {
  source->m_deliveredData = true;
  source->m_redialAtOnce = false;
  source->m_failureCount = 0;
  source->m_receivedRanges.Merge(offset, length);
  Bump();
}

void CDownloadSourceSet::NoteMetadataComplete() {
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next)
    if (s->m_transfer && s->m_transfer->m_state > CDownloadTransfer::kConnecting) s->m_redialAtOnce = true;
}

// The source may be deleted on return. Reason 1 drops it at once, reason 0 counts towards the
// limit, and other reasons only delay the next try.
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
  // A peer that was there when the metadata came has the torrent, whether it hung up once it had
  // served the metadata or the link ended as the fetch turned into the download: waiting out a
  // failure's delay would leave a magnet link's download without its peers for a minute. Once
  // only, since no connection after this one completes the metadata.
  if (std::exchange(source->m_redialAtOnce, false)) {
    source->m_failureCount = 0;
    source->m_retryTime = 0;
    return;
  }

  const uint32_t failures = source->m_failureCount;
  // The wait doubles with each counted failure. With a step of 60000, counts 0, 1 and 2 give
  // 60000, 120000 and 240000; count 6 would give 3840000 and is cut to 3600000.
  const uint64_t cap = failures < 20 ? 3600000ull : 86400000ull;
  // 2^n times a 32-bit step fits in 64 bits while n is below 32; beyond that the cap wins anyway.
  const uint64_t delay = failures >= 32 ? cap : std::min(cap, (uint64_t(1) << failures) * Settings.DOption.O12);
  // With more than 20 sources, one that delivered nothing has a limit of 0 and goes at its first
  // counted failure (1 >= 0); with 20 or fewer it goes at the third.
  const uint32_t maxFailures = source->m_deliveredData ? 40 : GetSourceCount() <= 20 ? 3 : 0;
  const uint32_t now = platform::TickCount();
  uint32_t retry = now + static_cast<uint32_t>(delay);
  if (retry == 0) retry = 1;  // 0 would mean "at once"

  if (reason == 0) {
    ++source->m_failureCount;
    if (source->m_failureCount >= maxFailures) {
      if (!Settings.Downloads.NeverDrop) {
        RemoveSource(source, false, true);
        return;
      }
      // NeverDrop keeps the source past its limit, and the growing count keeps lengthening its
      // wait up to the cap.
      source->m_retryTime = retry;
      return;
    }
  }
  // Zero means no wait is set, so the new time is taken; otherwise TickReached decides between the
  // two, which copes with an earlier, longer wait.
  if (source->m_retryTime == 0 || platform::TickReached(retry, source->m_retryTime)) source->m_retryTime = retry;
}

void CDownloadSourceSet::NoteSourceSeen(CPeerSource* source) {
  source->m_lastSeen = CurrentFileTime();
  Bump();
}

bool CDownloadSourceSet::CanUseSource(const CPeerSource* source, bool networkConnected, bool skipAddressCheck) const {
  if (Settings.COption.O4 && source->m_protocol == CPeerSource::kProtocolBitTorrent && !networkConnected) return false;
  if (!skipAddressCheck && !DownloadList.CanConnectTo(source->m_address)) return false;
  return true;
}

// Failure counts stay, so the next failure resumes with the wait already grown.
void CDownloadSourceSet::ResetRetry() {
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next) s->m_retryTime = 0;
}

uint32_t CDownloadSourceSet::GetSourceCount(bool excludeIncoming) const {
  if (!excludeIncoming) return m_sourceCount;
  uint32_t n = 0;
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next) n += s->m_incoming ? 0 : 1;
  return n;
}

// Compares the exact text, so the caller passes the URL without its '@'.
bool CDownloadSourceSet::IsFailedURL(const std::string& url) const {
  return std::find(m_failedURLs.begin(), m_failedURLs.end(), url) != m_failedURLs.end();
}
