// The torrent files window over a partly downloaded multi-file torrent: progress, piece maps,
// selection by pointer and keys, and extraction.
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <memory>

#include "app/SettingsStore.h"
#include "downloads/DownloadTestSupport.h"
#include "downloads/NetworkSeam.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "ui/TrackerFiles.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

constexpr uint32_t kPiece = 1024;

class TrackerFilesTest : public DownloadTest {
 protected:
  // Pieces: big.bin 0-99, mid.bin 100-102 (2 KiB + 1 from piece 100 on), tail.bin 102-103.
  void SetUp() override {
    DownloadTest::SetUp();
    m_torrent = std::make_unique<TestTorrent>(
        m_root.File("t"), "Set",
        std::vector<FileSpec>{{"big.bin", 100 * kPiece}, {"docs/mid.bin", 2 * kPiece + 1}, {"tail.bin", 1500}},
        kPiece, true);
    m_download = Add(*m_torrent);
    ASSERT_TRUE(m_download);
    ASSERT_TRUE(WaitReady(m_download));
    m_window = std::make_unique<CTrackerFiles>();
    m_window->SetFileOpener([this](const QUrl& url) {
      m_opened.push_back(url.toLocalFile().toStdString());
      return true;
    });
  }
  void TearDown() override {
    m_window.reset();
    DownloadTest::TearDown();
  }

  // A whole piece in two blocks, as peers send it: partly received, then received.
  void FeedPiece(uint32_t piece, const std::string* bytes = nullptr) {
    const std::string& content = m_torrent->Content();
    const uint64_t at = uint64_t{piece} * kPiece;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kPiece, content.size() - at));
    std::string_view data = bytes ? std::string_view(*bytes) : std::string_view(content).substr(at, size);
    Feed(m_download, at, data.substr(0, size / 2));
    Feed(m_download, at + size / 2, data.substr(size / 2, size - size / 2));
  }
  void FeedPart(uint32_t piece) {
    Feed(m_download, uint64_t{piece} * kPiece, std::string_view(m_torrent->Content()).substr(piece * kPiece, 10));
  }
  uint8_t State(uint32_t piece) { return m_download->GetPieceState(piece); }
  void Show(int width, int height) {
    m_window->resize(width, height);
    m_window->show();
    m_window->ShowDownload(m_download);
  }
  QWidget* Viewport() { return m_window->viewport(); }
  void Click(int x, int y, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::mouseClick(Viewport(), Qt::LeftButton, modifiers, QPoint(x, y));
  }
  std::vector<bool> Selected() {
    std::vector<bool> out;
    for (const CTorrentFile& f : m_window->Torrent().m_files) out.push_back(f.m_selected);
    return out;
  }
  std::vector<bool> Expanded() {
    std::vector<bool> out;
    for (const CTorrentFile& f : m_window->Torrent().m_files) out.push_back(f.m_expanded);
    return out;
  }
  QColor BoxColour(int row, int line, int box) {
    QImage image = Viewport()->grab().toImage();
    const int boxWidth = (Viewport()->width() - 16) / m_window->BoxesPerLine();
    return image.pixelColor(16 + box * boxWidth + boxWidth / 2, row * 32 + line * 16 + 8);
  }

  std::unique_ptr<TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
  std::unique_ptr<CTrackerFiles> m_window;
  std::vector<std::string> m_opened;
};

} // namespace

