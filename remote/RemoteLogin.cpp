#include "remote/RemoteLogin.h"

#include <openssl/rand.h>

#include "app/PasswordHash.h"
#include "app/SettingsStore.h"

std::string CRemoteLogin::RandomPassword() {
  // Letters and digits only, so that it survives a shell, a URL and a copy by hand; 20 of them
  // are about 119 bits.
  static const char digits[] = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  constexpr unsigned kDigits = sizeof digits - 1;
  std::string out;
  while (out.size() < 20) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return std::string();
    for (unsigned char c : random)
      if (c < 256 / kDigits * kDigits && out.size() < 20) out += digits[c % kDigits];  // no bias
  }
  return out;
}

std::optional<CRemoteLogin::Made> CRemoteLogin::MakeIfNeeded() {
  if (!Settings.Remote.Enable || !Settings.Remote.RequireLogin) return std::nullopt;
  Made made;
  if (Settings.Remote.Username.Get().empty()) made.username = kDefaultUser;
  if (Settings.Remote.Password.Get().empty()) {
    made.password = RandomPassword();
    std::string hash = MakePasswordHash(made.password);
    // Without a hash nothing is changed: the remote control stays closed to everyone.
    if (made.password.empty() || hash.empty()) return std::nullopt;
    Settings.Remote.Password = hash;
  }
  if (made.username.empty() && made.password.empty()) return std::nullopt;
  if (!made.username.empty()) Settings.Remote.Username = made.username;
  else made.username = Settings.Remote.Username.Get();
  return made;
}

std::string CRemoteLogin::Notice(const Made& made) {
  if (made.password.empty())
    return "Remote control: log in as \"" + made.username + "\" with the password you set (Remote.Password).";
  return "Remote control: log in as \"" + made.username + "\" with the password " + made.password +
         " (shown only now; change it in Tools, Options, Remote, or with --set Remote.Password=...).";
}
