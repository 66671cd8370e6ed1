#pragma once
// Icons of the commands that the style has none for, taken from the desktop's icon theme when it
// has them and drawn here otherwise.
#include <QIcon>

// A clipboard with a sheet on it.
QIcon PasteIcon();
