// The window front end's entry when it is built as the module beside the program
// (libbrindle_window.so): the program looks this one function up only when a window is wanted,
// so a headless run never maps Qt. The module takes the engine from the program.
#include "ui/RunWindow.h"

extern "C" __attribute__((visibility("default"))) int BrindleRunWindow(const CCommandLine* commandLine) {
  return RunWindow(*commandLine);
}
