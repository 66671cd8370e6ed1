/*
 * Keeps no list of issued tokens: Check recomputes the hash under the current and the previous
 * secret and compares, so only the two secrets and their change time are stored.
 */
#include "dht/DhtTokens.h"

#include "meta/SHA1.h"

namespace dht {

CDhtTokens::CDhtTokens(uint32_t now) : m_current(RandomId()), m_previous(RandomId()), m_changed(now) {}

void CDhtTokens::Rotate(uint32_t now) {
  // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
  // counts as 32 ms.
  if (now - m_changed < kRotateMs) return;
  m_previous = m_current;
  m_current = RandomId();
  m_changed = now;
}

std::string CDhtTokens::Hash(const DhtId& secret, const Endpoint& asker) {
  CSHA1 sha;
  sha.Add(secret.data(), secret.size());
  sha.Add(&asker.address, 4);  // the address only: the asker's port may change behind a NAT
  SHA1Hash digest = sha.GetHash();
  return std::string(reinterpret_cast<const char*>(digest.data()), 8);
}

std::string CDhtTokens::Make(const Endpoint& asker) const { return Hash(m_current, asker); }

bool CDhtTokens::Check(std::string_view token, const Endpoint& asker) const {
  return token == Hash(m_current, asker) || token == Hash(m_previous, asker);
}

} // namespace dht
