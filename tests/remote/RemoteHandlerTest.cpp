// The remote control as a function of the request: session id, login, whitelist, Host check,
// bodies of any shape, unknown methods and the built-in files. No socket; an empty download list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/PasswordHash.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "platform/FileUtil.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"
#include "TestRoot.h"

namespace {

// Runs requests through CRemoteHandler::Handle and compares status, headers and the JSON result
// with what a client should see. The fixture's Rpc builds a request that passes the early checks,
// tests then spoil or extend it, and Call sends a body and insists on status 200, since errors of
// the RPC itself travel in the result text. FakeHost refuses torrents and magnets with texts of
// its own and counts adds and restarts, which shows how far a request got. Settings is a global,
// so the tests that change it put the defaults back, while config belongs to the fixture and
// starts anew for every test.
class FakeHost : public IRemoteHost {
 public:
  CDownloadList& Downloads() override { return m_list; }
  CRemoteAddResult AddTorrent(const CTorrentMeta& torrent, bool paused) override {
    ++adds;
    CRemoteAddResult r;
    // No other path gives this text, so finding it in a result proves that the torrent was parsed
    // and reached the host.
    r.error = "refused by the test";
    return r;
  }
  CRemoteAddResult AddMagnet(const std::string&, bool) override {
    CRemoteAddResult r;
    r.error = "no magnets here";
    return r;
  }
  void StartNetwork() override {}
  void RestartNetwork() override { ++restarts; }
  int adds = 0;
  int restarts = 0;

 private:
  CDownloadList m_list;
};

class RemoteHandlerTest : public ::testing::Test {
 protected:
  // Without the session the request is still well formed but is answered with 409, which the
  // handshake test needs.
  CRemoteRequest Rpc(std::string body, bool withSession = true) {
    CRemoteRequest r;
    r.method = "POST";
    r.path = "/transmission/rpc";
    r.remoteAddress = "127.0.0.1";
    // Host has to stay the first header, because the refusal cases overwrite headers[0].
    r.headers = {{"Host", "127.0.0.1:9091"}};
    if (withSession) r.headers.emplace_back("x-transmission-session-id", handler.Access().SessionId());
    r.body = std::move(body);
    return r;
  }
  nlohmann::json Call(const std::string& body) {
    CRemoteResponse r = handler.Handle(Rpc(body), config);
    EXPECT_EQ(r.status, 200) << r.body;
    // The false makes a parse error come back as a discarded value instead of an exception, so the
    // check below fails with the body in its message.
    nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["result"].is_string()) << r.body;
    return answer;
  }
  static std::string Header(const CRemoteResponse& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return "<none>";
  }

  // The order matters: handler is built from host, so host must exist before it and outlive it.
  testing_support::TestRoot root;
  FakeHost host;
  CRemoteHandler handler{host};
  // No login, on purpose: these tests are about the RPC behind it.
  CRemoteConfig config{"127.0.0.1,::1", "", "", false};
};

// The 409 itself carries the id, so a client learns it from its first refusal and repeats the call
// with it. A wrong id is treated like a missing one, whatever the method. On success the tag comes
// back unchanged, here as the number 7, so the client can match answer and request.
TEST_F(RemoteHandlerTest, SessionIdHandshake) {
  CRemoteResponse first = handler.Handle(Rpc(R"({"method":"session-get"})", false), config);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(Header(first, "X-Transmission-Session-Id"), handler.Access().SessionId());

  CRemoteRequest wrong = Rpc(R"({"method":"torrent-remove"})", false);
  wrong.headers.emplace_back("X-Transmission-Session-Id", "guessed");
  EXPECT_EQ(handler.Handle(wrong, config).status, 409);

  CRemoteResponse second = handler.Handle(Rpc(R"({"method":"session-get","tag":7})"), config);
  ASSERT_EQ(second.status, 200);
  auto answer = nlohmann::json::parse(second.body);
  EXPECT_EQ(answer["result"], "success");
  EXPECT_EQ(answer["tag"], 7);
  EXPECT_EQ(answer["arguments"]["session-id"], handler.Access().SessionId());
  EXPECT_EQ(answer["arguments"]["download-dir"], Settings.General.DownloadPath.Get());
}

