// CHttpRequest against a canned HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestHttpServer.h"
#include "app/SettingsStore.h"
#include "net/ByteBuffer.h"
#include "tracker/HttpRequest.h"

using testing_support::CannedResponse;
using testing_support::MakeGzip;
using testing_support::MakeRawDeflate;
using testing_support::MakeZlib;
using testing_support::TestHttpServer;

namespace {

using Clock = std::chrono::steady_clock;

// The marker keeps a missing body apart from an empty one, which a plain empty string would not.
std::string BodyOf(const CHttpRequest& request) {
  CByteBuffer* body = request.GetBody();
  return body ? std::string(body->View()) : std::string("<none>");
}

// A response that sends its head and part of the body, then goes silent.
CannedResponse Stalling() {
  CannedResponse r;
  // Seven of the promised 1000 bytes are sent, so the client knows that more is due and stays
  // blocked in its read.
  r.bytes = TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", "Content-Length: 1000\r\n") + "partial";
  r.then = CannedResponse::Then::Stall;
  return r;
}

// Runs Execute on its own thread so a test can act while it is busy.
class BackgroundExecute {
 public:
  // The thread starts inside the constructor, so the fetch may already be running when it returns.
  // The request is held by reference and has to outlive this object, which it does when it is
  // declared first.
  explicit BackgroundExecute(CHttpRequest& request)
      : m_thread([this, &request] {
          // m_done is set last on purpose: it is the atomic that publishes the two plain members
          // before it. Result() and End() may be read only after WaitDone() has returned true.
          m_result = request.Execute();
          m_end = Clock::now();
          m_done = true;
        }) {}
  // Joining does not cancel. Unless the test calls Cancel() on the request, this blocks until the
  // fetch ends by itself.
  ~BackgroundExecute() { m_thread.join(); }
  // Polls every 2 ms until the time is up. With 0 it hardly waits and serves as a plain check of
  // whether the fetch has ended.
  bool WaitDone(uint32_t ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return m_done;
  }
  bool Result() const { return m_result; }
  Clock::time_point End() const { return m_end; }

 private:
  std::atomic<bool> m_done{false};
  bool m_result = false;
  Clock::time_point m_end;
  // Declared last because members are initialised in order: the thread uses m_done, m_result and
  // m_end, which must exist before it starts.
  std::thread m_thread;
};

} // namespace

TEST(HttpRequestUrl, AcceptsOnlyLowerCaseHttpPrefixes) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"http://tracker.example/announce", true},
      {"https://tracker.example/announce", true},
      {"HTTP://tracker.example/announce", false},
      {"Http://tracker.example/announce", false},
      {"ftp://tracker.example/announce", false},
      {"udp://tracker.example:80", false},
      {"htt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    CHttpRequest request;
    // A known address is set first, so that a refused one can be shown to leave the earlier value
    // in place rather than clear it.
    ASSERT_TRUE(request.SetURL("http://before/"));
    EXPECT_EQ(request.SetURL(c.url), c.accepted) << c.url;
    EXPECT_EQ(request.GetURL(), c.accepted ? std::string(c.url) : std::string("http://before/")) << c.url;
  }
}

