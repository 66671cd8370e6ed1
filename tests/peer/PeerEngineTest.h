#pragma once
// The engine fixture of the peer tests: the shared one (EngineTest.h) with the real network
// listening on a free port of 127.0.0.1, the pump's turns and the peer hooks wired as at start-up,
// debug messages on; afterwards the engine stops in the program's exit order.
#include <gtest/gtest.h>

#include <cstdint>

#include "EngineSupport.h"
#include "EngineTest.h"
#include "app/UserProfile.h"
#include "downloads/Download.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"

namespace peertest {

class PeerEngineTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    testing_support::UseRealNetwork();
    Settings.Debug = true;
    Profile.Load();
    WireTurns();
    m_port = FreePort("127.0.0.1");
    ASSERT_NE(m_port, 0);
    ConnectOn("127.0.0.1", m_port);
  }
  void TearDown() override {
    StopEngine();
    EngineTest::TearDown();
  }

  // Adds the download and waits until its data file is ready and it has its peer ID.
  CDownload* AddReady(const CTorrentMeta& meta) {
    CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta));
    EXPECT_NE(d, nullptr);
    if (!d) return nullptr;
    EXPECT_TRUE(WaitUntil([&] {
      return d->m_dataFile && d->m_dataFile->IsOpen() && !d->IsTaskRunning() && !IsZeroHash(d->m_peerID);
    }));
    return d;
  }
  // Moves the clock on between two pump passes (testing_support::ShiftClock).
  static void Shift(uint64_t ms) { testing_support::ShiftClock(ms); }

  uint16_t m_port = 0;
};

} // namespace peertest
