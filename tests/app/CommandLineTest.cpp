#include <gtest/gtest.h>

#include <vector>

#include "shell/CommandLine.h"

namespace {

CCommandLine Parse(std::vector<const char*> args, bool expectOk = true) {
  args.insert(args.begin(), "brindle");
  CCommandLine cl;
  EXPECT_EQ(cl.Parse(static_cast<int>(args.size()), args.data()), expectOk) << cl.error;
  return cl;
}

} // namespace

TEST(CommandLine, HeadlessWithEveryOption) {
  CCommandLine cl = Parse({"--headless", "--root", "/tmp/r", "--set", "Torrent.InPort=7001", "--set",
                           "COption.1=127.0.0.2", "--exit-when-done", "--seed", "s.torrent", "a.torrent",
                           "b.torrent"});
  EXPECT_EQ(cl.mode, CCommandLine::Mode::Headless);
  EXPECT_EQ(cl.root, "/tmp/r");
  EXPECT_TRUE(cl.exitWhenDone);
  EXPECT_EQ(cl.seeds, std::vector<std::string>{"s.torrent"});
  EXPECT_EQ(cl.torrents, (std::vector<std::string>{"a.torrent", "b.torrent"}));
  ASSERT_EQ(cl.settings.size(), 2u);
  EXPECT_EQ(cl.settings[0], std::make_pair(std::string("Torrent.InPort"), std::string("7001")));
  EXPECT_EQ(cl.settings[1].second, "127.0.0.2");
}

TEST(CommandLine, ModesAndPlainArguments) {
  EXPECT_EQ(Parse({}).mode, CCommandLine::Mode::Window);
  EXPECT_EQ(Parse({"x.torrent"}).torrents, std::vector<std::string>{"x.torrent"});
  EXPECT_EQ(Parse({"--show", "x.torrent"}).mode, CCommandLine::Mode::Show);
  EXPECT_EQ(Parse({"--headless", "--help"}).mode, CCommandLine::Mode::Help);
  // After "--" a name that starts with a dash is a file.
  EXPECT_EQ(Parse({"--", "--odd.torrent"}).torrents, std::vector<std::string>{"--odd.torrent"});
  // What the desktop hands over: file URLs become paths, magnet links stay as they are.
  EXPECT_EQ(Parse({"file:///home/u/My%20File.torrent", "file://localhost/a%2Fb.torrent", "file://other/x.torrent",
                   "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=a%20b", "file:///bad%zz%4"})
                .torrents,
            (std::vector<std::string>{"/home/u/My File.torrent", "/a/b.torrent", "file://other/x.torrent",
                                      "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=a%20b",
                                      "/bad%zz%4"}));
  // A value may contain "=".
  EXPECT_EQ(Parse({"--set", "General.User_Agent=a=b"}).settings[0].second, "a=b");
}

TEST(CommandLine, ErrorsNameTheProblem) {
  struct Case {
    std::vector<const char*> args;
    const char* mentions;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--root"}, "--root"},
      {{"--set", "NoEquals"}, "KEY=VALUE"},
      {{"--set", "=5"}, "KEY=VALUE"},
      {{"--seed"}, "--seed"},
      {{"--show"}, "--show"},
      {{"--show", "a", "b"}, "exactly one"},
  };
  for (const Case& c : cases) {
    CCommandLine cl = Parse(c.args, false);
    EXPECT_NE(cl.error.find(c.mentions), std::string::npos) << cl.error;
  }
}
