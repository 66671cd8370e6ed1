#pragma once
// What the three options pages share: controls bound to settings, loaded when the page is first
// shown, checked and written back when the sheet is accepted.
//
// A field whose text the user left as it was shown keeps the stored setting: shown values are
// rounded (seconds of a millisecond setting, "3 KB/s" for 28 Kbit/s, the expanded user agent), and
// opening the sheet and pressing OK must not change anything.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/SettingsStore.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class CSpinEdit;

class COptPage : public QWidget {
  Q_OBJECT
 public:
  explicit COptPage(QWidget* parent = nullptr);

  bool IsLoaded() const { return m_loaded; }
  // Settings → controls, once; showing the page does it.
  void Load();
  // The first control holding a value that does not fit, with the message for the user; null
  // when every value fits.
  QWidget* FindInvalid(QString& message) const;
  // Controls → settings, for a loaded page whose values fit.
  void Apply();

 protected:
  void showEvent(QShowEvent* event) override;

  struct Field {
    std::function<void()> load;
    std::function<QWidget*(QString& message)> check;  // may be empty: nothing to check
    std::function<void()> store;
  };
  void AddField(Field field) { m_fields.push_back(std::move(field)); }

  // A bold label in the first column of the grid.
  QLabel* AddLabel(QGridLayout* grid, int row, const QString& text);
  // A whole number shown as setting ÷ scale and stored as value × scale. The arrows stay within
  // spinMin … spinMax; a typed value outside validMin … validMax is refused when applying.
  CSpinEdit* AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                       int64_t validMin, int64_t validMax, uint32_t scale, SettingUint& setting);
  CSpinEdit* AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                       int64_t validMin, int64_t validMax, SettingInt& setting);
  CSpinEdit* AddNumber(QGridLayout* grid, int row, const QString& label, int spinMin, int spinMax,
                       int64_t validMin, int64_t validMax, std::function<int64_t()> get,
                       std::function<void(int64_t)> set);
  QCheckBox* AddCheck(const QString& text, SettingBool& setting);
  // An editable list of rates: load gives the shown text and the offered texts, the typed text is
  // stored through store when it differs from the shown one.
  QComboBox* AddRate(std::function<QString()> shown, std::function<QStringList()> offered,
                     std::function<void(const QString& text)> store);
  // A folder shown as text with a folder button beside it that opens the folder chooser. accept
  // may refuse a chosen folder (it tells the user why); the shown folder is stored when it changed.
  QLabel* AddFolder(QGridLayout* grid, int row, const QString& label, CSettingText& setting,
                    std::function<bool(const std::string& folder)> accept = {});

  static QString ToQString(const std::string& text) { return QString::fromStdString(text); }

 private:
  std::vector<Field> m_fields;
  bool m_loaded = false;
};

// A rate setting's stored value: the parsed rate (bits per second) ÷ divisor, 0 for text without a
// number ("MAX"), never more than the setting can hold.
uint32_t RateSettingFromText(const QString& text, uint32_t divisor);
// The texts a rate list offers: a quarter, a half, three quarters and all of the line speed
// (Kbit/s), then "MAX".
QStringList LineSpeedShares(uint32_t speedKbit);
// A bytes-per-second limit as shown: its rate, or "MAX" with the rate unit when there is no limit.
QString LimitText(uint32_t bytesPerSecond);
