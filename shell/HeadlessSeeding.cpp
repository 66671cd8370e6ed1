/*
 * Seeds the given torrents one after another, driven by repeated calls of Poll from a main loop. A
 * call either passes over a torrent that is already seeded, or makes sure a worker exists for the
 * next one and then reports on it. The worker is dropped once its outcome is printed, which lets a
 * later call move on; a failure ends the sequence for good.
 */
#include "shell/HeadlessSeeding.h"

#include <cstdio>

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/SeedingWorker.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Tick.h"

CHeadlessSeeding::CHeadlessSeeding(std::vector<std::string> torrents) : m_torrents(std::move(torrents)) {}

CHeadlessSeeding::~CHeadlessSeeding() { Stop(); }

void CHeadlessSeeding::Poll() {
  if (m_failed) return;
  if (!m_current) {
    if (m_next == m_torrents.size()) return;
    if (AlreadySeeding(m_torrents[m_next])) {
      ++m_next;
      return;
    }
    m_current = std::make_unique<CSeedingWorker>(m_torrents[m_next++]);
    m_shownPercent = 0;
    // Counting from the start keeps the first progress line at least a second behind the 0% line.
    m_lastLine = platform::TickCount();
    if (m_current->Start()) std::fprintf(stderr, "[seeding] %s: 0%%\n", m_current->GetName().c_str());
  }
  Report();
}

bool CHeadlessSeeding::AlreadySeeding(const std::string& torrentPath) {
  // A seed of an earlier run is back from its state file: asking again is no failure.
  CTorrentMeta meta;
  // A file that does not load counts as not seeding, so Poll starts a worker for it.
  if (!meta.LoadFile(torrentPath)) return false;
  // Held until the return, as the download found in the shared list is still read for the message.
  platform::TimedHold hold(TransferLock());
  CDownload* download = DownloadList.FindByInfoHash(meta.m_infoHash);
  if (!download || !download->IsCompleted() || download->m_fileError) return false;
  std::fprintf(stderr, "[seeding] %s: already seeding from %s\n", download->GetDisplayName().c_str(),
               download->ServesFromContent() ? download->m_content.Folder().c_str() : download->m_dataPath.c_str());
  return true;
}

void CHeadlessSeeding::Report() {
  CSeedingWorker& worker = *m_current;
  if (!worker.IsFinished()) {
    const uint32_t percent = worker.GetProgress() * 100 / CSeedingWorker::kProgressScale;
    const uint32_t now = platform::TickCount();
    // An unchanged percentage prints nothing, however long it lasts.
    if (percent != m_shownPercent && platform::TickElapsed(now, m_lastLine) >= 1000) {
      std::fprintf(stderr, "[seeding] %s: %u%%\n", worker.GetName().c_str(), percent);
      m_shownPercent = percent;
      m_lastLine = now;
    }
    return;
  }
  worker.Wait(CSeedingWorker::kStopPolls);
  if (worker.GetStatus() == CSeedingWorker::Status::Succeeded) {
    std::fprintf(stderr, "[seeding] %s: 100%%, seeding from %s\n", worker.GetName().c_str(),
                 worker.GetDataPath().c_str());
  } else {
    std::fprintf(stderr, "[seeding] %s: %s\n", worker.GetName().c_str(), worker.GetMessage().c_str());
    m_failed = true;
  }
  m_current.reset();
}

void CHeadlessSeeding::Stop() {
  // The worker's destructor cancels it and waits for it.
  m_current.reset();
}
