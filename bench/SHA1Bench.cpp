// SHA-1 throughput of CSHA1 (with the run-time choice of block function and with the portable
// one forced) against OpenSSL's SHA-1, over 16 KiB (a block request) and 1 MiB (a large piece).
#define OPENSSL_SUPPRESS_DEPRECATED  // the plain SHA1_* calls: the reference without EVP overhead
#include <openssl/sha.h>

#include <cstdio>
#include <vector>

#include "ThroughputReporter.h"
#include "meta/SHA1.h"

namespace {

// Hashes the same generated buffer with each implementation and prints their speeds side by side.
// The buffer is built before the timed loop, so only hashing is measured. The reporter keeps each
// run's throughput under its benchmark name, and main looks the results up by those names once all
// runs are over.
std::vector<uint8_t> Data(size_t size) {
  std::vector<uint8_t> data(size);
  // The first term repeats every 256 bytes and the second shifts each such block by one, so
  // neighbouring blocks differ: byte 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return data;
}

void HashWithCSHA1(benchmark::State& state, bool portable) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  CSHA1::ForcePortable(portable);
  for (auto _ : state) {
    CSHA1 sha;
    sha.Add(data.data(), data.size());
    SHA1Hash digest = sha.GetHash();
    benchmark::DoNotOptimize(digest);
  }
  // The switch is static and outlives this run, so it is put back before the next benchmark.
  CSHA1::ForcePortable(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CSHA1(benchmark::State& state) { HashWithCSHA1(state, false); }
void BM_CSHA1Portable(benchmark::State& state) { HashWithCSHA1(state, true); }

void BM_OpenSSL(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh context each time matches the new CSHA1 object above, so both sides pay for set-up
    // and final padding.
    SHA_CTX ctx;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, data.data(), data.size());
    SHA1_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_CSHA1)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_CSHA1Portable)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_OpenSSL)->Arg(16384)->Arg(1 << 20);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSHA-1 throughput in MB/s, ratio to OpenSSL in brackets (SHA extensions %s on this CPU):\n",
              sha1_detail::ShaExtensionsAvailable() ? "present" : "absent");
  // These must match the registered arguments as the library prints them: 1 << 20 appears as
  // 1048576.
  for (const char* size : {"16384", "1048576"}) {
    const double openssl = reporter.MBps(std::string("BM_OpenSSL/") + size);
    const double dispatch = reporter.MBps(std::string("BM_CSHA1/") + size);
    const double portable = reporter.MBps(std::string("BM_CSHA1Portable/") + size);
    // Without a reference figure there is nothing to divide by, so the size gets no line.
    if (openssl <= 0) continue;
    std::printf("  %7s bytes: CSHA1 %8.1f (%.2f)  CSHA1 portable %8.1f (%.2f)  OpenSSL %8.1f\n", size, dispatch,
                dispatch / openssl, portable, portable / openssl, openssl);
  }
  return 0;
}
