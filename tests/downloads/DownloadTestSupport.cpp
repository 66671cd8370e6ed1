/*
 * Generates torrents with reproducible content and drives the download list by hand, so tests can
 * play a whole download without peers. The TestTorrent constructor makes the bytes from a seed,
 * writes a bencoded torrent file and loads it back as metainfo, which Add passes to the list. Time
 * then advances only through RunUntil and RunCycles, which run the list and commit storage.
 * WaitReady has to come before data is fed, and Feed does the work of a peer transfer: it submits
 * a block and notes it on its piece.
 */
#include "DownloadTestSupport.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/SettingsStore.h"
#include "downloads/StorageManager.h"
#include "meta/SHA1.h"
#include "platform/Tick.h"

namespace dltest {

namespace {

// The bencoded string form with the length in bytes, so "info" becomes "4:info". It is just as
// good for raw hashes, since nothing is escaped.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string Int(uint64_t v) { return "i" + std::to_string(v) + "e"; }

// Joins the raw 20-byte digests in piece order. The last piece is hashed at its real length: 3000
// bytes in pieces of 1024 give digests over 1024, 1024 and 952 bytes.
std::string PieceHashes(const std::string& content, uint32_t pieceLength) {
  std::string out;
  for (size_t at = 0; at < content.size(); at += pieceLength) {
    CSHA1 sha;
    sha.Add(content.data() + at, std::min<size_t>(pieceLength, content.size() - at));
    SHA1Hash h = sha.GetHash();
    out.append(reinterpret_cast<const char*>(h.data()), 20);
  }
  return out;
}

} // namespace

TestTorrent::TestTorrent(const std::string& folder, const std::string& name, const std::vector<FileSpec>& files,
                         uint32_t pieceLength, bool multi, uint32_t seed)
    : m_files(files), m_pieceLength(pieceLength) {
  uint64_t total = 0;
  for (const FileSpec& f : files) total += f.size;
  m_content.resize(total);
  // A linear congruential generator whose unsigned overflow is intended; the same seed gives the
  // same bytes on every run. The top byte is used because the low bits of such a generator repeat
  // after short periods.
  uint32_t x = seed * 2654435761u + 12345;
  for (char& c : m_content) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // Keys in sorted order, as bencoding wants.
  std::string info = "d";
  if (multi) {
    info += Str("files") + "l";
    for (const FileSpec& f : files) {
      info += "d" + Str("length") + Int(f.size) + Str("path") + "l";
      size_t start = 0;
      // The <= lets the last component through: for "a/b" start goes 0, 2, 4, which yields "a" and
      // "b" and then ends the loop.
      while (start <= f.path.size()) {
        size_t slash = f.path.find('/', start);
        if (slash == std::string::npos) slash = f.path.size();
        info += Str(f.path.substr(start, slash - start));
        start = slash + 1;
      }
      info += "ee";
    }
    info += "e";
  } else {
    info += Str("length") + Int(total);
  }
  info += Str("name") + Str(name) + Str("piece length") + Int(pieceLength) + Str("pieces") +
          Str(PieceHashes(m_content, pieceLength)) + "e";
  std::string torrent = "d" + Str("announce") + Str("http://127.0.0.1:1/announce") + Str("info") + info + "e";
  // Seed and total size form the file name, so torrents in one folder must differ in at least one
  // of them or they overwrite each other.
  m_torrentPath = folder + "/" + std::to_string(seed) + "-" + std::to_string(total) + ".torrent";
  testing_support::WriteBytes(m_torrentPath, torrent);
  EXPECT_TRUE(m_meta.LoadFile(m_torrentPath)) << m_meta.GetError();
}

// Files lie back to back in m_content, so the sizes before index add up to its offset. The index
// must be valid.
std::string TestTorrent::FileContent(size_t index) const {
  uint64_t offset = 0;
  for (size_t i = 0; i < index; ++i) offset += m_files[i].size;
  return m_content.substr(offset, m_files[index].size);
}

std::string DownloadTest::TempPath() const { return Settings.General.TempPath.Get(); }
std::string DownloadTest::DownloadPath() const { return Settings.General.DownloadPath.Get(); }
std::string DownloadTest::TorrentsPath() const { return Settings.Torrent.TorrentPath.Get(); }

CDownload* DownloadTest::Add(TestTorrent& torrent) {
  return DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent.Meta()));
}

