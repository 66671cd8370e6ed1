/*
 * Runs one TCP connection over a non-blocking socket: ConnectTo, AcceptFrom or AttachTo gives the
 * link its descriptor, ServiceEvents turns recorded events into handler calls, and Close gives the
 * descriptor and buffers back. Received bytes collect in m_input until a subclass or ReadHeaders
 * consumes them, and bytes to send wait in m_output until the socket takes them. Two flags shared
 * with the event set, m_readDrained and m_watchWrite, spare system calls that could bring nothing
 * new. The URL helpers at the end work on plain strings and use no link state.
 */
#include "net/NetLink.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "net/NetEventSet.h"
#include "net/Network.h"
#include "platform/SocketPoll.h"
#include "platform/Text.h"
#include "platform/Tick.h"

using platform::SocketPoll;

namespace {

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Requests and their answers are small messages that each wait for the other side: held back
// until the previous segment is acknowledged, every short message would cost a delayed ACK.
void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

CNetTotals& CNetLink::Totals() {
  static CNetTotals totals;
  return totals;
}

// Virtual dispatch no longer reaches a subclass here, so a subclass with cleanup of its own in
// Close must call it from its own destructor.
CNetLink::~CNetLink() { CNetLink::Close(); }

bool CNetLink::ConnectTo(const sockaddr_in& address) {
  return ConnectTo(address.sin_addr, ntohs(address.sin_port));
}

bool CNetLink::ConnectTo(in_addr address, uint16_t port) {
  if (m_socket >= 0 || port == 0 || address.s_addr == INADDR_ANY) return false;

  m_address = sockaddr_in{};
  m_address.sin_family = AF_INET;
  m_address.sin_port = htons(port);
  m_address.sin_addr = address;
  m_host = DottedText(address);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SetNoDelay(fd);

  std::string local = Settings.COption.O1.Get();
  // The local address is optional. Port 0 lets the kernel choose one, unless the setting's text
  // names a port itself.
  if (!local.empty()) {
    sockaddr_in bindAddress;
    if (CNetwork::Resolve(local, 0, bindAddress, true) && bindAddress.sin_addr.s_addr != 0) {
      // A bind that fails leaves the connection on the default interface.
      ::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress);  // NOLINT(bugprone-unused-return-value)
    }
  }

  // EINPROGRESS is the normal result on a non-blocking socket; the outcome then arrives as an
  // event and is read in ServiceEvents.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0 && errno != EINPROGRESS) {
    Log.Message(MSG_DEBUG, "connect() error 0x%x", errno);
    ::close(fd);
    return false;
  }

  m_socket = fd;
  NewBuffers();
  m_outgoing = true;
  // Stays false even if connect succeeded at once: together with m_outgoing it makes WantsWrite
  // true, and the write event then completes the connect in ServiceEvents.
  m_connected = false;
  m_connectTime = platform::TickCount();
  Totals().connectsOut++;
  return true;
}

void CNetLink::AcceptFrom(int socket, const sockaddr_in& address) {
  // The qualified call closes the old socket without running a subclass's Close override.
  if (m_socket >= 0) CNetLink::Close();
  m_address = address;
  m_host = DottedText(address.sin_addr);
  m_socket = socket;
  NewBuffers();
  m_outgoing = false;
  m_connected = true;
  m_connectTime = platform::TickCount();
  m_inMeter.lastActivity = m_outMeter.lastActivity = m_connectTime;
  SetNonBlocking(socket);
  SetNoDelay(socket);
  Totals().connectsIn++;
}

// Neither connectsIn nor connectsOut is raised here, since the call that first opened the socket
// has counted it. The traffic meters are not carried over: the other link's are cleared and this
// link's only get a new activity time.
void CNetLink::AttachTo(CNetLink& other) {
  if (&other == this) return;
  if (m_socket >= 0) CNetLink::Close();
  // The socket leaves the other owner's event set before anyone else watches it.
  if (other.m_eventSet) other.m_eventSet->Leave(other);

  m_address = other.m_address;
  m_host = other.m_host;
  m_socket = std::exchange(other.m_socket, -1);
  m_outgoing = other.m_outgoing;
  m_connected = other.m_connected;
  m_connectTime = other.m_connectTime;
  m_input = std::move(other.m_input);
  m_output = std::move(other.m_output);
  m_userAgent = other.m_userAgent;
  // Events already recorded for the socket move along, because the poll reports readiness once and
  // would not repeat them for the new owner.
  m_pending = std::exchange(other.m_pending, 0);
  m_readDrained = false;  // what arrived since the other link's last read is read by the next pass
  m_bufferFailed = false;

  uint32_t now = platform::TickCount();
  m_inMeter.lastActivity = m_outMeter.lastActivity = now;
  other.m_connected = false;
  other.m_inMeter.Clear();
  other.m_outMeter.Clear();
}

