#include "ui/KeyboardModifiers.h"

#include <QGuiApplication>

bool CKeyboardModifiers::IsShiftHeld() const {
  // The live state, not the one of the last input event: a menu command may run long after the
  // key went down.
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}
