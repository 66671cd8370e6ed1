#pragma once
// The main window: the "View" and "Tools" menus, the toolbar and the shortcuts around the main
// view, the title that names the view's mode, the help page, and the door through which later
// copies of the program hand over their .torrent paths.
#include <string>

#include <QMainWindow>

class QAction;
class QSocketNotifier;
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
  // The help page beside the program in `folder`, or where an installation puts it; empty when
  // neither exists.
  static std::string HelpFilePath(const std::string& folder);
  // Takes what later copies have sent: each non-empty path is opened as a document.
  void ReceiveFromOtherCopies();

 private:
  void CreateMenus();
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
};
