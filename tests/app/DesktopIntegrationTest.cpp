/*
 * Registers the program as desktop handler for torrents and magnet links under a temporary
 * XDG_DATA_HOME, then checks its own .desktop entry and the shared mimeapps.list, where its two
 * defaults change and the other lines stay.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestRoot.h"
#include "shell/DesktopIntegration.h"

TEST(DesktopIntegration, WritesTheEntryAndTheDefaultKeepingOtherAssociations) {
  testing_support::TestRoot root;
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
  // serves just as a flag, so that a variable that was not set is unset again instead of left
  // empty.
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", root.Path().c_str(), 1);

  const std::string list = root.File("applications/mimeapps.list");
  testing_support::WriteBytes(list,
                              "[Default Applications]\n"
                              "text/plain=editor.desktop\n"
                              "application/x-bittorrent=other.desktop\n"
                              "[Added Associations]\n"
                              "image/png=viewer.desktop\n");
  ASSERT_TRUE(RegisterDesktopHandler("/opt/my brindle/brindle"));

  std::string entry = testing_support::ReadBytes(root.File("applications/brindle.desktop"));
  // The path holds a space, so without the quotes the desktop would split it into two arguments.
  EXPECT_NE(entry.find("Exec=\"/opt/my brindle/brindle\" %U\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"), std::string::npos) << entry;

  std::string text = testing_support::ReadBytes(list);
  EXPECT_NE(text.find("text/plain=editor.desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("application/x-bittorrent=brindle.desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x-scheme-handler/magnet=brindle.desktop\n"), std::string::npos) << text;
  // The former default for torrents must be replaced, not kept beside the new one.
  EXPECT_EQ(text.find("other.desktop"), std::string::npos) << text;
  EXPECT_NE(text.find("[Added Associations]\nimage/png=viewer.desktop\n"), std::string::npos) << text;

  // A list without the group gets it.
  testing_support::WriteBytes(list, "[Added Associations]\nimage/png=viewer.desktop\n");
  ASSERT_TRUE(RegisterDesktopHandler("/usr/bin/brindle"));
  text = testing_support::ReadBytes(list);
  EXPECT_NE(text.find("[Default Applications]\napplication/x-bittorrent=brindle.desktop\n"), std::string::npos)
      << text;

  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}
