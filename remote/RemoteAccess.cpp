/*
 * Decides who may use the remote control, by client address, Host header and login. CheckLogin
 * first looks the credentials up among the accepted digests; unknown ones need one of a few slots
 * for the costly hash check, and a failure is counted against the address and turned into a delay
 * that the caller has to wait out. One lock guards the accepted digests, the failure counts and
 * the number of running checks, and it is not held while a password is hashed. The whitelist and
 * Host checks keep no state.
 */
#include "remote/RemoteAccess.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/PasswordHash.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {

constexpr size_t kMaxTrackedAddresses = 1024;
constexpr size_t kMaxAcceptedLogins = 16;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Glob match with * and ?, ASCII case folded.
bool Matches(std::string_view pattern, std::string_view text) {
  // star and mark remember the last * and where in the text its match ends. On a mismatch that *
  // takes one character more and matching resumes behind it: for 1*.5 against 10.1.5 the first dot
  // leads to a mismatch at the second 1, so the * grows to 0.1 and the last .5 fits.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                                        std::tolower(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string Normalize(std::string_view address) {
  std::string a(Trim(address));
  const std::string mapped = "::ffff:";
  if (a.size() > mapped.size() && platform::EqualsNoCase(a.substr(0, mapped.size()), mapped) &&
      a.find('.') != std::string::npos)
    a = a.substr(mapped.size());
  return a;
}

bool IsLoopback(const std::string& address) { return address == "::1" || address.rfind("127.", 0) == 0; }

bool IsIpLiteral(const std::string& text) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() > 4096 || text.size() % 4 != 0) return false;
  std::string buffer(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // padding decodes to zeros
  out.assign(buffer.data(), length);
  return true;
}

// The stored hash is part of the digest, so a login accepted under one password hash is not found
// again once the hash changes.
std::string Digest(std::string_view a, std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, "\n", 1);
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, md, &length);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), length);
}

} // namespace

CRemoteAccess::CRemoteAccess() {
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1)
    for (unsigned char& c : random) c = static_cast<unsigned char>(platform::TickCount() * 2654435761u >> 24);
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (unsigned char c : random) {
    m_sessionId += digits[c % 62];
    m_sessionId += digits[(c / 62) % 62];
  }
}

bool CRemoteAccess::IsWhitelisted(std::string_view address, std::string_view whitelist) {
  std::string a = Normalize(address);
  if (a.empty()) return false;
  bool any = false;
  while (!whitelist.empty()) {
    size_t comma = whitelist.find(',');
    std::string_view pattern = Trim(whitelist.substr(0, comma));
    whitelist = comma == std::string_view::npos ? std::string_view() : whitelist.substr(comma + 1);
    // Empty items do not count as patterns, so a list of just commas and blanks admits loopback
    // clients, like an empty one.
    if (pattern.empty()) continue;
    any = true;
    if (Matches(pattern, a)) return true;
  }
  return !any && IsLoopback(a);
}

bool CRemoteAccess::IsHostAllowed(std::string_view hostHeader) {
  std::string host(Trim(hostHeader));
  if (host.empty()) return true;
  if (host.front() == '[') {  // an IPv6 literal, with or without a port
    size_t end = host.find(']');
    return end != std::string::npos && IsIpLiteral(host.substr(1, end - 1));
  }
  size_t colon = host.find(':');
  // A single colon starts a port, which is cut off: localhost:8080 becomes localhost. Two or more
  // are taken for an IPv6 address without brackets.
  if (colon != std::string::npos) {
    if (host.find(':', colon + 1) != std::string::npos) return IsIpLiteral(host);  // bare IPv6
    host.resize(colon);
  }
  if (IsIpLiteral(host)) return true;
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string lower = platform::ToLowerAscii(host);
  // The size test asks for a name in front of .localhost, which has 10 characters itself.
  if (lower == "localhost" || (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0))
    return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    std::string own = platform::ToLowerAscii(name);
    if (lower == own || lower == own + ".local") return true;
  }
  return false;
}

uint32_t CRemoteAccess::WrongAnswerDelayMs(uint32_t wrong, uint32_t freeTries) {
  if (wrong <= freeTries) return 0;
  // With 3 free tries, the 5th wrong answer gives shift 1 and 2000 ms; the 9th gives shift 5, and
  // 32000 is cut to 30000. The test on 15 keeps 1000u << shift within 32 bits.
  uint32_t shift = wrong - freeTries - 1;
  if (shift >= 15) return kMaxDelayMs;
  return std::min<uint32_t>(1000u << shift, kMaxDelayMs);  // 1 s, 2 s, 4 s ... 30 s
}

