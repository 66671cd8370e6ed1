#include "ui/TrafficWnd.h"

CTrafficWnd::CTrafficWnd(QWidget* parent) : QWidget(parent) {}
