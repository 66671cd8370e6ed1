// Choosing files: the dialog shown before a multi-file torrent is added, the files view's
// Download and Skip, and the view asking before it adds such a torrent.
#include <QLabel>
#include <QTreeWidget>
#include <memory>

#include "downloads/DownloadTestSupport.h"
#include "ui/FileChoiceDlg.h"
#include "ui/TrackerFiles.h"

using namespace dltest;

namespace {

// Checks how files of a torrent are chosen, in the dialog and in the files view of a download that
// is already added. The shared torrent has four files, one of them padding, which neither place
// lists; the two sides therefore number the files differently, and several checks are about that
// mapping. The files view is driven by marking a file as selected in its own list and then calling
// the action, after which the result is read from the download.
class FileChoiceTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // The 24 bytes of padding fill up the 1000 of the first file, so a/two.bin starts at offset
    // 1024.
    m_torrent = std::make_unique<TestTorrent>(
        m_root.File("t"), "Set",
        std::vector<FileSpec>{{"a/one.bin", 1000}, {"pad", 24}, {"a/two.bin", 2000}, {"three.bin", 3000}}, 1024, true);
    // The flag is set by hand on entry 1. The entry keeps its place, so three.bin is still file 3
    // of the torrent.
    m_torrent->Meta().m_files[1].m_attributes = CTorrentFile::kAttrPadding;
  }
  std::unique_ptr<TestTorrent> m_torrent;
};

