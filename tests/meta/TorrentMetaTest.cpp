/*
 * Checks how CTorrentMeta turns bencoded bytes into names, paths, piece ranges, hashes and
 * trackers, and which input it refuses. Most tests assemble an info dictionary with the small
 * builders below, wrap it as a torrent and parse it from memory through Load; tests of the raw
 * bytes and of file errors go through LoadFile instead. A parse sets m_valid and the error text
 * along with the fields, and several tests reuse one object to show that nothing of an earlier
 * torrent survives. Piece checks follow a fixed order: begin, add data, compare.
 */
#include "meta/TorrentMeta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BencodeText.h"
#include "TestRoot.h"
#include "meta/HashText.h"
#include "platform/FileUtil.h"

namespace {

using namespace benc;
using testing_support::TestRoot;

// The buffer is destroyed on return, so what the tests read afterwards must belong to meta. Going
// through LoadBuffer also leaves m_raw empty.
bool Load(CTorrentMeta& meta, const std::string& bytes) {
  CByteBuffer buffer;
  buffer.Add(bytes);
  return meta.LoadBuffer(buffer);
}

// Gives the expected info hash from the test's own bytes, without using the parser.
std::string Sha1Hex(std::string_view bytes) {
  CSHA1 sha;
  sha.Add(bytes.data(), bytes.size());
  return HashToHex(sha.GetHash().data());
}

// The defaults agree with each other: 1000 bytes in pieces of 256 need four hashes. Nothing is
// checked here, so tests can pass contradictory values to build a broken torrent. The keys are
// written in sorted order, as bencoding requires.
std::string SingleInfo(int64_t length = 1000, int64_t pieceLength = 256, size_t pieces = 4, std::string_view name = "demo.bin") {
  return Dict({{"length", Int(length)}, {"name", Str(name)}, {"piece length", Int(pieceLength)}, {"pieces", Str(Pieces(pieces))}});
}

// A multi-file info dictionary named "multi" whose files are called f0, f1, ...
std::string MultiInfo(const std::vector<int64_t>& sizes, int64_t pieceLength, size_t pieces) {
  // The list is put together by hand between "l" and "e" because the number of files varies. The
  // caller must pass the right number of pieces if the torrent is meant to load.
  std::string files = "l";
  for (size_t i = 0; i < sizes.size(); ++i)
    files += Dict({{"length", Int(sizes[i])}, {"path", List({Str("f" + std::to_string(i))})}});
  files += "e";
  return Dict({{"files", files}, {"name", Str("multi")}, {"piece length", Int(pieceLength)}, {"pieces", Str(Pieces(pieces))}});
}

// A multi-file info dictionary with one file described by the given entries.
std::string OneFileInfo(const std::string& fileDict, int64_t pieceLength = 256, size_t pieces = 1) {
  // The default single piece of 256 bytes suits the 100-byte file that most callers describe.
  // fileDict is inserted as it is, so a caller can pass something that is not a dictionary.
  return Dict({{"files", "l" + fileDict + "e"}, {"name", Str("multi")}, {"piece length", Int(pieceLength)},
               {"pieces", Str(Pieces(pieces))}});
}

TEST(TorrentMetaTest, ParsesASingleFileTorrent) {
  const std::string info = SingleInfo();
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(info))) << meta.GetError();
  EXPECT_TRUE(meta.m_valid);
  EXPECT_EQ(meta.GetError(), "");
  EXPECT_EQ(meta.m_name, "demo.bin");
  EXPECT_EQ(meta.m_announce, "http://127.0.0.1:6969/announce");
  EXPECT_EQ(meta.m_pieceLength, 256u);
  EXPECT_EQ(meta.m_pieceCount, 4u);
  EXPECT_EQ(meta.m_totalSize, 1000u);
  EXPECT_EQ(std::string(meta.m_pieceHashes.begin(), meta.m_pieceHashes.end()), Pieces(4));
  EXPECT_EQ(HashToHex(meta.m_infoHash.data()), Sha1Hex(info)) << "the SHA-1 of the info bytes as they stand";
  // No sha1 key was given, so the flag stays off and m_sha1 carries no meaning.
  EXPECT_FALSE(meta.m_hasSHA1);
  ASSERT_EQ(meta.GetFileCount(), 1u);
  const CTorrentFile& file = meta.m_files[0];
  EXPECT_EQ(file.m_path, "demo.bin");
  EXPECT_EQ(file.m_size, 1000u);
  EXPECT_EQ(file.m_firstPiece, 0u);
  EXPECT_EQ(file.m_pieceSpan, 4u);
  // The parser leaves both flags off; they are not part of the torrent.
  EXPECT_FALSE(file.m_expanded);
  EXPECT_FALSE(file.m_selected);
  EXPECT_EQ(meta.m_raw.Length(), 0u) << "only LoadFile keeps the raw bytes";
}

TEST(TorrentMetaTest, PieceCountMustMatchTheSize) {
  // The count must be the size divided by the piece length, rounded up: 1000 / 256 gives 4, 1024 /
  // 256 gives exactly 4, and one byte more gives 5. A single byte still needs one piece, however
  // long the piece is.
  struct Case {
    int64_t length;
    int64_t pieceLength;
    size_t pieces;
    bool ok;
  } cases[] = {
      {1000, 256, 4, true}, {1000, 256, 3, false}, {1000, 256, 5, false},
      {1024, 256, 4, true}, {1025, 256, 5, true},  {1, 1 << 20, 1, true},
      {1, 1 << 20, 2, false},
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    EXPECT_EQ(Load(meta, Torrent(SingleInfo(c.length, c.pieceLength, c.pieces))), c.ok)
        << c.length << "/" << c.pieceLength << " with " << c.pieces << " pieces: " << meta.GetError();
    // m_valid has to agree with the return value after success and failure alike.
    EXPECT_EQ(meta.m_valid, c.ok);
  }
}

