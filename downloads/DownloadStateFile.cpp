// The download state file: every layer's record, in layer order, behind the header "WDL" and a
// version. Written whole through "<P>.wd.sav", flushed and renamed over "<P>.wd".
//
// Reading refuses what this program could not have written: a count is checked against the bytes
// left before anything is allocated for it, sizes must be byte counts, ranges must lie sorted
// inside the file, and the torrent's piece table must fit its sizes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/StateSaver.h"
#include "platform/Archive.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using platform::ArchiveReader;
using platform::ArchiveWriter;

namespace {

constexpr char kSignature[3] = {'W', 'D', 'L'};
// 3: each file entry ends with its attribute flags, and the private flag follows the announce URL.
constexpr uint32_t kTorrentRecordVersion = 3;
constexpr uint32_t kFileSkipped = 0x10000;  // beside the attributes: the user skips the file
// Smallest encodings, for checking counts against the bytes left.
constexpr uint64_t kMinSourceBytes = 66;
constexpr uint64_t kMinFileEntryBytes = 32;
// Larger state files are not ours (a torrent's piece table and ranges stay far below this).
constexpr uint64_t kMaxStateFileBytes = 512ull * 1024 * 1024;

bool ReadFlag(ArchiveReader& ar, bool& flag) {
  uint32_t v = 0;
  bool ok = ar.U32(v);
  flag = v != 0;
  return ok;
}

bool ReadSize(ArchiveReader& ar, uint64_t& value) {
  double d;
  if (!ar.F64(d)) return false;
  if (!DoubleToSize(d, value)) {
    ar.Fail();
    return false;
  }
  return true;
}

// Ranges of a source may come in any order; sort them once instead of merging one by one.
void AddRanges(CByteRangeList& list, std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (auto [offset, length] : ranges) {
    if (length == 0) continue;
    if (list.Tail() && offset <= list.Tail()->End())
      list.Merge(offset, length);
    else
      list.Append(offset, length);
  }
}

void StoreSource(ArchiveWriter& ar, const CPeerSource& s) {
  ar.String(s.m_url);
  ar.U32(s.m_protocol);
  ar.U32(s.m_hasGUID);
  if (s.m_hasGUID) ar.Bytes(s.m_guid, 16);
  ar.U16(s.m_port);
  if (s.m_port != 0) ar.Bytes(s.m_address, 4);
  ar.U16(s.m_serverPort);
  if (s.m_serverPort != 0) ar.Bytes(s.m_serverAddress, 4);
  ar.String(s.m_fileName);
  ar.U32(s.m_fileIndex);
  ar.U32(s.m_push);
  ar.U32(s.m_hashConfirmed);
  ar.String(s.m_clientName);
  ar.String(s.m_nickname);
  ar.U32(s.m_speed);
  ar.U32(s.m_incoming);
  ar.U32(s.m_wholeFile);
  ar.U32(s.m_deliveredData);
  uint8_t seen[8];
  for (int i = 0; i < 8; ++i) seen[i] = static_cast<uint8_t>(s.m_lastSeen >> (8 * i));
  ar.Bytes(seen, 8);
  ar.Count(s.m_receivedRanges.Count());
  for (CByteRange* r = s.m_receivedRanges.Head(); r; r = r->next) {
    ar.F64(static_cast<double>(r->offset));
    ar.F64(static_cast<double>(r->length));
  }
}

bool LoadSource(ArchiveReader& ar, uint32_t version, CPeerSource& s) {
  ar.String(s.m_url);
  ar.U32(s.m_protocol);
  ReadFlag(ar, s.m_hasGUID);
  if (s.m_hasGUID) ar.Bytes(s.m_guid, 16);
  ar.U16(s.m_port);
  if (s.m_port != 0) ar.Bytes(s.m_address, 4);
  ar.U16(s.m_serverPort);
  if (s.m_serverPort != 0) ar.Bytes(s.m_serverAddress, 4);
  ar.String(s.m_fileName);
  ar.U32(s.m_fileIndex);
  ReadFlag(ar, s.m_push);
  ReadFlag(ar, s.m_hashConfirmed);
  ar.String(s.m_clientName);
  ar.String(s.m_nickname);
  ar.U32(s.m_speed);
  ReadFlag(ar, s.m_incoming);
  ReadFlag(ar, s.m_wholeFile);
  ReadFlag(ar, s.m_deliveredData);
  uint8_t seen[8];
  ar.Bytes(seen, 8);
  s.m_lastSeen = 0;
  for (int i = 7; i >= 0; --i) s.m_lastSeen = (s.m_lastSeen << 8) | seen[i];
  uint32_t count = 0;
  const bool wide = version > 28;
  if (!ar.Count(count) || !ar.CountFits(count, wide ? 16 : 8)) return false;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset, length;
    if (wide) {
      if (!ReadSize(ar, offset) || !ReadSize(ar, length)) return false;
    } else {
      uint32_t o = 0, l = 0;
      ar.U32(o);
      ar.U32(l);
      offset = o;
      length = l;
    }
    if (length > UINT64_MAX - offset) {
      ar.Fail();
      return false;
    }
    ranges.emplace_back(offset, length);
  }
  AddRanges(s.m_receivedRanges, ranges);
  return ar.Ok();
}

