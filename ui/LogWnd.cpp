/*
 * Puts log messages and banner texts into a CLogTextCtrl. OnLogMessage reads the settings for each
 * message, so a change made in the context menu counts from the next message on and leaves the
 * lines already shown alone. Banners go straight to the text area, with neither the filter nor a
 * time stamp.
 */
#include "ui/LogWnd.h"

#include <ctime>
#include <memory>

#include <QContextMenuEvent>
#include <QMenu>
#include <QVBoxLayout>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "app/VersionInfo.h"
#include "platform/Text.h"
#include "ui/LogTextCtrl.h"

CLogWnd::CLogWnd(QWidget* parent) : QWidget(parent), m_text(new CLogTextCtrl(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_text);
  // Focus given to this window goes on to the text area, which handles Home and End.
  setFocusProxy(m_text);

  std::string banner(LoadStringRes(65118));
  const std::string placeholder = "(version)";
  if (size_t at = banner.find(placeholder); at != std::string::npos)
    banner.replace(at, placeholder.size(), ProgramVersionText());
  AddBanner(banner);
  AddBanner(LoadStringRes(65212));
}

void CLogWnd::AddBanner(std::string_view text) {
  // "*Hello", an empty line, "." and "World" become the notice "Hello", an empty line and "World".
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = platform::Trim(text.substr(start, end - start));
    // In a text without a final newline this lands one past the end and stops the loop.
    start = end + 1;
    if (line.empty()) continue;
    if (line == ".")
      m_text->AddLine(MSG_INFO, "");
    else if (line[0] == '*')
      m_text->AddLine(MSG_NOTICE, line.substr(1));
    else
      m_text->AddLine(MSG_INFO, line);
  }
}

bool CLogWnd::Shows(int type) {
  if (type == MSG_NOTICE) return true;
  // Debug messages need recording to be on as well.
  if (type == MSG_DEBUG) return Settings.Debug && Settings.Settings.Start;
  return Settings.Settings.Start;
}

void CLogWnd::OnLogMessage(int type, const std::string& text) {
  if (!Shows(type)) return;
  if (!Settings.Settings.Timestamp) {
    m_text->AddLine(type, text);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Two digits each, in local time: "[09:05:03] " and the text.
  m_text->AddLine(type, FormatText("[%.2i:%.2i:%.2i] %s", local.tm_hour, local.tm_min, local.tm_sec, text));
}

// Built anew for each use, so the Start or Stop label and the tick match the settings of that
// moment.
QMenu* CLogWnd::CreateContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->addAction(tr("Clear"), this, [this] { m_text->Clear(); });
  menu->addSeparator();
  menu->addAction(Settings.Settings.Start ? tr("Stop") : tr("Start"), this,
                  [] { Settings.Settings.Start = !Settings.Settings.Start; });
  QAction* stamp = menu->addAction(tr("Time Stamp"), this,
                                   [] { Settings.Settings.Timestamp = !Settings.Settings.Timestamp; });
  stamp->setCheckable(true);
  // setChecked does not emit triggered, so showing the tick does not flip the setting.
  stamp->setChecked(Settings.Settings.Timestamp);
  return menu;
}

void CLogWnd::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu(CreateContextMenu(this));
  menu->exec(event->globalPos());
}
