#pragma once
// Whether the user holds Shift at this moment (removing an unfinished download with Shift held
// keeps its data as "<path>.aborted"). The window front end installs its own implementation;
// without one (headless) Shift is never held.
#include <atomic>

class IModifierKeys {
 public:
  virtual ~IModifierKeys() = default;
  virtual bool IsShiftHeld() const = 0;
};

namespace modifier_keys_detail {
inline std::atomic<IModifierKeys*> installed{nullptr};
}

// The caller keeps the object alive until it installs another one or null.
inline void SetModifierKeys(IModifierKeys* keys) { modifier_keys_detail::installed.store(keys); }

inline bool IsShiftHeld() {
  IModifierKeys* keys = modifier_keys_detail::installed.load();
  return keys && keys->IsShiftHeld();
}
