/*
 * Answers HTTP requests on the loopback address with responses registered by path, and records
 * what each client sent. One thread accepts connections and hands each to a worker thread, which
 * reads the request head, notes it, looks up the response, sends it and then closes, stalls or
 * streams on. The responses, the recorded requests and the list of workers are shared under
 * m_mutex, while the stop flag and the counters are atomic. Waits on sockets are cut into 50 ms
 * polls so that Stop() is noticed soon. The helpers at the end build zlib, raw deflate and gzip
 * bodies, including deliberately broken ones.
 */
#include "TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// No connection of a test lives longer than this, whatever the client does.
constexpr auto kConnectionLimit = std::chrono::seconds(60);
// A request head that reaches this size without its blank line is dropped unanswered.
constexpr size_t kMaxRequestBytes = 64 * 1024;

std::string Lower(std::string s) {
  // The cast matters: tolower() is undefined for negative values, which a plain char above 127 may
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends everything unless the peer goes away, the server stops or the time is up.
bool SendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop, Clock::time_point deadline,
             std::atomic<uint64_t>& sent) {
  while (size > 0) {
    if (stop.load() || Clock::now() > deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, 50);
    if (r < 0) return false;
    if (r == 0) continue;
    // send() may take only part of the data, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
    // test process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    sent += static_cast<uint64_t>(n);
  }
  return true;
}

// windowBits picks the framing: 15 gives a zlib stream with header and checksum, -15 the bare
// deflate data.
std::string Compress(const std::string& plain, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() gives the worst-case size, so a single deflate() call with Z_FINISH can
  // complete; the string is then cut to the bytes written.
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

// Returns the value of the first header with this name, ignoring case and leading blanks. An
// absent header and an empty value both give an empty string.
std::string ReceivedRequest::Header(const std::string& name) const {
  std::string want = Lower(name);
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != want) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

TestHttpServer::TestHttpServer() {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so servers can run side by side; getsockname() then
  // tells which it was.
  addr.sin_port = 0;
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(m_listen, 64) != 0) {
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

// The order matters: the acceptor is joined first, so no worker can be added once the list is
// taken. A second call finds nothing left to join or close, so the destructor may follow an
// explicit Stop().
void TestHttpServer::Stop() {
  m_stop.store(true);
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The workers are moved out and joined without the lock, because Serve() takes m_mutex itself
    // and a join under it could deadlock.
    workers.swap(m_workers);
  }
  for (std::thread& t : workers) t.join();
  if (m_listen >= 0) close(m_listen);
  m_listen = -1;
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void TestHttpServer::Set(const std::string& path, CannedResponse response) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_responses[path] = std::move(response);
}

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_requests;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_requests.size();
}

// n counts all requests since the server started, not since this call, so a test that reuses a
// server has to add the earlier ones.
bool TestHttpServer::WaitForRequests(size_t n, uint32_t ms) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (RequestCount() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TestHttpServer::AcceptLoop() {
  while (!m_stop.load()) {
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> guard(m_mutex);
    // The lambda owns a copy of the address, because text is gone after this round while Serve()
    // holds a reference for its whole run. The descriptor passes to Serve(), which closes it on
    // each way out.
    m_workers.emplace_back([this, fd, address = std::string(text)] { Serve(fd, address); });
  }
}

void TestHttpServer::Serve(int fd, const std::string& from) {
  ++m_open;
  const auto deadline = Clock::now() + kConnectionLimit;
  std::string in;
  size_t end = std::string::npos;
  while (end == std::string::npos && in.size() < kMaxRequestBytes && !m_stop.load() && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // The whole buffer is searched again, since the blank line may be split between two reads.
    end = in.find("\r\n\r\n");
  }
  if (end == std::string::npos) {
    close(fd);
    --m_open;
    return;
  }

  ReceivedRequest request;
  request.from = from;
  size_t lineEnd = in.find("\r\n");
  std::string requestLine = in.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last header's line break is the start of the blank line at end, so pos then passes end and
  // the loop stops. Without headers it does not run at all.
  for (size_t pos = lineEnd + 2; pos < end;) {
    size_t next = in.find("\r\n", pos);
    request.headers.push_back(in.substr(pos, next - pos));
    pos = next + 2;
  }
  std::string path = request.target.substr(0, request.target.find('?'));

  CannedResponse response;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Recorded before anything is sent, so WaitForRequests() also works for responses that stall.
    // The response is copied under the same lock, and a later Set() does not change one already
    // being served.
    m_requests.push_back(request);
    auto it = m_responses.find(path);
    if (it != m_responses.end())
      response = it->second;
    else
      response.bytes = StatusAndHeaders("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n");
  }

  for (auto until = Clock::now() + std::chrono::milliseconds(response.delayMs);
       Clock::now() < until && !m_stop.load();)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool alive = SendAll(fd, response.bytes.data(), response.bytes.size(), m_stop, deadline, m_sent);
  if (alive && response.then == CannedResponse::Then::Stall) {
    while (!m_stop.load() && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r < 0) break;
      if (r == 0) continue;
      char buf[256];
      // Whatever the client still sends is thrown away; the read is there to notice that it has
      // closed.
      if (recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client went away
    }
  } else if (alive && response.then == CannedResponse::Then::Endless) {
    while (SendAll(fd, response.filler.data(), response.filler.size(), m_stop, deadline, m_sent)) {
    }
  }
  close(fd);
  --m_open;
}

// Each extra header must end in its own line break, because Content-Length follows directly.
CannedResponse TestHttpServer::Ok(const std::string& body, const std::string& extraHeaders) {
  CannedResponse r;
  r.bytes = StatusAndHeaders("HTTP/1.1 200 OK",
                             extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
            body;
  return r;
}

std::string TestHttpServer::StatusAndHeaders(const std::string& statusLine, const std::string& headers) {
  // Serve() handles one request per connection, so the client is told not to reuse it.
  return statusLine + "\r\n" + headers + "Connection: close\r\n\r\n";
}

std::string MakeZlib(const std::string& plain) { return Compress(plain, 15); }

std::string MakeRawDeflate(const std::string& plain) { return Compress(plain, -15); }

std::string MakeGzip(const std::string& plain, uint8_t flags, bool truncateAfterFlags) {
  std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
  // Returns the bare 10-byte header, whose flags announce a field that the caller then appends in
  // unfinished form.
  if (truncateAfterFlags) return out;
  // The optional fields must follow in the order extra, name, comment, header CRC, whatever the
  // order of the flag bits. Lengths are given because the literals contain zero bytes: 2 length
  // bytes and 4 of data make 6. The literal is split so that "abcd" is not read as part of the hex
  // escape.
  if (flags & 4) out += std::string("\x04\x00" "abcd", 6);
  if (flags & 8) out += std::string("payload.txt\0", 12);
  if (flags & 16) out += std::string("a comment\0", 10);
  if (flags & 2) out += std::string("\x12\x34", 2);
  out += MakeRawDeflate(plain);
  // The trailer holds the CRC and then the length, both of the uncompressed data and in
  // little-endian order.
  PutLe32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()),
                                           static_cast<uInt>(plain.size()))));
  PutLe32(out, static_cast<uint32_t>(plain.size()));
  return out;
}

} // namespace testing_support
