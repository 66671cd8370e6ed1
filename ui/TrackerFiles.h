#pragma once
// One torrent's files with their progress and piece maps; finished files can be extracted.
// The content is a column of 32-pixel rows: one per file, followed by the piece-map rows of an
// expanded file. The vertical scroll position counts rows.
#include <QAbstractScrollArea>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/DownloadRef.h"

class CDownload;
class CTorrentMeta;
class QMenu;

class CTrackerFiles : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 32;
  static constexpr int kGlyphWidth = 16;  // the expand glyph; a click left of it toggles the map
  static constexpr int kNarrowWidth = 220;
  static constexpr int kRefreshMs = 4000;

  // Opens an extracted file with the desktop's default application.
  using FileOpener = std::function<bool(const QUrl&)>;

  explicit CTrackerFiles(QWidget* parent = nullptr);
  ~CTrackerFiles() override;
  // Shows the download's files (null: none); expanded and selected marks start cleared.
  void ShowDownload(CDownload* download);

  // "Extract File": copies each selected, finished file into the download folder.
  void ExtractFile();
  // "Extract && View": the same, then opens every copy.
  void ExtractAndView();
  void ExtractSelected();

  // The view's own copy of the file list, with its expanded and selected marks.
  const CTorrentMeta& Torrent() const { return *m_torrent; }
  int FocusedFile() const { return m_focus; }
  int RowCount() const;
  // The line under a file's name: its size and how many of its pieces are there.
  std::string ProgressText(int file) const;
  // Boxes in each of a piece-map row's two lines: fewer in a narrow window.
  int BoxesPerLine() const;
  void SetFileOpener(FileOpener opener) { m_open = std::move(opener); }
  // "Download" / "Skip": switches the selected files of the download.
  void SetSelectedWanted(bool wanted);
  // The context menu, built for the current state; the caller shows it.
  QMenu* CreateContextMenu();
  // One refresh tick: while networking runs, the piece states are read again.
  void OnRefreshTimer();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct Hit {
    int file = -1;           // the file of the row, -1 below the last row
    bool fileRow = false;    // the file's own row, not one of its piece-map rows
    int mapRow = 0;          // which of the file's piece-map rows
  };
  int PieceRows(int file) const;
  int RowOfFile(int file) const;
  Hit HitTest(int viewportY) const;
  void UpdateScrollRange();
  void ScrollToFile(int file);
  void SelectOnly(int file);
  void ReadPieceStates();

  CDownloadRef m_download;
  std::unique_ptr<CTorrentMeta> m_torrent;
  std::vector<uint32_t> m_fileIndex;    // each listed file's number in the download's torrent
  std::vector<uint8_t> m_pieceStates;  // read under the transfer lock for each refresh
  int m_focus = 0;
  int m_anchor = 0;
  int m_dragCurrent = 0;
  bool m_dragging = false;
  bool m_viewAfterExtract = false;
  QTimer m_refreshTimer;
  FileOpener m_open;
};
