#include "ui/DownloadPropertyWnd.h"

CDownloadPropertyWnd::CDownloadPropertyWnd(QWidget* parent) : QWidget(parent) {}
void CDownloadPropertyWnd::SetDownload(CDownload*) {}
