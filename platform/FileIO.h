#pragma once
// Whole reads and writes on an open file descriptor that keep the system's reason for a failure.
// Interrupted calls are retried; the result says how many bytes moved and, when it fell short,
// why: the failing call's errno, or an early end of the file.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct IoResult {
  bool ok = false;   // every byte moved
  size_t done = 0;   // bytes read or written
  int error = 0;     // errno of the failing call; 0 when ok or when a read met the end of the file
  explicit operator bool() const { return ok; }
  // Why it failed, for the log: the system's text ("No space left on device") or "end of file";
  // empty when ok.
  std::string Cause() const;
};

IoResult WriteAll(int fd, const void* data, size_t length);
IoResult WriteAllAt(int fd, const void* data, size_t length, uint64_t offset);
// Ok only when all length bytes came; a short result with error 0 met the end of the file.
IoResult ReadAll(int fd, void* buffer, size_t length);
IoResult ReadAllAt(int fd, void* buffer, size_t length, uint64_t offset);
// Reads the bytes from offset on into the parts one after another (a scattered read, one system
// call for all of them where it can); ok only when every part was filled.
IoResult ReadAllAtV(int fd, const iovec* parts, size_t count, uint64_t offset);

// The system's text for an errno value.
std::string ErrorText(int error);

} // namespace platform