TEST(TorrentMetaTest, FilesGetThePiecesTheirBytesTouch) {
  // A file's span runs from the piece of its first byte to the piece of its last. In {255, 2, 255}
  // the middle file holds bytes 255 and 256, one on each side of the border, hence {0, 2}; the
  // third starts at 257 and stays in piece 1. An empty file has span 0 and takes the piece its
  // offset falls in: in {10, 0, 0, 10} with pieces of 5, offset 10 gives piece 2.
  struct Case {
    std::vector<int64_t> sizes;
    int64_t pieceLength;
    std::vector<std::pair<uint32_t, uint32_t>> firstAndSpan;
  } cases[] = {
      {{100, 300, 0}, 256, {{0, 1}, {0, 2}, {1, 0}}},
      {{200, 200}, 256, {{0, 1}, {0, 2}}},  // the second file ends in piece 1
      {{256, 256}, 256, {{0, 1}, {1, 1}}},
      {{0, 512}, 256, {{0, 0}, {0, 2}}},
      {{255, 2, 255}, 256, {{0, 1}, {0, 2}, {1, 1}}},
      {{1, 1, 1, 1}, 2, {{0, 1}, {0, 1}, {1, 1}, {1, 1}}},
      {{10, 0, 0, 10}, 5, {{0, 2}, {2, 0}, {2, 0}, {2, 2}}},
      {{1000}, 256, {{0, 4}}},
  };
  for (const Case& c : cases) {
    uint64_t total = 0;
    for (int64_t s : c.sizes) total += static_cast<uint64_t>(s);
    // Rounds up, so a partly filled last piece is counted: 400 bytes in pieces of 256 give (400 +
    // 255) / 256 = 2.
    size_t pieces = static_cast<size_t>((total + c.pieceLength - 1) / c.pieceLength);
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, Torrent(MultiInfo(c.sizes, c.pieceLength, pieces)))) << meta.GetError();
    EXPECT_EQ(meta.m_totalSize, total);
    ASSERT_EQ(meta.GetFileCount(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const CTorrentFile& file = meta.m_files[i];
      EXPECT_EQ(file.m_path, "multi\\f" + std::to_string(i));
      EXPECT_EQ(file.m_size, static_cast<uint64_t>(c.sizes[i]));
      EXPECT_EQ(std::make_pair(file.m_firstPiece, file.m_pieceSpan), c.firstAndSpan[i])
          << "file " << i << " of case with piece length " << c.pieceLength;
    }
  }
}

TEST(TorrentMetaTest, FileLengthsKeepAllSixtyFourBits) {
  // The value is 2^32 + 100, so a length squeezed into 32 bits would come out as 100.
  const int64_t big = 4294967396;  // 4 GiB + 100 bytes
  // 2^32 bytes fill exactly 1024 of these pieces, and the remaining 200 bytes need one more, hence
  // 1025 hashes. The second file starts at 2^32 + 100, inside piece 1024.
  const int64_t pieceLength = 4194304;
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(MultiInfo({big, 100}, pieceLength, 1025)))) << meta.GetError();
  EXPECT_EQ(meta.m_files[0].m_size, 4294967396u);
  EXPECT_EQ(meta.m_totalSize, 4294967496u);
  EXPECT_EQ(meta.m_files[1].m_firstPiece, 1024u);
  EXPECT_EQ(meta.m_files[1].m_pieceSpan, 1u);

  CTorrentMeta truncated;
  EXPECT_FALSE(Load(truncated, Torrent(MultiInfo({big}, 256, 1)))) << "read as 100 bytes it would fit one piece";
}

TEST(TorrentMetaTest, RefusesBrokenTorrents) {
  // A correct file entry, used below where a list of entries is expected, so the wrong container
  // is the sole fault.
  const std::string goodFile = Dict({{"length", Int(100)}, {"path", List({Str("a")})}});
  std::string manyFiles = "l";
  // One entry more than the loader takes. The files are empty, so their sizes cannot overflow
  // anything before the count matters.
  for (int i = 0; i < 8193; ++i) manyFiles += Dict({{"length", Int(0)}, {"path", List({Str("f")})}});
  manyFiles += "e";
  std::string path33 = "l";
  // One component more than the longest path accepted in PathsUpToThirtyTwoComponents.
  for (int i = 0; i < 33; ++i) path33 += Str("p");
  path33 += "e";

  // Some values would pass if they were cut or wrapped. A piece length of 2^32 + 256 is 256 in 32
  // bits. INT64_MAX twice plus 2 is 2^64, which is 0 in 64 bits, so the total must be checked for
  // overflow while it is being added up. The 209717 one-byte pieces match their total size, so the
  // number of pieces itself has to be limited.
  struct Case {
    const char* what;
    std::string torrent;
    const char* error;  // part of the reason given
  } cases[] = {
      {"not bencoded", "hello", "bencoded"},
      {"a list", "le", "dictionary"},
      {"no info", Dict({{"announce", Str("http://x")}}), "\"info\""},
      {"info not a dictionary", Torrent(Str("x")), "\"info\""},
      {"no piece length", Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"pieces", Str(Pieces(1))}})),
       "piece length"},
      {"piece length 0", Torrent(SingleInfo(1000, 0, 4)), "piece length"},
      {"negative piece length", Torrent(SingleInfo(1000, -256, 4)), "piece length"},
      {"piece length beyond 32 bits", Torrent(SingleInfo(1000, (int64_t{1} << 32) + 256, 4)), "piece length"},
      {"piece length a string",
       Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Str("256")}, {"pieces", Str(Pieces(1))}})),
       "piece length"},
      {"no pieces", Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)}})), "pieces"},
      {"pieces of 41 bytes",
       Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(std::string(41, 'p'))}})),
       "pieces"},
      {"pieces of 0 bytes", Torrent(SingleInfo(10, 256, 0)), "pieces"},
      {"209717 pieces", Torrent(SingleInfo(209717, 1, 209717)), "pieces"},
      {"pieces an integer",
       Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Int(1)}})), "pieces"},
      {"content sha1 of 19 bytes",
       Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))},
                     {"sha1", Str(std::string(19, 's'))}})),
       "sha1"},
      {"content sha1 an integer",
       Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))},
                     {"sha1", Int(1)}})),
       "sha1"},
      {"single length 0", Torrent(SingleInfo(0, 256, 1)), "length"},
      {"single length negative", Torrent(SingleInfo(-1000, 256, 1)), "length"},
      {"single length a string",
       Torrent(Dict({{"length", Str("10")}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}})),
       "length"},
      {"neither length nor files", Torrent(Dict({{"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}})),
       "files"},
      {"files a dictionary",
       Torrent(Dict({{"files", goodFile}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}})),
       "files"},
      {"no files", Torrent(Dict({{"files", "le"}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}})),
       "files"},
      {"8193 files",
       Torrent(Dict({{"files", manyFiles}, {"name", Str("n")}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}})),
       "8192"},
      {"file entry a list", Torrent(OneFileInfo("le")), "file 0"},
      {"file without length", Torrent(OneFileInfo(Dict({{"path", List({Str("a")})}}))), "length"},
      {"file length a string", Torrent(OneFileInfo(Dict({{"length", Str("100")}, {"path", List({Str("a")})}}))), "length"},
      {"file length negative", Torrent(OneFileInfo(Dict({{"length", Int(-100)}, {"path", List({Str("a")})}}))), "negative"},
      {"file without path", Torrent(OneFileInfo(Dict({{"length", Int(100)}}))), "path"},
      {"path a string", Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", Str("a")}}))), "path"},
      {"path of 33 components", Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", path33}}))), "path"},
      {"path component an integer", Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Int(1)})}}))), "path"},
      {"file sha1 of 19 bytes",
       Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("a")})}, {"sha1", Str(std::string(19, 's'))}}))),
       "sha1"},
      {"total size beyond 64 bits", Torrent(MultiInfo({INT64_MAX, INT64_MAX, 2}, 256, 1)), "total size"},
      {"pieces for fewer bytes", Torrent(MultiInfo({100, 300}, 256, 1)), "piece hashes"},
      {"pieces for more bytes", Torrent(MultiInfo({100, 300}, 256, 3)), "piece hashes"},
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    EXPECT_FALSE(Load(meta, c.torrent)) << c.what;
    EXPECT_FALSE(meta.m_valid) << c.what;
    // Compares just a fragment, so the wording may change as long as the reason still names the
    // item at fault.
    EXPECT_NE(meta.GetError().find(c.error), std::string::npos) << c.what << ": " << meta.GetError();
  }
}

