// The profile reader on arbitrary file contents. A file may set the nickname but never the identity,
// and the same text must read the same whatever byte-order mark and encoding it is stored in.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "app/UserProfile.h"
#include "platform/Text.h"

namespace {

// One in-memory file, rewritten for every input, read through its /proc path like any file.
class MemoryFile {
 public:
  MemoryFile() : m_fd(memfd_create("Profile.xml", MFD_CLOEXEC)) {
    FUZZ_CHECK(m_fd >= 0);
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
  }
  const std::string& Write(std::string_view bytes) {
    FUZZ_CHECK(ftruncate(m_fd, 0) == 0);
    FUZZ_CHECK(pwrite(m_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return m_path;
  }

 private:
  int m_fd;
  std::string m_path;
};

struct Result {
  bool loaded;
  std::string nickname;
  bool operator==(const Result&) const = default;
};

Result Read(std::string_view bytes) {
  static MemoryFile file;
  CUserProfile profile;
  Result result{profile.Load(file.Write(bytes)), profile.GetNickname()};
  FUZZ_CHECK(result.loaded == profile.HasDocument());
  FUZZ_CHECK(profile.GetIdentity() == CUserProfile::Identity{});
  FUZZ_CHECK(platform::IsValidUtf8(result.nickname));
  FUZZ_CHECK(result.loaded || result.nickname.empty());
  return result;
}

std::string Utf16(std::string_view utf8, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : platform::Utf8ToUtf16(utf8)) {
    char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Result plain = Read(bytes);

  const bool marked = StartsWith(bytes, "\xEF\xBB\xBF") || StartsWith(bytes, "\xFF\xFE") || StartsWith(bytes, "\xFE\xFF");
  // (The UTF-16 forms are twice as long, so they must stay below the size limit too.)
  if (marked || !platform::IsValidUtf8(bytes) || size * 2 + 2 > CUserProfile::kMaxFileBytes) return 0;
  FUZZ_CHECK(Read("\xEF\xBB\xBF" + std::string(bytes)) == plain);
  FUZZ_CHECK(Read(Utf16(bytes, false)) == plain);
  FUZZ_CHECK(Read(Utf16(bytes, true)) == plain);
  return 0;
}
