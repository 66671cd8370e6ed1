// The gzip reader of tracker answers. Two modes, picked by the first byte:
//   even: the rest is taken as a body as it came from the network; the reader may refuse it, but
//         then leaves it unchanged, and never makes more than its bound.
//   odd:  the rest describes a gzip member that zlib writes (header fields, level, payload); the
//         reader must give back the payload exactly when it fits the bound.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "net/ByteBuffer.h"
#include "tracker/HttpRequest.h"

namespace {

uint64_t Bound(uint64_t compressed) { return (compressed * 6 + 1023) / 1024 * 1024; }

std::string RawDeflate(std::string_view payload, int level) {
  z_stream zs{};
  FUZZ_CHECK(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&zs, payload.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void Little(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// Layout of the description: flags, level, length of each optional field, then the payload.
void CheckWrittenMember(std::string_view in) {
  if (in.size() < 4) return;
  const uint8_t flags = static_cast<uint8_t>(in[0]) & 0x1E;  // FHCRC, FEXTRA, FNAME, FCOMMENT
  const int level = static_cast<uint8_t>(in[1]) % 10;
  const size_t fieldLength = static_cast<uint8_t>(in[2]);
  const bool junkAfter = in[3] & 1;
  std::string_view payload = in.substr(4);

  std::string member = "\x1F\x8B\x08";
  member += static_cast<char>(flags);
  member += std::string("\x01\x02\x03\x04\x00\x03", 6);  // time, extra flags, system
  if (flags & 4) {
    Little(member, static_cast<uint32_t>(fieldLength), 2);
    member += std::string(fieldLength, 'X');
  }
  if (flags & 8) member += std::string(fieldLength, 'n') + '\0';
  if (flags & 16) member += std::string(fieldLength, 'c') + '\0';
  if (flags & 2) member += "\xAB\xCD";
  const std::string deflated = RawDeflate(payload, level);
  member += deflated;
  Little(member, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()),
                                             static_cast<uInt>(payload.size()))), 4);
  Little(member, static_cast<uint32_t>(payload.size()), 4);
  // Bytes after the member count as compressed data for the bound but are never inflated.
  const std::string junk = junkAfter ? std::string(64, 'j') : std::string();
  member += junk;

  CByteBuffer buffer;
  buffer.Add(member);
  const bool fits = payload.size() <= Bound(deflated.size() + junk.size());
  FUZZ_CHECK(InflateGzip(buffer) == fits);
  FUZZ_CHECK(buffer.View() == (fits ? payload : std::string_view(member)));
}

void CheckNetworkBody(std::string_view body) {
  CByteBuffer buffer;
  buffer.Add(body);
  if (InflateGzip(buffer))
    FUZZ_CHECK(buffer.Length() <= Bound(body.size()));
  else
    FUZZ_CHECK(buffer.View() == body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    CheckNetworkBody(rest);
  else
    CheckWrittenMember(rest);
  return 0;
}