void StoreTorrent(ArchiveWriter& ar, const CTorrentMeta& t) {
  ar.U32(kTorrentRecordVersion);
  ar.U32(t.m_valid);
  if (!t.m_valid) return;
  ar.Bytes(t.m_infoHash.data(), 20);
  ar.F64(static_cast<double>(t.m_totalSize));
  ar.U32(t.m_pieceLength);
  ar.U32(t.m_pieceCount);
  ar.Bytes(t.m_pieceHashes.data(), t.m_pieceHashes.size());
  ar.String(t.m_name);
  ar.Count(static_cast<uint32_t>(t.m_files.size()));
  for (const CTorrentFile& f : t.m_files) {
    ar.F64(static_cast<double>(f.m_size));
    ar.String(f.m_path);
    ar.U32(f.m_pieceSpan);
    ar.U32(f.m_firstPiece);
    ar.U32(f.m_hasSHA1);
    ar.U32(f.m_expanded);
    ar.U32(f.m_selected);
    if (f.m_hasSHA1) ar.Bytes(f.m_sha1.data(), 20);
    ar.U32(f.m_attributes | (f.m_skipped ? kFileSkipped : 0u));
  }
  ar.String(t.m_announce);
  ar.U32(t.IsPrivate());
}

bool LoadTorrent(ArchiveReader& ar, CTorrentMeta& t) {
  t.Clear();
  uint32_t recordVersion = 0;
  bool valid = false;
  ar.U32(recordVersion);  // from version 3 on, each file entry ends with its attributes
  if (!ReadFlag(ar, valid)) return false;
  if (!valid) return true;
  ar.Bytes(t.m_infoHash.data(), 20);
  ReadSize(ar, t.m_totalSize);
  ar.U32(t.m_pieceLength);
  ar.U32(t.m_pieceCount);
  if (!ar.Ok()) return false;
  // The piece table must be one the torrent's own rules allow.
  if (t.m_pieceLength == 0 || t.m_pieceCount == 0 || t.m_pieceCount > CTorrentMeta::kMaxPieces ||
      t.m_totalSize == 0 || (t.m_totalSize - 1) / t.m_pieceLength + 1 != t.m_pieceCount ||
      !ar.CountFits(t.m_pieceCount, 20)) {
    ar.Fail();
    return false;
  }
  t.m_pieceHashes.resize(size_t{t.m_pieceCount} * 20);
  ar.Bytes(t.m_pieceHashes.data(), t.m_pieceHashes.size());
  ar.String(t.m_name);
  uint32_t fileCount = 0;
  if (!ar.Count(fileCount) || fileCount == 0 || fileCount > CTorrentMeta::kMaxFiles ||
      !ar.CountFits(fileCount, kMinFileEntryBytes)) {
    ar.Fail();
    return false;
  }
  t.m_files.resize(fileCount);
  uint64_t total = 0;
  for (CTorrentFile& f : t.m_files) {
    ReadSize(ar, f.m_size);
    ar.String(f.m_path);
    ar.U32(f.m_pieceSpan);
    ar.U32(f.m_firstPiece);
    ReadFlag(ar, f.m_hasSHA1);
    ReadFlag(ar, f.m_expanded);
    ReadFlag(ar, f.m_selected);
    if (f.m_hasSHA1) ar.Bytes(f.m_sha1.data(), 20);
    if (recordVersion >= 3) {
      uint32_t attributes = 0;
      ar.U32(attributes);
      f.m_attributes = static_cast<uint8_t>(attributes & 0x0F);
      f.m_skipped = (attributes & kFileSkipped) != 0;
    }
    if (!ar.Ok() || f.m_path.empty() || f.m_size > t.m_totalSize - total) {
      ar.Fail();
      return false;
    }
    total += f.m_size;
  }
  ar.String(t.m_announce);
  if (recordVersion >= 3) ReadFlag(ar, t.m_private);
  if (!ar.Ok() || total != t.m_totalSize) {
    ar.Fail();
    return false;
  }
  t.ComputeOffsets();
  t.m_valid = true;
  return true;
}

} // namespace

