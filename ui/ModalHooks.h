#pragma once
// Everything in the window front end that runs a modal loop or leaves the program (message boxes,
// the file chooser, the options sheet, the seeding dialog, the popup menu, the desktop browser)
// goes through these functions. The defaults show the real thing; tests replace them so that
// nothing ever waits for a user.
#include <functional>
#include <string>
#include <vector>

#include <QPoint>
#include <QString>
#include <QUrl>

class CTorrentMeta;
class QMenu;
class QWidget;

struct CModalHooks {
  // A question with Yes and No; true for Yes.
  std::function<bool(QWidget* parent, const QString& text)> askYesNo;
  // A question with OK and Cancel; true for OK.
  std::function<bool(QWidget* parent, const QString& text)> askOkCancel;
  // A message with the exclamation icon and OK.
  std::function<void(QWidget* parent, const QString& text)> warn;
  // A message with the information icon and OK.
  std::function<void(QWidget* parent, const QString& text)> inform;
  // The program's file chooser for .torrent files: the full paths chosen, none when cancelled.
  std::function<std::vector<std::string>(QWidget* parent, const QString& title, const QString& filter)> chooseFiles;
  // The program's file chooser for one folder, opened at startFolder: the chosen path without a
  // final "/", empty when cancelled.
  std::function<std::string(QWidget* parent, const QString& title, const std::string& startFolder)> chooseFolder;
  // The choice of files of a multi-file torrent before it is added (one flag per torrent file);
  // false when cancelled.
  std::function<bool(QWidget* parent, const CTorrentMeta& torrent, std::vector<bool>& wanted)> chooseTorrentFiles;
  // The modal "Options" sheet.
  std::function<void(QWidget* parent)> runOptions;
  // The seeding dialog for one .torrent file; its result (1 seeding, 2 not).
  std::function<int(QWidget* parent, const std::string& torrentPath)> runSeeding;
  // A popup menu at a screen position; returns once it has closed.
  std::function<void(QMenu& menu, const QPoint& globalPos)> popupMenu;
  // One line of text asked for (the magnet link dialog); empty when cancelled.
  std::function<std::string(QWidget* parent, const QString& title, const QString& label)> askText;
  // Hands a URL to the desktop (the help page to the browser); false when nothing took it.
  std::function<bool(const QUrl& url)> openUrl;
  // A desktop notification (a download completed); does nothing where the desktop has none.
  std::function<void(const QString& title, const QString& text)> notify;

  // The real dialogs and windows.
  static CModalHooks Defaults();
};

// The hooks in use; a test assigns its own and puts Defaults() back afterwards.
CModalHooks& ModalHooks();
