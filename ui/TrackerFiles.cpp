/*
 * Draws one torrent's files as a scrollable column of rows and turns clicks and keys into
 * selection, expansion, extraction and download choices. ShowDownload copies the file list and
 * piece states out of the download under the transfer lock; layout, hit testing and painting then
 * work from those copies without it. A timer renews the piece states, while extraction and
 * SetSelectedWanted go back to the download under the lock. Padding files are dropped from the
 * copy, so a position in the view must pass through m_fileIndex before it names a file of the
 * download.
 */
#include "ui/TrackerFiles.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "downloads/FileExtractor.h"
#include "ui/FileTypeIcon.h"
#include "ui/UiPalette.h"

namespace {

constexpr int kHalfRow = CTrackerFiles::kRowHeight / 2;
constexpr int kIconSize = 16;
// A refresh does not wait long for the transfer lock; it keeps the last piece states instead.
constexpr uint32_t kRefreshLockMs = 250;

// A text cut to the room with "…" at its end; nothing at all when there is hardly any room.
QString Shorten(const QString& text, const QFontMetrics& metrics, int room) {
  if (room < 8) return QString();
  return metrics.elidedText(text, Qt::ElideRight, room);
}

// Received and verified pieces share one blue. kPieceNone has no case of its own and takes the
// green of the default, as does a state not listed here.
QColor PieceColour(uint8_t state) {
  switch (state) {
    case kPiecePartial:
      return QColor(100, 100, 100);
    case kPieceReceived:
    case kPieceVerified:
      return QColor(100, 100, 255);
    case kPieceFailed:
      return QColor(255, 100, 100);
    default:
      return QColor(100, 255, 100);
  }
}

QString FileNameOf(const std::string& torrentPath) {
  // Paths in the torrent are split by backslashes on every platform: "a\b\c.txt" gives "c.txt",
  // and a path without one is shown whole.
  size_t slash = torrentPath.find_last_of('\\');
  return QString::fromStdString(slash == std::string::npos ? torrentPath : torrentPath.substr(slash + 1));
}

} // namespace

