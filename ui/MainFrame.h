#pragma once
// The main window: the "View" and "Tools" menus, the toolbar and the shortcuts around the main
// view, the title that names the view's mode, the help page, and the door through which later
// copies of the program hand over their .torrent paths.
#include <string>
#include <vector>

#include <QMainWindow>

class QAction;
class QLabel;
class QMimeData;
class QSocketNotifier;
class QTimer;
class CBrindleDoc;
class CBrindleView;

namespace platform {
class SingleInstance;
}

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  // `instance` (may be null) is the listening single-instance socket; the frame opens what later
  // copies send to it.
  CMainFrame(CBrindleDoc& document, platform::SingleInstance* instance, QWidget* parent = nullptr);

  CBrindleView* View() const { return m_view; }
  QAction* ConnectButton() const { return m_connectButton; }

  // A log message, on the window thread: to the view and its log window.
  void OnLogMessage(int type, const std::string& text);
  // Opens the program's help page in the desktop's browser; false when it is missing or no
  // browser took it.
  bool ShowHelp();
  // The same for a given page; without a browser a box tells where the page is.
  bool ShowHelpPage(const std::string& path);
  // The help page beside the program in `folder`, or where an installation puts it; empty when
  // neither exists.
  static std::string HelpFilePath(const std::string& folder);
  // Takes what later copies have sent: each non-empty path is opened as a document.
  void ReceiveFromOtherCopies();
  // Closes without asking about running transfers (the program was told to stop).
  void CloseWithoutAsking();

  // What a drop offers: local .torrent files, and magnet links where they can be opened.
  struct Dropped {
    std::vector<std::string> torrents;
    std::vector<std::string> magnets;
    bool Empty() const { return torrents.empty() && magnets.empty(); }
  };
  static Dropped ReadDrop(const QMimeData& data);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;


 public:
  // The status bar's figures: total rates, connected peers, DHT nodes where the DHT runs, and
  // the free space of the download folder.
  void UpdateStatusBar();
  QLabel* StatusRates() const { return m_statusRates; }
  QLabel* StatusPeers() const { return m_statusPeers; }
  QLabel* StatusDht() const { return m_statusDht; }
  QLabel* StatusFree() const { return m_statusFree; }

 private:
  void CreateMenus();
  void CreateStatusBar();
  void CreateToolBar();
  void CreateShortcuts();
  void OpenDocument();
  // "Open Magnet Link...": asks for a link and adds its download; says why when it is refused.
  void OpenMagnetLink();
  void UpdateState();

  CBrindleDoc& m_document;
  platform::SingleInstance* m_instance;
  CBrindleView* m_view;
  QAction* m_connectButton = nullptr;
  QSocketNotifier* m_instanceNotifier = nullptr;
  bool m_closeWithoutAsking = false;
  QLabel* m_statusRates = nullptr;
  QLabel* m_statusPeers = nullptr;
  QLabel* m_statusDht = nullptr;
  QLabel* m_statusFree = nullptr;
  QTimer* m_statusTimer = nullptr;
};
