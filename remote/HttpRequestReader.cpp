/*
 * Parses a request incrementally with two coupled variables: m_state tells the caller where the
 * request stands, m_part tells Feed what the next bytes mean. Lines are gathered in m_line across
 * calls, so a request may arrive split at any byte. An empty header line leads to HeadEnd, which
 * settles the framing and halts; Feed takes nothing more until ReadBody picks the length or the
 * chunk path. Chunks cycle through size, data and end until a size of zero leads to the trailers.
 * A failure is final until Next.
 */
#include "remote/HttpRequestReader.h"

#include <algorithm>

#include "platform/Text.h"

namespace {

// The characters of a method or a header name (a "token").
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps A to Z onto a to z, so one range covers both cases: 0x41 becomes 0x61.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %41 becomes A; a % that starts no valid escape stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing %4 is copied. The decoded byte is not
    // looked at again: %2541 becomes %41, not A.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Calls fn with each trimmed element of a comma-separated list (empty ones skipped).
template <typename Fn>
void ForEachElement(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view element = Trim(list.substr(0, comma));
    if (!element.empty()) fn(element);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

} // namespace

void CHttpRequestReader::Fail(int status, std::string text) {
  m_state = State::Failed;
  m_failStatus = status;
  m_failText = std::move(text);
}

bool CHttpRequestReader::TakeLine(std::string_view data, size_t& pos, int overStatus, bool countsInHead) {
  size_t nl = data.find('\n', pos);
  // The newline is included in the count; without one the rest of data is taken and the line goes
  // on in the next call.
  size_t take = (nl == std::string_view::npos ? data.size() : nl + 1) - pos;
  // The bound holds the line with its CR LF.
  if (m_line.size() + take > m_limits.maxLine + 2) {
    Fail(overStatus, overStatus == 414 ? "The request line is too long." : "A line of the request is too long.");
    return false;
  }
  if (countsInHead) {
    // Blank lines before a request count here too, so they cannot come without end.
    m_headBytes += take;
    if (m_headBytes > m_limits.maxHeadBytes) {
      Fail(431, "The request's header lines are too large.");
      return false;
    }
  }
  std::string_view part = data.substr(pos, take);
  // CR and LF alone do not start a request, so blank lines leave m_started false and the caller
  // can still treat the connection as idle.
  if (m_part == Part::RequestLine && part.find_first_not_of("\r\n") != std::string_view::npos) m_started = true;
  m_line.append(part);
  pos += take;
  if (nl == std::string_view::npos) return false;
  m_line.pop_back();
  // The CR is optional: a line ended by LF alone is accepted.
  if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  return true;
}

size_t CHttpRequestReader::Feed(std::string_view data) {
  size_t pos = 0;
  // The loop ends at HeadDone, Done or Failed, so bytes of a pipelined request stay with the
  // caller.
  while (pos < data.size() && (m_state == State::Head || m_state == State::Body)) {
    switch (m_part) {
      case Part::RequestLine:
      case Part::Header:
      case Part::Trailer: {
        int over = m_part == Part::RequestLine ? 414 : 431;
        if (!TakeLine(data, pos, over, true)) break;
        std::string line = std::move(m_line);
        m_line.clear();
        if (m_part == Part::RequestLine) RequestLine(line);
        else HeaderLine(line, m_part == Part::Trailer);
        break;
      }
      case Part::ChunkSize:
      case Part::ChunkEnd: {
        if (!TakeLine(data, pos, 400, false)) break;
        std::string line = std::move(m_line);
        m_line.clear();
        if (m_part == Part::ChunkSize) {
          ChunkSizeLine(line);
        } else if (!line.empty()) {
          // Once m_remaining has run out, just a line end may follow; anything else means the size
          // and the data disagree.
          Fail(400, "A chunk is longer than its size says.");
        } else {
          m_part = Part::ChunkSize;
        }
        break;
      }
      case Part::Length:
      case Part::ChunkData: {
        // Takes no more than the body or chunk still lacks: with 10 bytes remaining and 25 at
        // hand, 15 are left for what follows.
        size_t take = static_cast<size_t>(std::min<uint64_t>(m_remaining, data.size() - pos));
        m_request.body.append(data.substr(pos, take));
        pos += take;
        m_remaining -= take;
        if (m_remaining == 0) {
          if (m_part == Part::Length) m_state = State::Done;
          else m_part = Part::ChunkEnd;
        }
        break;
      }
    }
  }
  return pos;
}

void CHttpRequestReader::RequestLine(std::string_view line) {
  if (line.empty()) return;  // blank lines before a request are allowed
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    Fail(400, "The request line is not \"METHOD target HTTP/1.1\".");
    return;
  }
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!IsToken(method)) {
    Fail(400, "The request's method is malformed.");
    return;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    Fail(400, "The request's HTTP version is malformed.");
    return;
  }
  if (version[5] != '1') {
    Fail(505, "Only HTTP/1.0 and HTTP/1.1 are served.");
    return;
  }
  // Any minor version but 0 is treated as 1.1.
  m_http11 = version[7] != '0';
  if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    Fail(400, "The request's target holds control characters.");
    return;
  }
  // A target with scheme and host (what a proxy gets) names its path after the host.
  if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
    // The search begins behind the two slashes of the scheme: scheme, host and /a leave /a, and
    // with no slash after the host the target becomes /.
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.front() != '/' && !(target == "*" && method == "OPTIONS")) {
    Fail(400, "The request's target is not a path.");
    return;
  }
  m_request.method = std::string(method);
  // The target is cut at ? or # before decoding, so an encoded %3F stays part of the path as a
  // question mark.
  m_request.path = PercentDecode(target.substr(0, target.find_first_of("?#")));
  m_part = Part::Header;
}

