#pragma once
// The program without windows: the same start-up and shutdown, log messages and one progress
// line a second on stderr, and a clean stop on SIGINT or SIGTERM.
#include "shell/CommandLine.h"

int RunHeadless(const CCommandLine& commandLine);
