// The upload list's turn: how many uploads are sending and the share of the upload limit each
// gets.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/SettingsStore.h"
#include "net/TransferLock.h"
#include "peer/UploadList.h"
#include "peer/UploadTransferBT.h"

TEST(UploadList, TurnCountsSendingUploadsAndSharesTheLimit) {
  platform::TimedHold hold(TransferLock());  // the turn runs under it on the pump
  struct Case {
    int sending;
    int idle;
    uint32_t lineKbit;     // Connection.Speed
    uint32_t uploadLimit;  // Torrent.Uploads, 0: none
    uint32_t floor;        // BOption.1
    uint32_t allotment;
  };
  const Case cases[] = {
      {0, 3, 56, 0, 4096, 0},
      {1, 0, 1000, 0, 4096, 102400},       // 1000 kbit/s = 128000 B/s, four fifths
      {4, 2, 1000, 0, 4096, 25600},
      {2, 0, 1000, 20000, 4096, 8000},     // the upload limit is lower than the line
      {2, 0, 1000, 500000, 4096, 51200},   // the line is lower than the upload limit
      {8, 0, 56, 0, 4096, 4096},           // never below BOption.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sending);
    Settings.Connection.Speed = c.lineKbit;
    Settings.Torrent.Uploads = c.uploadLimit;
    Settings.BOption.O1 = c.floor;
    std::vector<CUploadTransferBT*> uploads;
    for (int i = 0; i < c.sending + c.idle; ++i) {
      uploads.push_back(new CUploadTransferBT(nullptr, nullptr));
      uploads.back()->m_state = i < c.sending ? CUploadTransferBT::kSending : CUploadTransferBT::kIdle;
    }
    ASSERT_EQ(UploadList.Count(), uploads.size());
    UploadList.RunTurn();
    EXPECT_EQ(UploadList.m_sendingCount, static_cast<uint32_t>(c.sending));
    EXPECT_EQ(UploadList.m_totalRate, 0u) << "no traffic without peer links";
    EXPECT_EQ(UploadList.m_allotment, c.allotment);
    UploadList.Clear();
    EXPECT_EQ(UploadList.Count(), 0u);
  }
  Settings.ResetDefaults();
}
