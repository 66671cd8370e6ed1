#include "ui/DownloadsCtrl.h"

CDownloadsCtrl::CDownloadsCtrl(QWidget* parent) : QWidget(parent) {}
void CDownloadsCtrl::Refresh() { update(); }
void CDownloadsCtrl::MoveSelected(int) {}
