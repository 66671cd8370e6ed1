#pragma once
// The desktop's icon for a file's type, as every view that lists files shows it.
#include <QIcon>
#include <QString>

// Looked up once per file name suffix: the icon theme is slow to ask and views repaint often.
QIcon FileTypeIcon(const QString& fileName);
