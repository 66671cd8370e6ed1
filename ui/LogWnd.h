#pragma once
// The log window: the message log's lines, filtered by type.
#include <string>

#include <QWidget>

class CLogWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CLogWnd(QWidget* parent = nullptr);
  // One message of the log (type 0-4), on the window thread.
  void OnLogMessage(int type, const std::string& text);
};
