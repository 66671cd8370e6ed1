#include "EngineTest.h"

#include "app/SettingsStore.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

namespace testing_support {

Locked::Locked() { TransferLock().lock(); }
Locked::~Locked() { TransferLock().unlock(); }

void ShiftClock(uint64_t ms) {
  Locked hold;
  platform::ShiftTickCount(static_cast<int64_t>(ms));
}

void EngineTest::SetUp() {
  Settings.ResetDefaults();
  Settings.UseProgramFolder(m_root.Path());
  InstallNetworkStandIn(false);
  TorrentHub.SetDownloadCheck([](const ITrackerClient* client) { return DownloadList.ContainsClient(client); });
}

void EngineTest::TearDown() {
  // Watches and factories may point into the finished test body: drop them before the downloads go.
  WatchAnnounces(nullptr);
  UseTransferFactory(nullptr);
  DownloadList.CloseAll();
  TorrentHub.Shutdown();  // no announce may outlive the test
  TorrentHub.SetDownloadCheck(nullptr);
  UseRealNetwork();
}

} // namespace testing_support
