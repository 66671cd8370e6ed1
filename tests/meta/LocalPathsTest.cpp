// The local names of a torrent's files as the parser leaves them: hostile torrent names, path
// components that name nothing, and files whose paths clash.
#include "meta/LocalPaths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BencodeText.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"

namespace {

using namespace benc;

// Computes the expected info hash straight from the bytes of the info dictionary, apart from the
// torrent parser.
std::string Sha1Hex(std::string_view bytes) {
  CSHA1 sha;
  sha.Add(bytes.data(), bytes.size());
  return HashToHex(sha.GetHash().data());
}

// Wraps the info dictionary in a complete torrent and returns whether it was accepted. After a
// refusal the reason is in meta.GetError().
bool Load(CTorrentMeta& meta, const std::string& info) {
  CByteBuffer buffer;
  buffer.Add(Torrent(info));
  return meta.LoadBuffer(buffer);
}

// The defaults let a table row name just a path; the length matters only for offsets and the
// number of pieces.
struct FileEntry {
  std::vector<std::string> path;
  int64_t length = 100;
  bool padding = false;
};

// Builds the info dictionary of a multi-file torrent. The piece hashes must match the total size
// in number, so the lengths are summed while the file list is written.
std::string MultiInfo(const std::string& name, const std::vector<FileEntry>& files) {
  std::string list = "l";
  int64_t total = 0;
  for (const FileEntry& f : files) {
    std::string path = "l";
    for (const std::string& part : f.path) path += Str(part);
    path += "e";
    // A padding file is marked by an "attr" of "p". Its length still counts towards the total.
    list += f.padding ? Dict({{"attr", Str("p")}, {"length", Int(f.length)}, {"path", path}})
                      : Dict({{"length", Int(f.length)}, {"path", path}});
    total += f.length;
  }
  list += "e";
  const int64_t pieceLength = 256;
  // The division rounds up: three files of 100 bytes give (300 + 255) / 256 = 2 pieces.
  return Dict({{"files", list}, {"name", Str(name)}, {"piece length", Int(pieceLength)},
               {"pieces", Str(Pieces(static_cast<size_t>((total + pieceLength - 1) / pieceLength)))}});
}

// One piece is enough here, since 100 bytes fit into a single piece of 256.
std::string SingleInfo(const std::string& name) {
  return Dict({{"length", Int(100)}, {"name", Str(name)}, {"piece length", Int(256)}, {"pieces", Str(Pieces(1))}});
}

// These markers stand for outcomes, not names. They are compared by content with a std::string, so
// a table row must not use the same text as a real local name.
constexpr const char* kInfoHash = "<info hash>";
constexpr const char* kRefused = "<refused>";

TEST(LocalPathsTest, TorrentNamesThatNameNothingOrClimbOut) {
  struct Case {
    std::string name;
    std::string local;  // kInfoHash: the info hash in hex; kRefused: the torrent is refused
  } cases[] = {
      {".", kInfoHash},
      {"..", kInfoHash},
      {"", kInfoHash},
      {" \t ", kInfoHash},
      {" . ", kInfoHash},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"./", "._"},
      {"x/..", "x_.."},      // ".." at the end climbs nowhere
      {"x..", "x.."},        // dots inside a name are a name
      {"...", "..."},
      {"Foo: Bar", "Foo: Bar"},
      {"..\\x", kRefused},
      {"a/../x", kRefused},
      {"/x", kRefused},
      {"\\x", kRefused},
      {"C:", kRefused},
  };
  for (const Case& c : cases) {
    // The same name as a single file and as the folder of a multi-file torrent.
    for (const std::string& info : {SingleInfo(c.name), MultiInfo(c.name, {{{"f"}}})}) {
      // Only the multi-file form contains the key "files", so its encoded key tells the two forms
      // apart.
      const bool single = info.find("5:files") == std::string::npos;
      const std::string what = "\"" + c.name + "\"" + (single ? " single" : " multi");
      CTorrentMeta meta;
      const bool loaded = Load(meta, info);
      if (c.local == kRefused) {
        EXPECT_FALSE(loaded) << what;
        EXPECT_NE(meta.GetError().find("unsafe file path"), std::string::npos) << what << ": " << meta.GetError();
        continue;
      }
      ASSERT_TRUE(loaded) << what << ": " << meta.GetError();
      // The two forms have different info dictionaries and so different hashes, which is why the
      // expected name is worked out for each rather than stored in the table.
      const std::string expected = c.local == kInfoHash ? Sha1Hex(info) : c.local;
      EXPECT_EQ(meta.m_name, expected) << what;
      // A single file takes the torrent's name itself; in a multi-file torrent the name is the
      // folder and the file "f" follows after a backslash.
      EXPECT_EQ(meta.m_files[0].m_path, single ? expected : expected + "\\f") << what;
      // The hash covers the dictionary as received, so replacing the name locally must not change
      // it.
      EXPECT_EQ(HashToHex(meta.m_infoHash.data()), Sha1Hex(info)) << what;
    }
  }
}

