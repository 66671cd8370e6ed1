#pragma once
// What a download put on disk itself: each file it created, where it created it, with the size,
// device, inode and modification time the file had when the download took it, and the folders
// it made for those files. Removing a download with its data deletes exactly these, and a file
// only while it is still the one recorded: a file the user put there instead (or had there
// before, which the download never creates over) stays. Nothing is ever derived from the
// download folder as it is set now.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class ArchiveReader;
class ArchiveWriter;
}

class CWrittenFiles {
 public:
  struct Identity {
    uint64_t device = 0;  // device and inode 0: unknown (a record from an older state file)
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t time = 0;  // modification time, ns since the epoch
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    std::string path;
    Identity identity;
  };

  // Records the file now at path (a regular file, not a link) as created by the download; an
  // earlier record of the same path is replaced. False when there is no such file.
  bool AddFile(const std::string& path);
  // Records a file whose identity is known already (a copy about to be renamed to path keeps
  // its own).
  void AddFile(const std::string& path, const Identity& identity);
  // A file known only by its size and modification time (what older state files kept). Only
  // absolute paths are ever recorded; others are left out.
  void AddKnownFile(const std::string& path, uint64_t size, int64_t time);
  // Records folders the download made (see MakeFolders).
  void AddFolders(const std::vector<std::string>& folders);

  // Makes folder and every missing folder between base and it; made receives, outermost first,
  // those below base that did not exist before (base itself is made if missing but never
  // counted: it is the user's download folder). True when folder exists afterwards.
  static bool MakeFolders(const std::string& base, const std::string& folder, std::vector<std::string>& made);

  // What is at path now; false when it is not a regular file.
  static bool Identify(const std::string& path, Identity& identity);
  // The file at path is still the one recorded (for an unknown device and inode: size and time).
  static bool IsSame(const std::string& path, const Identity& identity);
  // The file at path is one the download created, written into since perhaps (same device and
  // inode as recorded; for a record without them, IsSame); a file put there instead is not.
  bool Holds(const std::string& path) const;

  // Deletes every recorded file that is still the one recorded, then the recorded folders that
  // are empty and still the ones made, innermost first, and forgets the record. Returns the
  // recorded files that are still there but could not be deleted now.
  std::vector<Entry> DeleteAll();

  // The identity as one line of text, and back (the pending deletes of the download list keep
  // it beside the path, so a file replaced meanwhile is not deleted at the next start either).
  static std::string IdentityText(const Identity& identity);
  static bool ParseIdentityText(const std::string& text, Identity& identity);

  bool IsEmpty() const { return m_files.empty() && m_folders.empty(); }
  const std::vector<Entry>& Files() const { return m_files; }
  const std::vector<Entry>& Folders() const { return m_folders; }

  void Serialize(platform::ArchiveWriter& ar) const;
  bool Serialize(platform::ArchiveReader& ar);

  // Larger records are not ours: a torrent has at most this many files, and its folders fewer.
  static constexpr uint32_t kMaxEntries = 1u << 20;

 private:
  std::vector<Entry> m_files;
  std::vector<Entry> m_folders;
};

