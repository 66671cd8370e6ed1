// The downloads list: which downloads and sources it shows, selection by mouse and keyboard, the
// context-menu requests, moving the selection, and the colour of a download's text.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleHints>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TextRecorder.h"
#include "ViewTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "downloads/PeerSource.h"
#include "ui/DownloadRowPainter.h"
#include "ui/DownloadRows.h"
#include "ui/DownloadsCtrl.h"
#include "ui/UiPalette.h"

using namespace dltest;

namespace {

// Drives the downloads list control with synthetic mouse and key events, then checks the flags on
// the downloads, the control's cursor and scroll position, its signals and its painted output. A
// test adds downloads and sources first, then builds the control through Ctrl(), which sizes it in
// whole rows so that a row number maps straight to a pixel. Selection and expansion live in the
// download and source objects, not in the widget, so the tests read them there while holding a
// Locked. A change to the settings or to the sources shows in the row count once Refresh() has
// run.
constexpr int kRow = CDownloadRowPainter::kRowHeight;

// Puts one space between parts by testing whether anything has been written yet. No parts give "",
// which is what the tests compare with when nothing is selected.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// A download side that never touches the network.
struct FakeTransfer : CDownloadTransfer {
  // Reports success but goes no further than kConnecting, so a test that needs a later state has
  // to write it into the transfer itself.
  bool Initiate() override {
    m_state = kConnecting;
    return true;
  }
  uint32_t GetMeasuredSpeed() const override { return 0; }
};

// Keeps the torrents, the control and the source count for the length of one test. The event
// helpers dereference m_ctrl, so Ctrl() has to come before any of them; Selected(), Order() and
// SelectOnly() work on the download list alone and need no control.
class DownloadsCtrlTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Goes in after the base set-up and before the test body, so it is in place by the time
    // AddSource asks for a transfer.
    netseam::SetTransferFactory([](CDownload&, CPeerSource&) -> CDownloadTransfer* { return new FakeTransfer; });
  }
  void TearDown() override {
    // The widget goes first, so that it no longer exists while the base class takes down the state
    // it was showing.
    m_ctrl.reset();
    DownloadTest::TearDown();
  }

  // Names the downloads D0, D1 and so on from the number of torrents made so far, which is why the
  // name is built before the vector grows. The number passed last differs per torrent as well.
  // Each holds one file of 3000 bytes, a figure the tests on partial data and percentages rely on.
  CDownload* AddNew() {
    std::string name = "D";
    name += std::to_string(m_torrents.size());
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, 3000}},
                                                       1024, false, 300 + static_cast<uint32_t>(m_torrents.size())));
    return Add(*m_torrents.back());
  }
  // Returns the downloads in the order of creation, so in a test that starts with this call index
  // i is the download named D followed by i.
  std::vector<CDownload*> AddMany(int n) {
    std::vector<CDownload*> out;
    for (int i = 0; i < n; ++i) out.push_back(AddNew());
    return out;
  }
  // A source that could be dialled; transfers made for it are fakes.
  CPeerSource* AddSource(CDownload* d, int transferState = -1) {
    Locked hold;
    // The first argument grows with each source (10, 11, 12), which keeps the sources of one test
    // distinct although they share a port.
    CPeerSource* s = uitest::NewSource(static_cast<uint8_t>(10 + m_sources++), 7001);
    EXPECT_TRUE(d->AddPeerSource(s));
    // The default of -1 leaves the source without any transfer, which the filter and the expanded
    // list treat differently from one that is connecting. Otherwise the state is written straight
    // into the new transfer.
    if (transferState >= 0) {
      CDownloadTransfer* t = d->CreateTransfer(s);
      EXPECT_NE(t, nullptr);
      if (t) t->m_state = transferState;
    }
    return s;
  }

  // Builds a fresh control, replacing an earlier one, with a height of exactly the given number of
  // rows. Refresh() comes last so that the rows are built at the final size; downloads added later
  // need another Refresh().
  CDownloadsCtrl& Ctrl(int visibleRows) {
    m_ctrl = std::make_unique<CDownloadsCtrl>();
    m_ctrl->resize(400, visibleRows * kRow);
    m_ctrl->show();
    m_ctrl->Refresh();
    return *m_ctrl;
  }

  // The vertical middle of a row, counted from the top of the viewport and not from the start of
  // the list. The default x of 100 lands on the row's body, while an x of 5 hits the expand box.
  QPoint At(int visibleRow, int x = 100) const { return QPoint(x, visibleRow * kRow + kRow / 2); }
  // Delivers the event directly to the viewport, so its effects are complete on return and
  // positions outside the widget still arrive. In Qt's terms button is the one that changed and
  // buttons are those still down afterwards: a move has no changed button, and a release of the
  // left one leaves none down.
  void Mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, pos, m_ctrl->viewport()->mapToGlobal(pos), button, buttons, modifiers);
    QCoreApplication::sendEvent(m_ctrl->viewport(), &event);
  }
  void Press(QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    Mouse(QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton, modifiers);
  }
  void DragTo(QPoint pos) { Mouse(QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton); }
  void Release(QPoint pos) { Mouse(QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton); }
  void Click(QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    Press(pos, modifiers);
    Release(pos);
  }
  // Keys go to the control itself, not to its viewport, and only the press is sent.
  void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(m_ctrl.get(), &event);
  }

  // The selected downloads' list positions, as "0 2".
  static std::string Selected() {
    // Positions come from the whole download list, not from the visible rows, so they stay the
    // same when the view scrolls. Selected sources are not counted.
    Locked hold;
    std::vector<std::string> out;
    std::vector<CDownload*> all = DownloadList.Snapshot();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]->m_selected) out.push_back(std::to_string(i));
    return Join(out);
  }
  static std::string Order() {
    Locked hold;
    std::vector<std::string> out;
    for (CDownload* d : DownloadList.Snapshot()) out.push_back(d->GetDisplayName());
    return Join(out);
  }
  // Sets the flags behind the control's back, so its cursor stays where it was. An empty vector
  // just clears the selection.
  static void SelectOnly(const std::vector<CDownload*>& chosen) {
    Locked hold;
    CDownloadRows::ClearSelection();
    for (CDownload* d : chosen) d->m_selected = true;
  }

  // Held by pointer so that a torrent keeps its address when the vector grows.
  std::vector<std::unique_ptr<TestTorrent>> m_torrents;
  std::unique_ptr<CDownloadsCtrl> m_ctrl;
  int m_sources = 0;
};

