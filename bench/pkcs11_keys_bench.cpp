// Signatures and verification through the client layer (PK11_Sign,
// PK11_Verify) against OpenSSL's EVP_PKEY_sign / EVP_PKEY_verify on the same
// keys and data in one run: RSA-1024 and RSA-2048 over a SHA-1 DigestInfo,
// with a session key and a token key on our token, with a key on SoftHSM2
// (when installed) through the same client layer, and verification with a
// value-only public key that is put on the token at each call. Everything
// runs on one thread of one process; the output says what each side does
// and, when the SoftHSM2 rows cannot run, why.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/seccrypto_ratio.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr const char* kPin = "bench";
const char* const kSoftHsmPaths[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                     "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

// The client layer asks again with retry set when the first answer was refused. The answer never
// changes, so the null return ends the login there instead of repeating a wrong PIN.
char* Pin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  // The caller takes the string over and releases it with the library's own free, so it must come
  // from PORT_Alloc and can't be kPin itself.
  char* p = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(p, kPin);
  return p;
}

// A SHA-1 DigestInfo of fixed data.
Bytes DigestInfo() {
  Bytes di{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // The digest bytes are drawn anew at each call, so two calls give different values. With the 15
  // bytes above, the result is 35 bytes long.
  Bytes digest(20);
  RAND_bytes(digest.data(), 20);
  di.insert(di.end(), digest.begin(), digest.end());
  return di;
}

// Process-wide set-up shared by the rows of our side: a temporary directory, a key database, the
// module database and the slots. A failure on the built-in token aborts, while a failure on
// SoftHSM2 only leaves card null with the reason in cardProblem, so the other rows still run.
struct Client {
  Client() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pkcs11_keys_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    KeyDbHandle* db = SECKEY_OpenKeyDBFilename((dir + "/key3.db").c_str(), PR_FALSE);
    if (db == nullptr) std::abort();
    // The hash depends on this database's own salt, so it can be made only once the database is
    // open. It comes from the same PIN that the callback later hands out, which is what lets the
    // login to the key slot succeed.
    SECItem* pw = SECKEY_HashPassword(kPin, db->global_salt);
    if (SECKEY_SetKeyDBPassword(db, pw) != SEC_SUCCESS) std::abort();
    SECITEM_ZfreeItem(pw, PR_TRUE);
    // This comes before SECMOD_init, so the key slot already has a database with a password when
    // it is first logged in to.
    SECKEY_SetDefaultKeyDB(db);
    const char* module = nullptr;
    // The loop doesn't stop at a hit: if both paths exist, the later one is used.
    for (const char* p : kSoftHsmPaths) {
      struct stat st {};
      if (stat(p, &st) == 0) module = p;
    }
    if (module == nullptr) cardProblem = "SoftHSM2 is not installed (no libsofthsm2.so)";
    if (module != nullptr) {
      mkdir((dir + "/tokens").c_str(), 0700);
      std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir
                                            << "/tokens/\nobjectstore.backend = file\nlog.level = ERROR\n";
      // The variable must be set before the tool runs, as the child process inherits it, and
      // before the module is loaded into this process. Both then find the same token directory.
      setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
      // The label is the name AddSoftHsm later looks the token up by, and the user PIN is kPin, so
      // one password callback serves both tokens.
      const std::string init = "softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) +
                               " --so-pin 12345678 >/dev/null 2>&1";
      if (std::system(init.c_str()) != 0) {
        // Clearing module makes the constructor pass over AddSoftHsm, so the reason set here is
        // the one reported.
        module = nullptr;
        cardProblem = "softhsm2-util --init-token failed";
      }
    }
    if (SECMOD_init((dir + "/secmod.db").c_str()) != SEC_SUCCESS) std::abort();
    PK11_SetPasswordFunc(Pin);
    internal = PK11_GetInternalSlot();
    keySlot = PK11_GetInternalKeySlot();
    // Logging in here keeps the login out of the timed loops.
    if (internal == nullptr || keySlot == nullptr || PK11_Authenticate(keySlot, PR_TRUE, nullptr) != SEC_SUCCESS) {
      std::abort();
    }
    if (module != nullptr) AddSoftHsm(module);
  }

  // SoftHSM2 runs on this process's OpenSSL, whose single DES is in the
  // legacy provider: without it the token lists DES but cannot run it, the
  // client layer's cipher self-check (run at the first login) finds it
  // disagreeing with the internal token and disables the slot. Loading the
  // provider changes nothing for the RSA rows.
  void AddSoftHsm(const char* module) {
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself.
    // Without this line the legacy provider would stand alone and the RSA operations would find no
    // implementation.
    OSSL_PROVIDER_load(nullptr, "default");
    if (SECMOD_AddNewModule("SoftHSM", module, 0, 0) != SEC_SUCCESS) {
      cardProblem = "SoftHSM2's module was not added: error " + std::to_string(PORT_GetError());
      return;
    }
    card = PK11_FindSlotByName("bench");
    if (card == nullptr) {
      cardProblem = "SoftHSM2's token \"bench\" was not found";
    } else if (PK11_Authenticate(card, PR_TRUE, nullptr) != SEC_SUCCESS) {
      cardProblem = PK11_IsDisabled(card) ? "SoftHSM2's slot was disabled (reason " +
                                                std::to_string(PK11_GetDisabledReason(card)) +
                                                "; 3: its ciphers failed the client layer's self-check)"
                                          : "the login to SoftHSM2 failed: error " + std::to_string(PORT_GetError());
      // OursSign tests only for a null card, so a slot that was found but can't be used has to
      // look the same as a missing one.
      card = nullptr;
    }
  }
  // Runs at process exit, as the object is a function-local static. The modules are shut down
  // before their files are removed.
  ~Client() {
    SECMOD_Shutdown();
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  std::string dir;
  PK11SlotInfo* internal = nullptr;
  PK11SlotInfo* keySlot = nullptr;
  PK11SlotInfo* card = nullptr;
  std::string cardProblem;  // why card is null
};

// Built at the first call and kept until exit. main makes that call before the benchmarks start,
// so no row pays for the set-up.
Client& C() {
  static Client c;
  return c;
}

// One key for each size, generated at first use and then shared by both sides, so paired rows work
// on the same numbers. The cache keeps ownership: callers must not free the result.
EVP_PKEY* RsaKey(int bits) {
  static std::map<int, EVP_PKEY*> keys;
  EVP_PKEY*& k = keys[bits];
  if (k == nullptr) k = EVP_RSA_gen(static_cast<unsigned>(bits));
  return k;
}

// Gives the value as big-endian bytes without leading zeros, the form PKCS #11 uses for big
// integers. A 1024-bit modulus takes 128 bytes, and the exponent 65537 takes 3 (01 00 01). OpenSSL
// allocates the number because bn starts null, hence the BN_free.
Bytes Number(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, v.data());
  BN_free(bn);
  return v;
}

