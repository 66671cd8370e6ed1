#pragma once
// Reading what a window painted, for the tests whose rule is a colour.
#include <QColor>
#include <QImage>

namespace uitest {

// How many pixels of the image have exactly the colour.
inline int CountColour(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == colour) ++count;
  return count;
}

}  // namespace uitest
