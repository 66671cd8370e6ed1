// The upload queue file on arbitrary bytes. A file that is refused is replaced by the default
// queues, which load; a file that loads is saved as a file that loads and saves byte for byte the
// same.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "peer/UploadQueues.h"
#include "platform/FileUtil.h"

namespace {

std::string FileBytes() {
  auto bytes = platform::ReadWholeFile(CUploadQueues::FilePath(), uint64_t{1} << 30);
  FUZZ_CHECK(bytes.has_value());
  return *bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScratchRoot();
  const std::string path = CUploadQueues::FilePath();
  platform::CreateFolders(platform::FolderOf(path));
  FUZZ_CHECK(platform::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data), size)));

  CUploadQueues queues;
  const bool loaded = queues.Load();
  FUZZ_CHECK(queues.GetCount() > 0);
  if (loaded) FUZZ_CHECK(queues.Save());
  const std::string first = FileBytes();  // ours, or the defaults that Load wrote

  CUploadQueues again;
  FUZZ_CHECK(again.Load());
  FUZZ_CHECK(again.GetCount() == queues.GetCount());
  FUZZ_CHECK(again.Save());
  FUZZ_CHECK(FileBytes() == first);
  return 0;
}
