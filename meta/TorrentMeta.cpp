/*
 * Turns a .torrent file into checked fields. LoadFile reads the bytes into m_raw, LoadBuffer
 * decodes them, and Parse fills the fields from the decoded tree, with ParseFiles and CheckPaths
 * for the file list; a broken rule ends the chain through Fail with a reason. Local names pass
 * through CLocalPaths before they are stored. Apart from that, SetInfoBytes takes an info
 * dictionary that matches a known hash, and BeginPieceHash, AddPieceData and CheckPieceHash,
 * called in that order, verify one piece of downloaded data.
 */
#include "meta/TorrentMeta.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "meta/Bencode.h"
#include "meta/LocalPaths.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace {

// A string entry of exactly 20 bytes, or absent. False when present in any other form.
bool ReadOptionalHash(const CBencNode& dict, bool& has, SHA1Hash& hash) {
  // When the entry is absent, has and hash keep the values the caller gave them.
  const CBencNode* node = dict.Find("sha1");
  if (node == nullptr) return true;
  if (!node->IsString() || node->GetBytes().size() != 20) return false;
  std::memcpy(hash.data(), node->GetBytes().data(), 20);
  has = true;
  return true;
}

// The text of dict[key], or of dict[key ".utf-8"] when that is present and valid UTF-8.
const CBencNode* PreferUtf8(const CBencNode& dict, const std::string& key) {
  // Works for a string (a name) and for a list of strings (a path). The result may be null or of
  // another type when only the plain key is left, so callers check it.
  const CBencNode* utf8 = dict.Find(key + ".utf-8");
  if (utf8 != nullptr && utf8->IsString() && platform::IsValidUtf8(utf8->GetBytes())) return utf8;
  if (utf8 != nullptr && utf8->IsList() && utf8->GetCount() <= CTorrentMeta::kMaxPathComponents) {
    // One component that is not valid UTF-8 turns down the whole list, so a path never mixes parts
    // of the two keys.
    bool ok = true;
    for (size_t k = 0; k < utf8->GetCount() && ok; ++k)
      ok = utf8->GetChild(k)->IsString() && platform::IsValidUtf8(utf8->GetChild(k)->GetBytes());
    if (ok) return utf8;
  }
  return dict.Find(key);
}

// The flags of a file entry's "attr" string; anything but a string has none.
uint8_t ReadAttributes(const CBencNode& entry) {
  const CBencNode* attr = entry.Find("attr");
  if (attr == nullptr || !attr->IsString()) return 0;
  uint8_t flags = 0;
  // Letters add up in any order and unknown ones are ignored: "px" gives 1 | 2 = 3.
  for (char c : attr->GetBytes()) {
    if (c == 'p') flags |= CTorrentFile::kAttrPadding;
    if (c == 'x') flags |= CTorrentFile::kAttrExecutable;
    if (c == 'l') flags |= CTorrentFile::kAttrSymlink;
    if (c == 'h') flags |= CTorrentFile::kAttrHidden;
  }
  return flags;
}

// Padding by name, for torrents made before the "attr" key: a ".pad" folder or a
// "_____padding_file_" name.
bool IsPaddingPath(const CBencNode& path) {
  // Reads each component as a string, so ParseFiles calls this only after its loop has refused any
  // other type.
  for (size_t k = 0; k < path.GetCount(); ++k)
    if (path.GetChild(k)->GetBytes() == ".pad") return true;
  return path.GetCount() > 0 && path.GetChild(path.GetCount() - 1)->GetBytes().starts_with("_____padding_file_");
}

