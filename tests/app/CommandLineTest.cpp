/*
 * Checks how arguments are read into a CCommandLine and how a file list such as 0,2-4 becomes one
 * flag per file. Most command line cases go through the Parse helper, which also checks success or
 * failure. The refusals and the file lists are tables, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/CommandLine.h"

namespace {

// Puts a program name in front, as argv has one at index 0, so a test lists just the real
// arguments. A result that differs from expectOk is reported with the parser's error, and the
// object is returned either way.
CCommandLine Parse(std::vector<const char*> args, bool expectOk = true) {
  args.insert(args.begin(), "brindle");
  CCommandLine cl;
  EXPECT_EQ(cl.Parse(static_cast<int>(args.size()), args.data()), expectOk) << cl.error;
  return cl;
}

} // namespace

// Repeated --set options are kept in the order given, and the name after --seed goes to seeds
// instead of torrents.
TEST(CommandLine, HeadlessWithEveryOption) {
  CCommandLine cl = Parse({"--headless", "--root", "/tmp/r", "--set", "Torrent.InPort=7001", "--set",
                           "COption.1=127.0.0.2", "--exit-when-done", "--seed", "s.torrent", "a.torrent",
                           "b.torrent"});
  EXPECT_EQ(cl.mode, CCommandLine::Mode::Headless);
  EXPECT_EQ(cl.root, "/tmp/r");
  EXPECT_TRUE(cl.exitWhenDone);
  EXPECT_EQ(cl.seeds, std::vector<std::string>{"s.torrent"});
  EXPECT_EQ(cl.torrents, (std::vector<std::string>{"a.torrent", "b.torrent"}));
  // ASSERT ends the test on a wrong size, since the next lines index the vector.
  ASSERT_EQ(cl.settings.size(), 2u);
  EXPECT_EQ(cl.settings[0], std::make_pair(std::string("Torrent.InPort"), std::string("7001")));
  EXPECT_EQ(cl.settings[1].second, "127.0.0.2");
}

// --help wins over an earlier --headless. In file URLs %20 becomes a space and %2F a slash, while
// %zz and the cut-off %4 are no hex pairs and stay as written. A URL with a host other than
// localhost is passed on unchanged.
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
  // The error has to mention the option or the form that was expected, not its full wording.
  for (const Case& c : cases) {
    CCommandLine cl = Parse(c.args, false);
    EXPECT_NE(cl.error.find(c.mentions), std::string::npos) << cl.error;
  }
}

#include "shell/FileList.h"

namespace {

// With a count of 5 the valid numbers are 0 to 4, so 5 is refused. Naming a file twice, as 1-1,1
// does, is allowed. 4294967295 still fits a uint32_t and is refused as out of range, while the far
// longer number is refused as no number.
TEST(FileListTest, NumbersAndRanges) {
  struct Case {
    const char* list;
    uint32_t count;
    std::vector<bool> chosen;  // empty: refused
    const char* error;
  } cases[] = {
      {"0,2-4", 5, {true, false, true, true, true}, ""},
      {"3", 5, {false, false, false, true, false}, ""},
      {"1-1,1", 3, {false, true, false}, ""},
      {"5", 5, {}, "there is no file 5 (the files are numbered 0 to 4)"},
      {"2-99999999999999999999", 5, {}, "\"2-99999999999999999999\" is not a file number or a range of them (e.g. 0,2-4)"},
      {"0-4294967295", 5, {}, "there is no file 4294967295 (the files are numbered 0 to 4)"},
      {"4-2", 5, {}, "the range 4-2 runs backwards"},
      {"a", 5, {}, "\"a\" is not a file number or a range of them (e.g. 0,2-4)"},
      {"1,", 5, {}, "\"\" is not a file number or a range of them (e.g. 0,2-4)"},
      {"-3", 5, {}, "\"-3\" is not a file number or a range of them (e.g. 0,2-4)"},
      {"1 ,2", 5, {}, "\"1 \" is not a file number or a range of them (e.g. 0,2-4)"},
  };
  for (const Case& c : cases) {
    std::vector<bool> chosen;
    std::string error;
    const bool ok = ParseFileList(c.list, c.count, chosen, error);
    // An empty chosen marks a refusal, so it doubles as the expected return value.
    EXPECT_EQ(ok, !c.chosen.empty()) << c.list;
    if (ok) EXPECT_EQ(chosen, c.chosen) << c.list;
    else EXPECT_EQ(error, c.error) << c.list;
  }
}

TEST(FileListTest, FilesGoesWithTheNextTorrent) {
  const char* argv[] = {"brindle", "--headless", "a.torrent", "--files", "0,2", "b.torrent"};
  CCommandLine line;
  // The count must match the array, which has no null pointer at its end.
  ASSERT_TRUE(line.Parse(6, argv)) << line.error;
  // fileLists runs parallel to the torrents, with an empty entry for one that had no --files
  // before it.
  ASSERT_EQ(line.fileLists.size(), 2u);
  EXPECT_EQ(line.fileLists[0], "");
  EXPECT_EQ(line.fileLists[1], "0,2");
  const char* dangling[] = {"brindle", "--headless", "a.torrent", "--files", "1"};
  CCommandLine bad;
  EXPECT_FALSE(bad.Parse(5, dangling));
  EXPECT_EQ(bad.error, "--files must come before the torrent whose files it chooses");
}

} // namespace
