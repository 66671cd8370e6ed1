/*
 * Chooses where a download's data file lives, creates or reopens it, and derives volumes and
 * progress from the ranges still missing in it. PrepareDataFile drives the path, folder and space
 * checks; the queries read the state it leaves. They tell three stages apart: a data file of size
 * 0 is not created yet, one with a size reports its missing ranges, and a null m_dataFile means
 * nothing remains.
 */
#include "downloads/DownloadStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/StateSaver.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "platform/Tick.h"

namespace {
// A data file's name must leave room for the suffixes the program adds: ".x127" for another
// candidate, then ".wd.sav" for the state file or ".aborted" for data kept on removal.
constexpr size_t kMaxDataFileNameBytes = 255 - 5 - 8;
} // namespace

CDownloadStorage::CDownloadStorage()
    : m_dataFile(std::make_unique<CDataFile>()), m_lastProgress(platform::TickCount()) {}

// A path already set is kept, so PrepareDataFile clears m_dataPath before asking for a new one.
// With neither hash nor display name the path stays empty.
void CDownloadStorage::GenerateDataPath() {
  if (!m_dataPath.empty()) return;
  std::string name;
  if (m_hasSHA1)
    name = HashToBase32(m_sha1.data());
  else if (m_hasInfoHash)
    name = HashToBase32(m_infoHash.data());
  if (!m_displayName.empty()) {
    std::string safe = MakeSafeFileName(m_displayName);
    // The 1 is the joining space: after a 32-character Base32 hash, 242 - 32 - 1 leaves 209 bytes.
    size_t room = kMaxDataFileNameBytes - name.size() - 1;
    if (safe.size() > room) {  // keep the end, where the extension is
      // These 8 bytes may begin inside a UTF-8 character, whose continuation bytes are then
      // dropped from the tail. With 209 bytes of room and a full tail, the front is cut to 201.
      std::string tail = safe.substr(safe.size() - 8);
      while (!tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) tail.erase(0, 1);
      safe = platform::CutBytes(safe.substr(0, safe.size() - tail.size()), room - tail.size()) + tail;
    }
    name += " " + safe;
  }
  if (name.empty()) return;
  std::string folder = Settings.General.TempPath.Get();
  platform::CreateFolders(folder);
  m_dataPath = platform::JoinInside(folder, name);
}

namespace {

// Why a folder cannot take a download's files, in the system's words; empty when it can. A
// missing folder is made first.
std::string FolderProblem(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.empty() ? std::string(".") : folder, ec);
  struct stat st;
  // A failed creation matters only when no folder is there afterwards; its message is then
  // preferred to stat's.
  if (::stat(folder.c_str(), &st) != 0) return ec ? ec.message() : std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

} // namespace

bool CDownloadStorage::PrepareDataFile() {
  if (!m_dataFile || m_displayName.empty() || !HasKnownSize()) return false;
  if (m_dataFile->IsOpen()) return true;
  Bump();
  // A nonzero size means the file was made earlier and may hold data, so it is only reopened; a
  // failure sets the error flag instead of starting a new file.
  if (m_dataFile->GetSize() != 0) {
    if (m_dataFile->Open(m_dataPath)) return true;
    Log.Message(MSG_ERROR, "Unable to open local file \"%s\" for download, aborting.", m_dataPath.c_str());
  } else if (!UsableFolders()) {
    // said and marked there
  } else if (DownloadList.HasEnoughSpace(GetWantedSize())) {
    std::string oldPath = m_dataPath;
    m_dataPath.clear();
    GenerateDataPath();
    std::string generated = m_dataPath;
    std::random_device random;
    for (int attempt = 0; attempt < 5 && !generated.empty(); ++attempt) {
      // The plain name comes first, then up to four random suffixes: 300 % 128 gives ".x44".
      std::string candidate = attempt == 0 ? generated : platform::Format("%s.x%u", generated.c_str(), random() % 128);
      Log.Message(MSG_INFO, "Creating file \"%s\" for download.", candidate.c_str());
      // Cleared so that an error left by an earlier call is not reported as Create's.
      errno = 0;
      const bool created = m_dataFile->Create(candidate, m_size);
      if (!created && errno != 0) m_fileErrorText = std::strerror(errno);
      if (created) {
        m_fileErrorText.clear();
        CDownloadList::RemovePendingDelete(candidate);
        if (!oldPath.empty() && oldPath != candidate) {
          // Superseded before the rename, or a save under way could still write to the old path.
          // The cast requires this object to be part of a CDownload.
          StateSaver().Supersede(static_cast<CDownload*>(this));
          platform::RenameReplace(oldPath + ".wd", candidate + ".wd");
          Bump();  // a save superseded on its way is made again at the new path
        }
        m_dataPath = candidate;
        return true;
      }
      Log.Message(MSG_ERROR, "Unable to create local file \"%s\" for download, aborting.", candidate.c_str());
    }
    m_dataPath = oldPath;
  } else {
    Log.Message(MSG_ERROR, "Insufficient disk space to download \"%s\" (%s).", m_displayName.c_str(),
                Settings.FormatVolume(m_size).c_str());
  }
  m_fileError = true;
  return false;
}

