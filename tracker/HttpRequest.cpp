/*
 * Runs a blocking GET and holds its result for the caller to read afterwards. Execute marks the
 * object busy and copies the inputs under the lock, fetches without the lock, then locks again to
 * publish the result. The busy flag, not the lock, keeps the client's settings stable during the
 * fetch, and because of it the setters refuse and the response getters return nothing meanwhile.
 * Decoding is a separate step, called once after Execute and before the body is parsed.
 */
#include "tracker/HttpRequest.h"

#include <arpa/inet.h>
#include <zlib.h>

#include "app/SettingsStore.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "platform/Text.h"

CHttpRequest::CHttpRequest()
    : m_userAgent(CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get())) {}

CHttpRequest::~CHttpRequest() = default;

bool CHttpRequest::SetURL(std::string_view url) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_busy || url.substr(0, 4) != "http") return false;
  m_url = url;
  return true;
}

std::string CHttpRequest::GetURL() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_url;
}

void CHttpRequest::AddHeader(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_busy) return;
  m_requestHeaders.push_back(std::string(name) + ": " + std::string(value));
}

void CHttpRequest::SetUserAgent(std::string_view text) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_busy) m_userAgent = text;
}

void CHttpRequest::SetMaxBody(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_busy) m_client.maxBody = bytes;  // the client reads it only while a fetch runs
}

bool CHttpRequest::Execute() {
  std::string url, bindTo;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_busy) return false;
    m_busy = true;
    m_cancelled = false;
    m_client.ClearAbort();  // an abort left from an earlier fetch must not end this one
    m_status = 0;
    m_statusText.clear();
    m_responseHeaders.clear();
    m_body.reset();
    url = m_url;
    m_client.userAgent = m_userAgent;
    m_client.headers = m_requestHeaders;
    bindTo = Settings.COption.O1.Get();
  }
  // Trackers learn our address from the connection itself, so the request leaves from the
  // address peer connections use.
  sockaddr_in local{};
  if (!bindTo.empty() && CNetwork::Resolve(bindTo, 0, local, true) && local.sin_addr.s_addr != 0) {
    char dotted[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
    m_client.localAddress = dotted;
  } else {
    m_client.localAddress.clear();
  }

  // The lock must stay free here, since Cancel needs it to reach the client.
  platform::HttpResponse response = m_client.Get(url);

  // A response without a reason text, or without any header line, counts as failed.
  int status = 0;
  std::map<std::string, std::string> headers;
  std::unique_ptr<CByteBuffer> body;
  std::string statusText = platform::SystemBytesToUtf8(response.reason);
  if (response.complete && !statusText.empty() && !response.headerLines.empty()) {
    for (const std::string& line : response.headerLines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      // Lower-casing lets GetHeader match in any case: "Content-Encoding: gzip" is stored as
      // "content-encoding" with the value "gzip".
      std::string name = platform::ToLowerAscii(platform::Trim(platform::SystemBytesToUtf8(line.substr(0, colon))));
      while (headers.count(name)) name += '_';
      headers[name] = platform::Trim(platform::SystemBytesToUtf8(line.substr(colon + 1)));
    }
    body = std::make_unique<CByteBuffer>();
    if (body->Add(response.body) == response.body.size())
      status = static_cast<int>(response.status);
    else
      body.reset();  // out of memory: as good as a broken read
  }
  response.body.clear();
  response.body.shrink_to_fit();

  std::lock_guard<std::mutex> guard(m_lock);
  m_busy = false;
  // A cancel that came after the last byte still discards the result. The fields were emptied at
  // the start, so the getters then report status 0 and no body.
  if (m_cancelled || status == 0) return false;
  m_status = status;
  m_statusText = std::move(statusText);
  m_responseHeaders = std::move(headers);
  m_body = std::move(body);
  return m_status >= 200 && m_status <= 299;
}

int CHttpRequest::GetStatusCode() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_busy ? 0 : m_status;
}

