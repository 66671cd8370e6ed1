// The bytes a client sends on one connection of the remote control, through the whole server path
// but the sockets: the connection (a stream in memory here), the admission check and the handler.
// The first byte chooses how the bytes are split into reads. Whatever they are, the answers
// written are well-formed HTTP, with at most one final answer per request head plus one refusal,
// no body is held past its bounds, the connection ends and gives its share of the body budget back.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "StandInHost.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "remote/HttpConnection.h"
#include "remote/RemoteHandler.h"

namespace {


// Hands out the input a piece at a time, with "nothing yet" between pieces, then its end; keeps
// what is written.
class MemoryStream : public IRemoteStream {
 public:
  MemoryStream(std::string_view input, size_t step) : m_input(input), m_step(step) {}
  platform::IoResult Read(char* buffer, size_t size) override {
    platform::IoResult r;
    if (m_pos >= m_input.size()) return r;
    if ((m_pause = !m_pause)) {
      r.error = EAGAIN;
      return r;
    }
    r.done = std::min({size, m_step, m_input.size() - m_pos});
    std::copy_n(m_input.data() + m_pos, r.done, buffer);
    m_pos += r.done;
    r.ok = true;
    return r;
  }
  platform::IoResult Write(const char* data, size_t size) override {
    FUZZ_CHECK(!m_shut);
    output.append(data, size);
    platform::IoResult r;
    r.ok = true;
    r.done = size;
    return r;
  }
  void ShutdownWrite() override { m_shut = true; }
  int Fd() const override { return -1; }

  std::string output;

 private:
  std::string_view m_input;
  size_t m_step;
  size_t m_pos = 0;
  bool m_pause = false;
  bool m_shut = false;
};

// Checks the answers one by one; how many final ones there were.
int CheckAnswers(std::string_view out) {
  int finals = 0;
  while (!out.empty()) {
    FUZZ_CHECK(out.substr(0, 9) == "HTTP/1.1 ");
    size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    int status = std::atoi(std::string(out.substr(9, 3)).c_str());
    std::string_view head = out.substr(0, end);
    size_t body = 0;
    if (status != 100) {
      ++finals;
      size_t at = head.find("\r\nContent-Length: ");
      FUZZ_CHECK(at != std::string_view::npos);
      body = std::strtoul(std::string(head.substr(at + 18, 12)).c_str(), nullptr, 10);
    } else {
      FUZZ_CHECK(head == "HTTP/1.1 100 Continue");
    }
    FUZZ_CHECK(out.size() >= end + 4);
    out.remove_prefix(end + 4);
    // A HEAD answer has its length without its body; the next answer then starts at once.
    if (out.size() >= body && (out.size() == body || out.substr(body, 9) == "HTTP/1.1 ")) out.remove_prefix(body);
  }
  return finals;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ScratchRoot();
  static CStandInHost host;
  static CRemoteHandler handler(host);
  static const CRemoteConfig config{"127.0.0.1,::1", "", ""};

  CHttpRequestReader::Limits limits;
  limits.maxLine = 512;
  limits.maxHeadBytes = 2048;
  limits.maxHeaders = 16;
  limits.maxBody = 8192;
  CHttpBodyBudget budget;
  budget.limit = 6000;
  auto stream = std::make_unique<MemoryStream>(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 128);
  MemoryStream& memory = *stream;
  int heads = 0;
  {
    CHttpConnection connection(std::move(stream), "127.0.0.1", limits, CHttpConnection::Timeouts(), budget, 0);
    auto admit = [&heads](const CRemoteRequest& r) {
      ++heads;
      return handler.Admit(r, config);
    };
    uint32_t now = 0;
    bool closed = false;
    for (int turn = 0; turn < 100000 && !closed; ++turn) {
      now += 50;
      switch (connection.Pump(now, admit)) {
        case CHttpConnection::Step::Dispatch: {
          CRemoteRequest request = connection.TakeRequest();
          FUZZ_CHECK(request.remoteAddress == "127.0.0.1");
          FUZZ_CHECK(request.body.size() <= limits.maxBody);
          FUZZ_CHECK(budget.used <= budget.limit);
          connection.Answer(handler.Handle(request, config), now);
          break;
        }
        case CHttpConnection::Step::Close:
          closed = true;
          break;
        case CHttpConnection::Step::Wait:
        case CHttpConnection::Step::Again:
          if (connection.CheckTime(now) == CHttpConnection::Step::Close) closed = true;
          break;
      }
    }
    FUZZ_CHECK(closed);
    FUZZ_CHECK(CheckAnswers(memory.output) <= heads + 1);
  }
  FUZZ_CHECK(budget.used == 0);
  return 0;
}
