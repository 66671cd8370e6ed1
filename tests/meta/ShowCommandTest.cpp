/*
 * Runs ShowTorrent inside the test process and checks its status and the exact text on its two
 * streams. Torrents are either the shipped sample or built from bencode helpers and written into a
 * temporary folder, then passed by path. Good torrents must leave the error stream empty or return
 * 0, and refused ones must return 1 with a single error line.
 */
#include "shell/ShowCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "BencodeText.h"
#include "TestRoot.h"

namespace {

using namespace benc;
using testing_support::TestRoot;

// Keeps the two streams apart, so a test can demand that a refused file prints nothing on standard
// output.
struct ShowResult {
  int status;
  std::string out;
  std::string err;
};

// String streams stand in for the real output, so no child process is needed.
ShowResult Show(const std::string& path) {
  std::ostringstream out, err;
  int status = ShowTorrent(path, out, err);
  return {status, out.str(), err.str()};
}

TEST(ShowCommandTest, PrintsTheShippedSample) {
  // The expected text was checked against the payload: its info hash is the SHA-1 of the
  // file's info dictionary, computed apart from this program.
  ShowResult run = Show(BRINDLE_SOURCE_DIR "/samples/sample.torrent");
  EXPECT_EQ(run.status, 0);
  // The comparison is byte for byte, so a change to the output format also means a change to the
  // stored text.
  EXPECT_EQ(run.out, testing_support::ReadBytes(BRINDLE_SOURCE_DIR "/tests/meta/sample.show.txt"));
  EXPECT_EQ(run.err, "");
}

TEST(ShowCommandTest, PrintsASingleFileTorrentAsOneFile) {
  TestRoot root;
  // 1000 bytes in pieces of 256 need four hashes. There is no announce key, so the announce line
  // is printed with nothing after its blank.
  testing_support::WriteBytes(
      root.File("one.torrent"),
      Dict({{"info", Dict({{"length", Int(1000)}, {"name", Str("one.bin")}, {"piece length", Int(256)},
                           {"pieces", Str(Pieces(4))}})}}));
  ShowResult run = Show(root.File("one.torrent"));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string prefix = "name: one.bin\ninfo hash: ";
  ASSERT_EQ(run.out.substr(0, prefix.size()), prefix);
  // Skips the 40 hex digits of the info hash and compares everything after them.
  EXPECT_EQ(run.out.substr(prefix.size() + 40),
            "\nannounce: \n"
            "piece length: 256\n"
            "pieces: 4\n"
            "total size: 1000\n"
            "files: 1\n"
            "file 0: first piece 0 span 4 size 1000 path one.bin\n");
}

TEST(ShowCommandTest, PrintsEveryTrackerWithItsTier) {
  TestRoot root;
  const std::string info = Dict({{"length", Int(1000)}, {"name", Str("one.bin")}, {"piece length", Int(256)},
                                 {"pieces", Str(Pieces(4))}});
  testing_support::WriteBytes(
      root.File("tiers.torrent"),
      Dict({{"announce", Str("udp://u.example:80/announce")},
            {"announce-list", List({List({Str("udp://u.example:80/announce"), Str("udp://v.example:6969")}),
                                    List({Str("http://h.example/announce")})})},
            {"info", info}}));
  ShowResult run = Show(root.File("tiers.torrent"));
  EXPECT_EQ(run.status, 0) << run.err;
  // The leading line break ties the match to the start of a line.
  const size_t at = run.out.find("\nannounce: ");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text from the announce line up to the piece length line, so an extra or missing
  // tracker line fails. The number after "tracker" is the tier, shared by the first two. The
  // announce line shows the http URL from tier 1, although the announce key itself holds a udp
  // one.
  EXPECT_EQ(run.out.substr(at, run.out.find("piece length") - at),
            "\nannounce: http://h.example/announce\n"
            "tracker 0: udp://u.example:80/announce\n"
            "tracker 0: udp://v.example:6969\n"
            "tracker 1: http://h.example/announce\n");
}

TEST(ShowCommandTest, ReportsBadFilesOnOneLineOfStandardError) {
  TestRoot root;
  testing_support::WriteBytes(root.File("text.torrent"), "this is not a torrent");
  // The five-byte string "http:" is complete, but the data ends before the dictionary is closed.
  testing_support::WriteBytes(root.File("short.torrent"), "d8:announce5:http:");
  // 1000 bytes in pieces of 256 need four hashes and the table holds three.
  testing_support::WriteBytes(root.File("count.torrent"),
                              Torrent(Dict({{"length", Int(1000)}, {"name", Str("x")}, {"piece length", Int(256)},
                                            {"pieces", Str(Pieces(3))}})));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {root.File("missing.torrent"), "No such file or directory"},
      {root.File("text.torrent"), "not valid bencoded data (error at byte 0)"},
      {root.File("short.torrent"), "not valid bencoded data"},
      {root.File("count.torrent"), "has 3 piece hashes where its size needs 4"},
      {root.Path(), "not a regular file"},
  };
  for (const Case& c : cases) {
    ShowResult run = Show(c.path);
    EXPECT_EQ(run.status, 1) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    // Searching backwards from position 0 can match just at the start, so this tests that the
    // message begins with the program name and the path.
    EXPECT_EQ(run.err.rfind("brindle: " + c.path + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The first line break must also be the last character, which allows exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

} // namespace

namespace {

TEST(ShowCommandTest, MarksPaddingAndRefusesV2Only) {
  TestRoot root;
  // The padding entry fills piece 0: 100 + 156 = 256, so f1 starts at piece 1. The total of 266
  // bytes needs two hashes.
  const std::string files = List({Dict({{"length", Int(100)}, {"path", List({Str("f0")})}}),
                                  Dict({{"attr", Str("p")}, {"length", Int(156)}, {"path", List({Str(".pad"), Str("156")})}}),
                                  Dict({{"length", Int(10)}, {"path", List({Str("f1")})}})});
  testing_support::WriteBytes(root.File("pad.torrent"),
                              Dict({{"info", Dict({{"files", files}, {"name", Str("p")}, {"piece length", Int(256)},
                                                   {"pieces", Str(Pieces(2))}})}}));
  ShowResult run = Show(root.File("pad.torrent"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("file 0: first piece 0 span 1 size 100 path p\\f0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("file 1: first piece 0 span 1 size 156 path p\\.pad\\156 (padding)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("file 2: first piece 1 span 1 size 10 path p\\f1\n"), std::string::npos) << run.out;

  // This info dictionary has a file tree and meta version 2 but neither a file list nor a piece
  // table.
  testing_support::WriteBytes(root.File("v2.torrent"),
                              Dict({{"info", Dict({{"file tree", Dict({{"f", Dict({{"", Dict({{"length", Int(5)}})}})}})},
                                                   {"meta version", Int(2)}, {"name", Str("v")}, {"piece length", Int(16384)}})}}));
  run = Show(root.File("v2.torrent"));
  EXPECT_EQ(run.status, 1);
  // The whole line is compared, so the loader's reason must arrive unchanged between the path and
  // the line break.
  EXPECT_EQ(run.err, "brindle: " + root.File("v2.torrent") + ": is a v2-only torrent; Brindle downloads v1 and hybrid torrents\n");
}

} // namespace
