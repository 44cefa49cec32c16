// Signature verification and token-backed digests against their peers in
// one run: VFY_VerifyData with an RSA-1024 key and SHA-1 over 1 KiB (the
// per-certificate cost of a client-authenticated handshake) against
// OpenSSL's EVP_DigestVerify; SHA-1 and MD5 through SECHashObjects (the
// digest on the built-in token) against SECRawHashObjects and OpenSSL on
// 64 bytes, 1 KiB and 16 KiB. Prints each ratio (above 1: we are faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/sechash_peer.h"
#include "security/lib/hash/hash_objects.h"
#include "security/lib/key/signatures.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the parameter as big-endian bytes with no leading zero, so an exponent of 65537 comes
// out as 01 00 01. Because bn starts null, EVP_PKEY_get_bn_param allocates the number, and it has
// to be freed here.
Bytes BigNum(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The module list over a private directory, an RSA-1024 key, 1 KiB of data
// and OpenSSL's SHA-1 signature over it.
struct Setup {
  Setup() {
    // mkdtemp replaces the X's in place, so the template must be a writable array, and dir can be
    // taken from it only after the call.
    char tmpl[] = "/tmp/signatures_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr || SECMOD_init((std::string(tmpl) + "/secmod.db").c_str()) != SEC_SUCCESS) {
      std::abort();
    }
    dir = tmpl;
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    data.resize(1024);
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key);
    // With no buffer this call only reports the largest signature size, 128 bytes for a 1024-bit
    // key; the second call signs into a buffer of that size.
    EVP_DigestSign(md, nullptr, &len, data.data(), data.size());
    signature.resize(len);
    EVP_DigestSign(md, signature.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(md);
    // The arena holds the key structure and both of its numbers, so they share one lifetime.
    PLArenaPool* arena = PORT_NewArena(2048);
    pub = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
    pub->arena = arena;
    pub->keyType = rsaKey;
    Bytes n = BigNum(key, OSSL_PKEY_PARAM_RSA_N), e = BigNum(key, OSSL_PKEY_PARAM_RSA_E);
    // These items only borrow the bytes of n and e, which end with the constructor; the copies
    // made in the arena are what pub keeps.
    SECItem ni{0, n.data(), static_cast<unsigned>(n.size())}, ei{0, e.data(), static_cast<unsigned>(e.size())};
    SECITEM_CopyItem(arena, &pub->u.rsa.modulus, &ni);
    SECITEM_CopyItem(arena, &pub->u.rsa.publicExponent, &ei);
  }
  // The module list's directory goes with it.
  void Remove() {
    // The shutdown comes first, so that the module list is out of use before its files are
    // deleted.
    SECMOD_Shutdown();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  EVP_PKEY* key = nullptr;
  SECKEYPublicKey* pub = nullptr;
  Bytes data, signature;
};

// Built on the first call and never deleted, so no destructor runs at exit; main tears it down
// through Remove. The benchmarks that need it call this before their loop, which keeps key
// generation and signing out of the timings.
Setup& S() {
  static Setup* s = new Setup;
  return *s;
}

void OursVerify(benchmark::State& state) {
  Setup& s = S();
  SECItem sig{0, s.signature.data(), static_cast<unsigned>(s.signature.size())};
  for (auto _ : state) {
    // The data goes in unhashed, so each iteration times SHA-1 over the 1024 bytes as well as the
    // RSA public-key operation, the same work as in PeerVerify.
    if (VFY_VerifyData(s.data.data(), static_cast<int>(s.data.size()), s.pub, &sig,
                       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, nullptr) != SEC_SUCCESS) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}

void PeerVerify(benchmark::State& state) {
  Setup& s = S();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (auto _ : state) {
    // The init belongs inside the loop: EVP_DigestVerify finishes the operation, and
    // VFY_VerifyData is likewise handed its key and algorithm on every call.
    EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, s.key);
    // Only 1 means a good signature; 0 is a mismatch and a negative value another error, so the
    // result can't be tested as a plain boolean.
    if (EVP_DigestVerify(md, s.signature.data(), s.signature.size(), s.data.data(), s.data.size()) != 1) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  EVP_MD_CTX_free(md);
}

// One whole digest per iteration through a hash object row.
void Objects(benchmark::State& state, const SECHashObject* table, SECHashType type) {
  // Called for its effect alone: the token-backed rows need the module list that Setup
  // initialises.
  S();
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  // Room for either digest, 20 bytes for SHA-1 and 16 for MD5; end is given this size as its
  // limit.
  unsigned char out[32];
  unsigned len = 0;
  const SECHashObject& h = table[type];
  for (auto _ : state) {
    void* cx = h.create();
    if (cx == nullptr) {
      state.SkipWithError("no context");
      break;
    }
    h.begin(cx);
    h.update(cx, data.data(), static_cast<unsigned>(data.size()));
    h.end(cx, out, &len, sizeof out);
    // PR_TRUE asks for the context itself to be freed and not just its contents, which matters
    // because every iteration creates another.
    h.destroy(cx, PR_TRUE);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One digest per iteration on a hash object made once (begin, update, end).
void Kept(benchmark::State& state, const SECHashObject* table, SECHashType type) {
  S();
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  unsigned char out[32];
  unsigned len = 0;
  const SECHashObject& h = table[type];
  void* cx = h.create();
  if (cx == nullptr) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    // end closes the digest, so each round must start with begin before the same context takes
    // data again.
    h.begin(cx);
    h.update(cx, data.data(), static_cast<unsigned>(data.size()));
    if (h.end(cx, out, &len, sizeof out) != SEC_SUCCESS) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // Also reached after a failed digest, since the loop is left with break and not with return.
  h.destroy(cx, PR_TRUE);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL's side: a context kept (init, update, final), or one made and
// freed per digest.
void Peer(benchmark::State& state, const char* algorithm, bool newContext) {
  // The same fill byte and sizes as in Objects and Kept, so both sides hash identical input.
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  unsigned char out[32];
  for (auto _ : state) {
    if (newContext) {
      sechash_peer::DigestNewContext(algorithm, data.data(), data.size(), out);
    } else {
      sechash_peer::Digest(algorithm, data.data(), data.size(), out);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Collects the fastest time of each run and prints the ratios.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as a mean or a standard deviation are not single timings, and a run
      // stopped by SkipWithError has no usable time.
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      const std::string name = run.benchmark_name();
      const double t = run.GetAdjustedRealTime();
      auto it = times_.find(name);
      // Repetitions report under the same name, and the smallest time stays: 410, 402 and 407
      // leave 402.
      if (it == times_.end() || t < it->second) times_[name] = t;
    }
  }
  void Print() const {
    std::printf(
        "\nA digest per iteration. made: a context made and destroyed per digest on both sides (ours\n"
        "create, begin, update, end, destroy of a token-backed hash object; OpenSSL's one-shot\n"
        "EVP_Digest: EVP_MD_CTX_new, init, update, final, free). kept: one context for every digest\n"
        "(ours begin, update, end; OpenSSL's init, update, final). raw: our hash objects without the\n"
        "token, made per digest.\n");
    std::printf("%-34s %10s %10s %10s %10s %10s %9s %9s %9s\n", "case", "made", "kept", "raw", "ossl made",
                "ossl kept", "vs raw", "made", "kept");
    for (const char* alg : {"SHA1", "MD5"}) {
      for (int size : {64, 1024, 16384}) {
        // Must match the registered name followed by its Arg: "token-made/" and "SHA1/1024" find
        // the run of "token-made/SHA1" with Arg(1024).
        const std::string suffix = std::string(alg) + "/" + std::to_string(size);
        const double made = Get("token-made/" + suffix), kept = Get("token-kept/" + suffix);
        const double raw = Get("raw/" + suffix);
        const double peerMade = Get("openssl-made/" + suffix), peerKept = Get("openssl-kept/" + suffix);
        // Each ratio has our time as the divisor: raw 300 ns against made 400 ns prints 0.75x, the
        // token path being slower.
        std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %10.1f %8.2fx %8.2fx %8.2fx\n", suffix.c_str(), made, kept,
                    raw, peerMade, peerKept, raw / made, peerMade / made, peerKept / kept);
      }
    }
    const double ours = Get("ours/VFY_VerifyData RSA-1024 SHA-1 1KiB");
    const double peer = Get("openssl/VFY_VerifyData RSA-1024 SHA-1 1KiB");
    std::printf("\nVFY_VerifyData RSA-1024 SHA-1 1KiB: ours %.1f, OpenSSL's EVP_DigestVerify %.1f, %.2fx\n", ours, peer,
                peer / ours);
    std::printf("(times per iteration in ns; ratio = the other side's time / ours)\n");
  }

 private:
  // A benchmark that was filtered out or failed has no entry and reads as 0, so a ratio divided by
  // it prints inf or nan.
  double Get(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

// Print looks these names up as exact strings, so a change here has to be made there too.
BENCHMARK(OursVerify)->Name("ours/VFY_VerifyData RSA-1024 SHA-1 1KiB");
BENCHMARK(PeerVerify)->Name("openssl/VFY_VerifyData RSA-1024 SHA-1 1KiB");
// The second macro argument is only a label, which Name replaces; the arguments after it go to the
// function, and each Arg becomes state.range(0).
BENCHMARK_CAPTURE(Objects, tsha1, SECHashObjects, SEC_HASH_SHA1)->Name("token-made/SHA1")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Kept, ksha1, SECHashObjects, SEC_HASH_SHA1)->Name("token-kept/SHA1")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Objects, rsha1, SECRawHashObjects, SEC_HASH_SHA1)->Name("raw/SHA1")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Peer, pmsha1, "SHA1", true)->Name("openssl-made/SHA1")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Peer, pksha1, "SHA1", false)->Name("openssl-kept/SHA1")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Objects, tmd5, SECHashObjects, SEC_HASH_MD5)->Name("token-made/MD5")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Kept, kmd5, SECHashObjects, SEC_HASH_MD5)->Name("token-kept/MD5")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Objects, rmd5, SECRawHashObjects, SEC_HASH_MD5)->Name("raw/MD5")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Peer, pmmd5, "MD5", true)->Name("openssl-made/MD5")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK_CAPTURE(Peer, pkmd5, "MD5", false)->Name("openssl-kept/MD5")->Arg(64)->Arg(1024)->Arg(16384);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  // If a filter left only Peer benchmarks, which never call S(), this call first builds the Setup
  // and then removes its directory.
  S().Remove();
  return 0;
}
