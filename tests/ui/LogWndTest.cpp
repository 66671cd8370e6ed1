// The log window: its banner, the filter and time stamps, the line store with its limit, wrapping,
// scrolling, drawing and the context menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <regex>

#include "TestRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/VersionInfo.h"
#include "ui/LogTextCtrl.h"
#include "ui/LogWnd.h"

namespace {

using LineList = std::vector<std::pair<int, std::string>>;

// Fixture with a log window over a temporary program folder. GoogleTest constructs the members
// before it calls SetUp, so the window already holds its opening banner by then and SetUp has to
// clear it; the tests can then count lines from zero. Most tests write straight to the text
// control, while the filter and time stamp tests go through OnLogMessage.
class LogView : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.ResetDefaults();
    Settings.UseProgramFolder(m_root.Path());
    // A known size gives the control a width to wrap at and a height to page by. The tests still
    // ask for the resulting characters and lines, since those depend on the font.
    m_wnd.resize(400, 300);
    m_wnd.Text().Clear();
  }
  CLogTextCtrl& Text() { return m_wnd.Text(); }
  // Copies the type and text of the stored lines, so that a whole log can be compared in one step
  // and a failure prints it completely.
  LineList Lines() {
    LineList lines;
    for (size_t i = 0; i < Text().LineCount(); ++i)
      lines.emplace_back(Text().LineAt(i).type, Text().LineAt(i).text.toStdString());
    return lines;
  }
  void AddNumbered(int count) {
    for (int i = 0; i < count; ++i) Text().AddLine(MSG_INFO, "line " + std::to_string(i));
  }

  // Declared before the window so that it is destroyed after it.
  testing_support::TestRoot m_root;
  CLogWnd m_wnd;
};

TEST_F(LogView, OpensWithTheWarningBannerAndTheNote) {
  // A window of its own, because SetUp has already cleared the banner of the fixture's window.
  CLogWnd wnd;
  // Stops the test here if the banner is short, because the checks below read fixed indexes.
  ASSERT_GE(wnd.Text().LineCount(), 12u);
  // The first line is a notice with the version, without its marker.
  EXPECT_EQ(wnd.Text().LineAt(0).type, MSG_NOTICE);
  EXPECT_EQ(wnd.Text().LineAt(0).text.toStdString(), "Brindle " + ProgramVersionText());
  EXPECT_EQ(wnd.Text().LineAt(2).text.toStdString(), "WARNING");
  EXPECT_EQ(wnd.Text().LineAt(2).type, MSG_INFO);
  // Lines are trimmed and no empty one came from the trailing line feeds.
  for (size_t i = 0; i < wnd.Text().LineCount(); ++i) {
    const QString text = wnd.Text().LineAt(i).text;
    EXPECT_FALSE(text.isEmpty()) << i;
    EXPECT_EQ(text, text.trimmed()) << i;
  }
  EXPECT_EQ(wnd.Text().LineAt(3).text.toStdString(), "Intellectual properties are protected");
}

TEST_F(LogView, BannerTextsAreSplitTrimmedAndMarked) {
  // The text splits into six pieces. The empty one and the one of blanks are dropped, "*" turns
  // its line into a notice and is removed, and a lone "." stands for an intended empty line, which
  // leaves four lines.
  m_wnd.AddBanner("  first  \n\n*notice\n.\n   \nlast");
  EXPECT_EQ(Lines(), (LineList{{MSG_INFO, "first"}, {MSG_NOTICE, "notice"}, {MSG_INFO, ""}, {MSG_INFO, "last"}}));
}

// With Start on, the types tried here are shown, except that MSG_DEBUG also needs the Debug
// setting. With Start off, the notice still gets through and Debug makes no difference.
TEST_F(LogView, FilterFollowsRecordingAndDebug) {
  struct Case {
    bool start, debug;
    int type;
    bool shown;
  } cases[] = {
      {true, false, MSG_INFO, true},    {true, false, MSG_ERROR, true},  {true, false, MSG_TRACE, true},
      {true, false, MSG_DEBUG, false},  {true, true, MSG_DEBUG, true},   {false, false, MSG_NOTICE, true},
      {false, false, MSG_INFO, false},  {false, false, MSG_ERROR, false}, {false, true, MSG_DEBUG, false},
      {false, true, MSG_TRACE, false},
  };
  for (const Case& c : cases) {
    // Empties the log for the next case, so that the count is 1 or 0 for this message alone.
    Text().Clear();
    Settings.Settings.Start = c.start;
    Settings.Debug = c.debug;
    m_wnd.OnLogMessage(c.type, "message");
    EXPECT_EQ(Text().LineCount(), c.shown ? 1u : 0u) << c.start << c.debug << " type " << c.type;
    if (c.shown) {
      EXPECT_EQ(Text().LineAt(0).type, c.type);
    }
  }
}

