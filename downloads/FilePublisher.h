#pragma once
// Files the program writes into the download folder appear there whole or not at all: each is
// written under a temporary name beside its target (the target's name and kSuffix), flushed to
// the medium, and renamed to its target in one step that never replaces what is there; then the
// folder itself is flushed. A file the user put at the target meanwhile is left alone and the
// publication fails. A temporary file left by a copy that was killed is ours (its name says so,
// and it sits where only this download's copy of that file goes): the next try replaces it.
#include <cstddef>
#include <string>
#include <string_view>

class CFilePublisher {
 public:
  static constexpr std::string_view kSuffix = ".brindle-part";
  // The longest name a target may have: its temporary name must fit a file system's 255 bytes.
  static constexpr size_t kMaxTargetNameBytes = 255 - kSuffix.size();

  static std::string TemporaryOf(const std::string& target) { return target + std::string(kSuffix); }
  // Where a torrent path ("\" separators) goes inside folder, each name cut to leave room for the
  // suffix; folder itself when the path names nothing inside it.
  static std::string TargetIn(const std::string& folder, std::string_view torrentPath);

  // A new, empty temporary file for target, open for writing; a leftover at that name is removed
  // first. -1 when it cannot be made.
  static int CreateTemporary(const std::string& target);
  // Something is at target already (said in the log): publishing there would fail.
  static bool IsTaken(const std::string& target);
  // Renames the finished temporary file to target unless anything is there, and flushes the
  // folder. The temporary file is removed when it fails.
  static bool Publish(const std::string& target);
  // Removes the temporary file of target, if any.
  static void Discard(const std::string& target);
};
