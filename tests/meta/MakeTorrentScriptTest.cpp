// scripts/make_torrent.py builds the torrents that later tests and the demo use: what it writes
// must load here with the same info hash it prints, and its piece table must verify the payload.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TestRoot.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"

namespace {

using testing_support::ReadBytes;
using testing_support::TestRoot;
using testing_support::WriteBytes;

// The char cast keeps the low eight bits, so i * seed alone repeats every 256 bytes and 16384-byte
// pieces would be identical. The i / 251 term breaks that: with seed 3, byte 251 is 753 + 1 = 754,
// which is 242 in eight bits.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * seed + i / 251);
  return s;
}

// Runs the script; returns its exit status and leaves its output in root/"script.out".
int MakeTorrent(const TestRoot& root, const std::string& args) {
  // Standard error is merged into script.out, so a failing run leaves its message where the
  // assertions print it, and a warning during a good run would break the exact comparison with the
  // info hash.
  const std::string command = "python3 '" BRINDLE_SOURCE_DIR "/scripts/make_torrent.py' " + args + " > '" +
                              root.File("script.out") + "' 2>&1";
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A shell that did not exit normally
  // becomes -1, which matches neither the 0 nor the 1 the tests ask for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Re-hashes the payload piece by piece through the object's own running hash, which is why meta is
// not const. The size check must come first: with content shorter than the torrent, content.size()
// - offset could wrap. ASSERT_EQ leaves this helper, not the test that called it.
void ExpectPiecesVerify(CTorrentMeta& meta, const std::string& content) {
  ASSERT_EQ(meta.m_totalSize, content.size());
  for (uint32_t piece = 0; piece < meta.m_pieceCount; ++piece) {
    // Widening piece first makes the multiplication happen in size_t.
    size_t offset = size_t{piece} * meta.m_pieceLength;
    meta.BeginPieceHash();
    // The last piece may be short: 71000 bytes in pieces of 16384 leave 71000 - 65536 = 5464 for
    // piece 4.
    meta.AddPieceData(content.data() + offset, std::min<size_t>(meta.m_pieceLength, content.size() - offset));
    EXPECT_TRUE(meta.CheckPieceHash(piece)) << "piece " << piece;
  }
}

TEST(MakeTorrentScriptTest, FolderBecomesAMultiFileTorrent) {
  TestRoot root;
  const std::string a = Bytes(1000, 3), b = Bytes(70000, 7);
  WriteBytes(root.File("payload/a.txt"), a);
  WriteBytes(root.File("payload/sub/b.bin"), b);
  WriteBytes(root.File("payload/sub/empty"), "");
  ASSERT_EQ(MakeTorrent(root, "--piece-length 16384 --announce http://127.0.0.1:6969/announce -o '" +
                                  root.File("p.torrent") + "' '" + root.File("payload") + "'"),
            0)
      << ReadBytes(root.File("script.out"));

  CTorrentMeta meta;
  ASSERT_TRUE(meta.LoadFile(root.File("p.torrent"))) << meta.GetError();
  EXPECT_EQ(ReadBytes(root.File("script.out")), HashToHex(meta.m_infoHash.data()) + "\n");
  EXPECT_EQ(meta.m_name, "payload");
  EXPECT_EQ(meta.m_announce, "http://127.0.0.1:6969/announce");
  EXPECT_EQ(meta.m_pieceLength, 16384u);
  ASSERT_EQ(meta.GetFileCount(), 3u);
  // The order matters as well as the names, because the piece check below joins the payload as a +
  // b. The empty file is listed but adds no bytes.
  EXPECT_EQ(meta.m_files[0].m_path, "payload\\a.txt");
  EXPECT_EQ(meta.m_files[1].m_path, "payload\\sub\\b.bin");
  EXPECT_EQ(meta.m_files[2].m_path, "payload\\sub\\empty");
  EXPECT_EQ(meta.m_files[2].m_size, 0u);
  ExpectPiecesVerify(meta, a + b);
}

TEST(MakeTorrentScriptTest, FileBecomesASingleFileTorrent) {
  TestRoot root;
  const std::string content = Bytes(50000, 11);
  WriteBytes(root.File("one.iso"), content);
  ASSERT_EQ(MakeTorrent(root, "--piece-length 32768 --name renamed.iso -o '" + root.File("one.torrent") + "' '" +
                                  root.File("one.iso") + "'"),
            0)
      << ReadBytes(root.File("script.out"));

  CTorrentMeta meta;
  ASSERT_TRUE(meta.LoadFile(root.File("one.torrent"))) << meta.GetError();
  EXPECT_EQ(ReadBytes(root.File("script.out")), HashToHex(meta.m_infoHash.data()) + "\n");
  EXPECT_EQ(meta.m_name, "renamed.iso");
  EXPECT_EQ(meta.m_announce, "");
  // 50000 bytes make one full piece of 32768 and a last one of 17232.
  EXPECT_EQ(meta.m_pieceCount, 2u);
  ASSERT_EQ(meta.GetFileCount(), 1u);
  EXPECT_EQ(meta.m_files[0].m_path, "renamed.iso");
  ExpectPiecesVerify(meta, content);
}

TEST(MakeTorrentScriptTest, RefusesAnEmptyPayload) {
  TestRoot root;
  WriteBytes(root.File("empty.bin"), "");
  // Zero bytes leave nothing to hash, and the loader refuses an empty piece table, so the script
  // has to stop with status 1.
  EXPECT_EQ(MakeTorrent(root, "-o '" + root.File("x.torrent") + "' '" + root.File("empty.bin") + "'"), 1);
  EXPECT_NE(ReadBytes(root.File("script.out")).find("empty"), std::string::npos);
}

} // namespace

