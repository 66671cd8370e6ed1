#pragma once
// The program's own files (settings with the remote login's hash, the log, state files, torrent
// copies, tables under Data) are for this user alone: files 0600, folders 0700, whatever the
// umask says. Downloaded content is not made here: it keeps following the user's umask, since
// other users' programs (a media server) may be meant to read a download folder.
//
// Nothing here follows a symbolic link when it changes a mode, and nothing changes the mode of
// what another user owns.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

// open(2) with the private file mode for a file it creates. A file that was already there and is
// this user's own regular file loses the group and other bits it had (an older copy of the
// program made its files readable by all). -1 with errno on failure.
int OpenPrivateFile(const std::string& path, int flags);

// Creates path and every missing parent with the private folder mode; folders that exist keep
// theirs. True when path is a folder afterwards.
bool CreatePrivateFolders(const std::string& path);

// Takes the group and other bits off path when it is a regular file or a folder of this user's
// and not a symbolic link; anything else is left alone. True when path is private afterwards.
bool TightenToPrivate(const std::string& path);

// TightenToPrivate on every regular file directly in folder whose name `wanted` accepts (every
// one when wanted is empty). Subfolders are not entered, and a folder that is a link is not read.
void TightenFilesToPrivate(const std::string& folder, const std::function<bool(std::string_view name)>& wanted = {});
// The folder itself too.
void TightenFolderToPrivate(const std::string& folder, const std::function<bool(std::string_view name)>& wanted = {});

} // namespace platform
