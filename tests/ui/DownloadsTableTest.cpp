// The downloads as a table: its columns, sorting by each, columns hidden from the header's menu
// and kept with the choice of the table between starts, its selection shared with the commands,
// and the status bar's figures.
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTest>
#include <memory>

#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "platform/FileUtil.h"
#include "ui/BrindleView.h"
#include "ui/DownloadsCtrl.h"
#include "ui/DownloadsTable.h"
#include "ui/DownloadsTableModel.h"
#include "ui/MainFrame.h"

using namespace dltest;
using M = CDownloadsTableModel;
using V = CBrindleView;

namespace {

// Checks the table form of the downloads list inside a whole view, and the status bar of the main
// frame. The tests add downloads first, then build a view on the shared document and switch it to
// the table. Cells are read through the table's own model, so rows come in the order shown, which
// after sorting differs from the order of the download list. Selecting a row sets the flag on the
// download itself, and the view's commands act on that flag. The choice of the table and its
// hidden columns outlive the view, which a second view on the same document shows.
class Table : public uitest::WindowTest {
 protected:
  // Keeps the torrent in the fixture for as long as the test runs and gives each a different last
  // number, so that two downloads of equal size still come from different torrents.
  CDownload* AddSized(const std::string& name, uint64_t size) {
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, size}}, 1024,
                                                       false, 900 + static_cast<uint32_t>(m_torrents.size())));
    return Add(*m_torrents.back());
  }
  // The texts of one column, top to bottom as the table shows them.
  static std::vector<std::string> Column(CDownloadsTable& table, int column) {
    // Row 0 is the top row of the table as sorted now, not the first download of the list. data()
    // without a role returns the display text.
    std::vector<std::string> texts;
    QAbstractItemModel* model = table.model();
    for (int row = 0; row < model->rowCount(); ++row)
      texts.push_back(model->index(row, column).data().toString().toStdString());
    return texts;
  }

  CBrindleDoc m_doc;
  std::vector<std::unique_ptr<TestTorrent>> m_torrents;
};

} // namespace