// Sets up six downloads, three of which fall under kShowActive for different reasons, and tries
// all 16 masks. That shows each bit acting by itself and in every combination: with only
// kShowActive set three rows are expected, with mask 0 none.
TEST_F(DownloadsCtrlTest, FilterMaskShowsEachSituationByItsOwnBit) {
  // Downloads that need pump cycles come first, before any other has a source to dial.
  CDownload* finished = AddNew();
  ASSERT_TRUE(WaitReady(finished));
  FeedAll(finished, m_torrents.back()->Content(), 1024);
  ASSERT_TRUE(RunUntil([&] { return finished->IsCompleted() && finished->IsFinished(); }));
  CDownload* partial = AddNew();
  ASSERT_TRUE(WaitReady(partial));
  // Feeds 1024 of the 3000 bytes, so the download has data without being complete. It counts as
  // active on that ground alone, as its source gets no transfer.
  Feed(partial, 0, std::string_view(m_torrents.back()->Content()).substr(0, 1024));
  AddSource(partial);

  CDownload* paused = AddNew();
  {
    Locked hold;
    paused->Pause();
  }
  CDownload* searching = AddNew();
  CDownload* idle = AddNew();
  AddSource(idle);
  CDownload* transferring = AddNew();
  AddSource(transferring, CDownloadTransfer::kConnecting);

  // A download together with the one filter bit that should make it visible.
  struct Situation {
    const char* what;
    CDownload* download;
    uint32_t bit;
  };
  const std::vector<Situation> situations = {
      {"finished", finished, CDownloadRows::kShowActive},
      {"data but no transfer", partial, CDownloadRows::kShowActive},
      {"transferring", transferring, CDownloadRows::kShowActive},
      {"sources but no data", idle, CDownloadRows::kShowIdle},
      {"no sources", searching, CDownloadRows::kShowSearching},
      {"paused", paused, CDownloadRows::kShowPaused},
  };
  // Four rows of height are enough for six downloads, because GetRowCount() counts the rows
  // scrolled out of sight too.
  CDownloadsCtrl& ctrl = Ctrl(4);
  for (uint32_t mask = 0; mask < 16; ++mask) {
    // The control takes the mask from the settings, while IsDownloadShown() gets it as an
    // argument; the loop checks that both come to the same answer.
    Settings.DOption.O2 = mask;
    ctrl.Refresh();
    int expected = 0;
    Locked hold;
    for (const Situation& s : situations) {
      const bool shown = (mask & s.bit) != 0;
      EXPECT_EQ(CDownloadRows::IsDownloadShown(*s.download, mask), shown) << s.what << ", mask " << mask;
      expected += shown ? 1 : 0;
    }
    EXPECT_EQ(ctrl.GetRowCount(), expected) << "mask " << mask;
  }
}