// Tests the condition before each cycle and once more after the last, always under the lock, but
// releases the lock while the list runs. It gives up after maxCycles or 30 seconds, whichever
// comes first.
bool DownloadTest::RunUntil(const std::function<bool()>& condition, int maxCycles) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < maxCycles && std::chrono::steady_clock::now() < deadline; ++i) {
    {
      Locked hold;
      if (condition()) return true;
    }
    DownloadList.RunAll();
    CStorageManager::Instance().CommitAll();
    platform::SleepMs(1);
  }
  Locked hold;
  return condition();
}

// Runs an exact number of cycles without waiting, for tests that count turns.
void DownloadTest::RunCycles(int cycles) {
  for (int i = 0; i < cycles; ++i) {
    DownloadList.RunAll();
    CStorageManager::Instance().CommitAll();
  }
}

bool DownloadTest::Feed(CDownload* download, uint64_t offset, std::string_view bytes) {
  Locked hold;
  bool stored = download->SubmitData(offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const uint32_t pieceLength = download->m_pieceLength;
  const uint32_t piece = static_cast<uint32_t>(offset / pieceLength);
  // The last piece ends with the download: at 3000 bytes, piece 2 ends at 3000 and not at 3072.
  // The multiplication is done in 64 bits so that large offsets don't overflow.
  const uint64_t pieceEnd = std::min<uint64_t>(uint64_t{piece + 1} * pieceLength, download->m_size);
  // A block is final when it reaches the end of its piece, whether or not the earlier ones have
  // arrived. Only the piece at offset is noted, so bytes must not run into the next one.
  if (offset + bytes.size() >= pieceEnd)
    download->NoteFinalBlock(piece);
  else
    download->NotePartialBlock(piece);
  return stored;
}

void DownloadTest::FeedAll(CDownload* download, const std::string& content, uint32_t blockSize,
                           std::vector<size_t> order) {
  // Blocks never cross a piece boundary, as requests from peers do not.
  std::vector<std::pair<uint64_t, uint32_t>> blocks;
  const uint32_t pieceLength = download->m_pieceLength;
  for (uint64_t piece = 0; piece * pieceLength < content.size(); ++piece) {
    uint64_t end = std::min<uint64_t>((piece + 1) * pieceLength, content.size());
    // With 3000 bytes, pieces of 1024 and blocks of 600, the lengths are 600, 424, 600, 424, 600
    // and 352.
    for (uint64_t at = piece * pieceLength; at < end; at += blockSize)
      blocks.emplace_back(at, static_cast<uint32_t>(std::min<uint64_t>(blockSize, end - at)));
  }
  // Without an order the blocks go in sequence. A given order holds block indexes and may leave
  // some out or repeat them.
  if (order.empty())
    for (size_t i = 0; i < blocks.size(); ++i) order.push_back(i);
  for (size_t i : order) {
    ASSERT_LT(i, blocks.size());
    Feed(download, blocks[i].first, std::string_view(content).substr(blocks[i].first, blocks[i].second));
  }
}

bool DownloadTest::WaitReady(CDownload* download) {
  return RunUntil([&] {
    // The file object may not exist yet, hence the null check first. An open file isn't enough
    // while a task is still running on the download.
    return download->m_dataFile && download->m_dataFile->IsOpen() && !download->IsTaskRunning();
  });
}

CPeerSource* DownloadTest::AddSource(CDownload* download, uint8_t last) {
  auto source = std::make_unique<CPeerSource>();
  source->m_clientName = "BitTorrent";
  source->m_address[0] = 10;
  source->m_address[3] = last;
  source->m_port = 6881;
  source->m_url = "btc://10.0.0." + std::to_string(last) + ":6881//X/";
  // Taken before the move, which leaves source empty.
  CPeerSource* added = source.get();
  Locked hold;
  if (download->AddPeerSource(std::move(source))) return added;
  ADD_FAILURE() << "source 10.0.0." << int{last} << " not taken";
  return nullptr;
}

void DownloadTest::FeedFrom(CDownload* download, CPeerSource* source, std::string_view content, uint64_t at,
                            uint64_t length) {
  // The position at counts in both content and the download, so content must be that of the whole
  // torrent. The range must fit in it: substr would cut the bytes short while the source is still
  // credited with the full length.
  Feed(download, at, content.substr(at, length));
  Locked hold;
  download->NoteBlockFromSource(source, at, length);
}

} // namespace dltest