CTrackerFiles::CTrackerFiles(QWidget* parent)
    : QAbstractScrollArea(parent), m_torrent(std::make_unique<CTorrentMeta>()),
      m_open([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
  setFocusPolicy(Qt::StrongFocus);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll value counts rows, so one step moves by one row, not by one pixel.
  verticalScrollBar()->setSingleStep(1);
  // The empty qOverload picks the update() without arguments, so the signal's new value is dropped
  // and the whole viewport is repainted.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
  m_refreshTimer.setInterval(kRefreshMs);
  connect(&m_refreshTimer, &QTimer::timeout, this, &CTrackerFiles::OnRefreshTimer);
}

// Defined here and not in the header, where CTorrentMeta is only declared: the unique_ptr needs
// the complete type to delete it.
CTrackerFiles::~CTrackerFiles() = default;

// The copies are emptied before the download is read, so a null download leaves an empty list and
// not the previous torrent's files.
void CTrackerFiles::ShowDownload(CDownload* download) {
  m_download.Reset(download);
  m_torrent->Clear();
  m_pieceStates.clear();
  {
    platform::TimedHold hold(TransferLock());
    if (CDownload* d = m_download.Get()) {
      m_torrent->CopyFrom(d->m_torrent);
      m_pieceStates = d->PieceStates();
    }
  }
  // Padding is no file of the user's: the view lists the others (each keeps its own offset and
  // its number in the download's torrent).
  m_fileIndex.clear();
  // Must run before the erase below, while positions still match the download's numbering. With
  // files A, padding, B it stores {0, 2}; after the erase B stands at position 1 and
  // m_fileIndex[1] still leads to 2.
  for (uint32_t i = 0; i < m_torrent->m_files.size(); ++i)
    if (!m_torrent->m_files[i].IsPadding()) m_fileIndex.push_back(i);
  std::erase_if(m_torrent->m_files, [](const CTorrentFile& file) { return file.IsPadding(); });
  for (CTorrentFile& file : m_torrent->m_files) file.m_expanded = file.m_selected = false;
  // With an empty list these zeros name no file, so code that uses them as an index has to check
  // the count first.
  m_focus = m_anchor = m_dragCurrent = 0;
  m_dragging = false;
  verticalScrollBar()->setValue(0);
  UpdateScrollRange();
  m_refreshTimer.start();
  viewport()->update();
}

void CTrackerFiles::ReadPieceStates() {
  platform::TimedHold hold(TransferLock(), kRefreshLockMs);
  // When the lock is not had in time, or the download is gone, m_pieceStates keeps its old content
  // and the view goes on painting from it.
  if (CDownload* download = hold ? m_download.Get() : nullptr) m_pieceStates = download->PieceStates();
}

void CTrackerFiles::OnRefreshTimer() {
  // The timer keeps running while networking is off, so refreshing resumes by itself on a later
  // tick.
  if (!netseam::IsNetworkRunning()) return;
  ReadPieceStates();
  UpdateScrollRange();
  viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Rows

int CTrackerFiles::BoxesPerLine() const { return viewport()->width() <= kNarrowWidth ? 22 : 32; }

int CTrackerFiles::PieceRows(int file) const {
  const CTorrentFile& f = m_torrent->m_files[static_cast<size_t>(file)];
  if (!f.m_expanded) return 0;
  // A map row holds two lines of boxes, and the division rounds up. A file of 100 pieces takes
  // (100 + 63) / 64 = 2 rows at 32 boxes per line, and (100 + 43) / 44 = 3 rows at 22. A file
  // without pieces gets no map row even when expanded.
  const uint32_t perRow = 2u * static_cast<uint32_t>(BoxesPerLine());
  return static_cast<int>((f.m_pieceSpan + perRow - 1) / perRow);
}

int CTrackerFiles::RowCount() const {
  int rows = 0;
  for (int i = 0; i < static_cast<int>(m_torrent->m_files.size()); ++i) rows += 1 + PieceRows(i);
  return rows;
}

// Adds up the rows of the files before this one, so the result shifts whenever an earlier file is
// expanded or the width changes the boxes per line.
int CTrackerFiles::RowOfFile(int file) const {
  int row = 0;
  for (int i = 0; i < file; ++i) row += 1 + PieceRows(i);
  return row;
}

// Walks the files, adding their row counts until the target row falls inside one. If file 0 is
// expanded with two map rows it covers rows 0 to 2, and target 2 gives file 0 with mapRow 1. On a
// file's own row mapRow is -1, so fileRow has to be looked at first.
CTrackerFiles::Hit CTrackerFiles::HitTest(int viewportY) const {
  Hit hit;
  if (viewportY < 0) return hit;
  int target = verticalScrollBar()->value() + viewportY / kRowHeight;
  int row = 0;
  for (int i = 0; i < static_cast<int>(m_torrent->m_files.size()); ++i) {
    int rows = 1 + PieceRows(i);
    if (target < row + rows) {
      hit.file = i;
      hit.fileRow = target == row;
      hit.mapRow = target - row - 1;
      return hit;
    }
    row += rows;
  }
  return hit;
}

void CTrackerFiles::UpdateScrollRange() {
  // The page counts the partly visible row at the bottom too, and the range takes it off again. At
  // a height of 100 there are 3 whole rows and the page is 4; with 10 rows the maximum is 10 - 4 +
  // 1 = 7, which puts rows 7 to 9 fully in view.
  const int page = viewport()->height() / kRowHeight + 1;
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(page);
  bar->setRange(0, std::max(0, RowCount() - page + 1));
}

void CTrackerFiles::ScrollToFile(int file) {
  const int row = RowOfFile(file);
  // Scrolls no further than needed: a row above the view becomes the top one, a row below it the
  // last whole one. With value 2 and 3 visible rows, row 6 sets the value to 4. At least one row
  // counts as visible, so that in a very low window the row still lands at the top.
  const int visible = std::max(1, viewport()->height() / kRowHeight);
  QScrollBar* bar = verticalScrollBar();
  if (row < bar->value())
    bar->setValue(row);
  else if (row > bar->value() + visible - 1)
    bar->setValue(row - visible + 1);
}

void CTrackerFiles::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width can change the boxes per line and with them the number of map rows, so the range
  // depends on both dimensions.
  UpdateScrollRange();
}

// ---------------------------------------------------------------------------------------------
// Painting

std::string CTrackerFiles::ProgressText(int index) const {
  const CTorrentFile& file = m_torrent->m_files[static_cast<size_t>(index)];
  const uint32_t complete = CFileExtractor::CountCompletePieces(file, m_pieceStates);
  // The share is of pieces, not of bytes: 3 of 8 pieces give 37.5. A file with no pieces shows 0
  // instead of dividing by zero.
  const double percent = file.m_pieceSpan ? 100.0 * complete / file.m_pieceSpan : 0.0;
  std::string text = FormatStringRes(file.m_pieceSpan <= 1 ? 65113 : 65114, Settings.FormatVolume(file.m_size), complete,
                                     file.m_pieceSpan, percent);
  return file.m_skipped ? text + " (skipped)" : text;
}

void CTrackerFiles::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const CUiPalette& colours = UiPalette();
  const int width = viewport()->width();
  painter.fillRect(viewport()->rect(), colours.m_crWindow);
  const QFontMetrics metrics = fontMetrics();
  const int perLine = BoxesPerLine();
  // At a width of 400 there are 32 boxes per line, each (400 - 16) / 32 = 12 pixels wide.
  const int boxWidth = std::max(1, (width - kGlyphWidth) / perLine);

  int row = 0;
  const int first = verticalScrollBar()->value();
  for (int i = 0; i < static_cast<int>(m_torrent->m_files.size()); ++i) {
    const CTorrentFile& file = m_torrent->m_files[static_cast<size_t>(i)];
    const int rows = 1 + PieceRows(i);
    if (row + rows <= first) {  // above the scroll position
      row += rows;
      continue;
    }
    // Starts inside a file whose upper rows are scrolled away. If its rows begin at 10 and the
    // view at 12, k starts at 2 and that map row is drawn at y = 0.
    for (int k = std::max(0, first - row); k < rows; ++k) {
      const int y = (row + k - first) * kRowHeight;
      // Rows only go further down from here, so the first one below the viewport ends the whole
      // paint.
      if (y >= viewport()->height()) return;
      if (k == 0) {
        const QRect band(0, y, width, kRowHeight);
        painter.fillRect(band, file.m_selected ? colours.m_crBackSel : colours.m_crWindow);
        painter.setPen(colours.m_crWindowText);

        QStyleOption glyph;
        glyph.initFrom(this);
        glyph.rect = QRect(0, y, kGlyphWidth, kHalfRow);
        // State_Children makes the style draw an expander, and State_Open turns it to its expanded
        // form.
        glyph.state = QStyle::State_Children | QStyle::State_Item;
        if (file.m_expanded) glyph.state |= QStyle::State_Open;
        style()->drawPrimitive(QStyle::PE_IndicatorBranch, &glyph, &painter, this);

        const QString name = FileNameOf(file.m_path);
        FileTypeIcon(name).paint(&painter, QRect(kGlyphWidth, y, kIconSize, kIconSize));
        const int nameLeft = kGlyphWidth + kIconSize + 4;
        painter.drawText(QRect(nameLeft, y, width - nameLeft, kHalfRow), Qt::AlignLeft | Qt::AlignVCenter,
                         Shorten(name, metrics, width - nameLeft));

        const std::string progress = ProgressText(i);
        painter.drawText(QRect(kGlyphWidth, y + kHalfRow, width - kGlyphWidth, kHalfRow),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         Shorten(QString::fromStdString(progress), metrics, width - kGlyphWidth));
      } else {
        // Two lines of boxes, one per piece, from the file's first piece on.
        const uint32_t firstPiece = file.m_firstPiece + static_cast<uint32_t>((k - 1) * 2 * perLine);
        // One past the file's last piece; it cuts the final map row short, so boxes are not drawn
        // for the next file's pieces.
        const uint32_t end = file.m_firstPiece + file.m_pieceSpan;
        for (int box = 0; box < 2 * perLine; ++box) {
          const uint32_t piece = firstPiece + static_cast<uint32_t>(box);
          if (piece >= end) break;
          // The states can be fewer than the torrent's pieces, for instance when none have been
          // read; such pieces are drawn as kPieceNone.
          const uint8_t state = piece < m_pieceStates.size() ? m_pieceStates[piece] : uint8_t{kPieceNone};
          // With 32 boxes per line, box 40 lands in column 8 of the second line. Each cell is one
          // pixel smaller than its place, which leaves the gaps between boxes.
          const QRect cell(kGlyphWidth + (box % perLine) * boxWidth, y + (box / perLine) * kHalfRow, boxWidth - 1,
                           kHalfRow - 1);
          painter.fillRect(cell, PieceColour(state));
        }
      }
    }
    row += rows;
  }
}

