/*
 * Writes a source's address as dotted text and converts the system clock to FILETIME.
 */
#include "downloads/PeerSource.h"

#include <chrono>

#include "platform/Text.h"

std::string CPeerSource::AddressText() const {
  return platform::Format("%u.%u.%u.%u", m_address[0], m_address[1], m_address[2], m_address[3]);
}

uint64_t CurrentFileTime() {
  using namespace std::chrono;
  constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  // Dividing nanoseconds by 100 gives FILETIME units: one second adds 10,000,000.
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kUnixEpochAsFileTime + static_cast<uint64_t>(since) / 100;
}