// The stamp becomes part of the text when the line is added. Switching the setting off afterwards
// therefore leaves the first line stamped and affects just the second.
TEST_F(LogView, TimeStampsApplyToLinesAddedWhileSwitchedOn) {
  Settings.Settings.Timestamp = true;
  m_wnd.OnLogMessage(MSG_INFO, "stamped");
  Settings.Settings.Timestamp = false;
  m_wnd.OnLogMessage(MSG_INFO, "plain");
  ASSERT_EQ(Text().LineCount(), 2u);
  // regex_match has to match the whole text, so this also shows that nothing stands before or
  // after the stamp and the message. The digits are left open because the time is that of the run.
  EXPECT_TRUE(std::regex_match(Text().LineAt(0).text.toStdString(), std::regex(R"(\[\d\d:\d\d:\d\d\] stamped)")))
      << Text().LineAt(0).text.toStdString();
  EXPECT_EQ(Text().LineAt(1).text.toStdString(), "plain");
}

// Filling the store exactly to the limit drops nothing; the next line removes a block from the
// front before it is counted itself. Dropping kDropLines at once leaves room for further lines
// before the next drop.
TEST_F(LogView, TheLineAfterTheLimitDropsTheOldestBlock) {
  AddNumbered(CLogTextCtrl::kMaxLines);
  EXPECT_EQ(Text().LineCount(), CLogTextCtrl::kMaxLines);
  Text().AddLine(MSG_ERROR, "newest");
  EXPECT_EQ(Text().LineCount(), CLogTextCtrl::kMaxLines - CLogTextCtrl::kDropLines + 1);
  EXPECT_EQ(Text().LineAt(0).text.toStdString(), "line 64");
  EXPECT_EQ(Text().LineAt(Text().LineCount() - 1).text.toStdString(), "newest");
}

TEST_F(LogView, AViewAtTheEndFollowsNewLinesAcrossTheLimit) {
  AddNumbered(CLogTextCtrl::kMaxLines);
  // Brings the wrapped lines and the scroll position up to date before they are read.
  Text().Layout();
  // These short lines do not wrap, so there is one visual line for each stored line. The checks
  // that pass ScrollPos to LineAt rely on this.
  ASSERT_EQ(Text().VisualLineCount(), static_cast<int>(CLogTextCtrl::kMaxLines));
  // ScrollPos is the index of the bottom line in view, so at the end it is the last visual line.
  ASSERT_EQ(Text().ScrollPos(), Text().VisualLineCount() - 1);
  Text().AddLine(MSG_INFO, "newest");
  Text().Layout();
  EXPECT_EQ(Text().VisualLineCount(), static_cast<int>(Text().LineCount()));
  EXPECT_EQ(Text().ScrollPos(), Text().VisualLineCount() - 1);
}

TEST_F(LogView, AScrolledBackViewKeepsShowingTheSameLineAcrossTheLimit) {
  AddNumbered(CLogTextCtrl::kMaxLines);
  Text().Layout();
  Text().verticalScrollBar()->setValue(500);
  ASSERT_EQ(Text().LineAt(Text().ScrollPos()).text.toStdString(), "line " + std::to_string(500 + Text().PageLines() - 1));
  Text().verticalScrollBar()->setValue(500 - (Text().PageLines() - 1));  // "line 500" at the bottom
  Text().AddLine(MSG_INFO, "newest");
  Text().Layout();
  EXPECT_EQ(Text().LineAt(Text().ScrollPos()).text.toStdString(), "line 500");
  // New lines do not pull it to the end either.
  Text().AddLine(MSG_INFO, "another");
  Text().Layout();
  EXPECT_EQ(Text().LineAt(Text().ScrollPos()).text.toStdString(), "line 500");
}

