/*
 * Checks when the program writes its .torrent association to the registry store.
 * RegisterTorrentFileType returns true when it wrote and false when it left things alone, and Read
 * shows the values afterwards. The TestRoot comes first in a test, since it opens the store in a
 * new folder.
 */
#include <gtest/gtest.h>

#include "TestRoot.h"
#include "shell/BrindleApp.h"
#include "platform/Registry.h"

using platform::RegRoot;

namespace {

// The result of GetString is dropped, so a caller cannot tell a missing key from an empty value.
std::string Read(const std::string& key) {
  std::string value;
  platform::Registry::Instance().GetString(RegRoot::ClassesRoot, key, "", value);
  return value;
}

} // namespace

TEST(FileType, WritesTheAssociationOnceAndRewritesAForeignOne) {
  testing_support::TestRoot root;
  CBrindleApp app;
  const std::string program = CBrindleApp::ProgramPath();

  ASSERT_TRUE(app.RegisterTorrentFileType());
  EXPECT_EQ(Read(".torrent"), "torrentfile");
  EXPECT_EQ(Read("torrentfile"), "Torrent File");
  // For a program at /a/b the command is "/a/b" "%1"; the quotes keep paths with spaces whole.
  EXPECT_EQ(Read("torrentfile\\shell\\Open\\command"), "\"" + program + "\" \"%1\"");
  EXPECT_EQ(Read("torrentfile\\DefaultIcon"), program + ",-128");
  EXPECT_TRUE(platform::Registry::Instance().KeyExists(RegRoot::ClassesRoot, "torrentfile\\shell\\Open"));

  // In place and naming this program: nothing is written.
  EXPECT_FALSE(app.RegisterTorrentFileType());

  // Another program's command is replaced.
  platform::Registry::Instance().SetString(RegRoot::ClassesRoot, "torrentfile\\shell\\Open\\command", "",
                                           "\"/usr/bin/other\" \"%1\"");
  EXPECT_TRUE(app.RegisterTorrentFileType());
  EXPECT_EQ(Read("torrentfile\\shell\\Open\\command"), "\"" + program + "\" \"%1\"");

  // .torrent mapped elsewhere: rewritten too.
  platform::Registry::Instance().SetString(RegRoot::ClassesRoot, ".torrent", "", "otherfile");
  EXPECT_TRUE(app.RegisterTorrentFileType());
  EXPECT_EQ(Read(".torrent"), "torrentfile");
}

// The command key exists but is empty, and registration returns false. The icon, which a full
// registration writes, must still be missing, so nothing was written halfway.
TEST(FileType, AnEmptyCommandLeavesTheAssociationAlone) {
  testing_support::TestRoot root;
  auto& reg = platform::Registry::Instance();
  reg.SetString(RegRoot::ClassesRoot, ".torrent", "", "torrentfile");
  reg.SetString(RegRoot::ClassesRoot, "torrentfile\\shell\\Open\\command", "", "");
  CBrindleApp app;
  EXPECT_FALSE(app.RegisterTorrentFileType());
  EXPECT_EQ(Read("torrentfile\\DefaultIcon"), "");
}
