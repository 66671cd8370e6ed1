// Download engine benchmarks on a 1 GiB torrent in /tmp (removed afterwards):
//   VerifyPresentData   VerifyStep back to back over a fully present data file, as MB/s and as a
//                       ratio to OpenSSL's SHA-1 of the same pieces read the same way.
//   SubmitRandomOrder   every 16 KiB block handed to SubmitData in random order: MB/s, peak
//                       resident memory, peak number of missing ranges; once on an allocated data
//                       file (the normal path) and once on a file that grows (deferred writes).
//   CheckOnPool/threads:N
//                       the seeding check of a file in the page cache on the hash pool with N
//                       workers: MB/s and the ratio to single-core OpenSSL SHA-1 of the same pieces;
//                       also the ratio per CPU second and the cores the check had on average.
//   SeedFilesCheck/threads:N
//                       the whole seeding check (CSeedingWorker) of the same content as 8 files of
//                       unequal sizes in the download folder, pieces spanning their boundaries: with
//                       N pool workers, or front to back on the seeding worker's thread (N = 0);
//                       MB/s and the ratio to single-core OpenSSL SHA-1 of the content.
// Run: build/bench/bench_downloads   (BRINDLE_BENCH_MIB=N for another size)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/HashPool.h"
#include "downloads/NetworkSeam.h"
#include "downloads/PieceCheck.h"
#include "downloads/SeedingWorker.h"
#include "downloads/StorageManager.h"
#include "meta/SHA1.h"
#include "net/TransferLock.h"
#include "peer/PeerHooks.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"
#include "platform/Tick.h"

namespace {

constexpr uint32_t kPieceLength = 262144;
constexpr uint32_t kBlock = 16384;

uint64_t TotalBytes() {
  const char* mib = std::getenv("BRINDLE_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 1024) * 1024 * 1024;
}

// Content of any block, made on the spot so the benchmark itself holds no copy of the data.
void FillBlock(uint64_t offset, uint8_t* out, size_t length) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + i, &x, std::min<size_t>(8, length - i));
  }
}

uint64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU seconds of every thread of the process so far.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A device root in /tmp with a torrent of the given size whose piece hashes match FillBlock.
class Workspace {
 public:
  explicit Workspace(uint64_t size) {
    std::string tmpl = "/tmp/brindle-bench-XXXXXX";
    m_root = ::mkdtemp(tmpl.data());
    platform::SetDeviceRoot(m_root);
    platform::Registry::Instance().Open(m_root + "/Registry.reg");
    InstallPeerHooks();  // as the program does at start-up
    Settings.ResetDefaults();
    Settings.UseProgramFolder(m_root);
    Settings.Torrent.MaxSim = 10;

    m_meta.m_valid = true;
    m_meta.m_totalSize = size;
    m_meta.m_pieceLength = kPieceLength;
    m_meta.m_pieceCount = static_cast<uint32_t>((size + kPieceLength - 1) / kPieceLength);
    m_meta.m_pieceHashes.resize(size_t{m_meta.m_pieceCount} * 20);
    std::vector<uint8_t> block(kBlock);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    for (uint32_t p = 0; p < m_meta.m_pieceCount; ++p) {
      EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
      for (uint64_t at = uint64_t{p} * kPieceLength; at < std::min<uint64_t>(uint64_t{p + 1} * kPieceLength, size); at += kBlock) {
        size_t n = std::min<uint64_t>(kBlock, size - at);
        FillBlock(at, block.data(), n);
        EVP_DigestUpdate(sha, block.data(), n);
      }
      EVP_DigestFinal_ex(sha, &m_meta.m_pieceHashes[size_t{p} * 20], nullptr);
    }
    EVP_MD_CTX_free(sha);
    m_meta.m_name = "bench.bin";
    m_meta.m_files.resize(1);
    m_meta.m_files[0].m_path = "bench.bin";
    m_meta.m_files[0].m_size = size;
  }
  ~Workspace() {
    DownloadList.CloseAll();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }

