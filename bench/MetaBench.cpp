// Decoding and parsing torrents of growing size: MB/s should stay flat up to the largest piece
// table (209716 pieces) and the largest file list (8192 files), showing the work is linear.
#include <cstdio>
#include <string>

#include "ThroughputReporter.h"
#include "meta/Bencode.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"

namespace {

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A single-file torrent with `pieces` pieces of 16 KiB.
std::string PieceTorrent(int64_t pieces) {
  std::string hashes(static_cast<size_t>(pieces) * 20, '\0');
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<char>(i * 7 + i / 20);
  return "d8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi" + std::to_string(pieces * 16384) +
         "e4:name" + Str("bench.bin") + "12:piece lengthi16384e6:pieces" + Str(hashes) + "ee";
}

// A multi-file torrent with `files` files of 16 KiB, each four folders deep.
std::string FileTorrent(int64_t files) {
  std::string list = "l";
  for (int64_t i = 0; i < files; ++i)
    list += "d6:lengthi16384e4:pathl" + Str("disc" + std::to_string(i % 4)) + Str("part" + std::to_string(i % 16)) +
            Str("set" + std::to_string(i % 64)) + Str("file" + std::to_string(i) + ".dat") + "ee";
  list += "e";
  std::string hashes(static_cast<size_t>(files) * 20, 'h');
  return "d8:announce30:http://127.0.0.1:6969/announce4:infod5:files" + list + "4:name" + Str("bench") +
         "12:piece lengthi16384e6:pieces" + Str(hashes) + "ee";
}

void Load(benchmark::State& state, const std::string& torrent) {
  CByteBuffer buffer;
  buffer.Add(torrent);
  for (auto _ : state) {
    CTorrentMeta meta;
    if (!meta.LoadBuffer(buffer)) state.SkipWithError(meta.GetError().c_str());
    benchmark::DoNotOptimize(meta.m_infoHash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(torrent.size()));
}

void BM_LoadPieces(benchmark::State& state) { Load(state, PieceTorrent(state.range(0))); }
void BM_LoadFiles(benchmark::State& state) { Load(state, FileTorrent(state.range(0))); }

void BM_DecodePieces(benchmark::State& state) {
  const std::string torrent = PieceTorrent(state.range(0));
  for (auto _ : state) {
    auto root = CBencNode::Decode(torrent.data(), torrent.size());
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(torrent.size()));
}

BENCHMARK(BM_DecodePieces)->Arg(1000)->Arg(20000)->Arg(209716)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPieces)->Arg(1000)->Arg(20000)->Arg(209716)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadFiles)->Arg(100)->Arg(1000)->Arg(8192)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Fixed costs weigh most on the smallest input, so a linear series shows a ratio of about 1
  // or more; a ratio well below 1 would mean the work grows faster than the input.
  std::printf("\nThroughput in MB/s, and the ratio of the largest input's to the smallest's:\n");
  struct Series {
    const char* name;
    const char* small;
    const char* large;
  } series[] = {{"decode, pieces", "BM_DecodePieces/1000", "BM_DecodePieces/209716"},
                {"load, pieces", "BM_LoadPieces/1000", "BM_LoadPieces/209716"},
                {"load, files", "BM_LoadFiles/100", "BM_LoadFiles/8192"}};
  for (const Series& s : series) {
    const double small = reporter.MBps(s.small), large = reporter.MBps(s.large);
    if (small > 0 && large > 0)
      std::printf("  %-15s %9.1f (smallest) %9.1f (largest)  ratio %.2f\n", s.name, small, large, large / small);
  }
  return 0;
}
