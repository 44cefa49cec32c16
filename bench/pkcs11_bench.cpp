// The built-in token, driven through its function table, against OpenSSL's
// EVP on the same inputs in one run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/seccrypto_ratio.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/util/item.h"

namespace {

using Bytes = std::vector<unsigned char>;
// A multiple of the 8-byte DES block (2048 blocks), so an update leaves no partial block behind.
constexpr size_t kBulk = 16 * 1024;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The process-wide setup shared by the benchmarks: OpenSSL's providers, the scratch key database
// and one open session on slot 1. Any failure in the token's setup aborts, since no figure would
// mean anything after it.
struct Token {
  Token() {
    // RC4 and single DES live in OpenSSL's legacy provider. Loading any provider explicitly stops
    // the default one from being loaded by itself, so it has to be named as well.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    // A key database with a password, the token's slot 2 store, in a
    // scratch directory removed at exit.
    char tmpl[] = "/tmp/pkcs11_bench.XXXXXX";
    // mkdtemp writes the final name over the X's, which is why tmpl is an array and not a pointer
    // to a literal.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    db = SECKEY_OpenKeyDBFilename((dir + "/key3.db").c_str(), PR_FALSE);
    if (db == nullptr) std::abort();
    // The password is hashed with the database's own salt. The same word, "bench", is the PIN that
    // the slot 2 logins below pass to C_Login.
    SECItem* pw = SECKEY_HashPassword("bench", db->global_salt);
    if (SECKEY_SetKeyDBPassword(db, pw) != SEC_SUCCESS) std::abort();
    SECITEM_ZfreeItem(pw, PR_TRUE);
    SECKEY_SetDefaultKeyDB(db);
    if (KSC_GetFunctionList(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK ||
        fl->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      std::abort();
    }
  }
  // Makes a secret key on the slot 1 session. The template has no CKA_TOKEN, so the key is a
  // session object, and callers destroy it when done. Allowing both encryption and signing lets
  // the ciphers and HMAC share this one helper.
  CK_OBJECT_HANDLE Secret(CK_KEY_TYPE type, Bytes& value) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, value.data(), value.size()}, {CKA_ENCRYPT, &yes, 1},
                        {CKA_SIGN, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    if (fl->C_CreateObject(s, t, 5, &h) != CKR_OK) std::abort();
    return h;
  }
  // Runs at process exit, because the only instance is the static in T().
  ~Token() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  CK_FUNCTION_LIST_PTR fl = nullptr;
  CK_SESSION_HANDLE s = 0;
  KeyDbHandle* db = nullptr;
  std::string dir;
};

// Built on the first call, so the setup cost falls before a timed loop and not inside it.
// Initialization of a function's static is thread-safe, which the four-thread attribute benchmark
// needs.
Token& T() {
  static Token t;
  return t;
}

// One cipher described for both sides: mech and keyType for the token, ossl for EVP's name of the
// same algorithm. With iv false, as for the stream cipher RC4, no initialization vector is passed.
struct CipherCase {
  CK_MECHANISM_TYPE mech;
  CK_KEY_TYPE keyType;
  size_t keyLen;
  const char* ossl;
  bool iv;
};

// Times C_EncryptUpdate alone: key creation, init and final lie outside the loop. All passes
// belong to one long operation, so in CBC mode each buffer is chained to the last block of the one
// before.
void OursCipher(benchmark::State& state, CipherCase c) {
  Token& t = T();
  Bytes key = Random(c.keyLen), iv = Random(8), in = Random(kBulk), out(kBulk);
  const CK_OBJECT_HANDLE k = t.Secret(c.keyType, key);
  CK_MECHANISM m{c.mech, c.iv ? iv.data() : nullptr, c.iv ? 8UL : 0UL};
  if (t.fl->C_EncryptInit(t.s, &m, k) != CKR_OK) std::abort();
  for (auto _ : state) {
    // n carries the buffer's capacity in and the number of bytes written out, so it is set again
    // on every pass.
    CK_ULONG n = out.size();
    t.fl->C_EncryptUpdate(t.s, in.data(), in.size(), out.data(), &n);
  }
  CK_ULONG n = out.size();
  // Ends the operation. The session is shared, and while an encryption is still active on it the
  // next C_EncryptInit would be refused.
  t.fl->C_EncryptFinal(t.s, out.data(), &n);
  t.fl->C_DestroyObject(t.s, k);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void PeerCipher(benchmark::State& state, CipherCase c) {
  // Called only for its side effect: the providers must be loaded before the cipher is fetched.
  T();
  // EVP asks for up to one block of room beyond the input length, hence the 16 extra bytes.
  Bytes key = Random(c.keyLen), iv = Random(8), in = Random(kBulk), out(kBulk + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.ossl, nullptr);
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(cx, cipher, key.data(), c.iv ? iv.data() : nullptr, nullptr);
  // Matches the token's side, whose CKM_DES_CBC and CKM_DES3_CBC mechanisms do not pad.
  EVP_CIPHER_CTX_set_padding(cx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(cx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  }
  EVP_CIPHER_CTX_free(cx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

const CipherCase kRc4{CKM_RC4, CKK_RC4, 16, "RC4", false};
const CipherCase kDes{CKM_DES_CBC, CKK_DES, 8, "DES-CBC", true};
// 24 bytes are three 8-byte DES keys.
const CipherCase kDes3{CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", true};

// As with the ciphers, one running digest takes all the passes, and only the updates are timed.
void OursDigest(benchmark::State& state, CK_MECHANISM_TYPE mech) {
  Token& t = T();
  Bytes in = Random(kBulk);
  CK_MECHANISM m{mech, nullptr, 0};
  t.fl->C_DigestInit(t.s, &m);
  for (auto _ : state) t.fl->C_DigestUpdate(t.s, in.data(), in.size());
  // Sized for SHA-1; MD5 needs only 16 of the 20 bytes.
  unsigned char d[20];
  CK_ULONG n = sizeof d;
  t.fl->C_DigestFinal(t.s, d, &n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// The context is dropped without computing the final digest, which would not be timed anyway.
void PeerDigest(benchmark::State& state, const char* name) {
  Bytes in = Random(kBulk);
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* cx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(cx, md, nullptr);
  for (auto _ : state) EVP_DigestUpdate(cx, in.data(), in.size());
  EVP_MD_CTX_free(cx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// PKCS #11 treats a MAC as a signature, so the key needs CKA_SIGN, which Secret sets.
void OursHmac(benchmark::State& state) {
  Token& t = T();
  Bytes key = Random(20), in = Random(kBulk);
  const CK_OBJECT_HANDLE k = t.Secret(CKK_GENERIC_SECRET, key);
  CK_MECHANISM m{CKM_SHA_1_HMAC, nullptr, 0};
  t.fl->C_SignInit(t.s, &m, k);
  for (auto _ : state) t.fl->C_SignUpdate(t.s, in.data(), in.size());
  unsigned char mac[20];
  CK_ULONG n = sizeof mac;
  t.fl->C_SignFinal(t.s, mac, &n);
  t.fl->C_DestroyObject(t.s, k);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void PeerHmac(benchmark::State& state) {
  Bytes key = Random(20), in = Random(kBulk);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* cx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  // EVP's HMAC has no default digest and must be told one. A size of 0 makes OpenSSL take the
  // string's length itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  EVP_MAC_init(cx, key.data(), key.size(), params);
  for (auto _ : state) EVP_MAC_update(cx, in.data(), in.size());
  EVP_MAC_CTX_free(cx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// The first call generates both keys, whichever size is asked for, and later calls return the same
// ones. OursRsa and PeerRsa therefore sign with the same key at a given size. The statics own the
// keys, so callers must not free them.
EVP_PKEY* RsaKey(int bits) {
  static EVP_PKEY* k1024 = EVP_RSA_gen(1024);
  static EVP_PKEY* k2048 = EVP_RSA_gen(2048);
  return bits == 1024 ? k1024 : k2048;
}

// An RSA private key object from OpenSSL's key: a session object on slot 1,
// or a token object on slot 2, stored encrypted in the key database and
// read back and decrypted at each signature.
CK_OBJECT_HANDLE RsaObject(Token& t, CK_SESSION_HANDLE s, int bits, bool token, EVP_PKEY* own = nullptr) {
  // When own is given, bits is ignored. The key is only read here, and the caller keeps ownership.
  EVP_PKEY* pkey = own != nullptr ? own : RsaKey(bits);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // Runs parallel to names: entry i here receives the number read under names[i], so both lists
  // must keep the same order.
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  // Holds the bytes that tmpl points to, so it has to outlive the C_CreateObject call.
  std::vector<Bytes> values(8);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
  char label[] = "bench";
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                 {CKA_TOKEN, &onToken, 1},
                                 {CKA_LABEL, label, sizeof label - 1}};
  for (int i = 0; i < 8; ++i) {
    // Starting from null makes OpenSSL allocate the number, so each pass frees its own.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, names[i], &bn);
    // The shortest big-endian form, without leading zeros: a public exponent of 65537 takes 3
    // bytes, 01 00 01.
    values[i].resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, values[i].data());
    BN_free(bn);
    tmpl.push_back({types[i], values[i].data(), values[i].size()});
  }
  CK_OBJECT_HANDLE k = 0;
  if (t.fl->C_CreateObject(s, tmpl.data(), tmpl.size(), &k) != CKR_OK) std::abort();
  return k;
}

void OursRsa(benchmark::State& state, int bits, bool token) {
  Token& t = T();
  CK_SESSION_HANDLE s = t.s;
  // A token key needs a session on slot 2, logged in because the key is private. A session key
  // uses the shared slot 1 session as it is.
  if (token) {
    if (t.fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) std::abort();
    char pin[] = "bench";
    const CK_RV rv = t.fl->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 5);
    // Login state belongs to the token, not to one session, so a repeated run can find the user
    // already logged in.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) std::abort();
  }
  const CK_OBJECT_HANDLE k = RsaObject(t, s, bits, token);
  // 256 bytes hold the signature of a 2048-bit key; a 1024-bit key uses 128 of them.
  Bytes digest = Random(35), sig(256);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  for (auto _ : state) {
    // C_Sign ends the operation, so every signature needs its own C_SignInit, and both are timed.
    if (t.fl->C_SignInit(s, &m, k) != CKR_OK) std::abort();
    CK_ULONG n = sig.size();
    if (t.fl->C_Sign(s, digest.data(), digest.size(), sig.data(), &n) != CKR_OK) std::abort();
  }
  // A token object would outlive its session. Left behind, it would match the template in
  // OursTokenSearch, whose exact count would then fail.
  t.fl->C_DestroyObject(s, k);
  if (token) t.fl->C_CloseSession(s);
}

// A logged-in session of slot 2 holding a few token RSA keys (stored in the
// key database), for the calls that follow the database files: a search
// with nothing changed since the last, and reads of a token key's
// attribute by its handle, from one thread and from several at once (each
// its own session).
struct TokenKeys {
  TokenKeys() {
    Token& t = T();
    if (t.fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) std::abort();
    char pin[] = "bench";
    const CK_RV rv = t.fl->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 5);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) std::abort();
    for (int i = 0; i < 4; ++i) {
      EVP_PKEY* pkey = EVP_RSA_gen(1024);  // the database keeps one record per key
      keys.push_back(RsaObject(t, s, 1024, true, pkey));
      // RsaObject has only read numbers out of pkey, so it can go now.
      EVP_PKEY_free(pkey);
    }
  }
  // Stays open for the rest of the process. That keeps the user logged in, so OursTokenAttribute
  // can open sessions of its own without a login.
  CK_SESSION_HANDLE s = 0;
  std::vector<CK_OBJECT_HANDLE> keys;
};

// Shared by the two benchmarks below, so the four keys are generated and stored once, on first
// use.
TokenKeys& K() {
  static TokenKeys k;
  return k;
}

// Each pass is a complete search by class and label. It has to return exactly the keys made by
// TokenKeys; found has room for 8, so a surplus would show up as well.
void OursTokenSearch(benchmark::State& state) {
  Token& t = T();
  TokenKeys& k = K();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  char label[] = "bench";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
  CK_OBJECT_HANDLE found[8];
  for (auto _ : state) {
    CK_ULONG n = 0;
    // The search must be closed with C_FindObjectsFinal before the next pass can start another on
    // this session.
    if (t.fl->C_FindObjectsInit(k.s, tmpl, 2) != CKR_OK || t.fl->C_FindObjects(k.s, found, 8, &n) != CKR_OK ||
        n != k.keys.size() || t.fl->C_FindObjectsFinal(k.s) != CKR_OK) {
      std::abort();
    }
  }
}

void OursTokenAttribute(benchmark::State& state) {
  Token& t = T();
  TokenKeys& k = K();
  CK_SESSION_HANDLE s = 0;
  // Every benchmark thread runs this function and gets its own read-only session, while the key
  // handle comes from the shared TokenKeys.
  if (t.fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) std::abort();
  unsigned char id[64];
  for (auto _ : state) {
    // The call overwrites the length field with the attribute's real size, so the template is
    // rebuilt with the full 64 bytes each time.
    CK_ATTRIBUTE a{CKA_ID, id, sizeof id};
    if (t.fl->C_GetAttributeValue(s, k.keys[0], &a, 1) != CKR_OK) std::abort();
  }
  t.fl->C_CloseSession(s);
}

// The context is prepared once and reused for all signatures. With PKCS #1 padding and no digest
// chosen, EVP signs the given bytes as they are, which is what CKM_RSA_PKCS does on the token's
// side.
void PeerRsa(benchmark::State& state, int bits) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(RsaKey(bits), nullptr);
  EVP_PKEY_sign_init(cx);
  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING);
  Bytes digest = Random(35), sig(256);
  for (auto _ : state) {
    size_t n = sig.size();
    EVP_PKEY_sign(cx, sig.data(), &n, digest.data(), digest.size());
  }
  EVP_PKEY_CTX_free(cx);
}

// The two runs of a pair have the same text after the slash; only the prefix tells the sides
// apart.
BENCHMARK_CAPTURE(OursCipher, rc4, kRc4)->Name("ours/RC4 16KiB");
BENCHMARK_CAPTURE(PeerCipher, rc4, kRc4)->Name("openssl/RC4 16KiB");
BENCHMARK_CAPTURE(OursCipher, des, kDes)->Name("ours/DES-CBC 16KiB");
BENCHMARK_CAPTURE(PeerCipher, des, kDes)->Name("openssl/DES-CBC 16KiB");
BENCHMARK_CAPTURE(OursCipher, des3, kDes3)->Name("ours/DES-EDE3-CBC 16KiB");
BENCHMARK_CAPTURE(PeerCipher, des3, kDes3)->Name("openssl/DES-EDE3-CBC 16KiB");
BENCHMARK_CAPTURE(OursDigest, md5, CKM_MD5)->Name("ours/MD5 16KiB");
BENCHMARK_CAPTURE(PeerDigest, md5, "MD5")->Name("openssl/MD5 16KiB");
BENCHMARK_CAPTURE(OursDigest, sha1, CKM_SHA_1)->Name("ours/SHA1 16KiB");
BENCHMARK_CAPTURE(PeerDigest, sha1, "SHA1")->Name("openssl/SHA1 16KiB");
BENCHMARK(OursHmac)->Name("ours/HMAC-SHA1 16KiB");
BENCHMARK(PeerHmac)->Name("openssl/HMAC-SHA1 16KiB");
BENCHMARK_CAPTURE(OursRsa, r1024, 1024, false)->Name("ours/RSA-1024 sign (session key)");
BENCHMARK_CAPTURE(PeerRsa, r1024, 1024)->Name("openssl/RSA-1024 sign (session key)");
BENCHMARK_CAPTURE(OursRsa, r2048, 2048, false)->Name("ours/RSA-2048 sign (session key)");
BENCHMARK_CAPTURE(OursRsa, t1024, 1024, true)->Name("ours/RSA-1024 sign (token key)");
BENCHMARK_CAPTURE(OursRsa, t2048, 2048, true)->Name("ours/RSA-2048 sign (token key)");
BENCHMARK_CAPTURE(PeerRsa, r2048, 2048)->Name("openssl/RSA-2048 sign (session key)");
// No peer: the token's own cost of following the files when they did not
// change.
BENCHMARK(OursTokenSearch)->Name("ours/token search, files unchanged");
// Wall-clock time shows whether four threads reading at once hold each other up; CPU time would
// leave out the waiting.
BENCHMARK(OursTokenAttribute)->Name("ours/token key attribute read")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv); }