TEST_F(Table, ShowsEveryColumnAndSortsByEachBothWays) {
  AddSized("beta", 5000);
  AddSized("Alpha", 300000);
  AddSized("gamma", 2000);
  V view(m_doc);
  view.SetTableView(true);
  CDownloadsTable& table = *view.DownloadsTable();
  ASSERT_EQ(table.model()->columnCount(), M::kColumnCount);
  std::vector<std::string> headers;
  for (int c = 0; c < M::kColumnCount; ++c)
    headers.push_back(table.model()->headerData(c, Qt::Horizontal).toString().toStdString());
  EXPECT_EQ(headers, (std::vector<std::string>{"Name", "Size", "Progress", "State", "Down", "Up", "Time Left",
                                               "Seeds/Peers", "Ratio", "Added"}));
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"beta", "Alpha", "gamma"})) << "list order at first";
  EXPECT_EQ(Column(table, M::kPeers), (std::vector<std::string>{"0/0", "0/0", "0/0"}));
  EXPECT_FALSE(Column(table, M::kAdded)[0].empty()) << "when it was added";

  // Names without regard to case; sizes by their value, not by their text.
  table.sortByColumn(M::kName, Qt::AscendingOrder);
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  table.sortByColumn(M::kName, Qt::DescendingOrder);
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  // The order by size is read off the names: 2000, 5000 and 300000 bytes belong to gamma, beta and
  // Alpha.
  table.sortByColumn(M::kSize, Qt::AscendingOrder);
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  table.sortByColumn(M::kSize, Qt::DescendingOrder);
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(Column(table, M::kSize)[0], Settings.FormatVolume(300000));

  // The sort holds while the figures refresh.
  view.OnTimerRefresh();
  // Had the refresh put the rows back in list order, this would read beta, Alpha, gamma.
  EXPECT_EQ(Column(table, M::kName), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST_F(Table, TheChoiceAndTheHiddenColumnsAreKept) {
  AddSized("one", 3000);
  {
    // This view lives only inside the block, so it is gone before the next one is built, and
    // whatever the next one knows must have been stored outside it.
    V view(m_doc);
    view.resize(600, 300);
    // Needed for the isVisible() checks below, as a child widget counts as visible only while its
    // parents are shown.
    view.show();
    EXPECT_FALSE(view.IsTableView());
    EXPECT_EQ(view.VisibleChild(), static_cast<QWidget*>(view.DownloadsCtrl()));
    view.OnCommand(V::kTableView);
    EXPECT_TRUE(view.IsTableView());
    EXPECT_TRUE(view.Action(V::kTableView)->isChecked());
    EXPECT_EQ(view.VisibleChild(), static_cast<QWidget*>(view.DownloadsTable()));
    EXPECT_TRUE(view.DownloadsTable()->isVisible());
    EXPECT_FALSE(view.DownloadsCtrl()->isVisible());

    // The header's menu hides columns; the name cannot be hidden.
    QMenu menu;
    view.DownloadsTable()->BuildHeaderMenu(menu);
    // One entry for each of the ten columns except the name, which makes nine.
    ASSERT_EQ(menu.actions().size(), M::kColumnCount - 1);
    for (QAction* a : menu.actions()) EXPECT_NE(a->text(), "Name");
    for (QAction* a : menu.actions())
      if (a->text() == "Ratio" || a->text() == "Added") a->trigger();
    EXPECT_TRUE(view.DownloadsTable()->isColumnHidden(M::kRatio));
    EXPECT_TRUE(view.DownloadsTable()->isColumnHidden(M::kAdded));
    EXPECT_FALSE(view.DownloadsTable()->isColumnHidden(M::kSize));

    // Other views take the place and give it back to the table.
    view.OnCommand(V::kLog);
    EXPECT_FALSE(view.DownloadsTable()->isVisible());
    view.OnCommand(V::kDownloads);
    EXPECT_TRUE(view.DownloadsTable()->isVisible());
  }
  // The next start shows the table with the same columns.
  V again(m_doc);
  // This view is never shown, so the checks ask for its state and its column flags instead of
  // visibility.
  EXPECT_TRUE(again.IsTableView());
  EXPECT_TRUE(again.DownloadsTable()->isColumnHidden(M::kRatio));
  EXPECT_TRUE(again.DownloadsTable()->isColumnHidden(M::kAdded));
  EXPECT_FALSE(again.DownloadsTable()->isColumnHidden(M::kName));
  // The same command switches back to the list. The view is still alive when the next one is
  // built, so the new choice has to be stored by the command itself and not when the view is
  // destroyed.
  again.OnCommand(V::kTableView);
  V rows(m_doc);
  EXPECT_FALSE(rows.IsTableView());
}

TEST_F(Table, CommandsActOnTheRowsSelectedInTheTable) {
  CDownload* a = AddSized("a", 3000);
  CDownload* b = AddSized("b", 3000);
  V view(m_doc);
  view.SetTableView(true);
  view.resize(600, 300);
  view.show();
  CDownloadsTable& table = *view.DownloadsTable();
  // The list order is a, b, while the table now shows b, a. Row 1 is therefore a, and code that
  // took the table row for a list position would pause b.
  table.sortByColumn(M::kName, Qt::DescendingOrder);  // b above a
  table.selectRow(1);
  {
    Locked hold;
    EXPECT_TRUE(a->m_selected);
    EXPECT_FALSE(b->m_selected);
  }
  view.OnCommand(V::kPause);
  Locked hold;
  EXPECT_TRUE(a->IsPaused());
  EXPECT_FALSE(b->IsPaused());
}

TEST_F(Table, TheStatusBarGivesRatesPeersAndFreeSpace) {
  CMainFrame frame(m_doc, nullptr);
  frame.UpdateStatusBar();
  const std::string rates = frame.StatusRates()->text().toStdString();
  // Only a part of the text is looked for, as the label gives more than the download rate.
  EXPECT_NE(rates.find("Down " + Settings.FormatVolume(0, false, true)), std::string::npos) << rates;
  EXPECT_EQ(frame.StatusPeers()->text().toStdString(), "Peers: 0");
  const std::optional<uint64_t> free = platform::FreeDiskSpace(DownloadPath());
  // Must hold before the value is read in the next check.
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(frame.StatusFree()->text().toStdString(), "Free: " + Settings.FormatVolume(*free));
  // Asks isHidden(), which is true for a widget hidden on purpose. The frame is never shown, so
  // isVisible() would be false for its labels in any case.
  EXPECT_TRUE(frame.StatusDht()->isHidden()) << "no DHT, no node count";
}