  // A new download with its data file created; allocated to full length or left to grow.
  CDownload* NewDownload(bool allocate, uint8_t tag) {
    m_meta.m_infoHash[0] = tag;
    CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromTorrent(m_meta));
    platform::TimedHold hold(TransferLock());
    if (allocate) {
      hold.Release();
      while (true) {  // the allocate task runs on its own thread
        DownloadList.RunAll();
        platform::TimedHold check(TransferLock());
        if (d->m_dataFile->IsOpen() && !d->IsTaskRunning()) break;
        check.Release();
        platform::SleepMs(1);
      }
    } else {
      d->PrepareDataFile();
    }
    return d;
  }

  CTorrentMeta m_meta;
  std::string m_root;
};

// Reference: OpenSSL SHA-1 of every piece on one core, each read whole with pread; counts the
// pieces that match.
double OpenSSLSeconds(const std::string& path, const CTorrentMeta& meta, uint32_t& good) {
  auto started = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> chunk(meta.m_pieceLength);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  good = 0;
  for (uint32_t p = 0; p < meta.m_pieceCount; ++p) {
    uint64_t at = uint64_t{p} * meta.m_pieceLength;
    size_t n = std::min<uint64_t>(meta.m_pieceLength, meta.m_totalSize - at);
    ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(at));
    uint8_t digest[20];
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    EVP_DigestUpdate(sha, chunk.data(), got > 0 ? static_cast<size_t>(got) : 0);
    EVP_DigestFinal_ex(sha, digest, nullptr);
    good += std::memcmp(digest, &meta.m_pieceHashes[size_t{p} * 20], 20) == 0;
  }
  ::close(fd);
  EVP_MD_CTX_free(sha);
  return Seconds(started);
}

// The same over several files holding the content in order: each piece read whole, from as many
// files as it spans.
double OpenSSLFilesSeconds(const std::vector<std::string>& paths, const CTorrentMeta& meta, uint32_t& good) {
  auto started = std::chrono::steady_clock::now();
  std::vector<uint8_t> chunk(meta.m_pieceLength);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  good = 0;
  size_t file = 0;
  int fd = ::open(paths[0].c_str(), O_RDONLY);
  uint64_t inFile = 0;
  for (uint32_t p = 0; p < meta.m_pieceCount; ++p) {
    const size_t n = std::min<uint64_t>(meta.m_pieceLength, meta.m_totalSize - uint64_t{p} * meta.m_pieceLength);
    size_t have = 0;
    while (have < n) {
      const ssize_t got = ::pread(fd, chunk.data() + have, n - have, static_cast<off_t>(inFile));
      if (got > 0) {
        have += static_cast<size_t>(got);
        inFile += static_cast<uint64_t>(got);
      } else if (got == 0 && file + 1 < paths.size()) {
        ::close(fd);
        fd = ::open(paths[++file].c_str(), O_RDONLY);
        inFile = 0;
      } else {
        break;
      }
    }
    uint8_t digest[20];
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    EVP_DigestUpdate(sha, chunk.data(), have);
    EVP_DigestFinal_ex(sha, digest, nullptr);
    good += std::memcmp(digest, &meta.m_pieceHashes[size_t{p} * 20], 20) == 0;
  }
  ::close(fd);
  EVP_MD_CTX_free(sha);
  return Seconds(started);
}

