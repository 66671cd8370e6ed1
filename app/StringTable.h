#pragma once
// The program's user-visible and logged texts by number.
#include <string>
#include <string_view>

#include "app/TextFormat.h"

// The text with that number; empty when there is none.
std::string_view LoadStringRes(unsigned number);

// The numbered text formatted with typed arguments (see TextFormat.h).
template <typename... Args>
std::string FormatStringRes(unsigned number, const Args&... args) {
  return FormatText(LoadStringRes(number), args...);
}
