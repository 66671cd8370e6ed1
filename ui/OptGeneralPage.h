#pragma once
// "General": user agent, rate unit, keep-alive, the download and temporary folders, debug switches.
#include "ui/OptPage.h"

class QComboBox;
class QLineEdit;

class COptGeneralPage : public COptPage {
  Q_OBJECT
 public:
  explicit COptGeneralPage(QWidget* parent = nullptr);

  QLineEdit* UserAgentEdit() const { return m_userAgent; }
  QComboBox* RateUnitList() const { return m_rateUnit; }

  // True while a download in the list keeps unfinished data in the temporary folder: its state file
  // is found there at the next start, so the folder must not change under it.
  static bool TempFolderInUse();

 private:
  QLineEdit* m_userAgent = nullptr;
  QComboBox* m_rateUnit = nullptr;
};