// ---- the layers' records ----

void CDownloadCore::Serialize(ArchiveWriter& ar) const {
  ar.String(m_displayName);
  ar.F64(static_cast<double>(m_size));
  ar.U32(m_hasSHA1);
  if (m_hasSHA1) ar.Bytes(m_sha1.data(), 20);
  ar.U32(m_sha1Trusted);
}

bool CDownloadCore::Serialize(ArchiveReader& ar, uint32_t) {
  ar.String(m_displayName);
  ReadSize(ar, m_size);
  ReadFlag(ar, m_hasSHA1);
  if (m_hasSHA1) ar.Bytes(m_sha1.data(), 20);
  ReadFlag(ar, m_sha1Trusted);
  if (m_hasSHA1 && std::all_of(m_sha1.begin(), m_sha1.end(), [](uint8_t b) { return b == 0; }))
    m_hasSHA1 = m_sha1Trusted = false;
  return ar.Ok();
}

void CDownloadSourceSet::Serialize(ArchiveWriter& ar) const {
  CDownloadCore::Serialize(ar);
  ar.Count(m_sourceCount);
  for (CPeerSource* s = m_sourceHead; s; s = s->m_next) StoreSource(ar, *s);
  ar.Count(0);  // no metadata record
}

bool CDownloadSourceSet::Serialize(ArchiveReader& ar, uint32_t version) {
  if (!CDownloadCore::Serialize(ar, version)) return false;
  uint32_t count = 0;
  if (!ar.Count(count) || !ar.CountFits(count, kMinSourceBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto source = std::make_unique<CPeerSource>();
    if (!LoadSource(ar, version, *source)) return false;
    source->m_origin = CPeerSource::kFromStateFile;
    AppendSource(source.release());  // as stored, without the checks new sources get
  }
  uint32_t hasMetadata = 0;
  ar.Count(hasMetadata);
  return ar.Ok() && hasMetadata == 0;
}

void CDownloadStorage::Serialize(ArchiveWriter& ar) const {
  CDownloadTransferSet::Serialize(ar);
  ar.Count(m_dataFile ? 1 : 0);
  if (m_dataFile) m_dataFile->Serialize(ar);
}

bool CDownloadStorage::Serialize(ArchiveReader& ar, uint32_t version) {
  if (!CDownloadTransferSet::Serialize(ar, version)) return false;
  uint32_t hasDataFile = 0;
  if (!ar.Count(hasDataFile) || hasDataFile > 1) return false;
  if (hasDataFile == 0) {
    // The download had finished: its data is complete in the file at the data path and only
    // waits to be moved. A fresh data file object would create that file anew and lose it.
    m_dataFile.reset();
    return true;
  }
  return m_dataFile->Serialize(ar);
}

// From version 33 on: a download without metadata (opened from a magnet link) keeps its info hash,
// and every download keeps its info dictionary (served to peers). The magnet link's trackers are
// in the download's tracker list.
void StoreLinkRecord(ArchiveWriter& ar, const CDownloadTorrentLink& d) {
  ar.U32(d.NeedsMetadata());
  if (d.NeedsMetadata()) ar.Bytes(d.m_infoHash.data(), 20);
  const std::string& info = d.m_torrent.m_infoBytes;
  ar.U32(static_cast<uint32_t>(info.size()));
  ar.Bytes(info.data(), info.size());
}

bool LoadLinkRecord(ArchiveReader& ar, CDownloadTorrentLink& d) {
  bool noMetadata = false;
  if (!ReadFlag(ar, noMetadata)) return false;
  if (noMetadata) {
    if (d.m_torrent.m_valid) {
      ar.Fail();
      return false;
    }
    ar.Bytes(d.m_infoHash.data(), 20);
    d.m_hasInfoHash = d.m_infoHashTrusted = true;
  }
  uint32_t infoLength = 0;
  if (!ar.U32(infoLength) || infoLength >= CTorrentMeta::kMaxFileSize || !ar.CountFits(infoLength, 1)) {
    ar.Fail();
    return false;
  }
  std::string info(infoLength, '\0');
  ar.Bytes(info.data(), info.size());
  if (!ar.Ok()) return false;
  // A dictionary that does not match is left out: the download then serves no metadata.
  if (d.m_torrent.m_valid && !info.empty()) d.m_torrent.SetInfoBytes(std::move(info));
  return true;
}

void CDownloadTorrentLink::Serialize(ArchiveWriter& ar) const {
  CDownloadStorage::Serialize(ar);
  StoreTorrent(ar, m_torrent);
  if (m_torrent.m_valid) {
    ar.U32(static_cast<uint32_t>(m_verifiedPieces));
    ar.U32(static_cast<uint32_t>(m_piecesReceived));
    ar.U32(static_cast<uint32_t>(m_piecesPartial));
    ar.Bytes(m_pieceStates.data(), m_pieceStates.size());
  }
  StoreLinkRecord(ar, *this);
}

bool CDownloadTorrentLink::Serialize(ArchiveReader& ar, uint32_t version) {
  if (!CDownloadStorage::Serialize(ar, version)) return false;
  if (!LoadTorrent(ar, m_torrent)) return false;
  if (!m_torrent.m_valid) return version < 33 || LoadLinkRecord(ar, *this);
  m_hasInfoHash = m_infoHashTrusted = true;
  m_infoHash = m_torrent.m_infoHash;
  m_pieceLength = m_torrent.m_pieceLength;
  m_pieceCount = m_torrent.m_pieceCount;
  uint32_t counters[3];
  for (uint32_t& c : counters) ar.U32(c);  // recounted from the states below
  if (!ar.CountFits(m_pieceCount, 1)) return false;
  m_pieceStates.resize(m_pieceCount);
  ar.Bytes(m_pieceStates.data(), m_pieceStates.size());
  for (uint8_t& state : m_pieceStates)
    if (state > kPieceReceived) state = kPieceNone;  // unknown: check it again
  RecountPieces();
  UpdateUnwanted();
  // The data must be laid out as the torrent says.
  if (m_size != m_torrent.m_totalSize || (m_dataFile && m_dataFile->GetSize() != 0 && m_dataFile->GetSize() != m_size)) {
    ar.Fail();
    return false;
  }
  if (version >= 33) return LoadLinkRecord(ar, *this);
  RestoreInfoBytes();
  return ar.Ok();
}

void CDownload::Serialize(ArchiveWriter& ar) const {
  ar.Bytes(kSignature, 3);
  ar.U32(kStateFileVersion);
  CDownloadVerifier::Serialize(ar);
  ar.U32(m_expanded);
  ar.U32(m_paused);
  ar.U32(m_boosted);
  ar.U32(m_shared);
  ar.U32(m_listID);
  // From version 32: the tracker list, tier by tier in the order announces try it.
  const std::vector<std::vector<std::string>> tiers = m_trackerList.Tiers();
  ar.Count(static_cast<uint32_t>(tiers.size()));
  for (const std::vector<std::string>& tier : tiers) {
    ar.Count(static_cast<uint32_t>(tier.size()));
    for (const std::string& url : tier) ar.String(url);
  }
  // From version 34: a completed download's content; from version 35 also that of a download
  // that fetches more after it completed (its files written out then); from version 36 the
  // record of what the download created.
  ar.U32(m_completed);
  if (m_completed) {
    ar.U32(m_seeding);
    ar.String(m_dataPath);
    ar.F64(static_cast<double>(m_contentSize));
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(m_contentTime)));
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(m_contentTime) >> 32));
  }
  SerializeContent(ar);
}