namespace {

// Padded and hybrid torrents: each file but the last ends on a piece boundary, the padding
// reads as zeros in the piece table, and the loaded torrent knows which files pad.
TEST(MakeTorrentScriptTest, PaddedAndHybridLayouts) {
  TestRoot root;
  const std::string a = Bytes(20000, 3), b = Bytes(5000, 5), c = Bytes(40000, 7);
  WriteBytes(root.File("payload/a.bin"), a);
  WriteBytes(root.File("payload/c.bin"), c);
  WriteBytes(root.File("payload/sub/b.txt"), b);
  for (const char* layout : {"--pad", "--hybrid"}) {
    // layout + 2 skips the two dashes, giving pad.torrent and hybrid.torrent.
    const std::string out = root.File(std::string(layout + 2) + ".torrent");
    ASSERT_EQ(MakeTorrent(root, std::string(layout) + " -o '" + out + "' '" + root.File("payload") + "'"), 0)
        << ReadBytes(root.File("script.out"));
    CTorrentMeta meta;
    ASSERT_TRUE(meta.LoadFile(out)) << layout << ": " << meta.GetError();
    EXPECT_EQ(ReadBytes(root.File("script.out")), HashToHex(meta.m_infoHash.data()) + "\n");
    // Three payload files and two padding entries, in the order a, padding, c, padding, b. The
    // last file needs no padding after it.
    ASSERT_EQ(meta.GetFileCount(), 5u) << layout;
    EXPECT_EQ(meta.CountUserFiles(), 3u);
    EXPECT_TRUE(meta.m_files[1].IsPadding());
    EXPECT_TRUE(meta.m_files[3].IsPadding());
    EXPECT_EQ(meta.m_files[2].m_offset % meta.m_pieceLength, 0u);
    EXPECT_EQ(meta.m_files[4].m_offset % meta.m_pieceLength, 0u);
    // The padding sizes come from the loaded torrent because no piece length is passed to the
    // script here; the two offset checks above show that they reach a piece boundary.
    ExpectPiecesVerify(meta, a + std::string(meta.m_files[1].m_size, '\0') + c + std::string(meta.m_files[3].m_size, '\0') + b);
  }
  const std::string v2 = root.File("v2.torrent");
  ASSERT_EQ(MakeTorrent(root, "--v2-only -o '" + v2 + "' '" + root.File("payload") + "'"), 0);
  CTorrentMeta meta;
  EXPECT_FALSE(meta.LoadFile(v2));
  EXPECT_EQ(meta.GetError(), "is a v2-only torrent; Brindle downloads v1 and hybrid torrents");
}

} // namespace