// The first download has one source that is requesting, one connecting and one without a transfer.
// Collapsed, the list has 2 rows; expanded it has 2 + 3 = 5; with O3 off only the requesting
// source is left, which makes 3.
TEST_F(DownloadsCtrlTest, ExpandedDownloadCountsTheSourcesTheSettingShows) {
  CDownload* d = AddNew();
  AddNew();
  CPeerSource* talking = AddSource(d, CDownloadTransfer::kRequesting);
  AddSource(d, CDownloadTransfer::kConnecting);
  AddSource(d);
  CDownloadsCtrl& ctrl = Ctrl(8);
  EXPECT_EQ(ctrl.GetRowCount(), 2);

  Click(At(0, 5));  // the expand box
  {
    Locked hold;
    EXPECT_TRUE(d->m_expanded);
    EXPECT_FALSE(d->m_selected);
  }
  EXPECT_EQ(ctrl.GetRowCount(), 5);
  Settings.DOption.O3 = false;  // only sources past connecting
  ctrl.Refresh();
  EXPECT_EQ(ctrl.GetRowCount(), 3);
  {
    Locked hold;
    // The rows form one flat list in which the sources follow their download: the first download,
    // its one shown source, then the second download. The size is asserted because the indexing
    // below depends on it.
    std::vector<CDownloadRow> rows = CDownloadRows::Build();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].source, talking);
    EXPECT_EQ(rows[2].download, DownloadList.Snapshot()[1]);
  }

  // Collapsing drops the selection of the sources it hides.
  Click(At(1));
  {
    Locked hold;
    EXPECT_TRUE(talking->m_selected);
  }
  // A second click on the box collapses the download, and the source that was selected a moment
  // ago has to lose its flag with it.
  Click(At(0, 5));
  Locked hold;
  EXPECT_FALSE(d->m_expanded);
  EXPECT_FALSE(talking->m_selected);
  EXPECT_EQ(ctrl.GetRowCount(), 2);
}

// The only source is still connecting and O3 hides such sources, so there is nothing to unfold. A
// click where the box would be must leave the download collapsed.
TEST_F(DownloadsCtrlTest, NoExpandBoxWithoutSourcesToShow) {
  CDownload* d = AddNew();
  AddSource(d, CDownloadTransfer::kConnecting);
  Settings.DOption.O3 = false;
  Ctrl(4);
  Click(At(0, 5));
  Locked hold;
  EXPECT_FALSE(d->m_expanded);
  EXPECT_EQ(m_ctrl->GetRowCount(), 1);
}

