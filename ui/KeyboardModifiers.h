#pragma once
// Tells the engine whether Shift is held, read from the window system at the moment of asking.
#include "downloads/ModifierKeys.h"

class CKeyboardModifiers : public IModifierKeys {
 public:
  bool IsShiftHeld() const override;
};
