/*
 * Builds the grid of controls for Settings.Remote and registers their load and store steps with
 * the base page. Two further fields have no control: one snapshots the switch, address and port on
 * load, the other compares that snapshot with the settings on store and either restarts the remote
 * control or only sees to a login. The last field reads settings that the others write, so it has
 * to be stored after them and is added last.
 */
#include "ui/OptRemotePage.h"

#include <memory>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "shell/ShellRemoteHost.h"
#include "ui/ModalHooks.h"

COptRemotePage::COptRemotePage(QWidget* parent) : COptPage(parent) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);
  // A text setting in a line edit, stored when the user changed it.
  auto addText = [this, grid](int row, QLabel* label, CSettingText& setting) {
    auto* edit = new QLineEdit(this);
    label->setBuddy(edit);
    grid->addWidget(edit, row, 1, 1, 2);
    // The load and store closures outlive this constructor and share the shown text through this
    // pointer.
    auto shown = std::make_shared<QString>();
    AddField({[edit, shown, &setting] {
                *shown = QString::fromStdString(setting.Get());
                edit->setText(*shown);
              },
              {},
              [edit, shown, &setting] {
                // The comparison uses the raw text and trimming follows only for a change: typing
                // " bob " stores "bob", while an untouched setting is not rewritten.
                if (edit->text() != *shown) setting = edit->text().trimmed().toStdString();
              }});
    return edit;
  };

  // The server restarts on OK when its switch, address or port changed.
  auto before = std::make_shared<std::string>();
  // The snapshot is one string, switch digit first: enabled, "localhost" and port 8080 give
  // "1localhost:8080".
  AddField({[before] {
              *before = std::to_string(Settings.Remote.Enable.load()) + Settings.Remote.Address.Get() + ":" +
                        std::to_string(Settings.Remote.Port.load());
            },
            {},
            [] {}});

  grid->addWidget(AddCheck(QStringLiteral("Web interface and remote control"), Settings.Remote.Enable), 0, 0, 1, 3);
  addText(1, AddLabel(grid, 1, QStringLiteral("Address")), Settings.Remote.Address);
  AddNumber(grid, 2, QStringLiteral("Port"), 1, 65535, 1, 65535, 1, Settings.Remote.Port);
  QLineEdit* whitelist =
      addText(3, AddLabel(grid, 3, QStringLiteral("Allowed clients")), Settings.Remote.Whitelist);
  whitelist->setToolTip(QStringLiteral("Client addresses separated by commas; * and ? match (192.168.1.*)"));
  addText(4, AddLabel(grid, 4, QStringLiteral("User name")), Settings.Remote.Username);

  m_password = new QLineEdit(this);
  m_password->setEchoMode(QLineEdit::Password);
  AddLabel(grid, 5, QStringLiteral("Password"))->setBuddy(m_password);
  grid->addWidget(m_password, 5, 1, 1, 2);
  auto* clear = new QCheckBox(QStringLiteral("No password"), this);
  grid->addWidget(clear, 6, 1, 1, 2);
  // The edit starts out empty, so empty text on OK means "keep the password"; the placeholder
  // tells whether one is set without showing it. Removing a password therefore needs the separate
  // check box.
  AddField({[this, clear] {
              m_password->clear();
              m_password->setPlaceholderText(Settings.Remote.Password.Get().empty() ? QStringLiteral("(none)")
                                                                                    : QStringLiteral("(unchanged)"));
              clear->setChecked(false);
            },
            {},
            [this, clear] {
              std::string error;
              // The check box wins: with it ticked, a password typed as well is ignored.
              if (clear->isChecked()) Settings.Remote.Password = std::string();
              else if (!m_password->text().isEmpty())
                Settings.SetFromText("Remote.Password", m_password->text().toStdString(), error);  // stores the hash
              // The typed password does not stay in the control once it has been handled.
              m_password->clear();
            }});
  grid->addWidget(AddCheck(QStringLiteral("Require a login (one is made when none is set)"),
                           Settings.Remote.RequireLogin),
                  7, 1, 1, 2);
  AddNumber(grid, 8, QStringLiteral("Wrong passwords before answers slow down"), 0, 1000, 0, 1000, 1,
            Settings.Remote.FreeLogins);
  grid->addWidget(AddCheck(QStringLiteral("Let remotes add torrent files by a path on this machine"),
                           Settings.Remote.LocalFiles),
                  9, 0, 1, 3);
  AddField({[] {},
            {},
            [this, before] {
              // This must be put together exactly as the snapshot is; any difference in format
              // would restart the server on each OK.
              std::string now = std::to_string(Settings.Remote.Enable.load()) + Settings.Remote.Address.Get() + ":" +
                                std::to_string(Settings.Remote.Port.load());
              // The login may be missing without a restart too (the user name or password cleared).
              std::string notice = now != *before ? StartRemoteControl() : MakeRemoteLoginIfNeeded();
              // An empty notice means there is nothing to tell, so no message opens.
              if (!notice.empty()) ModalHooks().inform(this, QString::fromStdString(notice));
            }});
  // The empty last row takes the spare height and keeps the controls together at the top.
  grid->setRowStretch(10, 1);
}
