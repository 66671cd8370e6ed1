/*
 * Paints a paste icon at five sizes and offers it as the fallback for the desktop theme's own,
 * redrawing it on every call.
 */
#include "ui/CommandIcons.h"

#include <QPainter>
#include <QPixmap>

namespace {

QPixmap DrawPaste(int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Everything below is laid out on a 16-unit grid; size 24 scales it by 1.5, pen widths included.
  p.scale(size / 16.0, size / 16.0);
  // The board, its clip, and a white sheet over its lower right.
  p.setPen(QPen(QColor(90, 60, 30), 1.0));
  p.setBrush(QColor(196, 146, 84));
  p.drawRoundedRect(QRectF(1.5, 2.5, 10, 12.5), 1.5, 1.5);
  p.setBrush(QColor(170, 170, 170));
  p.setPen(QPen(QColor(80, 80, 80), 1.0));
  p.drawRoundedRect(QRectF(4, 1, 5, 3), 1, 1);
  p.setBrush(Qt::white);
  p.setPen(QPen(QColor(70, 90, 130), 1.0));
  p.drawRect(QRectF(6.5, 6.5, 8, 9));
  p.setPen(QPen(QColor(120, 140, 180), 1.0));
  for (double y : {9.0, 11.0, 13.0}) p.drawLine(QPointF(8, y), QPointF(13, y));
  return pixmap;
}

} // namespace

QIcon PasteIcon() {
  QIcon drawn;
  for (int size : {16, 22, 24, 32, 48}) drawn.addPixmap(DrawPaste(size));
  return QIcon::fromTheme(QStringLiteral("edit-paste"), drawn);
}
