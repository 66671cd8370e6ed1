#include "ui/DownloadsCtrl.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <algorithm>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/PeerSource.h"
#include "net/TransferLock.h"
#include "ui/DownloadRowPainter.h"
#include "ui/DownloadRows.h"
#include "ui/UiPalette.h"

namespace {

constexpr int kRowHeight = CDownloadRowPainter::kRowHeight;

bool IsModifierKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
      return true;
    default:
      return false;
  }
}

}  // namespace

CDownloadsCtrl::CDownloadsCtrl(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  verticalScrollBar()->setSingleStep(1);
  m_holdTimer.setSingleShot(true);
  connect(&m_holdTimer, &QTimer::timeout, this, &CDownloadsCtrl::OnHold);
  Refresh();
}

QSize CDownloadsCtrl::sizeHint() const { return QSize(480, 6 * kRowHeight); }

int CDownloadsCtrl::GetTopRow() const { return verticalScrollBar()->value(); }

int CDownloadsCtrl::RowAt(int y) const {
  if (y < 0) return -1;
  return GetTopRow() + y / kRowHeight;
}

int CDownloadsCtrl::PageRows() const { return std::max(0, viewport()->height() / kRowHeight - 1); }

void CDownloadsCtrl::Refresh() {
  platform::TimedHold hold(TransferLock());
  m_rowCount = static_cast<int>(CDownloadRows::Build().size());
  // The page counts the partly visible row too, so the last position shows the last row whole.
  const int page = viewport()->height() / kRowHeight + 1;
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(page);
  bar->setRange(0, std::max(0, m_rowCount - page + 1));
  m_cursor = std::clamp(m_cursor, 0, std::max(0, m_rowCount - 1));
  viewport()->update();
}

void CDownloadsCtrl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  Refresh();
}

void CDownloadsCtrl::scrollContentsBy(int, int) { viewport()->update(); }

void CDownloadsCtrl::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  // The desktop switched its colours (a dark theme, say): the shared palette follows.
  if (event->type() == QEvent::PaletteChange) {
    UiPalette().CreateColours();
    viewport()->update();
  }
}

void CDownloadsCtrl::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void CDownloadsCtrl::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void CDownloadsCtrl::paintEvent(QPaintEvent*) {
  const CUiPalette& palette = UiPalette();
  QPainter painter(viewport());
  painter.setFont(palette.m_fntNormal);
  const int width = viewport()->width(), height = viewport()->height();
  CDownloadRowPainter rowPainter(painter, palette);

  platform::TimedHold hold(TransferLock());
  const std::vector<CDownloadRow> rows = CDownloadRows::Build();
  const bool allSources = Settings.DOption.O3;
  int y = 0;
  for (int i = GetTopRow(); i < static_cast<int>(rows.size()) && y < height; ++i, y += kRowHeight) {
    const QRect rect(0, y, width, kRowHeight);
    const CDownloadRow& row = rows[i];
    if (row.source)
      rowPainter.PaintSource(rect, *row.source);
    else
      rowPainter.PaintDownload(rect, *row.download, CDownloadRows::HasSourcesToShow(*row.download, allSources));
    if (i == m_cursor && hasFocus()) painter.fillRect(0, y, width, 2, Qt::black);
  }
  if (y < height) painter.fillRect(0, y, width, height - y, palette.m_crWindow);
}

CDownloadsCtrl::SelectionSnapshot CDownloadsCtrl::TakeSelection() {
  SelectionSnapshot selected;
  for (CDownload* d : DownloadList.Snapshot()) {
    if (d->m_selected) selected.push_back(d);
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next)
      if (s->m_selected) selected.push_back(s);
  }
  std::sort(selected.begin(), selected.end());
  return selected;
}

void CDownloadsCtrl::RestoreSelection(const SelectionSnapshot& snapshot) {
  // Only compares addresses: an object that went away in the meantime is never touched.
  auto was = [&](const void* item) { return std::binary_search(snapshot.begin(), snapshot.end(), item); };
  for (CDownload* d : DownloadList.Snapshot()) {
    d->m_selected = was(d);
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) s->m_selected = was(s);
  }
}

void CDownloadsCtrl::SelectRange(const std::vector<CDownloadRow>& rows, int from, int to) {
  if (from > to) std::swap(from, to);
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(rows.size()) - 1);
  for (int i = from; i <= to; ++i) rows[i].SetSelected(true);
}

