#pragma once
// One HTTP GET run synchronously on the calling worker thread, with its response kept: status,
// reason text, headers and body. Another thread may cancel it at any moment. Serves the tracker
// announces and the tracker scrape, and undoes the two content encodings we ask trackers for
// (gzip and deflate).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpClient.h"

class CByteBuffer;

class CHttpRequest {
 public:
  CHttpRequest();
  virtual ~CHttpRequest();
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  // Refused while busy and for a URL that does not start with "http" (in lower case).
  bool SetURL(std::string_view url);
  std::string GetURL() const;
  // Appends "name: value" to the request headers (while not busy).
  void AddHeader(std::string_view name, std::string_view value);
  void SetUserAgent(std::string_view text);

  // Runs the fetch and returns when it has ended: true for a status from 200 to 299. False at
  // once when a fetch is already running on this object.
  bool Execute();

  // The response of the last fetch; nothing while a fetch runs.
  int GetStatusCode() const;
  std::string GetStatusText() const;
  // The value stored under the lower-cased name (repeated headers: name, name_, name__, ...).
  std::string GetHeader(std::string_view name) const;
  // The body, still owned by the request; null when there is none or while busy.
  CByteBuffer* GetBody() const;
  // Undoes the body's content encoding in place: false when busy, without a body, or when the
  // body does not decode.
  bool DecodeBody();

  // Aborts a running fetch from any thread; Execute then returns false with status 0.
  void Cancel();
  // Cancel, then forget URL, request headers and the whole response.
  void Reset();

  // The largest body accepted; a larger one fails the fetch like a broken read.
  void SetMaxBody(uint64_t bytes);

 private:
  mutable std::mutex m_lock;
  std::string m_url;
  std::string m_userAgent;
  std::vector<std::string> m_requestHeaders;  // "name: value" lines in the order added
  bool m_busy = false;
  bool m_cancelled = false;      // Cancel came while this fetch ran
  int m_status = 0;
  std::string m_statusText;
  std::unique_ptr<CByteBuffer> m_body;
  std::map<std::string, std::string> m_responseHeaders;
  platform::HttpClient m_client;
};

// Inflates one gzip member (header fields skipped, trailer not checked) in place. The result may
// be at most six times the compressed data, rounded up to whole KiB; false otherwise or for data
// that is not gzip.
bool InflateGzip(CByteBuffer& buffer);
