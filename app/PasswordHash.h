#pragma once
// Passwords are kept only as a salted PBKDF2-SHA256 hash:
// "pbkdf2-sha256$<iterations>$<salt, hex>$<hash, hex>". The clear text never reaches the settings.
#include <string>
#include <string_view>

// A new hash of the password with a fresh random salt; empty for an empty password.
std::string MakePasswordHash(std::string_view password);
// Whether the password matches a stored hash. Anything that is not a hash of ours matches nothing.
bool CheckPasswordHash(std::string_view password, std::string_view stored);
// Whether the text has the form of a stored hash.
bool IsPasswordHash(std::string_view text);