void VerifyPresentData(benchmark::State& state) {
  const uint64_t size = TotalBytes();
  Workspace ws(size);
  CDownload* d = ws.NewDownload(true, 1);
  std::string path;
  {
    platform::TimedHold hold(TransferLock());
    path = d->m_dataPath;
    int fd = ::open(path.c_str(), O_WRONLY);
    std::vector<uint8_t> block(kBlock);
    for (uint64_t at = 0; at < size; at += kBlock) {
      size_t n = std::min<uint64_t>(kBlock, size - at);
      FillBlock(at, block.data(), n);
      if (::pwrite(fd, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) state.SkipWithError("write");
    }
    ::close(fd);
    d->m_dataFile->SetMissing(CByteRangeList());  // every byte present
  }

  for (auto _ : state) {
    uint32_t good = 0;
    const double reference = OpenSSLSeconds(path, ws.m_meta, good);

    auto started = std::chrono::steady_clock::now();
    platform::TimedHold hold(TransferLock());
    while (d->m_verifiedPieces + 0u < d->m_pieceCount) {
      uint32_t pass = d->m_verifyPass;
      d->VerifyStep(false);
      if (d->m_verifyPass == pass && !d->IsVerifying()) break;  // nothing left to check
    }
    const double ours = Seconds(started);
    if (good != ws.m_meta.m_pieceCount || d->m_verifiedPieces + 0u != d->m_pieceCount) state.SkipWithError("pieces did not verify");
    const double mb = static_cast<double>(size) / 1e6;
    state.counters["MB/s"] = mb / ours;
    state.counters["OpenSSL_MB/s"] = mb / reference;
    state.counters["ratio"] = reference / ours;
    state.counters["sha_ext"] = CSHA1::Accelerated();
    state.SetIterationTime(ours);
  }
}

void SubmitRandomOrder(benchmark::State& state) {
  const bool allocate = state.range(0) != 0;
  const uint64_t size = TotalBytes();
  Workspace ws(size);
  CDownload* d = ws.NewDownload(allocate, 2);
  std::vector<uint64_t> blocks;
  for (uint64_t at = 0; at < size; at += kBlock) blocks.push_back(at);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(42));
  std::vector<uint8_t> block(kBlock);

  for (auto _ : state) {
    ResetPeakResident();
    uint32_t peakRanges = 0;
    double submitting = 0;
    auto started = std::chrono::steady_clock::now();
    size_t i = 0;
    for (uint64_t at : blocks) {
      size_t n = std::min<uint64_t>(kBlock, size - at);
      FillBlock(at, block.data(), n);
      auto t = std::chrono::steady_clock::now();
      {
        platform::TimedHold hold(TransferLock());
        if (!d->SubmitData(at, block.data(), static_cast<uint32_t>(n))) state.SkipWithError("block refused");
        peakRanges = std::max(peakRanges, d->m_dataFile->Missing().Count());
      }
      submitting += Seconds(t);
      if (++i % 64 == 0) CStorageManager::Instance().CommitAll();  // one pump cycle per 64 blocks
    }
    CStorageManager::Instance().CommitAll();
    const double total = Seconds(started);
    platform::TimedHold hold(TransferLock());
    if (d->m_dataFile->GetRemaining() != 0) state.SkipWithError("data missing");
    state.counters["MB/s"] = static_cast<double>(size) / 1e6 / submitting;
    state.counters["MB/s_with_block_making"] = static_cast<double>(size) / 1e6 / total;
    state.counters["peak_RSS_MiB"] = static_cast<double>(PeakResidentKiB()) / 1024;
    state.counters["peak_missing_ranges"] = peakRanges;
    state.SetIterationTime(submitting);
  }
}

void CheckOnPool(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const uint64_t size = TotalBytes();
  Workspace ws(size);
  const std::string path = ws.m_root + "/check.bin";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> block(kBlock);
    for (uint64_t at = 0; at < size; at += kBlock) {
      size_t n = std::min<uint64_t>(kBlock, size - at);
      FillBlock(at, block.data(), n);
      if (::pwrite(fd, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) state.SkipWithError("write");
    }
    ::close(fd);
  }
  HashPool().Start(threads);
  for (auto _ : state) {
    uint32_t good = 0;
    double cpu = ProcessCpuSeconds();
    const double reference = OpenSSLSeconds(path, ws.m_meta, good);
    const double referenceCpu = ProcessCpuSeconds() - cpu;
    auto started = std::chrono::steady_clock::now();
    cpu = ProcessCpuSeconds();
    int fd = ::open(path.c_str(), O_RDONLY);
    const PieceCheckOutcome outcome = CheckPiecesInPool(fd, ws.m_meta, nullptr, nullptr);
    ::close(fd);
    const double ours = Seconds(started);
    const double oursCpu = ProcessCpuSeconds() - cpu;
    // What a CPU second buys (the pool's overhead, apart from how many cores the machine gave
    // it) and how many cores the check had on average.
    state.counters["per_cpu_s_ratio"] = referenceCpu / oursCpu;
    state.counters["cores_used"] = oursCpu / ours;
    if (good != ws.m_meta.m_pieceCount || outcome != PieceCheckOutcome::Match) state.SkipWithError("pieces did not match");
    const double mb = static_cast<double>(size) / 1e6;
    state.counters["MB/s"] = mb / ours;
    state.counters["OpenSSL_1core_MB/s"] = mb / reference;
    state.counters["ratio"] = reference / ours;
    state.SetIterationTime(ours);
  }
  HashPool().Stop();
}

