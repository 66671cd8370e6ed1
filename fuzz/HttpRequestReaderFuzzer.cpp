// The bytes a client sends on one connection, read as requests one after another. The first byte
// chooses how the bytes are split into reads. Whatever they are, the reader keeps within its
// bounds, takes bytes until it stops (all it is offered while it waits for more), and reads the same
// requests with the same results whether the bytes come whole or split.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "remote/HttpRequestReader.h"

namespace {

CHttpRequestReader::Limits Limits() {
  CHttpRequestReader::Limits limits;
  limits.maxLine = 256;
  limits.maxHeadBytes = 1024;
  limits.maxHeaders = 12;
  limits.maxBody = 4096;
  return limits;
}

// What the reader made of the input, request by request.
std::vector<std::string> ReadAll(std::string_view input, size_t step) {
  const CHttpRequestReader::Limits limits = Limits();
  CHttpRequestReader reader(limits);
  std::vector<std::string> seen;
  size_t pos = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    switch (reader.GetState()) {
      case CHttpRequestReader::State::HeadDone:
        FUZZ_CHECK(!reader.Request().method.empty() && !reader.Request().path.empty());
        reader.ReadBody();
        continue;
      case CHttpRequestReader::State::Done: {
        const CRemoteRequest& r = reader.Request();
        seen.push_back(r.method + " " + r.path + " " + std::to_string(r.headers.size()) + " " + r.body + " " +
                       (reader.KeepAlive() ? "k" : "c"));
        reader.Next();
        continue;
      }
      case CHttpRequestReader::State::Failed:
        FUZZ_CHECK(reader.FailStatus() >= 400 && reader.FailStatus() <= 505);
        seen.push_back("failed " + std::to_string(reader.FailStatus()));
        return seen;
      case CHttpRequestReader::State::Head:
      case CHttpRequestReader::State::Body:
        break;
    }
    if (pos >= input.size()) break;
    size_t offered = std::min(step, input.size() - pos);
    size_t used = reader.Feed(input.substr(pos, offered));
    FUZZ_CHECK(used <= offered);
    // It stops short only where a request's head or the request ends, or it fails.
    bool reading = reader.GetState() == CHttpRequestReader::State::Head ||
                   reader.GetState() == CHttpRequestReader::State::Body;
    FUZZ_CHECK(!reading || used == offered);
    pos += used;
    const CRemoteRequest& r = reader.Request();
    FUZZ_CHECK(r.body.size() <= limits.maxBody);
    FUZZ_CHECK(r.headers.size() <= limits.maxHeaders);
  }
  return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  FUZZ_CHECK(ReadAll(input, input.size() + 1) == ReadAll(input, step));
  return 0;
}
