// .torrent loading on arbitrary bytes. An accepted torrent must be self-consistent, and every name
// and path the program later builds from it must stay inside the folder it is joined to.
#include <cstdint>
#include <string>
#include <string_view>

#include <unordered_set>

#include "FuzzCheck.h"
#include "meta/LocalPaths.h"
#include "meta/TorrentMeta.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && platform::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Only an empty name may give an empty result. The length check leaves room for the 8 bytes of
// ".torrent", so the safe name itself may have at most 247.
void CheckSafeName(const std::string& name) {
  std::string safe = MakeSafeFileName(name);
  FUZZ_CHECK(!safe.empty() || name.empty());
  FUZZ_CHECK(safe.size() + std::string_view(".torrent").size() <= 255);
  FUZZ_CHECK(safe.find_first_of("/\\:*?\"<>|") == std::string::npos);
  FUZZ_CHECK(safe.find('\0') == std::string::npos);
  FUZZ_CHECK(!EndsWithNoCase(safe, ".wd"));
  FUZZ_CHECK(platform::IsValidUtf8(safe));
}

// Walks what follows the folder one component at a time: "/a/b" checks "a", leaves "/b", checks
// "b" and ends. The slash demanded at each step rejects a sibling such as "/dl/targetx", which
// passes the prefix test.
void CheckInsideFolder(const std::string& relative) {
  const std::string folder = "/dl/target";
  std::string joined = platform::JoinInside(folder, relative);
  FUZZ_CHECK(joined.compare(0, folder.size(), folder) == 0);
  std::string_view rest = std::string_view(joined).substr(folder.size());
  // Every component below the folder is a plain name of at most 255 bytes.
  while (!rest.empty()) {
    FUZZ_CHECK(rest[0] == '/');
    rest.remove_prefix(1);
    size_t end = rest.find('/');
    std::string_view part = rest.substr(0, end);
    FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.size() <= 255);
    FUZZ_CHECK(part.find('\0') == std::string_view::npos);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CByteBuffer buffer;
  buffer.Add(data, size);
  CTorrentMeta meta;
  if (!meta.LoadBuffer(buffer)) {
    FUZZ_CHECK(!meta.m_valid);
    FUZZ_CHECK(!meta.GetError().empty());
    return 0;
  }

  FUZZ_CHECK(meta.m_valid && meta.GetError().empty());
  FUZZ_CHECK(!meta.m_name.empty() && platform::IsValidUtf8(meta.m_name));
  FUZZ_CHECK(meta.m_name != "." && meta.m_name != ".." && meta.m_name.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(meta.m_announce.empty() || meta.m_announce.compare(0, 4, "http") == 0);
  FUZZ_CHECK(meta.m_pieceLength > 0);
  FUZZ_CHECK(meta.m_pieceCount >= 1 && meta.m_pieceCount <= CTorrentMeta::kMaxPieces);
  // Each piece has a 20-byte hash, and the count is widened before multiplying.
  FUZZ_CHECK(meta.m_pieceHashes.size() == size_t{meta.m_pieceCount} * 20);
  FUZZ_CHECK(meta.GetFileCount() >= 1 && meta.GetFileCount() <= CTorrentMeta::kMaxFiles);

  // No two files but padding share a place, and no file is another's folder.
  std::unordered_set<std::string> files, folders;
  for (const CTorrentFile& file : meta.m_files) {
    if (file.IsPadding()) continue;
    FUZZ_CHECK(CLocalPaths::IsSound(file.m_path));
    FUZZ_CHECK(files.insert(file.m_path).second);
    // Collects each parent folder: "a\b\c" adds "a" and "a\b".
    for (size_t at = file.m_path.find('\\'); at != std::string::npos; at = file.m_path.find('\\', at + 1))
      folders.insert(file.m_path.substr(0, at));
  }
  // Done only after all files are collected, since a clashing file may come before or after the
  // one that needs the folder.
  for (const std::string& folder : folders) FUZZ_CHECK(files.count(folder) == 0);

  // Running offset of the current file in the torrent's data. Padding files count here too,
  // because they take up bytes.
  uint64_t total = 0;
  for (const CTorrentFile& file : meta.m_files) {
    FUZZ_CHECK(!file.m_path.empty() && platform::IsValidUtf8(file.m_path));
    FUZZ_CHECK(file.m_path[0] != '\\' && file.m_path[0] != '/');
    // The file's pieces lie inside the torrent and are the ones its bytes touch.
    FUZZ_CHECK(uint64_t{file.m_firstPiece} + file.m_pieceSpan <= meta.m_pieceCount);
    // With 16-byte pieces, a 20-byte file at offset 10 starts in piece 0 and ends in piece (10 +
    // 20 - 1) / 16 = 1, so its span is 2. An empty file has no last byte and must span nothing.
    if (file.m_size != 0) {
      FUZZ_CHECK(file.m_firstPiece == total / meta.m_pieceLength);
      FUZZ_CHECK(file.m_firstPiece + file.m_pieceSpan - 1 == (total + file.m_size - 1) / meta.m_pieceLength);
    } else {
      FUZZ_CHECK(file.m_pieceSpan == 0);
    }
    FUZZ_CHECK(!file.m_expanded && !file.m_selected);
    total += file.m_size;
    CheckInsideFolder(file.m_path);
  }
  FUZZ_CHECK(total == meta.m_totalSize);
  // Rounds up for a short last piece: 30 bytes in 16-byte pieces make (30 + 15) / 16 = 2.
  FUZZ_CHECK((total + meta.m_pieceLength - 1) / meta.m_pieceLength == meta.m_pieceCount);
  CheckSafeName(meta.m_name);

  CTorrentMeta copy;
  // A copy keeps the parsed fields and hashes but must not carry the raw bytes.
  copy.CopyFrom(meta);
  FUZZ_CHECK(copy.m_valid && copy.m_infoHash == meta.m_infoHash && copy.m_files.size() == meta.m_files.size());
  FUZZ_CHECK(copy.m_pieceHashes == meta.m_pieceHashes && copy.m_raw.IsEmpty());
  return 0;
}
