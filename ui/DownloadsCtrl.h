#pragma once
// The downloads list: every download in list order, each optionally expanded to its peer sources.
#include <QPoint>
#include <QWidget>

class CDownloadsCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CDownloadsCtrl(QWidget* parent = nullptr);
  // Recounts the rows and repaints; the view calls it every second and after every command.
  void Refresh();
  // Moves the selected downloads one place: -1 up, +1 down.
  void MoveSelected(int direction);
 signals:
  // Tap-and-hold or the context key: the view answers with its context menu at globalPos.
  void ContextMenuRequested(QPoint globalPos);
};
