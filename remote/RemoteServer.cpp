#include "remote/RemoteServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "remote/HttpServer.h"
#include "remote/RemoteHandler.h"

namespace {

constexpr int kBacklog = 128;

// A listening socket on address:port, or -1. Without SO_REUSEPORT, so a second copy of the
// program cannot share the port (the kernel would split the requests between the two).
int ListenOn(const std::string& address, uint32_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;  // a restart may bind while connections of the last run linger in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

CHttpServer::Limits ServerLimits() {
  CHttpServer::Limits limits;
  limits.request.maxBody = CRpcHandler::kMaxBody;
  // Room for a few bodies of the largest size at once; beyond it uploads wait their turn (503).
  limits.bodyBudget = 3 * CRpcHandler::kMaxBody;
  return limits;
}

} // namespace

CRemoteServer& RemoteServer() {
  static CRemoteServer server;
  return server;
}

CRemoteServer::CRemoteServer() = default;

CRemoteServer::~CRemoteServer() { Stop(); }

bool CRemoteServer::Start(IRemoteHost& host) {
  Stop();
  if (!Settings.Remote.Enable) return false;
  std::string address = Settings.Remote.Address.Get();
  uint32_t port = Settings.Remote.Port;
  if (port == 0 || port > 65535) {
    Log.Message(MSG_ERROR, "Remote control: the port %u in Remote.Port cannot be used.", port);
    return false;
  }
  int fd = ListenOn(address, port);
  if (fd < 0) {
    Log.Message(MSG_ERROR,
                "Remote control: cannot listen on %s port %u: the port is in use or the address is not one of "
                "this machine's (settings Remote.Address and Remote.Port). The web interface and the RPC are off.",
                address.c_str(), port);
    return false;
  }
  m_handler = std::make_unique<CRemoteHandler>(host);
  CRemoteHandler* handler = m_handler.get();
  // The address and Host checks come before the body is read.
  auto admit = [handler](const CRemoteRequest& request) {
    return handler->Admit(request, CRemoteConfig::FromSettings());
  };
  auto handle = [handler](const CRemoteRequest& request) {
    return handler->Handle(request, CRemoteConfig::FromSettings());
  };
  m_server = std::make_unique<CHttpServer>(ServerLimits(), admit, handle);
  if (!m_server->Start(fd)) {
    Log.Message(MSG_ERROR, "Remote control: the server could not start. The web interface and the RPC are off.");
    m_server.reset();
    m_handler.reset();
    return false;
  }
  m_port = static_cast<int>(port);
  bool ipv6 = address.find(':') != std::string::npos;
  std::string shown = address == "0.0.0.0" ? "127.0.0.1" : address == "::" ? "::1" : address;
  m_url = "http://" + (ipv6 || shown.find(':') != std::string::npos ? "[" + shown + "]" : shown) + ":" +
          std::to_string(port) + "/";
  m_listening = true;
  Log.Message(MSG_NOTICE, "Remote control: web interface and RPC at %s (listening on %s port %u).", m_url.c_str(),
              address.c_str(), port);
  return true;
}

void CRemoteServer::Stop() {
  m_server.reset();  // waits for the requests in the handler
  m_handler.reset();
  m_listening = false;
  m_url.clear();
  m_port = 0;
}
