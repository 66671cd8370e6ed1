#pragma once
// Runs a program as a child process with its output captured in files, for tests that drive the
// brindle executable. The child is stopped by its process id when the object goes away.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts program with args; stdout and stderr go to files in outputFolder.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& outputFolder);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // Waits at most timeoutMs for the child to end; its exit code (-1 when still running, 128+n
  // after signal n).
  int Wait(int timeoutMs);
  void Signal(int signal);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stderr contains text, at most timeoutMs.
  bool WaitForStderr(const std::string& text, int timeoutMs) const;

 private:
  pid_t m_pid = -1;
  int m_exitCode = -1;
  std::string m_stdoutPath;
  std::string m_stderrPath;
};

// Path of the brindle executable under test (set by CMake).
std::string BrindleExecutable();

} // namespace testing_support
