/*
 * Turns comma-separated version fields and a build number into display text; the two Program
 * functions apply this to the build's own macros.
 */
#include "app/VersionInfo.h"

#include "platform/Text.h"

std::string VersionNumberText(std::string_view fileVersion) {
  std::string text = platform::Trim(fileVersion);
  size_t comma = text.find(',');
  if (comma == std::string::npos) return std::string();
  std::string out = text.substr(0, comma) + ".";
  // Here comma is the one before the field being added, so the last field is still appended when
  // next is npos. Later fields join without separators: "1, 10, 3" gives "1.103".
  while (comma != std::string::npos) {
    size_t next = text.find(',', comma + 1);
    out += platform::Trim(std::string_view(text).substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
    comma = next;
  }
  return out;
}

std::string BuildText(std::string_view specialBuild) {
  std::string build = platform::Trim(specialBuild);
  return build.empty() ? std::string() : " Build " + build;
}

std::string ProgramVersionText() { return VersionNumberText(BRINDLE_FILE_VERSION); }

std::string ProgramBuildText() { return BuildText(BRINDLE_SPECIAL_BUILD); }

