#pragma once
// The extended handshake of the common extension protocol (message 20, extension 0): which
// extension messages each side understands and the numbers it wants them sent under, plus a few
// facts about the sender. Only the codec lives here; CPeerExtensions acts on it.
#include <cstdint>
#include <string>
#include <string_view>

class CExtendedHandshake {
 public:
  // The largest handshake that is read; a larger one is ignored.
  static constexpr size_t kMaxLength = 16384;

  // The numbers under which a side wants each extension message; 0: it does not take it.
  uint8_t utMetadata = 0;
  uint8_t utPex = 0;
  std::string client;          // "v"
  uint16_t listenPort = 0;     // "p"; 0 when absent or out of range
  uint32_t requestQueue = 0;   // "reqq"; 0 when absent
  int64_t metadataSize = -1;   // "metadata_size"; -1 when absent
  bool hasYourIP = false;      // "yourip": the address the sender sees us at (IPv4 only)
  uint8_t yourIP[4] = {};

  // The bencoded dictionary.
  std::string Encode() const;
  // False when the bytes are too long or not a bencoded dictionary. Entries of the wrong type
  // or out of range are left at their defaults; unknown ones are ignored.
  bool Decode(std::string_view bytes);
};
