/*
 * Walks the torrent's file list over one read-only descriptor of the data file and copies out the
 * files that are selected, not padding and complete by their piece states. A file's offset in the
 * torrent is also its offset in the data file, so one copy is one contiguous range. Each file gets
 * a try below the download folder and, if that fails, a second below the data file's folder; the
 * loop then goes on whatever the outcome.
 */
#include "downloads/FileExtractor.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/MessageLog.h"
#include "downloads/DownloadTask.h"
#include "downloads/FilePublisher.h"
#include "platform/FileUtil.h"

uint32_t CFileExtractor::CountCompletePieces(const CTorrentFile& file, const std::vector<uint8_t>& pieceStates) {
  uint32_t count = 0;
  // Summed in 64 bits so that a large first piece plus span cannot wrap. Pieces past the end of
  // the states count as missing: with first piece 3, span 2 and four states, only piece 3 can
  // count, and 1 < 2 leaves the file incomplete.
  const uint64_t end = uint64_t{file.m_firstPiece} + file.m_pieceSpan;
  for (uint64_t piece = file.m_firstPiece; piece < end && piece < pieceStates.size(); ++piece) {
    uint8_t state = pieceStates[piece];
    if (state == 4 || state == 2) ++count;  // fully received or verified
  }
  return count;
}

namespace {

// One attempt: the file's folders below base, then the copy. False when the path names nothing
// inside base or the copy failed.
bool ExtractInto(int source, uint64_t offset, const CTorrentFile& file, const std::string& base, std::string& target) {
  target = CFilePublisher::TargetIn(base, file.m_path);
  if (target == base) return false;
  platform::CreateFolders(platform::FolderOf(target));
  return CDownloadTask::CopyRange(source, offset, target, file.m_size);
}

} // namespace

std::vector<std::string> CFileExtractor::ExtractSelected(const CTorrentMeta& torrent,
                                                         const std::vector<uint8_t>& pieceStates,
                                                         const std::string& dataPath,
                                                         const std::string& downloadFolder) {
  std::vector<std::string> targets;
  // Read only: a missing data file has nothing to give, and creating one would leave a stray file.
  int source = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return targets;
  ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);

  for (const CTorrentFile& file : torrent.m_files) {
    const uint64_t offset = file.m_offset;
    if (file.m_selected && !file.IsPadding() && IsComplete(file, pieceStates)) {
      std::string target = CFilePublisher::TargetIn(downloadFolder, file.m_path);
      Log.Message(MSG_DEBUG, "Extracting %s...", target.c_str());
      if (!ExtractInto(source, offset, file, downloadFolder, target)) {
        const std::string fallback = platform::FolderOf(dataPath);
        target = CFilePublisher::TargetIn(fallback, file.m_path);
        Log.Message(MSG_DEBUG, "Extraction failed, trying %s...", target.c_str());
        ExtractInto(source, offset, file, fallback, target);
      }
      // The result of the second try is not looked at, so a listed target need not exist on disk.
      targets.push_back(target);
    }
  }
  ::close(source);
  return targets;
}
