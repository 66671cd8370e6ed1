#pragma once
// Everything the remote control answers, as a function of the request (method, path, headers,
// body, client address) with no socket: the access checks, the RPC at /transmission/rpc and the
// built-in web interface at /. The HTTP server feeds it; tests and the fuzz target call it directly.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "remote/RemoteAccess.h"
#include "remote/RpcHandler.h"

class IRemoteHost;

struct CRemoteRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;

  // The first header of that name (names compare without regard to case); empty when absent.
  std::string Header(const std::string& name, bool* present = nullptr) const;
};

struct CRemoteResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the checks read of the settings, taken once per request.
struct CRemoteConfig {
  std::string whitelist;
  std::string username;
  std::string passwordHash;
  // Without a login nobody gets in, unless the user turned this off on purpose.
  bool requireLogin = true;
  uint32_t freeLogins = 5;  // wrong passwords per address answered at once
  static CRemoteConfig FromSettings();
};

class CRemoteHandler {
 public:
  static constexpr const char* kRpcPath = "/transmission/rpc";
  static constexpr const char* kSessionHeader = "X-Transmission-Session-Id";
  // The web interface sends this with its calls: a refused login then brings its own login form,
  // not the browser's.
  static constexpr const char* kNoPromptHeader = "X-Brindle-No-Prompt";

  explicit CRemoteHandler(IRemoteHost& host);

  // The checks that need no body: whitelist, Host header, the announced body length. A refusal, or
  // status 0 to go on.
  CRemoteResponse Admit(const CRemoteRequest& request, const CRemoteConfig& config) const;
  CRemoteResponse Handle(const CRemoteRequest& request, const CRemoteConfig& config);

  CRemoteAccess& Access() { return m_access; }
  CRpcHandler& Calls() { return m_rpc; }

 private:
  CRemoteResponse Rpc(const CRemoteRequest& request, const CRemoteConfig& config);
  static CRemoteResponse Asset(const CRemoteRequest& request);

  CRemoteAccess m_access;
  CRpcHandler m_rpc;
};
