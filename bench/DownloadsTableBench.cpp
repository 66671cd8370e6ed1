// The downloads table with a long list: how long one frame takes when the table repaints in
// full, scrolls a row, scrolls a page, and takes the figures of its once-a-second refresh, each
// against the 16 ms of a 60 Hz frame. Runs on Qt's offscreen platform (no display needed).
//
// Run: build/bench/bench_downloads_table [--count 1000] [--frames 200]
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "peer/PeerHooks.h"
#include "platform/DeviceRoot.h"
#include "platform/Locks.h"
#include "platform/Registry.h"
#include "ui/DownloadsTable.h"
#include "ui/DownloadsTableModel.h"

namespace {

constexpr double kFrameBudgetMs = 16.0;

// A single-file torrent of `size` bytes as a .torrent file would hold it; loaded like one, so the
// download keeps a copy in the torrents folder (the table's "Added" column reads its time).
bool MakeTorrent(CTorrentMeta& meta, const std::string& name, uint64_t size, uint32_t tag) {
  uint64_t pieceLength = 262144;  // growing with the size, as torrent makers choose it
  while (size / pieceLength > 2000) pieceLength *= 2;
  const uint64_t pieces = std::max<uint64_t>(1, (size + pieceLength - 1) / pieceLength);
  std::string hashes(pieces * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<char>((tag * 131 + i * 7) & 0xFF);
  std::string info = "d6:lengthi" + std::to_string(size) + "e4:name" + std::to_string(name.size()) + ":" + name +
                     "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" + std::to_string(hashes.size()) +
                     ":" + hashes + "e";
  std::string bytes = "d4:info" + info + "e";
  meta.m_raw.Add(bytes);
  return meta.LoadBuffer(meta.m_raw);
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

struct Figures {
  double mean = 0, median = 0, worst = 0;
};

Figures Time(int frames, const std::function<void(int)>& frame) {
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    auto started = std::chrono::steady_clock::now();
    frame(i);
    ms.push_back(Ms(started));
  }
  Figures f;
  for (double m : ms) f.mean += m;
  f.mean /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  f.median = ms[ms.size() / 2];
  f.worst = ms.back();
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-34s mean %7.2f ms  median %7.2f ms  worst %7.2f ms   %.2f of the %.0f ms frame (%s)\n", what, f.mean,
              f.median, f.worst, f.mean / kFrameBudgetMs, kFrameBudgetMs, f.mean <= kFrameBudgetMs ? "met" : "MISSED");
}

// Every event waiting, paints included.
void Flush() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
  int count = 1000, frames = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(1, std::atoi(argv[++i]));
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  platform::SetDeviceRoot(root);
  platform::Registry::Instance().Open(root + "/Registry.reg");
  InstallPeerHooks();
  Settings.ResetDefaults();
  Settings.UseProgramFolder(root);

  // As the engine tests add them: torrents of many sizes and name lengths, most of them queued
  // behind the few active ones, every seventh paused.
  for (int i = 0; i < count; ++i) {
    CTorrentMeta meta;
    std::string name = "download-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x') + ".bin";
    const uint64_t size = 1000 + (uint64_t{static_cast<uint32_t>(i)} * 2654435761u) % (uint64_t{8} << 30);
    if (!MakeTorrent(meta, name, size, static_cast<uint32_t>(i))) {
      std::fprintf(stderr, "torrent %d did not load: %s\n", i, meta.GetError().c_str());
      return 1;
    }
    CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta));
    if (d && i % 7 == 3) {
      platform::TimedHold hold(TransferLock());
      d->Pause();
    }
  }
  std::printf("%zu downloads in the list\n", DownloadList.Count());

  CDownloadsTable table;
  table.resize(1280, 800);
  table.show();
  table.Refresh();
  Flush();
  const int rowHeight = table.verticalHeader()->defaultSectionSize();
  std::printf("table %dx%d, %d rows shown, row height %d px\n\n", table.viewport()->width(), table.viewport()->height(),
              table.viewport()->height() / std::max(1, rowHeight), rowHeight);

  QScrollBar* bar = table.verticalScrollBar();
  Print("full repaint", Time(frames, [&](int) { table.viewport()->repaint(); }));
  Print("scroll one step down and paint", Time(frames, [&](int) {
          if (bar->value() >= bar->maximum()) bar->setValue(0);
          bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
          Flush();
        }));
  Print("scroll one page down and paint", Time(frames, [&](int) {
          if (bar->value() >= bar->maximum()) bar->setValue(0);
          bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
          Flush();
        }));
  Print("refresh the figures (no paint)", Time(std::max(1, frames / 10), [&](int) { table.Refresh(); }));
  Flush();
  Print("refresh the figures and paint", Time(std::max(1, frames / 10), [&](int) {
          table.Refresh();
          Flush();
        }));
  table.sortByColumn(CDownloadsTableModel::kSize, Qt::DescendingOrder);
  Flush();
  Print("sorted by size: refresh and paint", Time(std::max(1, frames / 10), [&](int) {
          table.Refresh();
          Flush();
        }));

  table.hide();
  DownloadList.CloseAll();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
