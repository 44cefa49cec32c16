// The servers' RSA key exchange with well-formed blocks and with bad ones
// (PKCS #1 block type 0x17 in place of 2), in one run: the token's unwrap
// alone (PK11_PubUnwrapSymKey), the SSL 3.0 server's whole handling of a
// ClientKeyExchange body (ssl3_HandleRSAClientKeyExchange, which also
// builds the pending keys) and the SSL 2.0 server's of a CLIENT-MASTER-KEY
// (ssl2_ServerSetupSessionCypher, which also makes the connection's
// ciphers). Every call gets a block made afresh (random padding, random
// secret), encrypted with libcrypto outside the timed part. Calls go in
// rounds of three, a good block (A), another good block (B) and a bad one,
// whose order turns from round to round, so that each kind takes each
// place as often and whatever else the machine does falls on all alike.
// Each benchmark prints the median time of A and of a bad block (good_us,
// bad_us), their ratio on the wall clock and on the thread's CPU clock
// (good/bad, good/bad_cpu), and beside it the ratio of A to B (good/good,
// good/good_cpu): two streams of the same block kind, the null that shows
// how far the ratio moves with nothing to find. A server that is no
// padding oracle gives good/bad as close to 1.0 as good/good is (a bad
// block that costs a second private-key operation shows about 0.5).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl2_handshake.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A server key on the internal token, and blocks encrypted under it.
struct Server {
  explicit Server(int bits) {
    key = SECKEY_CreateRSAPrivateKey(bits, &pub, nullptr);
    if (key == nullptr) std::abort();
    k = pub->u.rsa.modulus.len - (pub->u.rsa.modulus.data[0] == 0 ? 1 : 0);
  }
  // A fresh block of the given type: 00, the type, random non-zero
  // padding, 00, then `secret`; encrypted raw (m^e mod n).
  Bytes Block(unsigned char type, const Bytes& secret) const {
    Bytes b(k);
    b[1] = type;
    const size_t separator = k - secret.size() - 1;
    if (RAND_bytes(b.data() + 2, static_cast<int>(separator - 2)) != 1) std::abort();
    for (size_t i = 2; i < separator; ++i) b[i] = b[i] == 0 ? 0x5A : b[i];
    std::copy(secret.begin(), secret.end(), b.begin() + static_cast<long>(separator) + 1);
    return Encrypt(b);
  }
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
  size_t k = 0;
};

Bytes Random(size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) std::abort();
  return b;
}

// An SSL 3.0 pre-master secret: the version, then 46 random bytes.
Bytes PreMaster() {
  Bytes s = Random(SSL3_MASTER_SECRET_LENGTH);
  s[0] = 3;
  s[1] = 0;
  return s;
}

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

// The three kinds of call in a round.
enum Kind { kGoodA, kGoodB, kBad };

// Rounds of three calls, their order turning; each call is timed on the
// wall clock and on the thread's CPU clock, and the medians give the
// ratios. `make` gives the input of a call of a kind (not timed), `call`
// runs it, `check` (not timed) makes sure the call did what its kind asks.
class Rounds {
 public:
  template <typename Make, typename Call, typename Check>
  void Run(benchmark::State& state, Make make, Call call, Check check) {
    unsigned round = 0;
    for (auto _ : state) {
      for (unsigned place = 0; place < 3; ++place) {
        const Kind kind = static_cast<Kind>((round + place) % 3);
        auto input = make(kind);
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds();
        call(input);
        const double cpu = CpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        check(input, kind);
        wall_[kind].push_back(wall);
        cpu_[kind].push_back(cpu);
      }
      ++round;
    }
    state.counters["good_us"] = Median(&wall_[kGoodA]) * 1e6;
    state.counters["bad_us"] = Median(&wall_[kBad]) * 1e6;
    state.counters["good/bad"] = Median(&wall_[kGoodA]) / Median(&wall_[kBad]);
    state.counters["good/good"] = Median(&wall_[kGoodA]) / Median(&wall_[kGoodB]);
    state.counters["good/bad_cpu"] = Median(&cpu_[kGoodA]) / Median(&cpu_[kBad]);
    state.counters["good/good_cpu"] = Median(&cpu_[kGoodA]) / Median(&cpu_[kGoodB]);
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
  std::array<std::vector<double>, 3> wall_, cpu_;
};

void Unwrap(benchmark::State& state, int bits) {
  Server& s = ServerKey(bits);
  struct Input {
    Bytes block;
    PK11SymKey* pms;
  };
  Rounds rounds;
  rounds.Run(
      state, [&](Kind kind) { return Input{s.Block(kind == kBad ? 0x17 : 2, PreMaster()), nullptr}; },
      [&](Input& in) {
        SECItem item{0, in.block.data(), static_cast<unsigned>(in.block.size())};
        in.pms = PK11_PubUnwrapSymKey(s.key, &item, CKM_SSL3_MASTER_KEY_DERIVE, CKA_DERIVE, 0);
      },
      [](Input& in, Kind kind) {
        if ((in.pms != nullptr) != (kind != kBad)) std::abort();
        PK11_FreeSymKey(in.pms);
      });
}

// A server socket record with an SSL 3.0 state on suite 0x000A (triple DES,
// SHA-1), whose pending spec is made afresh for each key exchange. A bad
// block is taken as a good one is (its secret random): the server answers
// both alike.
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
  struct Input {
    Bytes block;
    SECStatus rv;
  };
  Rounds rounds;
  rounds.Run(
      state,
      [&](Kind kind) {
        if (ssl3_SetupPendingCipherSpec(&ss, ssl3) != SEC_SUCCESS) std::abort();
        return Input{s.Block(kind == kBad ? 0x17 : 2, PreMaster()), SEC_FAILURE};
      },
      [&](Input& in) {
        in.rv = ssl3_HandleRSAClientKeyExchange(&ss, in.block.data(), static_cast<unsigned>(in.block.size()), s.key);
      },
      [&](Input& in, Kind) {
        if (in.rv != SEC_SUCCESS) std::abort();
        ssl3_DestroyCipherSpec(ssl3->prSpec);
      });
  ssl3_DestroySSL3Info(ssl3);
  ss.ssl3 = nullptr;
}

