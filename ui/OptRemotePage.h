#pragma once
// "Remote": the web interface and Transmission RPC switch, where it listens, the client whitelist,
// the login and how remotes may add torrents. The password is never shown; a typed one is stored
// as its hash, and one made because none was set is shown once in a message.
#include "ui/OptPage.h"

class QLineEdit;

class COptRemotePage : public COptPage {
  Q_OBJECT
 public:
  explicit COptRemotePage(QWidget* parent = nullptr);

  QLineEdit* PasswordEdit() const { return m_password; }

 private:
  QLineEdit* m_password = nullptr;
};
