#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "TestRoot.h"
#include "shell/FirstStartNotice.h"
#include "platform/FileUtil.h"

namespace {

// Points XDG_CONFIG_HOME at a folder for the test's life.
class ConfigHome {
 public:
  explicit ConfigHome(const std::string& path) {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) m_saved = old;
    setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  }
  ~ConfigHome() {
    if (m_saved) setenv("XDG_CONFIG_HOME", m_saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> m_saved;
};

} // namespace

TEST(FirstStartNotice, ShownOncePerUserWhateverTheRoot) {
  testing_support::TestRoot user;
  ConfigHome home(user.File("config"));
  EXPECT_EQ(CFirstStartNotice::MarkerPath(), user.File("config/brindle/FirstStart.done"));

  const std::string first = CFirstStartNotice::Take(false);
  EXPECT_NE(first.find(".torrent"), std::string::npos) << first;
  EXPECT_EQ(first.find("reset"), std::string::npos) << "nothing about a device reset: " << first;
  EXPECT_TRUE(platform::FileExists(CFirstStartNotice::MarkerPath()));
  // A later start, on this root or a fresh one, stays quiet.
  EXPECT_EQ(CFirstStartNotice::Take(true), "");

  // The desktop association is mentioned only when this start made it.
  EXPECT_EQ(CFirstStartNotice::Text(false).find("file manager"), std::string::npos);
  EXPECT_NE(CFirstStartNotice::Text(true).find("file manager"), std::string::npos);
}
