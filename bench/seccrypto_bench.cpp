// Public-key arithmetic and algorithms of the security library against
// OpenSSL's libcrypto, on the same inputs in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <random>

#include "bench/seccrypto_peer.h"
#include "bench/seccrypto_ratio.h"
#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/des.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/rc2.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/random.h"

namespace {

using ks::crypto::ScopedCMPInt;
using peer::Bytes;

void Set(CMPInt* a, const Bytes& b) { CMP_OctetStringToCMPInt(b.data(), static_cast<unsigned>(b.size()), a); }

// The first call generates both keys, whichever size is asked for, and later calls return the same
// objects. Our case and the peer's case therefore work on one key, and its generation stays
// outside the timed loops.
peer::Rsa& Key(int bits) {
  static peer::Rsa k1024(1024), k2048(2048);
  return bits == 1024 ? k1024 : k2048;
}

// Makes a repeatable operand smaller than n: the fixed seed yields the same bytes on each call
// with the same n, so both sides get the same input. Raw RSA needs a value below the modulus.
Bytes Below(const Bytes& n) {
  std::mt19937 gen(1);
  Bytes b(n.size());
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  // A smaller first byte settles the comparison whatever follows: if n starts with 0xc5, the
  // result starts with 0xc4. The exported modulus has no leading zero byte, so the subtraction
  // cannot wrap around.
  b[0] = static_cast<uint8_t>(n[0] - 1);
  return b;
}

// Times a plain exponentiation with the private exponent, which is about as long as the modulus,
// without using the prime factors. The conversions from bytes happen before the loop and are not
// measured.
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

// Times the private exponentiation from the prime factors and their reduced exponents alone, with
// no key record around it.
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

// Our key records from the peer's key.
struct OurKeys {
  // Declared first so that the arena exists before the constructor body allocates from it.
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYLowPrivateKey priv{};
  SECKEYLowPublicKey pub{};
  explicit OurKeys(const peer::RsaComponents& k) {
    // Copies a component into the arena, so the records do not point into the peer's vectors.
    auto item = [&](SECItem* it, const Bytes& v) {
      it->data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, v.size()));
      std::copy(v.begin(), v.end(), it->data);
      it->len = static_cast<unsigned>(v.size());
    };
    priv.arena = arena;
    priv.keyType = rsaKey;
    auto& r = priv.u.rsa;
    item(&r.modulus, k.n);
    // The braces make a vector of one zero byte, not an empty one, so the version is the integer 0
    // in one byte.
    item(&r.version, Bytes{0});
    item(&r.publicExponent, k.e);
    item(&r.privateExponent, k.d);
    item(&r.prime1, k.p);
    item(&r.prime2, k.q);
    item(&r.exponent1, k.dp);
    item(&r.exponent2, k.dq);
    item(&r.coefficient, k.qinv);
    pub.arena = arena;
    pub.keyType = rsaKey;
    item(&pub.u.rsa.modulus, k.n);
    item(&pub.u.rsa.publicExponent, k.e);
  }
  // Both records were allocated from the one arena, so a single free releases them; PR_TRUE has
  // the memory cleared first, as it held the private key.
  ~OurKeys() { PORT_FreeArena(arena, PR_TRUE); }
};

void OursRsaPrivate(benchmark::State& state, int bits) {
  const auto& k = Key(bits).components();
  OurKeys keys(k);
  Bytes in = Below(k.n), out(in.size());
  // The random generator is set up before the loop so that its start-up cost is not timed.
  RNG_RNGInit();
  for (auto _ : state) {
    if (RSA_PrivateKeyOp(&keys.priv, out.data(), in.data(), static_cast<unsigned>(in.size())) != SEC_SUCCESS) {
      state.SkipWithError("private operation failed");
      // SkipWithError does not leave a range-based loop by itself, so the break is needed.
      break;
    }
  }
}

void OursRsaPublic(benchmark::State& state, int bits) {
  const auto& k = Key(bits).components();
  OurKeys keys(k);
  Bytes in = Below(k.n), out(in.size());
  for (auto _ : state) RSA_PublicKeyOp(&keys.pub, out.data(), in.data(), static_cast<unsigned>(in.size()));
}

