// The user profile: which files count as a profile, the nickname, and the identity of a profile
// made fresh in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "platform/Text.h"

using testing_support::TestRoot;
using testing_support::WriteBytes;

namespace {

// Writes profile files byte by byte, loads them with a new CUserProfile and checks four things:
// Load's result, the document, the nickname and the identity. A valid profile gives its nickname
// and leaves the identity at this all-zero value. A default file that is missing or can't be
// parsed gives a fresh non-zero identity, while well-formed XML that is no profile gives neither
// document nor identity. The fixture points the shared Settings at a temporary root, which is
// where Load without a path looks.
const CUserProfile::Identity kZero{};

// The nickname goes in unescaped, so a test can pass raw bytes that aren't UTF-8. The DOCTYPE
// stays gProfile whatever root is given.
std::string ProfileXml(const std::string& nickname, const std::string& root = "gProfile",
                       const std::string& ns = CUserProfile::kNamespace) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!-- written by hand -->\n"
         "<!DOCTYPE gProfile>\n"
         "<!-- another comment -->\n"
         "<" + root + " xmlns=\"" + ns + "\">\n"
         "  <gnutella guid=\"{00000000-0000-0000-0000-000000000000}\"/>\n"
         "  <identity><handle primary=\"" + nickname + "\"/></identity>\n"
         "</" + root + ">\n";
}

// Puts the byte order mark first, then splits each 16-bit unit: U+00EB becomes EB 00 in
// little-endian order and 00 EB in big-endian. The declaration inside still says UTF-8, so the
// mark has to win over it.
std::string Utf16(const std::string& utf8, bool bigEndian) {
  std::string bytes = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  for (char16_t u : platform::Utf8ToUtf16(utf8)) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    bytes += bigEndian ? hi : lo;
    bytes += bigEndian ? lo : hi;
  }
  return bytes;
}

class UserProfileTest : public ::testing::Test {
 protected:
  // Settings is shared by the whole process, so leftovers of earlier tests are reset first. The
  // root member already exists when this body runs.
  UserProfileTest() {
    Settings.ResetDefaults();
    Settings.UseProgramFolder(root.Path());
  }
  // Runs before root is destroyed, so Settings doesn't keep pointing at this test's folder.
  ~UserProfileTest() override { Settings.UseProgramFolder(std::string()); }

  std::string ProfilePath() const { return root.File("Data/Profile.xml"); }
  TestRoot root;
};

} // namespace

TEST_F(UserProfileTest, NoFileMakesAFreshIdentityEveryStart) {
  // The folder has to exist for the is_empty check at the end, which throws on a missing path.
  std::filesystem::create_directories(root.File("Data"));
  CUserProfile first, second;
  EXPECT_FALSE(first.Load());
  EXPECT_FALSE(second.Load());
  EXPECT_NE(first.GetIdentity(), kZero);
  EXPECT_NE(first.GetIdentity(), second.GetIdentity());
  EXPECT_TRUE(first.HasDocument());
  EXPECT_EQ(first.GetNickname(), "");
  // Load doesn't save the identity it made, which is why the next start gets a different one.
  EXPECT_TRUE(std::filesystem::is_empty(root.File("Data")));
}

TEST_F(UserProfileTest, ValidProfileGivesTheNickname) {
  const std::string nick = "Zo\xC3\xAB";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-8", ProfileXml(nick)},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + ProfileXml(nick)},
      {"UTF-16LE", Utf16(ProfileXml(nick), false)},
      {"UTF-16BE", Utf16(ProfileXml(nick), true)},
      {"root in lower case", ProfileXml(nick, "gprofile")},
      {"root in upper case, namespace in other case", ProfileXml(nick, "GPROFILE", "HTTP://BRINDLE.INVALID/profile")},
  };
  for (const auto& c : cases) {
    WriteBytes(ProfilePath(), c.bytes);
    CUserProfile profile;
    EXPECT_TRUE(profile.Load()) << c.what;
    EXPECT_EQ(profile.GetNickname(), nick) << c.what;
    // The file's guid is not the identity.
    EXPECT_EQ(profile.GetIdentity(), kZero) << c.what;
  }
}

TEST_F(UserProfileTest, NicknameNeedsTheWholePath) {
  const char* bodies[] = {
      "<gnutella/>",
      "<gnutella/><identity/>",
      "<gnutella/><identity><handle/></identity>",
      "<gnutella/><handle primary=\"x\"/>",
  };
  // Every body has the gnutella element, so Load succeeds and only the path identity, handle,
  // primary decides the nickname.
  for (const char* body : bodies) {
    WriteBytes(ProfilePath(), std::string("<?xml version=\"1.0\"?><gProfile xmlns=\"") + CUserProfile::kNamespace +
                                  "\">" + body + "</gProfile>");
    CUserProfile profile;
    EXPECT_TRUE(profile.Load()) << body;
    EXPECT_EQ(profile.GetNickname(), "") << body;
  }
}

TEST_F(UserProfileTest, NicknameIsAlwaysUtf8) {
  // The declaration claims UTF-8, but EB followed by a quote isn't valid UTF-8; the byte is taken
  // as Windows-1252 and comes out as C3 AB.
  WriteBytes(ProfilePath(), ProfileXml("Zo\xEB"));  // Windows-1252 bytes, no mark
  CUserProfile profile;
  EXPECT_TRUE(profile.Load());
  EXPECT_EQ(profile.GetNickname(), "Zo\xC3\xAB");
}

