#pragma once
// The program with its window: the same start-up and shutdown as the headless program around the
// window's event loop.
#include "shell/CommandLine.h"

// False when the process has no display to show a window on (no DISPLAY, no WAYLAND_DISPLAY and
// no QT_QPA_PLATFORM chosen).
bool HasDisplay();
int RunWindow(const CCommandLine& commandLine);
