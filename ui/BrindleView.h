#pragma once
// The main view: a container that shows one child at a time in its whole client area (the
// downloads list, the log, the traffic graph, one download's properties, a torrent's tracker
// information or files, the About panel), every command of the menus and of the downloads
// list's context menu, and the window's timers: the list refresh every second, the auto-delete
// pass every ten seconds, and the pending torrent once after start-up.
#include <map>
#include <string>
#include <vector>

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QAction;
class QMenu;
class CAboutWnd;
class CBrindleDoc;
class CDownload;
class CDownloadPropertyWnd;
class CDownloadsCtrl;
class CDownloadsTable;
class CLogWnd;
class CPeerSource;
class CTrackerFiles;
class CTrackerInfo;
class CTrafficWnd;

class CBrindleView : public QWidget {
  Q_OBJECT
 public:
  // Command numbers; the menus, the toolbar and the context menu all reach OnCommand with them.
  enum Command : int {
    kConnect = 32771,
    kDisconnect = 32772,
    kOpenForLeeching = 32773,
    kDelete = 32777,
    kResume = 32778,
    kPause = 32779,
    kGetSources = 32780,
    kDeleteCompleted = 32781,
    kAutoDelete = 32782,
    kDisconnectSources = 32783,
    kDeleteSources = 32784,
    kPasteTorrent = 32785,
    kConnectSources = 32786,
    kMoveUp = 32787,
    kMoveDown = 32788,
    kProperties = 32789,
    kTraffics = 32794,
    kDownloads = 32795,
    kTrackerInfo = 32796,
    kFiles = 32798,
    kOpenForSeeding = 32799,
    kOptions = 32800,
    kLog = 32801,
    kAbout = 57664,
    // Desktop additions.
    kOpenFolder = 32850,
    kOpenFile = 32851,
    kTableView = 32852,
  };
  // The child shown in the content area.
  enum class Mode { Downloads, Log, Traffic, Properties, About, TrackerInfo, Files };

  struct SelectionSummary {
    bool downloadsSelected = false;
    int selectedCount = 0;
    bool selectedPaused = false;
    bool selectedCompleted = false;
    bool sourcesSelected = false;
  };

  explicit CBrindleView(CBrindleDoc& document, QWidget* parent = nullptr);
  ~CBrindleView() override;

  // The menu and toolbar action of a command (its menu text); null for a command without one.
  QAction* Action(int command) const;
  // Runs a command.
  void OnCommand(int command);
  // Applies the enabling and check rules to the actions; run before a menu shows and every second.
  void UpdateCommands();

  // Once the frame exists: the document may open torrents now, the pending ones are opened from
  // the event loop (after start-up), and the timers start.
  void OnInitialUpdate();
  // Once the managers have loaded: a desktop is always online, so the window connects at once
  // when the list holds a download to run (one not paused and not complete, or a seed). True
  // when it connected.
  bool ConnectAtStart();
  // Log messages reach the log window here, on the window thread.
  void OnLogMessage(int type, const std::string& text);

  // The context menu for the current selection; its actions carry their command as data().
  void BuildContextMenu(QMenu& menu);
  void ShowContextMenu(const QPoint& globalPos);
  // The selection as the context menu sees it. Read afresh for every menu: the list changes the
  // selection in the same click that asks for the menu.
  static SelectionSummary GetSelectionSummary();

  // The .torrent files the clipboard names as local file URLs.
  static std::vector<std::string> ClipboardTorrentPaths();
  // Opens each file for leeching; the files that are not torrents are named, with the reason, in
  // one box for the whole batch.
  void OpenTorrents(const std::vector<std::string>& paths);
  // The one door for magnet links (dropped or pasted text). Whether magnet links can be opened,
  // and opening them; until the program opens magnet links, nothing is accepted.
  static bool CanOpenMagnetLinks();
  void OpenMagnetLinks(const std::vector<std::string>& links);
  // Whether a download is moving data now: quitting would interrupt it.
  static bool TransfersRunning();

  Mode GetMode() const;
  // "Download View", "Log View", ...
  QString ModeTitle() const;
  QWidget* VisibleChild() const;
  CDownloadsCtrl* DownloadsCtrl() const { return m_downloads; }
  CDownloadsTable* DownloadsTable() const { return m_table; }
  // Whether the downloads show as a table rather than as three-line rows; kept between starts.
  bool IsTableView() const { return m_tableView; }
  void SetTableView(bool table);

  // The timers' work, also posted on demand.
  void OnTimerRefresh();
  void OnTimerAutoDelete();
  void OnTimerPendingTorrent();

 signals:
  // The mode changed, or the network started or stopped: the frame updates its title and toolbar.
  void StateChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CreateActions();
  void AddAction(int command, const char* text);

  void Connect();
  void Disconnect();
  void DeleteSelected();
  void PasteTorrent();
  void OpenForLeeching();
  void OpenForSeeding();
  // The completed download's file, or the folder that holds it, in the desktop's own program.
  void OpenCompleted(bool folder);
  // A desktop notification for each download that completed since the last look.
  void NotifyCompleted();
  // Runs fn for every selected download (in list order), with the transfer lock held.
  template <typename Fn>
  void ForSelectedDownloads(Fn fn);
  template <typename Fn>
  void ForSelectedSources(Fn fn);
  CDownload* FirstSelectedDownload();
  static void StartIdleSource(CDownload* download, CPeerSource* source);
  void PostAutoDelete();

  void ShowOnDemand(Mode mode);
  void ShowDownloads();
  // The downloads list or the table, whichever the user chose.
  QWidget* DownloadsWidget() const;
  void SaveTableState() const;
  void ShowLog();
  void DestroyOnDemand();
  void LayoutChildren();
  void Changed();

  CBrindleDoc& m_document;
  CDownloadsCtrl* m_downloads;
  CDownloadsTable* m_table;
  bool m_tableView = false;
  QPointer<CTrafficWnd> m_traffic;
  QPointer<CDownloadPropertyWnd> m_properties;
  QPointer<CAboutWnd> m_about;
  QPointer<CTrackerInfo> m_trackerInfo;
  QPointer<CTrackerFiles> m_trackerFiles;
  CLogWnd* m_log;
  bool m_bLogMode = false;

  std::map<int, QAction*> m_actions;
  QTimer m_refreshTimer;     // 1
  QTimer m_autoDeleteTimer;  // 4
  bool m_networkWasRunning = false;
  bool m_clipboardHasFiles = false;
  std::vector<const void*> m_unfinished;  // downloads seen not yet completed, for NotifyCompleted
};
