// The other end of the single-instance socket, for tests that run it as another user or as a
// copy that crashes:
//   single_instance_peer send ROOT ARG...      hands the arguments over as a later copy does;
//                                              exit code 0 when they were handed over
//   single_instance_peer raw PATH ARG...       connects to the socket PATH and sends the arguments
//                                              without any check, as a hostile process would
//   single_instance_peer listen NAME MS        holds the socket NAME (a path when it starts with
//                                              "/", else an abstract name) as a squatter would,
//                                              for at most MS milliseconds; prints "listening",
//                                              then what the first caller sent: "received N bytes",
//                                              or "no caller"
//   single_instance_peer first ROOT MS         tries to become the first copy for ROOT, prints
//                                              "first" or "second", then stays MS milliseconds
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

namespace {

socklen_t Address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t skip = name.starts_with("/") ? 0 : 1;  // abstract: a leading NUL
  std::memcpy(addr.sun_path + skip, name.data(), std::min(name.size(), sizeof addr.sun_path - 1 - skip));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size() + (skip ? 0 : 1));
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1], target = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  if (mode == "send") return platform::SingleInstance(target).SendToFirst(args) ? 0 : 1;
  if (mode == "first" && !args.empty()) {
    platform::SingleInstance instance(target);
    std::printf("%s\n", instance.BecomeFirst() ? "first" : "second");
    std::fflush(stdout);
    ::usleep(static_cast<useconds_t>(std::stoi(args[0])) * 1000);
    return 0;
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const socklen_t len = Address(target, addr);
  if (mode == "raw") {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 1;
    std::string message;
    for (const std::string& a : args) message += a + '\0';
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()) ? 0 : 1;
  }
  if (mode == "listen" && !args.empty()) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::stoi(args[0])) != 1) {
      std::printf("no caller\n");
      return 0;
    }
    int c = ::accept(fd, nullptr, nullptr);
    size_t total = 0;
    char buf[256];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    std::printf("received %zu bytes\n", total);
    return 0;
  }
  return 2;
}