TEST_F(DownloadsCtrlTest, ClickShiftClickAndControlClick) {
  AddMany(6);
  CDownloadsCtrl& ctrl = Ctrl(6);
  Click(At(3));
  EXPECT_EQ(Selected(), "3");
  EXPECT_EQ(ctrl.GetCursor(), 3);
  Click(At(1));
  EXPECT_EQ(Selected(), "1");

  Click(At(4), Qt::ControlModifier);
  EXPECT_EQ(Selected(), "1 4");
  // Taking a row out of the selection still moves the cursor to it, so cursor and selection can be
  // on different rows.
  Click(At(1), Qt::ControlModifier);  // toggles off
  EXPECT_EQ(Selected(), "4");
  EXPECT_EQ(ctrl.GetCursor(), 1);

  // Shift selects from the cursor, upwards as well as downwards, and moves the cursor.
  Click(At(5));
  // The cursor was on 5, so the range is 5 up to 2, and the cursor ends on 2. The next shift-click
  // runs from 2 to 0 and adds to what is there: rows 3 to 5 stay selected although they lie
  // outside that second range.
  Click(At(2), Qt::ShiftModifier);
  EXPECT_EQ(Selected(), "2 3 4 5");
  EXPECT_EQ(ctrl.GetCursor(), 2);
  Click(At(0), Qt::ShiftModifier);
  EXPECT_EQ(Selected(), "0 1 2 3 4 5");

  // Below the last row: a plain tap clears, one with control keeps.
  Click(At(1));
  // This y lies below the sixth row and outside the control, which is exactly six rows high. It
  // arrives all the same because the event is sent directly.
  Mouse(QEvent::MouseButtonPress, QPoint(100, 6 * kRow + 10), Qt::LeftButton, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(Selected(), "1");
  Mouse(QEvent::MouseButtonPress, QPoint(100, 6 * kRow + 10), Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Selected(), "");
}

// A press on a row that is already selected cannot settle the selection at once, since it may be
// the start of a drag. The narrowing to one row waits for the release and happens only if the
// pointer has not been dragged.
TEST_F(DownloadsCtrlTest, TapOnSelectedItemBecomesSoleSelectionOnReleaseUnlessDragged) {
  AddMany(4);
  Ctrl(4);
  Click(At(0));
  Click(At(2), Qt::ControlModifier);
  Press(At(2));
  EXPECT_EQ(Selected(), "0 2");  // still both while pressed
  Release(At(2));
  EXPECT_EQ(Selected(), "2");

  // Brings the selection back to "0 2". The drag from 0 to 1 then adds row 1 and leaves row 2
  // alone, and the release no longer narrows anything.
  Click(At(0), Qt::ControlModifier);
  Press(At(0));
  DragTo(At(1));
  Release(At(1));
  EXPECT_EQ(Selected(), "0 1 2");
}

// Row 4 is selected beforehand so that the press on row 1 can be seen to drop it. From then on
// each move recomputes the range from the anchor, row 1, to the row under the pointer, which lets
// the selection shrink as well as grow.
TEST_F(DownloadsCtrlTest, DragSelectsFromTheAnchorToThePointer) {
  AddMany(5);
  Ctrl(5);
  Click(At(4));
  Press(At(1));
  DragTo(At(1) + QPoint(1, 1));  // a shaking hand is no drag
  EXPECT_EQ(Selected(), "1");
  DragTo(At(3));
  EXPECT_EQ(Selected(), "1 2 3");
  DragTo(At(2));  // back again: the row left behind is dropped
  EXPECT_EQ(Selected(), "1 2");
  DragTo(QPoint(100, 20 * kRow));  // past the end: up to the last row
  EXPECT_EQ(Selected(), "1 2 3 4");
  Release(QPoint(100, 20 * kRow));
  EXPECT_EQ(Selected(), "1 2 3 4");
}

// Six rows in a control three high give a scroll range of 6 - 3 = 3, counted in rows and not in
// pixels. The view scrolls only when the cursor leaves it: moving to row 3 makes the top row 3 - 3
// + 1 = 1.
TEST_F(DownloadsCtrlTest, CursorKeysMoveSelectAndScroll) {
  AddMany(6);
  CDownloadsCtrl& ctrl = Ctrl(3);
  EXPECT_EQ(ctrl.verticalScrollBar()->maximum(), 3);
  Click(At(0));
  Key(Qt::Key_Down);
  Key(Qt::Key_Down);
  EXPECT_EQ(ctrl.GetTopRow(), 0);
  Key(Qt::Key_Down);
  EXPECT_EQ(Selected(), "3");
  EXPECT_EQ(ctrl.GetCursor(), 3);
  EXPECT_EQ(ctrl.GetTopRow(), 1);  // the cursor row becomes the last one shown
  Key(Qt::Key_Down);
  Key(Qt::Key_Down);
  // A step beyond either end clears the selection but leaves the cursor on the end row, here 5.
  // The last Key_Up of the test does the same at row 0.
  Key(Qt::Key_Down);  // past the end
  EXPECT_EQ(Selected(), "");
  EXPECT_EQ(ctrl.GetCursor(), 5);
  EXPECT_EQ(ctrl.GetTopRow(), 3);

  Key(Qt::Key_Shift);  // on its way to a click: keeps the selection
  Key(Qt::Key_A);      // any other key selects the cursor row again
  EXPECT_EQ(Selected(), "5");
  Key(Qt::Key_Shift);
  EXPECT_EQ(Selected(), "5");

  for (int i = 0; i < 5; ++i) Key(Qt::Key_Up);
  EXPECT_EQ(Selected(), "0");
  EXPECT_EQ(ctrl.GetTopRow(), 0);
  Key(Qt::Key_Up);
  EXPECT_EQ(Selected(), "");
  EXPECT_EQ(ctrl.GetCursor(), 0);
}

// Each selected download moves one place unless the edge, or a selected neighbour held up by it,
// is in the way. With 0 and 2 selected and direction -1, D0 stays at the top and D2 passes D1,
// giving D0 D2 D1 D3. With 0 and 1 selected nothing moves, so the two never swap.
TEST_F(DownloadsCtrlTest, MoveSelectedKeepsASelectedBlockTogetherAtTheEdges) {
  struct Case {
    std::vector<int> selected;
    int direction;
    const char* order;
  };
  const std::vector<Case> cases = {
      {{0, 1}, -1, "D0 D1 D2 D3"},  // already at the top
      {{1, 2}, -1, "D1 D2 D0 D3"},
      {{0, 2}, -1, "D0 D2 D1 D3"},
      {{2, 3}, +1, "D0 D1 D2 D3"},  // already at the bottom
      {{1, 2}, +1, "D0 D3 D1 D2"},
      {{1, 3}, +1, "D0 D2 D1 D3"},
      {{}, -1, "D0 D1 D2 D3"},
  };
  std::vector<CDownload*> downloads = AddMany(4);
  CDownloadsCtrl& ctrl = Ctrl(4);
  // Each case starts from the same order: going from position 0 upwards, a download is moved
  // towards the top until it stands at its own index, which leaves the settled places before it
  // alone. From D0 D3 D1 D2, one move of D1 and one of D2 restore D0 D1 D2 D3.
  for (const Case& c : cases) {
    // Back to D0..D3 in order.
    for (size_t i = 0; i < downloads.size(); ++i)
      while (DownloadList.Snapshot()[i] != downloads[i]) ASSERT_TRUE(DownloadList.Move(downloads[i], true));
    std::vector<CDownload*> chosen;
    for (int i : c.selected) chosen.push_back(downloads[i]);
    // The flags belong to the downloads and survive the reordering, so the selection is set anew
    // for every case.
    SelectOnly(chosen);
    ctrl.MoveSelected(c.direction);
    EXPECT_EQ(Order(), c.order) << "direction " << c.direction;
  }
}

TEST_F(DownloadsCtrlTest, ContextMenuRequests) {
  AddMany(4);
  CDownloadsCtrl& ctrl = Ctrl(4);
  QSignalSpy spy(&ctrl, &CDownloadsCtrl::ContextMenuRequested);
  // Takes the signal out of the spy, which brings the count back to 0. Each later check for a
  // count of 1 therefore means exactly one new request.
  auto lastPos = [&] { return spy.takeLast().at(0).toPoint(); };
  QWidget* view = ctrl.viewport();

  // A right-click on an item outside the selection selects it alone.
  Click(At(0));
  Mouse(QEvent::MouseButtonPress, At(2), Qt::RightButton, Qt::RightButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(lastPos(), view->mapToGlobal(At(2)));
  EXPECT_EQ(Selected(), "2");
  // One inside a selection keeps all of it.
  Click(At(3), Qt::ControlModifier);
  Mouse(QEvent::MouseButtonPress, At(3), Qt::RightButton, Qt::RightButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(lastPos(), view->mapToGlobal(At(3)));
  EXPECT_EQ(Selected(), "2 3");

  // The menu key asks at the cursor row without touching the selection; Enter first selects the
  // cursor row alone.
  Key(Qt::Key_Menu);
  ASSERT_EQ(spy.count(), 1);
  // With no mouse position to go by, the menu opens a third of the way across the viewport and 25
  // pixels below the top of the cursor row. The cursor is on row 3 from the control-click, and the
  // list is not scrolled.
  EXPECT_EQ(lastPos(), view->mapToGlobal(QPoint(view->width() / 3, 3 * kRow + 25)));
  EXPECT_EQ(Selected(), "2 3");
  Key(Qt::Key_Return);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(lastPos(), view->mapToGlobal(QPoint(view->width() / 3, 3 * kRow + 25)));
  EXPECT_EQ(Selected(), "3");
}

TEST_F(DownloadsCtrlTest, HeldPressAsksForTheMenuAndLeavesTheSelectionAsItWas) {
  AddMany(4);
  CDownloadsCtrl& ctrl = Ctrl(4);
  Click(At(0));
  Click(At(1), Qt::ControlModifier);
  QStyleHints* hints = QGuiApplication::styleHints();
  // The interval belongs to the whole application, so it is saved here and put back right after
  // the wait, before the ASSERT that could leave the test early.
  const int interval = hints->mousePressAndHoldInterval();
  hints->setMousePressAndHoldInterval(30);

  QSignalSpy spy(&ctrl, &CDownloadsCtrl::ContextMenuRequested);
  Press(At(3));
  EXPECT_EQ(Selected(), "3");  // a press selects at once; the hold takes that back
  // Runs the event loop until the signal comes or five seconds pass. An ASSERT here could skip the
  // line that restores the interval.
  EXPECT_TRUE(spy.wait(5000));
  hints->setMousePressAndHoldInterval(interval);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toPoint(), ctrl.viewport()->mapToGlobal(At(3)));
  EXPECT_EQ(Selected(), "0 1");
  // The cursor goes back as well, from the pressed row 3 to row 1, where the control-click had
  // left it.
  EXPECT_EQ(ctrl.GetCursor(), 1);
  // The release that ends a hold must not count as a tap, which would select row 3.
  Release(At(3));
  EXPECT_EQ(Selected(), "0 1");
  EXPECT_EQ(spy.count(), 1);
}

// An unverified verdict gives red whether the row is selected or not. Green needs a verified
// verdict, an unselected row and at least as much uploaded as downloaded: 5 of 5 is green, 4 of 5
// is not. Without a valid torrent the ratio plays no part, so 0 of 5 is green too.
TEST_F(DownloadsCtrlTest, TextColourFollowsVerdictAndShareRatio) {
  CDownload* d = AddNew();
  const CUiPalette& palette = UiPalette();
  const QColor red(255, 0, 0), green(0, 127, 0), normal = palette.m_crWindowText;
  struct Case {
    int verdict;
    bool selected;
    uint64_t uploaded, downloaded;
    bool torrent;
    QColor expected;
  };
  const std::vector<Case> cases = {
      {CDownload::kVerdictUnverified, false, 10, 5, true, red},
      {CDownload::kVerdictUnverified, true, 10, 5, true, red},
      {CDownload::kVerdictNone, false, 10, 5, true, normal},
      {CDownload::kVerdictVerified, true, 10, 5, true, normal},
      {CDownload::kVerdictVerified, false, 5, 5, true, green},
      {CDownload::kVerdictVerified, false, 4, 5, true, normal},
      {CDownload::kVerdictVerified, false, 0, 5, false, green},
  };
  Locked hold;
  for (const Case& c : cases) {
    d->m_verdict = c.verdict;
    d->m_uploaded = c.uploaded;
    d->m_downloaded = c.downloaded;
    d->m_torrent.m_valid = c.torrent;
    EXPECT_EQ(CDownloadRowPainter::TextColour(*d, c.selected, palette), c.expected)
        << "verdict " << c.verdict << " uploaded " << c.uploaded << " selected " << c.selected;
  }
  d->m_torrent.m_valid = true;
}

// Pixels of the name that are clearly of one hue.
int CountHue(const QImage& image, const QRect& area, int (*hue)(QRgb)) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += hue(image.pixel(x, y)) > 60 ? 1 : 0;
  return n;
}

TEST_F(DownloadsCtrlTest, NameIsPaintedInTheRowTextColour) {
  CDownload* d = AddNew();
  CDownloadsCtrl& ctrl = Ctrl(2);
  // A strip from x 40 to 339 in the top third of the row, where the name is drawn; the rest of the
  // row is left out of the count.
  const QRect name(40, 0, 400 - 60 - 40, kRow / 3);
  auto greenness = [](QRgb p) { return qGreen(p) - std::max(qRed(p), qBlue(p)); };
  auto redness = [](QRgb p) { return qRed(p) - std::max(qGreen(p), qBlue(p)); };
  // Sets the figures in an inner block so that the lock is released before grab() makes the
  // control paint. The row is never selected, because a selected verified row would use the normal
  // text colour.
  auto paint = [&](int verdict, uint64_t uploaded) {
    {
      Locked hold;
      d->m_verdict = verdict;
      d->m_uploaded = uploaded;
      d->m_downloaded = 100;
    }
    return ctrl.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  QImage given = paint(CDownload::kVerdictVerified, 100);
  EXPECT_GT(CountHue(given, name, +greenness), 0);
  EXPECT_EQ(CountHue(given, name, +redness), 0);
  // One byte short of a ratio of 1 is enough to fall back to the normal colour, which is neither
  // green nor red.
  QImage owing = paint(CDownload::kVerdictVerified, 99);
  EXPECT_EQ(CountHue(owing, name, +greenness), 0);
  EXPECT_EQ(CountHue(owing, name, +redness), 0);
  QImage failed = paint(CDownload::kVerdictUnverified, 100);
  EXPECT_GT(CountHue(failed, name, +redness), 0);
}

TEST_F(DownloadsCtrlTest, EmptyListPaintsOnlyTheBackground) {
  CDownloadsCtrl& ctrl = Ctrl(3);
  EXPECT_EQ(ctrl.GetRowCount(), 0);
  EXPECT_EQ(ctrl.verticalScrollBar()->maximum(), 0);
  QImage image = ctrl.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The image is compared pixel by pixel with the window colour, so even a single stray line or
  // focus mark would show up.
  const QRgb window = UiPalette().m_crWindow.rgb();
  int other = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) other += image.pixel(x, y) != window ? 1 : 0;
  EXPECT_EQ(other, 0);
  Click(At(0));  // nothing to hit
  // With no rows there is nowhere to go, and the cursor must stay at 0 instead of becoming 1 or
  // -1.
  Key(Qt::Key_Down);
  EXPECT_EQ(ctrl.GetCursor(), 0);
}

TEST_F(DownloadsCtrlTest, SizeAndPercentOfUnknownAndLargeSizes) {
  CDownload* d = AddNew();
  Locked hold;
  const uint64_t size = d->m_size;
  d->m_size = CDownload::kUnknownSize;
  EXPECT_EQ(CDownloadRowPainter::SizeText(*d), "UnKnown");
  EXPECT_EQ(CDownloadRowPainter::PercentText(*d), "UnKnown");
  // 5 << 30 is 5368709120; cut to 32 bits it would read as 1073741824, a fifth of the real size.
  d->m_size = 5ull << 30;  // beyond 32 bits is still a size
  EXPECT_EQ(CDownloadRowPainter::SizeText(*d), Settings.FormatVolume(5ull << 30));
  EXPECT_EQ(CDownloadRowPainter::PercentText(*d), "0.00%");
  d->m_size = size;
}

// Paints one row on a recorder in the list's font, in the desktop face given, at a width.
QStringList PaintedTexts(const std::function<void(CDownloadRowPainter&, const QRect&)>& paint, const QString& face,
                         int width = 400, bool* cut = nullptr) {
  // The recorder stands in for the screen and keeps the texts drawn on it, and whether any was
  // cut. The palette is a copy, so the fonts made for one face do not change the shared palette.
  uitest::TextRecorder recorder(QSize(width, kRow));
  CUiPalette palette = UiPalette();
  palette.CreateFonts(face);
  QPainter painter(&recorder);
  painter.setFont(palette.m_fntNormal);
  CDownloadRowPainter rows(painter, palette);
  paint(rows, QRect(0, 0, width, kRow));
  painter.end();
  if (cut) *cut = recorder.AnyCut();
  return recorder.Texts();
}

TEST_F(DownloadsCtrlTest, FiguresOfAnySizeShowWholeInTheDesktopFont) {
  CDownload* d = AddNew();
  Locked hold;
  const uint64_t size = d->m_size;
  for (const QString& face : {QString(), QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Sans Mono")}) {
    // Sizes chosen for the length of their text, among them 1023 << 20, which lies just below the
    // next unit.
    for (uint64_t bytes : {300ull << 20, 999ull << 20, 1023ull << 20, 286ull << 30, 5ull << 40}) {
      d->m_size = bytes;
      // Starts as true so that the check fails if PaintedTexts() does not set it.
      bool cut = true;
      const QStringList texts =
          PaintedTexts([&](CDownloadRowPainter& p, const QRect& r) { p.PaintDownload(r, *d, false); }, face, 400, &cut);
      const QString sizeText = QString::fromStdString(Settings.FormatVolume(bytes));
      EXPECT_TRUE(texts.contains(sizeText)) << face.toStdString() << " " << sizeText.toStdString() << " in "
                                            << texts.join(" | ").toStdString();
      EXPECT_FALSE(cut) << face.toStdString() << ": " << texts.join(" | ").toStdString();
    }
  }
  d->m_size = size;
}

TEST_F(DownloadsCtrlTest, APeerRowGivesOneFigureForWhatThePeerSent) {
  CDownload* d = AddNew();
  CPeerSource* s = AddSource(d, CDownloadTransfer::kDownloading);
  Locked hold;
  // Two connections: 1536 bytes came over the first, 512 over this one.
  s->m_receivedRanges.Merge(0, 2048);
  ASSERT_NE(s->m_transfer, nullptr);
  // Only this connection's own count is 512, while the merged ranges hold all 2048 bytes the peer
  // sent. The row has to show the larger figure, twice, and 512 nowhere.
  s->m_transfer->m_downloaded = 512;
  const QStringList texts =
      PaintedTexts([&](CDownloadRowPainter& p, const QRect& r) { p.PaintSource(r, *s); }, QString());
  const QString total = QString::fromStdString(Settings.FormatVolume(2048));
  EXPECT_EQ(texts.count(total), 2) << texts.join(" | ").toStdString();
  EXPECT_FALSE(texts.contains(QString::fromStdString(Settings.FormatVolume(512)))) << texts.join(" | ").toStdString();
  // 2048 of 3000 bytes is 68.27 percent, and the cast drops the fraction, so the row must read
  // 68%.
  const int share = static_cast<int>(2048.0 / static_cast<double>(d->m_size) * 100.0);
  EXPECT_TRUE(texts.contains(QString::number(share) + QLatin1Char('%'))) << texts.join(" | ").toStdString();
}

}  // namespace
