#pragma once
// Text conversion. Inside the program text is UTF-8 in std::string; UTF-16 appears only at the
// boundaries of formats that store it (state files, the log file).
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// Bytes in "the system code page" (torrent names, tracker texts): valid UTF-8 passes unchanged,
// anything else is read as Windows-1252.
std::string SystemBytesToUtf8(std::string_view bytes);

// Number of characters (code points) of a UTF-8 text.
size_t CharCount(std::string_view utf8);

// The first maxChars characters of a UTF-8 text, never cutting a character in two.
std::string CutChars(std::string_view utf8, size_t maxChars);

// The longest prefix of at most maxBytes bytes that ends on a character boundary.
std::string CutBytes(std::string_view utf8, size_t maxBytes);

// ASCII case-insensitive comparisons.
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);

std::string Trim(std::string_view s);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace platform
