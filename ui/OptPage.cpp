/*
 * Implements the common life of an options page: derived constructors register fields, each with a
 * load step, an optional check and a store step. The first showing loads every field once,
 * FindInvalid() then looks for input to reject, and Apply() runs the store steps. The Add helpers
 * build a control and its field together, sharing state such as the text first shown between the
 * steps. The free functions at the end convert rates to and from text.
 */
#include "ui/OptPage.h"

#include <unistd.h>

#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>

#include "app/StringTable.h"
#include "ui/ModalHooks.h"
#include "ui/SpinEdit.h"

namespace {

// "Select a Folder": the chooser's title, also the folder buttons' tool tip.
QString FolderTitle() { return QString::fromStdString(std::string(LoadStringRes(65117))); }

QString RangeMessage(int64_t low, int64_t high) {
  return QStringLiteral("Please enter an integer between %1 and %2.").arg(low).arg(high);
}

// The typed number when it lies in low … high; otherwise the message for the user.
bool CheckNumber(const CSpinEdit* edit, int64_t low, int64_t high, QString& message) {
  int64_t value = 0;
  if (!edit->Number(value)) {
    message = QStringLiteral("Please enter an integer.");
    return false;
  }
  if (value < low || value > high) {
    message = RangeMessage(low, high);
    return false;
  }
  return true;
}

} // namespace

COptPage::COptPage(QWidget* parent) : QWidget(parent) {}

void COptPage::showEvent(QShowEvent* event) {
  Load();
  QWidget::showEvent(event);
}

void COptPage::Load() {
  // Loading happens once, so returning to the page later does not overwrite what the user has
  // typed.
  if (m_loaded) return;
  m_loaded = true;
  for (const Field& field : m_fields) field.load();
}

QWidget* COptPage::FindInvalid(QString& message) const {
  // A page that was never shown holds no input, so there is nothing to check.
  if (!m_loaded) return nullptr;
  // Stops at the first failing field in the order of registration and returns its control along
  // with the message; a null result means every check passed.
  for (const Field& field : m_fields)
    if (field.check)
      if (QWidget* bad = field.check(message)) return bad;
  return nullptr;
}

// Does no checking of its own, so FindInvalid() has to come back null first: the store step of a
// number field skips unreadable text but would accept a value out of range.
void COptPage::Apply() {
  if (!m_loaded) return;
  for (const Field& field : m_fields) field.store();
}

QLabel* COptPage::AddLabel(QGridLayout* grid, int row, const QString& text) {
  auto* label = new QLabel(text, this);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  grid->addWidget(label, row, 0);
  return label;
}

// The spin limits go to the control, the valid limits to the check; the two may differ. `get` and
// `set` work in the unit shown to the user.
CSpinEdit* COptPage::AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                               int64_t validMin, int64_t validMax, std::function<int64_t()> get,
                               std::function<void(int64_t)> set) {
  auto* edit = new CSpinEdit(spinMin, spinMax, this);
  AddLabel(grid, row, label)->setBuddy(edit);
  edit->setMinimumWidth(100);
  grid->addWidget(edit, row, 1, Qt::AlignLeft);
  auto shown = std::make_shared<QString>();
  AddField({[edit, shown, get = std::move(get)] {
              edit->SetNumber(get());
              *shown = edit->text();
            },
            [edit, validMin, validMax](QString& message) -> QWidget* {
              return CheckNumber(edit, validMin, validMax, message) ? nullptr : edit;
            },
            [edit, shown, set = std::move(set)] {
              int64_t value = 0;
              // Only an edited text is stored. A setting of 1500 ms shown in seconds reads 1, and
              // writing that back untouched would turn it into 1000.
              if (edit->text() != *shown && edit->Number(value)) set(value);
            }});
  return edit;
}

CSpinEdit* COptPage::AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                               int64_t validMin, int64_t validMax, uint32_t scale, SettingUint& setting) {
  // Division drops the remainder on loading; storing multiplies, so 30 seconds become 30000 ms.
  // The caller must choose validMax so that validMax * scale fits 32 bits.
  return AddNumber(
      grid, row, label, spinMin, spinMax, validMin, validMax, [scale, &setting] { return setting.load() / scale; },
      [scale, &setting](int64_t value) { setting = static_cast<uint32_t>(value * scale); });
}

CSpinEdit* COptPage::AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                               int64_t validMin, int64_t validMax, SettingInt& setting) {
  return AddNumber(
      grid, row, label, spinMin, spinMax, validMin, validMax, [&setting] { return setting.load(); },
      [&setting](int64_t value) { setting = static_cast<int32_t>(value); });
}

QCheckBox* COptPage::AddCheck(const QString& text, SettingBool& setting) {
  auto* box = new QCheckBox(text, this);
  AddField({[box, &setting] { box->setChecked(setting.load()); }, {}, [box, &setting] { setting = box->isChecked(); }});
  return box;
}

