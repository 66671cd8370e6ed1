#pragma once
// printf-style formatting of texts chosen at run time (the numbered string table), with typed
// arguments: a conversion and its argument that do not match never reach the C library as a
// wrong vararg. "%i" with a number, "%s" with a text, "%.2f" with a floating number format as
// printf would; a number given to "%s" is written in decimal, a text given to a number conversion
// is written as it stands, and a conversion without an argument stays as written. Length
// modifiers ("l", "ll", "I64") are read and ignored: the argument's own type decides. Floating
// numbers always use the full stop, whatever the process locale says.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

class CFormatArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text };

  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  CFormatArg(T v) : m_kind(Kind::Signed), m_signed(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
  CFormatArg(T v) : m_kind(Kind::Unsigned), m_unsigned(v) {}
  CFormatArg(double v) : m_kind(Kind::Real), m_real(v) {}
  CFormatArg(const char* s) : m_kind(Kind::Text), m_text(s ? s : "") {}
  CFormatArg(const std::string& s) : m_kind(Kind::Text), m_text(s) {}
  CFormatArg(std::string_view s) : m_kind(Kind::Text), m_text(s) {}

  Kind GetKind() const { return m_kind; }
  int64_t Signed() const;
  uint64_t Unsigned() const;
  double Real() const;
  std::string Text() const;  // numbers in decimal

 private:
  Kind m_kind;
  int64_t m_signed = 0;
  uint64_t m_unsigned = 0;
  double m_real = 0;
  std::string_view m_text;  // valid for the call that formats it
};

std::string FormatTextArgs(std::string_view format, std::initializer_list<CFormatArg> args);

template <typename... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  return FormatTextArgs(format, {CFormatArg(args)...});
}
