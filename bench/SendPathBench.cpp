// The seed's send path in isolation: piece messages (13-byte header + 16 KiB block) sent from a file
// in the page cache over loopback to a reader process, in the ways an upload side could send them.
// Prints each way's rate and the sender's CPU seconds per GiB (the kernel's loopback delivery is
// billed to the sender, as it is to a seed), and the ratio to a plain sendfile of the same bytes
// measured in the same run. BRINDLE_BENCH_MIB sets the file size (default 512).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlock = 16384;
constexpr uint32_t kHeader = 13;
constexpr uint32_t kBatchBlocks = 8;  // 128 KiB, the upload side's batch

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Link {
  int socket = -1;
  pid_t reader = -1;
};

// A connected loopback pair: we keep the sending end (non-blocking, no Nagle, like a peer link);
// a child process reads and discards everything.
Link Connect() {
  Link link;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::exit(2);
  link.reader = ::fork();
  if (link.reader == 0) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    std::vector<char> buffer(1 << 20);
    while (::recv(s, buffer.data(), buffer.size(), 0) > 0) {
    }
    _exit(0);
  }
  link.socket = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int on = 1;
  ::setsockopt(link.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(link.socket, F_SETFL, O_NONBLOCK);
  return link;
}

void WaitWritable(int socket) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  ::select(socket + 1, nullptr, &set, nullptr, nullptr);
}

void SendAll(int socket, const char* data, size_t length, int flags) {
  while (length > 0) {
    ssize_t n = ::send(socket, data, length, flags | MSG_NOSIGNAL);
    if (n <= 0) {
      WaitWritable(socket);
      continue;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void SendFileAll(int socket, int fd, off_t offset, size_t length) {
  while (length > 0) {
    ssize_t n = ::sendfile(socket, fd, &offset, length);
    if (n <= 0) {
      WaitWritable(socket);
      continue;
    }
    length -= static_cast<size_t>(n);
  }
}

// One way of sending the file: called with the socket, the file and its size.
using Way = std::function<void(int socket, int fd, uint64_t size)>;

void Run(const char* name, const Way& way, int fd, uint64_t size, double reference) {
  Link link = Connect();
  const auto began = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  way(link.socket, fd, size);
  ::shutdown(link.socket, SHUT_WR);
  int status = 0;
  ::waitpid(link.reader, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double perGiB = (CpuSeconds() - cpu) * double(1 << 30) / double(size);
  ::close(link.socket);
  std::printf("%-44s %8.1f MiB/s  %6.3f CPU s/GiB", name, double(size) / (1 << 20) / seconds, perGiB);
  if (reference > 0) std::printf("  %5.2f x the plain copy's CPU", perGiB / reference);
  std::printf("\n");
}

double Reference(int fd, uint64_t size) {
  Link link = Connect();
  const double cpu = CpuSeconds();
  SendFileAll(link.socket, fd, 0, size);
  ::shutdown(link.socket, SHUT_WR);
  int status = 0;
  ::waitpid(link.reader, &status, 0);
  ::close(link.socket);
  return (CpuSeconds() - cpu) * double(1 << 30) / double(size);
}

} // namespace

int main() {
  const char* mib = std::getenv("BRINDLE_BENCH_MIB");
  const uint64_t size = uint64_t(mib ? std::atoi(mib) : 512) << 20;
  char path[] = "/tmp/brindle-send-path-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  ::unlink(path);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 24);
  for (uint64_t done = 0; done < size; done += chunk.size())
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 2;

  std::vector<char> buffer((kHeader + kBlock) * kBatchBlocks);
  const char header[kHeader] = {};
  const double reference = Reference(fd, size);
  std::printf("%-44s %8s        %6.3f CPU s/GiB  reference\n", "plain sendfile of the file", "", reference);

  Run("pread + send per block", [&](int s, int f, uint64_t n) {
    for (uint64_t at = 0; at < n; at += kBlock) {
      std::memcpy(buffer.data(), header, kHeader);
      if (::pread(f, buffer.data() + kHeader, kBlock, static_cast<off_t>(at)) != kBlock) std::exit(3);
      SendAll(s, buffer.data(), kHeader + kBlock, 0);
    }
  }, fd, size, reference);
  Run("header send + sendfile per block", [&](int s, int f, uint64_t n) {
    for (uint64_t at = 0; at < n; at += kBlock) {
      SendAll(s, header, kHeader, MSG_MORE);
      SendFileAll(s, f, static_cast<off_t>(at), kBlock);
    }
  }, fd, size, reference);
  Run("pread per block, one send per 128 KiB", [&](int s, int f, uint64_t n) {
    for (uint64_t at = 0; at < n; at += kBlock * kBatchBlocks) {
      for (uint32_t i = 0; i < kBatchBlocks; ++i) {
        char* place = buffer.data() + i * (kHeader + kBlock);
        std::memcpy(place, header, kHeader);
        if (::pread(f, place + kHeader, kBlock, static_cast<off_t>(at + i * kBlock)) != kBlock) std::exit(3);
      }
      SendAll(s, buffer.data(), buffer.size(), 0);
    }
  }, fd, size, reference);
  Run("one preadv and one send per 128 KiB", [&](int s, int f, uint64_t n) {
    iovec parts[kBatchBlocks];
    for (uint64_t at = 0; at < n; at += kBlock * kBatchBlocks) {
      for (uint32_t i = 0; i < kBatchBlocks; ++i) {
        char* place = buffer.data() + i * (kHeader + kBlock);
        std::memcpy(place, header, kHeader);
        parts[i] = {place + kHeader, kBlock};
      }
      if (::preadv(f, parts, kBatchBlocks, static_cast<off_t>(at)) != kBlock * kBatchBlocks) std::exit(3);
      SendAll(s, buffer.data(), buffer.size(), 0);
    }
  }, fd, size, reference);
  ::close(fd);
  return 0;
}
