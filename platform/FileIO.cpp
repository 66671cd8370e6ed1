#include "platform/FileIO.h"

#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// One loop for the four forms: call(pointer, count, offset) moves bytes like read or write.
template <class Call>
IoResult Loop(char* p, size_t length, uint64_t offset, Call call) {
  IoResult result;
  while (result.done < length) {
    ssize_t n = call(p + result.done, length - result.done, offset + result.done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      return result;
    }
    if (n == 0) return result;  // end of file (read) or nothing taken (write)
    result.done += static_cast<size_t>(n);
  }
  result.ok = true;
  return result;
}

} // namespace

std::string IoResult::Cause() const {
  if (ok) return {};
  return error != 0 ? ErrorText(error) : "end of file";
}

IoResult WriteAll(int fd, const void* data, size_t length) {
  return Loop(static_cast<char*>(const_cast<void*>(data)), length, 0,
              [fd](char* p, size_t n, uint64_t) { return ::write(fd, p, n); });
}

IoResult WriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
  return Loop(static_cast<char*>(const_cast<void*>(data)), length, offset,
              [fd](char* p, size_t n, uint64_t at) { return ::pwrite(fd, p, n, static_cast<off_t>(at)); });
}

IoResult ReadAll(int fd, void* buffer, size_t length) {
  return Loop(static_cast<char*>(buffer), length, 0, [fd](char* p, size_t n, uint64_t) { return ::read(fd, p, n); });
}

IoResult ReadAllAt(int fd, void* buffer, size_t length, uint64_t offset) {
  return Loop(static_cast<char*>(buffer), length, offset,
              [fd](char* p, size_t n, uint64_t at) { return ::pread(fd, p, n, static_cast<off_t>(at)); });
}

IoResult ReadAllAtV(int fd, const iovec* parts, size_t count, uint64_t offset) {
  IoResult result;
  std::vector<iovec> left(parts, parts + count);
  size_t first = 0;
  while (first < left.size()) {
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int n = static_cast<int>(std::min<size_t>(left.size() - first, IOV_MAX));
    ssize_t got = ::preadv(fd, left.data() + first, n, static_cast<off_t>(offset + result.done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = errno;
      return result;
    }
    if (got == 0) return result;  // end of file
    result.done += static_cast<size_t>(got);
    // Past the parts filled whole, into the one filled in part.
    for (auto rest = static_cast<size_t>(got); rest > 0; ++first) {
      if (rest < left[first].iov_len) {
        left[first].iov_base = static_cast<char*>(left[first].iov_base) + rest;
        left[first].iov_len -= rest;
        break;
      }
      rest -= left[first].iov_len;
    }
  }
  result.ok = true;
  return result;
}

std::string ErrorText(int error) {
  char text[256] = {};
  // The GNU form: returns the text, which may or may not be in the buffer.
  return ::strerror_r(error, text, sizeof text);
}

} // namespace platform