void CDownloadsCtrl::SelectionStep(const std::vector<CDownloadRow>& rows, int row, Qt::KeyboardModifiers modifiers) {
  const bool shift = modifiers & Qt::ShiftModifier, control = modifiers & Qt::ControlModifier;
  if (!shift && !control && !m_pendingDownload && !m_pendingSource) CDownloadRows::ClearSelection();
  Refresh();
  if (rows.empty()) return;
  row = std::min(row, static_cast<int>(rows.size()) - 1);
  if (shift) {
    SelectRange(rows, m_cursor, row);
    m_cursor = row;
  } else {
    m_cursor = row;
    rows[row].SetSelected(control ? !rows[row].IsSelected() : true);
  }
  ScrollToCursor();
}

void CDownloadsCtrl::ScrollToCursor() {
  QScrollBar* bar = verticalScrollBar();
  const int page = PageRows();
  if (m_cursor > bar->value() + page)
    bar->setValue(m_cursor - page);
  else if (m_cursor < bar->value())
    bar->setValue(m_cursor);
}

void CDownloadsCtrl::mousePressEvent(QMouseEvent* event) {
  m_holdTimer.stop();
  const QPoint pos = event->position().toPoint();
  if (event->button() == Qt::RightButton) {
    OnRightPress(pos);
    return;
  }
  if (event->button() != Qt::LeftButton) return;

  const Qt::KeyboardModifiers modifiers = event->modifiers();
  const bool shiftOrControl = modifiers & (Qt::ShiftModifier | Qt::ControlModifier);
  bool toggledExpansion = false;
  {
    platform::TimedHold hold(TransferLock());
    m_beforePress = TakeSelection();
    m_cursorBeforePress = m_cursor;
    m_pendingDownload = nullptr;
    m_pendingSource = nullptr;
    m_dragging = false;
    m_pressed = true;

    const std::vector<CDownloadRow> rows = CDownloadRows::Build();
    const int r = RowAt(pos.y());
    if (r >= 0 && r < static_cast<int>(rows.size())) {
      m_dragAnchor = m_dragRow = r;
      const CDownloadRow& row = rows[r];
      if (pos.x() < CDownloadRowPainter::kExpandBoxWidth && !row.source &&
          CDownloadRows::HasSourcesToShow(*row.download, Settings.DOption.O3)) {
        CDownload* d = row.download;
        d->m_expanded = !d->m_expanded;
        if (!d->m_expanded)
          for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) s->m_selected = false;
        d->Bump();  // the expansion is kept in the state file
        toggledExpansion = true;
        Refresh();
      } else {
        // A tap on a selected item keeps the others selected until the release: it may start a
        // drag of the whole selection's rows, or become the only selected item.
        if (row.IsSelected() && !shiftOrControl) {
          if (row.source)
            m_pendingSource = row.source;
          else
            m_pendingDownload = row.download;
        }
        SelectionStep(rows, r, modifiers);
      }
    } else {
      m_dragAnchor = m_dragRow = -1;
      if (!shiftOrControl) {
        CDownloadRows::ClearSelection();
        Refresh();
      }
    }
    m_dragBase = TakeSelection();
  }
  m_lastTap = pos;
  if (!toggledExpansion) m_holdTimer.start(QGuiApplication::styleHints()->mousePressAndHoldInterval());
}

void CDownloadsCtrl::mouseMoveEvent(QMouseEvent* event) {
  if (!m_pressed || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint pos = event->position().toPoint();
  // A hand that shakes a little while tapping has not dragged.
  if (!m_dragging && (pos - m_lastTap).manhattanLength() < QApplication::startDragDistance()) return;
  m_holdTimer.stop();
  if (m_dragAnchor < 0) return;
  m_dragging = true;

  platform::TimedHold hold(TransferLock());
  const std::vector<CDownloadRow> rows = CDownloadRows::Build();
  if (rows.empty()) return;
  m_dragRow = std::clamp(RowAt(pos.y()), 0, static_cast<int>(rows.size()) - 1);
  // Rows the pointer has left again are given back their earlier state.
  RestoreSelection(m_dragBase);
  SelectRange(rows, m_dragAnchor, m_dragRow);
  Refresh();
}

void CDownloadsCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_pressed) return;
  m_holdTimer.stop();
  m_pressed = false;
  if (m_dragging) {
    m_dragging = false;
  } else if (m_pendingDownload || m_pendingSource) {
    platform::TimedHold hold(TransferLock());
    // Pointer comparisons only: the pending item may have gone away since the press.
    for (CDownload* d : DownloadList.Snapshot()) {
      d->m_selected = d == m_pendingDownload;
      for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) s->m_selected = s == m_pendingSource;
    }
    Refresh();
  }
  m_pendingDownload = nullptr;
  m_pendingSource = nullptr;
}

