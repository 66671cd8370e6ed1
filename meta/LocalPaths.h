#pragma once
// The names a torrent's files take on disk. They come from the torrent, so none of them may name
// anything the torrent does not own: not the download folder itself or its parent, not a file or
// folder that another entry of the same torrent takes. Every rule lives here; the parser applies
// them once, and the writers, the remover and every view read the paths it leaves. The info hash
// and the piece layout never depend on them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/SHA1.h"
#include "meta/TorrentFile.h"

class CLocalPaths {
 public:
  // The torrent's name as its file or folder: trimmed, with "/" and "\" made "_" so it stays one
  // name. A name that is then empty, "." or ".." names no file of its own and becomes the info
  // hash in hex. Nothing for a name that tries to leave the folder (a leading separator, a drive
  // letter, a ".." between separators): such a torrent is refused.
  static std::optional<std::string> TorrentName(std::string_view text, const SHA1Hash& infoHash);
  // One path component below the name: its safe file name. Empty when it names nothing (empty,
  // blanks, "."), and the path leaves it out; nothing for "..", which is refused.
  static std::optional<std::string> Component(std::string_view text);
  // A relative path ("\" separators) that the rules above could have made: not empty, no drive
  // letter, no leading separator, and no component that is empty, "." or "..".
  static bool IsSound(std::string_view path);
  // Gives each file but padding a path that no earlier file takes as a file or a folder: a clash
  // renames the later file's clashing component to "name.1.ext" (then .2, ...), choosing a name
  // that no file of the torrent asks for. Paths are compared byte for byte (Linux names are
  // case-sensitive). False when no free name is found, which a sound list never reaches.
  static bool MakeDistinct(std::vector<CTorrentFile>& files);
  // "name.N.ext" for "name.ext"; a name with no dot but a leading one gets ".N" at its end.
  static std::string Numbered(std::string_view name, size_t number);
};
