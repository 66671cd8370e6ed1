// The settings store's file reader on arbitrary bytes. Whatever it reads, it writes back as a file
// that reads the same: loading and saving again gives the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

namespace {

using platform::Registry;
using platform::RegRoot;

const std::string& StorePath() {
  static const std::string path = ScratchRoot() + "/Fuzz.reg";
  return path;
}

std::string SaveAfterLoading(std::string_view bytes) {
  const std::string& path = StorePath();
  FUZZ_CHECK(platform::WriteFileAtomic(path, bytes));
  Registry& store = Registry::Instance();
  store.Open(path);
  FUZZ_CHECK(store.SetDword(RegRoot::CurrentUser, "Software\\Fuzz", "Probe", 7));
  uint32_t probe = 0;
  FUZZ_CHECK(store.GetDword(RegRoot::CurrentUser, "Software\\Fuzz", "Probe", probe) && probe == 7);
  auto written = platform::ReadWholeFile(path, uint64_t{1} << 30);
  FUZZ_CHECK(written.has_value());
  return *written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string first = SaveAfterLoading(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(SaveAfterLoading(first) == first);
  return 0;
}
