#pragma once
// The downloads list: every download in list order, each optionally expanded to its peer sources.
// It draws every row itself and keeps no model: each paint and each hit-test reads the download
// list under the transfer lock, and the selection lives in the download and source objects.
#include <QAbstractScrollArea>
#include <QPoint>
#include <QTimer>
#include <vector>

class CDownload;
class CPeerSource;
struct CDownloadRow;

class CDownloadsCtrl : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit CDownloadsCtrl(QWidget* parent = nullptr);
  // Recounts the rows and repaints; the view calls it every second and after every command.
  void Refresh();
  // Moves the selected downloads one place: -1 up, +1 down.
  void MoveSelected(int direction);

  // The row keyboard movement and shift-selection start from.
  int GetCursor() const { return m_cursor; }
  // The first visible row.
  int GetTopRow() const;
  // The rows as last counted by Refresh.
  int GetRowCount() const { return m_rowCount; }

  QSize sizeHint() const override;

 signals:
  // A right-click, the context-menu key, Enter, or a press held still: the view answers with its
  // context menu at globalPos, acting on the selection.
  void ContextMenuRequested(QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void changeEvent(QEvent* event) override;

 private:
  // The selected downloads and sources, to put back when a gesture turns out not to select.
  using SelectionSnapshot = std::vector<const void*>;

  // The row index under a viewport y coordinate (may lie past the last row).
  int RowAt(int y) const;
  // Rows fully visible below the first one.
  int PageRows() const;
  void SelectionStep(const std::vector<CDownloadRow>& rows, int row, Qt::KeyboardModifiers modifiers);
  void SelectRange(const std::vector<CDownloadRow>& rows, int from, int to);
  void ScrollToCursor();
  void OnRightPress(const QPoint& pos);
  void OnHold();
  void RequestMenuAtCursor();
  static SelectionSnapshot TakeSelection();
  static void RestoreSelection(const SelectionSnapshot& snapshot);

  int m_cursor = 0;
  int m_rowCount = 0;
  int m_dragAnchor = -1;
  int m_dragRow = -1;
  bool m_dragging = false;
  bool m_pressed = false;
  CDownload* m_pendingDownload = nullptr;
  CPeerSource* m_pendingSource = nullptr;
  QPoint m_lastTap;
  QTimer m_holdTimer;
  SelectionSnapshot m_beforePress;  // restored when the press becomes a hold
  int m_cursorBeforePress = 0;
  SelectionSnapshot m_dragBase;     // the selection a drag adds its rows to
};
