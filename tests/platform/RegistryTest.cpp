// The registry store: typed values in a text file that survives a reopen, names without regard to
// case, writes that always leave a complete file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "TestRoot.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

using platform::RegRoot;
using platform::Registry;
using testing_support::ReadBytes;
using testing_support::TestRoot;
using testing_support::WriteBytes;

namespace {

// The path below the root, without the root's name; in the file the key line spells both, as in
// [HKEY_CURRENT_USER\Software\...].
const char kKey[] = "Software\\Tessary Software\\Brindle\\Settings";

// One store serves all the tests. Each test declares a TestRoot before it first calls this, and
// those that compare the full list of value names rely on finding nothing from an earlier test.
Registry& Reg() { return Registry::Instance(); }

// Drops what is in memory and reads the file again.
void Reopen() { Reg().Open(Reg().Path()); }

struct TextCase {
  const char* name;
  std::string value;
};

} // namespace

// Many of the texts contain characters that the file's own syntax uses, such as quotes,
// backslashes, line breaks and brackets. They come back equal only if writing and reading agree on
// how these are quoted.
TEST(RegistryStore, ValuesSurviveReopen) {
  TestRoot root;
  const TextCase texts[] = {
      {"Plain", "English"},
      {"Empty", ""},
      {"Quotes", "say \"hi\""},
      {"Backslashes", "C:\\Temp\\"},
      {"LineBreaks", "one\r\ntwo\nthree"},
      {"Equals", "a=b ; not a comment"},
      {"Brackets", "[HKEY_CURRENT_USER\\Fake]"},
      {"Utf8", "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"Blue\\Blue.xml", "a value name with a backslash"},
      {"", "the key's default value"},
  };
  for (const TextCase& t : texts) ASSERT_TRUE(Reg().SetString(RegRoot::CurrentUser, kKey, t.name, t.value)) << t.name;
  // The two values with the top bit set would show a number that is handled as signed on its way
  // through the text.
  const std::pair<const char*, uint32_t> words[] = {{"Zero", 0}, {"Small", 30}, {"Max", 0xFFFFFFFFu}, {"High", 0x80000000u}};
  for (const auto& [name, value] : words) ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, name, value));
  ASSERT_TRUE(Reg().SetString(RegRoot::ClassesRoot, ".torrent", "", "torrentfile"));
  // A key without any value must reach the file too; KeyExists looks for it after the reopen.
  ASSERT_TRUE(Reg().CreateKey(RegRoot::ClassesRoot, "torrentfile\\shell\\Open"));

  Reopen();

  for (const TextCase& t : texts) {
    std::string got;
    ASSERT_TRUE(Reg().GetString(RegRoot::CurrentUser, kKey, t.name, got)) << t.name;
    EXPECT_EQ(got, t.value) << t.name;
  }
  for (const auto& [name, value] : words) {
    // Starts at 1, which is none of the values written, so a read that stores nothing fails even
    // for "Zero".
    uint32_t got = 1;
    ASSERT_TRUE(Reg().GetDword(RegRoot::CurrentUser, kKey, name, got)) << name;
    EXPECT_EQ(got, value) << name;
  }
  std::string assoc;
  EXPECT_TRUE(Reg().GetString(RegRoot::ClassesRoot, ".torrent", "", assoc));
  EXPECT_EQ(assoc, "torrentfile");
  // The same path under the other root is another key.
  EXPECT_FALSE(Reg().GetString(RegRoot::CurrentUser, ".torrent", "", assoc));
  EXPECT_TRUE(Reg().KeyExists(RegRoot::ClassesRoot, "torrentfile\\shell\\Open"));
}

TEST(RegistryStore, NamesCompareWithoutRegardToCase) {
  TestRoot root;
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle\\Torrent", "MaxPeers", 30));
  // Key and value name differ from the first write only in case, so this replaces 30 with 40
  // instead of adding a second value.
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, "SOFTWARE\\tessary software\\BRINDLE\\torrent", "MAXPEERS", 40));
  Reopen();
  uint32_t got = 0;
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, "software\\Tessary Software\\brindle\\TORRENT", "maxpeers", got));
  EXPECT_EQ(got, 40u);
  // One value, spelt as first written.
  EXPECT_EQ(Reg().ValueNames(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle\\Torrent"),
            std::vector<std::string>{"MaxPeers"});
  EXPECT_TRUE(Reg().KeyExists(RegRoot::CurrentUser, "software\\TESSARY software\\brindle\\torrent"));
}

