// The seeding dialog on real files: it closes with 1 once the seed is listed, says why when it is
// not, and its Cancel button asks the worker to stop first and closes at once when pressed again.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include "ViewTestSupport.h"
#include "downloads/SeedingWorker.h"
#include "platform/FileUtil.h"
#include "ui/SeedingDlg.h"

using namespace dltest;

namespace {

constexpr int kWaitMs = 60000;

class Seeding : public uitest::WindowTest {
 protected:
  // Writes each file of a torrent beside its .torrent file.
  void PlaceFiles(TestTorrent& torrent) {
    const std::string folder = platform::FolderOf(torrent.TorrentPath());
    for (size_t i = 0; i < torrent.Meta().m_files.size(); ++i)
      testing_support::WriteBytes(platform::JoinInside(folder, torrent.Meta().m_files[i].m_path), torrent.FileContent(i));
  }
  // Shows the dialog and waits for it to close; its result, or -1 when it did not close in time.
  int RunToEnd(CSeedingDlg& dialog) {
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    if (!finished.wait(kWaitMs)) return -1;
    return finished.front().front().toInt();
  }
};

} // namespace

TEST_F(Seeding, ASeededTorrentClosesTheDialogWithItsSeedListed) {
  TestTorrent torrent(m_root.File("mine"), "single", {{"single", 300000}}, 16384, false, 11);
  PlaceFiles(torrent);
  CSeedingDlg dialog(torrent.TorrentPath());
  EXPECT_EQ(dialog.windowTitle(), "Seeding Torrent ...");
  EXPECT_EQ(dialog.MessageText(), "Message");
  EXPECT_EQ(RunToEnd(dialog), CSeedingDlg::kSeeded);
  EXPECT_TRUE(m_warnings.empty());
  Locked hold;
  CDownload* seed = DownloadList.FindByInfoHash(torrent.Meta().m_infoHash);
  ASSERT_NE(seed, nullptr);
  EXPECT_TRUE(seed->m_seeding);
}

TEST_F(Seeding, FailuresAreShownInABox) {
  TestTorrent missing(m_root.File("mine"), "missing", {{"missing", 5000}}, 1024, false, 12);
  TestTorrent listed(m_root.File("mine"), "listed", {{"listed", 5000}}, 1024, false, 13);
  PlaceFiles(listed);
  ASSERT_NE(Add(listed), nullptr);
  struct Case {
    TestTorrent* torrent;
    const char* message;
  } cases[] = {
      {&missing, "This torrent includes the file \"missing\", but can not be found."},
      {&listed, "The torrent \"listed\" is already on the download list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    m_warnings.clear();
    CSeedingDlg dialog(c.torrent->TorrentPath());
    EXPECT_EQ(RunToEnd(dialog), CSeedingDlg::kNotSeeded);
    EXPECT_EQ(m_warnings, std::vector<std::string>{c.message});
    EXPECT_EQ(dialog.MessageText().toStdString(), c.message);
  }
  EXPECT_EQ(DownloadList.Count(), 1u);
}

TEST_F(Seeding, CancelOnceStopsQuietlyAndTwiceClosesAtOnce) {
  // Large enough that the check is still running when Cancel is pressed.
  const uint64_t kFile = 12 * 1024 * 1024;
  for (int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    TestTorrent torrent(m_root.File("big" + std::to_string(presses)), "big",
                        {{"big/a", kFile}, {"big/b", kFile}, {"big/c", kFile}}, 262144, true, 20 + presses);
    PlaceFiles(torrent);
    const std::string share = CSeedingWorker::ShareFilePath(torrent.Meta().m_infoHash);
    m_warnings.clear();
    {
      CSeedingDlg dialog(torrent.TorrentPath());
      QSignalSpy finished(&dialog, &QDialog::finished);
      dialog.show();
      auto* bar = dialog.findChild<QProgressBar*>();
      ASSERT_NE(bar, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() > 0; }, kWaitMs)) << "the check has begun";
      dialog.PressCancel();
      if (presses == 2) {
        dialog.PressCancel();
        EXPECT_EQ(finished.count(), 1) << "the second press closes at once";
      } else {
        EXPECT_EQ(finished.count(), 0) << "the first press only asks the worker to stop";
        EXPECT_TRUE(finished.wait(kWaitMs));
      }
      ASSERT_EQ(finished.count(), 1);
      EXPECT_EQ(finished.front().front().toInt(), CSeedingDlg::kNotSeeded);
    }  // the dialog waits for its worker as it goes
    EXPECT_TRUE(m_warnings.empty()) << "a cancelled check shows no box";
    EXPECT_FALSE(platform::FileExists(share)) << "the files are checked where they are, never copied";
    EXPECT_EQ(DownloadList.Count(), 0u);
  }
}