// ---------------------------------------------------------------------------------------------
// Pointer and keys

void CTrackerFiles::SelectOnly(int file) {
  // An index outside the list clears the selection and sets nothing; callers pass -1 for exactly
  // that.
  for (CTorrentFile& f : m_torrent->m_files) f.m_selected = false;
  if (file >= 0 && file < static_cast<int>(m_torrent->m_files.size()))
    m_torrent->m_files[static_cast<size_t>(file)].m_selected = true;
}

void CTrackerFiles::mousePressEvent(QMouseEvent* event) {
  const Hit hit = HitTest(event->position().toPoint().y());
  if (hit.file < 0 || !hit.fileRow) return;  // a piece map or the empty space below
  CTorrentFile& file = m_torrent->m_files[static_cast<size_t>(hit.file)];
  if (event->button() == Qt::LeftButton && event->position().x() < kGlyphWidth) {
    // A click on the glyph changes neither selection nor focus. The scroll range must follow,
    // because the map rows have just appeared or gone.
    file.m_expanded = !file.m_expanded;
    UpdateScrollRange();
    viewport()->update();
    return;
  }
  if (event->button() == Qt::RightButton) {
    // The menu acts on the selection: a click on a file outside it selects that file alone.
    if (!file.m_selected) SelectOnly(hit.file);
    // The anchor stays where it was, so a later Shift click still extends from the last left click
    // or arrow key move.
    m_focus = hit.file;
  } else if (event->button() == Qt::LeftButton) {
    if (event->modifiers() & Qt::ControlModifier) {
      // Ctrl switches this one file and leaves the others alone, and the file still becomes the
      // new anchor below.
      file.m_selected = !file.m_selected;
    } else if (event->modifiers() & Qt::ShiftModifier) {
      // Shift replaces the selection by the range from the anchor, which does not move: with
      // anchor 2, a click on 5 selects 2 to 5 and a following one on 1 selects 1 to 2. It returns
      // early, so no drag starts.
      SelectOnly(-1);
      for (int i = std::min(m_anchor, hit.file); i <= std::max(m_anchor, hit.file); ++i)
        m_torrent->m_files[static_cast<size_t>(i)].m_selected = true;
      m_focus = hit.file;
      ScrollToFile(hit.file);
      viewport()->update();
      return;
    } else {
      SelectOnly(hit.file);
    }
    m_focus = m_anchor = m_dragCurrent = hit.file;
    m_dragging = true;
  } else {
    return;
  }
  ScrollToFile(hit.file);
  viewport()->update();
}