// A read of the wrong type neither converts nor touches the caller's variable: the text "30" does
// not become the number 30, and word and text keep their starting values through all the failed
// reads.
TEST(RegistryStore, ReadsOfTheOtherTypeFail) {
  TestRoot root;
  ASSERT_TRUE(Reg().SetString(RegRoot::CurrentUser, kKey, "Text", "30"));
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Word", 30));
  uint32_t word = 7;
  std::string text = "unchanged";
  EXPECT_FALSE(Reg().GetDword(RegRoot::CurrentUser, kKey, "Text", word));
  EXPECT_FALSE(Reg().GetString(RegRoot::CurrentUser, kKey, "Word", text));
  EXPECT_FALSE(Reg().GetDword(RegRoot::CurrentUser, kKey, "Missing", word));
  // Here the key itself is missing, while the read before it misses only the value; both just
  // return false.
  EXPECT_FALSE(Reg().GetDword(RegRoot::CurrentUser, "Software\\Missing", "Word", word));
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(text, "unchanged");
  // A write of the other type replaces the value and its type.
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Text", 5));
  Reopen();
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, kKey, "Text", word));
  EXPECT_EQ(word, 5u);
  EXPECT_FALSE(Reg().GetString(RegRoot::CurrentUser, kKey, "Text", text));
}

TEST(RegistryStore, EveryWriteLeavesACompleteFile) {
  TestRoot root;
  const std::string path = Reg().Path();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "N" + std::to_string(i), static_cast<uint32_t>(i)));
    // Writes go through this temporary name, so a file still there after a successful write would
    // mean that the replacement was not completed.
    ASSERT_FALSE(platform::FileExists(path + ".tmp"));
    // What the file holds now is everything written so far.
    Reopen();
    // The reopen has dropped the memory, so the count comes from the file: after i = 4 it must
    // list the five names N0 to N4.
    EXPECT_EQ(Reg().ValueNames(RegRoot::CurrentUser, kKey).size(), static_cast<size_t>(i + 1));
  }
  // rfind with position 0 can match only at the very start, which makes this a test for the header
  // as a prefix.
  EXPECT_EQ(ReadBytes(path).rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
}

// A false result means that the file was not updated, not that the value was refused. The store
// keeps "Deutsch" in memory, and the next successful write of another value takes it along.
TEST(RegistryStore, FailedWriteKeepsTheOldFile) {
  TestRoot root;
  const std::string path = Reg().Path();
  ASSERT_TRUE(Reg().SetString(RegRoot::CurrentUser, kKey, "Language", "English"));
  const std::string before = ReadBytes(path);
  // The temporary file cannot be made: the write fails and the file stays as it was.
  std::filesystem::create_directory(path + ".tmp");
  // The directory made above occupies the temporary name, so no file can be opened for writing
  // there.
  EXPECT_FALSE(Reg().SetString(RegRoot::CurrentUser, kKey, "Language", "Deutsch"));
  EXPECT_EQ(ReadBytes(path), before);
  std::filesystem::remove(path + ".tmp");
  // The next write carries everything.
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Other", 1));
  // Without this reopen the read below could be answered from memory and would prove nothing about
  // the file.
  Reopen();
  std::string language;
  EXPECT_TRUE(Reg().GetString(RegRoot::CurrentUser, kKey, "Language", language));
  EXPECT_EQ(language, "Deutsch");
}

// Between BeginBatch and EndBatch the setters change only the memory. The file is saved by
// EndBatch, whose result therefore tells whether the batch reached the disk.
TEST(RegistryStore, BatchReachesTheFileOnceAtTheEnd) {
  TestRoot root;
  const std::string path = Reg().Path();
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Before", 1));
  const std::string before = ReadBytes(path);
  Reg().BeginBatch();
  Reg().SetDword(RegRoot::CurrentUser, kKey, "A", 1);
  Reg().SetString(RegRoot::CurrentUser, kKey, "B", "two");
  EXPECT_EQ(ReadBytes(path), before);
  ASSERT_TRUE(Reg().EndBatch());
  Reopen();
  // The names come back in the order in which they were first written, not sorted: "Before"
  // precedes "A".
  EXPECT_EQ(Reg().ValueNames(RegRoot::CurrentUser, kKey), (std::vector<std::string>{"Before", "A", "B"}));
}

