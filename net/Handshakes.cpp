#include "net/Handshakes.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "net/Network.h"
#include "platform/Tick.h"

CHandshakes Handshakes;

namespace {

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool StartsWith(const std::string& line, const char* word) { return line.rfind(word, 0) == 0; }

} // namespace

CHandshake::CHandshake(int socket, const sockaddr_in& address) {
  AcceptFrom(socket, address);
  Log.MessageRes(MSG_INFO, 65182, m_host, ntohs(address.sin_port));
}

bool CHandshake::OnRun() {
  return platform::TickElapsed(platform::TickCount(), m_connectTime) <= Settings.Connection.TimeoutHandshake;
}

bool CHandshake::OnRead() {
  if (!CNetLink::OnRead()) return false;

  for (;;) {
    if (m_input->Length() < 7) return true;

    const CIncomingProtocol& protocol = Handshakes.m_protocol;  // the section is held
    if (protocol.matches && m_input->Length() >= protocol.headerLength &&
        protocol.matches(m_input->Data(), m_input->Length())) {
      // The new peer session takes the connection over; when it could not be made, the
      // connection closes with this object.
      protocol.takeOver(*this);
      return false;
    }

    std::string line;
    if (!m_input->ReadLine(line, true)) return m_input->Length() < kMaxFirstLine;
    if (line.empty()) {
      m_input->ReadLine(line);  // a stray empty line: take it and look again
      continue;
    }

    Log.Message(MSG_DEBUG, "%s: HANDSHAKE: %s", m_host.c_str(), line.c_str());
    // Requests for web pages or HTTP uploads are closed: this program serves neither.
    if (!StartsWith(line, "GET") && !StartsWith(line, "HEAD")) Log.MessageRes(MSG_ERROR, 65186, m_host);
    return false;
  }
}

CHandshakes::~CHandshakes() { Stop(); }

bool CHandshakes::Listen() {
  std::lock_guard<std::recursive_mutex> guard(m_section);
  if (m_listen >= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port that was ours a moment ago (connections in TIME_WAIT) may be bound again at once.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in own = Network.GetPublicAddress();
  sockaddr_in bindAddress = own;
  bindAddress.sin_family = AF_INET;
  if (!Settings.COption.O3) bindAddress.sin_addr.s_addr = INADDR_ANY;

  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) == 0) {
      bound = true;
      break;
    }
    Log.MessageRes(MSG_ERROR, 65177, DottedText(bindAddress.sin_addr), ntohs(bindAddress.sin_port));
    if (attempt == 0 && bindAddress.sin_addr.s_addr != INADDR_ANY) {
      bindAddress.sin_addr.s_addr = INADDR_ANY;
    } else {
      bindAddress.sin_port = htons(CNetwork::GetRandomPort());
      own.sin_port = bindAddress.sin_port;
      Network.SetPublicAddress(own);
    }
  }

  if (own.sin_addr.s_addr == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      own.sin_addr = local.sin_addr;
      own.sin_port = local.sin_port;
      Network.SetPublicAddress(own);
    }
  }

  m_listen = fd;
  if (bound) {
    Log.MessageRes(MSG_INFO, 65178, DottedText(own.sin_addr), ntohs(own.sin_port));
    // An unbound socket would be given some free port by listen(): without a bind nothing listens.
    if (::listen(fd, kBacklog) == 0 && m_events.WatchPlain(fd)) m_listening = true;
  }
  m_thread.Start([this] { Run(); });
  return true;
}

void CHandshakes::Stop() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_section);
    if (m_listen >= 0) {
      m_events.UnwatchPlain(m_listen);
      ::close(m_listen);
      m_listen = -1;
    }
    m_listening = false;
  }
  m_events.Wake();
  if (!m_thread.WaitOrAbandon(kStopPolls)) {
    Log.Message(MSG_DEBUG, "WARNING: Terminating %s thread.", "CHandshakes");
    platform::SleepMs(100);
  }
  std::lock_guard<std::recursive_mutex> guard(m_section);
  m_accepted = 0;
  m_firstAccepted = 0;
  m_handshakes.clear();
}

size_t CHandshakes::GetPendingCount() {
  std::lock_guard<std::recursive_mutex> guard(m_section);
  return m_handshakes.size();
}

void CHandshakes::SetIncomingProtocol(CIncomingProtocol protocol) {
  std::lock_guard<std::recursive_mutex> guard(m_section);
  m_protocol = std::move(protocol);
}

void CHandshakes::Run() {
  std::vector<CNetEventSet::Ready> ready;
  for (;;) {
    ready.clear();
    m_events.Wait(kWaitMs, ready);
    std::lock_guard<std::recursive_mutex> guard(m_section);
    if (m_listen < 0) return;  // stopped; an abandoned thread touches nothing more
    m_events.Deliver(ready);
    AcceptPending();
    ServiceHandshakes();
    AcceptPending();
    if (m_accepted > 0 && m_firstAccepted == 0) m_firstAccepted = static_cast<int64_t>(std::time(nullptr));
  }
}

void CHandshakes::AcceptPending() {
  if (!m_listening) return;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none pending (or out of descriptors: the next turn tries again)
    }
    ++m_accepted;
    if (length < sizeof from || from.sin_family != AF_INET) {
      ::close(fd);
      continue;
    }
    auto handshake = std::make_unique<CHandshake>(fd, from);
    if (!m_events.Join(*handshake)) continue;  // destroying it closes the socket
    m_handshakes.push_back(std::move(handshake));
  }
}

void CHandshakes::ServiceHandshakes() {
  // A handshake that identified itself has handed its socket over or closes with its object.
  for (size_t i = 0; i < m_handshakes.size();) {
    if (m_handshakes[i]->ServiceEvents()) {
      ++i;
    } else {
      m_handshakes.erase(m_handshakes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}
