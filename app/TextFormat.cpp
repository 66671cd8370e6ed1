/*
 * Expands a printf-style format in one left-to-right pass. FormatTextArgs copies plain text, has
 * ParseSpec turn each directive into a Spec and hands that with the next argument to FormatOne.
 * Integers then go through snprintf with a rebuilt directive, texts through Pad and floating
 * conversions through FormatReal. The CFormatArg getters convert between kinds, so the value
 * passed on has the C type its conversion expects.
 */
#include "app/TextFormat.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"

namespace {

// Larger widths or precisions than this are no format the program writes; the directive stays as text.
constexpr int kMaxField = 1024;

// -1 marks an absent width or precision, which differs from 0: "%f" writes six decimals, "%.0f"
// none.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Reads one conversion after its '%'; false when the text there is no conversion this formatter
// knows (then the caller copies it unchanged).
bool ParseSpec(std::string_view f, size_t& pos, Spec& spec) {
  while (pos < f.size() && std::strchr("-+ #0", f[pos])) spec.flags += f[pos++];
  // No digit is no error: out keeps its value, so a missing width stays -1 and "%.f" keeps
  // precision 0. The limit is tested after every digit, so out cannot overflow however long the
  // digit run is.
  auto number = [&](int& out) {
    if (pos >= f.size() || f[pos] < '0' || f[pos] > '9') return true;
    out = 0;
    while (pos < f.size() && f[pos] >= '0' && f[pos] <= '9') {
      out = out * 10 + (f[pos++] - '0');
      if (out > kMaxField) return false;
    }
    return true;
  };
  if (!number(spec.width)) return false;
  if (pos < f.size() && f[pos] == '.') {
    ++pos;
    spec.precision = 0;
    if (!number(spec.precision)) return false;
  }
  // Longer modifiers stand before their own prefixes: were "l" tried before "ll", "%lld" would
  // leave an "l" where the conversion is expected and be rejected.
  for (const char* mod : {"I64", "I32", "hh", "ll", "h", "l", "L", "q", "j", "z", "t"}) {
    size_t n = std::strlen(mod);
    if (f.substr(pos, n) == mod) {
      pos += n;
      break;
    }
  }
  if (pos >= f.size() || !std::strchr("diuxXocsfFeEgG", f[pos])) return false;
  spec.conversion = f[pos++];
  return true;
}

// The format must hold one conversion that fits the type of value, as FormatOne ensures. Results
// of 128 characters or more need a second snprintf into a string of the measured length, whose
// terminator falls on the string's own.
std::string Printf(const std::string& format, auto value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, format.c_str(), value);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format.c_str(), value);
  return out;
}

// Width counts characters by platform::CharCount, not bytes; "abc" at width 6 gets three spaces,
// on the right with the '-' flag. Longer text is never cut here.
std::string Pad(std::string text, const Spec& spec) {
  if (spec.width < 0) return text;
  size_t chars = platform::CharCount(text);
  if (chars >= static_cast<size_t>(spec.width)) return text;
  std::string fill(static_cast<size_t>(spec.width) - chars, ' ');
  return spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
}

// Floating conversions as printf writes them in the C locale, whatever the process locale says.
std::string FormatReal(const Spec& spec, double value) {
  const char c = spec.conversion;
  const bool upper = c == 'F' || c == 'E' || c == 'G';
  const std::chars_format form = (c == 'f' || c == 'F')   ? std::chars_format::fixed
                                 : (c == 'e' || c == 'E') ? std::chars_format::scientific
                                                          : std::chars_format::general;
  std::string body;
  if (std::isnan(value)) {
    body = "nan";
  } else if (std::isinf(value)) {
    body = "inf";
  } else {
    char buf[2048];  // the longest fixed form: 309 digits, the point and kMaxField decimals
    // The absolute value is converted so that the sign can be placed separately, ahead of any zero
    // fill.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), form, spec.precision < 0 ? 6 : spec.precision);
    if (ec == std::errc()) body.assign(buf, ptr);
  }
  if (upper)
    for (char& ch : body) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto flag = [&](char f) { return spec.flags.find(f) != std::string::npos; };
  // Negative zero keeps its minus, while NaN never shows one; '+' takes precedence over a space.
  std::string sign = std::signbit(value) && !std::isnan(value) ? "-" : flag('+') ? "+" : flag(' ') ? " " : "";
  size_t length = sign.size() + body.size();
  if (spec.width < 0 || length >= static_cast<size_t>(spec.width)) return sign + body;
  size_t fill = static_cast<size_t>(spec.width) - length;
  if (flag('-')) return sign + body + std::string(fill, ' ');
  // Testing '-' first lets it override '0'. "%07.2f" with -3.14159 has sign "-" and body "3.14",
  // so two zeros go between them: "-003.14". Infinity and NaN are filled with spaces instead.
  if (flag('0') && std::isfinite(value)) return sign + std::string(fill, '0') + body;
  return std::string(fill, ' ') + sign + body;
}

