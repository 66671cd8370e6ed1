#pragma once
// The About panel: the program's name, version number and build.
#include <QWidget>

class CAboutWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CAboutWnd(QWidget* parent = nullptr);
};
