/*
 * Brackets the main loop of a front end. The claim on a single instance names the current device
 * root in its messages, so the root is chosen beforehand. Starting brings up the application and
 * then the remote control, and stopping takes them down in the reverse order. A start that fails
 * has already run ExitInstance, so StopApplication is not needed after it.
 */
#include "shell/Startup.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "shell/BrindleApp.h"
#include "app/SettingsStore.h"
#include "meta/MagnetLink.h"
#include "shell/ShellRemoteHost.h"
#include "platform/DeviceRoot.h"
#include "platform/SingleInstance.h"
#include "platform/Tick.h"

void UseDeviceRoot(const CCommandLine& commandLine) {
  platform::SetDeviceRoot(commandLine.root.empty() ? platform::DefaultDeviceRoot() : commandLine.root);
}

std::string AbsolutePath(const std::string& path) {
  if (CMagnetLink::LooksLikeMagnet(path)) return path;  // a link, not a file
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // When no absolute path can be made, the path goes on as given; otherwise "a/../b.torrent" in
  // /tmp becomes "/tmp/b.torrent".
  return ec ? path : abs.lexically_normal().string();
}

bool ClaimSingleInstance(platform::SingleInstance& instance, const std::vector<std::string>& torrents, int& exitCode) {
  std::vector<std::string> paths;
  paths.reserve(torrents.size());
  for (const std::string& t : torrents) paths.push_back(AbsolutePath(t));
  // Preset for both failing returns; a true return leaves it set too, so it has a meaning only
  // after false.
  exitCode = kHandOverFailedExitCode;
  // Each round tries for the lock again, as the other copy may have ended meanwhile. Attempts 0, 1
  // and 2 give three tries with two sleeps between them.
  for (int attempt = 0; !instance.BecomeFirst(); ++attempt) {
    if (!instance.Error().empty()) {  // no lock, so no telling whether another copy runs
      std::fprintf(stderr, "brindle: %s\n", instance.Error().c_str());
      return false;
    }
    if (instance.SendToFirst(paths)) {
      std::fprintf(stderr, "brindle: handed over to the copy that runs for %s\n", platform::DeviceRoot().c_str());
      exitCode = kHandedOverExitCode;
      return false;
    }
    // Two copies on one root would write the same files: this one never starts beside the other.
    if (attempt == 2) {
      std::fprintf(stderr, "brindle: another copy runs for %s but does not answer; nothing was handed over\n",
                   platform::DeviceRoot().c_str());
      return false;
    }
    platform::SleepMs(1000);
  }
  if (!instance.Error().empty())
    std::fprintf(stderr, "brindle: %s; later copies cannot hand their torrents to this one\n",
                 instance.Error().c_str());
  return true;
}

bool StartApplication(const CCommandLine& commandLine, std::string& error, std::string* loginNotice) {
  bool started = theApp.InitInstance([&] {
    for (const auto& [key, value] : commandLine.settings) {
      if (!Settings.SetFromText(key, value, error)) return false;
    }
    return true;
  });
  if (!started) {
    theApp.ExitInstance();
    return false;
  }
  std::string notice = StartRemoteControl();
  if (loginNotice) *loginNotice = std::move(notice);
  return true;
}

int StopApplication() {
  StopRemoteControl();
  return theApp.ExitInstance();
}

void InstallStopSignalHandler(void (*onStop)(int)) {
  // The zeroed flags leave out SA_RESTART, so a blocking system call that a stop signal interrupts
  // can fail with EINTR.
  struct sigaction action = {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