// Forgives one failure per full kForgetMs and moves since by just that much, so the remaining time
// counts toward the next one: 3 failures after 130000 ms become 1, with 10000 ms already served.
void CRemoteAccess::Decay(Failures& f, uint32_t now) {
  uint32_t forgiven = platform::TickElapsed(now, f.since) / kForgetMs;
  if (forgiven >= f.count) {
    f.count = 0;
    f.since = now;
  } else {
    f.count -= forgiven;
    f.since += forgiven * kForgetMs;
  }
}

// A true result takes a slot that ReleaseCheck must give back; after kCheckWaitMs without a free
// one the caller gets false and holds nothing.
bool CRemoteAccess::AcquireCheck() {
  std::unique_lock<std::mutex> guard(m_lock);
  if (!m_checkFree.wait_for(guard, std::chrono::milliseconds(kCheckWaitMs), [this] { return m_checks < kMaxChecks; }))
    return false;
  ++m_checks;
  return true;
}

void CRemoteAccess::ReleaseCheck() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_checks;
  }
  m_checkFree.notify_one();
}

CRemoteAccess::Login CRemoteAccess::CheckLogin(std::string_view address, std::string_view authorization,
                                               const std::string& username, const std::string& passwordHash,
                                               uint32_t freeTries, uint32_t& delayMs) {
  delayMs = 0;
  if (username.empty()) return Login::Ok;
  authorization = Trim(authorization);
  const std::string_view scheme = "Basic ";
  // A header without Basic credentials is Missing and does not count as a failure: a browser's
  // first request usually comes without them.
  if (authorization.size() <= scheme.size() ||
      !platform::EqualsNoCase(authorization.substr(0, scheme.size()), scheme))
    return Login::Missing;
  std::string credentials;
  bool ok = DecodeBase64(Trim(authorization.substr(scheme.size())), credentials);
  size_t colon = credentials.find(':');
  ok = ok && colon != std::string::npos;
  // Text that does not decode or has no colon skips the hash check but still counts as a wrong
  // answer below.
  if (ok) {
    std::string digest = Digest(credentials, passwordHash);
    bool known;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      known = m_accepted.count(digest) != 0;
    }
    if (known) return Login::Ok;  // a remote that polls is never held up by the checks below
    // A wrong user name costs the same check as a wrong password, so the time does not tell it.
    if (!AcquireCheck()) return Login::Busy;
    ok = CheckPasswordHash(std::string_view(credentials).substr(colon + 1), passwordHash) &&
         credentials.substr(0, colon) == username;
    ReleaseCheck();
    if (ok) {
      std::lock_guard<std::mutex> guard(m_lock);
      // Dropping the whole set keeps it bounded; a dropped login costs one more hash check the
      // next time.
      if (m_accepted.size() >= kMaxAcceptedLogins) m_accepted.clear();
      m_accepted.insert(digest);
      return Login::Ok;
    }
  }
  std::string who = Normalize(address);
  uint32_t now = platform::TickCount();
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_failures.size() >= kMaxTrackedAddresses && !m_failures.count(who)) {
    // Forget the addresses whose wrong passwords have all decayed; when none has, the one whose
    // count began longest ago goes.
    auto oldest = m_failures.end();
    for (auto it = m_failures.begin(); it != m_failures.end();) {
      Decay(it->second, now);
      if (it->second.count == 0) {
        it = m_failures.erase(it);
        continue;
      }
      if (oldest == m_failures.end() || platform::TickElapsed(now, it->second.since) >
                                            platform::TickElapsed(now, oldest->second.since))
        oldest = it;
      ++it;
    }
    if (m_failures.size() >= kMaxTrackedAddresses && oldest != m_failures.end()) m_failures.erase(oldest);
  }
  auto [entry, fresh] = m_failures.try_emplace(who);
  Failures& f = entry->second;
  if (fresh) f.since = now;
  // Decays before counting, so that after a long silence this failure is the first again.
  Decay(f, now);
  if (f.count < 0xFFFF) ++f.count;
  delayMs = WrongAnswerDelayMs(f.count, freeTries);
  return Login::Wrong;
}
