/*
 * Answers a remote control request in steps: Admit judges the client address, the Host header and
 * the announced body length, then Handle sends the RPC path to Rpc and other paths to Asset. Rpc
 * asks for a login, then the session id, then a POST with a body within the bound, before it
 * passes the body to m_rpc. Asset serves the web files without a login. A refusal is an ordinary
 * response with a status and a line of text.
 */
#include "remote/RemoteHandler.h"

#include <algorithm>
#include <cstdlib>

#include "app/SettingsStore.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "remote/WebAssets.h"

namespace {

CRemoteResponse Refuse(int status, std::string text) {
  CRemoteResponse r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

std::string_view ContentType(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

} // namespace

// The first header with the name wins, whatever its case. present tells an empty header from a
// missing one, as both return an empty string.
std::string CRemoteRequest::Header(const std::string& name, bool* present) const {
  for (const auto& [key, value] : headers)
    if (platform::EqualsNoCase(key, name)) {
      if (present) *present = true;
      return value;
    }
  if (present) *present = false;
  return std::string();
}

CRemoteConfig CRemoteConfig::FromSettings() {
  // A number beyond any use is as good as no delay at all.
  return {Settings.Remote.Whitelist.Get(), Settings.Remote.Username.Get(), Settings.Remote.Password.Get(),
          Settings.Remote.RequireLogin.load(), std::min<uint32_t>(Settings.Remote.FreeLogins.load(), 1000)};
}

// m_access has to be constructed before m_rpc, since its session id is handed over here.
CRemoteHandler::CRemoteHandler(IRemoteHost& host) : m_rpc(host, m_access.SessionId()) {}

CRemoteResponse CRemoteHandler::Admit(const CRemoteRequest& request, const CRemoteConfig& config) const {
  if (!CRemoteAccess::IsWhitelisted(request.remoteAddress, config.whitelist))
    return Refuse(403, "Unauthorized IP address: " + request.remoteAddress +
                           " is not in Brindle's Remote.Whitelist setting.");
  if (!CRemoteAccess::IsHostAllowed(request.Header("Host")))
    return Refuse(421, "Misdirected request: Brindle answers only requests addressed to an IP address, localhost "
                       "or this machine's name.");
  // A body over the bound is refused before it is read.
  std::string length = request.Header("Content-Length");
  // Twelve digits fit in 64 bits, so strtoull cannot overflow; longer text is refused unparsed.
  // The refusal can go out with the body unread, so the connection closes rather than take that
  // body for the next request.
  if (!length.empty() && (length.size() > 12 || std::strtoull(length.c_str(), nullptr, 10) > CRpcHandler::kMaxBody)) {
    CRemoteResponse r = Refuse(413, "The request is too large.");
    r.headers.emplace_back("Connection", "close");
    return r;
  }
  CRemoteResponse go;
  go.status = 0;
  return go;
}

CRemoteResponse CRemoteHandler::Handle(const CRemoteRequest& request, const CRemoteConfig& config) {
  CRemoteResponse admitted = Admit(request, config);
  if (admitted.status != 0) return admitted;
  if (request.path == kRpcPath || request.path == std::string(kRpcPath) + "/") return Rpc(request, config);
  return Asset(request);
}

CRemoteResponse CRemoteHandler::Rpc(const CRemoteRequest& request, const CRemoteConfig& config) {
  bool noPrompt = false;
  // A browser shows its own login box on WWW-Authenticate; a caller that sends kNoPromptHeader,
  // with whatever value, gets the 401 without it.
  request.Header(kNoPromptHeader, &noPrompt);
  auto unauthorized = [&](const std::string& text) {
    CRemoteResponse r = Refuse(401, text);
    if (!noPrompt) r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Brindle\"");
    return r;
  };
  // CheckLogin lets everyone in when the user name is empty, so a required login that is not set
  // up has to be refused before it. With requireLogin off, a user name that is set is still
  // checked.
  if (config.requireLogin && (config.username.empty() || config.passwordHash.empty()))
    return unauthorized("Unauthorized: the remote control has no login yet; set Remote.Username and "
                        "Remote.Password (or turn Remote.RequireLogin off).");
  uint32_t delay = 0;
  switch (m_access.CheckLogin(request.remoteAddress, request.Header("Authorization"), config.username,
                              config.passwordHash, config.freeLogins, delay)) {
    case CRemoteAccess::Login::Ok: break;
    case CRemoteAccess::Login::Busy: {
      CRemoteResponse r = Refuse(503, "Brindle is checking other logins; try again.");
      r.headers.emplace_back("Retry-After", "1");
      return r;
    }
    case CRemoteAccess::Login::Wrong:
      // Only this answer waits: the server keeps serving other requests meanwhile.
      if (delay) platform::SleepMs(delay);
      [[fallthrough]];
    case CRemoteAccess::Login::Missing: return unauthorized("Unauthorized: a user name and password are needed.");
  }
  // Comes after the login, so the id is told to those who passed it. A client without the right id
  // gets 409 with the id in header and text, and can repeat the request with it.
  if (request.Header(kSessionHeader) != m_access.SessionId()) {
    CRemoteResponse r = Refuse(409, std::string("Conflict: repeat the request with the header ") + kSessionHeader +
                                        ": " + m_access.SessionId());
    r.headers.emplace_back(kSessionHeader, m_access.SessionId());
    return r;
  }
  if (request.method != "POST") return Refuse(405, "The RPC takes POST requests.");
  // Measures the body itself, as Admit saw just the announced length, which may be absent.
  if (request.body.size() > CRpcHandler::kMaxBody) return Refuse(413, "The request is too large.");
  CRemoteResponse r;
  r.contentType = "application/json; charset=utf-8";
  r.body = m_rpc.Call(request.body);
  r.headers.emplace_back(kSessionHeader, m_access.SessionId());
  return r;
}

CRemoteResponse CRemoteHandler::Asset(const CRemoteRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return Refuse(405, "Only GET is served here.");
  std::string path = request.path;
  if (path == "/" || path == "/transmission/web" || path == "/transmission/web/") path = "/index.html";
  for (const CWebAsset& asset : WebAssets()) {
    if (asset.path != path) continue;
    CRemoteResponse r;
    r.contentType = ContentType(path);
    // A HEAD request gets the full body here too; HttpResponseText can leave it out and keep its
    // length.
    r.body.assign(asset.data, asset.size);
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                           "connect-src 'self'; frame-ancestors 'none'");
    return r;
  }
  return Refuse(404, "Not found.");
}