TEST(TorrentMetaTest, RefusesPathsThatCouldLeaveTheFolder) {
  // A colon as the second character looks like a drive and is refused. Characters are counted
  // after decoding: "\xC3\xA9" is one, so a colon behind it is second, while with an x between
  // them it is third and passes. Two dots are refused as a whole component, between slashes of
  // either kind, but not inside a name such as "x..y". Components of a path list have their
  // slashes replaced, which is why "../x" is harmless there but "a/../x" as a name is not
  // accepted.
  struct Case {
    std::string info;
    bool ok;
  } cases[] = {
      {SingleInfo(1000, 256, 4, "C:"), false},
      {SingleInfo(1000, 256, 4, "c:\\windows"), false},
      {SingleInfo(1000, 256, 4, "\\x"), false},
      {SingleInfo(1000, 256, 4, "/x"), false},
      {SingleInfo(1000, 256, 4, "  /x"), false},   // trimmed first
      {SingleInfo(1000, 256, 4, "..\\x"), false},
      {SingleInfo(1000, 256, 4, "a/../x"), false},
      {SingleInfo(1000, 256, 4, "\xC3\xA9:"), false},  // the second character, not byte
      {SingleInfo(1000, 256, 4, "\xC3\xA9x:"), true},
      {SingleInfo(1000, 256, 4, "x..y"), true},
      {OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str(".."), Str("etc")})}})), false},
      {OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("a"), Str(".."), Str("b")})}})), false},
      {OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("../x")})}})), true},  // becomes .._x
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    EXPECT_EQ(Load(meta, Torrent(c.info)), c.ok) << c.info << ": " << meta.GetError();
    // A refusal must give the path as its reason; otherwise a case could fail for an unrelated
    // fault in its dictionary and still look right.
    if (!c.ok) {
      EXPECT_NE(meta.GetError().find("path"), std::string::npos) << meta.GetError();
    }
  }
}

TEST(TorrentMetaTest, AcceptedVariants) {
  // These torrents are odd but load. m_announce takes lower-case http and https URLs and is
  // otherwise left empty without an error. A single file's path is the cleaned name; in a
  // multi-file torrent the name is the top folder, and a path without components leaves the name
  // alone. The byte E9 is not valid UTF-8 by itself, so it is read as Windows-1252 and stored as
  // C3 A9. The ".wd" extension is matched without regard to case and gets an x appended.
  struct Case {
    const char* what;
    std::string torrent;
    std::string announce;
    std::string name;
    std::string firstPath;
  } cases[] = {
      {"udp announce dropped", Torrent(SingleInfo(), "udp://tracker.example:80"), "", "demo.bin", "demo.bin"},
      {"upper-case HTTP dropped", Torrent(SingleInfo(), "HTTP://x/announce"), "", "demo.bin", "demo.bin"},
      {"https kept", Torrent(SingleInfo(), "https://x/announce"), "https://x/announce", "demo.bin", "demo.bin"},
      {"no announce", Dict({{"info", SingleInfo()}}), "", "demo.bin", "demo.bin"},
      {"announce an integer", Dict({{"announce", Int(5)}, {"info", SingleInfo()}}), "", "demo.bin", "demo.bin"},
      {"name padded with blanks", Torrent(SingleInfo(1000, 256, 4, "  spaced \t")), "http://127.0.0.1:6969/announce",
       "spaced", "spaced"},
      {"Windows-1252 name", Torrent(SingleInfo(1000, 256, 4, "caf\xE9")), "http://127.0.0.1:6969/announce",
       "caf\xC3\xA9", "caf\xC3\xA9"},
      {"path of no components", Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", "le"}}))),
       "http://127.0.0.1:6969/announce", "multi", "multi"},
      {"unsafe characters replaced", Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("a/b:c*")})}}))),
       "http://127.0.0.1:6969/announce", "multi", "multi\\a_b_c_"},
      {"state-file extension avoided",
       Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("dir"), Str("movie.WD")})}}))),
       "http://127.0.0.1:6969/announce", "multi", "multi\\dir\\movie.WDx"},
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, c.torrent)) << c.what << ": " << meta.GetError();
    EXPECT_EQ(meta.m_announce, c.announce) << c.what;
    EXPECT_EQ(meta.m_name, c.name) << c.what;
    EXPECT_EQ(meta.m_files[0].m_path, c.firstPath) << c.what;
  }
}

