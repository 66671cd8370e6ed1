/*
 * Fetches one URL on the calling thread by driving a single libcurl easy handle through a multi
 * handle. Get sets the options and passes the handle to Perform, which loops until the transfer
 * ends or the abort flag is seen. Meanwhile libcurl calls OnHeader, OnBody and OnProgress on that
 * same thread, and they reach the response, the size limit and the flag through a Transfer on
 * Get's stack. Another thread steps in through Abort, which uses m_abort and, under m_mutex,
 * m_multi.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <cstring>

#include "platform/Text.h"

namespace platform {

namespace {

struct Transfer {
  HttpResponse* response;
  uint64_t maxBody;
  bool tooLarge = false;
  std::atomic<bool>* abort;
};

// Returning less than the byte count offered is a write error to libcurl. The limit is tested
// before appending, so the body never grows past maxBody: with maxBody 100 and 90 bytes stored, a
// block of 10 is kept and one of 11 ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;  // makes curl fail the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  HttpResponse& r = *t->response;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a redirect or an interim response starts over.
    r.headerLines.clear();
    r.reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found". A
    // status line without a second space leaves it empty.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = Trim(line.substr(sp2 + 1));
  } else if (!line.empty()) {
    // Lines past the first 1000 are dropped, but the full count is still returned, so the transfer
    // goes on.
    if (r.headerLines.size() < 1000) r.headerLines.push_back(line);
  }
  return n;
}

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort->load() ? 1 : 0;
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~GlobalInit() { curl_global_cleanup(); }
};

} // namespace

HttpClient::HttpClient() {
  // A function-local static is set up once, even when several threads construct clients together,
  // and is torn down at program exit.
  static GlobalInit init;
}

HttpClient::~HttpClient() = default;

void HttpClient::Abort() {
  // The flag goes first: if Perform has not published m_multi yet, there is nothing to wake, but
  // its first loop check then sees the flag.
  m_abort.store(true);
  // Wake the fetch out of its wait at once; the progress callback alone would notice the flag
  // only about once a second while the server is silent.
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

int HttpClient::Perform(void* easy) {
  CURL* curl = static_cast<CURL*>(easy);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, curl);
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_multi = multi;
  }
  // Kept as the result when the loop ends on the abort flag.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    if (m_abort.load()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // Stands only if libcurl reports no finished transfer; otherwise that transfer's own result
      // replaces it.
      rc = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    // Withdrawn under the mutex before the cleanup below, so Abort cannot wake a handle that is
    // already destroyed.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_multi = nullptr;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return rc;
}

HttpResponse HttpClient::Get(const std::string& url) {
  HttpResponse response;
  if (m_abort.load()) {
    response.error = "cancelled";
    return response;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error = "cannot create a transfer";
    return response;
  }
  Transfer t{&response, maxBody, false, &m_abort};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The empty string also overrides a proxy named in the environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSec);
  // Less than 1 byte per second over idleTimeoutSec seconds counts as a stalled transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleTimeoutSec);
  // Keeps libcurl from using signals for its timeouts, since signals concern the whole process and
  // not just this thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // An abort during a slow name lookup leaves the resolver thread behind instead of waiting
  // for it, so cancelling stays prompt even then.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // The "host!" prefix makes libcurl read the value as an address or host name, not as an
  // interface name. libcurl copies the string, so the temporary may go.
  if (!localAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + localAddress).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = static_cast<CURLcode>(Perform(curl));
  // The second try starts from an empty response. It is assigned in place, so the pointer held by
  // t stays valid.
  if (rc == CURLE_INTERFACE_FAILED && !localAddress.empty() && !m_abort.load()) {
    // Like peer connections, a local address that cannot be bound is ignored.
    response = HttpResponse();
    errbuf[0] = 0;
    curl_easy_setopt(curl, CURLOPT_INTERFACE, nullptr);
    rc = static_cast<CURLcode>(Perform(curl));
  }
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.complete = true;
  } else {
    // The program's own causes come first, because libcurl reports them just as a failed write or
    // an aborted callback. A body received in part stays in the response, so callers go by
    // complete.
    response.error = t.tooLarge       ? "response body too large"
                     : m_abort.load() ? "cancelled"
                     : errbuf[0]      ? errbuf
                                      : curl_easy_strerror(rc);
  }
  // libcurl refers to this list without copying it, so it is freed only after the last Perform.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

} // namespace platform
