#include "ui/TrackerFiles.h"

CTrackerFiles::CTrackerFiles(QWidget* parent) : QWidget(parent) {}
void CTrackerFiles::ShowDownload(CDownload*) {}