TEST_F(RemoteHandlerTest, RequestsRefusedBeforeTheRpc) {
  // Each change touches one thing in a request that would otherwise succeed, so the status can
  // only come from that one. The body is a single byte over kMaxBody, the smallest size that must
  // be refused. The last row is the counterpart: a different but permitted Host still gets its
  // 200.
  struct Case {
    const char* what;
    std::function<void(CRemoteRequest&)> change;
    int status;
  } cases[] = {
      {"client not in the whitelist", [](CRemoteRequest& r) { r.remoteAddress = "192.168.1.9"; }, 403},
      {"Host names a foreign domain", [](CRemoteRequest& r) { r.headers[0].second = "attacker.example:9091"; }, 421},
      {"GET on the RPC", [](CRemoteRequest& r) { r.method = "GET"; }, 405},
      {"body over the bound", [](CRemoteRequest& r) { r.body.assign(CRpcHandler::kMaxBody + 1, ' '); }, 413},
      {"Host by address with a port", [](CRemoteRequest& r) { r.headers[0].second = "[::1]:9091"; }, 200},
  };
  for (const Case& c : cases) {
    CRemoteRequest r = Rpc(R"({"method":"session-stats"})");
    c.change(r);
    EXPECT_EQ(handler.Handle(r, config).status, c.status) << c.what;
  }
}

TEST_F(RemoteHandlerTest, LoginWhenAUserNameIsSet) {
  // From here on a login is needed: the fixture leaves the user name empty, and that lets
  // everybody on the whitelist in.
  config.username = "admin";
  config.passwordHash = MakePasswordHash("pw");
  CRemoteResponse none = handler.Handle(Rpc(R"({"method":"session-get"})"), config);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Header(none, "WWW-Authenticate"), "Basic realm=\"Brindle\"");

  // The web interface's calls get no browser prompt; it asks with its own form.
  CRemoteRequest quiet = Rpc(R"({"method":"session-get"})");
  // Only the challenge header goes away; the status stays 401, so the caller still learns that a
  // login is missing.
  quiet.headers.emplace_back(CRemoteHandler::kNoPromptHeader, "1");
  CRemoteResponse quietAnswer = handler.Handle(quiet, config);
  EXPECT_EQ(quietAnswer.status, 401);
  EXPECT_EQ(Header(quietAnswer, "WWW-Authenticate"), "<none>");

  CRemoteRequest right = Rpc(R"({"method":"session-get"})");
  right.headers.emplace_back("Authorization", "Basic YWRtaW46cHc=");  // admin:pw
  EXPECT_EQ(handler.Handle(right, config).status, 200);
  CRemoteRequest wrong = Rpc(R"({"method":"session-get"})");
  wrong.headers.emplace_back("Authorization", "Basic YWRtaW46cHg=");  // admin:px
  EXPECT_EQ(handler.Handle(wrong, config).status, 401);
  EXPECT_EQ(handler.Handle(right, config).status, 200) << "a wrong password before does not hold the right one up";
}

TEST_F(RemoteHandlerTest, WithoutALoginNobodyGetsInUnlessThatWasChosen) {
  // Carries a complete login, so a refusal below comes from the configuration and not from a
  // missing header.
  CRemoteRequest any = Rpc(R"({"method":"session-get"})");
  any.headers.emplace_back("Authorization", "Basic YWRtaW46cHc=");  // admin:pw
  config.requireLogin = true;
  // With requireLogin on, a half-set login must not count as no login. In the last pair the
  // password even fits the hash, but there is no user name to go with it, so the answer is still
  // 401.
  for (const auto& [user, hash] : {std::pair<std::string, std::string>{"", ""}, {"admin", ""}, {"", MakePasswordHash("pw")}}) {
    config.username = user;
    config.passwordHash = hash;
    EXPECT_EQ(handler.Handle(any, config).status, 401) << "user \"" << user << "\", hash \"" << hash << "\"";
  }
  // The hash of the last pair is still in config. With the requirement off, the empty user name
  // alone decides that no login is asked for.
  config.requireLogin = false;
  config.username.clear();
  EXPECT_EQ(handler.Handle(any, config).status, 200) << "the requirement turned off";
}

