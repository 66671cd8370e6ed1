#pragma once
// File and folder helpers on native UTF-8 paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool FileExists(const std::string& path);    // a regular file
bool FolderExists(const std::string& path);
bool CreateFolders(const std::string& path); // with every missing parent; true when it exists after
std::optional<uint64_t> FileSize(const std::string& path);
bool DeleteFile(const std::string& path);
// Renames, replacing the target in one step.
bool RenameReplace(const std::string& from, const std::string& to);
// Renames in one step that never replaces what is at the target (errno EEXIST then). Where the
// file system refuses that kind of rename, a hard link and the removal of the old name do the
// same (a link refuses an existing name as well).
bool RenameNoReplace(const std::string& from, const std::string& to);
// Flushes a folder's entries (a rename or a new file in it) to the medium.
bool SyncFolder(const std::string& folder);
// Reads a whole file; nothing when it cannot be read or is larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t maxBytes);
// Who may read a file the program writes: the program's own files are private (PrivateFiles.h);
// Shared is for what other programs of the desktop read (a .desktop entry), with the umask's say.
enum class FileAccess { Private, Shared };
// Writes path + ".tmp" completely, flushes it to the medium and renames it over path.
bool WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access = FileAccess::Private);
// WriteFileAtomic, unless path already holds exactly these bytes: then nothing is written or
// flushed again. True when the file holds them afterwards.
bool WriteFileAtomicIfChanged(const std::string& path, std::string_view data,
                              FileAccess access = FileAccess::Private);
// Free bytes for an unprivileged writer in the file system holding path (its nearest existing folder).
std::optional<uint64_t> FreeDiskSpace(const std::string& path);

// Joins a relative path taken from torrent data ("\" separators) to a folder. Empty, "." and ".."
// components are dropped, so the result never leaves the folder. Each component is kept within
// maxComponentBytes bytes on a character boundary.
std::string JoinInside(const std::string& folder, std::string_view relative, size_t maxComponentBytes = 255);

std::string FileNameOf(std::string_view path);   // after the last '/'
std::string FolderOf(std::string_view path);     // before the last '/'

} // namespace platform
