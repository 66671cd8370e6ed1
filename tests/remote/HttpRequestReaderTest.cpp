// The request reader over a table of requests, each fed whole and one byte at a time (the two
// must agree: a client may split its bytes anywhere), then pipelined requests and the bound on a
// chunked body as it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "remote/HttpRequestReader.h"

namespace {

using State = CHttpRequestReader::State;

// What one run of Read leaves behind, copied out of the reader so that it can be compared after
// the reader is gone.
struct Outcome {
  State state = State::Head;
  int status = 0;
  CRemoteRequest request;
  bool keepAlive = false;
  bool expectContinue = false;
  size_t used = 0;
  // Sampled after each Feed, so growth inside a single call is not seen; the byte by byte run
  // gives the finest view.
  size_t largestBody = 0;  // the most body bytes held at any moment
};

// Feeds input in pieces of step bytes, going on past the head as the server does.
Outcome Read(const std::string& input, const CHttpRequestReader::Limits& limits, size_t step) {
  CHttpRequestReader reader(limits);
  Outcome out;
  size_t pos = 0;
  // The guard ends the loop if Feed keeps taking nothing without reaching Done or Failed; the test
  // then fails on the state instead of hanging.
  for (int guard = 0; guard < 1000000; ++guard) {
    // The reader pauses at HeadDone until ReadBody is called. This must come before the
    // end-of-input check below: a GET has no bytes after its head, and leaving first would report
    // HeadDone instead of Done.
    if (reader.GetState() == State::HeadDone) {
      out.expectContinue = reader.ExpectsContinue();
      reader.ReadBody();
    }
    if (reader.GetState() == State::Done || reader.GetState() == State::Failed || pos >= input.size()) break;
    size_t end = std::min(input.size(), pos + step);
    // Feed may take fewer bytes than it is offered, for one because it stops at the end of the
    // head, so the position moves by what it returned and the rest is offered again.
    pos += reader.Feed(std::string_view(input).substr(pos, end - pos));
    out.largestBody = std::max(out.largestBody, reader.Request().body.size());
  }
  out.state = reader.GetState();
  out.status = reader.FailStatus();
  out.keepAlive = reader.KeepAlive();
  out.used = pos;
  out.request = reader.Request();
  return out;
}

// One row of the table. For a refused request only the status is compared, so those rows leave the
// later fields at their defaults.
struct Case {
  const char* name;
  std::string input;
  int status;  // 0: the request is read whole
  const char* method = "";
  const char* path = "";
  const char* body = "";
  bool keepAlive = true;
  bool expectContinue = false;
};

// Limits small enough for short inputs to cross them. Each is tried by at least one row, and the
// body limit from both sides: a chunk of hex 10, which is 16 bytes, passes, while chunks of 8 and
// 9 make 17 and are refused.
CHttpRequestReader::Limits SmallLimits() {
  CHttpRequestReader::Limits limits;
  // Rows with 80 filler characters exceed this, and the status tells where: 414 for the request
  // line, 431 for a header, 400 for a chunk extension.
  limits.maxLine = 64;
  // In "head too large" the lines take 16 + 59 + 65 + 65 = 205 bytes with their line ends, while
  // each line and the header count stay within their own limits. Blank lines before a request
  // count too, so 300 of them are refused.
  limits.maxHeadBytes = 200;
  // Host and four more make five headers, one too many. The trailer row has two headers and four
  // trailers, six together.
  limits.maxHeaders = 4;
  limits.maxBody = 16;
  return limits;
}

// HTTP/1.1 requests need exactly one Host header, so rows about something else include this to
// avoid a 400 for the wrong reason. Being a std::string, it also lets the literals around it be
// joined with +.
const std::string kHost = "Host: 127.0.0.1\r\n";

// Accepted requests come first, then refused ones. A size that is well formed but too big for 64
// bits must give 413 like any other excess, not wrap round to a small number or count as
// malformed. Several refused rows stop before the blank line that ends a head, so the refusal has
// to come from the line at fault without waiting for more.
std::vector<Case> Cases() {
  return {
      {"get", "GET / HTTP/1.1\r\n" + kHost + "\r\n", 0, "GET", "/"},
      {"query and escapes", "GET /transmission/web/%69ndex.html?a=%2F#x HTTP/1.1\r\n" + kHost + "\r\n", 0, "GET",
       "/transmission/web/index.html"},
      {"absolute target", "GET http://127.0.0.1:9091/transmission/rpc?x HTTP/1.1\r\n" + kHost + "\r\n", 0, "GET",
       "/transmission/rpc"},
      {"bare line feeds", "GET /a HTTP/1.1\n" + std::string("Host: x\n\n"), 0, "GET", "/a"},
      {"blank lines before", "\r\n\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n", 0, "GET", "/"},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", "", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, "GET", "/", "", true},
      {"1.1 close", "GET / HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", 0, "GET", "/", "", false},
      {"length", "POST /rpc HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello", 0, "POST", "/rpc", "hello"},
      {"length repeated alike", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 2, 2\r\n\r\nab", 0, "POST", "/", "ab"},
      {"chunked with extensions and trailers",
       "POST / HTTP/1.1\r\n" + kHost +
           "Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\nA ; x\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       0, "POST", "/", "hello0123456789"},
      {"chunked to the limit", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: Chunked\r\n\r\n10\r\n" +
                                   std::string(16, 'x') + "\r\n0\r\n\r\n",
       0, "POST", "/", "xxxxxxxxxxxxxxxx"},
      {"expect continue", "POST / HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 1\r\n\r\nz", 0,
       "POST", "/", "z", true, true},
      {"1.0 without host", "GET /x HTTP/1.0\r\n\r\n", 0, "GET", "/x", "", false},

      {"chunked over the limit", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n",
       413},
      {"chunk size past 64 bits", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1000000000000000000000\r\n",
       413},
      {"length over the limit", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 17\r\n\r\n", 413},
      {"length of 30 digits", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 100000000000000000000000000000\r\n\r\n", 413},
      {"chunk size not hex", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk size with junk", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n", 400},
      {"chunk size empty", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n\r\n", 400},
      {"chunk longer than its size", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
      {"chunk extension too long", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1;" +
                                       std::string(80, 'e') + "\r\n",
       400},
      {"length and chunked", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"gzip coding", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"two lengths", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(80, 'a') + " HTTP/1.1\r\n", 414},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(80, 'a') + "\r\n", 431},
      {"too many headers", "GET / HTTP/1.1\r\n" + kHost + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"head too large", "GET / HTTP/1.1\r\n" + std::string(5, 'x').append(": ").append(std::string(50, 'v')) +
                             "\r\nY: " + std::string(60, 'v') + "\r\nZ: " + std::string(60, 'v') + "\r\n",
       431},
      {"trailers over the count", "POST / HTTP/1.1\r\n" + kHost +
                                      "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n",
       431},
      {"endless blank lines", std::string(300, '\n'), 431},
      {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\n", 505},
      {"no version", "GET /\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n", 400},
      {"target not a path", "GET index.html HTTP/1.1\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\n" + kHost + " folded\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"control in a value", "GET / HTTP/1.1\r\nHost: a\x01" "b\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\n" + kHost + "Expect: 200-ok\r\n\r\n", 417},
  };
}

TEST(HttpRequestReaderTest, ReadsOrRefusesEachRequestAlikeWholeAndByteByByte) {
  for (const Case& c : Cases()) {
    // A step of the input's full size offers everything at once, and a step of 1 puts a break
    // between every two bytes, including inside CR LF pairs, chunk sizes and header names.
    for (size_t step : {c.input.size(), size_t(1)}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? " (byte by byte)" : " (whole)"));
      Outcome out = Read(c.input, SmallLimits(), step);
      // Checked before the split on status, so the bound also holds for requests that end up
      // refused.
      EXPECT_LE(out.largestBody, SmallLimits().maxBody);
      if (c.status != 0) {
        EXPECT_EQ(out.state, State::Failed);
        EXPECT_EQ(out.status, c.status);
        continue;
      }
      ASSERT_EQ(out.state, State::Done) << "failed with " << out.status;
      // Each accepted row holds a single request, so all its bytes must be used, including
      // trailers and the last blank line.
      EXPECT_EQ(out.used, c.input.size());
      EXPECT_EQ(out.request.method, c.method);
      EXPECT_EQ(out.request.path, c.path);
      EXPECT_EQ(out.request.body, c.body);
      EXPECT_EQ(out.keepAlive, c.keepAlive);
      EXPECT_EQ(out.expectContinue, c.expectContinue);
    }
  }
}

TEST(HttpRequestReaderTest, KeepsHeadersInOrderWithTheirValuesTrimmed) {
  // The step of 1000 is longer than the input, so it is offered whole.
  Outcome out = Read("GET / HTTP/1.1\r\nHost:  127.0.0.1 \r\nX-Transmission-Session-Id:\tabc\t\r\n\r\n",
                     SmallLimits(), 1000);
  ASSERT_EQ(out.state, State::Done);
  ASSERT_EQ(out.request.headers.size(), 2u);
  // The lookup ignores case, while the stored name keeps the spelling it was sent with, as the
  // next check shows.
  EXPECT_EQ(out.request.Header("host"), "127.0.0.1");
  EXPECT_EQ(out.request.headers[1].first, "X-Transmission-Session-Id");
  EXPECT_EQ(out.request.headers[1].second, "abc");
}

// Requests that follow one another in the same bytes are read one by one: each stops where it
// ends, and what follows is the next one's.
TEST(HttpRequestReaderTest, ReadsPipelinedRequestsOneByOne) {
  const std::string first = "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc";
  const std::string second = "POST /b HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  const std::string third = "GET /c HTTP/1.0\r\n\r\n";
  const std::string all = first + second + third;
  CHttpRequestReader reader(SmallLimits());
  std::string_view rest(all);
  std::vector<std::string> seen;
  // A request with a body needs more than one round, since Feed stops at the end of its head. The
  // cap of 20 leaves room for that and still ends a reader that makes no progress.
  for (int i = 0; i < 20 && !rest.empty(); ++i) {
    rest.remove_prefix(reader.Feed(rest));
    if (reader.GetState() == State::HeadDone) reader.ReadBody();
    if (reader.GetState() == State::Done) {
      // Recorded before Next readies the reader for the following request. The expected "/c=" also
      // shows that the body of /b does not carry over.
      seen.push_back(reader.Request().path + "=" + reader.Request().body);
      reader.Next();
    }
    ASSERT_NE(reader.GetState(), State::Failed) << reader.FailStatus();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/a=abc", "/b=de", "/c="}));
  // After the first request, exactly its bytes were taken.
  CHttpRequestReader one(SmallLimits());
  size_t head = one.Feed(all);
  EXPECT_EQ(one.GetState(), State::HeadDone);
  one.ReadBody();
  // The second Feed is offered the body and both later requests, yet may take only the three bytes
  // of "abc".
  EXPECT_EQ(head + one.Feed(std::string_view(all).substr(head)), first.size());
  EXPECT_EQ(one.GetState(), State::Done);
}

// A chunked body over the bound fails when the chunk size that crosses it is read, before any of
// that chunk is kept, and the reader then takes nothing more.
TEST(HttpRequestReaderTest, StopsAChunkedBodyAtTheBoundBeforeKeepingIt) {
  CHttpRequestReader::Limits limits;
  limits.maxBody = 1000;
  CHttpRequestReader reader(limits);
  std::string head = "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(reader.Feed(head), head.size());
  reader.ReadBody();
  // Chunk sizes are hexadecimal: 64 is 100 bytes, so ten chunks fill the bound of 1000 exactly.
  std::string chunk = "64\r\n" + std::string(100, 'x') + "\r\n";
  int taken = 0;
  // Twenty rounds offer 2000 bytes, twice the bound, so the loop ends even if the reader never
  // refuses.
  for (int i = 0; i < 20 && reader.GetState() == State::Body; ++i) {
    size_t used = reader.Feed(chunk);
    // Only chunks that leave the reader in Body are counted. The eleventh would make 1100 bytes,
    // so it fails at its size line and Feed returns less than the whole chunk.
    if (reader.GetState() == State::Body) ++taken;
    else EXPECT_LT(used, chunk.size());
  }
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(reader.GetState(), State::Failed);
  EXPECT_EQ(reader.FailStatus(), 413);
  // Reaching the bound exactly is allowed, and the body kept so far stays readable after the
  // failure.
  EXPECT_EQ(reader.Request().body.size(), 1000u);
  EXPECT_EQ(reader.Feed(chunk), 0u);
}

// Blank lines ahead of a request are skipped and do not count as its beginning; the first byte of
// the method does, long before the request line is complete.
TEST(HttpRequestReaderTest, TellsWhenARequestHasBegun) {
  CHttpRequestReader reader(SmallLimits());
  reader.Feed("\r\n\r\n");
  EXPECT_FALSE(reader.Started());
  reader.Feed("G");
  EXPECT_TRUE(reader.Started());
}

} // namespace
