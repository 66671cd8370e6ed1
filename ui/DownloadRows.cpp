/*
 * Turns the download list into the flat rows the list view shows and works with. Build takes a
 * snapshot, drops what the filter hides, and puts an expanded download's shown sources right after
 * it. Selection and expansion are flags on the downloads and sources themselves, so they survive
 * each rebuild; the rows are bare pointers, good only while the transfer lock is held.
 */
#include "ui/DownloadRows.h"

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/PeerSource.h"

bool CDownloadRow::IsSelected() const { return source ? source->m_selected : download->m_selected; }

void CDownloadRow::SetSelected(bool selected) const {
  if (source)
    source->m_selected = selected;
  else
    download->m_selected = selected;
}

// Each download falls under one bit, tested in order: a paused one without sources counts as
// paused, not searching, and a finished one as active even when paused.
bool CDownloadRows::IsDownloadShown(const CDownload& d, uint32_t mask) {
  if (!d.IsFinished()) {
    if (d.IsPaused()) return mask & kShowPaused;
    if (!d.HasTransfers()) {
      if (d.GetSourceCount() == 0) return mask & kShowSearching;
      if (!d.HasDownloadedData()) return mask & kShowIdle;
    }
  }
  return mask & kShowActive;
}

bool CDownloadRows::IsSourceShown(const CPeerSource& source, bool allSources) {
  // Relies on the order of the state values: those above kConnecting count as connected.
  return allSources || (source.m_transfer && source.m_transfer->m_state > CDownloadTransfer::kConnecting);
}

bool CDownloadRows::HasSourcesToShow(const CDownload& download, bool allSources) {
  for (const CPeerSource* s = download.GetFirstSource(); s; s = s->m_next)
    if (IsSourceShown(*s, allSources)) return true;
  return false;
}

std::vector<CDownloadRow> CDownloadRows::Build() { return Build(Settings.DOption.O2, Settings.DOption.O3); }

std::vector<CDownloadRow> CDownloadRows::Build(uint32_t filterMask, bool allSources) {
  std::vector<CDownloadRow> rows;
  for (CDownload* d : DownloadList.Snapshot()) {
    if (!IsDownloadShown(*d, filterMask)) continue;
    rows.push_back({d, nullptr});
    if (!d->m_expanded) continue;
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next)
      if (IsSourceShown(*s, allSources)) rows.push_back({d, s});
  }
  return rows;
}

void CDownloadRows::ClearSelection() {
  for (CDownload* d : DownloadList.Snapshot()) {
    d->m_selected = false;
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) s->m_selected = false;
  }
}
