#include "ui/TrackerInfo.h"

CTrackerInfo::CTrackerInfo(QWidget* parent) : QWidget(parent) {}
void CTrackerInfo::ShowDownload(CDownload*) {}
