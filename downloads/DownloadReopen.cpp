// A completed download that fetches more: a file that was skipped is wanted again. Its data file
// comes back (the one kept in the temporary folder when there is one), with missing only what is
// on disk nowhere; the files already written out stay where they are, keep serving, and are
// neither fetched nor written again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "app/MessageLog.h"
#include "downloads/Download.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"

bool CDownload::SetFileWanted(uint32_t index, bool wanted) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (!m_torrent.m_valid || index >= m_torrent.GetFileCount()) return false;
  CTorrentFile& file = m_torrent.m_files[index];
  if (!wanted || !file.m_skipped || m_dataFile) {
    m_writeOutPass = m_verifyPass - 1;  // a file wanted again may have every piece already
    return CDownloadVerifier::SetFileWanted(index, wanted);
  }
  // Finished: only a completed download whose files were written out one by one fetches more
  // (while they are being written, the choice waits).
  if (!IsCompleted() || IsTaskRunning() || !ServesFromContent()) return false;
  file.m_skipped = false;
  UpdateUnwanted();
  if (FetchMore()) return true;
  file.m_skipped = true;
  UpdateUnwanted();
  return false;
}

bool CDownload::FetchMore() {
  const bool allVerified = AllPiecesVerified();
  // Written-out files that are no longer what was written are fetched again, into the data file.
  for (size_t i = 0; i < m_content.Entries().size(); ++i)
    if (!m_content.Entries()[i].path.empty() && !m_content.IsIntact(i)) ForgetChangedFile(i);

  // The data file kept from before holds the bytes of verified pieces that no written-out file
  // holds (a skipped file's share of a piece it has with a wanted one).
  std::string path = m_content.Fallback();
  uint64_t size = 0;
  int64_t time = 0;
  const bool kept = !path.empty() && CContentFiles::Stamp(path, size, time) && size == m_size;
  if (!kept) {
    path = CompletedStatePath();
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(m_size)) == 0;  // sparse: takes no room yet
    if (fd >= 0) ::close(fd);
    if (!made) {
      Log.Message(MSG_ERROR, "Unable to create local file \"%s\" for download, aborting.", path.c_str());
      return false;
    }
  }
  CByteRangeList missing;
  missing.Append(0, m_size);
  for (uint32_t piece = 0; kept && piece < m_pieceCount; ++piece)
    if (m_pieceStates[piece] == kPieceVerified) {
      const uint64_t start = uint64_t{piece} * m_pieceLength;
      missing.Subtract(start, std::min<uint64_t>(m_pieceLength, m_size - start));
    }
  auto dataFile = std::make_unique<CDataFile>();
  if (!dataFile->Reopen(path, m_size, std::move(missing))) {
    Log.Message(MSG_ERROR, "Unable to open local file \"%s\" for download, aborting.", path.c_str());
    return false;
  }
  m_dataFile = std::move(dataFile);
  m_dataPath = path;
  m_content.SetFallback(path);
  KeepLocalBytesPresent(0, m_size);
  // A verified piece with bytes on disk nowhere is fetched again.
  for (uint32_t piece = 0; piece < m_pieceCount; ++piece) {
    const uint64_t start = uint64_t{piece} * m_pieceLength;
    if (m_pieceStates[piece] == kPieceVerified && m_dataFile->OverlapsMissing(start, std::min<uint64_t>(m_pieceLength, m_size - start)))
      m_pieceStates[piece] = kPieceNone;
  }
  RecountPieces();

  const std::string completedBase = CompletedStatePath();
  m_completed = false;
  m_seeding = false;
  m_fileError = false;
  m_completeBeforeFetchingMore = allVerified;
  m_lastProgress = platform::TickCount();
  Log.Message(MSG_NOTICE, "Download resumed for %s: fetching the files wanted again.", GetDisplayName().c_str());
  // The state now lives beside the data file; a completed download's state file must not bring
  // a second copy back.
  if (completedBase != m_dataPath) DeleteStateFiles(completedBase);
  Activate();
  SaveState(true);
  FindMoreSources();
  return true;
}