bool CDownload::Serialize(ArchiveReader& ar, uint32_t) {
  char signature[3];
  uint32_t version = 0;
  ar.Bytes(signature, 3);
  ar.U32(version);
  if (!ar.Ok() || std::memcmp(signature, kSignature, 3) != 0 || version < 1 || version > kStateFileVersion) return false;
  if (!CDownloadVerifier::Serialize(ar, version)) return false;
  uint32_t listID = 0;
  ReadFlag(ar, m_expanded);
  ReadFlag(ar, m_paused);
  ReadFlag(ar, m_boosted);
  ReadFlag(ar, m_shared);
  ar.U32(listID);
  if (!ar.Ok()) return false;
  if (listID != 0 && !DownloadList.FindByListID(listID)) m_listID = listID;
  std::vector<std::vector<std::string>> tiers;
  if (version >= 32) {
    uint32_t tierCount = 0;
    if (!ar.Count(tierCount) || tierCount > CTrackerList::kMaxTiers) return false;
    tiers.resize(tierCount);
    for (std::vector<std::string>& tier : tiers) {
      uint32_t count = 0;
      if (!ar.Count(count) || count > CTrackerList::kMaxPerTier) return false;
      tier.resize(count);
      for (std::string& url : tier) ar.String(url);
    }
    if (!ar.Ok()) return false;
  } else if (!m_torrent.m_announce.empty()) {
    tiers.push_back({m_torrent.m_announce});  // older files knew one tracker
  }
  m_trackerList.Set(tiers, false);  // stored in the order found
  if (version < 34) return true;  // nothing written out is known: nothing of it will be deleted
  if (!ReadFlag(ar, m_completed)) return false;
  if (m_completed) {
    uint32_t timeLow = 0, timeHigh = 0;
    ReadFlag(ar, m_seeding);
    ar.String(m_dataPath);
    ReadSize(ar, m_contentSize);
    ar.U32(timeLow);
    ar.U32(timeHigh);
    m_contentTime = static_cast<int64_t>(uint64_t{timeHigh} << 32 | timeLow);
    if (!m_content.Serialize(ar, m_torrent)) return false;
    // Only a torrent's finished data can be seeded from a path outside our folders.
    if (!ar.Ok() || !m_torrent.m_valid || m_dataFile || m_dataPath.empty()) return false;
  } else if (version >= 35) {
    if (!m_content.Serialize(ar, m_torrent) || (!m_content.IsEmpty() && !m_torrent.m_valid)) return false;
  }
  if (version < 36) {
    RecordWritesOfOldState();
    return ar.Ok();
  }
  return m_written.Serialize(ar);
}