TEST(TorrentMetaTest, PathsUpToThirtyTwoComponents) {
  std::string path = "l";
  // The components are numbered, so a lost or reordered one would change the expected path.
  for (int i = 0; i < 32; ++i) path += Str("p" + std::to_string(i));
  path += "e";
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", path}}))))) << meta.GetError();
  std::string expected = "multi";
  for (int i = 0; i < 32; ++i) expected += "\\p" + std::to_string(i);
  EXPECT_EQ(meta.m_files[0].m_path, expected);
}

TEST(TorrentMetaTest, UnnamedTorrentsAreCalledByTheirInfoHash) {
  // One dictionary has no name key and the other has an empty name; both must lead to the same
  // fallback.
  for (const std::string& info :
       {Dict({{"length", Int(10)}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}}), SingleInfo(10, 256, 1, "")}) {
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, Torrent(info))) << meta.GetError();
    // The same name every time: a second load finds the same file, and no other torrent's.
    EXPECT_EQ(meta.m_name, Sha1Hex(info));
    // The fallback reaches the file path too, so the payload is stored under the hash.
    EXPECT_EQ(meta.m_files[0].m_path, meta.m_name);
  }
}

TEST(TorrentMetaTest, ValuesBeyondTheBoundAreRefusedSayingSo) {
  // Almost 20 MB of empty lists where the info dictionary goes: ten million values.
  std::string crafted = "d4:infol";
  // The text comes to 8 + 20,000,000 + 2 bytes. Reserving once avoids repeated copying while it
  // grows.
  crafted.reserve(20000100);
  for (int i = 0; i < 10000000; ++i) crafted += "le";
  crafted += "ee";
  // The input must stay below the file size limit, so that the bound on values, and not the one on
  // bytes, is what refuses it.
  ASSERT_LT(crafted.size(), CTorrentMeta::kMaxFileSize);
  CTorrentMeta meta;
  EXPECT_FALSE(Load(meta, crafted));
  EXPECT_NE(meta.GetError().find("more than 262144 values"), std::string::npos) << meta.GetError();
}

TEST(TorrentMetaTest, TheLargestFileListFitsTheValueBound) {
  // 8192 files six folders deep, each path twice (with its UTF-8 twin), with a hash and flags:
  // 17 values a file, more than any torrent this program takes needs.
  std::string files = "l";
  // Two path lists of six names make 14 values; attr, length and sha1 bring that to 17. Even with
  // the entry's dictionary counted it is 18, and 18 * 8192 = 147456 stays below the bound of
  // 262144. Lowering that bound or raising kMaxFiles has to keep this relation.
  for (size_t i = 0; i < CTorrentMeta::kMaxFiles; ++i) {
    std::string path = "l";
    for (int k = 0; k < 5; ++k) path += Str("folder" + std::to_string(k));
    path += Str("file" + std::to_string(i)) + "e";
    files += Dict({{"attr", Str("x")}, {"length", Int(16)}, {"path", path}, {"path.utf-8", path},
                   {"sha1", Str(std::string(20, 'h'))}});
  }
  files += "e";
  // Each file has 16 bytes, so the piece count is 8192 * 16 / 16384 = 8 with no remainder.
  const std::string info = Dict({{"files", files}, {"name", Str("big")}, {"piece length", Int(16384)},
                                 {"pieces", Str(Pieces(CTorrentMeta::kMaxFiles * 16 / 16384))}});
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(info))) << meta.GetError();
  EXPECT_EQ(meta.GetFileCount(), CTorrentMeta::kMaxFiles);
}

TEST(TorrentMetaTest, OptionalHashesOfContentAndFiles) {
  // Different fill letters make it visible if the content hash and a file hash are mixed up.
  const std::string content(20, 'C'), fileHash(20, 'F');
  CTorrentMeta single;
  ASSERT_TRUE(Load(single, Torrent(Dict({{"length", Int(10)}, {"name", Str("n")}, {"piece length", Int(256)},
                                         {"pieces", Str(Pieces(1))}, {"sha1", Str(content)}}))));
  EXPECT_TRUE(single.m_hasSHA1);
  EXPECT_EQ(std::string(single.m_sha1.begin(), single.m_sha1.end()), content);
  EXPECT_TRUE(single.m_files[0].m_hasSHA1) << "the single file carries the content hash";
  EXPECT_EQ(single.m_files[0].m_sha1, single.m_sha1);

  CTorrentMeta multi;
  ASSERT_TRUE(Load(multi, Torrent(OneFileInfo(Dict({{"length", Int(100)}, {"path", List({Str("a")})}, {"sha1", Str(fileHash)}})))));
  // A hash on one file says nothing about the whole content, so the torrent's own flag stays off
  // in a multi-file torrent.
  EXPECT_FALSE(multi.m_hasSHA1);
  EXPECT_TRUE(multi.m_files[0].m_hasSHA1);
  EXPECT_EQ(std::string(multi.m_files[0].m_sha1.begin(), multi.m_files[0].m_sha1.end()), fileHash);
}

TEST(TorrentMetaTest, AcceptsTheLargestPieceTable) {
  CTorrentMeta meta;
  // With a piece length of 1 the size equals the number of pieces, so the table can reach its
  // limit with a tiny payload size.
  ASSERT_TRUE(Load(meta, Torrent(SingleInfo(CTorrentMeta::kMaxPieces, 1, CTorrentMeta::kMaxPieces)))) << meta.GetError();
  EXPECT_EQ(meta.m_pieceCount, CTorrentMeta::kMaxPieces);
  // The table is one flat run of 20-byte hashes; piece n starts at n * 20.
  EXPECT_EQ(meta.m_pieceHashes.size(), size_t{CTorrentMeta::kMaxPieces} * 20);
}

