#pragma once
// The About panel: the program's name, version number and build.
#include <QWidget>

class QLabel;

class CAboutWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CAboutWnd(QWidget* parent = nullptr);
  // "1.201 Build 1" as shown.
  QString VersionLine() const;

 private:
  QLabel* m_version;
};
