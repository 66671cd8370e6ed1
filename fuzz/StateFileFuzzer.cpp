// A download's state file on arbitrary bytes. A file that loads is written back by the download
// as a file that loads again and is written back byte for byte the same: nothing the reader
// accepts is lost or changed by a save, and the program always reads what it wrote.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "downloads/Download.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"

namespace {

const std::string& DataPath() {
  static const std::string path = ScratchRoot() + "/Fuzzed.bin";
  return path;
}

// Where a loaded download keeps its data: beside the state file, or, for one the state file says
// is complete but whose files are not all in place, a data file of its own in the temporary
// folder, from which it fetches them again.
bool IsOwnDataPath(const std::string& dataPath) {
  return dataPath == DataPath() || dataPath.rfind(ScratchRoot() + "/Temp/", 0) == 0;
}

std::string StateBytes(const std::string& path) {
  auto bytes = platform::ReadWholeFile(path, uint64_t{1} << 30);
  FUZZ_CHECK(bytes.has_value());
  return *bytes;
}

// Loads the state file and has the download save it again; the bytes then on disk, and the state
// file they are in (a completed download keeps its state under its temporary name, its data path
// naming its content).
std::unique_ptr<CDownload> LoadAndSave(const std::string& stateFile, std::string& saved, std::string& savedTo) {
  std::unique_ptr<CDownload> download = CDownload::LoadState(stateFile);
  if (!download) return nullptr;
  if (!download->IsCompleted()) FUZZ_CHECK(IsOwnDataPath(download->m_dataPath));
  FUZZ_CHECK(download->SaveState(false));
  savedTo = (download->IsCompleted() ? download->CompletedStatePath() : download->m_dataPath) + ".wd";
  saved = StateBytes(savedTo);
  return download;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = DataPath();
  platform::DeleteFile(path + ".wd.sav");
  FUZZ_CHECK(platform::WriteFileAtomic(path + ".wd", std::string_view(reinterpret_cast<const char*>(data), size)));

  platform::TimedHold hold(TransferLock());  // every caller of a download holds it
  std::string first, second, firstFile, secondFile;
  std::unique_ptr<CDownload> loaded = LoadAndSave(path + ".wd", first, firstFile);
  if (!loaded) return 0;
  std::unique_ptr<CDownload> again = LoadAndSave(firstFile, second, secondFile);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(first == second);
  if (firstFile != path + ".wd") platform::DeleteFile(firstFile);
  if (!loaded->IsCompleted() && loaded->m_dataPath != path) platform::DeleteFile(loaded->m_dataPath);
  return 0;
}