TEST(TorrentMetaTest, InfoHashIsTakenOverThePlainReEncoding) {
  const std::string plain = SingleInfo();
  std::string padded = plain;
  // Adds a leading zero to the piece length. The number still reads as 256, but the bytes of the
  // info dictionary now differ from the plain form.
  padded.replace(padded.find("i256e"), 5, "i0256e");
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(padded)));
  // The hash therefore comes from the parsed values encoded again, not from the bytes received.
  // For a torrent already in plain form the two are the same, as ParsesASingleFileTorrent shows.
  EXPECT_EQ(HashToHex(meta.m_infoHash.data()), Sha1Hex(plain));
}

TEST(TorrentMetaTest, EveryTruncationIsRefused) {
  const std::string torrent = Torrent(MultiInfo({100, 300, 0}, 256, 2));
  // The same object is used throughout and starts out valid, so a refused parse must clear m_valid
  // and set an error instead of leaving the good state behind.
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, torrent));
  // Runs from the empty input to one byte short of the whole torrent.
  for (size_t n = 0; n < torrent.size(); ++n) {
    EXPECT_FALSE(Load(meta, torrent.substr(0, n))) << n;
    EXPECT_FALSE(meta.m_valid);
    EXPECT_FALSE(meta.GetError().empty());
  }
}

TEST(TorrentMetaTest, ALaterParseForgetsTheEarlierTorrent) {
  CTorrentMeta meta;
  // The first torrent sets an announce URL and a content hash; the second has neither, so either
  // one showing up afterwards would be left over.
  ASSERT_TRUE(Load(meta, Torrent(Dict({{"length", Int(10)}, {"name", Str("first")}, {"piece length", Int(256)},
                                       {"pieces", Str(Pieces(1))}, {"sha1", Str(std::string(20, 'C'))}}))));
  ASSERT_TRUE(Load(meta, Dict({{"info", MultiInfo({100, 300}, 256, 2)}})));
  EXPECT_EQ(meta.m_announce, "");
  EXPECT_FALSE(meta.m_hasSHA1);
  EXPECT_EQ(meta.m_name, "multi");
  EXPECT_EQ(meta.GetFileCount(), 2u);
  // A failed parse after a good one must also withdraw m_valid.
  EXPECT_FALSE(Load(meta, "garbage"));
  EXPECT_FALSE(meta.m_valid);
}

TEST(TorrentMetaTest, LoadFileChecksTheSizeBeforeParsing) {
  TestRoot root;
  const std::string valid = Torrent(SingleInfo());
  testing_support::WriteBytes(root.File("good.torrent"), valid);
  testing_support::WriteBytes(root.File("empty.torrent"), "");
  // truncate extends the file with zeros without writing 20 MB of data. The lambda uses EXPECT_EQ
  // because ASSERT_EQ returns without a value, which does not compile in a function that returns a
  // string.
  auto sparse = [&](const std::string& name, off_t size) {
    testing_support::WriteBytes(root.File(name), "");
    EXPECT_EQ(::truncate(root.File(name).c_str(), size), 0);
    return root.File(name);
  };
  // 20971520 is 20 * 1024 * 1024, and a file of exactly that size is already refused. One byte
  // less passes the size check and fails in the parser, as zeros are not bencoded data. The good
  // file's empty text matches any message, so that row checks the result alone.
  struct Case {
    std::string path;
    bool ok;
    const char* error;
  } cases[] = {
      {root.File("good.torrent"), true, ""},
      {root.File("missing.torrent"), false, "No such file"},
      {root.Path(), false, "not a regular file"},
      {root.File("empty.torrent"), false, "empty"},
      {sparse("limit.torrent", 20971520), false, "20 MiB"},
      {sparse("below.torrent", 20971519), false, "bencoded"},  // read and parsed
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    EXPECT_EQ(meta.LoadFile(c.path), c.ok) << c.path;
    EXPECT_NE(meta.GetError().find(c.error), std::string::npos) << c.path << ": " << meta.GetError();
  }
  CTorrentMeta meta;
  ASSERT_TRUE(meta.LoadFile(root.File("good.torrent")));
  // LoadFile keeps the file's bytes unchanged, which is what SaveTorrentCopy later writes.
  EXPECT_EQ(meta.m_raw.View(), valid);
}

TEST(TorrentMetaTest, SaveTorrentCopyWritesTheRawBytesUnderASafeName) {
  TestRoot root;
  // This name needs both repairs: the colon and the star become underscores, and ".wd" gets an x.
  // The result "my_movie_.wdx" is then followed by ".torrent".
  const std::string bytes = Torrent(SingleInfo(1000, 256, 4, "my:movie*.wd"));
  testing_support::WriteBytes(root.File("in.torrent"), bytes);
  CTorrentMeta meta;
  ASSERT_TRUE(meta.LoadFile(root.File("in.torrent"))) << meta.GetError();
  // The folder is made first because SaveTorrentCopy does not create it; the last check of this
  // test fails on a missing one.
  ASSERT_TRUE(platform::CreateFolders(root.File("Torrents")));
  ASSERT_TRUE(meta.SaveTorrentCopy(root.File("Torrents")));
  EXPECT_EQ(testing_support::ReadBytes(root.File("Torrents/my_movie_.wdx.torrent")), bytes);

  CTorrentMeta fromBuffer;
  ASSERT_TRUE(Load(fromBuffer, bytes));
  EXPECT_FALSE(fromBuffer.SaveTorrentCopy(root.File("Torrents"))) << "no raw bytes to write";
  CTorrentMeta copy;
  // CopyFrom leaves the raw bytes behind, so the torrent has to be saved from the object that
  // loaded the file.
  copy.CopyFrom(meta);
  EXPECT_FALSE(copy.SaveTorrentCopy(root.File("Torrents"))) << "a copy has no raw bytes";
  EXPECT_FALSE(meta.SaveTorrentCopy(root.File("no/such/folder")));
}

