#pragma once
// The file system work behind the file chooser: listing a folder, and the small file manager's
// operations. Names given here are single entries of a folder: anything that could reach outside
// it ("/", ".", "..") is refused. Nothing is ever replaced unless the caller says so.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileops {

struct FileEntry {
  std::string name;
  uint64_t size = 0;
  int64_t modifiedMs = 0;  // last write time, milliseconds since the epoch
};

// "*.*" and "" match every name, as users of the program's filters expect; otherwise a shell
// pattern that ignores letter case ("*.Torrent" matches "a.torrent").
bool MatchesFilter(std::string_view name, std::string_view filter);

// Regular files (or links to them) matching the filter; hidden files (".name") are left out.
// Unsorted. A folder that cannot be read gives an empty list.
std::vector<FileEntry> ListFiles(const std::string& folder, std::string_view filter);
// Folders (or links to them) that are not hidden, sorted by name without regard to case.
std::vector<std::string> ListSubfolders(const std::string& folder);
// Whether the folder holds at least one subfolder that ListSubfolders would list; stops at the first.
bool HasSubfolders(const std::string& folder);

// "folder/" + name, whether or not the folder ends with "/".
std::string Join(const std::string& folder, std::string_view name);
// A non-empty single name: no "/", no NUL, not "." or "..".
bool IsPlainName(std::string_view name);
bool Exists(const std::string& path);  // anything, links included
// Two paths that name the same file (also through links or differently spelt folders).
bool SameFile(const std::string& a, const std::string& b);

// "512B", "1.5KB", "100KB", "3.0MB".
std::string SizeText(uint64_t size);

// "New Folder" when no subfolder name begins with it, else "New Folder<n>" with n the number of
// those that do, counted on until the name is free.
std::string NewFolderName(const std::string& parent);

// Each returns false with a short reason in error ("File exists") when it fails.
bool CreateFolder(const std::string& parent, std::string_view name, std::string& error);
// Renames an entry of folder; never replaces an existing entry.
bool RenameEntry(const std::string& folder, std::string_view oldName, std::string_view newName,
                 std::string& error);
bool RemoveFolder(const std::string& path, std::string& error);  // must be empty
bool RemoveFile(const std::string& path, std::string& error);
// Copies into a temporary file beside the target and renames it into place, so a failed copy
// leaves an existing target as it was. Keeps the permissions and the last write time.
bool CopyFile(const std::string& from, const std::string& to, bool replace, std::string& error);
// Renames; across file systems copies and then deletes the source.
bool MoveFile(const std::string& from, const std::string& to, bool replace, std::string& error);

}  // namespace fileops