TEST_F(TrackerFilesTest, ProgressAndPieceMapOfAPartlyDownloadedTorrent) {
  const std::vector<uint32_t> good = {0, 1, 2, 99, 100, 101, 102, 103};
  for (uint32_t piece : good) FeedPiece(piece);
  const std::string junk(kPiece, 'x');
  FeedPiece(5, &junk);
  FeedPart(3);
  ASSERT_TRUE(RunUntil([&] {
    for (uint32_t piece : good)
      if (State(piece) != kPieceVerified) return false;
    return State(5) == kPieceFailed;
  }));
  FeedPiece(4);  // received, not yet verified
  ASSERT_EQ(State(4), kPieceReceived);
  ASSERT_EQ(State(3), kPiecePartial);
  Show(400, 300);
  ASSERT_EQ(m_window->Torrent().m_files.size(), 3u);
  EXPECT_EQ(m_window->ProgressText(0), Settings.FormatVolume(100 * kPiece) + " 5 of 100 Blocks (5.00%)");
  EXPECT_EQ(m_window->ProgressText(1), Settings.FormatVolume(2 * kPiece + 1) + " 3 of 3 Blocks (100.00%)");
  EXPECT_EQ(m_window->ProgressText(2), Settings.FormatVolume(1500) + " 2 of 2 Blocks (100.00%)");

  // Expanding the first file: 100 pieces in lines of 32 boxes make two piece-map rows.
  EXPECT_EQ(m_window->RowCount(), 3);
  Click(5, 10);
  EXPECT_EQ(Expanded(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(Selected(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(m_window->RowCount(), 5);
  EXPECT_EQ(BoxColour(1, 0, 0), QColor(100, 100, 255));   // verified
  EXPECT_EQ(BoxColour(1, 0, 3), QColor(100, 100, 100));   // partly received
  EXPECT_EQ(BoxColour(1, 0, 4), QColor(100, 100, 255));   // received
  EXPECT_EQ(BoxColour(1, 0, 5), QColor(255, 100, 100));   // failed
  EXPECT_EQ(BoxColour(1, 0, 6), QColor(100, 255, 100));   // missing
  EXPECT_EQ(BoxColour(2, 1, 3), QColor(100, 100, 255));   // piece 99: second row, second line, 4th box
  EXPECT_EQ(BoxColour(2, 1, 4), m_window->palette().color(QPalette::Base));  // past the file's last piece

  // A click on the glyph again folds the map.
  Click(5, 10);
  EXPECT_EQ(m_window->RowCount(), 3);
}

TEST_F(TrackerFilesTest, RowsFollowExpandedMapsInANarrowWindow) {
  Show(200, 300);
  ASSERT_LE(Viewport()->width(), 220);
  EXPECT_EQ(m_window->BoxesPerLine(), 22);
  Click(5, 10);  // 100 pieces in rows of 44: three piece-map rows
  EXPECT_EQ(m_window->RowCount(), 6);

  Click(60, 4 * 32 + 10);  // the fifth row: the second file
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(m_window->FocusedFile(), 1);
  Click(60, 2 * 32 + 10);  // a piece-map row selects nothing
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, false}));
  Click(60, 7 * 32 + 10);  // below the last row
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, false}));
}

