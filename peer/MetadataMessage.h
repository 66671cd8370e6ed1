#pragma once
// One metadata exchange message: a bencoded header (message type, piece, total size) and, for a
// data message, the piece's bytes right behind it. Only the codec lives here.
#include <cstdint>
#include <string>
#include <string_view>

class CMetadataMessage {
 public:
  enum : int { kRequest = 0, kData = 1, kReject = 2 };
  // The metadata travels in pieces of this size; only the last one may be shorter.
  static constexpr uint32_t kPieceSize = 16384;

  int type = kRequest;
  uint32_t piece = 0;
  int64_t totalSize = -1;   // data messages only; -1 when absent
  std::string_view data;    // data messages: the piece's bytes (a view into the decoded payload)

  std::string Encode() const;
  // False for a header that is not a dictionary with an integer "msg_type" and "piece" in range,
  // or a data message without "total_size".
  bool Decode(std::string_view payload);
};
