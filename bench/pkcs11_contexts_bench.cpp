// Contexts of the client layer with their own sessions on the built-in
// token against OpenSSL's EVP on the same buffers in one run: PK11_CipherOp
// (RC4, DES-EDE3-CBC) and PK11_DigestOp (MD5, SHA-1) on 1 KiB and 16 KiB,
// and PK11_CloneContext of a SHA-1 context against EVP_MD_CTX_copy_ex. The
// 1 KiB rows show the layer's cost per call. For information, the SHA-1
// digest on the fake module's one-session token (the shared-session
// protocol), when the test module is built.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/seccrypto_ratio.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/item.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each call draws fresh bytes, so ours and the peer run on keys and buffers of equal size but
// different content.
Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// State shared by all benchmarks in the process: the OpenSSL providers, a scratch directory
// holding the module database, and one slot reference per token. A failure on the built-in token's
// path aborts; the fake module is optional and leaves `shared` null when it is not compiled in or
// cannot be added.
struct Layer {
  Layer() {
    // RC4 lives in OpenSSL 3's legacy provider. Loading a provider explicitly stops the automatic
    // loading of the default one, so that must be loaded by hand too, or the DES-EDE3-CBC, MD5 and
    // SHA1 fetches would find nothing.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/pkcs11_contexts_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (SECMOD_init((dir + "/secmod.db").c_str()) != SEC_SUCCESS) std::abort();
    internal = PK11_GetInternalSlot();
    if (internal == nullptr) std::abort();
#ifdef KS_FAKE_MODULE
    mkdir((dir + "/fakedb").c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the module is added below.
    std::ofstream(dir + "/fake.conf") << "dbdir " << dir << "/fakedb\nsessions 1\n";
    setenv("KS_FAKE_MODULE_CONF", (dir + "/fake.conf").c_str(), 1);
    if (SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0) == SEC_SUCCESS) {
      SECMODModule* fake = SECMOD_FindModule("Fake");
      if (fake != nullptr) {
        // The slot gets a reference of its own here, before the module reference is given up; the
        // destructor releases it.
        shared = PK11_ReferenceSlot(fake->slots[0]);
        SECMOD_DestroyModule(fake);
      }
    }
#endif
  }
  // Slot references go back before the shutdown, and the directory with the database is removed
  // last.
  ~Layer() {
    if (shared != nullptr) PK11_FreeSlot(shared);
    PK11_FreeSlot(internal);
    SECMOD_Shutdown();
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  PK11SlotInfo* internal = nullptr;
  PK11SlotInfo* shared = nullptr;
  std::string dir;
};

// Built on the first call and destroyed at exit, so whichever benchmark runs first pays for the
// setup, ahead of its timed loop.
Layer& L() {
  static Layer layer;
  return layer;
}

struct CipherCase {
  CK_MECHANISM_TYPE mech;
  size_t keyLen;
  const char* ossl;
  bool iv;
};
const CipherCase kRc4{CKM_RC4, 16, "RC4", false};
// 24 bytes are the three 8-byte DES keys.
const CipherCase kDes3{CKM_DES3_CBC, 24, "DES-EDE3-CBC", true};

// The context is made once and its state carries on from one iteration to the next, so the loop
// times the cipher call without key setup.
void OursCipher(benchmark::State& state, CipherCase c, size_t size) {
  Layer& l = L();
  // The output needs no slack: 1024 and 16384 are multiples of the 8-byte DES block, and RC4
  // yields one byte per input byte.
  Bytes key = Random(c.keyLen), iv = Random(8), in = Random(size), out(size);
  SECItem keyItem{0, key.data(), static_cast<unsigned>(key.size())};
  SECItem ivItem{0, iv.data(), 8};
  SECItem* param = PK11_ParamFromIV(c.mech, c.iv ? &ivItem : nullptr);
  PK11Context* cx = PK11_CreateContextByRawKey(l.internal, c.mech, 0, CKA_ENCRYPT, &keyItem, param, nullptr);
  if (cx == nullptr) std::abort();
  for (auto _ : state) {
    int n = 0;
    PK11_CipherOp(cx, out.data(), &n, static_cast<int>(out.size()), in.data(), static_cast<int>(in.size()));
  }
  PK11_DestroyContext(cx, PR_TRUE);
  SECITEM_FreeItem(param, PR_TRUE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void PeerCipher(benchmark::State& state, CipherCase c, size_t size) {
  // Called only for its effect: the providers must be loaded before the fetch, even when a filter
  // runs the peer's rows alone.
  L();
  // EVP may write up to a block less one byte beyond the input, here 1024 + 7 = 1031, which fits
  // in 1040.
  Bytes key = Random(c.keyLen), iv = Random(8), in = Random(size), out(size + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.ossl, nullptr);
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(cx, cipher, key.data(), c.iv ? iv.data() : nullptr, nullptr);
  // CKM_DES3_CBC is the mechanism without padding, so the peer runs unpadded as well.
  EVP_CIPHER_CTX_set_padding(cx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(cx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  }
  EVP_CIPHER_CTX_free(cx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Times updates of one running hash that is never finalised, so no row includes the cost of
// producing a digest.
void Digest(benchmark::State& state, PK11SlotInfo* slot, CK_MECHANISM_TYPE mech, size_t size) {
  Bytes in = Random(size);
  PK11Context* cx = pk11_CreateNewContextInSlot(mech, slot, CKA_DIGEST, nullptr, nullptr);
  if (cx == nullptr) {
    // SkipWithError only marks the run as failed; the return is what keeps the null context out of
    // the loop.
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) PK11_DigestOp(cx, in.data(), static_cast<unsigned>(in.size()));
  PK11_DestroyContext(cx, PR_TRUE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void OursDigest(benchmark::State& state, CK_MECHANISM_TYPE mech, size_t size) { Digest(state, L().internal, mech, size); }

void SharedDigest(benchmark::State& state, CK_MECHANISM_TYPE mech, size_t size) {
  if (L().shared == nullptr) {
    state.SkipWithError("the fake module is not built");
    return;
  }
  Digest(state, L().shared, mech, size);
}

void PeerDigest(benchmark::State& state, const char* name, size_t size) {
  Bytes in = Random(size);
  // Fetched once outside the loop, which keeps the algorithm lookup out of the time per update.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* cx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(cx, md, nullptr);
  for (auto _ : state) EVP_DigestUpdate(cx, in.data(), in.size());
  EVP_MD_CTX_free(cx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void OursClone(benchmark::State& state) {
  // With SHA-1's 64-byte block, 100 bytes leave one block hashed and 36 bytes pending, so the
  // clone has to carry both the chaining state and a partial block.
  Bytes in = Random(100);
  PK11Context* cx = pk11_CreateNewContextInSlot(CKM_SHA_1, L().internal, CKA_DIGEST, nullptr, nullptr);
  if (cx == nullptr) std::abort();
  PK11_DigestOp(cx, in.data(), static_cast<unsigned>(in.size()));
  // Destroying the clone is part of the timed work; the source context stays as it was for the
  // next round.
  for (auto _ : state) PK11_DestroyContext(PK11_CloneContext(cx), PR_TRUE);
  PK11_DestroyContext(cx, PR_TRUE);
}

void PeerClone(benchmark::State& state) {
  L();
  Bytes in = Random(100);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* cx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(cx, md, nullptr);
  EVP_DigestUpdate(cx, in.data(), in.size());
  for (auto _ : state) {
    // Allocation and release are inside the loop to match the clone and destroy timed in
    // OursClone.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, cx);
    EVP_MD_CTX_free(copy);
  }
  EVP_MD_CTX_free(cx);
  EVP_MD_free(md);
}

// Each size under its own name: the ratios pair ours and the peer's by name.
#define KS_SIZES(fn, tag, arg, name)                               \
  BENCHMARK_CAPTURE(fn, tag##_1k, arg, 1024)->Name(name " 1KiB"); \
  BENCHMARK_CAPTURE(fn, tag##_16k, arg, 16384)->Name(name " 16KiB")
// The tag only forms the registered identifier (rc4_1k, rc4_16k); the reported name is joined from
// literals, such as "ours/RC4 CipherOp 1KiB" against "openssl/RC4 CipherOp 1KiB".
KS_SIZES(OursCipher, rc4, kRc4, "ours/RC4 CipherOp");
KS_SIZES(PeerCipher, rc4, kRc4, "openssl/RC4 CipherOp");
KS_SIZES(OursCipher, des3, kDes3, "ours/DES-EDE3-CBC CipherOp");
KS_SIZES(PeerCipher, des3, kDes3, "openssl/DES-EDE3-CBC CipherOp");
KS_SIZES(OursDigest, md5, CKM_MD5, "ours/MD5 DigestOp");
KS_SIZES(PeerDigest, md5, "MD5", "openssl/MD5 DigestOp");
KS_SIZES(OursDigest, sha1, CKM_SHA_1, "ours/SHA1 DigestOp");
KS_SIZES(PeerDigest, sha1, "SHA1", "openssl/SHA1 DigestOp");
KS_SIZES(SharedDigest, sha1, CKM_SHA_1, "shared-session/SHA1 DigestOp");
BENCHMARK(OursClone)->Name("ours/SHA1 context clone");
BENCHMARK(PeerClone)->Name("openssl/SHA1 context clone");

}  // namespace

// The registrations above are static initialisers, so they have all run before main hands over.
int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv); }