// A server socket record between CLIENT-HELLO and CLIENT-MASTER-KEY, with
// SSL 3.0 enabled beside SSL 2.0 (so the rollback mark is looked for) and
// kind 7 (triple DES, a 24-byte secret, an 8-byte key argument) offered;
// each CLIENT-MASTER-KEY gets a session of its own. The server makes the
// connection's ciphers from the master key every time, good block or not;
// the session's master key must be the block's secret for a good block
// and another one for a bad block.
void MasterKey(benchmark::State& state, int bits) {
  Server& s = ServerKey(bits);
  ssl_ResetCipherPolicyForTesting();
  SSL_SetPolicy(0xFF07, SSL_ALLOWED);
  sslSocket ss{};
  if (ssl_CreateSecurityInfo(&ss) != SEC_SUCCESS) std::abort();
  ss.sec->isServer = PR_TRUE;
  ss.enableSSL2 = 1;
  ss.enableSSL3 = 1;
  ss.serverKey[SSL_KEA_RSA] = s.key;
  sslConnectInfo* ci = &ss.sec->ci;
  const unsigned char kind[3] = {7, 0, 0xC0};
  std::memcpy(ci->offeredKinds, kind, sizeof kind);
  ci->offeredKindsLen = sizeof kind;
  struct Input {
    Bytes secret, block, keyArg;
    int rv;
  };
  Rounds rounds;
  rounds.Run(
      state,
      [&](Kind k) {
        if (ci->sid != nullptr) ssl_FreeSID(ci->sid);
        ci->sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
        if (ci->sid == nullptr) std::abort();
        Bytes secret = Random(24);
        Bytes block = s.Block(k == kBad ? 0x17 : 2, secret);
        return Input{std::move(secret), std::move(block), Random(8), -1};
      },
      [&](Input& in) {
        ssl2ClientMasterKey cmk{};
        cmk.kind = 7;
        cmk.keyBits = 192;
        cmk.encryptedKey = {in.block.data(), static_cast<unsigned>(in.block.size())};
        cmk.keyArg = {in.keyArg.data(), static_cast<unsigned>(in.keyArg.size())};
        in.rv = ssl2_ServerSetupSessionCypher(&ss, cmk);
      },
      [&](Input& in, Kind kind) {
        const SECItem& master = ci->sid->u.ssl2.masterKey;
        const bool taken = master.len == 24 && std::memcmp(master.data, in.secret.data(), 24) == 0;
        if (in.rv != 0 || taken != (kind != kBad)) std::abort();
      });
  ss.serverKey[SSL_KEA_RSA] = nullptr;
  ssl_DestroySecurityInfo(ss.sec);
  ss.sec = nullptr;
  ssl_DestroyGather(ss.gather);
  ss.gather = nullptr;
  ssl_ResetCipherPolicyForTesting();
}

BENCHMARK_CAPTURE(Unwrap, r1024, 1024)->Name("RSA-1024 PK11_PubUnwrapSymKey, good and bad");
BENCHMARK_CAPTURE(Unwrap, r2048, 2048)->Name("RSA-2048 PK11_PubUnwrapSymKey, good and bad");
BENCHMARK_CAPTURE(KeyExchange, r1024, 1024)->Name("RSA-1024 SSL 3.0 ClientKeyExchange, good and bad");
BENCHMARK_CAPTURE(KeyExchange, r2048, 2048)->Name("RSA-2048 SSL 3.0 ClientKeyExchange, good and bad");
BENCHMARK_CAPTURE(MasterKey, r1024, 1024)->Name("RSA-1024 SSL 2.0 CLIENT-MASTER-KEY, good and bad");
BENCHMARK_CAPTURE(MasterKey, r2048, 2048)->Name("RSA-2048 SSL 2.0 CLIENT-MASTER-KEY, good and bad");

}  // namespace

BENCHMARK_MAIN();
