#pragma once
// One peer_driver child process: started with its own device root, fed commands on stdin, its
// stdout lines collected by a reader thread and waited for with a time limit. It is stopped by
// its process id whatever happens: asked to quit, then killed when it does not end in time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestRoot.h"

extern char** environ;

namespace peertest {

class DriverProcess {
 public:
  DriverProcess(const std::string& address, const std::vector<std::string>& torrents,
                const std::vector<std::string>& sets = {}, const std::vector<std::string>& seeds = {}) {
    std::vector<std::string> args = {PEER_DRIVER, "--root", m_root.Path(), "--address", address};
    for (const std::string& t : torrents) {
      args.push_back("--torrent");
      args.push_back(t);
    }
    for (const std::string& s : seeds) {
      args.push_back("--seed");
      args.push_back(s);
    }
    for (const std::string& s : sets) {
      args.push_back("--set");
      args.push_back(s);
    }
    // A child that died must not take the test with it when we write to its stdin.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&m_pid, PEER_DRIVER, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_reader = std::thread([this] { ReadLines(); });
  }

  ~DriverProcess() { Stop(); }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // The engine's device root.
  const std::string& Root() const { return m_root.Path(); }

  void Send(const std::string& command) {
    std::string line = command + "\n";
    if (m_stdin < 0) return;
    ssize_t written = ::write(m_stdin, line.data(), line.size());
    (void)written;  // a child that is gone shows up as missing answers
  }

  // The first line (counted from `from`) for which the test holds, within ms milliseconds.
  bool WaitFor(const std::function<bool(const std::string&)>& test, int ms = 10000, size_t from = 0,
               std::string* found = nullptr) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t i = from;;) {
      for (; i < m_lines.size(); ++i) {
        if (test(m_lines[i])) {
          if (found) *found = m_lines[i];
          return true;
        }
      }
      if (m_ended || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; i < m_lines.size(); ++i)
          if (test(m_lines[i])) {
            if (found) *found = m_lines[i];
            return true;
          }
        return false;
      }
    }
  }
  // A log line with exactly this text.
  bool WaitForLog(const std::string& text, int ms = 10000, size_t from = 0) {
    return WaitFor([&](const std::string& l) { return l.size() > 6 && l.compare(0, 4, "LOG ") == 0 && l.substr(6) == text; },
                   ms, from);
  }
  bool SawLog(const std::string& text) { return WaitForLog(text, 0); }
  // Sends "status" and returns the answer ("" on time-out).
  std::string Status(int ms = 5000) {
    size_t from = LineCount();
    Send("status");
    std::string line;
    WaitFor([](const std::string& l) { return l.compare(0, 7, "STATUS ") == 0; }, ms, from, &line);
    return line;
  }
  // Polls the status until it contains the text.
  bool WaitForStatus(const std::string& part, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (Status().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // "shift <ms>", waiting for its OK.
  bool Shift(long long ms) {
    size_t from = LineCount();
    Send("shift " + std::to_string(ms));
    return WaitFor([](const std::string& l) { return l == "OK"; }, 5000, from);
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  // The listening port from the READY line (0 when it never came).
  uint16_t Port() {
    std::string line;
    if (!WaitFor([](const std::string& l) { return l.compare(0, 6, "READY ") == 0; }, 10000, 0, &line)) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
  }

  void Stop() {
    if (m_pid > 0) {
      Send("quit");
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {  // 5 s
        ended = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
    if (m_reader.joinable()) m_reader.join();  // the pipe ended with the child
    if (m_stdout >= 0) ::close(m_stdout);
    m_stdout = -1;
  }

 private:
  void ReadLines() {
    std::string partial;
    char block[4096];
    for (;;) {
      ssize_t n = ::read(m_stdout, block, sizeof block);
      if (n <= 0) break;
      partial.append(block, static_cast<size_t>(n));
      size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
        m_changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_ended = true;
    m_changed.notify_all();
  }

  testing_support::TestRoot m_root;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  bool m_ended = false;
};

} // namespace peertest