void CDownloadsCtrl::OnHold() {
  if (!m_pressed || m_dragging) return;
  {
    // A held press asks for the menu for the selection as it was before the press.
    platform::TimedHold hold(TransferLock());
    RestoreSelection(m_beforePress);
    m_cursor = m_cursorBeforePress;
    m_pressed = false;
    m_pendingDownload = nullptr;
    m_pendingSource = nullptr;
    Refresh();
  }
  emit ContextMenuRequested(viewport()->mapToGlobal(m_lastTap));
}

void CDownloadsCtrl::OnRightPress(const QPoint& pos) {
  {
    // As on the rest of the desktop: a right-click on an item outside the selection makes it the
    // selection; one inside the selection keeps it, so the menu acts on all of it.
    platform::TimedHold hold(TransferLock());
    const std::vector<CDownloadRow> rows = CDownloadRows::Build();
    const int r = RowAt(pos.y());
    if (r >= 0 && r < static_cast<int>(rows.size()) && !rows[r].IsSelected()) {
      CDownloadRows::ClearSelection();
      rows[r].SetSelected(true);
      m_cursor = r;
      Refresh();
    }
  }
  m_lastTap = pos;
  emit ContextMenuRequested(viewport()->mapToGlobal(pos));
}

void CDownloadsCtrl::contextMenuEvent(QContextMenuEvent* event) {
  // The right button and the menu key are handled where they arrive; this second report of them
  // must not reach the parent.
  event->accept();
}

void CDownloadsCtrl::RequestMenuAtCursor() {
  const QPoint at(viewport()->width() / 3, (m_cursor - GetTopRow()) * kRowHeight + kRowHeight / 2);
  emit ContextMenuRequested(viewport()->mapToGlobal(at));
}

void CDownloadsCtrl::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Holding Shift or Control on its way to a click must not drop the selection.
  if (IsModifierKey(key)) {
    event->ignore();
    return;
  }
  if (key == Qt::Key_Menu || (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
    RequestMenuAtCursor();
    return;
  }
  {
    platform::TimedHold hold(TransferLock());
    const std::vector<CDownloadRow> rows = CDownloadRows::Build();
    const int count = static_cast<int>(rows.size());
    CDownloadRows::ClearSelection();
    int target = m_cursor;
    if (key == Qt::Key_Up) target = m_cursor - 1;
    if (key == Qt::Key_Down) target = m_cursor + 1;
    // Past either end there is no row: nothing is selected and the cursor stays.
    if (target >= 0 && target < count) {
      m_cursor = target;
      rows[target].SetSelected(true);
      ScrollToCursor();
    }
    Refresh();
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) RequestMenuAtCursor();
}

void CDownloadsCtrl::MoveSelected(int direction) {
  if (direction == 0) return;
  const bool up = direction < 0;
  platform::TimedHold hold(TransferLock());
  std::vector<CDownload*> order = DownloadList.Snapshot();
  std::vector<CDownload*> selected;
  for (CDownload* d : order)
    if (d->m_selected) selected.push_back(d);
  if (!up) std::reverse(selected.begin(), selected.end());
  // Walking from the end they move towards, a download that cannot move holds back the selected
  // ones behind it, so a selected block keeps its order at the edge of the list.
  for (CDownload* d : selected) {
    const auto at = std::find(order.begin(), order.end(), d) - order.begin();
    const auto next = up ? at - 1 : at + 1;
    if (next < 0 || next >= static_cast<long>(order.size()) || order[next]->m_selected) continue;
    if (DownloadList.Move(d, up)) std::swap(order[at], order[next]);
  }
  Refresh();
}