TEST_F(UserProfileTest, UnreadableFileMakesAFreshProfile) {
  const std::string xml = ProfileXml("Ada");
  // The first case drops the declaration line, so the text opens with a comment. The syntax error
  // cuts the last four bytes, leaving the closing tag as "</gProfi".
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no declaration", xml.substr(xml.find('\n') + 1)},
      {"blank before the declaration", " " + xml},
      {"declaration never closed", "<?xml version=\"1.0\" <gProfile/>"},
      {"syntax error", xml.substr(0, xml.size() - 4)},
      {"mismatched tags", "<?xml version=\"1.0\"?><gProfile><gnutella></gProfile></gnutella>"},
      {"empty", ""},
      {"only a declaration", "<?xml version=\"1.0\"?>"},
  };
  for (const auto& c : cases) {
    WriteBytes(ProfilePath(), c.bytes);
    CUserProfile profile;
    EXPECT_FALSE(profile.Load()) << c.what;
    // A broken file is treated like a missing one here, unlike well-formed XML that is no profile,
    // which leaves the identity at zero.
    EXPECT_NE(profile.GetIdentity(), kZero) << c.what;
    EXPECT_EQ(profile.GetNickname(), "") << c.what;
  }
}

TEST_F(UserProfileTest, FileOverFourMebibytesIsNotRead) {
  std::string xml = ProfileXml("Ada");
  const size_t limit = 4194304;
  for (size_t size : {limit, limit + 1}) {
    // The 7 is the length of "<!--" plus "-->". A comment after the root element is legal XML, so
    // only the size differs between the two rounds: 4194304 bytes load, one more does not.
    std::string padded = xml + "<!--" + std::string(size - xml.size() - 7, 'x') + "-->";
    ASSERT_EQ(padded.size(), size);
    WriteBytes(ProfilePath(), padded);
    CUserProfile profile;
    EXPECT_EQ(profile.Load(), size == limit) << size;
    EXPECT_EQ(profile.GetNickname(), size == limit ? "Ada" : "") << size;
  }
}

TEST_F(UserProfileTest, WellFormedFileThatIsNoProfileLeavesNone) {
  // Three of these carry the nickname Ada in the right place, so the empty nickname below shows
  // that a rejected document is dropped whole.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"wrong namespace", ProfileXml("Ada", "gProfile", "http://example.invalid/other")},
      {"no namespace", "<?xml version=\"1.0\"?><gProfile><gnutella/></gProfile>"},
      {"wrong root", ProfileXml("Ada", "profile")},
      {"no gnutella", std::string("<?xml version=\"1.0\"?><gProfile xmlns=\"") + CUserProfile::kNamespace +
                          "\"><identity><handle primary=\"Ada\"/></identity></gProfile>"},
  };
  for (const auto& c : cases) {
    WriteBytes(ProfilePath(), c.bytes);
    CUserProfile profile;
    EXPECT_FALSE(profile.Load()) << c.what;
    EXPECT_FALSE(profile.HasDocument()) << c.what;
    EXPECT_EQ(profile.GetNickname(), "") << c.what;
    EXPECT_EQ(profile.GetIdentity(), kZero) << c.what;
  }
}

TEST_F(UserProfileTest, GivenPathThatCannotBeReadMakesNothing) {
  CUserProfile profile;
  // With the default path a missing file would make a fresh identity; with a given path the object
  // stays empty, and can still load another file afterwards.
  EXPECT_FALSE(profile.Load(root.File("missing.xml")));
  EXPECT_FALSE(profile.HasDocument());
  EXPECT_EQ(profile.GetIdentity(), kZero);
  // A given path that holds a profile is read like the default one.
  WriteBytes(root.File("other.xml"), ProfileXml("Bob"));
  EXPECT_TRUE(profile.Load(root.File("other.xml")));
  EXPECT_EQ(profile.GetNickname(), "Bob");
}

TEST_F(UserProfileTest, ArbitraryBytesNeverCrash) {
  // The fixed seed repeats the same bytes on every run, so a crash can be reproduced.
  std::mt19937 random(99);
  const std::string pieces[] = {"<", ">", "/", "<?xml version=\"1.0\"?>", "<!--", "-->", "<!DOCTYPE", "gProfile",
                                "=", "\"", "&", ";", "&#x0;", "]]>", "<![CDATA[", "\xFF\xFE", "\xC3", " "};
  for (int round = 0; round < 300; ++round) {
    // Odd rounds start with a valid declaration so that the junk behind it gets past that check.
    std::string bytes = round % 2 ? "<?xml version=\"1.0\"?>" : "";
    if (round % 3 == 0) {
      for (int i = 0; i < 100; ++i) bytes += static_cast<char>(random());
    } else {
      for (int i = 0; i < 60; ++i) bytes += pieces[random() % std::size(pieces)];
    }
    WriteBytes(ProfilePath(), bytes);
    CUserProfile profile;
    // The results don't matter; the round passes if both calls return.
    profile.Load();
    profile.GetNickname();
  }
  // Deep nesting, as deep as the size limit allows.
  std::string deep = "<?xml version=\"1.0\"?>";
  while (deep.size() + 3 < 4000000) deep += "<a>";
  // About 1.33 million open tags, kept under the 4194304-byte limit so that the parser really sees
  // them. None is closed, so Load must fail.
  WriteBytes(ProfilePath(), deep);
  CUserProfile profile;
  EXPECT_FALSE(profile.Load());
}

TEST(UserProfileGuid, RegistryTextForm) {
  // The first three fields are stored low byte first, so 33 22 11 00 prints as 00112233 and 55 44
  // as 4455; the last eight bytes print in order.
  CUserProfile::Identity id{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(CUserProfile::GuidText(id), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}