// The first few wrong passwords of an address are answered at once, later ones slowly; the right
// password never waits, not even while a wrong answer of the same address is being delayed.
TEST_F(RemoteHandlerTest, WrongPasswordsSlowDownButTheRightOneNeverWaits) {
  config.username = "admin";
  config.passwordHash = MakePasswordHash("pw");
  // Sets where the delays begin: wrong tries one to five cost nothing, the sixth waits 1000 ms and
  // the seventh 2000.
  config.freeLogins = 5;
  CRemoteRequest right = Rpc(R"({"method":"session-get"})");
  right.headers.emplace_back("Authorization", "Basic YWRtaW46cHc=");  // admin:pw
  CRemoteRequest wrong = Rpc(R"({"method":"session-get"})");
  wrong.headers.emplace_back("Authorization", "Basic YWRtaW46cHg=");  // admin:px
  using Clock = std::chrono::steady_clock;
  // The status goes to a variable of the caller because this runs on two threads at once; each
  // passes its own, and config is only read meanwhile.
  auto timed = [&](const CRemoteRequest& r, int& status) {
    auto start = Clock::now();
    status = handler.Handle(r, config).status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  // Which answers wait, and how long, is the access table's (RemoteAccessTest); here the handler
  // is seen to sleep the delays it is given and to let the right password through meanwhile. A
  // check itself takes what PBKDF2 takes (a second under a sanitizer), so only lower bounds and
  // the answer for a login already accepted are timed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(handler.Handle(wrong, config).status, 401) << "free try " << i;
  // Also prepares the timing below. This login is now known as accepted, so the next call with it
  // skips the slow hash check; without this step the 500 ms limit would measure PBKDF2.
  EXPECT_EQ(handler.Handle(right, config).status, 200) << "the right password after the free tries";

  // The sixth wrong one waits a second; the right one meanwhile is answered at once.
  int slowStatus = 0;
  long long slowMs = 0;
  std::thread slow([&] { slowMs = timed(wrong, slowStatus); });
  int status = 0;
  // Gives the other thread time to get going. Its answer takes at least 1000 ms, so the right
  // login is sent while that one is still pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(timed(right, status), 500) << "an accepted login is not checked again";
  EXPECT_EQ(status, 200) << "the right password during the delay";
  // slowStatus and slowMs are written by the thread and may be read only after the join.
  slow.join();
  EXPECT_EQ(slowStatus, 401);
  EXPECT_GE(slowMs, 1000);
  // Seventh wrong try, two past the free five, hence 2000 ms. The right passwords in between have
  // not lowered the count.
  EXPECT_GE(timed(wrong, status), 2000) << "the next wrong one waits twice as long";
  EXPECT_EQ(status, 401);
}

TEST_F(RemoteHandlerTest, BodiesOfAnyShapeGetAnErrorResult) {
  // The bodies go from no JSON at all, through JSON of the wrong shape, to calls with a bad
  // argument. The 100000 nested brackets must be turned down without using up the stack. Ids that
  // are of no usable kind are no error: torrent-get and torrent-start still report success.
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {"", "request is not a JSON object"},
      {"not json", "request is not a JSON object"},
      {"[1,2,3]", "request is not a JSON object"},
      {"\"session-get\"", "request is not a JSON object"},
      {std::string(100000, '[') + std::string(100000, ']'), "request is not a JSON object"},
      {R"({"arguments":{}})", "no method name"},
      {R"({"method":42})", "no method name"},
      {R"({"method":"session-get","arguments":[1]})", "arguments must be an object"},
      {R"({"method":"session-close"})", "method name not recognized"},
      {R"({"method":"torrent-get","arguments":{"fields":"id"}})", "no fields specified"},
      {R"({"method":"torrent-get","arguments":{"fields":["id"],"ids":{"x":1}}})", "success"},
      {R"({"method":"torrent-add","arguments":{}})", "no filename or metainfo specified"},
      {R"({"method":"torrent-add","arguments":{"metainfo":"!!!!"}})", "invalid or corrupt torrent file"},
      {R"({"method":"torrent-add","arguments":{"metainfo":"ZGU="}})", "invalid or corrupt torrent file"},
      {R"({"method":"torrent-add","arguments":{"filename":"magnet:?xt=urn:btih:00"}})", "no magnets here"},
      {R"({"method":"torrent-add","arguments":{"filename":"/nonexistent/x.torrent"}})",
       "torrent files are not taken by a path on this machine; send the torrent itself (metainfo), or turn "
       "Remote.LocalFiles on"},
      {R"({"method":"session-set","arguments":{"peer-port":"x"}})", "peer-port must be a number from 1 to 65535"},
      {R"({"method":"session-set","arguments":{"download-dir":"relative/path"}})",
       "download-dir must be an absolute path without .. components"},
      {R"({"method":"torrent-set","arguments":{"files-unwanted":[-1]}})", "files-unwanted must be a list of file numbers"},
      {R"({"method":"free-space","arguments":{"path":7}})", "path must be an absolute folder"},
      {R"({"method":"torrent-start","arguments":{"ids":[1,"abc",null,{}]}})", "success"},
      {"{\"method\":\"session-get\",\"tag\":\"x\xff\"}", "request is not a JSON object"},  // not UTF-8
  };
  // Only the start of the body goes into the message, since one of them is 200000 characters long.
  for (const Case& c : cases) EXPECT_EQ(Call(c.body)["result"], c.result) << c.body.substr(0, 80);
  // The broken metainfo rows must fail while being parsed, before the host is asked to add
  // anything.
  EXPECT_EQ(host.adds, 0);
}

