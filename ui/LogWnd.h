#pragma once
// The log window: the message log's lines, filtered by type.
#include <string>
#include <string_view>

#include <QWidget>

class CLogTextCtrl;
class QMenu;

class CLogWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CLogWnd(QWidget* parent = nullptr);
  // One message of the log (type 0-4), on the window thread.
  void OnLogMessage(int type, const std::string& text);

  // Whether a message of the type is shown: notices always, debug messages only with .Debug,
  // everything else only while recording (Settings.Start) is on.
  static bool Shows(int type);
  // Adds a text of several lines: trimmed, empty ones skipped, "." for an empty line, a leading
  // "*" marking a notice.
  void AddBanner(std::string_view text);

  CLogTextCtrl& Text() { return *m_text; }
  // Clear, Start/Stop and Time Stamp; the caller owns the menu.
  QMenu* CreateContextMenu(QWidget* parent);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  CLogTextCtrl* m_text;
};
