#pragma once
// The program's version texts, made from the build's version strings: the file version in the
// resource form "1, 2, 0, 1" and the special-build number.
#include <string>
#include <string_view>

// "1, 2, 0, 1" → "1.201": the field before the first comma, a full stop, then every later field
// trimmed and appended. Empty when the text holds no comma.
std::string VersionNumberText(std::string_view fileVersion);

// " Build 1265" for the special build "1265"; empty when there is none.
std::string BuildText(std::string_view specialBuild);

// The texts of this build.
std::string ProgramVersionText();
std::string ProgramBuildText();