// Position 0 is reported both for an empty view and for a view with a single line, so the counts
// are checked beside it.
TEST_F(LogView, ClearEmptiesTheViewAndItFillsAgain) {
  AddNumbered(10);
  Text().Layout();
  Text().Clear();
  Text().Layout();
  EXPECT_EQ(Text().LineCount(), 0u);
  EXPECT_EQ(Text().VisualLineCount(), 0);
  EXPECT_EQ(Text().ScrollPos(), 0);
  Text().AddLine(MSG_INFO, "again");
  Text().Layout();
  EXPECT_EQ(Text().VisualLineCount(), 1);
  EXPECT_EQ(Text().ScrollPos(), 0);
}

// WrapSegments returns the lengths of the pieces, which add up to the length of the text. In "one
// two three four" at 9, "one two " takes 8, "three " takes 6 because "four" would make it 10, and
// 4 remain. Blanks at the end of a piece do not count against the width, and an empty text still
// gives one piece of length 0.
TEST(LogWrap, CutsAtBlanksWithinTheWidth) {
  struct Case {
    const char* text;
    int chars;
    std::vector<int> segments;
  } cases[] = {
      {"", 10, {0}},
      {"short", 10, {5}},
      {"exactly10!", 10, {10}},
      {"ab cd", 5, {5}},                 // fits exactly with its blank
      {"ab cd", 4, {3, 2}},              // the blank stays with the first piece
      {"one two three four", 9, {8, 6, 4}},
      {"averyveryverylongword x", 5, {22, 1}},  // a long word keeps one piece
      {"x averyveryverylongword", 5, {2, 21}},
      {"a  b", 1, {3, 1}},               // blanks at a cut all go with the piece before
      {"  lead", 10, {6}},
      {"trail   ", 5, {8}},
      {"a b c d e f", 0, {2, 2, 2, 2, 2, 1}},  // a width below one character still wraps by words
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CLogTextCtrl::WrapSegments(QString::fromUtf8(c.text), c.chars), c.segments)
        << '"' << c.text << "\" at " << c.chars;
  }
}

TEST(LogWrap, CountsCharactersNotTextUnits) {
  // Two emoji are two characters in four text units: "xx ab" is five characters and fits.
  const QString text = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ab");
  EXPECT_EQ(CLogTextCtrl::WrapSegments(text, 5), (std::vector<int>{7}));
  // The width counts characters but the lengths are in QString units. At 5 the whole text is one
  // piece of 4 + 1 + 2 = 7 units; at 4 the cut comes after the blank, at 5 units, and "ab" makes
  // the other 2.
  EXPECT_EQ(CLogTextCtrl::WrapSegments(text, 4), (std::vector<int>{5, 2}));
}

TEST_F(LogView, WrapsToTheWidthAndRewrapsWhenResized) {
  // The window is shown so that the control gets its real layout and the later resize reaches it.
  m_wnd.show();
  const int chars = Text().CharsPerLine();
  std::string words;
  for (int i = 0; i < 50; ++i) words += "word ";
  Text().AddLine(MSG_INFO, words);
  Text().Layout();
  const int wide = Text().VisualLineCount();
  // The expected count comes from the same wrapping at the measured width, so the test does not
  // depend on the font. The log holds this one line, so the total is its number of pieces.
  EXPECT_EQ(wide, static_cast<int>(CLogTextCtrl::WrapSegments(QString::fromStdString(words), chars).size()));
  EXPECT_GT(wide, 1);

  m_wnd.resize(150, 300);
  // Lets the resize reach the text control before its new width is read.
  QApplication::processEvents();
  EXPECT_LT(Text().CharsPerLine(), chars);
  Text().Layout();
  EXPECT_GT(Text().VisualLineCount(), wide);
  // Rewrapping adds visual lines, and a view that was at the end has to move on to the new last
  // one.
  EXPECT_EQ(Text().ScrollPos(), Text().VisualLineCount() - 1);
}

