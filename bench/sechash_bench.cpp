// MD5, SHA-1 and HMAC-SHA1 of the security library against OpenSSL's
// libcrypto on the same 1 KiB and 64 KiB buffers, in one run; prints our
// throughput relative to the peer's at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/sechash_peer.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"

namespace {

// Fills a buffer with a fixed pattern: 3, 10, 17 and so on, wrapping modulo 256, so index 37 gives
// 262 - 256 = 6. Both sides thus hash the same bytes, and the HMAC cases also take their 20-byte
// key from here.
std::vector<uint8_t> Buffer(size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

void OursMd5(benchmark::State& state) {
  const auto data = Buffer(static_cast<size_t>(state.range(0)));
  MD5Context cx;
  unsigned char out[16];
  unsigned int len;
  for (auto _ : state) {
    // Unlike the SHA-1 case, the context is begun anew for each message.
    MD5_Begin(&cx);
    MD5_Update(&cx, data.data(), static_cast<unsigned int>(data.size()));
    MD5_End(&cx, out, &len, sizeof out);
    // Makes the digest count as used, so that the compiler cannot drop the work.
    benchmark::DoNotOptimize(out);
  }
  // Bytes processed are iterations times message size, from which the library derives the
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursSha1(benchmark::State& state) {
  const auto data = Buffer(static_cast<size_t>(state.range(0)));
  SHA1Context cx;
  // Needed once only, because ending a digest leaves the context ready for the next message.
  SHA1_Begin(&cx);
  unsigned char out[20];
  unsigned int len;
  for (auto _ : state) {
    SHA1_Update(&cx, data.data(), static_cast<unsigned int>(data.size()));
    SHA1_End(&cx, out, &len, sizeof out);  // begins the context again
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursHmacSha1(benchmark::State& state) {
  const auto data = Buffer(static_cast<size_t>(state.range(0)));
  const auto key = Buffer(20);
  // The keyed context is made once outside the loop, as the peer's is, so the loop measures only
  // the work per message.
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, key.data(), 20);
  unsigned char out[20];
  unsigned int len;
  for (auto _ : state) {
    HMAC_Begin(cx);
    HMAC_Update(cx, data.data(), static_cast<unsigned int>(data.size()));
    HMAC_Finish(cx, out, &len, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  HMAC_Destroy(cx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The algorithm name is bound at registration, so one function serves both digests.
void PeerDigest(benchmark::State& state, const char* algorithm) {
  const auto data = Buffer(static_cast<size_t>(state.range(0)));
  uint8_t out[64];
  for (auto _ : state) {
    sechash_peer::Digest(algorithm, data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void PeerHmacSha1(benchmark::State& state) {
  const auto data = Buffer(static_cast<size_t>(state.range(0)));
  const auto key = Buffer(20);
  sechash_peer::HmacSha1 mac(key.data(), key.size());
  uint8_t out[20];
  for (auto _ : state) {
    mac.Mac(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The text after "ours/" and "openssl/" and the sizes must agree within a pair, or the case is
// missing from the ratio table.
BENCHMARK(OursMd5)->Name("ours/MD5")->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(PeerDigest, md5, "MD5")->Name("openssl/MD5")->Arg(1024)->Arg(65536);
BENCHMARK(OursSha1)->Name("ours/SHA1")->Arg(1024)->Arg(65536);
BENCHMARK_CAPTURE(PeerDigest, sha1, "SHA1")->Name("openssl/SHA1")->Arg(1024)->Arg(65536);
BENCHMARK(OursHmacSha1)->Name("ours/HMAC-SHA1")->Arg(1024)->Arg(65536);
BENCHMARK(PeerHmacSha1)->Name("openssl/HMAC-SHA1")->Arg(1024)->Arg(65536);

// Collects the times of "ours/<case>" and "openssl/<case>" and prints their
// ratio (above 1: we are faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual table; the loop below only gathers times.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and aggregates such as means are left out. If a case is repeated, the last
      // repetition overwrites the earlier ones.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      // Only the first slash splits the name, so "ours/MD5/1024" is filed under "MD5/1024" and the
      // two sizes stay apart.
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      (name.substr(0, slash) == "ours" ? ours_ : peer_)[name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
  }

  // Prints the cases that have a time on both sides, in the map's alphabetical order. With 200 for
  // ours and 300 for the peer, the ratio is 300 / 200 = 1.50x.
  void PrintRatios() const {
    std::printf("\n%-24s %14s %14s %8s\n", "case", "ours", "openssl", "ratio");
    for (const auto& [what, t] : ours_) {
      const auto it = peer_.find(what);
      if (it == peer_.end()) continue;
      std::printf("%-24s %14.1f %14.1f %7.2fx\n", what.c_str(), t, it->second, it->second / t);
    }
    std::printf("(time per message; ratio = OpenSSL's time / ours: at least 1 means as fast as OpenSSL)\n");
  }

 private:
  std::map<std::string, double> ours_, peer_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The run has filled the maps through ReportRuns by now; printed earlier, the table would be
  // empty.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
