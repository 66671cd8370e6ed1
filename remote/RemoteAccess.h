#pragma once
// Who may use the remote control: the client address whitelist, the Host header check against DNS
// rebinding, HTTP Basic authentication with a lock-out that grows per client address after wrong
// passwords, and the session id that every RPC call must carry. Thread-safe.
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

  enum class Login { Ok, Missing, Wrong, LockedOut };
  // Checks the Authorization header against the user name and the stored password hash; an empty
  // user name means no login. LockedOut (with the seconds left) while the address waits after
  // wrong passwords: its attempts are not even checked then.
  Login CheckLogin(std::string_view address, std::string_view authorization, const std::string& username,
                   const std::string& passwordHash, uint32_t& waitSeconds);
  // How long an address is locked out after its nth wrong password in a row (ms).
  static uint32_t LockOutMs(uint32_t failures);

  const std::string& SessionId() const { return m_sessionId; }

 private:
  struct Failures {
    uint32_t count = 0;
    uint32_t lockedUntil = 0;  // tick
  };
  std::mutex m_lock;
  std::string m_sessionId;
  std::map<std::string, Failures> m_failures;  // by client address, bounded
  std::set<std::string> m_accepted;            // digests of accepted logins, so each is hashed once
};
