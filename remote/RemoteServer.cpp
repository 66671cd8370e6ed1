#include "remote/RemoteServer.h"

#include <httplib.h>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "remote/RemoteHandler.h"

namespace {

constexpr size_t kThreads = 4;
constexpr time_t kTimeoutSec = 10;

CRemoteRequest ToRequest(const httplib::Request& req) {
  CRemoteRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  r.body = req.body;
  r.remoteAddress = req.remote_addr;
  return r;
}

void ToResponse(const CRemoteResponse& from, httplib::Response& res) {
  res.status = from.status;
  for (const auto& [name, value] : from.headers) res.set_header(name, value);
  res.set_content(from.body, from.contentType);
}

} // namespace

struct CRemoteServer::Impl {
  httplib::Server server;
};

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
  m_impl = std::make_unique<Impl>();
  m_handler = std::make_unique<CRemoteHandler>(host);
  httplib::Server& server = m_impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_payload_max_length(CRpcHandler::kMaxBody);
  server.set_read_timeout(kTimeoutSec, 0);
  server.set_write_timeout(kTimeoutSec, 0);
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);  // headers and body go out as separate writes
  CRemoteHandler* handler = m_handler.get();
  // The address and Host checks come before the body is read.
  server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    CRemoteResponse refused = handler->Admit(ToRequest(req), CRemoteConfig::FromSettings());
    if (refused.status == 0) return httplib::Server::HandlerResponse::Unhandled;
    ToResponse(refused, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [handler](const httplib::Request& req, httplib::Response& res) {
    ToResponse(handler->Handle(ToRequest(req), CRemoteConfig::FromSettings()), res);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);

  bool ipv6 = address.find(':') != std::string::npos;
  if (ipv6) server.set_address_family(AF_INET6);
  if (!server.bind_to_port(address, static_cast<int>(port))) {
    Log.Message(MSG_ERROR,
                "Remote control: cannot listen on %s port %u: the port is in use or the address is not one of "
                "this machine's (settings Remote.Address and Remote.Port). The web interface and the RPC are off.",
                address.c_str(), port);
    m_handler.reset();
    m_impl.reset();
    return false;
  }
  m_port = static_cast<int>(port);
  std::string shown = address == "0.0.0.0" ? "127.0.0.1" : address == "::" ? "::1" : address;
  m_url = "http://" + (ipv6 || shown.find(':') != std::string::npos ? "[" + shown + "]" : shown) + ":" +
          std::to_string(port) + "/";
  m_thread = std::thread([this] { m_impl->server.listen_after_bind(); });
  m_listening = true;
  Log.Message(MSG_NOTICE, "Remote control: web interface and RPC at %s (listening on %s port %u).", m_url.c_str(),
              address.c_str(), port);
  return true;
}

void CRemoteServer::Stop() {
  if (m_impl) m_impl->server.stop();
  if (m_thread.joinable()) m_thread.join();
  m_impl.reset();
  m_handler.reset();
  m_listening = false;
  m_url.clear();
  m_port = 0;
}