void CDownload::RecordWritesOfOldState() {
  // Known by the size and time the state file kept: a file changed since then is not taken for
  // ours. A seed's files were there before it (or, checked again after a restart, cannot be told
  // from such), so nothing of a completed seed is.
  if (m_completed && m_seeding) return;
  if (m_completed && m_content.IsEmpty() && m_torrent.GetFileCount() == 1) m_written.AddKnownFile(m_dataPath, m_contentSize, m_contentTime);
  for (const CContentFiles::Entry& entry : m_content.Entries())
    if (!entry.path.empty() && !entry.padding) m_written.AddKnownFile(entry.path, entry.size, entry.time);
}

// ---- saving and loading ----

bool CDownload::StateSnapshot(std::string& base, std::string& bytes) {
  if (m_dataPath.empty()) GenerateDataPath();
  if (m_dataPath.empty()) return false;
  base = IsCompleted() ? CompletedStatePath() : m_dataPath;
  if (base.empty()) return false;
  CollectWrites();  // the bytes the disk writer has written count as present in the saved state
  ArchiveWriter ar;
  Serialize(ar);
  bytes = ar.Data();
  return true;
}

bool CDownload::SaveState(bool flush) {
  StateSaver().Supersede(this);
  m_savedCounter = m_changeCounter;
  m_lastSave = platform::TickCount();
  if (IsCompleted() && !m_torrent.m_valid) return true;
  std::string base, bytes;
  if (!StateSnapshot(base, bytes)) return false;
  // Always flushed: the rename must never publish a file whose bytes are not on the medium.
  (void)flush;
  return CStateSaver::WriteDurably(base + ".wd.sav", base + ".wd", bytes);
}

