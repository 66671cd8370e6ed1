#pragma once
// "Remote": the web interface and Transmission RPC switch, where it listens, the client whitelist
// and the login. The password is never shown; a typed one is stored as its hash.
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
