/*
 * Keeps its number only as the text of the line edit and parses it when asked, so there is no
 * second copy to keep in step. Typing is limited in form by validate, while the spin range applies
 * in stepBy and stepEnabled.
 */
#include "ui/SpinEdit.h"

#include <algorithm>

#include <QLineEdit>

CSpinEdit::CSpinEdit(int spinMin, int spinMax, QWidget* parent)
    : QAbstractSpinBox(parent), m_spinMin(spinMin), m_spinMax(spinMax) {
  setAccelerated(true);
}

void CSpinEdit::SetNumber(int64_t value) { SetText(QString::number(value)); }

void CSpinEdit::SetText(const QString& text) { lineEdit()->setText(text); }

// On failure value is left as the caller set it.
bool CSpinEdit::Number(int64_t& value) const {
  bool ok = false;
  qlonglong n = text().trimmed().toLongLong(&ok);
  if (ok) value = n;
  return ok;
}

// With a range of 0 to 200, one step down from a typed 500 gives 499, clamped to 200. Without a
// number, up starts at the minimum and down at the maximum.
void CSpinEdit::stepBy(int steps) {
  int64_t current = 0;
  int64_t next = Number(current) ? current + steps : (steps > 0 ? m_spinMin : m_spinMax);
  SetNumber(std::clamp<int64_t>(next, m_spinMin, m_spinMax));
  selectAll();
}

QValidator::State CSpinEdit::validate(QString& input, int&) const {
  // An optional sign and up to ten digits: enough for any 32-bit setting, never an overflow.
  int start = input.startsWith(u'-') ? 1 : 0;
  int digits = static_cast<int>(input.size()) - start;
  if (digits > 10) return QValidator::Invalid;
  for (int i = start; i < input.size(); ++i)
    if (!input[i].isDigit() || input[i].unicode() > 0x7F) return QValidator::Invalid;
  // Empty text or a lone "-" must be allowed while typing.
  return digits == 0 ? QValidator::Intermediate : QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled CSpinEdit::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  int64_t current = 0;
  if (!Number(current)) return StepUpEnabled | StepDownEnabled;
  StepEnabled enabled = StepNone;
  if (current < m_spinMax) enabled |= StepUpEnabled;
  if (current > m_spinMin) enabled |= StepDownEnabled;
  return enabled;
}