void PeerRsaPublic(benchmark::State& state, int bits) {
  auto& k = Key(bits);
  Bytes in = Below(k.components().n), out(in.size());
  for (auto _ : state) k.Public(in.data(), out.data(), in.size());
}

// Serves as the reference for both the bare CRT case and the full private operation.
void PeerPrivate(benchmark::State& state, int bits) {
  auto& k = Key(bits);
  Bytes in = Below(k.components().n), out(in.size());
  for (auto _ : state) k.Private(in.data(), out.data(), in.size());
}

}  // namespace

// Symmetric ciphers on 16 KiB records.
constexpr size_t kRecord = 16384;

// Bytes that depend only on n and the seed. The cipher cases use seed 1 for keys, 2 for input and
// 3 for IVs, so ours and the peer's encrypt the same data under the same key.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Must run after the timing loop, when the iteration count is final: 1000 iterations report
// 16,384,000 bytes.
void Throughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

// One context serves the whole loop, so key setup is not timed and the state simply runs on from
// record to record. The other symmetric cases are built the same way.
void OursRc4(benchmark::State& state) {
  Bytes key = Pattern(16, 1), in = Pattern(kRecord, 2), out(kRecord);
  RC4Context* cx = RC4_CreateContext(key.data(), 16);
  unsigned int len = 0;
  for (auto _ : state) RC4_Encrypt(cx, out.data(), &len, kRecord, in.data(), kRecord);
  RC4_DestroyContext(cx, PR_TRUE);
  Throughput(state);
}

template <int Mode>
void OursDes(benchmark::State& state) {
  // The mode is a template argument, so each instance is an ordinary benchmark function. It also
  // picks the key size: 24 bytes for three DES keys, 8 for one.
  const bool triple = Mode == DES_EDE3_CBC;
  Bytes key = Pattern(triple ? 24 : 8, 1), iv = Pattern(8, 3), in = Pattern(kRecord, 2), out(kRecord);
  DESContext* cx = DES_CreateContext(key.data(), iv.data(), Mode, PR_TRUE);
  unsigned int len = 0;
  for (auto _ : state) DES_Encrypt(cx, out.data(), &len, kRecord, in.data(), kRecord);
  DES_DestroyContext(cx, PR_TRUE);
  Throughput(state);
}

void OursRc2(benchmark::State& state) {
  Bytes key = Pattern(16, 1), iv = Pattern(8, 3), in = Pattern(kRecord, 2), out(kRecord);
  RC2Context* cx = RC2_CreateContext(key.data(), 16, iv.data(), RC2_CBC, 16);
  unsigned int len = 0;
  for (auto _ : state) RC2_Encrypt(cx, out.data(), &len, kRecord, in.data(), kRecord);
  RC2_DestroyContext(cx, PR_TRUE);
  Throughput(state);
}

// An empty IV tells the peer's cipher that there is none, as for RC4. The block ciphers here have
// 8-byte blocks, and 16384 is a multiple of 8, so no padding is needed.
void PeerCipher(benchmark::State& state, const char* name, size_t keyLen, bool hasIv) {
  Bytes key = Pattern(keyLen, 1), iv = hasIv ? Pattern(8, 3) : Bytes{}, in = Pattern(kRecord, 2), out(kRecord);
  peer::Cipher cipher(name, key, iv);
  for (auto _ : state) cipher.Encrypt(in.data(), out.data(), kRecord);
  Throughput(state);
}

// DSA-1024 (160-bit subprime) with fixed parameters made by the peer.
const char* const kDsaP =
    "8ad7e1cd0a8a96d8595db38ad2dabe444d3380f5a47dcb7502e8eaa56c6d8485f9874e872ca568842341c9d3532da0bfff20"
    "ab0cfc273dd54d1afde64491c2e45c975ef5b03ffe6dddc6dcda379b43a11b654c7f68db0a1fcdb785d69fcc59f2f28cba0b"
    "1a5feae05001a2268308ac9f2e89460914fa87af47a069e53642a275";
const char* const kDsaQ =
    "c615986d6d9ab85f460b77a48ca4f1d281e6d515";
