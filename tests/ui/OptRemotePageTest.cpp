// The options sheet's "Remote" page: the password typed there is kept only as its hash, OK without
// typing keeps it, switching the server on starts it, and a login made because none was set is
// shown once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "TestRoot.h"
#include "app/PasswordHash.h"
#include "app/SettingsStore.h"
#include "platform/HttpClient.h"
#include "platform/Tick.h"
#include "remote/RemoteServer.h"
#include "ui/ModalHooks.h"
#include "ui/OptPropSheet.h"
#include "ui/OptRemotePage.h"

namespace {

class RemotePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ModalHooks().inform = [this](QWidget*, const QString& text) { m_shown.push_back(text.toStdString()); };
  }
  void Open() {
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    m_sheet->Tabs()->setCurrentWidget(m_sheet->RemotePage());
  }
  void PressOk() { m_sheet->Buttons()->button(QDialogButtonBox::Ok)->click(); }
  // Waits (5 s at most) until the server answers a request: stopping it sooner can leave its
  // listening thread behind.
  static bool Answers() {
    for (int i = 0; i < 50; ++i) {
      platform::HttpClient client;
      client.connectTimeoutSec = 1;
      if (client.Get(RemoteServer().Url()).complete) return true;
      platform::SleepMs(100);
    }
    return false;
  }
  QCheckBox* Check(const QString& text) {
    for (QCheckBox* box : m_sheet->RemotePage()->findChildren<QCheckBox*>())
      if (box->text() == text) return box;
    ADD_FAILURE() << "no check box " << text.toStdString();
    return nullptr;
  }
  void TearDown() override {
    m_sheet.reset();
    RemoteServer().Stop();
    Settings.ResetDefaults();
    ModalHooks() = CModalHooks::Defaults();
  }

  testing_support::TestRoot m_root;
  std::vector<std::string> m_shown;  // the messages shown
  std::unique_ptr<COptPropSheet> m_sheet;
};

TEST_F(RemotePage, PasswordIsStoredAsItsHashAndKeptWhenNotTyped) {
  Open();
  EXPECT_EQ(m_sheet->RemotePage()->PasswordEdit()->echoMode(), QLineEdit::Password);
  m_sheet->RemotePage()->PasswordEdit()->setText(QStringLiteral("hunter2"));
  PressOk();
  std::string stored = Settings.Remote.Password.Get();
  EXPECT_TRUE(IsPasswordHash(stored)) << stored;
  EXPECT_TRUE(CheckPasswordHash("hunter2", stored));

  Open();  // shown again: the field is empty, and OK keeps the stored hash
  EXPECT_TRUE(m_sheet->RemotePage()->PasswordEdit()->text().isEmpty());
  PressOk();
  EXPECT_EQ(Settings.Remote.Password.Get(), stored);

  Open();
  Check(QStringLiteral("No password"))->setChecked(true);
  PressOk();
  EXPECT_EQ(Settings.Remote.Password.Get(), "");
}

// A port that is free on 127.0.0.1 right now.
uint32_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(RemotePage, SwitchingItOnStartsTheServerAndOffStopsIt) {
  uint32_t port = FreePort();
  Settings.Remote.Port = port;
  Settings.Remote.Username = "me";
  Settings.Remote.Password = MakePasswordHash("set by the user");
  Open();
  Check(QStringLiteral("Web interface and remote control"))->setChecked(true);
  PressOk();
  EXPECT_TRUE(Settings.Remote.Enable.load());
  ASSERT_TRUE(RemoteServer().IsListening());
  EXPECT_EQ(RemoteServer().Url(), "http://127.0.0.1:" + std::to_string(port) + "/");

  Open();
  Check(QStringLiteral("Web interface and remote control"))->setChecked(false);
  PressOk();
  EXPECT_FALSE(RemoteServer().IsListening());
  EXPECT_TRUE(m_shown.empty()) << "a login was set: nothing to show";
}

TEST_F(RemotePage, SwitchedOnWithoutALoginItMakesOneAndShowsItOnce) {
  Settings.Remote.Port = FreePort();
  Open();
  Check(QStringLiteral("Web interface and remote control"))->setChecked(true);
  PressOk();
  ASSERT_TRUE(RemoteServer().IsListening());
  EXPECT_TRUE(Answers());
  ASSERT_EQ(m_shown.size(), 1u);
  EXPECT_EQ(Settings.Remote.Username.Get(), "brindle");
  // The message names the password: "... with the password XXXX (shown only now ...".
  const std::string& notice = m_shown[0];
  size_t at = notice.find("the password ");
  ASSERT_NE(at, std::string::npos) << notice;
  std::string password = notice.substr(at + 13, notice.find(' ', at + 13) - at - 13);
  EXPECT_GE(password.size(), 16u) << notice;
  EXPECT_TRUE(CheckPasswordHash(password, Settings.Remote.Password.Get()));
  EXPECT_EQ(testing_support::ReadBytes(m_root.File("Registry.reg")).find(password), std::string::npos);
  EXPECT_NE(testing_support::ReadBytes(m_root.File("Registry.reg")).find("pbkdf2-sha256$"), std::string::npos)
      << "its hash is saved at once";

  Open();  // OK again: the login exists, nothing new is made or shown
  PressOk();
  EXPECT_EQ(m_shown.size(), 1u);
  EXPECT_TRUE(CheckPasswordHash(password, Settings.Remote.Password.Get()));

  Open();  // the password cleared while it runs: a new one at once
  Check(QStringLiteral("No password"))->setChecked(true);
  PressOk();
  ASSERT_EQ(m_shown.size(), 2u);
  EXPECT_FALSE(CheckPasswordHash(password, Settings.Remote.Password.Get()));
  EXPECT_TRUE(IsPasswordHash(Settings.Remote.Password.Get()));
}

TEST_F(RemotePage, WithTheRequirementOffNoLoginIsMade) {
  Settings.Remote.Port = FreePort();
  Open();
  Check(QStringLiteral("Require a login (one is made when none is set)"))->setChecked(false);
  Check(QStringLiteral("Web interface and remote control"))->setChecked(true);
  PressOk();
  ASSERT_TRUE(RemoteServer().IsListening());
  EXPECT_TRUE(Answers());
  EXPECT_FALSE(Settings.Remote.RequireLogin.load());
  EXPECT_TRUE(m_shown.empty());
  EXPECT_EQ(Settings.Remote.Username.Get(), "");
  EXPECT_EQ(Settings.Remote.Password.Get(), "");
}

} // namespace
