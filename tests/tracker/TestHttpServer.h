#pragma once
// A tiny HTTP server for tests: listens on 127.0.0.1 with a port the system picks, answers every
// request with the canned response registered for its path, and records what it received. Each
// connection has its own thread; every loop is bounded by the stop flag and a time limit, and the
// destructor stops and joins everything it started.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct CannedResponse {
  // What happens after `bytes` went out.
  enum class Then {
    Close,    // close the connection
    Stall,    // keep it open and silent until the client leaves or the server stops
    Endless,  // keep sending `filler` until the client leaves or the server stops
  };
  std::string bytes;
  Then then = Then::Close;
  uint32_t delayMs = 0;  // silence before `bytes` go out
  std::string filler = std::string(16384, 'x');
};

struct ReceivedRequest {
  std::string from;                  // the client's address, dotted
  std::string target;                // path and query as sent
  std::vector<std::string> headers;  // raw header lines
  std::string Header(const std::string& name) const;  // value of the first header of that name
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const { return m_port; }
  std::string Url(const std::string& path) const;

  // The answer for a path (the target without its query). Unknown paths get a 404.
  void Set(const std::string& path, CannedResponse response);

  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  // Connections that are open right now.
  int OpenConnections() const { return m_open.load(); }
  // Bytes sent on all connections so far.
  uint64_t BytesSent() const { return m_sent.load(); }
  // Waits up to ms for at least n requests to have arrived.
  bool WaitForRequests(size_t n, uint32_t ms) const;

  void Stop();

  // Helpers for canned answers.
  static CannedResponse Ok(const std::string& body, const std::string& extraHeaders = "");
  static std::string StatusAndHeaders(const std::string& statusLine, const std::string& headers);

 private:
  void AcceptLoop();
  void Serve(int fd, const std::string& from);

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_open{0};
  std::atomic<uint64_t> m_sent{0};
  std::thread m_acceptor;
  mutable std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::map<std::string, CannedResponse> m_responses;
  std::vector<ReceivedRequest> m_requests;
};

// Raw bytes of a gzip member wrapped around a raw deflate stream of `plain`, with optional header
// fields. flags may hold 4 (extra), 8 (name), 16 (comment) and 2 (header CRC); the fields are
// written unless `truncateAfterFlags` is set, which ends the data right after the fixed header.
std::string MakeGzip(const std::string& plain, uint8_t flags = 0, bool truncateAfterFlags = false);
// A zlib stream (with its header) and a raw deflate stream of `plain`.
std::string MakeZlib(const std::string& plain);
std::string MakeRawDeflate(const std::string& plain);

} // namespace testing_support