bool CDownloadStorage::UsableFolders() {
  const std::pair<const char*, std::string> folders[] = {{"temporary", Settings.General.TempPath.Get()},
                                                         {"download", Settings.General.DownloadPath.Get()}};
  // The download folder is checked too, because finished files go there; the first problem found
  // ends the check.
  for (const auto& [kind, folder] : folders) {
    const std::string problem = FolderProblem(folder);
    if (problem.empty()) continue;
    Log.Message(MSG_ERROR, "Can't use the %s folder \"%s\" for \"%s\": %s.", kind, folder.c_str(), m_displayName.c_str(),
                problem.c_str());
    m_fileErrorText = problem;
    return false;
  }
  return true;
}

uint64_t CDownloadStorage::GetVolumeDownloaded() const {
  if (!m_dataFile) return HasKnownSize() ? m_size : 0;
  if (m_dataFile->GetSize() == 0) return 0;
  return m_dataFile->GetSize() - m_dataFile->GetRemaining();
}

uint64_t CDownloadStorage::GetVolumeRemaining() const {
  if (!m_dataFile) return 0;
  // The file's own count includes unwanted ranges, so they are subtracted when there are some.
  if (m_dataFile->GetSize() != 0) return m_unwanted.IsEmpty() ? m_dataFile->GetRemaining() : CopyWantedMissing().Total();
  return HasKnownSize() ? GetWantedSize() : 0;
}

CByteRangeList CDownloadStorage::CopyWantedMissing() const {
  if (!m_dataFile) return CByteRangeList();
  CByteRangeList wanted = m_dataFile->CopyMissing();
  for (CByteRange* r = m_unwanted.Head(); r && !wanted.IsEmpty(); r = r->next) wanted.Subtract(r->offset, r->length);
  return wanted;
}

uint64_t CDownloadStorage::GetWantedSize() const {
  if (!HasKnownSize()) return 0;
  const uint64_t unwanted = m_unwanted.Total();
  // The comparison keeps the unsigned subtraction from wrapping.
  return unwanted < m_size ? m_size - unwanted : 0;
}

float CDownloadStorage::GetProgress() const {
  if (!HasKnownSize() || m_size == 0) return 0.0f;
  if (!m_unwanted.IsEmpty() && m_dataFile) {
    const uint64_t wanted = GetWantedSize();
    if (wanted == 0) return 1.0f;
    // With 1000 bytes, 200 unwanted and 200 wanted ones missing, this gives (800 - 200) / 800 =
    // 0.75.
    return static_cast<float>(static_cast<double>(wanted - std::min(wanted, GetVolumeRemaining())) / static_cast<double>(wanted));
  }
  return static_cast<float>(static_cast<double>(GetVolumeDownloaded()) / static_cast<double>(m_size));
}

uint32_t CDownloadStorage::GetTimeLeft() {
  uint32_t speed = GetDownloadSpeed();
  if (speed == 0) return 0xFFFFFFFF;
  return static_cast<uint32_t>(GetVolumeRemaining() / speed);
}

// Unwanted bytes still count as missing here; CopyWantedMissing leaves them out.
bool CDownloadStorage::IsOffsetMissing(uint64_t offset) const {
  return m_dataFile && m_dataFile->GetSize() != 0 && m_dataFile->IsMissing(offset);
}

// One missing byte within the range is enough.
bool CDownloadStorage::IsRangeMissing(uint64_t offset, uint64_t length) const {
  return m_dataFile && m_dataFile->GetSize() != 0 && m_dataFile->OverlapsMissing(offset, length);
}
