// Public-key arithmetic and algorithms of the security library against
// OpenSSL's libcrypto, on the same inputs in one run.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/seccrypto_peer.h"
#include "bench/seccrypto_ratio.h"
#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/internal.h"

namespace {

using ks::crypto::ScopedCMPInt;
using peer::Bytes;

void Set(CMPInt* a, const Bytes& b) { CMP_OctetStringToCMPInt(b.data(), static_cast<unsigned>(b.size()), a); }

peer::Rsa& Key(int bits) {
  static peer::Rsa k1024(1024), k2048(2048);
  return bits == 1024 ? k1024 : k2048;
}

Bytes Below(const Bytes& n) {
  std::mt19937 gen(1);
  Bytes b(n.size());
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  b[0] = static_cast<uint8_t>(n[0] - 1);
  return b;
}

void OursModExp(benchmark::State& state, int bits) {
  const auto& k = Key(bits).components();
  ScopedCMPInt base, e, n, out;
  Set(base, Below(k.n));
  Set(e, k.d);
  Set(n, k.n);
  for (auto _ : state) CMP_ModExp(base, e, n, out);
}

void PeerModExp(benchmark::State& state, int bits) {
  const auto& k = Key(bits).components();
  peer::ModExp op(Below(k.n), k.d, k.n);
  for (auto _ : state) op.Run();
}

void OursCrt(benchmark::State& state, int bits) {
  const auto& k = Key(bits).components();
  ScopedCMPInt c, p, q, dp, dq, qi, out;
  Set(c, Below(k.n));
  Set(p, k.p);
  Set(q, k.q);
  Set(dp, k.dp);
  Set(dq, k.dq);
  Set(qi, k.qinv);
  for (auto _ : state) CMP_ModExpCRT(c, p, q, dp, dq, qi, out);
}

void PeerPrivate(benchmark::State& state, int bits) {
  auto& k = Key(bits);
  Bytes in = Below(k.components().n), out(in.size());
  for (auto _ : state) k.Private(in.data(), out.data(), in.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int bits : {1024, 2048}) {
    std::string b = std::to_string(bits);
    benchmark::RegisterBenchmark(("ours/modexp" + b).c_str(), OursModExp, bits)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("openssl/modexp" + b).c_str(), PeerModExp, bits)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ours/crt" + b).c_str(), OursCrt, bits)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("openssl/crt" + b).c_str(), PeerPrivate, bits)->Unit(benchmark::kMicrosecond);
  }
  return bench::RunWithRatios(argc, argv);
}