void CTrackerFiles::mouseMoveEvent(QMouseEvent* event) {
  if (!m_dragging || !(event->buttons() & Qt::LeftButton)) return;
  const Hit hit = HitTest(event->position().toPoint().y());
  // Map rows count as their file here, so dragging across an expanded map selects that file too.
  // Below the last row nothing changes.
  if (hit.file < 0 || hit.file == m_dragCurrent) return;
  m_dragCurrent = hit.file;
  // Dragging only adds to the selection.
  for (int i = std::min(m_anchor, hit.file); i <= std::max(m_anchor, hit.file); ++i)
    m_torrent->m_files[static_cast<size_t>(i)].m_selected = true;
  viewport()->update();
}

void CTrackerFiles::mouseReleaseEvent(QMouseEvent*) { m_dragging = false; }

void CTrackerFiles::keyPressEvent(QKeyEvent* event) {
  const int count = static_cast<int>(m_torrent->m_files.size());
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
      const int next = m_focus + (event->key() == Qt::Key_Up ? -1 : 1);
      // Cleared before the range check: at either end of the list the focus stays put but no file
      // remains selected.
      SelectOnly(-1);
      if (next >= 0 && next < count) {
        m_focus = m_anchor = next;
        m_torrent->m_files[static_cast<size_t>(next)].m_selected = true;
        ScrollToFile(next);
      }
      break;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      QAbstractScrollArea::keyPressEvent(event);  // scrolling alone
      return;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_Menu:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      event->ignore();  // modifiers, the menu key and focus moves leave the selection alone
      return;
    default:
      if (count > 0) SelectOnly(m_focus);
      break;
  }
  viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Context menu and extraction