// Decodes one UTF-8 character at i and returns its length. A byte that cannot start a character
// reads as code point 0, which no file name keeps.
size_t CharAt(std::string_view text, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // 0x80 to 0xBF only continue a character, and no character starts with 0xF8 or above.
  if ((c >= 0x80 && c < 0xC0) || c >= 0xF8) {
    cp = 0;
    return 1;
  }
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text is shortened to the bytes that are there, so the
  // loop below stays inside it.
  if (i + len > text.size()) len = text.size() - i;
  // The mask drops the length bits of the first byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
  // 0x29 gives 0xE9.
  cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

// The last n characters of a UTF-8 text.
std::string LastChars(std::string_view text, size_t n) {
  size_t start = text.size();
  while (n > 0 && start > 0) {
    --start;
    // Bytes of the form 10xxxxxx continue a character, so only a first byte counts and the cut
    // falls in front of one. A text with fewer than n characters comes back whole.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --n;
  }
  return std::string(text.substr(start));
}

// Of ASCII, letters, digits and the listed marks pass; both separators, the colon, "*", "?",
// quotation marks, "<", ">" and "|" do not.
bool IsSafeChar(char32_t cp) {
  if (cp > 128) return true;
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return true;
  // strchr also finds the terminating null, so without the first test code point 0 would pass as
  // safe.
  return cp != 0 && std::strchr(" `~!@#$%^&()-_=+[]{}';.,", static_cast<int>(cp)) != nullptr;
}

} // namespace

// Builds the name in steps: replace each character that IsSafeChar turns down with "_", change a
// ".wd" ending, then limit the length in characters and after that in bytes. An empty text stays
// empty, and "." and ".." pass unchanged, so those cases are the caller's to handle.
std::string MakeSafeFileName(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    char32_t cp;
    size_t len = CharAt(text, i, cp);
    if (IsSafeChar(cp))
      out.append(text.substr(i, len));
    else
      out += '_';
    i += len;
  }
  // Only the last extension counts, in any case: "a.WD" becomes "a.WDx", while "a.wd.txt" stays.
  size_t dot = out.rfind('.');
  if (dot != std::string::npos && platform::EqualsNoCase(std::string_view(out).substr(dot), ".wd")) {
    out += 'x';
    ++chars;
  }
  if (chars > 210) {
    // First 200 and last 4 characters, so the extension survives.
    out = platform::CutChars(out, 200) + LastChars(out, 4);
  }
  // A file system name holds 255 bytes; leave room for the suffixes the program adds to names
  // made from this one (".torrent", ".wd.sav", ".x127").
  constexpr size_t kMaxBytes = 240;
  // The character limit alone is not enough, as a character can take up to 4 bytes. 100 three-byte
  // characters and ".mp4" are 104 characters but 304 bytes: the 4-byte tail is set aside and the
  // front is cut with a limit of 236.
  if (out.size() > kMaxBytes) {
    std::string tail = LastChars(out, 4);
    out = platform::CutBytes(std::string_view(out).substr(0, out.size() - tail.size()), kMaxBytes - tail.size()) + tail;
  }
  return out;
}