TEST(TorrentMetaTest, CopyFromDuplicatesEverythingButRawBytes) {
  CTorrentMeta source;
  ASSERT_TRUE(Load(source, Torrent(MultiInfo({100, 300, 0}, 256, 2))));
  // The flags are set on different files, so a copy that mixes up the entries would be noticed.
  source.m_files[1].m_expanded = true;
  source.m_files[2].m_selected = true;
  // Load leaves m_raw empty, so something is put there by hand; otherwise an empty m_raw in the
  // copy would prove nothing.
  source.m_raw.AddText("raw");
  CTorrentMeta copy;
  // The target already holds another torrent with one file, so CopyFrom has to replace old
  // contents and not just fill an empty object.
  ASSERT_TRUE(Load(copy, Torrent(SingleInfo())));
  copy.CopyFrom(source);
  EXPECT_TRUE(copy.m_valid);
  EXPECT_EQ(copy.m_infoHash, source.m_infoHash);
  EXPECT_EQ(copy.m_name, source.m_name);
  EXPECT_EQ(copy.m_announce, source.m_announce);
  EXPECT_EQ(copy.m_totalSize, source.m_totalSize);
  EXPECT_EQ(copy.m_pieceLength, source.m_pieceLength);
  EXPECT_EQ(copy.m_pieceCount, source.m_pieceCount);
  EXPECT_EQ(copy.m_pieceHashes, source.m_pieceHashes);
  ASSERT_EQ(copy.GetFileCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy.m_files[i].m_path, source.m_files[i].m_path);
    EXPECT_EQ(copy.m_files[i].m_size, source.m_files[i].m_size);
    EXPECT_EQ(copy.m_files[i].m_firstPiece, source.m_files[i].m_firstPiece);
    EXPECT_EQ(copy.m_files[i].m_pieceSpan, source.m_files[i].m_pieceSpan);
    EXPECT_EQ(copy.m_files[i].m_expanded, source.m_files[i].m_expanded);
    EXPECT_EQ(copy.m_files[i].m_selected, source.m_files[i].m_selected);
  }
  EXPECT_EQ(copy.m_raw.Length(), 0u);
}

TEST(TorrentMetaTest, VerifiesPiecesAgainstTheHashTable) {
  std::string content(1000, '\0');
  // i * 13 repeats every 256 bytes, exactly one piece, so i / 256 is what tells the pieces apart:
  // byte 0 is 0 and byte 256 is 3328 + 1, which is 1 in eight bits.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 256);  // no two pieces alike
  std::string hashes;
  for (size_t at = 0; at < content.size(); at += 256) {
    CSHA1 sha;
    // The last round starts at 768 and hashes the remaining 232 bytes.
    sha.Add(content.data() + at, std::min<size_t>(256, content.size() - at));
    SHA1Hash h = sha.GetHash();
    // The table takes the 20 binary bytes of the hash, not its hex text.
    hashes.append(reinterpret_cast<const char*>(h.data()), 20);
  }
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(Dict({{"length", Int(1000)}, {"name", Str("c")}, {"piece length", Int(256)},
                                       {"pieces", Str(hashes)}}))));
  // The failing cases are the bytes of piece 0 checked as piece 1, pieces one byte short, and
  // index 4 in a table of four. The last must return false without reading behind the table.
  struct Case {
    uint32_t index;
    size_t offset;
    size_t length;
    bool good;
  } cases[] = {
      {0, 0, 256, true},   {3, 768, 232, true},  // the short last piece
      {1, 0, 256, false},  {3, 768, 231, false}, {0, 0, 255, false}, {4, 0, 256, false},
  };
  for (const Case& c : cases) {
    // Starts a new running hash; without it the bytes of the previous case would still be counted.
    meta.BeginPieceHash();
    // Fed in two parts and an empty call, as a reader of several files would.
    size_t half = c.length / 2;
    // AddPieceData returns the total since BeginPieceHash, not the size of this portion. For the
    // length 231 the three calls return 115, 115 and 231, and the null pointer is accepted because
    // its length is 0.
    EXPECT_EQ(meta.AddPieceData(content.data() + c.offset, half), half);
    EXPECT_EQ(meta.AddPieceData(nullptr, 0), half);
    EXPECT_EQ(meta.AddPieceData(content.data() + c.offset + half, c.length - half), c.length);
    EXPECT_EQ(meta.CheckPieceHash(c.index), c.good) << "piece " << c.index << " from " << c.offset;
  }
}

TEST(TorrentMetaTest, MakeSafeFileName) {
  // 210 characters are kept and 211 are not: a name that is too long is cut to 200 characters and
  // its extension put back, as the last case below shows.
  const std::string long211(211, 'n');
  std::string longUtf8;
  for (int i = 0; i < 150; ++i) longUtf8 += "\xE6\x97\xA5";  // 150 three-byte characters
  longUtf8 += ".mkv";
  // Replacement works on characters where the text is valid: the two bytes of U+0080 become one
  // underscore, while a stray byte that starts no character becomes one by itself. The extension
  // rule looks at the end of the name, so "x.wd.sav" and "x.wdy" stay as they are.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b:c*", "a_b_c_"},
      {"movie.WD", "movie.WDx"},
      {".wd", ".wdx"},
      {"x.wd.sav", "x.wd.sav"},
      {"x.wdy", "x.wdy"},
      {" `~!@#$%^&()-_=+[]{}';.,", " `~!@#$%^&()-_=+[]{}';.,"},
      {"\"<>|?\\\t\x7F", "________"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},  // above 128 stays
      {"\xC2\x80", "_"},                                          // U+0080 is replaced
      {"a\x80z\xFF", "a_z_"},                                      // bytes that start no character
      {std::string(210, 'n'), std::string(210, 'n')},
      {long211.substr(0, 207) + ".mkv", long211.substr(0, 200) + ".mkv"},
  };
  // The input is printed on failure because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(MakeSafeFileName(c.in), c.out) << c.in;

  // 154 characters but 454 bytes: cut on a character boundary to fit a file name with suffixes.
  std::string safe = MakeSafeFileName(longUtf8);
  // The extension takes 4 of the 240 bytes, which leaves room for 78 three-byte characters: 234 +
  // 4 = 238. The lower bound makes sure that no more is cut than necessary.
  EXPECT_LE(safe.size(), 240u);
  EXPECT_GE(safe.size(), 236u);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".mkv");
  EXPECT_EQ((safe.size() - 4) % 3, 0u) << "no character cut in two";
}

} // namespace

