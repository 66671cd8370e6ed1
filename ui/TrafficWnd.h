#pragma once
// The traffic window: a live graph of the program's download and upload rates.
#include <QWidget>

class CTrafficWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CTrafficWnd(QWidget* parent = nullptr);
};