std::string CHttpRequest::GetStatusText() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_busy ? std::string() : m_statusText;
}

std::string CHttpRequest::GetHeader(std::string_view name) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_busy) return {};
  auto it = m_responseHeaders.find(platform::ToLowerAscii(name));
  return it == m_responseHeaders.end() ? std::string() : it->second;
}

// The lock covers only the lookup: the body is destroyed by the next Execute or Reset, so the
// caller must not use the pointer across either.
CByteBuffer* CHttpRequest::GetBody() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_busy ? nullptr : m_body.get();
}

bool CHttpRequest::DecodeBody() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_busy || !m_body) return false;
  // No header means a plain body, and an encoding other than the two below also leaves it
  // untouched and returns true. The header stays after decoding, so a second call would try to
  // decode data that is already plain.
  auto it = m_responseHeaders.find("content-encoding");
  if (it == m_responseHeaders.end()) return true;
  if (platform::EqualsNoCase(it->second, "deflate")) return m_body->Uncompress();
  if (platform::EqualsNoCase(it->second, "gzip")) return InflateGzip(*m_body);
  return true;
}

void CHttpRequest::Cancel() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_busy) return;
  m_cancelled = true;
  m_client.Abort();  // holds until the next Execute clears it, so it cannot be missed
}

void CHttpRequest::Reset() {
  // Cancel takes the same non-recursive lock, so it has to run before the guard. A fetch still
  // running works on its own copy of the URL and publishes nothing.
  Cancel();
  std::lock_guard<std::mutex> guard(m_lock);
  m_url.clear();
  m_requestHeaders.clear();
  m_status = 0;
  m_statusText.clear();
  m_responseHeaders.clear();
  m_body.reset();
}

// The input is replaced only after a complete inflate, so a rejected buffer keeps its bytes. Each
// header step keeps pos <= size, so size - pos cannot wrap around.
bool InflateGzip(CByteBuffer& buffer) {
  const uint8_t* p = buffer.Data();
  size_t size = buffer.Length();
  if (size < 10 || p[0] != 31 || p[1] != 139 || p[2] != 8) return false;
  const uint8_t flags = p[3];
  size_t pos = 10;

  if (flags & 4) {  // extra field: 16-bit little-endian length, then the field
    if (size - pos < 2) return false;
    size_t extra = p[pos] | (size_t{p[pos + 1]} << 8);
    pos += 2;
    if (size - pos < extra) return false;
    pos += extra;
  }
  for (uint8_t zeroEnded : {uint8_t{8}, uint8_t{16}}) {  // file name, then comment
    if (!(flags & zeroEnded)) continue;
    while (pos < size && p[pos] != 0) ++pos;
    if (pos == size) return false;
    ++pos;
  }
  if (flags & 2) {  // header CRC
    if (size - pos < 2) return false;
    pos += 2;
  }
  if (size - pos <= 8) return false;
  const size_t compressed = size - pos - 8;  // the trailer (CRC-32, size) is not checked

  // A bomb stops at six times the compressed size.
  const uint64_t limit = (uint64_t{compressed} * 6 + 1023) / 1024 * 1024;
  // For example, 1000 compressed bytes allow 6000, rounded up to 6144. The limit must fit zlib's
  // 32-bit counters, or the casts below would cut it.
  if (limit > UINT32_MAX) return false;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[limit]);
  if (!out) return false;

  z_stream zs{};
  // Negative window bits select raw deflate data without a zlib header; the gzip header has
  // already been skipped.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(p + pos);
  zs.avail_in = static_cast<uInt>(compressed);
  zs.next_out = out.get();
  zs.avail_out = static_cast<uInt>(limit);
  int rc = inflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  inflateEnd(&zs);
  // With Z_FINISH in a single call, output that does not fit the limit ends in another code and is
  // refused here, as is cut-off input.
  if (rc != Z_STREAM_END) return false;

  buffer.Clear();
  return buffer.Add(out.get(), produced) == produced;
}
