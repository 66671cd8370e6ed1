/*
 * Reads the list item by item, treating a single number as a range of one, and marks each file it
 * covers. With five files "0,2-4" sets flags 0, 2, 3 and 4. After an error, flags from earlier
 * items may remain set.
 */
#include "shell/FileList.h"

#include <cctype>

namespace {

// A decimal number of at most 10 digits (no file count comes near); false for anything else.
bool ReadNumber(std::string_view text, uint64_t& value) {
  // Ten digits fit easily in 64 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

} // namespace

bool ParseFileList(std::string_view list, uint32_t fileCount, std::vector<bool>& chosen, std::string& error) {
  chosen.assign(fileCount, false);
  const std::string last = fileCount ? std::to_string(fileCount - 1) : "none";
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Stepping past the end stops the loop. After a trailing comma start equals the size, so one
    // more, empty item is read and refused, as is an empty list.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    const size_t dash = item.find('-');
    uint64_t first = 0, end = 0;
    const bool ok = dash == std::string_view::npos
                        ? ReadNumber(item, first) && (end = first, true)
                        : ReadNumber(item.substr(0, dash), first) && ReadNumber(item.substr(dash + 1), end);
    if (!ok) {
      error = "\"" + std::string(item) + "\" is not a file number or a range of them (e.g. 0,2-4)";
      return false;
    }
    if (end < first) {
      error = "the range " + std::string(item) + " runs backwards";
      return false;
    }
    // Checking both ends before marking keeps every index below within chosen.
    for (uint64_t n : {first, end})
      if (n >= fileCount) {
        error = "there is no file " + std::to_string(n) + " (the files are numbered 0 to " + last + ")";
        return false;
      }
    for (uint64_t n = first; n <= end; ++n) chosen[n] = true;
  }
  return true;
}