// Empty, blank and "." components vanish, while ".." is refused even with blanks around it. If
// nothing is left, as with a path of one empty component, the file gets the folder's own path "m".
TEST(LocalPathsTest, PathComponentsThatNameNothingAreDropped) {
  struct Case {
    std::vector<std::string> path;
    const char* local;  // nullptr: refused
  } cases[] = {
      {{"a", "", "b"}, "m\\a\\b"},
      {{".", "a"}, "m\\a"},
      {{"  ", "a", "."}, "m\\a"},
      {{"a", " . "}, "m\\a"},
      {{"a/b", "c\\d"}, "m\\a_b\\c_d"},
      {{""}, "m"},
      {{"..", "x"}, nullptr},
      {{"a", " .. "}, nullptr},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& part : c.path) what += "[" + part + "]";
    CTorrentMeta meta;
    const bool loaded = Load(meta, MultiInfo("m", {{c.path}}));
    if (c.local == nullptr) {
      EXPECT_FALSE(loaded) << what;
      EXPECT_NE(meta.GetError().find("unsafe file path"), std::string::npos) << what << ": " << meta.GetError();
      continue;
    }
    ASSERT_TRUE(loaded) << what << ": " << meta.GetError();
    EXPECT_EQ(meta.m_files[0].m_path, c.local) << what;
    EXPECT_TRUE(CLocalPaths::IsSound(meta.m_files[0].m_path)) << what;
  }
}

// The number goes before the extension, as in "a.1.txt", or at the end if there is none; the
// leading dot of ".hidden" does not start an extension. A folder that clashes with a file is
// renamed once for all its files, so y and z both land in "x.1". Names that other files ask for
// are passed over: the second "a.txt" becomes "a.2.txt" because the third file is "a.1.txt".
TEST(LocalPathsTest, LaterFilesThatClashAreRenamed) {
  struct Case {
    const char* what;
    std::vector<FileEntry> files;
    std::vector<std::string> local;
  } cases[] = {
      {"same path three times",
       {{{"a.txt"}}, {{"a.txt"}}, {{"a.txt"}}},
       {"m\\a.txt", "m\\a.1.txt", "m\\a.2.txt"}},
      {"a new name is not one a later file asks for",
       {{{"a.txt"}}, {{"a.txt"}}, {{"a.1.txt"}}},
       {"m\\a.txt", "m\\a.2.txt", "m\\a.1.txt"}},
      {"a file, then a folder of that name",
       {{{"x"}}, {{"x", "y"}}, {{"x", "z"}}},
       {"m\\x", "m\\x.1\\y", "m\\x.1\\z"}},
      {"a folder, then a file of that name",
       {{{"x", "y"}}, {{"x"}}},
       {"m\\x\\y", "m\\x.1"}},
      {"clash after empty components are dropped",
       {{{"a", "", "b"}}, {{"a", "b"}}},
       {"m\\a\\b", "m\\a\\b.1"}},
      {"clash after unsafe characters are replaced",
       {{{"a:b"}}, {{"a_b"}}},
       {"m\\a_b", "m\\a_b.1"}},
      {"clash after the path is trimmed",
       {{{"a "}}, {{"a"}}},
       {"m\\a", "m\\a.1"}},
      {"names with a leading dot keep it",
       {{{".hidden"}}, {{".hidden"}}},
       {"m\\.hidden", "m\\.hidden.1"}},
      {"case differs: two files on Linux",
       {{{"A.txt"}}, {{"a.txt"}}},
       {"m\\A.txt", "m\\a.txt"}},
      {"a file where the others' folder is",
       {{{""}}, {{"a"}}},
       {"m", "m.1\\a"}},
      {"padding is never written, so never renamed",
       {{{".pad", "0"}, 100, true}, {{"a"}}, {{".pad", "0"}, 100, true}},
       {"m\\.pad\\0", "m\\a", "m\\.pad\\0"}},
  };
  for (const Case& c : cases) {
    const std::string info = MultiInfo("m", c.files);
    CTorrentMeta meta;
    ASSERT_TRUE(Load(meta, info)) << c.what << ": " << meta.GetError();
    ASSERT_EQ(meta.m_files.size(), c.local.size()) << c.what;
    // The expected offset is the running sum of the sizes before a file, padding included: with
    // three files of 100 bytes it is 0, 100 and 200.
    uint64_t offset = 0;
    for (size_t i = 0; i < c.local.size(); ++i) {
      EXPECT_EQ(meta.m_files[i].m_path, c.local[i]) << c.what << ", file " << i;
      // Only the local name changes: the file keeps its place in the data.
      EXPECT_EQ(meta.m_files[i].m_offset, offset) << c.what << ", file " << i;
      offset += meta.m_files[i].m_size;
    }
    // Renaming is purely local, so the hash must still be that of the dictionary with the clashing
    // paths.
    EXPECT_EQ(HashToHex(meta.m_infoHash.data()), Sha1Hex(info)) << c.what;
  }
}

TEST(LocalPathsTest, ManyClashesStayDistinct) {
  // 8192 files all called "x": every one gets a name of its own, in order, without a search
  // that starts over for each.
  std::vector<FileEntry> files(CTorrentMeta::kMaxFiles, FileEntry{{"x"}, 1});
  CTorrentMeta meta;
  ASSERT_TRUE(Load(meta, MultiInfo("m", files))) << meta.GetError();
  EXPECT_EQ(meta.m_files[0].m_path, "m\\x");
  // The first file keeps "x" and the numbers then run without gaps, so the last of 8192 files is
  // "x.8191".
  EXPECT_EQ(meta.m_files.back().m_path, "m\\x." + std::to_string(CTorrentMeta::kMaxFiles - 1));
}

} // namespace