TEST_F(LogView, PageKeysScrollByAPageLessOne) {
  m_wnd.show();
  AddNumbered(200);
  Text().Layout();
  const int page = Text().viewport()->height() / Text().LineHeight();
  // A page of one line would make the expected step page - 1 zero, and the checks below would
  // prove nothing.
  ASSERT_GT(page, 2);
  const int end = Text().ScrollPos();
  QTest::keyClick(&Text(), Qt::Key_PageUp);
  // One line of the old page stays in view: with 15 lines to a page the view moves by 14.
  EXPECT_EQ(Text().ScrollPos(), end - (page - 1));
  QTest::keyClick(&Text(), Qt::Key_PageDown);
  EXPECT_EQ(Text().ScrollPos(), end);
  QTest::keyClick(&Text(), Qt::Key_Home);
  EXPECT_EQ(Text().ScrollPos(), page - 1) << "the first line at the top of a full view";
  QTest::keyClick(&Text(), Qt::Key_Up);
  // At the top the Up key has nothing left to scroll to.
  EXPECT_EQ(Text().ScrollPos(), page - 1);
}

TEST_F(LogView, TheScrollThumbCoversTheLinesInView) {
  m_wnd.show();
  AddNumbered(200);
  Text().Layout();
  const QScrollBar* bar = Text().verticalScrollBar();
  const int page = Text().PageLines();
  ASSERT_GT(page, 2);
  // At the end the thumb sits at the bottom: the bar's window is the last page of lines.
  EXPECT_EQ(bar->value(), bar->maximum());
  // The bar counts top lines, so its maximum is the total less one page: 200 lines with 15 in view
  // give 185.
  EXPECT_EQ(bar->maximum() + page, Text().VisualLineCount());
  EXPECT_EQ(Text().ScrollPos(), Text().VisualLineCount() - 1);
  // At the top it shows the first page.
  QTest::keyClick(&Text(), Qt::Key_Home);
  EXPECT_EQ(bar->value(), 0);
  // Going back page - 1 lines from the bottom line gives the line at the top of the view.
  EXPECT_EQ(Text().LineAt(Text().ScrollPos() - (page - 1)).text.toStdString(), "line 0");
}

TEST_F(LogView, DrawsTheNewestLineAtTheBottomInItsTypeColour) {
  m_wnd.show();
  AddNumbered(3);
  Text().AddLine(MSG_ERROR, "XXXXXXXXXXXXXXXXXXXX");
  // Renders the viewport into an image, so the check reads real pixels.
  const QImage image = Text().viewport()->grab().toImage();
  const int lineHeight = Text().LineHeight();
  // Counts clearly red pixels in the rows from top up to but not including bottom, kept within the
  // image. The thresholds leave room for the blended edges of the glyphs.
  auto redIn = [&](int top, int bottom) {
    int count = 0;
    for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 200 && c.green() < 120 && c.blue() < 120) ++count;
      }
    return count;
  };
  EXPECT_GT(redIn(image.height() - lineHeight, image.height()), 0);
  // The three information lines above must show no red, so the colour belongs to the error line
  // alone.
  EXPECT_EQ(redIn(0, image.height() - lineHeight), 0);
}

TEST_F(LogView, ContextMenuClearsAndTogglesRecordingAndTimeStamps) {
  AddNumbered(5);
  // Builds the menu afresh and lists its actions without the separators. The menu is returned
  // along with the plain action pointers so that it stays alive while they are used.
  auto actions = [&] {
    std::unique_ptr<QMenu> menu(m_wnd.CreateContextMenu(nullptr));
    std::vector<QAction*> list;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) list.push_back(a);
    return std::make_pair(std::move(menu), list);
  };
  Settings.Settings.Start = true;
  Settings.Settings.Timestamp = false;
  {
    auto [menu, list] = actions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->text(), "Clear");
    EXPECT_EQ(list[1]->text(), "Stop");
    EXPECT_EQ(list[2]->text(), "Time Stamp");
    EXPECT_FALSE(list[2]->isChecked());
    // Clear is triggered last, so the count of zero below also covers lines that the two switches
    // might add.
    list[1]->trigger();
    list[2]->trigger();
    list[0]->trigger();
  }
  EXPECT_FALSE(Settings.Settings.Start);
  EXPECT_TRUE(Settings.Settings.Timestamp);
  EXPECT_EQ(Text().LineCount(), 0u);
  {
    // A second menu is needed to see the caption "Start" and the tick that follow from the changed
    // settings.
    auto [menu, list] = actions();
    EXPECT_EQ(list[1]->text(), "Start");
    EXPECT_TRUE(list[2]->isChecked());
  }
}

}  // namespace