const char* const kDsaG =
    "87935b80b96c837fa0a39001d8cc0f30aa80fe4709de5cc1dcd90fe2b3ffb6c3e65778d7a0cf17549343954b4c9b25f0f990"
    "7e314950b8d011f0dda0acc4e8aae946b20d7e7c1f4303c9ec977d40bbebef083ac6e282e3304cfb60604ed3f785d45fd46c"
    "e02ae88d48c626ed5a9688c436105a2675e77dcc86b92888a5473376";

// Collects the hex digits, skipping other characters, and turns each pair into a byte: "8ad7"
// gives 0x8a, 0xd7. An odd digit at the end is dropped.
Bytes FromHex(const char* h) {
  Bytes out;
  std::string digits;
  for (const char* c = h; *c; ++c) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(*c))) digits.push_back(*c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// One DSA key pair for both sides. Our library generates it from the fixed parameters and a fixed
// seed, and Y and X copy its two values out as bytes for the peer.
struct DsaKeys {
  Bytes p = FromHex(kDsaP), q = FromHex(kDsaQ), g = FromHex(kDsaG);
  SECKEYLowPublicKey* pub = nullptr;
  SECKEYLowPrivateKey* priv = nullptr;
  DsaKeys() {
    // The parameters only point into p, q and g, which are members initialised before this body
    // runs.
    SECKEYPQGParams params{nullptr, {0, p.data(), static_cast<unsigned>(p.size())},
                           {0, q.data(), static_cast<unsigned>(q.size())},
                           {0, g.data(), static_cast<unsigned>(g.size())}};
    DSAKeyGenContext* cx = DSA_CreateKeyGenContext(&params);
    Bytes seed = Pattern(20, 7);
    DSA_KeyGen(cx, &pub, &priv, seed.data());
    DSA_DestroyKeyGenContext(cx);
  }
  ~DsaKeys() {
    // The two keys have separate arenas; only the private one is cleared on release.
    PORT_FreeArena(pub->arena, PR_FALSE);
    PORT_FreeArena(priv->arena, PR_TRUE);
  }
  Bytes Y() const { return Bytes(pub->u.dsa.publicValue.data, pub->u.dsa.publicValue.data + pub->u.dsa.publicValue.len); }
  Bytes X() const {
    return Bytes(priv->u.dsa.privateValue.data, priv->u.dsa.privateValue.data + priv->u.dsa.privateValue.len);
  }
};

// Built on first use and shared by the four DSA cases, so key generation falls outside their
// loops.
DsaKeys& Dsa() {
  static DsaKeys keys;
  return keys;
}

// A signature as the token makes one: context, presign with fresh random
// bytes, sign.
void OursDsaSign(benchmark::State& state) {
  DsaKeys& k = Dsa();
  // The subprime has 20 bytes, hence 20 random bytes per signature and a raw signature of 40, two
  // values of 20.
  Bytes digest = Pattern(20, 8), sig(40), random(20);
  RNG_RNGInit();
  for (auto _ : state) {
    DSASignContext* cx = DSA_CreateSignContext(k.priv);
    // The per-signature secret has to be new each time, because two signatures made with the same
    // one reveal the private key. Drawing it is part of the measured cost.
    RNG_GenerateGlobalRandomBytes(random.data(), random.size());
    DSA_Presign(cx, random.data());
    unsigned int len = 0;
    DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 20);
    DSA_DestroySignContext(cx, PR_TRUE);
  }
}

// Signs once before the loop, with fixed random bytes so that the signature repeats from run to
// run, then times making a context, verifying and destroying it.
void OursDsaVerify(benchmark::State& state) {
  DsaKeys& k = Dsa();
  Bytes digest = Pattern(20, 8), sig(40), random = Pattern(20, 9);
  DSASignContext* scx = DSA_CreateSignContext(k.priv);
  DSA_Presign(scx, random.data());
  unsigned int len = 0;
  DSA_Sign(scx, sig.data(), &len, 40, digest.data(), 20);
  DSA_DestroySignContext(scx, PR_TRUE);
  for (auto _ : state) {
    DSAVerifyContext* cx = DSA_CreateVerifyContext(k.pub);
    if (DSA_Verify(cx, sig.data(), 40, digest.data(), 20) != SEC_SUCCESS) state.SkipWithError("verify failed");
    DSA_DestroyVerifyContext(cx, PR_TRUE);
  }
}

