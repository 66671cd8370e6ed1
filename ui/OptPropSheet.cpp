#include "ui/OptPropSheet.h"

COptPropSheet::COptPropSheet(const QString& caption, QWidget* parent) : QDialog(parent) { setWindowTitle(caption); }