void CHttpRequestReader::HeaderLine(std::string_view line, bool trailer) {
  if (line.empty()) {
    if (trailer) m_state = State::Done;
    else HeadEnd();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    Fail(400, "Folded header lines are not accepted.");
    return;
  }
  size_t colon = line.find(':');
  // A space is no token character, so a name with a space before its colon is refused too.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    Fail(400, "A header line is malformed.");
    return;
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = Trim(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; })) {
    Fail(400, "A header value holds control characters.");
    return;
  }
  if (++m_headerCount > m_limits.maxHeaders) {
    Fail(431, "The request has too many header lines.");
    return;
  }
  if (trailer) return;  // nothing here needs a trailer; they are read and dropped

  if (platform::EqualsNoCase(name, "Content-Length")) {
    bool same = true;
    // Repeats are tolerated when the text is identical: 5, 5 passes, while 5, 05 fails although
    // the numbers are equal. The same holds across several headers.
    ForEachElement(value, [&](std::string_view element) {
      if (m_sawLength && element != m_lengthText) same = false;
      m_lengthText = std::string(element);
      m_sawLength = true;
    });
    bool digits = !m_lengthText.empty() &&
                  std::all_of(m_lengthText.begin(), m_lengthText.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!same || !digits) {
      Fail(400, "The request's Content-Length is malformed or given twice.");
      return;
    }
  } else if (platform::EqualsNoCase(name, "Transfer-Encoding")) {
    m_sawEncoding = true;
    ForEachElement(value, [&](std::string_view element) {
      // Fail cannot end the walk from inside the callback, so later elements are skipped here and
      // the first failure keeps its status.
      if (m_state == State::Failed) return;
      if (!platform::EqualsNoCase(element, "chunked")) Fail(501, "Only the chunked transfer coding is accepted.");
      else if (m_chunked) Fail(400, "The body is chunked twice.");
      else m_chunked = true;
    });
    if (m_state == State::Failed) return;
  } else if (platform::EqualsNoCase(name, "Host")) {
    if (m_sawHost) {
      Fail(400, "The request has two Host headers.");
      return;
    }
    m_sawHost = true;
  } else if (platform::EqualsNoCase(name, "Connection")) {
    ForEachElement(value, [&](std::string_view element) {
      if (platform::EqualsNoCase(element, "close")) m_connectionClose = true;
      if (platform::EqualsNoCase(element, "keep-alive")) m_connectionKeepAlive = true;
    });
  } else if (platform::EqualsNoCase(name, "Expect")) {
    if (!platform::EqualsNoCase(value, "100-continue")) {
      Fail(417, "Only \"Expect: 100-continue\" is understood.");
      return;
    }
    m_expectContinue = true;
  }
  m_request.headers.emplace_back(std::string(name), std::string(value));
}

void CHttpRequestReader::HeadEnd() {
  if (m_http11 && !m_sawHost) {
    Fail(400, "An HTTP/1.1 request needs a Host header.");
    return;
  }
  // An empty Transfer-Encoding also comes this way, and fails because it never set m_chunked.
  if (m_sawEncoding) {
    // A body framed two ways is read differently by different servers; neither way is guessed.
    if (m_sawLength || !m_http11 || !m_chunked) {
      Fail(400, "The request's body framing is ambiguous.");
      return;
    }
  } else if (m_sawLength) {
    // Eighteen digits fit in 64 bits, so stoull cannot overflow and throw; longer texts are
    // refused, leading zeros or not.
    if (m_lengthText.size() > 18) {
      Fail(413, "The request is too large.");
      return;
    }
    m_length = std::stoull(m_lengthText);
    if (m_length > m_limits.maxBody) {
      Fail(413, "The request is too large.");
      return;
    }
  }
  m_keepAlive = m_http11 ? !m_connectionClose : m_connectionKeepAlive && !m_connectionClose;
  // HTTP/1.0 has no 100 Continue, so its Expect header must not cause one.
  if (!m_http11) m_expectContinue = false;
  m_state = State::HeadDone;
}

void CHttpRequestReader::ChunkSizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    // Checked before the multiplication so that size cannot run away on a long digit string. With
    // maxBody 100 the mark is 7: hex 64 passes through 6 to 100, while hex 80 reaches 8 and fails
    // at its next digit.
    if (size > (m_limits.maxBody >> 4) + 1) {
      Fail(413, "The request is too large.");
      return;
    }
    size = size * 16 + static_cast<uint64_t>(HexValue(line[i]));
  }
  std::string_view rest = Trim(line.substr(i));
  if (i == 0 || (!rest.empty() && rest.front() != ';')) {
    Fail(400, "A chunk size is malformed.");
    return;
  }
  // The body never exceeds maxBody because each chunk passes here first, so the subtraction cannot
  // wrap. With 100 allowed and 70 held, a chunk of 40 is refused before its data is read.
  if (size > m_limits.maxBody - m_request.body.size()) {
    Fail(413, "The request is too large.");
    return;
  }
  if (size == 0) {
    m_part = Part::Trailer;
  } else {
    m_part = Part::ChunkData;
    m_remaining = size;
  }
}

void CHttpRequestReader::ReadBody() {
  if (m_state != State::HeadDone) return;
  if (m_chunked) {
    m_part = Part::ChunkSize;
    m_state = State::Body;
  } else if (m_length > 0) {
    m_part = Part::Length;
    m_remaining = m_length;
    m_state = State::Body;
  } else {
    m_state = State::Done;
  }
}

// Replaces the whole object with a new one, so flags, counters and partial lines are back at their
// initial values and only the limits carry over.
void CHttpRequestReader::Next() {
  *this = CHttpRequestReader(m_limits);
}