// ---- file attributes, the newer format's keys ----

TEST(TorrentMetaTest, FileAttributesAndPaddingNames) {
  // The letters of attr turn into bits that can be combined, and unknown letters or a wrong type
  // are ignored without refusing the torrent. Padding is also recognised by name when attr is
  // absent: a ".pad" folder, or a file whose own name starts with the old prefix. The same prefix
  // on a folder does not count.
  struct Case {
    const char* what;
    std::string entry;
    uint8_t attributes;
  } cases[] = {
      {"attr p", Dict({{"attr", Str("p")}, {"length", Int(100)}, {"path", List({Str("x")})}}), CTorrentFile::kAttrPadding},
      {"attr xh", Dict({{"attr", Str("xh")}, {"length", Int(100)}, {"path", List({Str("x")})}}),
       CTorrentFile::kAttrExecutable | CTorrentFile::kAttrHidden},
      {"attr l", Dict({{"attr", Str("l")}, {"length", Int(100)}, {"path", List({Str("x")})}}), CTorrentFile::kAttrSymlink},
      {"attr of the wrong type", Dict({{"attr", Int(7)}, {"length", Int(100)}, {"path", List({Str("x")})}}), 0},
      {"unknown letters", Dict({{"attr", Str("qz")}, {"length", Int(100)}, {"path", List({Str("x")})}}), 0},
      {".pad folder", Dict({{"length", Int(100)}, {"path", List({Str(".pad"), Str("100")})}}), CTorrentFile::kAttrPadding},
      {"old padding name", Dict({{"length", Int(100)}, {"path", List({Str("_____padding_file_0_x")})}}),
       CTorrentFile::kAttrPadding},
      {"padding name inside a folder is a name", Dict({{"length", Int(100)}, {"path", List({Str("_____padding_file_"), Str("a")})}}), 0},
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, Torrent(OneFileInfo(c.entry)))) << c.what << ": " << meta.GetError();
    EXPECT_EQ(meta.m_files[0].m_attributes, c.attributes) << c.what;
    // The expected count follows from the padding bit, so CountUserFiles must agree with the
    // attributes found by name as well.
    EXPECT_EQ(meta.CountUserFiles(), (c.attributes & CTorrentFile::kAttrPadding) ? 0u : 1u) << c.what;
  }
}

TEST(TorrentMetaTest, FilesKnowTheirOffsets) {
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(MultiInfo({100, 300, 0}, 256, 2))));
  // An offset is the sum of the sizes before it: 0, 100, 100 + 300. The empty last file sits at
  // 400, the end of the content.
  EXPECT_EQ(meta.m_files[0].m_offset, 0u);
  EXPECT_EQ(meta.m_files[1].m_offset, 100u);
  EXPECT_EQ(meta.m_files[2].m_offset, 400u);
}

TEST(TorrentMetaTest, Utf8NamesArePreferredWhenValid) {
  // Both arguments are already encoded values, so a test can pass one of the wrong type.
  auto info = [](std::string nameUtf8, std::string pathUtf8) {
    std::string entry = Dict({{"length", Int(100)}, {"path", List({Str("plain")})}, {"path.utf-8", pathUtf8}});
    return Dict({{"files", "l" + entry + "e"}, {"name", Str("plain")}, {"name.utf-8", nameUtf8}, {"piece length", Int(256)},
                 {"pieces", Str(Pieces(1))}});
  };
  CTorrentMeta meta;
  // Valid UTF-8 twins win over the plain keys for the folder name and the file path.
  ASSERT_TRUE(Load(meta, Torrent(info(Str("n\xC3\xA9"), List({Str("f\xC3\xA9")})))));
  EXPECT_EQ(meta.m_name, "n\xC3\xA9");
  EXPECT_EQ(meta.m_files[0].m_path, "n\xC3\xA9\\f\xC3\xA9");
  // Not UTF-8, or not of the right shape: the plain keys hold.
  ASSERT_TRUE(Load(meta, Torrent(info(Str("n\xE9"), List({Int(3)})))));
  // E9 alone is not UTF-8 and an integer is no path component, so both keys fall back without
  // making the load fail.
  EXPECT_EQ(meta.m_name, "plain");
  EXPECT_EQ(meta.m_files[0].m_path, "plain\\plain");
}

TEST(TorrentMetaTest, HybridTorrentsAreUsedThroughTheirPieces) {
  // A hybrid torrent: the older file list and piece table beside a file tree of any shape.
  const std::string tree = Dict({{"f0", Dict({{"", Dict({{"length", Int(100)}, {"pieces root", Str(std::string(32, 'r'))}})}})},
                                 {"odd", Int(5)}});
  // The padding brings the first 100 bytes up to 256, so f1 begins exactly at piece 1. Together
  // the entries hold 266 bytes, which two hashes cover.
  const std::string files = List({Dict({{"length", Int(100)}, {"path", List({Str("f0")})}}),
                                  Dict({{"attr", Str("p")}, {"length", Int(156)}, {"path", List({Str(".pad"), Str("156")})}}),
                                  Dict({{"length", Int(10)}, {"path", List({Str("f1")})}})});
  const std::string info = Dict({{"file tree", tree}, {"files", files}, {"meta version", Int(2)}, {"name", Str("h")},
                                 {"piece length", Int(256)}, {"pieces", Str(Pieces(2))}});
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, Torrent(info))) << meta.GetError();
  EXPECT_EQ(meta.GetFileCount(), 3u);
  // The padding file is in the file list and counts in GetFileCount, but not here.
  EXPECT_EQ(meta.CountUserFiles(), 2u);
  EXPECT_TRUE(meta.m_files[1].IsPadding());
  EXPECT_EQ(meta.m_files[2].m_firstPiece, 1u);
  EXPECT_EQ(HashToHex(meta.m_infoHash.data()), Sha1Hex(info));  // over the whole info, tree included
}