// The peer keeps one prepared context across iterations and draws the per-signature secret itself.
// DoNotOptimize keeps the unused result from being optimised away.
void PeerDsaSign(benchmark::State& state) {
  DsaKeys& k = Dsa();
  peer::Dsa dsa(k.p, k.q, k.g, k.Y(), k.X());
  Bytes digest = Pattern(20, 8);
  for (auto _ : state) benchmark::DoNotOptimize(dsa.Sign(digest));
}

void PeerDsaVerify(benchmark::State& state) {
  DsaKeys& k = Dsa();
  peer::Dsa dsa(k.p, k.q, k.g, k.Y(), k.X());
  Bytes digest = Pattern(20, 8);
  // The peer checks a signature of its own making, because it uses DER while ours is the raw 40
  // bytes.
  Bytes sig = dsa.Sign(digest);
  for (auto _ : state) {
    if (!dsa.Verify(digest, sig)) state.SkipWithError("verify failed");
  }
}

// Registers one case for us and for the peer.
void Pair(const std::string& what, void (*ours)(benchmark::State&, int), void (*theirs)(benchmark::State&, int),
          int bits) {
  // The ratio table matches cases by the text after the first slash, so both names must end alike:
  // "modexp1024" becomes "ours/modexp1024" and "openssl/modexp1024". The key size has to be part
  // of that text, since bits is not added to the name.
  std::string a = "ours/", b = "openssl/";
  a.append(what);
  b.append(what);
  // The reporter divides times as given in the registered unit, so both halves of a pair need the
  // same one.
  benchmark::RegisterBenchmark(a.c_str(), ours, bits)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(b.c_str(), theirs, bits)->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv) {
  Pair("modexp1024", OursModExp, PeerModExp, 1024);
  // The peer's half is its complete private operation, the same as in the next pair.
  Pair("crt_no_blinding1024", OursCrt, PeerPrivate, 1024);
  Pair("rsa1024_private", OursRsaPrivate, PeerPrivate, 1024);
  Pair("rsa1024_public", OursRsaPublic, PeerRsaPublic, 1024);
  Pair("modexp2048", OursModExp, PeerModExp, 2048);
  Pair("rsa2048_private", OursRsaPrivate, PeerPrivate, 2048);
  Pair("rsa2048_public", OursRsaPublic, PeerRsaPublic, 2048);
  // The symmetric cases keep the default unit, nanoseconds, on both sides. The arguments after the
  // peer's function are passed on to it at each run.
  benchmark::RegisterBenchmark("ours/rc4_16k", OursRc4);
  benchmark::RegisterBenchmark("openssl/rc4_16k", PeerCipher, "RC4", 16, false);
  benchmark::RegisterBenchmark("ours/des_cbc_16k", OursDes<DES_CBC>);
  benchmark::RegisterBenchmark("openssl/des_cbc_16k", PeerCipher, "DES-CBC", 8, true);
  benchmark::RegisterBenchmark("ours/des_ede3_cbc_16k", OursDes<DES_EDE3_CBC>);
  benchmark::RegisterBenchmark("openssl/des_ede3_cbc_16k", PeerCipher, "DES-EDE3-CBC", 24, true);
  benchmark::RegisterBenchmark("ours/rc2_cbc_16k", OursRc2);
  benchmark::RegisterBenchmark("openssl/rc2_cbc_16k", PeerCipher, "RC2-CBC", 16, true);
  benchmark::RegisterBenchmark("ours/dsa1024_sign", OursDsaSign)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("openssl/dsa1024_sign", PeerDsaSign)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ours/dsa1024_verify", OursDsaVerify)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("openssl/dsa1024_verify", PeerDsaVerify)->Unit(benchmark::kMicrosecond);
  // Registration has to be finished by now, since this call runs the benchmarks and prints the
  // ratios.
  return bench::RunWithRatios(argc, argv);
}
