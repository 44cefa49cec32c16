// The SSL 3.0 server's RSA key exchange with a well-formed block and with a
// bad one (PKCS #1 block type 0x17 in place of 2), in one run: the token's
// unwrap alone (PK11_PubUnwrapSymKey) and the server's whole handling of a
// ClientKeyExchange body (ssl3_HandleRSAClientKeyExchange, which also builds
// the pending keys). The two blocks take turns call by call; each benchmark
// prints the median time of a good and of a bad block (good_us, bad_us) and
// their ratio on the wall clock (good/bad) and on the thread's CPU clock
// (good/bad_cpu). A server that is no padding oracle takes as long for
// either block: the ratios must be 1.0 within noise (a bad block that costs
// a second private-key operation shows about 0.5).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A server key on the internal token and two blocks encrypted under it.
struct Server {
  explicit Server(int bits) {
    key = SECKEY_CreateRSAPrivateKey(bits, &pub, nullptr);
    if (key == nullptr) std::abort();
    good = Encrypt(Block(2));
    bad = Encrypt(Block(0x17));
  }
  // 00, the type, non-zero padding, 00, a 48-byte pre-master secret (3.0).
  Bytes Block(unsigned char type) const {
    const size_t k = pub->u.rsa.modulus.len - (pub->u.rsa.modulus.data[0] == 0 ? 1 : 0);
    Bytes b(k);
    b[0] = 0;
    b[1] = type;
    for (size_t i = 2; i < k - 49; ++i) b[i] = static_cast<unsigned char>(1 + (i * 37) % 255);
    b[k - 49] = 0;
    for (size_t i = k - 48; i < k; ++i) b[i] = static_cast<unsigned char>(i);
    b[k - 48] = 3;
    b[k - 47] = 0;
    return b;
  }
  // The raw RSA power m^e mod n.
  Bytes Encrypt(const Bytes& m) const {
    BN_CTX* cx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(pub->u.rsa.modulus.data, static_cast<int>(pub->u.rsa.modulus.len), nullptr);
    BIGNUM* e = BN_bin2bn(pub->u.rsa.publicExponent.data, static_cast<int>(pub->u.rsa.publicExponent.len), nullptr);
    BIGNUM* v = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
    BN_mod_exp(v, v, e, n, cx);
    Bytes out(m.size());
    BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
    BN_free(n);
    BN_free(e);
    BN_free(v);
    BN_CTX_free(cx);
    return out;
  }
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* key = nullptr;
  Bytes good, bad;
};

struct Tokens {
  Tokens() {
    char tmpl[] = "/tmp/ssl3_kex_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (SECMOD_init((dir + "/secmod.db").c_str()) != SEC_SUCCESS) std::abort();
  }
  ~Tokens() {
    SECMOD_Shutdown();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  std::string dir;
};

Server& ServerKey(int bits) {
  static Tokens tokens;
  static std::map<int, Server*> servers;
  Server*& s = servers[bits];
  if (s == nullptr) s = new Server(bits);
  return *s;
}

// Good and bad blocks take turns, call by call, so that whatever else the
// machine does falls on both alike; each call is timed on the wall clock
// and on the thread's CPU clock, and the medians give the ratios.
class Pairs {
 public:
  template <typename Call>
  void Time(bool good, Call call) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    call();
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    (good ? goodWall_ : badWall_).push_back(wall);
    (good ? goodCpu_ : badCpu_).push_back(cpu);
  }
  void Report(benchmark::State& state) {
    state.counters["good_us"] = Median(&goodWall_) * 1e6;
    state.counters["bad_us"] = Median(&badWall_) * 1e6;
    state.counters["good/bad"] = Median(&goodWall_) / Median(&badWall_);
    state.counters["good/bad_cpu"] = Median(&goodCpu_) / Median(&badCpu_);
  }

 private:
  static double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double Median(std::vector<double>* v) {
    std::sort(v->begin(), v->end());
    return v->empty() ? 0 : (*v)[v->size() / 2];
  }
  std::vector<double> goodWall_, badWall_, goodCpu_, badCpu_;
};

void Unwrap(benchmark::State& state, int bits) {
  Server& s = ServerKey(bits);
  Pairs pairs;
  for (auto _ : state) {
    for (bool good : {true, false}) {
      Bytes& block = good ? s.good : s.bad;
      SECItem item{0, block.data(), static_cast<unsigned>(block.size())};
      PK11SymKey* pms = nullptr;
      pairs.Time(good, [&] { pms = PK11_PubUnwrapSymKey(s.key, &item, CKM_SSL3_MASTER_KEY_DERIVE, CKA_DERIVE, 0); });
      if ((pms != nullptr) != good) std::abort();
      PK11_FreeSymKey(pms);
    }
  }
  pairs.Report(state);
}

// A server socket record with an SSL 3.0 state on suite 0x000A (triple DES,
// SHA-1), whose pending spec is made afresh for each key exchange.
void KeyExchange(benchmark::State& state, int bits) {
  Server& s = ServerKey(bits);
  sslSocket ss{};
  sslSecurityInfo sec{};
  ss.sec = &sec;
  sec.isServer = PR_TRUE;
  if (ssl3_InitState(&ss) != SEC_SUCCESS) std::abort();
  SSL3State* ssl3 = ss.ssl3;
  for (unsigned i = 0; i < SSL3_RANDOM_LENGTH; ++i) {
    ssl3->client_random[i] = static_cast<unsigned char>(i);
    ssl3->server_random[i] = static_cast<unsigned char>(0xA0 + i);
  }
  ssl3->cipher_suite = 0x000A;
  Pairs pairs;
  for (auto _ : state) {
    for (bool good : {true, false}) {
      const Bytes& block = good ? s.good : s.bad;
      if (ssl3_SetupPendingCipherSpec(&ss, ssl3) != SEC_SUCCESS) std::abort();
      SECStatus rv = SEC_FAILURE;
      pairs.Time(good, [&] {
        rv = ssl3_HandleRSAClientKeyExchange(&ss, block.data(), static_cast<unsigned>(block.size()), s.key);
      });
      if (rv != SEC_SUCCESS) std::abort();
      ssl3_DestroyCipherSpec(ssl3->prSpec);
    }
  }
  pairs.Report(state);
  ssl3_DestroySSL3Info(ssl3);
  ss.ssl3 = nullptr;
}

BENCHMARK_CAPTURE(Unwrap, r1024, 1024)->Name("RSA-1024 PK11_PubUnwrapSymKey, good and bad");
BENCHMARK_CAPTURE(Unwrap, r2048, 2048)->Name("RSA-2048 PK11_PubUnwrapSymKey, good and bad");
BENCHMARK_CAPTURE(KeyExchange, r1024, 1024)->Name("RSA-1024 ClientKeyExchange, good and bad");
BENCHMARK_CAPTURE(KeyExchange, r2048, 2048)->Name("RSA-2048 ClientKeyExchange, good and bad");

}  // namespace

BENCHMARK_MAIN();