std::string Bencoded(const std::string& text) { return std::to_string(text.size()) + ":" + text; }
std::string Bencoded(uint64_t value) { return "i" + std::to_string(value) + "e"; }

void SeedFilesCheck(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const uint64_t size = TotalBytes();
  Workspace ws(size);
  // The seed is added to the list, but nothing goes out: the network stays off.
  netseam::InstallNetworkHooks({[] { return false; }, [] {}, {}});
  const std::string folder = Settings.General.DownloadPath.Get() + "/seedfiles";
  std::filesystem::create_directories(folder);
  // 8 files of unequal sizes (weights 1..8), each boundary inside a piece.
  std::vector<uint64_t> sizes;
  for (uint64_t i = 1, left = size; i <= 8; ++i) {
    const uint64_t n = i == 8 ? left : size * i / 36 + 4099;
    sizes.push_back(n);
    left -= n;
  }
  std::string files;
  std::vector<std::string> paths;
  {
    std::vector<uint8_t> block(kBlock);
    uint64_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "part" + std::to_string(i) + ".bin";
      files += "d" + Bencoded("length") + Bencoded(sizes[i]) + Bencoded("path") + "l" + Bencoded(name) + "ee";
      paths.push_back(folder + "/" + name);
      int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (uint64_t end = at + sizes[i]; at < end;) {
        // FillBlock's stream is keyed by 16 KiB block offsets: cut it at the file's end.
        const uint64_t blockStart = at / kBlock * kBlock;
        FillBlock(blockStart, block.data(), kBlock);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(blockStart + kBlock, end) - at);
        if (::write(fd, block.data() + (at - blockStart), n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
        at += n;
      }
      ::close(fd);
    }
  }
  const std::string pieces(ws.m_meta.m_pieceHashes.begin(), ws.m_meta.m_pieceHashes.end());
  const std::string torrentPath = ws.m_root + "/seedfiles.torrent";
  std::ofstream(torrentPath) << "d" << Bencoded("announce") << Bencoded("http://127.0.0.1:1/announce") << Bencoded("info")
                             << "d" << Bencoded("files") << "l" << files << "e" << Bencoded("name") << Bencoded("seedfiles")
                             << Bencoded("piece length") << Bencoded(kPieceLength) << Bencoded("pieces") << Bencoded(pieces)
                             << "ee";
  if (threads > 0) HashPool().Start(threads);
  for (auto _ : state) {
    uint32_t good = 0;
    const double reference = OpenSSLFilesSeconds(paths, ws.m_meta, good);
    if (good != ws.m_meta.m_pieceCount) state.SkipWithError("the reference found bad pieces");
    const double cpu = ProcessCpuSeconds();
    auto started = std::chrono::steady_clock::now();
    CSeedingWorker worker(torrentPath);
    if (!worker.Start() || !worker.Wait(36000)) state.SkipWithError("the check did not run");
    const double ours = Seconds(started);
    const double oursCpu = ProcessCpuSeconds() - cpu;
    if (worker.GetStatus() != CSeedingWorker::Status::Succeeded) state.SkipWithError(worker.GetMessage().c_str());
    DownloadList.CloseAll();
    const double mb = static_cast<double>(size) / 1e6;
    state.counters["MB/s"] = mb / ours;
    state.counters["OpenSSL_1core_MB/s"] = mb / reference;
    state.counters["ratio"] = reference / ours;
    state.counters["cores_used"] = oursCpu / ours;
    state.SetIterationTime(ours);
  }
  if (threads > 0) HashPool().Stop();
  netseam::InstallNetworkHooks(netseam::RealNetwork());
}

} // namespace

BENCHMARK(SeedFilesCheck)->Arg(0)->Arg(1)->Arg(4)->ArgName("threads")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CheckOnPool)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyPresentData)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SubmitRandomOrder)->Arg(1)->Arg(0)->ArgName("allocated")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