TEST(TorrentMetaTest, V2OnlyTorrentsAreRefusedSayingSo) {
  const std::string tree = Dict({{"f", Dict({{"", Dict({{"length", Int(100)}})}})}});
  // Either mark is enough when the older file list and piece table are absent: a file tree, even
  // one of the wrong type, or meta version 2 alone.
  for (const std::string& info :
       {Dict({{"file tree", tree}, {"meta version", Int(2)}, {"name", Str("v2")}, {"piece length", Int(16384)}}),
        Dict({{"file tree", Int(1)}, {"name", Str("v2")}, {"piece length", Int(16384)}}),
        Dict({{"meta version", Int(2)}, {"name", Str("v2")}, {"piece length", Int(16384)}})}) {
    CTorrentMeta meta;
    EXPECT_FALSE(Load(meta, Torrent(info)));
    // The full text is compared because a complaint about missing pieces would also be a refusal,
    // but would not tell the user why.
    EXPECT_EQ(meta.GetError(), "is a v2-only torrent; Brindle downloads v1 and hybrid torrents");
  }
}

// The trackers of a torrent: "announce-list" tiers when they name a usable tracker, else
// "announce" alone; the announce URL stays the first http(s) one.
TEST(TorrentMetaTest, TrackerTiers) {
  using Tiers = std::vector<std::vector<std::string>>;
  // The list is inserted as encoded text, so a case can put any type in its place. The default
  // announce URL differs from those in the lists, which shows whether it was wrongly mixed in.
  auto withList = [](const std::string& list, std::string_view announce = "http://a.example/announce") {
    return "d" + Str("announce") + Str(announce) + Str("announce-list") + list + Str("info") + SingleInfo() + "e";
  };
  std::string huge = "l";
  // The URLs repeat after 5000 tiers, so repeats and the limit on tiers are tested together. A
  // tier costs a list and a string, about 200,000 values in all, which stays under the parser's
  // bound of 262144.
  for (int i = 0; i < 100000; ++i) huge += List({Str("http://t" + std::to_string(i % 5000) + ".example/a")});
  huge += "e";
  // A usable URL in the list puts the announce key out of use altogether, and the key is consulted
  // when the list yields nothing. A URL seen in an earlier tier is dropped from later ones, and a
  // tier left with nothing disappears. m_announce is taken from the trackers kept, so with a udp
  // tracker alone it is empty while m_trackers is not.
  struct Case {
    const char* what;
    std::string torrent;
    Tiers trackers;
    std::string announce;
  } cases[] = {
      {"udp first tier, http second",
       withList(List({List({Str("udp://u.example:80/announce")}), List({Str("http://h.example/announce")})})),
       {{"udp://u.example:80/announce"}, {"http://h.example/announce"}}, "http://h.example/announce"},
      {"no announce-list", Torrent(SingleInfo()), {{"http://127.0.0.1:6969/announce"}}, "http://127.0.0.1:6969/announce"},
      {"udp announce alone", Torrent(SingleInfo(), "udp://u.example:6969"), {{"udp://u.example:6969"}}, ""},
      {"wrong types, empty tiers and repeats skipped",
       withList(List({Int(4), List({}), List({Int(1), Str("http://x.example/a"), List({Str("http://y.example/a")})}),
                      List({Str("http://x.example/a"), Str("https://z.example/a")})})),
       {{"http://x.example/a"}, {"https://z.example/a"}}, "http://x.example/a"},
      {"spaces, line breaks, other schemes and bare schemes refused",
       withList(List({List({Str("http://x.example/a b"), Str("http://x.example/a\r\nHost: y"), Str("ftp://f.example/"),
                            Str("udp://"), Str("http://x.example/\xE9"), Str("https://ok.example/a")})})),
       {{"https://ok.example/a"}}, "https://ok.example/a"},
      {"nothing usable in the list: announce alone",
       withList(List({List({Str("gopher://g.example/")})}), "udp://u.example:1"), {{"udp://u.example:1"}}, ""},
      {"an announce-list that is not a list", withList(Str("http://x.example/a")), {{"http://a.example/announce"}},
       "http://a.example/announce"},
  };
  for (const Case& c : cases) {
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, c.torrent)) << c.what << ": " << meta.GetError();
    EXPECT_EQ(meta.m_trackers, c.trackers) << c.what;
    EXPECT_EQ(meta.m_announce, c.announce) << c.what;
    // The tiers have to survive CopyFrom as well.
    CTorrentMeta copy;
    copy.CopyFrom(meta);
    EXPECT_EQ(copy.m_trackers, c.trackers) << c.what;
  }

  // 100,000 one-tracker tiers: cut at the bound, and a long tier is cut the same way.
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, withList(huge)));
  EXPECT_EQ(meta.m_trackers.size(), CTorrentMeta::kMaxTrackerTiers);
  std::string wide = "l";
  for (int i = 0; i < 500; ++i) wide += Str("udp://w" + std::to_string(i) + ".example:1");
  // wide already carries the opening "l" of its tier, so the closing "ee" ends first the tier and
  // then the outer list.
  ASSERT_TRUE(Load(meta, withList("l" + wide + "ee")));
  ASSERT_EQ(meta.m_trackers.size(), 1u);
  // The 500 URLs are all different, so the limit and not the removal of repeats shortens the tier.
  EXPECT_EQ(meta.m_trackers[0].size(), CTorrentMeta::kMaxTrackersPerTier);
  // The scheme adds 7 characters to a run that already has the permitted length, so the URL is too
  // long although its characters are acceptable.
  EXPECT_FALSE(IsUsableTrackerURL("http://" + std::string(CTorrentMeta::kMaxTrackerURL, 'x')));
}
