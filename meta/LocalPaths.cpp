/*
 * Turns names from a torrent into relative local paths with "\" between components. TorrentName
 * and Component clean or refuse single names, and IsSound judges a whole path. MakeDistinct then
 * rewrites the paths of a file list so that no two files share a place and no file sits where a
 * folder is needed, taking its new names from Numbered.
 */
#include "meta/LocalPaths.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "meta/HashText.h"
#include "meta/TorrentMeta.h"
#include "platform/Text.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" and the like: the second character, not byte, is a colon.
bool HasDriveLetter(std::string_view path) {
  // Skips UTF-8 continuation bytes: in "é:" the colon is byte 2, not byte 1.
  size_t lead = 1;
  while (lead < path.size() && (static_cast<unsigned char>(path[lead]) & 0xC0) == 0x80) ++lead;
  return !path.empty() && lead < path.size() && path[lead] == ':';
}

// The "\"-separated components of a path.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  // Empty components are kept, so "a\\b" with a doubled separator gives an empty middle part,
  // which IsSound relies on to refuse it.
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out;
}

} // namespace

std::optional<std::string> CLocalPaths::TorrentName(std::string_view text, const SHA1Hash& infoHash) {
  std::string name = platform::Trim(text);
  if ((!name.empty() && IsSeparator(name[0])) || HasDriveLetter(name)) return std::nullopt;
  // ".." before or between separators climbs; ".." alone, or at the end, is only an odd name.
  for (size_t start = 0, end; (end = name.find_first_of("\\/", start)) != std::string::npos; start = end + 1)
    if (std::string_view(name).substr(start, end - start) == "..") return std::nullopt;
  // With separators replaced the name is a single component: "a/b" becomes "a_b", and "a/.."
  // passes the loop above and becomes "a_..".
  std::replace_if(name.begin(), name.end(), IsSeparator, '_');
  if (name.empty() || name == "." || name == "..") return HashToHex(infoHash.data());
  return name;
}

std::optional<std::string> CLocalPaths::Component(std::string_view text) {
  std::string safe = MakeSafeFileName(text);
  // The trimmed copy is only for judging; the untrimmed name is returned. No value means refused,
  // while an empty string means that no usable component is left.
  const std::string bare = platform::Trim(safe);
  if (bare == "..") return std::nullopt;
  if (bare.empty() || bare == ".") return std::string();
  return safe;
}

bool CLocalPaths::IsSound(std::string_view path) {
  if (path.empty() || IsSeparator(path[0]) || HasDriveLetter(path)) return false;
  for (std::string_view part : Split(path))
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) return false;
  return true;
}

// The number goes before the last extension: "a.txt" with 2 gives "a.2.txt". Without a dot, or
// with only a leading one, it goes at the end, as in ".rc.2".
std::string CLocalPaths::Numbered(std::string_view name, size_t number) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return platform::Format("%.*s.%zu", static_cast<int>(name.size()), name.data(), number);
  return platform::Format("%.*s.%zu%.*s", static_cast<int>(dot), name.data(), number, static_cast<int>(name.size() - dot),
                          name.data() + dot);
}

// Earlier files keep their names and later ones give way. On false, the files before the failing
// one already carry their new paths.
bool CLocalPaths::MakeDistinct(std::vector<CTorrentFile>& files) {
  // What the torrent asks for, so that a new name never takes one a later file wants.
  std::unordered_set<std::string> wanted;
  for (const CTorrentFile& file : files) {
    if (file.IsPadding()) continue;
    std::vector<std::string_view> parts = Split(file.m_path);
    // Every leading folder counts as wanted too: "a\b\c" adds "a", "a\b" and "a\b\c".
    for (size_t k = 1; k <= parts.size(); ++k) wanted.insert(Join(parts, k));
  }
  std::unordered_set<std::string> takenFiles;
  std::unordered_set<std::string> takenFolders;
  std::unordered_map<std::string, size_t> nextNumber;       // per clashing path, where the search goes on
  std::unordered_map<std::string, std::string> movedFolders;  // a folder renamed once holds all its files
  const size_t maxTries = wanted.size() + files.size() + 1;

  for (CTorrentFile& file : files) {
    if (file.IsPadding()) continue;
    std::vector<std::string> parts;
    for (std::string_view part : Split(file.m_path)) parts.emplace_back(part);
    std::string prefix;
    for (size_t k = 0; k < parts.size(); ++k) {
      const bool leaf = k + 1 == parts.size();
      const std::string parent = prefix;
      auto at = [&](const std::string& component) { return parent.empty() ? component : parent + '\\' + component; };
      std::string here = at(parts[k]);
      // After a file "a", the path "a\b" moves to "a.1\b"; a later "a\c" finds that move here and
      // joins it in "a.1".
      if (auto moved = movedFolders.find(here); !leaf && moved != movedFolders.end()) {
        prefix = moved->second;
        continue;
      }
      // A folder may hold several files; only a file may not share its place with anything.
      auto clashes = [&](const std::string& path) {
        return takenFiles.count(path) != 0 || (leaf && takenFolders.count(path) != 0);
      };
      if (clashes(here)) {
        size_t& number = nextNumber[here];
        std::string candidate;
        size_t tries = 0;
        do {
          if (++tries > maxTries) return false;
          // For "a.txt", "a.txt", "a.1.txt" the second file skips the wanted "a.1.txt" and becomes
          // "a.2.txt", so the third keeps its name.
          candidate = at(Numbered(parts[k], ++number));
        } while (clashes(candidate) || wanted.count(candidate) != 0);
        // Must come before here is overwritten, since later files look the folder up by its old
        // path.
        if (!leaf) movedFolders.emplace(here, candidate);
        here = candidate;
      }
      (leaf ? takenFiles : takenFolders).insert(here);
      prefix = here;
    }
    file.m_path = prefix;
  }
  return true;
}
