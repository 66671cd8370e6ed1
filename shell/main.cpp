// Entry point of the brindle executable.
#include <cstdio>
#include <iostream>

#include "shell/CommandLine.h"
#include "shell/Headless.h"
#include "shell/ShowCommand.h"
#ifdef BRINDLE_WITH_WINDOWS
#include "ui/RunWindow.h"
#endif

int main(int argc, char** argv) {
  CCommandLine commandLine;
  if (!commandLine.Parse(argc, argv)) {
    std::fprintf(stderr, "brindle: %s\n\n%s", commandLine.error.c_str(), CCommandLine::Usage());
    return 2;
  }
  switch (commandLine.mode) {
    case CCommandLine::Mode::Help:
      std::fputs(CCommandLine::Usage(), stdout);
      return 0;
    case CCommandLine::Mode::Show:
      return ShowTorrent(commandLine.torrents[0], std::cout, std::cerr);
    case CCommandLine::Mode::Headless:
      return RunHeadless(commandLine);
    case CCommandLine::Mode::Window:
#ifdef BRINDLE_WITH_WINDOWS
      return RunWindow(commandLine);
#else
      break;
#endif
  }
  // Without the window front end the program runs headless.
  return RunHeadless(commandLine);
}
