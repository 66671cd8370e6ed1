#pragma once
// The tokens get_peers hands out and announce_peer must bring back: a hash of the asker's
// address and a secret. The secret changes every 5 minutes and the one before it is still
// accepted, so a token stays good for 5 to 10 minutes and only for the address it was given to.
#include <cstdint>
#include <string>
#include <string_view>

#include "dht/NodeId.h"

namespace dht {

class CDhtTokens {
 public:
  static constexpr uint32_t kRotateMs = 5 * 60 * 1000;

  explicit CDhtTokens(uint32_t now);
  // Replaces the secret once 5 minutes have passed since the last change.
  void Rotate(uint32_t now);
  std::string Make(const Endpoint& asker) const;
  bool Check(std::string_view token, const Endpoint& asker) const;

 private:
  static std::string Hash(const DhtId& secret, const Endpoint& asker);

  DhtId m_current;
  DhtId m_previous;
  uint32_t m_changed;
};

} // namespace dht
