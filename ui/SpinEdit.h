#pragma once
// A number edit with spin arrows. The arrows (and the Up/Down keys, the wheel) stay within the spin
// range, while typing may give any whole number: the page checks its own range when it applies.
#include <cstdint>

#include <QAbstractSpinBox>

class CSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
 public:
  CSpinEdit(int spinMin, int spinMax, QWidget* parent = nullptr);

  void SetNumber(int64_t value);
  // The typed number; false when the text is not a whole number.
  bool Number(int64_t& value) const;
  void SetText(const QString& text);

  void stepBy(int steps) override;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  StepEnabled stepEnabled() const override;

 private:
  int m_spinMin;
  int m_spinMax;
};
