#include "shell/Headless.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "shell/BrindleDoc.h"
#include "shell/FileList.h"
#include "shell/HeadlessSeeding.h"
#include "shell/ProgressLine.h"
#include "app/MessageLog.h"
#include "shell/Startup.h"
#include "dht/DhtService.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTask.h"
#include "net/Network.h"
#include "meta/MagnetLink.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/DeviceRoot.h"
#include "platform/Locks.h"
#include "platform/SingleInstance.h"
#include "platform/Tick.h"
#include "remote/RemoteServer.h"

namespace {

std::atomic<int> g_stopSignal{0};

void OnStopSignal(int signal) { g_stopSignal.store(signal); }

// Opens a torrent or a magnet link for leeching, saying on stderr why when it cannot. True when
// a download was added (or was already there). fileList: the --files choice, empty for every file.
bool OpenTorrent(CBrindleDoc& doc, const std::string& path, const std::string& fileList = std::string()) {
  if (CMagnetLink::LooksLikeMagnet(path)) {
    std::string error;
    if (doc.OpenMagnetLink(path, &error)) return true;
    std::fprintf(stderr, "brindle: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  CTorrentMeta check;
  if (!check.LoadFile(path)) {
    std::fprintf(stderr, "brindle: %s: %s\n", path.c_str(),
                 check.GetError().empty() ? "cannot be read" : check.GetError().c_str());
    return false;
  }
  std::vector<bool> chosen;
  if (!fileList.empty()) {
    std::string error;
    if (!ParseFileList(fileList, check.GetFileCount(), chosen, error)) {
      std::fprintf(stderr, "brindle: %s: --files: %s\n", path.c_str(), error.c_str());
      return false;
    }
    bool any = false;
    for (uint32_t i = 0; i < check.GetFileCount(); ++i) any = any || (chosen[i] && !check.m_files[i].IsPadding());
    if (!any) {
      std::fprintf(stderr, "brindle: %s: --files: chooses no file to download\n", path.c_str());
      return false;
    }
  }
  CDownload* download = doc.OpenTorrentForLeeching(path);
  if (!download) {
    std::fprintf(stderr, "brindle: %s: was not added to the download list\n", path.c_str());
    return false;
  }
  // Before the tracker has answered: no request has gone out yet.
  platform::TimedHold hold(TransferLock());
  if (!DownloadList.Contains(download)) return true;
  for (uint32_t i = 0; i < chosen.size(); ++i) download->SetFileWanted(i, chosen[i]);
  return true;
}

// Per download, the byte counters of the last report, to show rates over the last second.
struct Counters {
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
};

class ProgressReporter {
 public:
  // With up to kLinesPerReport downloads, one line each. With more, a line for each that moved
  // data since the last report (at most kLinesPerReport) and a summary line, so a long list
  // does not flood the output. Call about once a second.
  static constexpr size_t kLinesPerReport = 10;

  void Report() {
    platform::TimedHold hold(TransferLock(), 250);
    if (!hold) return;
    uint32_t now = platform::TickCount();
    double seconds = m_last ? platform::TickElapsed(now, m_last) / 1000.0 : 0.0;
    m_last = now;
    std::vector<CDownload*> downloads = DownloadList.Snapshot();
    std::map<const CDownload*, Counters> next;
    const bool summary = downloads.size() > kLinesPerReport;
    size_t lines = 0, moving = 0, completed = 0, paused = 0;
    double totalDown = 0, totalUp = 0;
    for (CDownload* d : downloads) {
      Counters c{d->m_downloaded, d->m_uploaded};
      Counters before = m_counters.count(d) ? m_counters[d] : c;
      next[d] = c;
      double down = seconds > 0 ? (c.downloaded - before.downloaded) / seconds : 0;
      double up = seconds > 0 ? (c.uploaded - before.uploaded) / seconds : 0;
      double percent = d->IsCompleted() ? 100.0 : d->GetProgress() * 100.0;
      const char* state = d->m_seeding       ? " seeding"
                          : d->IsCompleted()   ? " completed"
                          : d->IsPaused()      ? " paused"
                          : d->NeedsMetadata() ? " Fetching metadata"
                                               : "";
      totalDown += down;
      totalUp += up;
      completed += d->IsCompleted() ? 1 : 0;
      paused += !d->IsCompleted() && d->IsPaused() ? 1 : 0;
      moving += down > 0 || up > 0 ? 1 : 0;
      if (summary && ((down <= 0 && up <= 0) || lines >= kLinesPerReport)) continue;
      ++lines;
      const uint32_t peers = d->CountTransfers(CDownload::kConnectedTransfers);
      std::fputs(ProgressLineText(d->GetDisplayName(), percent, down, up, peers, state).c_str(), stderr);
    }
    if (summary)
      std::fprintf(stderr, "[progress] %zu downloads: %zu moving data, %zu completed, %zu paused; down %s up %s\n",
                   downloads.size(), moving, completed, paused, ProgressRateText(totalDown).c_str(),
                   ProgressRateText(totalUp).c_str());
    m_counters.swap(next);
    if (Dht.IsRunning()) std::fprintf(stderr, "[progress] DHT: %zu nodes known\n", Dht.NodeCount());
  }

 private:
  uint32_t m_last = 0;
  std::map<const CDownload*, Counters> m_counters;
};

// True when every download that is not a seed has completed (and there is at least one).
bool AllDone() {
  platform::TimedHold hold(TransferLock(), 250);
  if (!hold) return false;
  bool any = false;
  for (CDownload* d : DownloadList.Snapshot()) {
    if (d->m_seeding) continue;
    any = true;
    if (!d->IsCompleted() || d->IsTaskRunning()) return false;
  }
  return any;
}

// Whether the list holds a download that is not complete (one resumed from its state file).
bool AnyUnfinished() {
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot())
    if (!d->m_seeding && !d->IsCompleted()) return true;
  return false;
}

} // namespace

int RunHeadless(const CCommandLine& commandLine) {
  UseDeviceRoot(commandLine);
  // Tests that kill the program in the middle of a copy into the download folder slow each chunk
  // of it down, so that a kill lands there.
  if (const char* pause = std::getenv("BRINDLE_TEST_COPY_PAUSE_MS")) {
    const long ms = std::strtol(pause, nullptr, 10);
    if (ms > 0 && ms <= 5000)
      CDownloadTask::SetAfterChunk([ms](const std::atomic<bool>*) { platform::SleepMs(static_cast<uint32_t>(ms)); });
  }

  // One copy per device root: a second one hands its torrents to the first.
  platform::SingleInstance instance(platform::DeviceRoot());
  if (!commandLine.seeds.empty() && !instance.BecomeFirst()) {
    // Only torrents for leeching can be handed over; seeding needs this copy's own check.
    if (!instance.Error().empty())
      std::fprintf(stderr, "brindle: %s\n", instance.Error().c_str());
    else
      std::fprintf(stderr, "brindle: a copy already runs for %s; seed from that copy or use another --root\n",
                   platform::DeviceRoot().c_str());
    return 1;
  }
  if (int exitCode = 0; !ClaimSingleInstance(instance, commandLine.torrents, exitCode)) return exitCode;

  CStderrLogSink sink;
  Log.SetSink(&sink);
  InstallStopSignalHandler(OnStopSignal);

  std::string settingError;
  if (!StartApplication(commandLine, settingError)) {
    if (!settingError.empty()) std::fprintf(stderr, "brindle: %s\n", settingError.c_str());
    Log.SetSink(nullptr);
    return 2;
  }

  if (RemoteServer().IsListening())
    std::fprintf(stderr, "brindle: web interface and Transmission RPC at %s (RPC path /transmission/rpc)\n",
                 RemoteServer().Url().c_str());

  CBrindleDoc doc;
  doc.SetViewReady(true);
  int opened = 0;
  for (size_t i = 0; i < commandLine.torrents.size(); ++i)
    opened += OpenTorrent(doc, commandLine.torrents[i],
                          i < commandLine.fileLists.size() ? commandLine.fileLists[i] : std::string()) ? 1 : 0;
  if (DownloadList.Count() > 0) Network.Connect();
  // Asked to end when done but given nothing that could be added (and nothing to seed or resume):
  // there is nothing to wait for.
  if (commandLine.exitWhenDone && opened == 0 && commandLine.seeds.empty() && !AnyUnfinished()) {
    std::fprintf(stderr, "brindle: nothing to download: none of the arguments could be added\n");
    StopApplication();
    Log.SetSink(nullptr);
    return 1;
  }
  CHeadlessSeeding seeding(commandLine.seeds);

  ProgressReporter progress;
  uint32_t lastReport = platform::TickCount();
  while (g_stopSignal.load() == 0) {
    // A download's task ending (its move or extraction, the last step of a download) ends the
    // wait at once, so the program exits when done without waiting for the next look.
    DownloadList.WaitForTaskEnd(100);
    for (const auto& args : instance.Receive())
      for (const std::string& path : args)
        if (!path.empty()) OpenTorrent(doc, path);
    seeding.Poll();
    if (seeding.Failed()) break;
    uint32_t now = platform::TickCount();
    if (platform::TickElapsed(now, lastReport) >= 1000) {
      lastReport = now;
      progress.Report();
    }
    // Checked every pass, not with the report: a finished download should not wait a second.
    if (commandLine.exitWhenDone && AllDone()) break;
  }

  if (int signal = g_stopSignal.load())
    Log.Message(MSG_NOTICE, "Stopping on signal %d ...", signal);
  seeding.Stop();
  int rc = StopApplication();
  Log.SetSink(nullptr);
  return seeding.Failed() ? 1 : rc;
}