TEST_F(RemoteHandlerTest, SessionSetChangesTheSettingsItMapsOnto) {
  // Speeds come in thousands of bytes, so 100 is stored as 100000. The upload limit arrives
  // without its switch and must not take effect yet.
  auto answer = Call(R"({"method":"session-set","arguments":{"speed-limit-down":100,"speed-limit-down-enabled":true,
                        "speed-limit-up":7,"peer-limit-per-torrent":12,"peer-port":7001,"download-dir":")" +
                     root.Path() + R"("}})");
  EXPECT_EQ(answer["result"], "success");
  EXPECT_EQ(Settings.Torrent.Downloads.load(), 100000u);
  EXPECT_EQ(Settings.Torrent.Uploads.load(), 0u) << "a limit whose switch is off is kept, not applied";
  EXPECT_EQ(Settings.Torrent.MaxPeers.load(), 12);
  EXPECT_EQ(Settings.Torrent.InPort.load(), 7001u);
  EXPECT_EQ(Settings.General.DownloadPath.Get(), root.Path());
  // However many settings one request changes, the network is restarted once.
  EXPECT_EQ(host.restarts, 1);
  // Asking for two fields must bring back just these two; the comparison is with the whole object,
  // so an extra one would fail. The 7 is still known although Uploads holds 0.
  auto shown = Call(R"({"method":"session-get","arguments":{"fields":["speed-limit-up","speed-limit-up-enabled"]}})");
  EXPECT_EQ(shown["arguments"], nlohmann::json::parse(R"({"speed-limit-up":7,"speed-limit-up-enabled":false})"));
  // Only the switches are sent. The remembered 7 now becomes 7000, and turning the download limit
  // off puts its setting to 0.
  Call(R"({"method":"session-set","arguments":{"speed-limit-up-enabled":true,"speed-limit-down-enabled":false}})");
  EXPECT_EQ(Settings.Torrent.Uploads.load(), 7000u);
  EXPECT_EQ(Settings.Torrent.Downloads.load(), 0u);
  Settings.ResetDefaults();
}

// A path on this machine is taken only when the user allowed it, and whatever is wrong with it the
// answer is the same: a remote must not learn which files exist or can be read.
TEST_F(RemoteHandlerTest, LocalTorrentFilesAnswerAlikeWhateverThePath) {
  testing_support::WriteBytes(root.File("not-a-torrent.txt"), "hello");
  // One piece hash of 20 bytes: five bytes of content at a piece length of 16384 make a single
  // piece, and the number of hashes has to agree with that.
  const std::string pieces(20, 'x');
  testing_support::WriteBytes(root.File("good.torrent"),
                              "d4:infod6:lengthi5e4:name5:x.bin12:piece lengthi16384e6:pieces20:" + pieces + "ee");
  // Opening a pipe for reading normally blocks until somebody writes to it, so a careless read of
  // this path would hang the request.
  ASSERT_EQ(::mkfifo(root.File("pipe").c_str(), 0600), 0);
  auto add = [&](const std::string& path) {
    nlohmann::json request = {{"method", "torrent-add"}, {"arguments", {{"filename", path}}}};
    return Call(request.dump())["result"].get<std::string>();
  };
  // One path for each way to fail: a protected file, a missing one, a folder, a pipe, a file with
  // other content, a relative path and one with a .. component.
  const std::vector<std::string> failing = {"/etc/shadow",         "/no/such/file.torrent", root.Path(),
                                            root.File("pipe"),     root.File("not-a-torrent.txt"),
                                            "relative.torrent",    root.File("good.torrent/..")};
  std::set<std::string> off;
  for (const std::string& path : failing) off.insert(add(path));
  // The good torrent joins the failing paths here: while LocalFiles is off, not even a usable file
  // may be told apart from the others.
  off.insert(add(root.File("good.torrent")));
  EXPECT_EQ(off.size(), 1u) << "refused by default, each alike: " << *off.begin();
  EXPECT_EQ(host.adds, 0);

  // From here on the paths are really tried, so the different failures have to end in one common
  // text.
  Settings.Remote.LocalFiles = true;
  std::set<std::string> on;
  for (const std::string& path : failing) on.insert(add(path));
  EXPECT_EQ(on, std::set<std::string>{"no torrent could be read from that path"});
  EXPECT_EQ(add(root.File("good.torrent")), "refused by the test") << "a torrent file is read and handed on";
  // Exactly one: the failing paths before it must not have reached the host.
  EXPECT_EQ(host.adds, 1);
  Settings.ResetDefaults();
}

