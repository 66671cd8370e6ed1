#include "downloads/FilePublisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/MessageLog.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"

std::string CFilePublisher::TargetIn(const std::string& folder, std::string_view torrentPath) {
  return platform::JoinInside(folder, torrentPath, kMaxTargetNameBytes);
}

int CFilePublisher::CreateTemporary(const std::string& target) {
  const std::string temporary = TemporaryOf(target);
  // A link or a file at the name is a leftover of ours: removed, never written through.
  if (::unlink(temporary.c_str()) == 0) Log.Message(MSG_DEBUG, "Removed \"%s\" left by an earlier copy.", temporary.c_str());
  return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

namespace {

void SayTaken(const std::string& target) {
  Log.Message(MSG_ERROR, "Not writing \"%s\": a file of that name is already there, and it is left as it is.",
              target.c_str());
}

} // namespace

bool CFilePublisher::IsTaken(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return false;
  SayTaken(target);
  return true;
}

bool CFilePublisher::Publish(const std::string& target) {
  const std::string temporary = TemporaryOf(target);
  if (!platform::RenameNoReplace(temporary, target)) {
    const int error = errno;
    if (error == EEXIST)
      SayTaken(target);
    else
      Log.Message(MSG_DEBUG, "Renaming \"%s\" failed: %s", temporary.c_str(), platform::ErrorText(error).c_str());
    ::unlink(temporary.c_str());
    return false;
  }
  // Without this a crash could lose the new name while the state file already counts on it.
  platform::SyncFolder(platform::FolderOf(target));
  return true;
}

void CFilePublisher::Discard(const std::string& target) { ::unlink(TemporaryOf(target).c_str()); }
