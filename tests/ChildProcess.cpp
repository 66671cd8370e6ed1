/*
 * Spawns a program with stdin from /dev/null and its output in two files, then follows it by
 * polling. Wait and the destructor reap the child, and the stored exit code marks that this has
 * happened; Signal and the destructor check it before they use the process id, because the system
 * may give a reaped id to another process. Output is read afresh from the files at each call, so
 * it can be looked at while the child still runs.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "TestRoot.h"

extern char** environ;

namespace testing_support {

namespace {
// Numbers the output files, so children of one test process that share a folder do not overwrite
// each other's.
std::atomic<int> g_serial{0};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& outputFolder) {
  int serial = g_serial.fetch_add(1);
  m_stdoutPath = outputFolder + "/child" + std::to_string(serial) + ".out";
  m_stderrPath = outputFolder + "/child" + std::to_string(serial) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A headless brindle runs with its DHT off unless the test gives DHT settings of its own: the
  // default bootstrap entries name public hosts.
  std::vector<std::string> all = args;
  bool headless = std::find(all.begin(), all.end(), "--headless") != all.end();
  // Matches an argument that itself begins with "DHT.", such as the "DHT.Enable=1" that follows
  // "--set".
  bool dhtGiven = std::any_of(all.begin(), all.end(), [](const std::string& a) { return a.rfind("DHT.", 0) == 0; });
  if (program == BrindleExecutable() && headless && !dhtGiven) {
    auto at = std::find(all.begin(), all.end(), "--headless") + 1;
    all.insert(at, {"--set", "DHT.Enable=0"});
  }
  // These pointers borrow the text of program and all, so neither may change before the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A failed spawn leaves the process id unspecified, so it is put back to -1, which Started and
  // the other methods take as no child.
  if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && m_exitCode < 0) {
    ::kill(m_pid, SIGKILL);
    int status;
    ::waitpid(m_pid, &status, 0);
  }
}

int ChildProcess::Wait(int timeoutMs) {
  if (m_pid <= 0 || m_exitCode >= 0) return m_exitCode;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      // An exit with 3 gives 3, while an end by SIGKILL (9) gives 137.
      m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_exitCode;
    }
    // Checked after the poll, so a timeout of 0 still notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::Signal(int signal) {
  if (m_pid > 0 && m_exitCode < 0) ::kill(m_pid, signal);
}

std::string ChildProcess::Stdout() const { return ReadBytes(m_stdoutPath); }
std::string ChildProcess::Stderr() const { return ReadBytes(m_stderrPath); }

bool ChildProcess::WaitForStderr(const std::string& text, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look catches text that arrived during the final sleep.
  return Stderr().find(text) != std::string::npos;
}

std::string BrindleExecutable() { return BRINDLE_EXECUTABLE; }

} // namespace testing_support
