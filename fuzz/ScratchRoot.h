#pragma once
// A device root of the fuzz process's own, in memory (/dev/shm when there is one), with the
// default settings and the settings store inside it. Targets that read and write files of the
// root get a clean one; saving, which flushes, costs nothing there. Removed when the process ends
// normally.
#include <string>

// Made on the first call; the same root afterwards.
const std::string& ScratchRoot();