TEST(HttpRequestFetch, SendsHeadersAndUserAgentAndKeepsTheResponse) {
  TestHttpServer server;
  // The response is registered under the path alone, since the server cuts off the query before
  // its lookup. The blanks around the header value are there to be trimmed on both sides.
  server.Set("/a", TestHttpServer::Ok("hello", "X-Thing:   spaced value  \r\n"));
  CHttpRequest request;
  ASSERT_TRUE(request.SetURL(server.Url("/a?x=1")));
  request.AddHeader("Accept", "application/x-bittorrent");
  request.AddHeader("Accept-Encoding", "gzip");
  request.SetUserAgent("BRDL 1.201");

  ASSERT_TRUE(request.Execute());
  EXPECT_EQ(request.GetStatusCode(), 200);
  EXPECT_EQ(request.GetStatusText(), "OK");
  EXPECT_EQ(BodyOf(request), "hello");
  EXPECT_EQ(request.GetHeader("x-thing"), "spaced value");
  EXPECT_EQ(request.GetHeader("X-THING"), "spaced value");
  // An absent header reads as an empty string, just like one that has no value.
  EXPECT_EQ(request.GetHeader("missing"), "");

  auto received = server.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/a?x=1");
  EXPECT_EQ(received[0].Header("Accept"), "application/x-bittorrent");
  EXPECT_EQ(received[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(received[0].Header("User-Agent"), "BRDL 1.201");
}

TEST(HttpRequestFetch, LeavesFromTheOutgoingInterfaceAddressWhenItCanBeBound) {
  struct Case {
    const char* setting;
    const char* from;
  } cases[] = {
      {"", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},
      {"127.0.0.3:6881", "127.0.0.3"},  // a port in the setting is not ours to use
      {"192.0.2.1", "127.0.0.1"},       // not an address of this machine: not bound
      {"0.0.0.0", "127.0.0.1"},
  };
  // The setting outlives this test, so its value is kept here and put back after the loop.
  const std::string saved = Settings.COption.O1.Get();
  TestHttpServer server;
  server.Set("/a", TestHttpServer::Ok("fine"));
  for (const Case& c : cases) {
    Settings.COption.O1 = c.setting;
    CHttpRequest request;
    ASSERT_TRUE(request.SetURL(server.Url("/a")));
    EXPECT_TRUE(request.Execute()) << c.setting;
    ASSERT_FALSE(server.Requests().empty());
    // The server notes the peer address of each accepted connection, which is the address the
    // client really left from.
    EXPECT_EQ(server.Requests().back().from, c.from) << c.setting;
  }
  Settings.COption.O1 = saved;
}

TEST(HttpRequestFetch, RepeatedHeadersGetUnderscoreSuffixes) {
  TestHttpServer server;
  // The third name is in lower case to show that repeats are matched without regard to case. Each
  // further repeat gains one more underscore, so no value overwrites an earlier one.
  server.Set("/c", TestHttpServer::Ok("", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nset-cookie: c=3\r\n"));
  CHttpRequest request;
  ASSERT_TRUE(request.SetURL(server.Url("/c")));
  ASSERT_TRUE(request.Execute());
  EXPECT_EQ(request.GetHeader("set-cookie"), "a=1");
  EXPECT_EQ(request.GetHeader("set-cookie_"), "b=2");
  EXPECT_EQ(request.GetHeader("set-cookie__"), "c=3");
}

TEST(HttpRequestFetch, StatusDecidesTheResultAndBrokenResponsesFail) {
  struct Case {
    const char* name;
    std::string bytes;
    // Result and status are separate: 404 and 500 fail but keep their code, while a response that
    // can't be used as a whole reports 0. The row with the short body promises 50 bytes and
    // delivers 5, so even its valid 200 is dropped.
    bool result;
    int status;
  } cases[] = {
      {"204", TestHttpServer::StatusAndHeaders("HTTP/1.1 204 No Content", ""), true, 204},
      {"299", TestHttpServer::StatusAndHeaders("HTTP/1.1 299 Odd", "Content-Length: 0\r\n"), true, 299},
      {"404", TestHttpServer::StatusAndHeaders("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n"), false, 404},
      {"500", TestHttpServer::StatusAndHeaders("HTTP/1.1 500 Oops", "Content-Length: 2\r\n") + "no", false, 500},
      {"no reason text", TestHttpServer::StatusAndHeaders("HTTP/1.1 200", "Content-Length: 2\r\n") + "ok", false, 0},
      {"blank reason text", TestHttpServer::StatusAndHeaders("HTTP/1.1 200 ", "Content-Length: 2\r\n") + "ok", false, 0},
      {"garbage instead of HTTP", "d8:intervali1800ee", false, 0},
      {"nothing at all", "", false, 0},
      {"body cut short", TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", "Content-Length: 50\r\n") + "short", false, 0},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    CannedResponse r;
    r.bytes = c.bytes;
    // Set() replaces what the path held before, so one server and one path serve all rows.
    server.Set("/s", r);
    CHttpRequest request;
    ASSERT_TRUE(request.SetURL(server.Url("/s")));
    EXPECT_EQ(request.Execute(), c.result) << c.name;
    EXPECT_EQ(request.GetStatusCode(), c.status) << c.name;
    // Only status 0 promises that there is no body; an error answer such as the 500 row came with
    // one of its own.
    if (c.status == 0) {
      EXPECT_EQ(request.GetBody(), nullptr) << c.name;
    }
  }
}

TEST(HttpRequestFetch, FollowsUpToFiveRedirects) {
  TestHttpServer server;
  // Location carries the full address with the server's port, and X-Hop marks the intermediate
  // answers so that a header left over from one of them would show.
  auto redirect = [&](const std::string& to) {
    CannedResponse r;
    r.bytes = TestHttpServer::StatusAndHeaders("HTTP/1.1 302 Found",
                                               "Location: " + server.Url(to) + "\r\nX-Hop: yes\r\nContent-Length: 0\r\n");
    return r;
  };
  // The chain runs /r1, /r2 and so on to /r6, then /end. Starting at /r2 takes five redirects, the
  // most that are followed; starting at /r1 takes six and fails.
  for (int i = 1; i <= 6; ++i) server.Set("/r" + std::to_string(i), redirect(i == 6 ? "/end" : "/r" + std::to_string(i + 1)));
  server.Set("/end", TestHttpServer::Ok("arrived"));

  CHttpRequest fiveHops;
  ASSERT_TRUE(fiveHops.SetURL(server.Url("/r2")));
  EXPECT_TRUE(fiveHops.Execute());
  EXPECT_EQ(BodyOf(fiveHops), "arrived");
  EXPECT_EQ(fiveHops.GetHeader("x-hop"), "");  // headers are the final response's
  // GetURL() still gives the address that was set, not the one the redirects led to.
  EXPECT_EQ(fiveHops.GetURL(), server.Url("/r2"));

  CHttpRequest sixHops;
  ASSERT_TRUE(sixHops.SetURL(server.Url("/r1")));
  EXPECT_FALSE(sixHops.Execute());
  EXPECT_EQ(sixHops.GetStatusCode(), 0);
}

TEST(HttpRequestFetch, UnreachableServerFailsWithStatusZero) {
  uint16_t port;
  {
    // The server is started just to learn a port that was free a moment ago; its destructor closes
    // the listening socket, so a connection there finds no listener.
    TestHttpServer gone;
    port = gone.Port();
  }  // nothing listens there any more
  CHttpRequest request;
  ASSERT_TRUE(request.SetURL("http://127.0.0.1:" + std::to_string(port) + "/announce"));
  EXPECT_FALSE(request.Execute());
  EXPECT_EQ(request.GetStatusCode(), 0);
  EXPECT_EQ(request.GetBody(), nullptr);
}

TEST(HttpRequestFetch, EndlessBodyStopsAtTheBound) {
  TestHttpServer server;
  CannedResponse endless;
  // Without a Content-Length the body lasts until the connection closes, so the client can't
  // refuse it from the head and has to count the bytes as they arrive.
  endless.bytes = TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", "");
  endless.then = CannedResponse::Then::Endless;
  server.Set("/endless", endless);
  CHttpRequest request;
  request.SetMaxBody(1 << 20);
  ASSERT_TRUE(request.SetURL(server.Url("/endless")));
  EXPECT_FALSE(request.Execute());
  EXPECT_EQ(request.GetStatusCode(), 0);
  EXPECT_EQ(request.GetBody(), nullptr);
  // The client hung up: the server's endless stream ends soon after the bound.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (server.OpenConnections() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.OpenConnections(), 0);
  // The limit is far above the 1 MiB bound because BytesSent() also counts what the system's
  // socket buffers took before the client hung up.
  EXPECT_LT(server.BytesSent(), 64u << 20);
}

// The bound is inclusive: 4096 bytes pass and 4097 fail.
TEST(HttpRequestFetch, BodyAtTheBoundIsAccepted) {
  TestHttpServer server;
  server.Set("/full", TestHttpServer::Ok(std::string(4096, 'b')));
  server.Set("/over", TestHttpServer::Ok(std::string(4097, 'b')));
  CHttpRequest request;
  request.SetMaxBody(4096);
  ASSERT_TRUE(request.SetURL(server.Url("/full")));
  EXPECT_TRUE(request.Execute());
  ASSERT_NE(request.GetBody(), nullptr);
  EXPECT_EQ(request.GetBody()->Length(), 4096u);
  // The same object is used again, so the failed fetch must also drop the 4096 bytes kept from the
  // one before.
  ASSERT_TRUE(request.SetURL(server.Url("/over")));
  EXPECT_FALSE(request.Execute());
  EXPECT_EQ(request.GetBody(), nullptr);
}

TEST(HttpRequestCancel, CancelDuringASlowReadEndsTheFetchPromptly) {
  TestHttpServer server;
  server.Set("/slow", Stalling());
  // With no bytes at all, the client waits for the status line; on /slow it waits in the middle of
  // the body. Cancel has to break both waits.
  CannedResponse silent;
  silent.then = CannedResponse::Then::Stall;  // accepts, never answers
  server.Set("/silent", silent);

  for (const char* path : {"/slow", "/silent"}) {
    CHttpRequest request;
    ASSERT_TRUE(request.SetURL(server.Url(path)));
    // The server is shared by both rounds and its count keeps growing, so the wait is for one
    // request more than before.
    size_t before = server.RequestCount();
    BackgroundExecute fetch(request);
    // Cancel must not come before the fetch has begun: a cancel on an idle request is forgotten,
    // and the fetch would then run on.
    ASSERT_TRUE(server.WaitForRequests(before + 1, 5000)) << path;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block in the read
    EXPECT_FALSE(fetch.WaitDone(0)) << path;

    auto cancelled = Clock::now();
    request.Cancel();
    // Far less than any time-out of the client: the cancel, not a time-out, ended it.
    ASSERT_TRUE(fetch.WaitDone(5000)) << path;
    EXPECT_LT(fetch.End() - cancelled, std::chrono::seconds(5)) << path;
    EXPECT_FALSE(fetch.Result()) << path;
    EXPECT_EQ(request.GetStatusCode(), 0) << path;
    EXPECT_EQ(request.GetBody(), nullptr) << path;
  }
}

TEST(HttpRequestCancel, ExecuteWhileBusyFailsAtOnceAndLeavesTheFetchAlone) {
  TestHttpServer server;
  server.Set("/slow", Stalling());
  CHttpRequest request;
  ASSERT_TRUE(request.SetURL(server.Url("/slow")));
  BackgroundExecute fetch(request);
  ASSERT_TRUE(server.WaitForRequests(1, 5000));

  // The second call comes from the test's thread while the background one is inside Execute(). It
  // has to return false rather than queue up, or the test would hang here.
  EXPECT_FALSE(request.Execute());
  EXPECT_FALSE(request.SetURL(server.Url("/other")));  // setters wait for the fetch to end
  EXPECT_EQ(request.GetBody(), nullptr);
  EXPECT_EQ(server.RequestCount(), 1u);                 // no second fetch went out
  EXPECT_FALSE(fetch.WaitDone(50));                      // the first one still runs

  request.Cancel();
  ASSERT_TRUE(fetch.WaitDone(5000));
  // Read only once the fetch is over; it shows that the refused SetURL() left no trace.
  EXPECT_EQ(request.GetURL(), server.Url("/slow"));
}

TEST(HttpRequestCancel, CancelWhileIdleDoesNotSpoilTheNextFetch) {
  TestHttpServer server;
  server.Set("/a", TestHttpServer::Ok("fine"));
  CHttpRequest request;
  // No fetch is running, so there is nothing to stop, and the cancel must not be remembered for
  // the Execute() below.
  request.Cancel();
  ASSERT_TRUE(request.SetURL(server.Url("/a")));
  EXPECT_TRUE(request.Execute());
  EXPECT_EQ(BodyOf(request), "fine");
}

TEST(HttpRequestCancel, ResetForgetsEverythingAndTheObjectServesAgain) {
  TestHttpServer server;
  server.Set("/one", TestHttpServer::Ok("first", "X-A: 1\r\n"));
  server.Set("/two", TestHttpServer::Ok("second"));
  CHttpRequest request;
  // This is a header of the request, not of the response. Reset() has to drop it too, which shows
  // only in what the server receives the second time.
  request.AddHeader("X-Old", "1");
  ASSERT_TRUE(request.SetURL(server.Url("/one")));
  ASSERT_TRUE(request.Execute());

  request.Reset();
  EXPECT_EQ(request.GetURL(), "");
  EXPECT_EQ(request.GetStatusCode(), 0);
  EXPECT_EQ(request.GetStatusText(), "");
  EXPECT_EQ(request.GetHeader("x-a"), "");
  EXPECT_EQ(request.GetBody(), nullptr);

  ASSERT_TRUE(request.SetURL(server.Url("/two")));
  ASSERT_TRUE(request.Execute());
  EXPECT_EQ(BodyOf(request), "second");
  EXPECT_EQ(server.Requests()[1].Header("X-Old"), "");
}

TEST(HttpRequestDecode, ContentEncodings) {
  const std::string plain = "d8:intervali1800e5:peers6:abcdefe";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    // What DecodeBody() returns. An encoding it does not know, or none, returns true and leaves
    // the body as it came; a broken stream of a known encoding returns false.
    bool decodes;
    std::string result;
  } cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", MakeGzip(plain), true, plain},
      {"GZIP in capitals", "Content-Encoding: GZIP\r\n", MakeGzip(plain), true, plain},
      {"gzip with every header field", "Content-Encoding: gzip\r\n", MakeGzip(plain, 4 | 8 | 16 | 2), true, plain},
      {"deflate (zlib stream)", "Content-Encoding: Deflate\r\n", MakeZlib(plain), true, plain},
      {"identity", "Content-Encoding: identity\r\n", plain, true, plain},
      {"no encoding", "", plain, true, plain},
      {"unknown encoding", "Content-Encoding: br\r\n", "\x01\x02", true, "\x01\x02"},
      {"deflate in raw form", "Content-Encoding: deflate\r\n", MakeRawDeflate(plain), false, ""},
      {"gzip that is not gzip", "Content-Encoding: gzip\r\n", plain, false, ""},
      {"gzip name without zero byte", "Content-Encoding: gzip\r\n", MakeGzip(plain, 8, true) + "name", false, ""},
      {"gzip comment without zero byte", "Content-Encoding: gzip\r\n", MakeGzip(plain, 16, true) + "abc", false, ""},
      {"gzip extra field cut short", "Content-Encoding: gzip\r\n", MakeGzip(plain, 4, true) + "\x10", false, ""},
      {"gzip header CRC cut short", "Content-Encoding: gzip\r\n", MakeGzip(plain, 2, true) + "\x01", false, ""},
      {"gzip header alone", "Content-Encoding: gzip\r\n", MakeGzip(plain).substr(0, 10), false, ""},
      {"gzip data cut short", "Content-Encoding: gzip\r\n", MakeGzip(plain).substr(0, 20) + std::string(8, '\0'), false, ""},
      {"empty gzip body", "Content-Encoding: gzip\r\n", "", false, ""},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    server.Set("/e", TestHttpServer::Ok(c.body, c.headers));
    CHttpRequest request;
    ASSERT_TRUE(request.SetURL(server.Url("/e")));
    // Fetching and decoding are separate steps: Execute() succeeds even when the body is no valid
    // gzip, and only DecodeBody() finds out.
    ASSERT_TRUE(request.Execute()) << c.name;
    EXPECT_EQ(request.DecodeBody(), c.decodes) << c.name;
    if (c.decodes) {
      EXPECT_EQ(BodyOf(request), c.result) << c.name;
    }
  }
}

TEST(HttpRequestDecode, InflationIsBoundedBySixTimesTheCompressedSize) {
  // Highly compressible data: a bomb in miniature. Its deflate data is tiny, so six times it,
  // rounded up to 1024, is 1024 bytes.
  std::string gz1024 = MakeGzip(std::string(1024, 'z'));
  std::string gz1025 = MakeGzip(std::string(1025, 'z'));
  // Checks the premise of the case: 18 bytes are the gzip header (10) and trailer (8), and the
  // deflate data between them may be 170 bytes at most, as 170 * 6 = 1020. If it were larger, the
  // bound could rise above 1024 and the extra byte would fit.
  ASSERT_LT((gz1025.size() - 18) * 6, 1024u);
  // A large bomb: 64 MiB of zeros in a few dozen KiB.
  std::string bomb = MakeGzip(std::string(64u << 20, '\0'));

  struct Case {
    const char* name;
    // A reference, so the table does not copy the bodies; the strings above have to outlive it.
    const std::string& body;
    bool decodes;
  } cases[] = {
      {"exactly the rounded bound", gz1024, true},
      {"one byte over", gz1025, false},
      {"64 MiB bomb", bomb, false},
  };
  for (const Case& c : cases) {
    // InflateGzip() works on the buffer directly, so these cases need neither a server nor a
    // request.
    CByteBuffer buffer;
    buffer.Add(c.body);
    EXPECT_EQ(InflateGzip(buffer), c.decodes) << c.name;
  }

  // Deflate bodies follow the same six-times rule.
  TestHttpServer server;
  // 1 MiB of zeros shrinks to roughly a thousandth, so six times the compressed size stays far
  // below what the stream would unpack to.
  server.Set("/bomb", TestHttpServer::Ok(MakeZlib(std::string(1u << 20, '\0')), "Content-Encoding: deflate\r\n"));
  CHttpRequest request;
  ASSERT_TRUE(request.SetURL(server.Url("/bomb")));
  ASSERT_TRUE(request.Execute());
  EXPECT_FALSE(request.DecodeBody());
}

TEST(HttpRequestDecode, NothingToDecodeWithoutABody) {
  CHttpRequest request;
  EXPECT_FALSE(request.DecodeBody());
}