// The field has no check, so whatever is typed reaches `store` once it differs from the text shown
// at loading.
QComboBox* COptPage::AddRate(std::function<QString()> shownText, std::function<QStringList()> offered,
                             std::function<void(const QString&)> store) {
  auto* combo = new QComboBox(this);
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMinimumWidth(170);
  auto shown = std::make_shared<QString>();
  AddField({[combo, shown, shownText = std::move(shownText), offered = std::move(offered)] {
              combo->clear();
              combo->addItems(offered());
              *shown = shownText();
              // Adding items to an empty combo box selects the first one. Deselecting also clears
              // the edit text, so the current value must be set afterwards.
              combo->setCurrentIndex(-1);
              combo->setEditText(*shown);
            },
            {},
            [combo, shown, store = std::move(store)] {
              if (combo->currentText() != *shown) store(combo->currentText());
            }});
  return combo;
}

// Takes two grid rows, the label in `row` and the path with its button in row + 1, so the next
// control belongs at row + 2.
QLabel* COptPage::AddFolder(QGridLayout* grid, int row, const QString& label, CSettingText& setting,
                            std::function<bool(const std::string&)> accept) {
  AddLabel(grid, row, label);
  auto* text = new QLabel(this);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long path is cut at the window's edge rather than widening the sheet; the tool tip holds it whole.
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* button = new QToolButton(this);
  button->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
  button->setToolTip(FolderTitle());
  button->setAutoRaise(true);
  grid->addWidget(text, row + 1, 0, 1, 2);
  grid->addWidget(button, row + 1, 2, Qt::AlignLeft);

  // Shared by the button and the field: a choice changes only this copy and the label, and the
  // setting follows when the page is applied.
  auto folder = std::make_shared<std::string>();
  connect(button, &QToolButton::clicked, this, [this, button, text, folder, accept = std::move(accept)] {
    button->setDown(true);  // highlighted while the chooser is open
    std::string chosen = ModalHooks().chooseFolder(this, FolderTitle(), *folder);
    button->setDown(false);
    while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
    // Final slashes are gone by now, "/data/tmp/" being "/data/tmp", while the root "/" stays.
    // Empty means the chooser was cancelled.
    if (chosen.empty() || chosen == *folder) return;
    // Creating files in a folder needs both write and search permission on it. A relative path is
    // refused with the same message.
    if (chosen.front() != '/' || ::access(chosen.c_str(), W_OK | X_OK) != 0) {
      ModalHooks().warn(this, QStringLiteral("Brindle cannot write to the folder \"%1\".").arg(ToQString(chosen)));
      return;
    }
    // Asked last, so `accept` sees only a new, absolute and writable folder; it tells the user the
    // reason itself.
    if (accept && !accept(chosen)) return;
    *folder = chosen;
    text->setText(ToQString(chosen));
    text->setToolTip(text->text());
  });
  AddField({[text, folder, &setting] {
              *folder = setting.Get();
              text->setText(ToQString(*folder));
              text->setToolTip(text->text());
            },
            {},
            [folder, &setting] {
              if (*folder != setting.Get()) setting = *folder;
            }});
  return text;
}

// Divides in 64 bits and caps the result instead of letting it wrap: a quotient of 5000000000
// becomes 4294967295.
uint32_t RateSettingFromText(const QString& text, uint32_t divisor) {
  uint64_t value = Settings.ParseVolume(text.toStdString(), true) / divisor;
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(value);
}

QStringList LineSpeedShares(uint32_t speedKbit) {
  QStringList texts;
  // Quarter, half, three quarters and full speed: 1544 gives 386, 772, 1158 and 1544. Adding the
  // quarter to the half avoids a multiplication by 3 that could overflow 32 bits.
  for (uint32_t kbit : {speedKbit / 4, speedKbit / 2, speedKbit / 4 + speedKbit / 2, speedKbit})
    texts << QString::fromStdString(Settings.FormatVolume(kbit, true, true));
  texts << QStringLiteral("MAX");
  return texts;
}

// Zero stands for no limit and is shown as "MAX". Other values are widened before the
// multiplication by 8, since 600000000 bytes already make 4800000000 bits, too many for 32 bits.
QString LimitText(uint32_t bytesPerSecond) {
  if (bytesPerSecond != 0)
    return QString::fromStdString(Settings.FormatVolume(static_cast<uint64_t>(bytesPerSecond) * 8, false, true));
  // "MAX" followed by the unit part of a formatted zero: "MAX B/s".
  std::string zero = Settings.FormatVolume(0, false, true);
  size_t blank = zero.find(' ');
  // The substring starts at the blank, which therefore also separates "MAX" from the unit; without
  // a blank, "MAX" stands alone.
  return QStringLiteral("MAX") + (blank == std::string::npos ? QString() : QString::fromStdString(zero.substr(blank)));
}
