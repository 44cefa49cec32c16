// The SSL 3.0 server's RSA key exchange with a well-formed block and with a
// bad one (PKCS #1 block type 0x17 in place of 2), in one run: the token's
// unwrap alone (PK11_PubUnwrapSymKey) and the server's whole handling of a
// ClientKeyExchange body (ssl3_HandleRSAClientKeyExchange, which also builds
// the pending keys). A server that is no padding oracle takes as long for
// either block: the printed good/bad time ratio must be 1.0 within noise.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so that both blocks are measured over the same period; the fastest
// repetition of each counts.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/seccrypto_ratio.h"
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

void Unwrap(benchmark::State& state, int bits, bool good) {
  Server& s = ServerKey(bits);
  Bytes block = good ? s.good : s.bad;
  SECItem item{0, block.data(), static_cast<unsigned>(block.size())};
  for (auto _ : state) {
    PK11SymKey* pms = PK11_PubUnwrapSymKey(s.key, &item, CKM_SSL3_MASTER_KEY_DERIVE, CKA_DERIVE, 0);
    if ((pms != nullptr) != good) std::abort();
    PK11_FreeSymKey(pms);
  }
}

// A server socket record with an SSL 3.0 state on suite 0x000A (triple DES,
// SHA-1), whose pending spec is made afresh for each key exchange.
void KeyExchange(benchmark::State& state, int bits, bool good) {
  Server& s = ServerKey(bits);
  Bytes block = good ? s.good : s.bad;
  sslSocket ss{};
  sslSecurityInfo sec{};
  ss.sec = &sec;
  sec.isServer = PR_TRUE;
  if (ssl3_InitState(&ss) != SEC_SUCCESS) std::abort();
  SSL3State* ssl3 = ss.ssl3;
  for (int i = 0; i < SSL3_RANDOM_LENGTH; ++i) {
    ssl3->client_random[i] = static_cast<unsigned char>(i);
    ssl3->server_random[i] = static_cast<unsigned char>(0xA0 + i);
  }
  ssl3->cipher_suite = 0x000A;
  for (auto _ : state) {
    if (ssl3_SetupPendingCipherSpec(&ss, ssl3) != SEC_SUCCESS) std::abort();
    if (ssl3_HandleRSAClientKeyExchange(&ss, block.data(), static_cast<unsigned>(block.size()), s.key) !=
        SEC_SUCCESS) {
      std::abort();
    }
    ssl3_DestroyCipherSpec(ssl3->prSpec);
  }
  ssl3_DestroySSL3Info(ssl3);
  ss.ssl3 = nullptr;
}

BENCHMARK_CAPTURE(Unwrap, g1024, 1024, true)->Name("good/RSA-1024 PK11_PubUnwrapSymKey");
BENCHMARK_CAPTURE(Unwrap, b1024, 1024, false)->Name("bad/RSA-1024 PK11_PubUnwrapSymKey");
BENCHMARK_CAPTURE(Unwrap, g2048, 2048, true)->Name("good/RSA-2048 PK11_PubUnwrapSymKey");
BENCHMARK_CAPTURE(Unwrap, b2048, 2048, false)->Name("bad/RSA-2048 PK11_PubUnwrapSymKey");
BENCHMARK_CAPTURE(KeyExchange, g1024, 1024, true)->Name("good/RSA-1024 ClientKeyExchange");
BENCHMARK_CAPTURE(KeyExchange, b1024, 1024, false)->Name("bad/RSA-1024 ClientKeyExchange");
BENCHMARK_CAPTURE(KeyExchange, g2048, 2048, true)->Name("good/RSA-2048 ClientKeyExchange");
BENCHMARK_CAPTURE(KeyExchange, b2048, 2048, false)->Name("bad/RSA-2048 ClientKeyExchange");

}  // namespace

// The ratio column is good time / bad time.
int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, "bad", "good"); }