TEST_F(TrackerFilesTest, SelectionByPointerAndKeys) {
  Show(400, 300);
  Click(60, 10);
  EXPECT_EQ(Selected(), (std::vector<bool>{true, false, false}));

  // Dragging adds every file between the start and the pointer.
  QTest::mousePress(Viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 32 + 10));
  QMouseEvent move(QEvent::MouseMove, QPointF(60, 2 * 32 + 10), Viewport()->mapToGlobal(QPointF(60, 2 * 32 + 10)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(Viewport(), &move);
  QTest::mouseRelease(Viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 2 * 32 + 10));
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, true}));

  Click(60, 10, Qt::ControlModifier);
  EXPECT_EQ(Selected(), (std::vector<bool>{true, true, true}));

  // Keys: Up and Down move a single selection; past either end nothing stays selected.
  QTest::keyClick(m_window.get(), Qt::Key_Up);
  EXPECT_EQ(Selected(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(m_window->FocusedFile(), 0);
  QTest::keyClick(m_window.get(), Qt::Key_Down);
  EXPECT_EQ(Selected(), (std::vector<bool>{false, true, false}));
  QTest::keyClick(m_window.get(), Qt::Key_Down);
  QTest::keyClick(m_window.get(), Qt::Key_Down);
  EXPECT_EQ(Selected(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(m_window->FocusedFile(), 2);
  QTest::keyClick(m_window.get(), Qt::Key_A);  // any other key selects the focused file
  EXPECT_EQ(Selected(), (std::vector<bool>{false, false, true}));
}

TEST_F(TrackerFilesTest, KeysScrollTheFocusedFileIntoView) {
  Show(400, 3 * 32 + 2 * m_window->frameWidth());  // three rows visible
  Click(5, 10);                                          // first file expanded: five rows
  QScrollBar* bar = m_window->verticalScrollBar();
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(m_window.get(), Qt::Key_Down);  // row 3
  EXPECT_EQ(bar->value(), 1);
  QTest::keyClick(m_window.get(), Qt::Key_Down);  // row 4
  EXPECT_EQ(bar->value(), 2);
  QTest::keyClick(m_window.get(), Qt::Key_Up);
  QTest::keyClick(m_window.get(), Qt::Key_Up);  // row 0
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(TrackerFilesTest, ExtractCopiesFinishedFilesAndViewOpensEachCopy) {
  // tail.bin's name is taken in the download folder: the download cannot write it out there, so
  // it stays in the data file; mid.bin is written out as soon as its pieces are verified.
  const std::string out = DownloadPath() + "/Set";
  ASSERT_TRUE(platform::CreateFolders(out));
  ASSERT_TRUE(platform::WriteFileAtomic(out + "/tail.bin", "taken"));
  const std::string& content = m_torrent->Content();
  for (uint32_t piece = 99; piece * kPiece < content.size(); ++piece) FeedPiece(piece);
  ASSERT_TRUE(RunUntil([&] {
    platform::TimedHold hold(TransferLock());
    const auto& entries = m_download->m_content.Entries();
    return m_download->m_verifiedPieces == 5 && entries.size() == 3 && !entries[1].path.empty();
  }));
  Show(400, 300);
  Click(60, 10);
  Click(60, 32 + 10, Qt::ShiftModifier);
  Click(60, 2 * 32 + 10, Qt::ShiftModifier);
  ASSERT_EQ(Selected(), (std::vector<bool>{true, true, true}));

  // mid.bin is in its place already; tail.bin is copied, beside the data file since its name in
  // the download folder is taken (and that file is left alone).
  m_window->ExtractFile();
  const std::string beside = platform::FolderOf(m_download->m_dataPath) + "/Set";
  EXPECT_FALSE(platform::FileExists(out + "/big.bin"));  // unfinished: refused
  EXPECT_EQ(ReadBytes(out + "/docs/mid.bin"), m_torrent->FileContent(1));
  EXPECT_FALSE(platform::FileExists(beside + "/docs/mid.bin"));
  EXPECT_EQ(ReadBytes(out + "/tail.bin"), "taken");
  EXPECT_EQ(ReadBytes(beside + "/tail.bin"), m_torrent->FileContent(2));
  EXPECT_TRUE(m_opened.empty());

  // View opens each file where it is: the written-out one in its place, the copy beside.
  m_window->ExtractAndView();
  EXPECT_EQ(m_opened, (std::vector<std::string>{out + "/docs/mid.bin", beside + "/tail.bin"}));
  EXPECT_EQ(ReadBytes(beside + "/tail.bin"), m_torrent->FileContent(2));

  // The menu clears the view flag: "Extract File" afterwards opens nothing.
  m_opened.clear();
  std::unique_ptr<QMenu> menu(m_window->CreateContextMenu());
  m_window->ExtractSelected();
  EXPECT_TRUE(m_opened.empty());
}

TEST_F(TrackerFilesTest, ADownloadRemovedWhileShownIsNotTouched) {
  netseam::SetNetworkRunning(true);
  const std::string& content = m_torrent->Content();
  for (uint32_t piece = 100; piece * kPiece < content.size(); ++piece) FeedPiece(piece);
  ASSERT_TRUE(RunUntil([&] { return m_download->m_verifiedPieces == 4; }));
  Show(400, 300);
  Click(60, 2 * 32 + 10);
  ASSERT_EQ(Selected(), (std::vector<bool>{false, false, true}));
  const std::string progress = m_window->ProgressText(2);
  {
    Locked hold;
    m_download->Remove(false);
  }
  // The refresh and a paint keep the last piece states; extraction has nothing to copy from.
  m_window->OnRefreshTimer();
  EXPECT_EQ(m_window->ProgressText(2), progress);
  EXPECT_FALSE(Viewport()->grab().isNull());
  m_window->ExtractFile();
  EXPECT_FALSE(platform::FileExists(DownloadPath() + "/Set/tail.bin"));
}