void CNetLink::Close() {
  // Must come before the descriptor is closed: Leave still needs its number to unwatch it, and the
  // kernel may give a closed number to another socket at once. Calling Close again on a closed
  // link does nothing more.
  if (m_eventSet) m_eventSet->Leave(*this);
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  m_output.reset();
  m_input.reset();
  m_connected = false;
  m_pending = 0;
}

void CNetLink::NewBuffers() {
  m_input = std::make_unique<CByteBuffer>();
  m_output = std::make_unique<CByteBuffer>();
  m_pending = 0;
  m_readDrained = false;
  m_bufferFailed = false;
}

// Reading SO_ERROR also clears it, so one failure is returned by one call only. If the query
// itself fails, its errno stands in for the error.
int CNetLink::TakeSocketError() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

bool CNetLink::WantsWrite() const {
  if (m_socket < 0) return false;
  // An outgoing link that is still connecting wants write events even with nothing queued, since
  // that is how the end of the connect is reported. An accepted link wants them only while output
  // waits.
  return (m_outgoing && !m_connected) || (m_output && !m_output->IsEmpty());
}

void CNetLink::SyncWatch() {
  // Rewatch updates m_watchWrite only when the poll accepted the change, so a failed attempt is
  // tried again at the next call.
  if (m_eventSet && WantsWrite() != m_watchWrite) m_eventSet->Rewatch(*this);
}

bool CNetLink::ServiceEvents() {
  // A link without a socket still gets its OnRun, so a subclass can do timed work between
  // connections.
  if (m_socket < 0) return OnRun();

  // Taken and cleared in one step; the rest of the pass decides from this local copy, and events
  // delivered later wait for the next pass.
  uint32_t events = std::exchange(m_pending, 0);

  if (m_outgoing && !m_connected && (events & (SocketPoll::kWrite | SocketPoll::kClose))) {
    // The connect has ended one way or the other.
    int error = TakeSocketError();
    // A close event without a write event counts as a failed connect even when the socket holds no
    // error code.
    if (error != 0 || !(events & SocketPoll::kWrite)) {
      OnDropped(true);
      return false;
    }
    m_connected = true;
    m_connectTime = m_inMeter.lastActivity = m_outMeter.lastActivity = platform::TickCount();
    if (!OnConnected()) return false;
  }

  bool closing = (events & SocketPoll::kClose) != 0;
  // Worked out before the handlers run, because a send or receive can consume the socket's pending
  // error.
  bool closeError = closing && ((events & SocketPoll::kError) || TakeSocketError() != 0);

  // When a handler returns false the link may already be destroyed, so the early returns below
  // touch no member, not even to reset this flag.
  m_busy = true;
  // Queued output leaves before new input is processed.
  if (!OnWrite()) return false;
  if (!OnRead()) return false;

  // Checked only after OnRead has returned, because the base OnRead reports a failed allocation
  // through this flag and still returns true.
  if (m_bufferFailed) {
    OnDropped(true);
    return false;
  }
  if (closing) {
    OnDropped(closeError);
    return false;
  }

  if (!OnRun()) return false;
  m_busy = false;
  return true;
}

