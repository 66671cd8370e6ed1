/*
 * Reads from and writes to a non-blocking socket, retrying calls that a signal interrupted and
 * reporting a socket that is not ready as EAGAIN. Read returns after one successful recv, while
 * Write keeps sending until everything is out or an error stops it.
 */
#include "remote/TcpStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

CTcpStream::~CTcpStream() {
  if (m_fd >= 0) ::close(m_fd);
}

platform::IoResult CTcpStream::Read(char* buffer, size_t size) {
  platform::IoResult r;
  for (;;) {
    ssize_t n = ::recv(m_fd, buffer, size, 0);
    if (n > 0) {
      r.ok = true;
      r.done = static_cast<size_t>(n);
      return r;
    }
    if (n == 0) return r;  // the end of the stream: error 0
    if (errno == EINTR) continue;
    r.error = errno == EWOULDBLOCK ? EAGAIN : errno;
    return r;
  }
}

platform::IoResult CTcpStream::Write(const char* data, size_t size) {
  platform::IoResult r;
  while (r.done < size) {
    ssize_t n = ::send(m_fd, data + r.done, size - r.done, MSG_NOSIGNAL);
    if (n > 0) {
      r.done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // r.done keeps what was sent before the stop, so a caller can resume from there.
    r.error = n == 0 || errno == EWOULDBLOCK ? EAGAIN : errno;
    return r;
  }
  r.ok = true;
  return r;
}

void CTcpStream::ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
