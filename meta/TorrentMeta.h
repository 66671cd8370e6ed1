#pragma once
// A parsed .torrent: announce URL, name, piece length and piece hashes, the file list and the
// info hash. Filled from a file or buffer and validated strictly; verifies pieces against its
// hash table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meta/SHA1.h"
#include "meta/TorrentFile.h"
#include "net/ByteBuffer.h"

class CBencNode;

class CTorrentMeta {
 public:
  static constexpr uint64_t kMaxFileSize = 20971520;  // a .torrent must be smaller than this
  static constexpr uint32_t kMaxPieces = 209716;
  static constexpr uint32_t kMaxFiles = 8192;
  static constexpr uint32_t kMaxPathComponents = 32;
  // Bounds of a tracker list: tiers kept, trackers kept per tier, bytes of one tracker address.
  static constexpr size_t kMaxTrackerTiers = 64;
  static constexpr size_t kMaxTrackersPerTier = 64;
  static constexpr size_t kMaxTrackerURL = 2048;

  CTorrentMeta() = default;
  CTorrentMeta(const CTorrentMeta&) = delete;
  CTorrentMeta& operator=(const CTorrentMeta&) = delete;

  // Reads the file into the raw bytes and loads them.
  bool LoadFile(const std::string& path);
  bool LoadBuffer(const CByteBuffer& buffer);
  bool Parse(const CBencNode& root);
  // Trims every file path and refuses any that the local path rules would not have made
  // (CLocalPaths::IsSound): empty, absolute, drive-letter, parent-climbing, empty components.
  bool CheckPaths();
  // Writes the raw bytes to "<folder>/<safe name>.torrent".
  bool SaveTorrentCopy(const std::string& folder) const;
  // Every field except the raw bytes and the piece-check state.
  void CopyFrom(const CTorrentMeta& other);
  void Clear();

  // Piece verification: Begin, feed the piece's bytes, then check against piece `index`.
  void BeginPieceHash();
  uint64_t AddPieceData(const void* data, size_t count);
  bool CheckPieceHash(uint32_t index);

  // The torrent is private ("private" = 1 in its info dictionary): its peers come only from its
  // trackers, and neither its metadata nor its peers are passed on.
  bool IsPrivate() const { return m_private; }
  // Takes the bencoded info dictionary (from a state file or a peer) when it matches the info
  // hash, and reads the private flag from it. False, leaving everything as it was, otherwise.
  bool SetInfoBytes(std::string bytes);

  // Why the last load or parse failed, for the user ("" after success).
  const std::string& GetError() const { return m_error; }
  uint32_t GetFileCount() const { return static_cast<uint32_t>(m_files.size()); }
  // The files a user sees: every file but padding.
  uint32_t CountUserFiles() const;
  // Sets each file's offset in the contiguous data from the sizes (after loading a stored copy).
  void ComputeOffsets();
  // The 20 table bytes of a piece; index < m_pieceCount.
  const uint8_t* GetPieceHash(uint32_t index) const { return &m_pieceHashes[size_t{index} * 20]; }

  bool m_valid = false;
  SHA1Hash m_infoHash{};
  bool m_hasSHA1 = false;               // the torrent gives the SHA-1 of its whole content
  SHA1Hash m_sha1{};
  uint64_t m_totalSize = 0;
  uint32_t m_pieceLength = 0;
  uint32_t m_pieceCount = 0;
  std::vector<uint8_t> m_pieceHashes;   // 20 bytes per piece, in piece order
  // The torrent's name as its file or folder takes it (CLocalPaths::TorrentName): never empty,
  // ".", ".." or holding a separator once valid.
  std::string m_name;
  std::string m_announce;               // the first http(s) tracker; empty when there is none
  // Every tracker, tier by tier in the torrent's order: "announce-list" when it names a usable
  // tracker, else "announce" alone (http, https or udp).
  std::vector<std::vector<std::string>> m_trackers;
  // One for a single-file torrent. Paths are the local ones: distinct, no file also a folder.
  std::vector<CTorrentFile> m_files;
  CByteBuffer m_raw;                    // the file's bytes as LoadFile read them
  std::string m_infoBytes;              // the bencoded info dictionary (its SHA-1 is the info hash)
  bool m_private = false;

 private:
  bool Fail(std::string reason);
  bool ParseFiles(const CBencNode& info);

  CSHA1 m_pieceSHA1;
  uint64_t m_pieceBytes = 0;
  std::string m_error;
};

// A tracker address the program can ask: "http://", "https://" or "udp://" followed by a host,
// no longer than kMaxTrackerURL bytes, and free of spaces and control characters (which would
// otherwise reach a request line).
bool IsUsableTrackerURL(std::string_view url);
bool IsHttpTrackerURL(std::string_view url);
// Reads an "announce-list" value: tiers of strings in order; entries of the wrong type, unusable
// or repeated addresses and empty tiers are skipped, and the list is cut at the bounds above.
std::vector<std::vector<std::string>> ReadTrackerTiers(const CBencNode& list);

// A file name made from outside text: characters other than letters, digits and
// " `~!@#$%^&()-_=+[]{}';.," become "_", a ".wd" ending gets an "x", and long names keep their
// first 200 and last 4 characters (and fit a file system's 255-byte names with our suffixes).
std::string MakeSafeFileName(std::string_view text);
