#include "ui/LogWnd.h"

CLogWnd::CLogWnd(QWidget* parent) : QWidget(parent) {}
void CLogWnd::OnLogMessage(int, const std::string&) {}
