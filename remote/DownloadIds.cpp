/*
 * Gives downloads numeric ids and remembers when each one appeared, changed or went away. Sync
 * compares the current list with the previous one; the other methods answer from what the last
 * Sync stored.
 */
#include "remote/DownloadIds.h"

#include <algorithm>

#include "downloads/Download.h"

namespace {
constexpr size_t kMaxRemembered = 1000;  // removed downloads kept for "recently-active"
}

void CDownloadIds::Sync(const std::vector<CDownload*>& downloads) {
  std::time_t now = std::time(nullptr);
  std::map<uint32_t, Entry> next;
  m_listIDs.clear();
  for (CDownload* d : downloads) {
    auto found = m_byListID.find(d->m_listID);
    // A known list ID keeps its id and times; only a new one uses up a number from m_next.
    Entry entry = found != m_byListID.end() ? found->second : Entry{m_next++, now, d->m_changeCounter, now};
    if (entry.changeCounter != d->m_changeCounter) {
      entry.changeCounter = d->m_changeCounter;
      entry.lastChange = now;
    }
    next[d->m_listID] = entry;
    m_listIDs[d] = d->m_listID;
  }
  // This needs the old map, so it must run before the swap.
  for (const auto& [listID, entry] : m_byListID)
    if (!next.count(listID)) m_removed.emplace_back(entry.id, now);
  // The oldest removals go first: of 1003, the first 3 are erased.
  if (m_removed.size() > kMaxRemembered)
    m_removed.erase(m_removed.begin(), m_removed.end() - static_cast<std::ptrdiff_t>(kMaxRemembered));
  m_byListID.swap(next);
}

// The pointer serves only as a key and is not dereferenced. Null means the last Sync did not see
// it.
const CDownloadIds::Entry* CDownloadIds::Find(const CDownload* download) const {
  auto listID = m_listIDs.find(download);
  if (listID == m_listIDs.end()) return nullptr;
  auto found = m_byListID.find(listID->second);
  return found == m_byListID.end() ? nullptr : &found->second;
}

int64_t CDownloadIds::IdOf(const CDownload* download) const {
  const Entry* e = Find(download);
  return e ? e->id : 0;
}

std::time_t CDownloadIds::FirstSeen(const CDownload* download) const {
  const Entry* e = Find(download);
  return e ? e->firstSeen : 0;
}

bool CDownloadIds::ChangedSince(const CDownload* download, std::time_t since) const {
  const Entry* e = Find(download);
  // Times are whole seconds, so a change in the very second of since counts.
  return e && e->lastChange >= since;
}

std::vector<int64_t> CDownloadIds::RemovedSince(std::time_t since) const {
  std::vector<int64_t> ids;
  for (const auto& [id, when] : m_removed)
    if (when >= since) ids.push_back(id);
  return ids;
}