// OpenSSL's key as a private-key record on the slot.
SECKEYPrivateKey* PrivateKey(PK11SlotInfo* slot, int bits, bool token) {
  EVP_PKEY* pkey = RsaKey(bits);
  // This array and types run in parallel: values[i] is read under names[i] and stored under
  // types[i], so a change of order or length must be made in both and in the loop bound of 8.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<Bytes> values;
  for (const char* n : names) values.push_back(Number(pkey, n));
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE, yes = CK_TRUE;
  // The attributes hold pointers, not copies, so cls, rsa, onToken, yes and values must stay alive
  // and unmoved until the object is created. CKA_TOKEN decides whether the key outlasts the
  // session.
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                 {CKA_TOKEN, &onToken, 1},
                                 {CKA_SIGN, &yes, 1}};
  for (int i = 0; i < 8; ++i) tmpl.push_back({types[i], values[i].data(), values[i].size()});
  CK_OBJECT_HANDLE h = 0;
  if (PK11_CreateNewObject(slot, tmpl.data(), static_cast<int>(tmpl.size()), &h) != SEC_SUCCESS) std::abort();
  // The third argument marks a temporary key. For a session key, destroying the record also
  // destroys the object in the slot; for a token key it leaves the stored object in place, and
  // OursSign removes that separately.
  return PK11_MakePrivKey(slot, rsaKey, token ? PR_FALSE : PR_TRUE, h, nullptr);
}

// Only kToken creates a stored object. kCard also uses a session key, but in SoftHSM2's slot.
enum class Where { kSession, kToken, kCard };

void OursSign(benchmark::State& state, int bits, Where where) {
  Client& c = C();
  PK11SlotInfo* slot = where == Where::kSession ? c.internal : where == Where::kToken ? c.keySlot : c.card;
  // Only kCard can get here with null, since the constructor aborts when either built-in slot is
  // missing.
  if (slot == nullptr) {
    state.SkipWithError(c.cardProblem.c_str());
    return;
  }
  SECKEYPrivateKey* key = PrivateKey(slot, bits, where == Where::kToken);
  // An RSA signature is as long as the modulus: 1024 / 8 = 128 bytes, 2048 / 8 = 256.
  Bytes di = DigestInfo(), sigBuf(static_cast<size_t>(bits / 8));
  SECItem hash{0, di.data(), static_cast<unsigned>(di.size())};
  for (auto _ : state) {
    // Rebuilt at each pass because PK11_Sign writes the signature's length back into the item,
    // while on entry the length stands for the room available.
    SECItem sig{0, sigBuf.data(), static_cast<unsigned>(sigBuf.size())};
    if (PK11_Sign(key, &sig, &hash) != SEC_SUCCESS) std::abort();
  }
  // The benchmark library may call this function several times while it settles the iteration
  // count, and each call stores a key, so the stored object is deleted here. It must go first, as
  // the handle is read from the record freed next.
  if (where == Where::kToken) PK11_DestroyTokenObject(slot, key->pkcs11ID);
  SECKEY_DestroyPrivateKey(key);
}