// A save whose text is already the file's is not written (nor flushed) again: the file keeps its
// inode. Any difference from what is on disk, the store's or someone else's, is written.
TEST(RegistryStore, ASaveThatChangesNothingLeavesTheFileAlone) {
  TestRoot root;
  const std::string path = Reg().Path();
  // A save that writes replaces the file with a new one, so the inode number reveals a rewrite
  // even when the text is equal. A missing file gives 0, which is why the first result is checked
  // against 0 before it is compared with later ones.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  // The batch turns the two setters into a single save, so each call replaces the file once at
  // most.
  auto saveSettings = [&](uint32_t port) {
    Reg().BeginBatch();
    Reg().SetDword(RegRoot::CurrentUser, kKey, "Port", port);
    Reg().SetString(RegRoot::CurrentUser, kKey, "Language", "English");
    return Reg().EndBatch();
  };
  ASSERT_TRUE(saveSettings(7000));
  const ino_t first = inode();
  ASSERT_NE(first, ino_t(0));
  const std::string text = ReadBytes(path);

  ASSERT_TRUE(saveSettings(7000));
  EXPECT_EQ(inode(), first) << "the same values again: not rewritten";
  EXPECT_EQ(ReadBytes(path), text);

  ASSERT_TRUE(saveSettings(7001));
  EXPECT_NE(inode(), first) << "a changed value is written";
  Reopen();
  uint32_t port = 0;
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, kKey, "Port", port));
  EXPECT_EQ(port, 7001u);

  // Someone else's change of the file, even of the same length, and a removed file: written again.
  std::string altered = ReadBytes(path);
  // Flipping one bit keeps the length, so a comparison of sizes alone would miss this change.
  altered[altered.size() - 3] ^= 1;
  WriteBytes(path, altered);
  // The store already holds 7001 and there was no reopen since the file was altered. The save must
  // therefore compare with what is on disk now, not with what it last wrote.
  ASSERT_TRUE(saveSettings(7001));
  Reopen();
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, kKey, "Port", port));
  EXPECT_EQ(port, 7001u);
  std::string language;
  EXPECT_TRUE(Reg().GetString(RegRoot::CurrentUser, kKey, "Language", language));
  EXPECT_EQ(language, "English");
  ASSERT_TRUE(platform::DeleteFile(path));
  // The values are unchanged once more, but with no file to match them the save has to create it.
  ASSERT_TRUE(saveSettings(7001));
  EXPECT_TRUE(platform::FileExists(path));
  EXPECT_FALSE(platform::FileExists(path + ".tmp"));
}

// A subkey is matched by whole path parts: deleting "Delete" takes "Delete\Sub" and
// "Delete\Sub\Deeper" with it, while "Deleted" only begins with the same letters and stays.
TEST(RegistryStore, DeleteKeyRemovesItsSubkeysOnly) {
  TestRoot root;
  const std::string base = "Software\\Tessary Software\\Brindle\\Delete";
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, base, "x", 1));
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, base + "\\Sub", "y", 2));
  ASSERT_TRUE(Reg().CreateKey(RegRoot::CurrentUser, base + "\\Sub\\Deeper"));
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, base + "d", "sibling", 3));  // shares the prefix
  ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle\\Settings", "keep", 4));

  // The spelling differs in case from the one written, so deleting follows the same name rule as
  // reading.
  ASSERT_TRUE(Reg().DeleteKey(RegRoot::CurrentUser, "software\\tessary software\\brindle\\DELETE"));
  Reopen();
  EXPECT_FALSE(Reg().KeyExists(RegRoot::CurrentUser, base));
  EXPECT_FALSE(Reg().KeyExists(RegRoot::CurrentUser, base + "\\Sub"));
  EXPECT_FALSE(Reg().KeyExists(RegRoot::CurrentUser, base + "\\Sub\\Deeper"));
  uint32_t v = 0;
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, base + "d", "sibling", v));
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle\\Settings", "keep", v));
  EXPECT_FALSE(Reg().DeleteKey(RegRoot::CurrentUser, base));  // nothing left to remove

  ASSERT_TRUE(Reg().DeleteValue(RegRoot::CurrentUser, base + "d", "SIBLING"));
  Reopen();
  EXPECT_FALSE(Reg().GetDword(RegRoot::CurrentUser, base + "d", "sibling", v));
}