// The prefix leaves out the length modifier that was read; integer cases add "ll" to match their
// 64-bit values, so "%5hd" becomes "%5lld".
std::string FormatOne(const Spec& spec, const CFormatArg& arg) {
  std::string prefix = "%" + spec.flags + (spec.width >= 0 ? std::to_string(spec.width) : "") +
                       (spec.precision >= 0 ? "." + std::to_string(spec.precision) : "");
  switch (spec.conversion) {
    case 's': {
      std::string text = arg.Text();
      if (spec.precision >= 0) text = platform::CutChars(text, static_cast<size_t>(spec.precision));
      return Pad(text, spec);
    }
    case 'c':
      if (arg.GetKind() == CFormatArg::Kind::Text) return Pad(arg.Text(), spec);
      return Printf(prefix + "c", static_cast<int>(arg.Signed()));
    case 'd':
    case 'i':
      if (arg.GetKind() == CFormatArg::Kind::Text) return Pad(arg.Text(), spec);
      // An unsigned argument keeps its value under "%d"; values above the int64_t maximum would
      // otherwise print as negative.
      if (arg.GetKind() == CFormatArg::Kind::Unsigned) return Printf(prefix + "llu", static_cast<unsigned long long>(arg.Unsigned()));
      return Printf(prefix + "lld", static_cast<long long>(arg.Signed()));
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (arg.GetKind() == CFormatArg::Kind::Text) return Pad(arg.Text(), spec);
      return Printf(prefix + "ll" + spec.conversion, static_cast<unsigned long long>(arg.Unsigned()));
    default:  // f F e E g G
      if (arg.GetKind() == CFormatArg::Kind::Text) return Pad(arg.Text(), spec);
      return FormatReal(spec, arg.Real());
  }
}

} // namespace

int64_t CFormatArg::Signed() const {
  switch (m_kind) {
    case Kind::Signed: return m_signed;
    case Kind::Unsigned: return static_cast<int64_t>(m_unsigned);
    case Kind::Real:
      // The constant rounds to 2^63 as a double, hence >=. Casting a value outside the int64_t
      // range is undefined, so those, infinities and NaN give 0.
      if (!std::isfinite(m_real) || m_real >= 9223372036854775807.0 || m_real < -9223372036854775807.0) return 0;
      return static_cast<int64_t>(m_real);
    case Kind::Text: break;
  }
  return 0;
}

// Negative values wrap modulo 2^64: -1 becomes 18446744073709551615, which "%x" writes as sixteen
// f's.
uint64_t CFormatArg::Unsigned() const {
  if (m_kind == Kind::Unsigned) return m_unsigned;
  return static_cast<uint64_t>(Signed());
}

double CFormatArg::Real() const {
  switch (m_kind) {
    case Kind::Signed: return static_cast<double>(m_signed);
    case Kind::Unsigned: return static_cast<double>(m_unsigned);
    case Kind::Real: return m_real;
    case Kind::Text: break;
  }
  return 0;
}

std::string CFormatArg::Text() const {
  switch (m_kind) {
    case Kind::Signed: return std::to_string(m_signed);
    case Kind::Unsigned: return std::to_string(m_unsigned);
    case Kind::Real: {
      char buf[64];
      // Without a precision, to_chars writes the shortest digits that read back as the same
      // double, so 0.1 gives "0.1".
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, m_real);
      return ec == std::errc() ? std::string(buf, ptr) : std::string();
    }
    case Kind::Text: return std::string(m_text);
  }
  return std::string();
}

std::string FormatTextArgs(std::string_view format, std::initializer_list<CFormatArg> args) {
  std::string out;
  const CFormatArg* next = args.begin();
  size_t pos = 0;
  while (pos < format.size()) {
    size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out += format.substr(pos);
      break;
    }
    out += format.substr(pos, percent - pos);
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      out += '%';
      pos = percent + 2;
      continue;
    }
    size_t end = percent + 1;
    Spec spec;
    // Parsing comes first so that end lies past the whole directive even when the arguments have
    // run out: "%d of %d" with only 3 gives "3 of %d". A rejected directive uses up no argument.
    if (!ParseSpec(format, end, spec) || next == args.end()) {
      // Not a conversion, or no argument left for it: the text stays as written.
      out += format.substr(percent, end - percent);
      pos = end;
      continue;
    }
    out += FormatOne(spec, *next++);
    pos = end;
  }
  return out;
}