bool CDownload::SaveStateInBackground() {
  // Nothing written or changed since the last save: nothing to hand over (a quiet turn).
  if (m_changeCounter == m_savedCounter && (!m_dataFile || m_dataFile->GetUnflushed() == 0)) return true;
  if (!StateSaver().IsRunning()) return false;
  CStateSaver::Save save;
  save.owner = this;
  if (m_dataFile) save.dataFd = m_dataFile->DuplicateUnflushed();
  std::string base;
  if (m_changeCounter != m_savedCounter && !(IsCompleted() && !m_torrent.m_valid) && StateSnapshot(base, save.bytes)) {
    save.temporary = base + ".wd.sav";
    save.target = base + ".wd";
  }
  if (save.dataFd < 0 && save.target.empty()) return m_changeCounter == m_savedCounter;
  if (!StateSaver().Submit(save)) {
    if (save.dataFd >= 0) ::close(save.dataFd);
    return false;
  }
  if (m_dataFile) m_dataFile->MarkFlushed();
  m_savedCounter = m_changeCounter;
  m_lastSave = platform::TickCount();
  return true;
}

bool CDownload::ReadStateFile(const std::string& data) {
  ArchiveReader ar(data);
  return Serialize(ar, 0);
}

std::unique_ptr<CDownload> CDownload::LoadState(const std::string& stateFilePath) {
  if (stateFilePath.size() < 3) return nullptr;
  const std::string base = stateFilePath.substr(0, stateFilePath.size() - 3);
  for (const char* suffix : {".wd", ".wd.sav"}) {
    std::optional<std::string> data = platform::ReadWholeFile(base + suffix, kMaxStateFileBytes);
    if (!data) continue;
    auto download = std::make_unique<CDownload>();
    if (!download->ReadStateFile(*data)) continue;
    if (!download->m_completed) download->m_dataPath = base;  // a completed one names its content
    if (std::strcmp(suffix, ".wd.sav") == 0) download->SaveState(false);  // a fresh ".wd" again
    if (download->m_completed)
      download->ResumeCompleted();
    else
      download->CheckWrittenFiles();
    download->m_savedCounter = download->m_changeCounter;
    return download;
  }
  return nullptr;
}