bool IsHttpTrackerURL(std::string_view url) {
  return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

bool IsUsableTrackerURL(std::string_view url) {
  if (url.size() > CTorrentMeta::kMaxTrackerURL) return false;
  // The position where the host begins: 7 for http, 8 for https, 6 for udp, and 0 for any other
  // scheme.
  size_t scheme = IsHttpTrackerURL(url) ? url.find("://") + 3 : url.substr(0, 6) == "udp://" ? 6 : 0;
  // Something must follow the scheme, and a "/" or ":" there would mean an empty host.
  if (scheme == 0 || scheme >= url.size() || url[scheme] == '/' || url[scheme] == ':') return false;
  // Blanks, control characters and bytes outside ASCII are refused anywhere in the URL.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

// Keeps the order of tiers and of the URLs in them. Entries of the wrong type or with an unusable
// URL are passed over rather than failing the torrent, and the limits count only what is kept.
std::vector<std::vector<std::string>> ReadTrackerTiers(const CBencNode& list) {
  std::vector<std::vector<std::string>> tiers;
  if (!list.IsList()) return tiers;
  // Shared by all tiers, so a repeated URL stays only where it first appears; a tier left with
  // none is dropped.
  std::vector<std::string> seen;
  for (size_t t = 0; t < list.GetCount() && tiers.size() < CTorrentMeta::kMaxTrackerTiers; ++t) {
    const CBencNode* tier = list.GetChild(t);
    if (!tier->IsList()) continue;
    std::vector<std::string> urls;
    for (size_t i = 0; i < tier->GetCount() && urls.size() < CTorrentMeta::kMaxTrackersPerTier; ++i) {
      const CBencNode* entry = tier->GetChild(i);
      if (!entry->IsString() || !IsUsableTrackerURL(entry->GetBytes())) continue;
      std::string url(entry->GetBytes());
      if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
      seen.push_back(url);
      urls.push_back(std::move(url));
    }
    if (!urls.empty()) tiers.push_back(std::move(urls));
  }
  return tiers;
}

// Returns false so that callers can write "return Fail(...)". Fields filled before the failure
// stay as they are, so m_valid has to be checked before they are read.
bool CTorrentMeta::Fail(std::string reason) {
  m_valid = false;
  m_error = std::move(reason);
  return false;
}

// Leaves m_raw alone: LoadFile fills it before Parse calls this, and SaveTorrentCopy needs the
// bytes afterwards.
void CTorrentMeta::Clear() {
  m_valid = false;
  m_infoHash = {};
  m_hasSHA1 = false;
  m_sha1 = {};
  m_totalSize = 0;
  m_pieceLength = 0;
  m_pieceCount = 0;
  m_pieceHashes.clear();
  m_name.clear();
  m_announce.clear();
  m_trackers.clear();
  m_files.clear();
  m_infoBytes.clear();
  m_private = false;
  m_error.clear();
}

bool CTorrentMeta::LoadFile(const std::string& path) {
  m_raw.Clear();
  if (::access(path.c_str(), R_OK) != 0) return Fail(std::strerror(errno));
  std::optional<uint64_t> size = platform::FileSize(path);
  if (!size) return Fail("is not a regular file");
  if (*size == 0) return Fail("is empty");
  if (*size >= kMaxFileSize) return Fail("is 20 MiB or larger");
  // The read has a limit of its own because the file can grow after its size was checked.
  std::optional<std::string> bytes = platform::ReadWholeFile(path, kMaxFileSize - 1);
  if (!bytes) return Fail("cannot be read");
  if (m_raw.Add(*bytes) != bytes->size()) return Fail("is too large to hold in memory");
  return LoadBuffer(m_raw);
}

bool CTorrentMeta::LoadBuffer(const CByteBuffer& buffer) {
  if (buffer.IsEmpty()) return Fail("is empty");
  if (buffer.Length() >= kMaxFileSize) return Fail("is 20 MiB or larger");
  CBencNode::DecodeError error;
  std::unique_ptr<CBencNode> root = CBencNode::Decode(buffer, &error);
  // Data that goes over the decoder's bounds gets its own message, since it need not be malformed.
  if (!root && error.overBounds)
    return Fail(platform::Format("holds more than %zu values or nesting deeper than %d (at byte %zu)",
                                 CBencNode::kMaxNodes, CBencNode::kMaxDepth, error.offset));
  if (!root) return Fail(platform::Format("is not valid bencoded data (error at byte %zu)", error.offset));
  return Parse(*root);
}

// The order of the steps matters: the hash is needed for the name, the name for the paths, the
// total size for the piece count, and the piece length for each file's pieces. The fields may be
// used only after a true result.
bool CTorrentMeta::Parse(const CBencNode& root) {
  Clear();
  if (!root.IsDict()) return Fail("does not hold a dictionary");

  if (const CBencNode* list = root.Find("announce-list")) m_trackers = ReadTrackerTiers(*list);
  // The single "announce" URL counts only when the tier list gave nothing usable; it then becomes
  // a tier of its own.
  if (const CBencNode* announce = root.Find("announce");
      m_trackers.empty() && announce != nullptr && announce->IsString() && IsUsableTrackerURL(announce->GetBytes()))
    m_trackers.push_back({std::string(announce->GetBytes())});
  // The first HTTP or HTTPS URL in tier order. It stays empty when the trackers are all UDP.
  for (const std::vector<std::string>& tier : m_trackers)
    for (const std::string& url : tier)
      if (m_announce.empty() && IsHttpTrackerURL(url)) m_announce = url;

  const CBencNode* info = root.Find("info");
  if (info == nullptr || !info->IsDict()) return Fail("has no \"info\" dictionary");

  // The info hash first: a torrent whose name names nothing of its own is called by it.
  info->GetSHA1(m_infoHash.data());
  std::string name;
  if (const CBencNode* node = PreferUtf8(*info, "name"); node != nullptr && node->IsString()) name = node->GetText();
  std::optional<std::string> localName = CLocalPaths::TorrentName(name, m_infoHash);
  if (!localName) return Fail(platform::Format("has an unsafe file path \"%s\"", name.c_str()));
  m_name = std::move(*localName);

  const CBencNode* pieceLength = info->Find("piece length");
  if (pieceLength == nullptr || !pieceLength->IsInteger()) return Fail("has no \"piece length\" integer");
  // Zero would make the divisions below fail, and a value above the limit would not fit the 32-bit
  // field.
  if (pieceLength->GetValue() <= 0 || pieceLength->GetValue() > int64_t{UINT32_MAX})
    return Fail("has a \"piece length\" that is not between 1 and 4294967295");
  m_pieceLength = static_cast<uint32_t>(pieceLength->GetValue());

  const CBencNode* pieces = info->Find("pieces");
  // A torrent with only the newer per-file hash trees ("file tree", "meta version" 2) and no
  // "pieces" has nothing this program can verify.
  const CBencNode* metaVersion = info->Find("meta version");
  if (pieces == nullptr && (info->Find("file tree") != nullptr ||
                            (metaVersion != nullptr && metaVersion->IsInteger() && metaVersion->GetValue() >= 2)))
    return Fail("is a v2-only torrent; Brindle downloads v1 and hybrid torrents");
  if (pieces == nullptr || !pieces->IsString() || pieces->GetBytes().size() % 20 != 0)
    return Fail("has no \"pieces\" string of 20-byte hashes");
  size_t pieceCount = pieces->GetBytes().size() / 20;
  if (pieceCount < 1 || pieceCount > kMaxPieces) return Fail("has no pieces or more than 209716");
  m_pieceCount = static_cast<uint32_t>(pieceCount);
  m_pieceHashes.resize(pieces->GetBytes().size());
  std::memcpy(m_pieceHashes.data(), pieces->GetBytes().data(), m_pieceHashes.size());

  if (!ReadOptionalHash(*info, m_hasSHA1, m_sha1)) return Fail("has a \"sha1\" that is not 20 bytes");

  // A "length" makes this a single-file torrent, and a "files" list beside it is not read. The one
  // file takes the torrent's name as its path and the torrent's own SHA-1.
  if (const CBencNode* length = info->Find("length"); length != nullptr) {
    if (!length->IsInteger() || length->GetValue() <= 0) return Fail("has a \"length\" that is not a positive integer");
    m_totalSize = static_cast<uint64_t>(length->GetValue());
    CTorrentFile file;
    file.m_path = m_name;
    file.m_size = m_totalSize;
    file.m_hasSHA1 = m_hasSHA1;
    file.m_sha1 = m_sha1;
    m_files.push_back(std::move(file));
  } else if (!ParseFiles(*info)) {
    return false;
  }

  // Division rounded up, without an addition to the size that could overflow. 100000 bytes in
  // pieces of 32768 fill 3 and leave 1696 over, so 4 hashes are needed. A total of 0 needs none
  // and fails, as there is at least one hash here.
  uint64_t needed = m_totalSize / m_pieceLength + (m_totalSize % m_pieceLength != 0);
  if (needed != m_pieceCount)
    return Fail(platform::Format("has %u piece hashes where its size needs %llu", m_pieceCount,
                                 static_cast<unsigned long long>(needed)));

  // Each file's run of pieces: the pieces its bytes [offset, offset + size) really touch.
  uint64_t offset = 0;
  // The offsets follow the list order and count padding too, since its bytes are part of the
  // pieces.
  for (CTorrentFile& file : m_files) {
    file.m_offset = offset;
    file.m_firstPiece = static_cast<uint32_t>(offset / m_pieceLength);
    // With pieces of 16384, a file of 10000 bytes at offset 30000 ends at byte 39999: pieces 1 to
    // 2, a span of 2. The empty file is handled apart because size - 1 would wrap at offset 0.
    file.m_pieceSpan =
        file.m_size == 0 ? 0 : static_cast<uint32_t>((offset + file.m_size - 1) / m_pieceLength - offset / m_pieceLength + 1);
    offset += file.m_size;
  }

  // Soundness comes first, because MakeDistinct can promise free names only for a sound list.
  if (!CheckPaths()) return false;
  if (!CLocalPaths::MakeDistinct(m_files)) return Fail("has file paths that cannot all be given names of their own");

  CByteBuffer infoBytes;
  info->Encode(infoBytes);
  m_infoBytes.assign(reinterpret_cast<const char*>(infoBytes.Data()), infoBytes.Length());
  const CBencNode* isPrivate = info->Find("private");
  // Only the integer 1 makes a torrent private; any other value or type counts as not private.
  m_private = isPrivate != nullptr && isPrivate->IsInteger() && isPrivate->GetValue() == 1;
  // Set last, so that each early return above leaves the torrent invalid.
  m_valid = true;
  return true;
}

// Appends the entries to m_files and adds their sizes to m_totalSize; Parse must have set m_name
// and cleared both. Padding entries stay in the list, as leaving them out would shift the offsets
// of later files.
bool CTorrentMeta::ParseFiles(const CBencNode& info) {
  const CBencNode* files = info.Find("files");
  if (files == nullptr || !files->IsList()) return Fail("has neither \"length\" nor a \"files\" list");
  if (files->GetCount() < 1 || files->GetCount() > kMaxFiles) return Fail("has no files or more than 8192");
  m_files.reserve(files->GetCount());
  for (size_t i = 0; i < files->GetCount(); ++i) {
    const CBencNode& entry = *files->GetChild(i);
    auto failFile = [this, i](const char* what) { return Fail(platform::Format("file %zu: %s", i, what)); };
    if (!entry.IsDict()) return failFile("is not a dictionary");

    CTorrentFile file;
    const CBencNode* length = entry.Find("length");
    if (length == nullptr || !length->IsInteger()) return failFile("has no \"length\" integer");
    if (length->GetValue() < 0) return failFile("has a negative \"length\"");
    file.m_size = static_cast<uint64_t>(length->GetValue());

    file.m_attributes = ReadAttributes(entry);
    const CBencNode* path = PreferUtf8(entry, "path");
    if (path == nullptr || !path->IsList() || path->GetCount() > kMaxPathComponents)
      return failFile("has no \"path\" list of at most 32 components");
    // Each path starts with the torrent's name. With the name "T", the components "a", "" and "b"
    // give "T\a\b"; if none of them names anything, the path is "T" alone.
    file.m_path = m_name;
    for (size_t k = 0; k < path->GetCount(); ++k) {
      const CBencNode* component = path->GetChild(k);
      if (!component->IsString()) return failFile("has a \"path\" component that is not a string");
      std::optional<std::string> local = CLocalPaths::Component(component->GetText());
      if (!local) return Fail(platform::Format("has an unsafe file path \"%s\\..\"", file.m_path.c_str()));
      if (local->empty()) continue;  // names nothing: "a//b" is "a/b"
      file.m_path += '\\';
      file.m_path += *local;
    }
    if (IsPaddingPath(*path)) file.m_attributes |= CTorrentFile::kAttrPadding;

    if (!ReadOptionalHash(entry, file.m_hasSHA1, file.m_sha1)) return failFile("has a \"sha1\" that is not 20 bytes");

    // Tested by subtraction before the addition, since the sum itself would wrap around unnoticed.
    if (file.m_size > UINT64_MAX - m_totalSize) return failFile("makes the total size overflow");
    m_totalSize += file.m_size;
    m_files.push_back(std::move(file));
  }
  return true;
}

// Goes over the finished paths once more as a whole, for single-file and multi-file torrents
// alike. Trimming comes before the test, so what is tested is exactly what stays stored.
bool CTorrentMeta::CheckPaths() {
  for (CTorrentFile& file : m_files) {
    file.m_path = platform::Trim(file.m_path);
    if (!CLocalPaths::IsSound(file.m_path)) return Fail(platform::Format("has an unsafe file path \"%s\"", file.m_path.c_str()));
  }
  if (m_files.empty()) return Fail("has no files");
  return true;
}

uint32_t CTorrentMeta::CountUserFiles() const {
  return static_cast<uint32_t>(std::count_if(m_files.begin(), m_files.end(), [](const CTorrentFile& f) { return !f.IsPadding(); }));
}

// Sets m_offset alone from the current sizes, by the same running sum as Parse; the first piece
// and the span of each file are not touched.
void CTorrentMeta::ComputeOffsets() {
  uint64_t offset = 0;
  for (CTorrentFile& file : m_files) {
    file.m_offset = offset;
    offset += file.m_size;
  }
}

bool CTorrentMeta::SaveTorrentCopy(const std::string& folder) const {
  // m_raw must hold the torrent's bytes, as after LoadFile: the copy is written from them and not
  // encoded anew.
  if (!m_valid || m_raw.IsEmpty()) return false;
  return platform::WriteFileAtomic(folder + "/" + MakeSafeFileName(m_name) + ".torrent", m_raw.View());
}

void CTorrentMeta::CopyFrom(const CTorrentMeta& other) {
  // Without this test, Clear would wipe the source when an object is copied to itself.
  if (&other == this) return;
  Clear();
  // The error text stays cleared, and m_raw and the running piece hash are not taken over.
  m_valid = other.m_valid;
  m_infoHash = other.m_infoHash;
  m_hasSHA1 = other.m_hasSHA1;
  m_sha1 = other.m_sha1;
  m_totalSize = other.m_totalSize;
  m_pieceLength = other.m_pieceLength;
  m_pieceCount = other.m_pieceCount;
  m_pieceHashes = other.m_pieceHashes;
  m_name = other.m_name;
  m_announce = other.m_announce;
  m_trackers = other.m_trackers;
  m_files = other.m_files;
  m_infoBytes = other.m_infoBytes;
  m_private = other.m_private;
}

// m_infoHash must be set beforehand, as it decides whether the bytes are accepted. The checks come
// before any change, so a false result leaves the object as it was. Only m_private and m_infoBytes
// are set; names, sizes and files are not read from the dictionary here.
bool CTorrentMeta::SetInfoBytes(std::string bytes) {
  if (bytes.empty() || bytes.size() >= kMaxFileSize) return false;
  CSHA1 sha1;
  sha1.Add(bytes.data(), bytes.size());
  if (sha1.GetHash() != m_infoHash) return false;
  std::unique_ptr<CBencNode> info = CBencNode::Decode(bytes.data(), bytes.size());
  if (!info || !info->IsDict()) return false;
  const CBencNode* isPrivate = info->Find("private");
  m_private = isPrivate != nullptr && isPrivate->IsInteger() && isPrivate->GetValue() == 1;
  m_infoBytes = std::move(bytes);
  return true;
}

// Must come before the first data of each piece, because CheckPieceHash uses up the hash context.
void CTorrentMeta::BeginPieceHash() {
  m_pieceSHA1.Reset();
  m_pieceBytes = 0;
}

// Data must arrive in the piece's byte order. The result is the piece's byte count so far, and a
// count of 0 just reads it.
uint64_t CTorrentMeta::AddPieceData(const void* data, size_t count) {
  if (count != 0) {
    m_pieceSHA1.Add(data, count);
    m_pieceBytes += count;
  }
  return m_pieceBytes;
}

bool CTorrentMeta::CheckPieceHash(uint32_t index) {
  // The second test keeps the comparison inside m_pieceHashes even if the table is shorter than
  // the count says. An index refused here leaves the running hash unfinished.
  if (index >= m_pieceCount || size_t{index} * 20 + 20 > m_pieceHashes.size()) return false;
  SHA1Hash digest = m_pieceSHA1.GetHash();
  return std::memcmp(digest.data(), GetPieceHash(index), 20) == 0;
}