bool CNetLink::OnRead() {
  if (m_socket < 0) return false;
  if (m_eventSet && m_readDrained) return true;  // nothing arrived since the socket was drained

  uint32_t now = platform::TickCount();
  uint64_t received = 0;
  m_readDrained = false;
  // Stops at whichever limit comes first. With m_readCap at 100000 and full reads, the first call
  // asks for 65536 bytes and the second for 34464. Leaving through a limit keeps m_readDrained
  // false, so the next pass reads on without waiting for an event.
  while (m_input->Length() < kInputLimit && (m_readCap == 0 || received < m_readCap)) {
    // Straight into the buffer's free tail: no copy, and one call takes what a fast peer sent.
    size_t want = std::min<size_t>(kReadBlock, kInputLimit - m_input->Length());
    if (m_readCap != 0) want = std::min<uint64_t>(want, m_readCap - received);
    if (!m_input->EnsureFree(static_cast<uint32_t>(want))) {
      m_bufferFailed = true;
      break;
    }
    ssize_t n = ::recv(m_socket, m_input->Tail(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Would block, closed or failed: nothing more until the next event. The end of the stream
      // is noticed through the close event.
      m_readDrained = true;
      break;
    }
    m_input->Extend(static_cast<uint32_t>(n));
    m_inMeter.lastActivity = now;
    received += static_cast<uint64_t>(n);
  }
  if (received) {
    m_inMeter.Feed(static_cast<uint32_t>(received), now);
    m_inMeter.total += received;
    Totals().bytesIn += received;
  }
  return true;
}

// Makes one receive and leaves m_input alone. Neither m_readCap nor kInputLimit applies here, so
// the caller limits the amount through the sizes of the vectors.
size_t CNetLink::ReceiveInto(const iovec* vectors, int count) {
  if (m_socket < 0) return 0;
  msghdr message{};
  // recvmsg fills the memory the vectors point to, not the array itself; the cast is needed
  // because msg_iov is declared non-const.
  message.msg_iov = const_cast<iovec*>(vectors);
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    n = ::recvmsg(m_socket, &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    m_readDrained = true;
    return 0;
  }
  const uint32_t now = platform::TickCount();
  m_inMeter.lastActivity = now;
  m_inMeter.Feed(static_cast<uint32_t>(n), now);
  m_inMeter.total += static_cast<uint64_t>(n);
  Totals().bytesIn += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

bool CNetLink::OnWrite() {
  if (m_socket < 0) return false;
  if (m_output->IsEmpty()) {
    // Needed with nothing to send too: once a connect has finished, the write interest it required
    // is dropped here.
    SyncWatch();
    return true;
  }

  uint32_t length = m_output->Length();
  uint32_t sent = 0;
  while (sent < length) {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t n = ::send(m_socket, m_output->Data() + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<uint32_t>(n);
  }
  if (sent) {
    // If 10000 bytes were queued and the kernel took 4000, the other 6000 stay at the front and
    // SyncWatch keeps asking for write events.
    m_output->Remove(sent);
    uint32_t now = platform::TickCount();
    m_outMeter.lastActivity = now;
    m_outMeter.Feed(sent, now);
    m_outMeter.total += sent;
    Totals().bytesOut += sent;
  }
  SyncWatch();
  return true;
}

void CNetLink::MeasureRates() {
  uint32_t now = platform::TickCount();
  m_inMeter.Measure(now);
  m_outMeter.Measure(now);
}

bool CNetLink::ReadHeaders() {
  std::string line;
  // m_input is tested on each round because a header handler may close the link, which drops the
  // buffer.
  while (m_input && m_input->ReadLine(line)) {
    if (platform::CharCount(line) > kMaxHeaderLine) line = "#LINE_TOO_LONG#";

    if (line.empty()) {
      m_headerName.clear();
      return OnHeadersComplete();
    }

    if (line[0] == ' ' || line[0] == '\t') {
      if (!m_headerName.empty()) {
        std::string value = platform::Trim(line);
        // A continuation is not joined to the earlier text: "Name: a" followed by " b" gives two
        // calls for Name, first with "a", then with "b".
        if (!value.empty() && !OnHeaderLine(m_headerName, value)) return false;
      }
      continue;
    }

    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t position = platform::CharCount(std::string_view(line).substr(0, colon));
    if (position < 2 || position > 63) continue;
    m_headerName = line.substr(0, colon);
    std::string value = platform::Trim(std::string_view(line).substr(colon + 1));
    if (!value.empty() && !OnHeaderLine(m_headerName, value)) return false;
  }
  // Sends what the handlers queued right away instead of at the next pass. It is harmless if one
  // of them closed the link, as OnWrite checks the socket first.
  OnWrite();
  return true;
}

bool CNetLink::OnHeaderLine(const std::string& name, const std::string& value) {
  if (platform::EqualsNoCase(name, "User-Agent")) {
    m_userAgent = value;
  } else if (platform::EqualsNoCase(name, "Remote-IP")) {
    Network.AcceptRemoteIP(value);
  }
  // Unknown names are accepted, so a subclass can pass on whatever it does not handle; false would
  // stop ReadHeaders.
  return true;
}

// Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes %C3%A9. A space becomes
// %20 and a plus %2B, which keeps UrlDecode from turning a real plus into a space.
std::string CNetLink::UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  static const std::string_view kEscaped = "<>\"#%{}|\\^~[]+?&@=:,";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b >= 128 || kEscaped.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Decoding ends at the first bad escape and keeps what came before it: "ab%zz" gives "ab". An
// escaped zero byte ends it too, so no escape can put a NUL in the result.
std::string CNetLink::UrlDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) break;  // fewer than two characters follow
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) break;
      int value = high * 16 + low;
      if (value == 0) break;
      bytes += static_cast<char>(value);
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // The bytes are UTF-8; any that are not read as the system code page, as everywhere else.
  return platform::SystemBytesToUtf8(bytes);
}
