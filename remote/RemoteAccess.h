#pragma once
// Who may use the remote control: the client address whitelist, the Host header check against DNS
// rebinding, HTTP Basic authentication whose wrong answers slow down per client address (never the
// right one: many users may share an address), and the session id that every RPC call must carry.
// Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

class CRemoteAccess {
 public:
  CRemoteAccess();

  // "1.2.3.4" or "::1" (an IPv4-mapped IPv6 address counts as its IPv4 form) against a list of
  // patterns separated by commas, where * and ? match; an empty list admits loopback clients only.
  static bool IsWhitelisted(std::string_view address, std::string_view whitelist);
  // The Host header names an IP address, localhost or this machine, not a name that a foreign DNS
  // could point here. A request without Host passes.
  static bool IsHostAllowed(std::string_view host);

  enum class Login { Ok, Missing, Wrong, Busy };
  // Checks the Authorization header against the user name and the stored password hash; an empty
  // user name means no login. The right password is never refused or delayed for what others sent
  // from the same address: wrong ones count against the address instead, and past the first
  // freeTries (which decay over time) each Wrong comes with delayMs that the caller waits before it
  // answers. Busy when no password check could start within a bound (they are dear, and only a
  // few run at once).
  Login CheckLogin(std::string_view address, std::string_view authorization, const std::string& username,
                   const std::string& passwordHash, uint32_t freeTries, uint32_t& delayMs);
  // The delay after the nth wrong password of an address that still counts (ms).
  static uint32_t WrongAnswerDelayMs(uint32_t wrong, uint32_t freeTries);

  // A wrong password stops counting against its address after this long (one at a time).
  static constexpr uint32_t kForgetMs = 60000;
  static constexpr uint32_t kMaxDelayMs = 30000;
  // Password checks that run at once, and how long a check waits for its turn.
  static constexpr int kMaxChecks = 2;
  static constexpr uint32_t kCheckWaitMs = 10000;

  const std::string& SessionId() const { return m_sessionId; }

 private:
  struct Failures {
    uint32_t count = 0;  // wrong passwords that still count
    uint32_t since = 0;  // tick from which the oldest of them is forgiven
  };
  // Forgets what has decayed by now.
  static void Decay(Failures& f, uint32_t now);
  bool AcquireCheck();
  void ReleaseCheck();

  std::mutex m_lock;
  std::condition_variable m_checkFree;
  int m_checks = 0;  // password checks running
  std::string m_sessionId;
  std::map<std::string, Failures> m_failures;  // by client address, bounded
  std::set<std::string> m_accepted;            // digests of accepted logins, so each is hashed once
};
