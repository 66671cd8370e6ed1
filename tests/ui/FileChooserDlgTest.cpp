// The file chooser driven as a user would: folders and files in a temporary folder, answers to
// its questions given by the test.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QToolBar>

#include "TestRoot.h"
#include "platform/FileUtil.h"
#include "ui/FileChooserDlg.h"
#include "ui/FileListCtrl.h"
#include "ui/FileOps.h"
#include "ui/FolderTreeCtrl.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// A nonzero modifiedUnix becomes both the access and the modification time, on the whole second; 0
// keeps the time of writing. Tests pass paths in folders that do not exist yet, such as
// "A/x.torrent", and rely on WriteBytes to create them. A failed ASSERT here returns from this
// helper only, and the calling test runs on.
void MakeFile(const std::string& path, const std::string& bytes, int64_t modifiedUnix = 0) {
  WriteBytes(path, bytes);
  if (modifiedUnix != 0) {
    struct timespec times[2] = {{modifiedUnix, 0}, {modifiedUnix, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// Drives one dialog at a time against a temporary folder. Questions and messages go to the two
// prompt callbacks instead of a box that would wait for a user, so a test sets m_answer beforehand
// and reads m_asked and m_told afterwards.
class FileChooserTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_dir); }

  // Replaces the dialog of an earlier call, so references, items and editors taken from that one
  // are dead afterwards. m_answer, m_asked and m_told belong to the fixture and carry over; a test
  // that opens several dialogs clears them itself where it counts entries. The start folder is set
  // last, when prompts, filter and mode are already in place.
  CFileChooserDlg& Open(const std::string& start, const QString& filter = "*.*", bool folderMode = false) {
    m_dlg = std::make_unique<CFileChooserDlg>();
    // m_answer is read when the question is asked, not when the dialog is opened, so a test can
    // change its mind between two operations on the same dialog.
    m_dlg->SetPrompts({[this](const QString& q) {
                         m_asked << q;
                         return m_answer;
                       },
                       [this](const QString& m) { m_told << m; }});
    m_dlg->SetFilter(filter);
    m_dlg->SetFolderMode(folderMode);
    m_dlg->SetStartFolder(start);
    m_dlg->show();
    return *m_dlg;
  }
  // Needs a dialog from Open; before that m_dlg is null.
  CFileListCtrl& List() { return *m_dlg->List(); }
  CFolderTreeCtrl& Tree() { return *m_dlg->Tree(); }
  QPushButton* Button(QDialogButtonBox::StandardButton which) {
    return m_dlg->findChild<QDialogButtonBox*>()->button(which);
  }

  // Clicks the middle of the section, away from its edges, where a press would take hold of the
  // resize grip. The event goes to the viewport because that is the widget of a scroll area that
  // receives the mouse.
  void ClickHeader(int column) {
    QHeaderView* header = List().header();
    QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  // The name must match in full and in case. The row must lie inside the visible part of the list,
  // since nothing scrolls to it first.
  void ClickFile(const std::string& name, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QList<QTreeWidgetItem*> found = List().findItems(QString::fromStdString(name), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << name;
    QTest::mouseClick(List().viewport(), Qt::LeftButton, modifiers, List().visualItemRect(found[0]).center());
  }
  // The open label editor of a control, where editing has started.
  static QLineEdit* Editor(QWidget* control) { return control->findChild<QLineEdit*>(); }

  // Must stay ahead of m_dir, which is initialised from it. Members are destroyed in reverse
  // order, so the dialog is gone before the root is.
  testing_support::TestRoot m_root;
  std::string m_dir = m_root.File("files");  // without the final "/"
  std::unique_ptr<CFileChooserDlg> m_dlg;
  // The reply to every question until a test changes it; true means Yes.
  bool m_answer = true;
  QStringList m_asked;
  QStringList m_told;
};

TEST_F(FileChooserTest, ListsTheFilesThatMatchTheFilterWithoutRegardToCase) {
  MakeFile(m_dir + "/a.torrent", std::string(1536, 'a'));
  MakeFile(m_dir + "/B.TORRENT", "b");
  MakeFile(m_dir + "/c.Torrent", "c");
  MakeFile(m_dir + "/notes.txt", "n");
  MakeFile(m_dir + "/README", "r");
  MakeFile(m_dir + "/.hidden.torrent", "h");
  // The name fits "*.torrent", but folders do not belong in the file list, so no case below
  // expects it.
  fs::create_directories(m_dir + "/folder.torrent");
  // A link to an existing file is listed under its own name; the one after it points to "gone",
  // which is not there, and is left out.
  fs::create_symlink(m_dir + "/c.Torrent", m_dir + "/link.torrent");
  fs::create_symlink(m_dir + "/gone", m_dir + "/dangling.torrent");

  // "*.*" also takes README, which has no dot, but still leaves out the hidden file. The expected
  // order ignores case as well: "B.TORRENT" stands between "a.torrent" and "c.Torrent".
  struct Case {
    QString filter;
    Names names;
  } cases[] = {
      {"*.Torrent", {"a.torrent", "B.TORRENT", "c.Torrent", "link.torrent"}},
      {"*.*", {"a.torrent", "B.TORRENT", "c.Torrent", "link.torrent", "notes.txt", "README"}},
      {"*.TXT", {"notes.txt"}},
      {"b*", {"B.TORRENT"}},
      {"*.iso", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.toStdString());
    Open(m_dir, c.filter);
    EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/");
    EXPECT_EQ(List().Names(), c.names);
  }
  // "a.torrent" sorts first, so it is item 0; its 1536 bytes are 1.5 times 1024.
  Open(m_dir, "*.torrent");
  EXPECT_EQ(List().topLevelItem(0)->text(CFileListCtrl::SizeColumn), "1.5KB");
}

TEST_F(FileChooserTest, SizeTexts) {
  // The pairs sit on both sides of each change of form. 102399 bytes are 99.999 KB and round to
  // "100.0KB", while from 102400 on the decimal is dropped. 1048575 bytes are 1023.999 KB and give
  // "1023KB", cut rather than rounded. MB is the largest unit and keeps its decimal: 5368709120 /
  // 1048576 is "5120.0MB".
  struct Case {
    uint64_t size;
    const char* text;
  } cases[] = {{0, "0B"},           {1023, "1023B"},        {1024, "1.0KB"},   {1536, "1.5KB"},
               {102399, "100.0KB"}, {102400, "100KB"},       {1048575, "1023KB"}, {1048576, "1.0MB"},
               {3145728, "3.0MB"},  {5368709120ULL, "5120.0MB"}};  // sizes above 4 GiB are not cut
  for (const Case& c : cases) EXPECT_EQ(fileops::SizeText(c.size), c.text) << c.size;
}

TEST_F(FileChooserTest, HeaderClicksSortEachColumnBothWays) {
  // Orders by name, size and date all differ, and each differs from sorting the shown texts.
  MakeFile(m_dir + "/alpha", std::string(3000, 'x'), 1592179200);  // 2020-06-15
  // As text the sizes would sort "2.9KB", "200B", "9B", that is alpha, charlie, Bravo. By number
  // they go 9, 200, 3000, so a sort on the shown text fails the first case below.
  MakeFile(m_dir + "/Bravo", std::string(9, 'x'), 1609459200);     // 2021-01-01
  MakeFile(m_dir + "/charlie", std::string(200, 'x'), 1577750400); // 2019-12-31
  Open(m_dir);
  // SortColumn counts from 1 and carries the direction in its sign: 1 is name, 2 size, 3 date, and
  // a negative value is descending. Counting from 1 is what lets the first column have a sign.
  EXPECT_EQ(List().SortColumn(), 1);
  EXPECT_EQ(List().Names(), (Names{"alpha", "Bravo", "charlie"}));

  struct Case {
    int click;
    int sortColumn;
    Names names;
  } cases[] = {
      {CFileListCtrl::SizeColumn, 2, {"Bravo", "charlie", "alpha"}},
      {CFileListCtrl::SizeColumn, -2, {"alpha", "charlie", "Bravo"}},
      {CFileListCtrl::DateColumn, 3, {"charlie", "alpha", "Bravo"}},  // another column starts ascending
      {CFileListCtrl::DateColumn, -3, {"Bravo", "alpha", "charlie"}},
      {CFileListCtrl::NameColumn, 1, {"alpha", "Bravo", "charlie"}},
      {CFileListCtrl::NameColumn, -1, {"charlie", "Bravo", "alpha"}},
      {CFileListCtrl::NameColumn, 1, {"alpha", "Bravo", "charlie"}},
  };
  // The cases are one sequence on one dialog: each click starts from the order the previous one
  // left, so they cannot be reordered or run singly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sortColumn);
    ClickHeader(c.click);
    EXPECT_EQ(List().SortColumn(), c.sortColumn);
    EXPECT_EQ(List().Names(), c.names);
    // The arrow sits on the sorted column.
    EXPECT_EQ(List().header()->sortIndicatorSection(), c.click);
    EXPECT_EQ(List().header()->sortIndicatorOrder(), c.sortColumn > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
  // The loop ended on the name column, so the first click sorts by size ascending and the second
  // turns it to descending.
  ClickHeader(CFileListCtrl::SizeColumn);
  ClickHeader(CFileListCtrl::SizeColumn);
  List().Refill();  // a new listing keeps the order
  EXPECT_EQ(List().Names(), (Names{"alpha", "charlie", "Bravo"}));
}

TEST_F(FileChooserTest, TheSortedColumnIsTinted) {
  MakeFile(m_dir + "/a", "a");
  Open(m_dir);
  ClickHeader(CFileListCtrl::SizeColumn);
  QHeaderView* header = List().header();
  // The row's middle gives the height to sample; the file is there so that the list has a row at
  // all.
  int y = List().visualItemRect(List().topLevelItem(0)).center().y();
  QImage image = List().viewport()->grab().toImage();
  auto pixelAt = [&](int column) {
    // Samples 20 pixels left of the middle of the section. The position is in widget coordinates
    // and is used directly as an image pixel, which agrees at a device pixel ratio of 1.
    return image.pixelColor(header->sectionViewportPosition(column) + header->sectionSize(column) / 2 - 20, y);
  };
  EXPECT_EQ(pixelAt(CFileListCtrl::SizeColumn), QColor(0xE0, 0xE0, 0xFF));
  EXPECT_EQ(pixelAt(CFileListCtrl::NameColumn), QColor(Qt::white));
}

TEST_F(FileChooserTest, SeveralSelectedFilesComeBackWithTheFolder) {
  for (const char* name : {"a.torrent", "b.torrent", "c.torrent", "d.torrent"}) MakeFile(m_dir + "/" + name, name);
  MakeFile(m_dir + "/e.txt", "e");

  Open(m_dir, "*.Torrent");
  // An empty selection keeps OK disabled; the clicks that follow must enable it, or the click on
  // OK would do nothing and the result would not be Accepted.
  EXPECT_FALSE(Button(QDialogButtonBox::Ok)->isEnabled());  // nothing chosen yet
  ClickFile("a.torrent");
  ClickFile("c.torrent", Qt::ControlModifier);
  ClickFile("d.torrent", Qt::ControlModifier);
  QTest::mouseClick(Button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(m_dlg->result(), QDialog::Accepted);
  EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/");
  ASSERT_EQ(m_dlg->ResultNames(), (Names{"a.torrent", "c.torrent", "d.torrent"}));
  // CurrentFolder ends in "/", so a result name is appended as it is.
  for (const std::string& name : m_dlg->ResultNames()) EXPECT_TRUE(platform::FileExists(m_dlg->CurrentFolder() + name));

  Open(m_dir, "*.Torrent");
  ClickFile("b.torrent");
  // Shift extends from the last plain click: b to d takes in c, which was not clicked itself.
  ClickFile("d.torrent", Qt::ShiftModifier);  // a range
  QTest::mouseClick(Button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(m_dlg->ResultNames(), (Names{"b.torrent", "c.torrent", "d.torrent"}));

  Open(m_dir, "*.Torrent");
  ClickFile("a.torrent");
  // The file is still selected at this point, so the empty result shows that Cancel drops the
  // selection.
  QTest::mouseClick(Button(QDialogButtonBox::Cancel), Qt::LeftButton);
  EXPECT_EQ(m_dlg->result(), QDialog::Rejected);
  EXPECT_TRUE(m_dlg->ResultNames().empty());
}

TEST_F(FileChooserTest, FolderModeShowsTheTreeAloneAndReturnsTheFolder) {
  fs::create_directories(m_dir + "/sub/inner");
  fs::create_directories(m_dir + "/.hidden/deep");

  Open(m_dir + "/sub", "*.*", true);
  EXPECT_TRUE(Tree().isVisible());
  EXPECT_FALSE(List().isVisible());
  EXPECT_FALSE(m_dlg->findChild<QToolBar*>()->isVisible());
  // The request must be ignored, not stored: the mode still reads TreeOnly afterwards.
  m_dlg->SetViewMode(CFileChooserDlg::ListOnly);  // no view modes here
  EXPECT_EQ(m_dlg->GetViewMode(), CFileChooserDlg::TreeOnly);
  EXPECT_FALSE(List().isVisible());
  QTest::mouseClick(Button(QDialogButtonBox::Ok), Qt::LeftButton);
  // ChosenFolder comes without the final "/", unlike CurrentFolder.
  EXPECT_EQ(m_dlg->ChosenFolder(), m_dir + "/sub");

  // A start folder inside hidden folders is still reached.
  Open(m_dir + "/.hidden/deep", "*.*", true);
  m_dlg->accept();
  EXPECT_EQ(m_dlg->ChosenFolder(), m_dir + "/.hidden/deep");

  // A start folder that does not exist stops at its nearest parent.
  Open(m_dir + "/sub/missing/x", "*.*", true);
  // "sub" is the last part of the path that exists, so the tree stops there and accepting returns
  // it.
  m_dlg->accept();
  EXPECT_EQ(m_dlg->ChosenFolder(), m_dir + "/sub");

  // The root is no choice; neither is Cancel.
  Open("/", "*.*", true);
  EXPECT_FALSE(Button(QDialogButtonBox::Ok)->isEnabled());
  // Calling accept directly goes past the disabled button, so the empty result shows that the root
  // is refused there too.
  m_dlg->accept();
  EXPECT_EQ(m_dlg->ChosenFolder(), "");
  Open(m_dir + "/sub", "*.*", true);
  m_dlg->reject();
  EXPECT_EQ(m_dlg->ChosenFolder(), "");
}

TEST_F(FileChooserTest, TheTreeListsSubfoldersAndSelectingOneListsItsFiles) {
  fs::create_directories(m_dir + "/Beta");
  fs::create_directories(m_dir + "/alpha/one");
  fs::create_directories(m_dir + "/.git");
  MakeFile(m_dir + "/alpha/in.torrent", "i");
  MakeFile(m_dir + "/top.torrent", "t");

  Open(m_dir);
  // The start folder is already the current item after Open, with its parents expanded as far as
  // needed to reach it.
  QTreeWidgetItem* folder = Tree().currentItem();
  EXPECT_EQ(Tree().ItemPath(folder), m_dir + "/");
  Tree().expandItem(folder);
  // Two, not three: ".git" is hidden. The names are ordered without regard to case, or "Beta"
  // would come before "alpha".
  ASSERT_EQ(folder->childCount(), 2);
  EXPECT_EQ(folder->child(0)->text(0), "alpha");
  EXPECT_EQ(folder->child(1)->text(0), "Beta");
  // A folder without subfolders has no expand button, before anyone expands it.
  EXPECT_EQ(folder->child(1)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
  // Expanding a folder with nothing to show must not bring the button back.
  Tree().expandItem(folder->child(1));
  EXPECT_EQ(folder->child(1)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
  EXPECT_EQ(folder->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);

  // visualItemRect is only a usable click target when the item is inside the viewport.
  Tree().scrollToItem(folder->child(0));
  QTest::mouseClick(Tree().viewport(), Qt::LeftButton, Qt::NoModifier, Tree().visualItemRect(folder->child(0)).center());
  EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/alpha/");
  EXPECT_EQ(List().Names(), (Names{"in.torrent"}));
}

TEST_F(FileChooserTest, DividerAndViewModesChangeWhatIsShown) {
  fs::create_directories(m_dir + "/other");
  MakeFile(m_dir + "/here.torrent", "h");
  MakeFile(m_dir + "/other/there.torrent", "t");
  Open(m_dir);
  m_dlg->resize(600, 600);
  // Lets the layout settle after the resize; the heights measured next would otherwise be those of
  // the old size.
  QCoreApplication::processEvents();
  QSplitter* divider = m_dlg->Divider();
  EXPECT_TRUE(Tree().isVisible());
  EXPECT_TRUE(List().isVisible());
  EXPECT_NEAR(Tree().height(), List().height(), 2);  // opens at half
  // QRect::bottom is the last row inside the rectangle, hence the extra 1. With the tree ending at
  // row 99 and the list starting at 107, 107 - 99 - 1 gives the 7 rows of the divider. This holds
  // only while both have the same parent.
  EXPECT_EQ(List().geometry().top() - Tree().geometry().bottom() - 1, 7);

  // Drag the divider 40 pixels down.
  QWidget* handle = divider->handle(1);
  // A splitter numbers its handles by the widget that follows; handle 0 is the hidden one before
  // the first widget, so 1 is the one between tree and list.
  QPoint from = handle->rect().center();
  QPoint to = from + QPoint(0, 40);
  int treeHeight = Tree().height();
  // sendEvent delivers before it returns, so the heights can be checked right after the release.
  // The global position is worked out at each call because the handle moves along with the drag.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &event);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton);
  send(QEvent::MouseMove, to, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  EXPECT_EQ(Tree().height(), treeHeight + 40);
  EXPECT_EQ(List().geometry().top() - Tree().geometry().bottom() - 1, 7);

  // The tests below rely on the order of the actions: 0 shows both parts, 1 the tree, 2 the list.
  QList<QAction*> modes = m_dlg->findChild<QToolBar*>()->actions();
  ASSERT_EQ(modes.size(), 3);
  modes[1]->trigger();  // folders only
  QCoreApplication::processEvents();
  EXPECT_TRUE(modes[1]->isChecked());
  EXPECT_FALSE(List().isVisible());
  EXPECT_EQ(Tree().height(), divider->height());
  // While the list is hidden it does not follow the tree; coming back it does.
  Tree().SelectPath(m_dir + "/other");
  // The tree already stands on "other" here, while the list still holds the files of the start
  // folder.
  EXPECT_EQ(List().Names(), (Names{"here.torrent"}));
  modes[2]->trigger();  // files only
  QCoreApplication::processEvents();
  EXPECT_FALSE(Tree().isVisible());
  EXPECT_EQ(List().height(), divider->height());
  EXPECT_EQ(List().Names(), (Names{"there.torrent"}));
  modes[0]->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(Tree().isVisible());
  EXPECT_TRUE(List().isVisible());
  EXPECT_EQ(Tree().height(), treeHeight + 40);  // the divider is where it was left
}

TEST_F(FileChooserTest, ContextMenuFollowsTheSelectionAndTheClipboard) {
  for (const char* name : {"a", "b", "c"}) MakeFile(m_dir + "/" + name, name);
  Open(m_dir);
  // Fills a throwaway menu and joins its texts with "|", a separator being "-", so one comparison
  // covers which entries exist and in what order.
  auto menuTexts = [&] {
    QMenu menu;
    List().FillContextMenu(&menu);
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? "-" : action->text());
    return texts.join('|').toStdString();
  };
  // With nothing selected, the entries that act on files are left out, as is Invert Selection;
  // Paste is missing because nothing was copied yet.
  EXPECT_EQ(menuTexts(), "Select All|Refresh");
  List().SelectNames({"a"});
  EXPECT_EQ(menuTexts(), "Rename File|Delete Files|-|Cut|Copy|Select All|Invert Selection|Refresh");
  // Rename File works on a single file, so it goes when a second one is selected.
  List().SelectNames({"a", "b"});
  EXPECT_EQ(menuTexts(), "Delete Files|-|Cut|Copy|Select All|Invert Selection|Refresh");
  List().CopySelected();
  List().InvertSelection();
  EXPECT_EQ(List().SelectedNames(), (Names{"c"}));
  List().clearSelection();
  EXPECT_EQ(menuTexts(), "Paste|Select All|Refresh");
  // An empty cut replaces the two files copied above, rather than leaving them to be pasted later.
  List().CutSelected();  // nothing selected: the clipboard empties
  EXPECT_FALSE(List().CanPaste());
}

TEST_F(FileChooserTest, RenamingAFileKeepsItsTypeAndRefusesBadOrTakenNames) {
  // A typed name without a type takes over the old one: "clip" becomes "clip.avi", and "taken"
  // becomes "taken.avi", which is why it collides. A typed type wins, as in "clip.mkv". An empty
  // name counts as giving up and is the one refusal without a message.
  struct Case {
    const char* typed;
    const char* result;  // the file afterwards
    bool told;
  } cases[] = {
      {"clip", "clip.avi", false},
      {"clip.mkv", "clip.mkv", false},
      {"taken", "movie.avi", true},  // taken.avi exists and stays as it is
      {"a/b", "movie.avi", true},
      {"..", "movie.avi", true},
      {"", "movie.avi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case starts from the same two files, since a successful rename would spoil the next
    // one. MakeFile brings the folder back.
    fs::remove_all(m_dir);
    MakeFile(m_dir + "/movie.avi", "movie");
    MakeFile(m_dir + "/taken.avi", "taken");
    m_told.clear();
    Open(m_dir);
    List().RenameFile("movie.avi", c.typed);
    // The contents identify the file, so this also notices a rename that landed on the wrong one.
    EXPECT_EQ(ReadBytes(m_dir + "/" + c.result), "movie");
    EXPECT_EQ(ReadBytes(m_dir + "/taken.avi"), "taken");
    EXPECT_EQ(!m_told.isEmpty(), c.told);
    EXPECT_TRUE(List().findItems(c.result, Qt::MatchExactly).size() == 1);
  }

  // Through the label editor: it opens with the whole name selected.
  fs::remove_all(m_dir);
  MakeFile(m_dir + "/movie.avi", "movie");
  Open(m_dir);
  List().SelectNames({"movie.avi"});
  List().StartRename();
  // Item views parent their editors to the viewport, so the search starts there.
  QLineEdit* editor = Editor(List().viewport());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->selectedText(), "movie.avi");
  editor->setText("clip");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();  // the editor hands its text over once control returns
  EXPECT_TRUE(platform::FileExists(m_dir + "/clip.avi"));
  EXPECT_EQ(List().Names(), (Names{"clip.avi"}));
}

TEST_F(FileChooserTest, DeletingFilesAsksFirst) {
  for (const char* name : {"a", "b", "c"}) MakeFile(m_dir + "/" + name, name);
  Open(m_dir);
  List().SelectNames({"a", "b"});
  m_answer = false;
  // A refused deletion must leave the selection alone: the second DeleteSelected below works on
  // the same "a" and "b" without selecting them again.
  List().DeleteSelected();
  ASSERT_EQ(m_asked.size(), 1);
  EXPECT_EQ(m_asked[0], "Are you sure that you want to delete this file?");
  EXPECT_TRUE(platform::FileExists(m_dir + "/a"));
  EXPECT_TRUE(platform::FileExists(m_dir + "/b"));

  m_answer = true;
  fs::remove(m_dir + "/b");  // gone behind the list's back
  // One failure does not stop the rest: "a" is deleted, the missing "b" is reported in a single
  // message, and the refilled list shows neither.
  List().DeleteSelected();
  EXPECT_FALSE(platform::FileExists(m_dir + "/a"));
  EXPECT_EQ(List().Names(), (Names{"c"}));
  ASSERT_EQ(m_told.size(), 1);
  EXPECT_TRUE(m_told[0].contains("\"b\"")) << m_told[0].toStdString();
}

TEST_F(FileChooserTest, CutAndPasteMovesFiles) {
  MakeFile(m_dir + "/A/x.torrent", "X", 1592179200);
  MakeFile(m_dir + "/A/y.torrent", "Y");
  fs::create_directories(m_dir + "/B");
  Open(m_dir + "/A");
  List().SelectNames({"x.torrent", "y.torrent"});
  List().CutSelected();
  // Selecting in the tree moves the list along, and Paste goes to the folder the list shows.
  Tree().SelectPath(m_dir + "/B");
  ASSERT_EQ(m_dlg->CurrentFolder(), m_dir + "/B/");
  List().Paste();
  EXPECT_EQ(ReadBytes(m_dir + "/B/x.torrent"), "X");
  EXPECT_EQ(ReadBytes(m_dir + "/B/y.torrent"), "Y");
  EXPECT_FALSE(fs::exists(m_dir + "/A/x.torrent"));
  EXPECT_FALSE(fs::exists(m_dir + "/A/y.torrent"));
  EXPECT_EQ(List().Names(), (Names{"x.torrent", "y.torrent"}));
  // Files that were cut can be pasted once; after the move their old paths no longer exist.
  EXPECT_FALSE(List().CanPaste());
  EXPECT_TRUE(m_asked.isEmpty());

  // Into the folder it came from: nothing happens and the clipboard empties.
  List().SelectNames({"x.torrent"});
  List().CutSelected();
  // The target "B/x.torrent" exists, being the source itself, yet no overwrite question may come
  // up.
  List().Paste();
  EXPECT_EQ(ReadBytes(m_dir + "/B/x.torrent"), "X");
  EXPECT_FALSE(List().CanPaste());
  EXPECT_TRUE(m_asked.isEmpty());
}

TEST_F(FileChooserTest, PastingOverAnExistingFileAsksAndNoKeepsBoth) {
  MakeFile(m_dir + "/A/x.torrent", "NEW");
  MakeFile(m_dir + "/B/x.torrent", "OLD");
  Open(m_dir + "/A");
  List().SelectNames({"x.torrent"});
  List().CutSelected();
  Tree().SelectPath(m_dir + "/B");
  m_answer = false;
  // No leaves source and target as they were and keeps the file on the clipboard, which is what
  // lets the second Paste below work without another cut.
  List().Paste();
  ASSERT_EQ(m_asked.size(), 1);
  EXPECT_EQ(m_asked[0].toStdString(), "Do you want to overwrite the existing " + m_dir + "/B/x.torrent file?");
  EXPECT_EQ(ReadBytes(m_dir + "/A/x.torrent"), "NEW");
  EXPECT_EQ(ReadBytes(m_dir + "/B/x.torrent"), "OLD");
  EXPECT_TRUE(List().CanPaste());  // still there to paste elsewhere

  m_answer = true;
  List().Paste();
  EXPECT_EQ(ReadBytes(m_dir + "/B/x.torrent"), "NEW");
  EXPECT_FALSE(fs::exists(m_dir + "/A/x.torrent"));
  EXPECT_TRUE(m_told.isEmpty());
}

TEST_F(FileChooserTest, CopyAndPasteMakesCopyOfFiles) {
  MakeFile(m_dir + "/A/x.torrent", "X", 1592179200);
  MakeFile(m_dir + "/A/y.torrent", "Y");
  Open(m_dir + "/A");
  List().SelectNames({"x.torrent"});
  List().CopySelected();
  // The copy gets the prefix "Copy of ", so it does not collide with its source. The same prefix
  // is used in another folder, as "B/Copy of y.torrent" shows further down.
  List().Paste();  // into the same folder
  EXPECT_EQ(ReadBytes(m_dir + "/A/x.torrent"), "X");
  EXPECT_EQ(ReadBytes(m_dir + "/A/Copy of x.torrent"), "X");
  // The source is dated in 2020, so the times agree only if the copy takes over the source's time.
  EXPECT_EQ(fs::last_write_time(m_dir + "/A/Copy of x.torrent"), fs::last_write_time(m_dir + "/A/x.torrent"));
  EXPECT_EQ(List().Names(), (Names{"Copy of x.torrent", "x.torrent", "y.torrent"}));
  EXPECT_FALSE(List().CanPaste());

  // Again: the copy exists, and Yes replaces it.
  MakeFile(m_dir + "/A/Copy of x.torrent", "OLD");
  List().SelectNames({"x.torrent"});
  List().CopySelected();
  List().Paste();
  // One question in total: the first paste found its name free and did not ask.
  EXPECT_EQ(m_asked.size(), 1);
  EXPECT_EQ(ReadBytes(m_dir + "/A/Copy of x.torrent"), "X");

  // Into another folder, with one of the sources gone meanwhile: the rest is pasted, the
  // failure is told, and the missing one stays on the clipboard.
  fs::create_directories(m_dir + "/B");
  List().SelectNames({"x.torrent", "y.torrent"});
  List().CopySelected();
  // Removed after the copy, so the clipboard holds a path that fails only when it is pasted.
  fs::remove(m_dir + "/A/x.torrent");
  Tree().SelectPath(m_dir + "/B");
  List().Paste();
  EXPECT_EQ(ReadBytes(m_dir + "/B/Copy of y.torrent"), "Y");
  EXPECT_FALSE(fs::exists(m_dir + "/B/Copy of x.torrent"));
  ASSERT_EQ(m_told.size(), 1);
  EXPECT_TRUE(m_told[0].startsWith("Paste Fail.")) << m_told[0].toStdString();
  EXPECT_TRUE(m_told[0].contains("x.torrent"));
  EXPECT_TRUE(List().CanPaste());
  // directory_iterator also returns names that begin with a dot, so a hidden temporary file would
  // raise the count above 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir + "/B"), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(FileChooserTest, MovingToAnotherFileSystemCopiesThenDeletes) {
  // A plain rename cannot cross file systems, so the test needs a target on another device. Where
  // /dev/shm is absent or has the same device number, there is nothing to test and it is skipped.
  struct stat here, there;
  if (::stat("/dev/shm", &there) != 0 || ::stat(m_dir.c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // mkdtemp writes the chosen name over the six X in place, so this has to be a writable string
  // and holds the real path afterwards.
  std::string other = "/dev/shm/brindle-chooser-XXXXXX";
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  MakeFile(m_dir + "/x.torrent", "X");
  MakeFile(other + "/x.torrent", "OLD");
  std::string error;
  // The false is the permission to replace: with the target taken, the move fails and leaves the
  // target's contents alone.
  EXPECT_FALSE(fileops::MoveFile(m_dir + "/x.torrent", other + "/x.torrent", false, error));  // never replaces unasked
  EXPECT_EQ(ReadBytes(other + "/x.torrent"), "OLD");
  EXPECT_TRUE(fileops::MoveFile(m_dir + "/x.torrent", other + "/x.torrent", true, error)) << error;
  EXPECT_EQ(ReadBytes(other + "/x.torrent"), "X");
  EXPECT_FALSE(fs::exists(m_dir + "/x.torrent"));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  // This folder lies outside m_root and has to be removed here. The checks since its creation are
  // all EXPECTs, which do not return early, so a failed one still gets here.
  fs::remove_all(other);
}

TEST_F(FileChooserTest, NewFolderTakesAFreeNameAndItsLabelRenamesIt) {
  // The result is a free name, not necessarily the lowest: with "New Folder" and "New Folder2"
  // present it is "New Folder3", although "New Folder1" is free.
  struct Case {
    Names folders;
    Names files;
    const char* name;
  } cases[] = {
      {{}, {}, "New Folder"},
      {{"New Folder"}, {}, "New Folder1"},
      {{"New Folder", "New Folder1"}, {}, "New Folder2"},
      {{"New Folder", "New Folder2"}, {}, "New Folder3"},  // counting alone would hit New Folder2
      {{}, {"New Folder"}, "New Folder1"},                  // a file holds the name
  };
  int n = 0;
  for (const Case& c : cases) {
    // A parent per case keeps the folders of one case from taking names in the next.
    std::string parent = m_dir + "/case" + std::to_string(n++);
    fs::create_directories(parent);
    for (const std::string& f : c.folders) fs::create_directories(parent + "/" + f);
    for (const std::string& f : c.files) MakeFile(parent + "/" + f, "f");
    EXPECT_EQ(fileops::NewFolderName(parent), c.name) << parent;
  }

  fs::create_directories(m_dir + "/New Folder");
  fs::create_directories(m_dir + "/New Folder1");
  Open(m_dir);
  // The folder is created on disk at once under the free name, and its label opens for editing.
  // Typing a name is therefore a rename of an existing folder, "New Folder2" to "Mine".
  QTreeWidgetItem* item = Tree().AddFolder();
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(platform::FolderExists(m_dir + "/New Folder2"));
  EXPECT_EQ(Tree().currentItem(), item);
  QLineEdit* editor = Editor(Tree().viewport());
  ASSERT_NE(editor, nullptr);
  editor->setText("Mine");
  QTest::keyClick(editor, Qt::Key_Return);
  QCoreApplication::processEvents();  // the editor hands its text over once control returns
  EXPECT_TRUE(platform::FolderExists(m_dir + "/Mine"));
  EXPECT_FALSE(fs::exists(m_dir + "/New Folder2"));
  EXPECT_EQ(item->text(0), "Mine");
  // The current folder must follow the rename, or the list would be left on a path that is gone.
  EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/Mine/");
}

TEST_F(FileChooserTest, RenamingAFolderRefusesBadOrTakenNames) {
  fs::create_directories(m_dir + "/old/inner");
  fs::create_directories(m_dir + "/taken");
  Open(m_dir + "/old");
  QTreeWidgetItem* item = Tree().currentItem();
  // Each refusal gives exactly one message and leaves the item usable, so the same pointer serves
  // every round and the successful rename after the loop.
  for (const char* bad : {"taken", "a/b", "..", "."}) {
    SCOPED_TRACE(bad);
    m_told.clear();
    EXPECT_FALSE(Tree().RenameFolder(item, bad));
    EXPECT_EQ(m_told.size(), 1);
    EXPECT_EQ(item->text(0), "old");
    EXPECT_TRUE(platform::FolderExists(m_dir + "/old/inner"));
    EXPECT_TRUE(platform::FolderExists(m_dir + "/taken"));
  }
  EXPECT_FALSE(Tree().RenameFolder(Tree().RootItem(), "x"));  // the root stays
  EXPECT_TRUE(Tree().RenameFolder(item, "new"));
  EXPECT_TRUE(platform::FolderExists(m_dir + "/new/inner"));
  // The renamed item is the current one, so the dialog's folder changes with it, and "inner" moves
  // along on disk.
  EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/new/");
}

TEST_F(FileChooserTest, DeletingAFolderAsksAndNeedsItEmpty) {
  fs::create_directories(m_dir + "/full/inner");
  fs::create_directories(m_dir + "/empty");
  Open(m_dir + "/full");
  // m_answer is Yes here, so the question is passed and it is the content that stops the deletion,
  // with a message naming the folder.
  Tree().DeleteFolder();
  EXPECT_TRUE(platform::FolderExists(m_dir + "/full/inner"));
  ASSERT_EQ(m_told.size(), 1);
  EXPECT_TRUE(m_told[0].contains("full"));

  Tree().SelectPath(m_dir + "/empty");
  m_answer = false;
  Tree().DeleteFolder();
  EXPECT_TRUE(platform::FolderExists(m_dir + "/empty"));
  m_answer = true;
  Tree().DeleteFolder();
  EXPECT_FALSE(fs::exists(m_dir + "/empty"));
  // Three questions: one for "full", which then failed, one for "empty" answered No, and one
  // answered Yes.
  EXPECT_EQ(m_asked.size(), 3);
  // With its item gone, the selection falls back to the parent folder.
  EXPECT_EQ(m_dlg->CurrentFolder(), m_dir + "/");
  EXPECT_EQ(Tree().currentItem()->childCount(), 1);  // only "full" is left
}

}  // namespace