TEST_F(RemoteHandlerTest, FreeSpaceOnlyForTheProgramsOwnFolders) {
  // Makes root one of the program's own folders, which is why it is among the paths that get an
  // answer below.
  Settings.UseProgramFolder(root.Path());
  ASSERT_TRUE(platform::CreateFolders(Settings.General.DownloadPath.Get()));
  auto space = [&](const std::string& path) {
    nlohmann::json request = {{"method", "free-space"}, {"arguments", {{"path", path}}}};
    return Call(request.dump());
  };
  // The second path differs from the first only by its final slash and must count as the same
  // folder.
  for (const std::string& own : {Settings.General.DownloadPath.Get(), Settings.General.DownloadPath.Get() + "/",
                                  root.Path()}) {
    auto answer = space(own);
    EXPECT_EQ(answer["result"], "success") << own;
    EXPECT_GT(answer["arguments"]["total_size"].get<uint64_t>(), 0u) << own;
  }
  std::set<std::string> others;
  // Foreign folders that exist and ones that do not must read alike. The last path begins inside
  // the program's folder but climbs out of it, so comparing only the beginning of the text would
  // let it through.
  for (const std::string& path : {std::string("/etc"), std::string("/no/such/folder"), std::string("/root/.ssh"),
                                  root.File("Downloads/../../..")})
    others.insert(space(path)["result"].get<std::string>());
  EXPECT_EQ(others, std::set<std::string>{"free-space answers only for Brindle's own folders"});
  Settings.ResetDefaults();
}

TEST_F(RemoteHandlerTest, SessionSetDownloadDirIsMadeOrRefusedPlainly) {
  // A plain file in the way: it can neither serve as the download folder nor have one made below
  // it.
  testing_support::WriteBytes(root.File("a-file"), "x");
  const std::string form = "download-dir must be an absolute path without .. components";
  const std::string unusable = "download-dir cannot be used: Brindle cannot create that folder or write to it";
  // The first three folders are turned down for their form, before anything is created. The
  // accepted one loses its doubled slash, its dot component and its final slash, and its missing
  // levels are made. Under /proc no folder can be made, not even by root, so that row fails for
  // any user.
  struct Case {
    std::string folder;
    std::string result;
    std::string stored;  // the download folder afterwards when set
  } cases[] = {
      {"relative/folder", form, ""},
      {"", form, ""},
      {root.File("a/../b"), form, ""},
      {root.File("new//sub/./deeper/"), "success", root.File("new/sub/deeper")},
      {root.File("a-file"), unusable, ""},
      {root.File("a-file/below"), unusable, ""},
      {"/proc/brindle-cannot-make-this", unusable, ""},
  };
  for (const Case& c : cases) {
    // Taken anew for every row, because the accepted folder becomes the current one. The refusals
    // after it must leave that one in place, not the default.
    const std::string before = Settings.General.DownloadPath.Get();
    nlohmann::json request = {{"method", "session-set"}, {"arguments", {{"download-dir", c.folder}}}};
    EXPECT_EQ(Call(request.dump())["result"], c.result) << c.folder;
    EXPECT_EQ(Settings.General.DownloadPath.Get(), c.stored.empty() ? before : c.stored) << c.folder;
    if (!c.stored.empty()) EXPECT_TRUE(platform::FolderExists(c.stored)) << c.folder;
  }
  Settings.ResetDefaults();
}

TEST_F(RemoteHandlerTest, OnlyTheBuiltInFilesAreServed) {
  // The path is compared as a whole and not looked up on disk: climbing with .. leads nowhere, the
  // settings file is unknown, and a slash after app.js makes it another name. A null type means
  // that only the status is checked.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/../../etc/passwd", 404, nullptr},
      {"/Registry.reg", 404, nullptr},
      {"/app.js/", 404, nullptr},
  };
  for (const Case& c : cases) {
    CRemoteRequest r = Rpc("");
    r.method = "GET";
    r.path = c.path;
    CRemoteResponse answer = handler.Handle(r, config);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.type) EXPECT_EQ(answer.contentType, c.type) << c.path;
  }
}

} // namespace