// No digest is set on the context, so OpenSSL takes the input as a finished DigestInfo and only
// adds the PKCS #1 padding, the same work PK11_Sign does with it.
void PeerSign(benchmark::State& state, int bits) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(RsaKey(bits), nullptr);
  EVP_PKEY_sign_init(cx);
  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING);
  Bytes di = DigestInfo(), sig(static_cast<size_t>(bits / 8));
  for (auto _ : state) {
    // On entry n is the buffer's size and on return the signature's length, so it is set again for
    // each call.
    size_t n = sig.size();
    if (EVP_PKEY_sign(cx, sig.data(), &n, di.data(), di.size()) != 1) std::abort();
  }
  EVP_PKEY_CTX_free(cx);
}

// Both verification benchmarks take their signature from here, so OursVerify also checks that our
// side accepts what OpenSSL signed.
Bytes PeerSignature(int bits, const Bytes& di) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(RsaKey(bits), nullptr);
  EVP_PKEY_sign_init(cx);
  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING);
  Bytes sig(static_cast<size_t>(bits / 8));
  size_t n = sig.size();
  EVP_PKEY_sign(cx, sig.data(), &n, di.data(), di.size());
  EVP_PKEY_CTX_free(cx);
  return sig;
}

// A value-only public key: each PK11_Verify puts it on the token afresh.
void OursVerify(benchmark::State& state, int bits) {
  // Called only for its effect: the client layer must be initialised before PK11_Verify is used.
  C();
  EVP_PKEY* pkey = RsaKey(bits);
  Bytes n = Number(pkey, OSSL_PKEY_PARAM_RSA_N), e = Number(pkey, OSSL_PKEY_PARAM_RSA_E);
  PLArenaPool* arena = PORT_NewArena(2048);
  // The zeroed memory leaves pkcs11Slot null and pkcs11ID 0, which marks a key not yet on any
  // token. The record lives in its own arena, while its modulus and exponent point into n and e,
  // which must outlive it.
  auto* pub = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  pub->arena = arena;
  pub->keyType = rsaKey;
  pub->u.rsa.modulus = SECItem{0, n.data(), static_cast<unsigned>(n.size())};
  pub->u.rsa.publicExponent = SECItem{0, e.data(), static_cast<unsigned>(e.size())};
  Bytes di = DigestInfo(), sigBytes = PeerSignature(bits, di);
  SECItem hash{0, di.data(), static_cast<unsigned>(di.size())};
  SECItem sig{0, sigBytes.data(), static_cast<unsigned>(sigBytes.size())};
  for (auto _ : state) {
    if (PK11_Verify(pub, &sig, &hash, nullptr) != SEC_SUCCESS) std::abort();
    // PK11_Verify leaves the slot and handle of the imported key in the record. The object is
    // destroyed while the slot reference is still held, then both fields are cleared: otherwise
    // the next pass wouldn't import the key again and would use a released slot. This clean-up is
    // inside the timed loop, so the row covers import, verification and removal.
    PK11_DestroyObject(pub->pkcs11Slot, pub->pkcs11ID);
    PK11_FreeSlot(pub->pkcs11Slot);
    pub->pkcs11Slot = nullptr;
    pub->pkcs11ID = 0;
  }
  SECKEY_DestroyPublicKey(pub);
}

void PeerVerify(benchmark::State& state, int bits) {
  Bytes di = DigestInfo(), sig = PeerSignature(bits, di);
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(RsaKey(bits), nullptr);
  EVP_PKEY_verify_init(cx);
  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    // The call returns 0 for a signature that doesn't match and a negative value for other errors,
    // so only 1 counts as success.
    if (EVP_PKEY_verify(cx, sig.data(), sig.size(), di.data(), di.size()) != 1) std::abort();
  }
  EVP_PKEY_CTX_free(cx);
}

