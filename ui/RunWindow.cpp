#include "ui/RunWindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QSocketNotifier>

#include "shell/BrindleApp.h"
#include "shell/BrindleDoc.h"
#include "shell/FirstStartNotice.h"
#include "app/MessageLog.h"
#include "shell/Startup.h"
#include "downloads/ModifierKeys.h"
#include "platform/DeviceRoot.h"
#include "platform/SingleInstance.h"
#include "ui/BrindleView.h"
#include "ui/KeyboardModifiers.h"
#include "ui/MainFrame.h"
#include "ui/ModalHooks.h"
#include "ui/WindowLogSink.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

bool g_stopRequested = false;

// SIGINT and SIGTERM end the program as closing its window does; a message box that is open
// then is closed as well.
void CatchStopSignals(QObject* owner) {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [owner] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof(buf)) > 0) {
    }
    g_stopRequested = true;
    if (auto* frame = qobject_cast<CMainFrame*>(owner)) frame->CloseWithoutAsking();
    QApplication::closeAllWindows();
    QCoreApplication::quit();
  });
  InstallStopSignalHandler(OnStopSignal);
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

} // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"); }

int RunWindow(const CCommandLine& commandLine) {
  if (!commandLine.seeds.empty() || commandLine.exitWhenDone) {
    std::fprintf(stderr, "brindle: --seed and --exit-when-done need --headless; with the window, use "
                         "\"Open a Torrent for Seeding\"\n");
    return 2;
  }
  UseDeviceRoot(commandLine);
  platform::SingleInstance instance(platform::DeviceRoot());
  // Handing torrents to a running copy needs no display of our own.
  if (int exitCode = 0; !ClaimSingleInstance(instance, commandLine.torrents, exitCode)) return exitCode;
  if (!HasDisplay()) {
    std::fprintf(stderr, "brindle: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                         "use brindle --headless to run without windows\n");
    return 1;
  }

  static int argc = 1;
  static char name[] = "brindle";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brindle"));
  QGuiApplication::setDesktopFileName(QStringLiteral("brindle"));

  // The frame and its view exist before the managers load, as the document does; a torrent named
  // on the command line waits in the document until the event loop runs.
  CBrindleDoc document;
  auto frame = std::make_unique<CMainFrame>(document, &instance);
  for (const std::string& path : commandLine.torrents) document.OnOpenDocument(AbsolutePath(path));
  frame->View()->OnInitialUpdate();

  CMainFrame* window = frame.get();
  CatchStopSignals(window);
  CWindowLogSink sink(window, [window](int type, const std::string& text) { window->OnLogMessage(type, text); });
  Log.SetSink(&sink);
  CKeyboardModifiers modifiers;
  SetModifierKeys(&modifiers);

  std::string settingError;
  std::string loginNotice;
  if (!StartApplication(commandLine, settingError, &loginNotice)) {
    if (!settingError.empty()) std::fprintf(stderr, "brindle: %s\n", settingError.c_str());
    SetModifierKeys(nullptr);
    Log.SetSink(nullptr);
    return 2;
  }
  // Nothing on a desktop needs a restart after the association is written (the desktop database
  // was refreshed with it): a short welcome instead, once per user.
  if (const std::string notice = CFirstStartNotice::Take(theApp.m_desktopHandlerRegistered); !notice.empty())
    ModalHooks().inform(window, QString::fromStdString(notice));
  // A login made for the remote control is shown once, here and in the log view.
  if (!loginNotice.empty()) ModalHooks().inform(window, QString::fromStdString(loginNotice));
  window->View()->ConnectAtStart();
  int loop = 0;
  if (!g_stopRequested) {
    window->show();
    window->raise();
    window->activateWindow();
    loop = application.exec();
  }
  // The windows go first: the children hold downloads that the shutdown destroys.
  Log.SetSink(nullptr);
  frame.reset();
  SetModifierKeys(nullptr);
  const int rc = StopApplication();
  return loop != 0 ? loop : rc;
}