QMenu* CTrackerFiles::CreateContextMenu() {
  m_viewAfterExtract = false;
  auto* menu = new QMenu(this);
  // The doubled ampersand shows as a single one; a lone one would mark a shortcut letter.
  menu->addAction(QStringLiteral("Extract && View"), this, &CTrackerFiles::ExtractAndView);
  menu->addAction(QStringLiteral("Extract File"), this, &CTrackerFiles::ExtractFile);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Download"), this, [this] { SetSelectedWanted(true); });
  menu->addAction(QStringLiteral("Skip"), this, [this] { SetSelectedWanted(false); });
  return menu;
}

void CTrackerFiles::SetSelectedWanted(bool wanted) {
  {
    platform::TimedHold hold(TransferLock());
    CDownload* download = m_download.Get();
    if (!download) return;
    for (size_t i = 0; i < m_torrent->m_files.size() && i < m_fileIndex.size(); ++i) {
      CTorrentFile& file = m_torrent->m_files[i];
      // The mark is read back from the download and not taken from the argument, and only when the
      // switch was accepted, so the list shows what the download really holds.
      if (file.m_selected && download->SetFileWanted(m_fileIndex[i], wanted)) file.m_skipped = !download->IsFileWanted(m_fileIndex[i]);
    }
  }
  viewport()->update();
}

void CTrackerFiles::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = CreateContextMenu();
  // popup() returns at once, so the menu has to outlive this function and delete itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPoint at = event->globalPos();
  if (event->reason() == QContextMenuEvent::Keyboard) {
    // From the keyboard: at the focused file's row.
    int y = (RowOfFile(m_focus) - verticalScrollBar()->value()) * kRowHeight + kHalfRow;
    // The focused row may be scrolled out of view: row 0 at scroll value 3 gives y = -80, which is
    // clamped to the viewport's top edge.
    at = viewport()->mapToGlobal(QPoint(kGlyphWidth, std::clamp(y, 0, viewport()->height())));
  }
  menu->popup(at);
}

void CTrackerFiles::ExtractFile() {
  m_viewAfterExtract = false;
  ExtractSelected();
}

void CTrackerFiles::ExtractAndView() {
  m_viewAfterExtract = true;
  ExtractSelected();
}

// Collects the paths of files already in place and of fresh copies in one list, then opens them if
// m_viewAfterExtract is set. That flag keeps its last value, so the two public wrappers set it
// before calling.
void CTrackerFiles::ExtractSelected() {
  ReadPieceStates();
  viewport()->update();
  std::string dataPath;
  // Selected files the download already serves from their place (a finished download's, or
  // those written out while it runs) are not copied again; the others are copied as always.
  std::vector<std::string> targets;
  CTorrentMeta rest;
  // A second copy of the list, so that unmarking files which need no copying leaves the user's
  // selection in the view untouched.
  rest.CopyFrom(*m_torrent);
  {
    platform::TimedHold hold(TransferLock());
    CDownload* download = m_download.Get();
    if (!download) return;
    dataPath = download->m_dataPath;
    // Entries are numbered as in the download's torrent, hence the way through m_fileIndex. An
    // entry with an empty path leaves its file marked for copying.
    const auto& entries = download->m_content.Entries();
    for (size_t i = 0; i < rest.m_files.size() && i < m_fileIndex.size(); ++i)
      if (rest.m_files[i].m_selected && m_fileIndex[i] < entries.size() && !entries[m_fileIndex[i]].path.empty()) {
        targets.push_back(entries[m_fileIndex[i]].path);
        rest.m_files[i].m_selected = false;
      }
  }
  // The transfer lock has been released by now, so slow copying does not hold it. Override cursors
  // are stacked, and this one needs the matching restore at the end.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (std::string& copy : CFileExtractor::ExtractSelected(rest, m_pieceStates, dataPath, Settings.General.DownloadPath.Get()))
    targets.push_back(std::move(copy));
  if (m_viewAfterExtract) {
    for (const std::string& target : targets)
      if (platform::FileExists(target)) m_open(QUrl::fromLocalFile(QString::fromStdString(target)));
  }
  QApplication::restoreOverrideCursor();
  ReadPieceStates();
  viewport()->update();
}
