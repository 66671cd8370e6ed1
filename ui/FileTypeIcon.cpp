/*
 * Finds an icon for a file from its name alone and caches it under the lower-cased suffix, so the
 * first name asked about decides the icon for that suffix.
 */
#include "ui/FileTypeIcon.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QStyle>

QIcon FileTypeIcon(const QString& fileName) {
  // Never destroyed: icons must not be released after the application object is gone.
  static auto* cache = new QHash<QString, QIcon>;
  const QString suffix = QFileInfo(fileName).suffix().toLower();
  auto it = cache->find(suffix);
  if (it == cache->end()) {
    // Matching by name only: the file is not opened and need not exist.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    it = cache->insert(suffix, icon);
  }
  return *it;
}