TEST(RegistryStore, ReadsAHandWrittenFileAndSkipsBrokenLines) {
  TestRoot root;
  const std::string path = Reg().Path();
  // Each broken line is dropped by itself and reading goes on with the next one. "Bad1" has no hex
  // digits, "Bad2" has nine where a 32-bit number has at most eight, and "Bad3" lacks its closing
  // quote. Backslashes are doubled inside quoted values, but stand single between the parts of a
  // key.
  WriteBytes(path,
             "Windows Registry Editor Version 5.00\r\n"
             "; a comment\r\n"
             "\r\n"
             "[HKEY_CURRENT_USER\\Software\\Tessary Software\\Brindle\\Torrent]\r\n"
             "\"MaxPeers\"=dword:0000002A\r\n"
             "\"Bad1\"=dword:xyz\r\n"
             "\"Bad2\"=dword:123456789\r\n"
             "\"Bad3\"=\"no closing quote\r\n"
             "garbage line\r\n"
             "\"TorrentPath\"=\"C:\\\\Torrents\"\r\n"
             "[broken key line\r\n"
             "\"Orphan\"=dword:00000001\r\n"
             "[hkey_current_user\\Software\\\\Tessary Software\\Brindle\\General\\]\r\n"
             "\"Language\"=\"Deutsch\"\r\n");
  Reopen();
  const std::string key = "Software\\Tessary Software\\Brindle\\Torrent";
  uint32_t peers = 0;
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, key, "MaxPeers", peers));
  // The digits after dword: are hexadecimal: 2A is 2 * 16 + 10 = 42.
  EXPECT_EQ(peers, 42u);
  std::string folder;
  EXPECT_TRUE(Reg().GetString(RegRoot::CurrentUser, key, "TorrentPath", folder));
  EXPECT_EQ(folder, "C:\\Torrents");
  // The exact list also shows that "Orphan" was not added here: after a broken key line, values do
  // not fall to the key before it.
  EXPECT_EQ(Reg().ValueNames(RegRoot::CurrentUser, key), (std::vector<std::string>{"MaxPeers", "TorrentPath"}));
  // A key line with a doubled and a trailing separator names the same key as the program's spelling.
  std::string language;
  EXPECT_TRUE(Reg().GetString(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle\\General", "Language", language));
  EXPECT_EQ(language, "Deutsch");
}

TEST(RegistryStore, ArbitraryFileBytesNeverCrash) {
  TestRoot root;
  const std::string path = Reg().Path();
  // The fixed seed gives the same bytes in every run, so a failing round can be repeated.
  std::mt19937 random(12345);
  // Pieces of the real syntax bring the random text close to valid lines, which reaches more of
  // the parser than random bytes would. The zero byte needs its explicit length, or the string
  // would be empty.
  const std::string pieces[] = {"[", "]", "\"", "\\", "=", "@", "dword:", "\n", "\r", "HKEY_CURRENT_USER", "x", std::string("\0", 1)};
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += pieces[random() % std::size(pieces)];
    WriteBytes(path, bytes);
    Reopen();
    // Whatever was read is written back as a file that reads the same.
    ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Probe", static_cast<uint32_t>(round)));
    std::string written = ReadBytes(path);
    Reopen();
    // The same value is set again after reading that form back. If the reopen had lost or altered
    // anything, this save would produce a different text and the comparison below would fail.
    ASSERT_TRUE(Reg().SetDword(RegRoot::CurrentUser, kKey, "Probe", static_cast<uint32_t>(round)));
    EXPECT_EQ(ReadBytes(path), written);
  }
}