// The text after "ours/" and "openssl/" is the same within each pair, and main looks rows up by it
// without the prefix. Renaming a row means changing its partner and the lookups in main.
BENCHMARK_CAPTURE(OursSign, s1024, 1024, Where::kSession)->Name("ours/RSA-1024 PK11_Sign (session key)");
BENCHMARK_CAPTURE(PeerSign, s1024, 1024)->Name("openssl/RSA-1024 PK11_Sign (session key)");
BENCHMARK_CAPTURE(OursSign, t1024, 1024, Where::kToken)->Name("ours/RSA-1024 PK11_Sign (token key)");
// PeerSign has no notion of where a key lives, so its token and SoftHSM2 rows repeat the session
// row's work to give each of our rows a peer.
BENCHMARK_CAPTURE(PeerSign, t1024, 1024)->Name("openssl/RSA-1024 PK11_Sign (token key)");
BENCHMARK_CAPTURE(OursSign, c1024, 1024, Where::kCard)->Name("ours/RSA-1024 PK11_Sign (SoftHSM2)");
BENCHMARK_CAPTURE(PeerSign, c1024, 1024)->Name("openssl/RSA-1024 PK11_Sign (SoftHSM2)");
BENCHMARK_CAPTURE(OursSign, s2048, 2048, Where::kSession)->Name("ours/RSA-2048 PK11_Sign (session key)");
BENCHMARK_CAPTURE(PeerSign, s2048, 2048)->Name("openssl/RSA-2048 PK11_Sign (session key)");
BENCHMARK_CAPTURE(OursSign, t2048, 2048, Where::kToken)->Name("ours/RSA-2048 PK11_Sign (token key)");
BENCHMARK_CAPTURE(PeerSign, t2048, 2048)->Name("openssl/RSA-2048 PK11_Sign (token key)");
BENCHMARK_CAPTURE(OursSign, c2048, 2048, Where::kCard)->Name("ours/RSA-2048 PK11_Sign (SoftHSM2)");
BENCHMARK_CAPTURE(PeerSign, c2048, 2048)->Name("openssl/RSA-2048 PK11_Sign (SoftHSM2)");
BENCHMARK_CAPTURE(OursVerify, v1024, 1024)->Name("ours/RSA-1024 PK11_Verify (value-only key)");
BENCHMARK_CAPTURE(PeerVerify, v1024, 1024)->Name("openssl/RSA-1024 PK11_Verify (value-only key)");
BENCHMARK_CAPTURE(OursVerify, v2048, 2048)->Name("ours/RSA-2048 PK11_Verify (value-only key)");
BENCHMARK_CAPTURE(PeerVerify, v2048, 2048)->Name("openssl/RSA-2048 PK11_Verify (value-only key)");

}  // namespace

int main(int argc, char** argv) {
  // The first use of C() does the whole set-up here, so the heading can already say whether
  // SoftHSM2 takes part.
  const std::string softhsm = C().card != nullptr ? "a key on SoftHSM2's token (SoftHSM2 on this process's OpenSSL)"
                                                  : "SoftHSM2: not run, " + C().cardProblem;
  std::printf(
      "One thread of one process for every row; the same RSA keys and SHA-1 DigestInfo (PKCS #1 v1.5).\n"
      "ours:    PK11_Sign / PK11_Verify through the client layer on the built-in token (a session key; a\n"
      "         token key stored in the key database; a value-only public key put on the token at each\n"
      "         verification) and on %s.\n"
      "openssl: EVP_PKEY_sign / EVP_PKEY_verify on the same key (blinding on), the peer of every row.\n\n",
      softhsm.c_str());
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // The two tokens through the same client layer.
  std::printf("\n%-40s %12s %12s %8s\n", "PK11_Sign, session key", "our token", "SoftHSM2", "ratio");
  for (const char* bits : {"1024", "2048"}) {
    const double ours = reporter.Fastest(true, std::string("RSA-") + bits + " PK11_Sign (session key)");
    const double card = reporter.Fastest(true, std::string("RSA-") + bits + " PK11_Sign (SoftHSM2)");
    // Printed only when both times are above zero, which also keeps the division defined. With 100
    // for our token and 150 for SoftHSM2 the ratio is 1.50x: above 1 means our token is faster.
    if (ours > 0 && card > 0) {
      std::printf("%-40s %12.1f %12.1f %7.2fx\n", (std::string("RSA-") + bits).c_str(), ours, card, card / ours);
    }
  }
  std::printf("(ratio = SoftHSM2's time / our token's)\n");
  // The key database's key against the same key held by the session.
  std::printf("\n%-40s %12s %12s %8s\n", "PK11_Sign on our token", "session key", "token key", "ratio");
  for (const char* bits : {"1024", "2048"}) {
    const double session = reporter.Fastest(true, std::string("RSA-") + bits + " PK11_Sign (session key)");
    const double token = reporter.Fastest(true, std::string("RSA-") + bits + " PK11_Sign (token key)");
    // The session key's time is on top here, so a token key slower than the session key gives less
    // than 1: 100 against 125 prints 0.80x.
    if (session > 0 && token > 0) {
      std::printf("%-40s %12.1f %12.1f %7.2fx\n", (std::string("RSA-") + bits).c_str(), session, token,
                  session / token);
    }
  }
  std::printf("(ratio = the session key's time / the token key's)\n");
  benchmark::Shutdown();
  return 0;
}
