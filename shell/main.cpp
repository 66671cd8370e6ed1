// Entry point of the brindle executable.
#include <cstdio>
#include <iostream>

#include "shell/CommandLine.h"
#include "shell/Headless.h"
#include "shell/ShowCommand.h"
#ifdef BRINDLE_WINDOW_MODULE
#include <dlfcn.h>

#include <string>

#include "shell/BrindleApp.h"
#endif

#ifdef BRINDLE_WINDOW_MODULE
namespace {

// Loads the window front end from beside the program and runs it; -1 when it cannot be loaded.
int RunWindowModule(const CCommandLine& commandLine) {
  std::string path = CBrindleApp::ProgramPath();
  path = path.substr(0, path.find_last_of('/') + 1) + BRINDLE_WINDOW_MODULE;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto run = module ? reinterpret_cast<int (*)(const CCommandLine*)>(::dlsym(module, "BrindleRunWindow")) : nullptr;
  if (!run) {
    std::fprintf(stderr, "brindle: the window front end cannot be loaded: %s\n", ::dlerror());
    return -1;
  }
  return run(&commandLine);  // the module stays loaded until the program ends
}

} // namespace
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
#ifdef BRINDLE_WINDOW_MODULE
      if (int rc = RunWindowModule(commandLine); rc >= 0) return rc;
#endif
      break;
  }
  // Without the window front end the program runs headless.
  return RunHeadless(commandLine);
}