TEST_F(FileChoiceTest, TreeOfFilesWithAllNoneAndTheSizeOfTheChoice) {
  CFileChoiceDlg dialog(m_torrent->Meta(), QStringLiteral("/where/files/go"));
  // One top folder (the torrent's), holding "a" and three.bin; no padding anywhere.
  QTreeWidget* tree = dialog.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* top = tree->topLevelItem(0);
  EXPECT_EQ(top->text(0), "Set");
  ASSERT_EQ(top->childCount(), 2);
  QTreeWidgetItem* folder = top->child(0);
  EXPECT_EQ(folder->text(0), "a");
  EXPECT_EQ(folder->childCount(), 2);
  EXPECT_EQ(top->child(1)->text(0), "three.bin");
  EXPECT_TRUE(dialog.SummaryText().startsWith("3 of 3 files")) << dialog.SummaryText().toStdString();
  // One flag for each file of the torrent, padding included, so there are four flags although the
  // summary counts three files.
  EXPECT_EQ(dialog.Wanted(), (std::vector<bool>{true, true, true, true}));

  dialog.SetAll(false);
  EXPECT_EQ(dialog.Wanted(), (std::vector<bool>{false, true, false, false})) << "padding needs nothing";
  EXPECT_TRUE(dialog.SummaryText().startsWith("0 of 3 files"));
  // Takes the torrent's file number, not the position in the tree: 3 is three.bin.
  dialog.SetFileChecked(3, true);
  EXPECT_EQ(dialog.Wanted(), (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(dialog.SummaryText().startsWith("1 of 3 files"));
  // A folder's box ticks everything below it.
  folder->setCheckState(0, Qt::Checked);
  // The folder accounts for files 0 and 2; three.bin was ticked before, and the padding is always
  // wanted.
  EXPECT_EQ(dialog.Wanted(), (std::vector<bool>{true, true, true, true}));
  bool folderShown = false;
  for (QLabel* label : dialog.findChildren<QLabel*>()) folderShown = folderShown || label->text().contains("/where/files/go");
  EXPECT_TRUE(folderShown);
}

TEST_F(FileChoiceTest, FilesViewHidesPaddingAndSwitchesFiles) {
  CDownload* download = Add(*m_torrent);
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(WaitReady(download));
  CTrackerFiles view;
  view.ShowDownload(download);
  ASSERT_EQ(view.Torrent().GetFileCount(), 3u) << "padding is not listed";
  EXPECT_EQ(view.Torrent().m_files[2].m_path, "Set\\three.bin");
  // The view gives out its list as const, so the cast stands in for a user selecting the row.
  const_cast<CTorrentMeta&>(view.Torrent()).m_files[2].m_selected = true;
  view.SetSelectedWanted(false);
  {
    Locked hold;
    EXPECT_FALSE(download->IsFileWanted(3)) << "the view's third row is the torrent's file 3";
    // File 2 would be the one skipped if the view's row number were used without mapping it past
    // the padding.
    EXPECT_TRUE(download->IsFileWanted(2));
  }
  EXPECT_NE(view.ProgressText(2).find("(skipped)"), std::string::npos);
  view.SetSelectedWanted(true);
  Locked hold;
  EXPECT_TRUE(download->IsFileWanted(3));
  // Wanting the file again must leave no range marked as unwanted.
  EXPECT_EQ(download->m_unwanted.Total(), 0u);
}

TEST_F(FileChoiceTest, ViewOfAFinishedDownloadOpensItsExtractedFile) {
  TestTorrent plain(m_root.File("p"), "Done", std::vector<FileSpec>{{"x.bin", 3000}, {"y.bin", 2000}}, 1024, true);
  CDownload* download = Add(plain);
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(WaitReady(download));
  FeedAll(download, plain.Content(), 1024);
  // Being complete is not enough: the task that follows must have ended too, so that the files are
  // in the download folder.
  ASSERT_TRUE(RunUntil([&] { return download->IsCompleted() && !download->IsTaskRunning(); }));
  CTrackerFiles view;
  std::vector<std::string> opened;
  // Records the path instead of starting a program, and returns true to report that the file was
  // opened.
  view.SetFileOpener([&](const QUrl& url) {
    opened.push_back(url.toLocalFile().toStdString());
    return true;
  });
  view.ShowDownload(download);
  const_cast<CTorrentMeta&>(view.Torrent()).m_files[1].m_selected = true;
  view.ExtractAndView();
  EXPECT_EQ(opened, (std::vector<std::string>{DownloadPath() + "/Done/y.bin"})) << "the file in the download folder";
}

TEST_F(FileChoiceTest, DownloadInTheFilesViewOfACompletedDownloadFetchesASkippedFile) {
  TestTorrent plain(m_root.File("p"), "Later", std::vector<FileSpec>{{"x.bin", 3000}, {"y.bin", 2000}}, 1024, true);
  const std::string& content = plain.Content();
  CDownload* download = Add(plain);
  ASSERT_NE(download, nullptr);
  {
    Locked hold;
    // The second file is skipped before any data arrives, so the download can complete with x.bin
    // alone.
    ASSERT_TRUE(download->SetFileWanted(1, false));
  }
  ASSERT_TRUE(WaitReady(download));
  // The three blocks cover bytes 0 to 3071. x.bin ends at 3000, so the third block also brings the
  // first 72 bytes of y.bin, which is skipped at this point.
  for (uint64_t offset : {0u, 1024u, 2048u}) ASSERT_TRUE(Feed(download, offset, std::string_view(content).substr(offset, 1024)));
  ASSERT_TRUE(RunUntil([&] { return download->IsCompleted() && !download->IsTaskRunning(); }));
  CTrackerFiles view;
  view.ShowDownload(download);
  EXPECT_NE(view.ProgressText(1).find("(skipped)"), std::string::npos);
  const_cast<CTorrentMeta&>(view.Torrent()).m_files[1].m_selected = true;
  view.SetSelectedWanted(true);
  {
    Locked hold;
    EXPECT_TRUE(download->IsFileWanted(1));
    EXPECT_FALSE(download->IsCompleted()) << "it fetches the file";
  }
  EXPECT_EQ(view.ProgressText(1).find("(skipped)"), std::string::npos);
  // The rest of the 5000 bytes; substr() cuts the last block to 904.
  for (uint64_t offset : {3072u, 4096u}) ASSERT_TRUE(Feed(download, offset, std::string_view(content).substr(offset, 1024)));
  ASSERT_TRUE(RunUntil([&] { return download->IsCompleted() && !download->IsTaskRunning(); }));
  // The whole file is compared, so the 72 bytes that came with the earlier block must be in it as
  // well as those fetched now.
  EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/Later/y.bin"), plain.FileContent(1));
  EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/Later/x.bin"), plain.FileContent(0));
}

} // namespace
