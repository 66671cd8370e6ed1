#pragma once
// The modal "Options" sheet: General, Connection and BitTorrent pages over the settings.
#include <QDialog>
#include <QString>

class COptPropSheet : public QDialog {
  Q_OBJECT
 public:
  explicit COptPropSheet(const QString& caption, QWidget* parent = nullptr);
};
