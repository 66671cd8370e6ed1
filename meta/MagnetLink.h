#pragma once
// A magnet link for a torrent: "magnet:?xt=urn:btih:<info hash>" (40 hexadecimal or 32 Base32
// characters) with an optional name ("dn"), trackers ("tr", any number) and peer addresses
// ("x.pe", host:port). Parameters are percent-decoded; unknown ones are ignored.
#include <string>
#include <string_view>
#include <vector>

#include "meta/SHA1.h"

class CMagnetLink {
 public:
  // Bounds on what one link may bring: longer links and further entries are refused or dropped,
  // so a link of any size costs a bounded amount of memory.
  static constexpr size_t kMaxLength = 1 << 20;
  static constexpr size_t kMaxTrackers = 50;
  static constexpr size_t kMaxPeers = 50;

  // True when the text starts with "magnet:" (any case), after leading blanks.
  static bool LooksLikeMagnet(std::string_view text);

  // False with GetError() saying why: not a magnet link, too long, no "xt", an "xt" that is not
  // a BitTorrent info hash, a hash of the wrong length or alphabet, two different hashes.
  bool Parse(std::string_view text);
  const std::string& GetError() const { return m_error; }
  // The display name: "dn", else empty.
  std::string DisplayName() const { return m_displayName; }

  SHA1Hash m_infoHash{};
  std::string m_displayName;
  std::vector<std::string> m_trackers;  // in the link's order, duplicates removed
  std::vector<std::string> m_peers;     // "host:port" texts as the link gives them

 private:
  bool Fail(std::string reason);
  std::string m_error;
};
