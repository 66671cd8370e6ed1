// The options sheet's "Remote" page: the password typed there is kept only as its hash, OK without
// typing keeps it, and switching the server on starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "TestRoot.h"
#include "app/PasswordHash.h"
#include "app/SettingsStore.h"
#include "remote/RemoteServer.h"
#include "ui/OptPropSheet.h"
#include "ui/OptRemotePage.h"

namespace {

class RemotePage : public ::testing::Test {
 protected:
  void Open() {
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    m_sheet->Tabs()->setCurrentWidget(m_sheet->RemotePage());
  }
  void PressOk() { m_sheet->Buttons()->button(QDialogButtonBox::Ok)->click(); }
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
  }

  testing_support::TestRoot m_root;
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
}

} // namespace
