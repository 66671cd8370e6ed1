#pragma once
// The login the remote control gets when it is switched on without one: unless the user turned
// Remote.RequireLogin off, a missing user name becomes "brindle" and a missing password a random
// one, stored only as its hash. The clear text is handed back once, for the front end to show;
// it is never stored, and the log file never sees it.
#include <optional>
#include <string>

class CRemoteLogin {
 public:
  static constexpr const char* kDefaultUser = "brindle";

  struct Made {
    std::string username;
    std::string password;  // empty when the stored one was kept
  };

  // Makes what the settings lack when the remote control is on and needs a login; nullopt when
  // nothing was made. The caller saves the settings.
  static std::optional<Made> MakeIfNeeded();
  // 20 letters and digits from the system's random source; empty when it fails.
  static std::string RandomPassword();
  // What the user is shown, once.
  static std::string Notice(const Made& made);
};
