#include "shell/HeadlessSeeding.h"

#include <cstdio>

#include "downloads/SeedingWorker.h"
#include "platform/Tick.h"

CHeadlessSeeding::CHeadlessSeeding(std::vector<std::string> torrents) : m_torrents(std::move(torrents)) {}

CHeadlessSeeding::~CHeadlessSeeding() { Stop(); }

void CHeadlessSeeding::Poll() {
  if (m_failed) return;
  if (!m_current) {
    if (m_next == m_torrents.size()) return;
    m_current = std::make_unique<CSeedingWorker>(m_torrents[m_next++]);
    m_shownPercent = 0;
    m_lastLine = platform::TickCount();
    if (m_current->Start()) std::fprintf(stderr, "[seeding] %s: 0%%\n", m_current->GetName().c_str());
  }
  Report();
}

void CHeadlessSeeding::Report() {
  CSeedingWorker& worker = *m_current;
  if (!worker.IsFinished()) {
    const uint32_t percent = worker.GetProgress() * 100 / CSeedingWorker::kProgressScale;
    const uint32_t now = platform::TickCount();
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
