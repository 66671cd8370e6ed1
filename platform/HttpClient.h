#pragma once
// One blocking HTTP GET over libcurl: HTTP/1.1 only (so the status line keeps its reason text), no
// proxy, no automatic decompression, at most 5 http/https redirects, a bound on the body, and an
// abort that another thread may call at any moment. A fetch that has not connected within 30 s or
// receives nothing for 60 s fails.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct HttpResponse {
  bool complete = false;     // the whole response arrived (whatever its status)
  long status = 0;           // HTTP status code of the final response
  std::string reason;        // reason text of its status line
  std::vector<std::string> headerLines;  // its raw header lines without CR LF, status line excluded
  std::string body;
  std::string error;         // why the fetch failed, for logs
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Request settings; set them before Get.
  std::string userAgent;
  std::vector<std::string> headers;  // "Name: value"
  std::string localAddress;          // bind the local end here when not empty and possible
  uint64_t maxBody = 8u << 20;
  long connectTimeoutSec = 30;
  long idleTimeoutSec = 60;

  // Runs the fetch on the calling thread.
  HttpResponse Get(const std::string& url);
  // Makes a running Get end promptly with complete == false. The abort holds for every later Get
  // until ClearAbort, so an abort that comes just before a fetch starts is not lost.
  void Abort();
  void ClearAbort() { m_abort.store(false); }

 private:
  int Perform(void* easy);  // runs one transfer to its end or to an abort; a CURLcode

  std::atomic<bool> m_abort{false};
  std::mutex m_mutex;        // guards m_multi against Abort from another thread
  void* m_multi = nullptr;   // the running Get's multi handle, woken by Abort
};

} // namespace platform
