// The user's check of a download: every piece whose bytes are at hand is read again where they
// are now (the data file, the files in the download folder), in the hash pool, off the transfer
// lock. A finished download found whole is complete again; one found damaged is a download again
// that fetches the damaged pieces. A damaged file that the download created is its own to replace;
// any other file stays as it is.
#include <cstdint>
#include <string>
#include <vector>

#include "app/MessageLog.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"

bool CDownload::StartCheck(std::string& why) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (NeedsMetadata()) {
    why = "it has no metadata yet, so nothing of it can be checked";
    return false;
  }
  if (!m_torrent.m_valid || m_pieceStates.empty() || !HasKnownSize() || m_pieceLength == 0) {
    why = "it has no pieces to check";
    return false;
  }
  if (IsTaskRunning()) {
    why = "its files are being moved into the download folder; check it once that is done";
    return false;
  }
  if (IsFinished() && !IsCompleted()) {
    why = "its files could not be put in the download folder (see the log)";
    return false;
  }
  // The check reads the files as they are now, changed or not: it proves their bytes or fails
  // their pieces. A check cut short by an exit leaves pieces unverified, which the next start
  // checks again.
  if (!m_dataFile)
    for (size_t i = 0; i < m_content.Entries().size(); ++i) m_content.Restamp(i);
  Log.Message(MSG_NOTICE, "Checking %s: every piece is read again.", GetDisplayName().c_str());
  BeginFullCheck();
  m_verdict = kVerdictNone;
  if (!IsFullCheckRunning()) Log.Message(MSG_NOTICE, "Checked %s: no piece of it is on disk yet.", GetDisplayName().c_str());
  return true;
}

void CDownload::OnFullCheckEnded(uint32_t failed) {
  const std::string name = GetDisplayName();
  if (m_dataFile) {
    // Bad pieces were made missing by their checks and are fetched again like any other.
    if (failed == 0)
      Log.Message(MSG_NOTICE, "Checked %s: every piece on disk is good.", name.c_str());
    else
      Log.Message(MSG_ERROR, "Checked %s: %u piece(s) were damaged; fetching them again.", name.c_str(), failed);
    return;
  }
  if (failed == 0 && AllWantedPiecesVerified()) {
    Log.Message(MSG_NOTICE, "Checked %s: every piece is good.", name.c_str());
    // Proved whole: the files of ours are recorded as they are now (a touch changed their time).
    auto restamp = [this](const std::string& path) {
      if (m_written.Holds(path)) m_written.AddFile(path);
    };
    if (ServesFromContent()) {
      for (size_t i = 0; i < m_content.Entries().size(); ++i) {
        m_content.Restamp(i);
        if (!m_content.Entries()[i].path.empty()) restamp(m_content.Entries()[i].path);
      }
    } else {
      RecordContent();
      restamp(m_dataPath);
    }
    m_verdict = kVerdictVerified;
    SaveState(true);
    return;
  }
  RepairAfterCheck();
}

void CDownload::RepairAfterCheck() {
  const std::string name = GetDisplayName();
  std::vector<bool> damaged(m_pieceStates.size(), false);
  uint32_t count = 0;
  for (uint32_t piece = 0; piece < m_pieceStates.size(); ++piece) {
    if (m_pieceStates[piece] == kPieceVerified || m_unwanted.Contains(uint64_t{piece} * m_pieceLength)) continue;
    damaged[piece] = true;
    ++count;
    m_pieceStates[piece] = kPieceNone;
  }
  RecountPieces();
  Log.Message(MSG_ERROR, "%s is not complete: the check found %u damaged piece(s).", name.c_str(), count);
  // What to replace: a damaged file of ours goes, so that its fresh copy can take its name; one
  // that is not ours stays, and its fresh copy is not put over it.
  auto replace = [&](const std::string& path) {
    Log.Message(MSG_ERROR, "%s: \"%s\" is damaged; fetching its damaged pieces again.", name.c_str(), path.c_str());
    if (!m_written.Holds(path)) {
      if (platform::FileExists(path))
        Log.Message(MSG_NOTICE, "Leaving \"%s\" as it is: Brindle did not write it.", path.c_str());
      return false;
    }
    return true;
  };
  std::string kept;
  if (ServesFromContent()) {
    for (size_t i = 0; i < m_content.Entries().size() && i < m_torrent.m_files.size(); ++i) {
      const CTorrentFile& file = m_torrent.m_files[i];
      const std::string path = m_content.Entries()[i].path;
      if (path.empty() || file.IsPadding() || file.m_size == 0) continue;
      bool hit = false;
      for (uint64_t piece = file.m_firstPiece; piece < uint64_t{file.m_firstPiece} + file.m_pieceSpan && piece < damaged.size(); ++piece)
        hit = hit || damaged[piece];
      if (!hit) continue;
      if (replace(path)) {
        netseam::OnFileEvent(path, netseam::FileEvent::kDeleted);
        platform::DeleteFile(path);
      }
      ForgetChangedFile(i);  // its bytes are fetched into the data file and it is written out again
    }
  } else if (replace(m_dataPath)) {
    // The single file of ours becomes the data file again: only its damaged pieces are fetched,
    // and the move puts it back under its name.
    const std::string dataFile = CompletedStatePath();
    if (!dataFile.empty() && !platform::FileExists(dataFile) && platform::RenameNoReplace(m_dataPath, dataFile)) {
      netseam::OnFileEvent(m_dataPath, netseam::FileEvent::kMoved, dataFile);
      kept = dataFile;
      m_content.SetFallback(dataFile);
    }
  }
  m_verdict = kVerdictNone;
  const bool fetching = FetchMore();
  if (!ServesFromContent()) m_content.SetFallback(std::string());  // a single file's data path says where it is
  if (!fetching) {
    if (!kept.empty()) m_dataPath = kept;
    ResetPieceStates();  // nothing is offered that cannot be read
    m_fileError = true;
    return;
  }
  m_completeBeforeFetchingMore = true;  // the tracker heard "completed" once
}
