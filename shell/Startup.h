#pragma once
// What both front ends (windows and headless) do around their main loop: choose the device root,
// keep to one copy per root, bring the managers up with the command line's settings, and take
// them down again.
#include <string>
#include <vector>

#include "shell/CommandLine.h"

namespace platform {
class SingleInstance;
}

// The device root from --root, BRINDLE_ROOT or the default.
void UseDeviceRoot(const CCommandLine& commandLine);

// The path made absolute, so that a copy running elsewhere can open it.
std::string AbsolutePath(const std::string& path);

// One copy per device root. True when this copy goes on: it is the first (it holds the root's
// lock). Otherwise this copy ends with exitCode: kHandedOverExitCode once the running copy took
// the torrents, kHandOverFailedExitCode (said on stderr) when it did not answer in three tries a
// second apart or the root's lock could not be taken.
bool ClaimSingleInstance(platform::SingleInstance& instance, const std::vector<std::string>& torrents, int& exitCode);
constexpr int kHandedOverExitCode = 0;
constexpr int kHandOverFailedExitCode = 1;

// Start-up with the --set settings applied once the stored ones are loaded. On failure the
// shutdown has run (saving nothing) and `error` says why when a setting was refused. loginNotice
// receives the notice of a login made for the remote control (empty when none was), for a window
// to show; the log's sink has shown it already.
bool StartApplication(const CCommandLine& commandLine, std::string& error, std::string* loginNotice = nullptr);
// Shutdown; its result is the program's exit code.
int StopApplication();

// SIGINT and SIGTERM go to onStop (which may only do what a signal handler may); SIGPIPE is
// ignored, so a peer that goes away shows as a failed write.
void InstallStopSignalHandler(void (*onStop)(int));
