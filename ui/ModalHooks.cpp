/*
 * Builds the table of functions through which the front end opens modal windows or leaves the
 * program, and holds the one shared copy of it. Defaults() fills each slot with a lambda that
 * creates its dialog on the stack, runs it to the end and turns the result into plain values, so a
 * cancelled dialog comes back as false or an empty result. ModalHooks() hands out the shared table
 * by reference, so a slot assigned there changes what later callers run.
 */
#include "ui/ModalHooks.h"

#include "app/SettingsStore.h"
#include "ui/FileChoiceDlg.h"

#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

#include "ui/FileChooserDlg.h"
#include "ui/OptPropSheet.h"
#include "ui/SeedingDlg.h"

namespace {

const QString kTitle = QStringLiteral("Brindle");

// True only when exec() returns the button passed as `yes`; No, Cancel and a box closed with
// Escape all count as a refusal.
bool Ask(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton yes) {
  QMessageBox box(QMessageBox::Question, kTitle, text, buttons, parent);
  return box.exec() == yes;
}

} // namespace

CModalHooks CModalHooks::Defaults() {
  CModalHooks hooks;
  hooks.askYesNo = [](QWidget* parent, const QString& text) {
    return Ask(parent, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  };
  hooks.askOkCancel = [](QWidget* parent, const QString& text) {
    return Ask(parent, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
  };
  hooks.warn = [](QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, parent);
    box.exec();
  };
  hooks.inform = [](QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, kTitle, text, QMessageBox::Ok, parent);
    box.exec();
  };
  hooks.chooseFiles = [](QWidget* parent, const QString& title, const QString& filter) {
    // The chooser opens where the user last chose from (the home folder the first time).
    static std::string lastFolder;
    // The chooser lives until the lambda returns, so its folder and names can still be read after
    // exec() has closed it.
    CFileChooserDlg chooser(parent);
    chooser.SetTitle(title);
    chooser.SetFilter(filter);
    if (!lastFolder.empty()) chooser.SetStartFolder(lastFolder);
    std::vector<std::string> paths;
    if (chooser.exec() != QDialog::Accepted) return paths;
    const std::string folder = chooser.CurrentFolder();
    // Remembered only after an accepted choice; a cancelled chooser leaves the previous start
    // folder in place.
    lastFolder = folder;
    // Folder and name are joined as they are, so this relies on the separator already being part
    // of what the chooser returns.
    for (const std::string& name : chooser.ResultNames()) paths.push_back(folder + name);
    return paths;
  };
  hooks.chooseFolder = [](QWidget* parent, const QString& title, const std::string& startFolder) {
    CFileChooserDlg chooser(parent);
    chooser.SetTitle(title);
    chooser.SetFolderMode(true);
    chooser.SetStartFolder(startFolder);
    if (chooser.exec() != QDialog::Accepted) return std::string();
    return chooser.ChosenFolder();
  };
  hooks.chooseTorrentFiles = [](QWidget* parent, const CTorrentMeta& torrent, std::vector<bool>& wanted) {
    CFileChoiceDlg dialog(torrent, QString::fromStdString(Settings.General.DownloadPath.Get()), parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    // Written only on acceptance, so a cancelled dialog leaves the caller's flags as they were.
    wanted = dialog.Wanted();
    return true;
  };
  hooks.runOptions = [](QWidget* parent) {
    COptPropSheet sheet(QStringLiteral("Options"), parent);
    sheet.exec();
  };
  hooks.runSeeding = [](QWidget* parent, const std::string& torrentPath) {
    CSeedingDlg dialog(torrentPath, parent);
    return dialog.exec();
  };
  hooks.popupMenu = [](QMenu& menu, const QPoint& globalPos) { menu.exec(globalPos); };
  hooks.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  hooks.askText = [](QWidget* parent, const QString& title, const QString& label) {
    bool ok = false;
    const QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    // Cancelling and entering only blanks both give an empty string, so callers need just one
    // test.
    return ok ? text.trimmed().toStdString() : std::string();
  };
  hooks.notify = [](const QString& title, const QString& text) {
    // The freedesktop notification service, through the desktop's own D-Bus tool; nothing waits
    // for it, and without the tool or a session bus nothing happens.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
    if (tool.isEmpty()) return;
    // The arguments follow the order of the Notify method: application name, the id to replace (0
    // replaces none), icon, title, body, actions, hints and display time, where -1 leaves the time
    // to the notification service. They are passed as a list, so no shell splits a title that
    // contains blanks.
    QProcess::startDetached(tool, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("--object-path"),
                                   QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("--method"),
                                   QStringLiteral("org.freedesktop.Notifications.Notify"), QStringLiteral("Brindle"),
                                   QStringLiteral("0"), QStringLiteral("brindle"), title, text, QStringLiteral("[]"),
                                   QStringLiteral("{}"), QStringLiteral("-1")});
  };

  return hooks;
}

// The table is created on the first call and lives until the program ends. Later assignments
// through the reference are not synchronised.
CModalHooks& ModalHooks() {
  static CModalHooks hooks = CModalHooks::Defaults();
  return hooks;
}
