// The built-in token's cryptographic operations driven through its function
// table, against OpenSSL's libcrypto (default and legacy providers) as the
// oracle and published known answers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "tests/support/vectors.h"

namespace {

using Bytes = ks::testing::Bytes;

// An empty request skips RAND_bytes and returns an empty vector, so a zero-length case can ask for
// data like the others. The bytes differ from run to run; a failure that depends on them is not
// repeated by running the test again.
Bytes Random(size_t n) {
  Bytes b(n);
  if (n != 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Holds the two provider handles for the life of the process. Nothing unloads them, so the ciphers
// fetched in OsslCrypt stay available to later tests.
struct Providers {
  Providers() {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one.
    // With only legacy loaded, triple DES, SHA-1 and the RSA and DSA code would no longer be
    // found, so default has to be loaded by name as well.
    def = OSSL_PROVIDER_load(nullptr, "default");
  }
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* def;
};

// The function-local static loads the providers on the first call and hands back the same pair
// afterwards, so OsslCrypt can call this before each fetch at no cost.
const Providers& LoadProviders() {
  static Providers p;
  return p;
}

// OpenSSL's encryption (or decryption) of data under a named cipher.
Bytes OsslCrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad, bool encrypt) {
  LoadProviders();
  // The null library context is the one the providers were loaded into. Single DES, RC2 and RC4
  // come from legacy and the triple-DES modes from default, and a fetch by name looks through
  // both.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(c, nullptr) << name;
  // EXPECT_NE records the failure but goes on, so this return keeps a null cipher out of the calls
  // below. The caller then compares against an empty result.
  if (c == nullptr) return {};
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  // The context is set up in three steps: the cipher without a key, then the key length, then the
  // key and IV. RC2 and RC4 take keys of several lengths, and the length must be known before the
  // key is read: a 5-byte RC4 key under the cipher's default of 16 bytes would be read past its
  // end.
  EXPECT_EQ(EVP_CipherInit_ex2(cx, c, nullptr, nullptr, encrypt ? 1 : 0, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(cx, static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_CipherInit_ex2(cx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr),
            1);
  // OpenSSL pads block ciphers unless told otherwise. With padding off the final call wants whole
  // blocks and returns the bare text, which PaddingAndOperationRules uses to look at the padding
  // bytes themselves.
  EVP_CIPHER_CTX_set_padding(cx, pad ? 1 : 0);
  // Padding adds at most one 8-byte block, so 32 spare bytes are enough for the ciphers used here.
  // The vector is cut to the sum of both output lengths afterwards.
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_CipherUpdate(cx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(cx, out.data() + n1, &n2), 1);
  out.resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(cx);
  EVP_CIPHER_free(c);
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  // The order matters: the function list gives the entry points, C_Initialize must come before
  // other calls, and the session opened on slot 1 is the one the helpers below use. A fatal
  // failure here makes gtest skip the test body, so tests may take fl_ and s_ as valid.
  void SetUp() override {
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
  }
  void TearDown() override { ks::pkcs11::ResetSlotsForTesting(); }

  // The template is a list of pointers, not of values: whatever the attributes point at must stay
  // alive until C_CreateObject returns. A refusal is recorded as a non-fatal failure and the
  // caller goes on with the handle as it was left.
  CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> t) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Makes a session key that may encrypt and decrypt, with signing and verifying switched together
  // by the last argument. CKA_WRAP and CKA_DERIVE are not given, so the token's defaults decide
  // them; the wrap and derive controls in EveryStartRefusesAKeyWhoseAttributesForbidIt rely on
  // those defaults allowing the use.
  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, Bytes value, bool sign = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, signFlag = sign ? CK_TRUE : CK_FALSE;
    // The value moves into keep_ so the bytes behind the template outlive the argument. The
    // reference taken next is used right away, before another push can move the elements.
    keep_.push_back(std::move(value));
    Bytes& v = keep_.back();
    return Create({{CKA_CLASS, &cls, sizeof cls},
                   {CKA_KEY_TYPE, &type, sizeof type},
                   {CKA_VALUE, v.data(), v.size()},
                   {CKA_ENCRYPT, &yes, 1},
                   {CKA_DECRYPT, &yes, 1},
                   {CKA_SIGN, &signFlag, 1},
                   {CKA_VERIFY, &signFlag, 1}});
  }

  // Multi-part through update calls at the given split points, then final.
  CK_RV Parts(bool encrypt, const Bytes& in, const std::vector<size_t>& cuts, Bytes* out) {
    out->clear();
    size_t at = 0;
    // The input's end is added as the last cut, so the loop covers the whole input: 24 bytes cut
    // at {8} give updates of 8 and 16 bytes. With no cuts there is one update, and empty input
    // still makes one update of zero bytes before the final call.
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
      // An update can give out more than it was passed, because bytes held back from earlier
      // updates may complete a block now. The 32 extra bytes leave room for that.
      Bytes buf(end - at + 32);
      CK_ULONG n = buf.size();
      CK_BYTE_PTR p = const_cast<CK_BYTE_PTR>(in.data()) + at;
      CK_RV rv = encrypt ? fl_->C_EncryptUpdate(s_, p, end - at, buf.data(), &n)
                         : fl_->C_DecryptUpdate(s_, p, end - at, buf.data(), &n);
      // An update's refusal is returned at once, without a final call, so the operation may still
      // be running when the caller gets the code. The output gathered up to that point stays in
      // out.
      if (rv != CKR_OK) return rv;
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(n));
      at = end;
    }
    Bytes buf(32);
    CK_ULONG n = buf.size();
    CK_RV rv = encrypt ? fl_->C_EncryptFinal(s_, buf.data(), &n) : fl_->C_DecryptFinal(s_, buf.data(), &n);
    if (rv == CKR_OK) out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(n));
    return rv;
  }
  // Runs a whole single-part operation in two calls, first with a null buffer for the length and
  // then with a real one. The caller must have started the operation, and a sizing call that
  // succeeds has to leave it running or the second call would find nothing to do.
  CK_RV One(bool encrypt, const Bytes& in, Bytes* out) {
    CK_ULONG n = 0;
    CK_BYTE_PTR p = const_cast<CK_BYTE_PTR>(in.data());
    CK_RV rv = encrypt ? fl_->C_Encrypt(s_, p, in.size(), nullptr, &n) : fl_->C_Decrypt(s_, p, in.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    // Empty RC4 input shows why the extra byte is there: n comes back as 0, and a vector of no
    // elements may hand out a null pointer. The call would then ask for the length again and leave
    // the operation running, and the next start would answer CKR_OPERATION_ACTIVE.
    out->assign(n + 1, 0);  // never empty: a null buffer only asks for the length
    rv = encrypt ? fl_->C_Encrypt(s_, p, in.size(), out->data(), &n)
                 : fl_->C_Decrypt(s_, p, in.size(), out->data(), &n);
    // The length from the sizing call may be larger than the real one, as when decryption removes
    // padding, so the result is cut to what the second call reports.
    out->resize(n);
    return rv;
  }
  // The mechanism is taken by value, so a test can write it in braces in the call, but its
  // parameter pointer is still borrowed and must outlive the call. Starting, sizing and signing
  // each record a failure without stopping, so a broken step also shows up in the caller's
  // comparison.
  Bytes Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data) {
    EXPECT_EQ(fl_->C_SignInit(s_, &m, key), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(fl_->C_Sign(s_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes sig(n);
    EXPECT_EQ(fl_->C_Sign(s_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig.data(), &n), CKR_OK);
    sig.resize(n);
    return sig;
  }
  // Only the answer of the check itself is returned; the start is expected to succeed. Tests of a
  // refused start therefore call the Init function directly.
  CK_RV Verify(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    EXPECT_EQ(fl_->C_VerifyInit(s_, &m, key), CKR_OK);
    return fl_->C_Verify(s_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), const_cast<CK_BYTE_PTR>(sig.data()),
                         sig.size());
  }

  // A 1024-bit DSA key pair of OpenSSL's (the caller frees *pkey) as session
  // objects of the token.
  void DsaPair(EVP_PKEY** pkey, CK_OBJECT_HANDLE* priv, CK_OBJECT_HANDLE* pub) {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    // An ASSERT in a helper returns from the helper, not from the test. Callers look at
    // HasFatalFailure() afterwards, since the handles are still zero when a step here fails.
    ASSERT_EQ(EVP_PKEY_paramgen_init(pc), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc, 160), 1);
    EVP_PKEY* params = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen(pc, &params), 1);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kc), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kc, pkey), 1);
    EVP_PKEY_CTX_free(kc);
    EVP_PKEY_free(params);
    // Reads one number of the key as big-endian bytes of the shortest length. OpenSSL allocates
    // the BIGNUM because bn starts as null, and it is freed here. A private value with a leading
    // zero byte therefore comes out as 19 bytes, not 20.
    auto num = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(*pkey, name, &bn), 1);
      Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, b.data());
      BN_free(bn);
      return b;
    };
    const Bytes p = num(OSSL_PKEY_PARAM_FFC_P), q = num(OSSL_PKEY_PARAM_FFC_Q), g = num(OSSL_PKEY_PARAM_FFC_G),
                x = num(OSSL_PKEY_PARAM_PRIV_KEY), y = num(OSSL_PKEY_PARAM_PUB_KEY);
    // The private object takes the public value in signed form: a top bit that is set gets a zero
    // byte in front so the number does not read as negative. A 128-byte y starting with 0x9c
    // becomes 129 bytes starting 00 9c. The public object below takes the plain y.
    Bytes ySigned = y;
    if (ySigned[0] & 0x80) ySigned.insert(ySigned.begin(), 0);
    CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY, pubCls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE dsa = CKK_DSA;
    // Borrows the bytes without copying them, which is why the numbers are named locals that live
    // until both Create calls are done.
    auto attr = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
      return CK_ATTRIBUTE{t, const_cast<uint8_t*>(b.data()), b.size()};
    };
    *priv = Create({{CKA_CLASS, &privCls, sizeof privCls}, {CKA_KEY_TYPE, &dsa, sizeof dsa}, attr(CKA_PRIME, p),
                    attr(CKA_SUBPRIME, q), attr(CKA_BASE, g), attr(CKA_VALUE, x),
                    attr(CKA_VENDOR_KEYDB_INDEX, ySigned)});
    *pub = Create({{CKA_CLASS, &pubCls, sizeof pubCls}, {CKA_KEY_TYPE, &dsa, sizeof dsa}, attr(CKA_PRIME, p),
                   attr(CKA_SUBPRIME, q), attr(CKA_BASE, g), attr(CKA_VALUE, y)});
  }

  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
  // Owns the bytes that templates point at: the values given to SecretKey and the RSA numbers read
  // in RsaOpsTest's SetUp. It only grows during a test.
  std::vector<Bytes> keep_;
};

// Random split points of n bytes, on multiples of `unit`.
std::vector<size_t> Cuts(size_t n, size_t unit, std::mt19937& rng) {
  std::vector<size_t> cuts;
  size_t at = 0;
  while (true) {
    // Each step is one to three units long. For n = 64 and unit 8, steps of 3, 2 and 3 units give
    // 24 and 40 and then stop at 64, so Parts sends pieces of 24, 16 and 24 bytes.
    at += unit * (std::uniform_int_distribution<size_t>(1, 3)(rng));
    // A cut at n itself is left out because Parts adds the end on its own. The cuts are rising and
    // below n, and n = 0 gives none.
    if (at >= n) break;
    cuts.push_back(at);
  }
  return cuts;
}

// ------------------------------------------------------------ ciphers

TEST_F(OpsTest, CiphersMatchOpenSSL) {
  // One row pairs a token mechanism and key type with the OpenSSL cipher that must give the same
  // bytes. A 16-byte CKK_DES2 key runs under the same CKM_DES3 mechanisms as a 24-byte key, but
  // its counterpart is the two-key cipher, DES-EDE.
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE keyType;
    size_t keyLen;
    const char* ossl;
    bool iv, pad;
    int param;  // 0 none or IV, 1 RC2 ECB, 2 RC2 CBC
  } const cases[] = {
      {CKM_DES_ECB, CKK_DES, 8, "DES-ECB", false, false, 0},
      {CKM_DES_CBC, CKK_DES, 8, "DES-CBC", true, false, 0},
      {CKM_DES_CBC_PAD, CKK_DES, 8, "DES-CBC", true, true, 0},
      {CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", false, false, 0},
      {CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", true, false, 0},
      {CKM_DES3_CBC_PAD, CKK_DES3, 24, "DES-EDE3-CBC", true, true, 0},
      {CKM_DES3_CBC, CKK_DES2, 16, "DES-EDE-CBC", true, false, 0},
      {CKM_DES3_CBC_PAD, CKK_DES2, 16, "DES-EDE-CBC", true, true, 0},
      {CKM_DES3_ECB, CKK_DES2, 16, "DES-EDE-ECB", false, false, 0},
      {CKM_RC4, CKK_RC4, 16, "RC4", false, false, 0},
      {CKM_RC4, CKK_RC4, 5, "RC4", false, false, 0},
      {CKM_RC2_ECB, CKK_RC2, 16, "RC2-ECB", false, false, 1},
      {CKM_RC2_CBC, CKK_RC2, 16, "RC2-CBC", true, false, 2},
      {CKM_RC2_CBC_PAD, CKK_RC2, 16, "RC2-CBC", true, true, 2},
  };
  // The fixed seed repeats the split points from run to run. Keys, IVs and plaintexts come from
  // Random and do not repeat.
  std::mt19937 rng(49);
  for (const Case& c : cases) {
    for (size_t len : {size_t{0}, size_t{8}, size_t{61}, size_t{64}, size_t{1000}}) {
      // Unpadded block modes take whole 8-byte blocks, so 61 is left to the padded modes and RC4.
      // Length 0 stays in for every row: padded it gives one block of padding, unpadded it gives
      // nothing.
      if (!c.pad && c.mech != CKM_RC4 && len % 8 != 0) continue;
      SCOPED_TRACE(std::string(c.ossl) + " len " + std::to_string(len) + (c.pad ? " padded" : ""));
      const Bytes key = Random(c.keyLen), iv = c.iv ? Random(8) : Bytes{}, plain = Random(len);
      const Bytes want = OsslCrypt(c.ossl, key, iv, plain, c.pad, true);
      const CK_OBJECT_HANDLE k = SecretKey(c.keyType, key);
      CK_RC2_PARAMS rc2 = 128;
      // An effective key length of 128 bits matches the 16-byte RC2 keys in the table. In CBC mode
      // the IV travels inside this structure and not as the bare parameter, so it is copied in
      // when the row has one.
      CK_RC2_CBC_PARAMS rc2cbc{128, {}};
      if (c.iv) std::memcpy(rc2cbc.iv, iv.data(), 8);
      CK_MECHANISM m{c.mech, nullptr, 0};
      if (c.param == 1) m = {c.mech, &rc2, sizeof rc2};
      if (c.param == 2) m = {c.mech, &rc2cbc, sizeof rc2cbc};
      // For the DES rows the parameter is the bare 8-byte IV. The ECB and RC4 rows keep the null
      // parameter set above.
      if (c.param == 0 && c.iv) m = {c.mech, const_cast<unsigned char*>(iv.data()), 8};
      Bytes got;
      ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
      ASSERT_EQ(One(true, plain, &got), CKR_OK);
      EXPECT_EQ(ks::testing::ToHex(got), ks::testing::ToHex(want));
      // One has ended the operation, so a second start is needed, and it also takes the cipher
      // back to the IV. The multi-part output must equal the single-part output.
      ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
      // Padded modes and RC4 take pieces of odd sizes, so the unit is drawn from 1 to 13. The
      // unpadded block modes refuse an update that is not whole blocks, so they are cut on
      // multiples of 8.
      ASSERT_EQ(Parts(true, plain, Cuts(len, c.pad || c.mech == CKM_RC4 ? 1 + rng() % 13 : 8, rng), &got), CKR_OK);
      EXPECT_EQ(ks::testing::ToHex(got), ks::testing::ToHex(want));
      ASSERT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OK);
      ASSERT_EQ(One(false, want, &got), CKR_OK);
      EXPECT_EQ(got, plain);
      ASSERT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OK);
      // Decryption updates of a block cipher must be whole blocks even with padding on, hence the
      // unit of 8; RC4 has no blocks and is cut on multiples of 3.
      ASSERT_EQ(Parts(false, want, Cuts(want.size(), c.mech == CKM_RC4 ? 3 : 8, rng), &got), CKR_OK);
      EXPECT_EQ(got, plain);
    }
  }
}

// CDMF: the key transformation's four steps run with OpenSSL's DES, then
// DES under the resulting key.
TEST_F(OpsTest, CdmfMatchesItsTransformationThroughOpenSSL) {
  // One block in, one block out: padding is off so that the transformation's intermediate values
  // stay 8 bytes long.
  auto ecb = [](const Bytes& key, const Bytes& block) { return OsslCrypt("DES-ECB", key, {}, block, false, true); };
  for (int round = 0; round < 4; ++round) {
    const Bytes key = Random(8), plain = Random(24), iv = Random(8);
    Bytes k = key;
    // The lowest bit of each DES key byte is its parity bit. Clearing it first makes keys that
    // differ in parity alone give the same result.
    for (auto& b : k) b &= 0xfe;
    Bytes t = ecb(ks::testing::FromHex("c408b0540ba1e0ae"), k);
    // The mask is what shortens the key. Even bytes keep 3 bits (0x0e) and odd bytes keep 7
    // (0xfe), so four of each leave 12 + 28 = 40 bits that can vary.
    for (size_t i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>((t[i] ^ k[i]) & (i % 2 == 0 ? 0x0e : 0xfe));
    Bytes des = ecb(ks::testing::FromHex("ef2c041ce6382fe6"), t);
    for (auto& b : des) {
      // Sets odd parity on the final key. 0x0e has three ones and stays as it is; 0x06 has two and
      // becomes 0x07.
      int ones = __builtin_popcount(b & 0xfe);
      b = static_cast<uint8_t>((b & 0xfe) | (ones % 2 == 0 ? 1 : 0));
    }
    // The token gets the original 8 bytes, not the transformed key, so the result matches only if
    // the token does the same transformation itself.
    const CK_OBJECT_HANDLE h = SecretKey(CKK_CDMF, key);
    CK_MECHANISM m{CKM_CDMF_CBC, const_cast<unsigned char*>(iv.data()), 8};
    Bytes got;
    ASSERT_EQ(fl_->C_EncryptInit(s_, &m, h), CKR_OK);
    ASSERT_EQ(One(true, plain, &got), CKR_OK);
    EXPECT_EQ(got, OsslCrypt("DES-CBC", des, iv, plain, false, true));
  }
}

TEST_F(OpsTest, Rc5RoundTripsAndRefusesBadParameters) {
  // The published RC5-32/12/16 examples (the algorithm's own vector file).
  const ks::testing::VectorFile file(std::string(KS_SOURCE_DIR) + "/security/lib/crypto/testdata/ciphers.txt");
  // Counts the blocks that were really tested. Without the check after the loop, a file with no
  // rc5 blocks would pass with nothing compared.
  size_t seen = 0;
  for (const auto& v : file.blocks()) {
    if (v.Text("Cipher") != "rc5") continue;
    ++seen;
    // The first field is the word size in bytes: 4 means 32-bit words and so an 8-byte block. The
    // number of rounds is taken from the vector.
    CK_RC5_PARAMS p{4, static_cast<CK_ULONG>(v.Number("Rounds"))};
    CK_MECHANISM m{CKM_RC5_ECB, &p, sizeof p};
    const CK_OBJECT_HANDLE k = SecretKey(CKK_RC5, v.Data("Key"));
    Bytes got;
    ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
    ASSERT_EQ(One(true, v.Data("Plaintext"), &got), CKR_OK);
    EXPECT_EQ(got, v.Data("Ciphertext"));
  }
  EXPECT_GE(seen, 5u);
  const CK_OBJECT_HANDLE k = SecretKey(CKK_RC5, Random(16));
  Bytes iv = Random(8);
  CK_RC5_CBC_PARAMS p{4, 12, iv.data(), 8};
  CK_MECHANISM m{CKM_RC5_CBC_PAD, &p, sizeof p};
  // 37 bytes are not a whole number of blocks, so the padding adds 3 and the ciphertext is 40
  // bytes long.
  const Bytes plain = Random(37);
  Bytes ct, back;
  ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
  ASSERT_EQ(One(true, plain, &ct), CKR_OK);
  EXPECT_EQ(ct.size(), 40u);
  ASSERT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OK);
  ASSERT_EQ(One(false, ct, &back), CKR_OK);
  EXPECT_EQ(back, plain);
  // Each structure breaks one rule and is otherwise consistent. 64-bit words come with the 16-byte
  // IV that fits their block, so the word size alone is at fault; the second IV is 4 bytes for an
  // 8-byte block; and 256 is one more round than RC5 allows.
  CK_RC5_CBC_PARAMS wideWords{8, 12, iv.data(), 16}, shortIv{4, 12, iv.data(), 4}, manyRounds{4, 256, iv.data(), 8};
  for (CK_RC5_CBC_PARAMS* bad : {&wideWords, &shortIv, &manyRounds}) {
    CK_MECHANISM b{CKM_RC5_CBC, bad, sizeof *bad};
    // The refusal comes at the start and leaves nothing running. Otherwise the next turn of the
    // loop would get CKR_OPERATION_ACTIVE instead.
    EXPECT_EQ(fl_->C_EncryptInit(s_, &b, k), CKR_MECHANISM_PARAM_INVALID);
  }
}

// The padding rules, the two-call convention and the operation slots.
TEST_F(OpsTest, PaddingAndOperationRules) {
  const Bytes key = Random(8), iv = Random(8);
  const CK_OBJECT_HANDLE k = SecretKey(CKK_DES, key);
  CK_MECHANISM m{CKM_DES_CBC_PAD, const_cast<unsigned char*>(iv.data()), 8};
  const Bytes plain = Random(16);
  Bytes out;
  ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
  ASSERT_EQ(One(true, plain, &out), CKR_OK);
  // Input that is already whole blocks still gets a full block of padding: 16 bytes become 24.
  // Decryption needs this to tell padding from data.
  ASSERT_EQ(out.size(), 24u);
  // Decrypting with OpenSSL's padding off leaves the last block visible, so the eight bytes of
  // value 8 are compared directly.
  EXPECT_EQ(OsslCrypt("DES-CBC", key, iv, out, false, false), [&] {
    Bytes p = plain;
    p.insert(p.end(), 8, 0x08);
    return p;
  }());

  // 5 bytes give nothing; 11 more give the completed block and nothing pends.
  ASSERT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OK);
  Bytes buf(32);
  CK_ULONG n = buf.size();
  ASSERT_EQ(fl_->C_EncryptUpdate(s_, const_cast<CK_BYTE_PTR>(plain.data()), 5, buf.data(), &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = 4;  // short: the length is given back and the operation goes on
  // The 5 bytes held from the first update and these 11 make 16. A buffer of 4 is refused with
  // that length, and none of the 11 bytes are taken in, so the same call is repeated below with
  // room enough.
  ASSERT_EQ(fl_->C_EncryptUpdate(s_, const_cast<CK_BYTE_PTR>(plain.data()) + 5, 11, buf.data(), &n),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = buf.size();
  ASSERT_EQ(fl_->C_EncryptUpdate(s_, const_cast<CK_BYTE_PTR>(plain.data()) + 5, 11, buf.data(), &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), Bytes(out.begin(), out.begin() + 16));

  // A second start on a running decryption; the digest slot is separate.
  CK_MECHANISM sha{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  // The encryption started above is still waiting for its final call. Encryption and decryption
  // share one slot in the session, so the start is refused, while the digest a line earlier had a
  // slot of its own.
  EXPECT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OPERATION_ACTIVE);
  // n still says 16 from the last update, which is enough for the 8-byte padding block given out
  // here. Ending the encryption frees the slot for the decryption that follows.
  ASSERT_EQ(fl_->C_EncryptFinal(s_, buf.data(), &n), CKR_OK);
  ASSERT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OK);
  EXPECT_EQ(fl_->C_EncryptInit(s_, &m, k), CKR_OPERATION_ACTIVE);

  // Decryption: a partial block and a bad padding byte.
  n = buf.size();
  // 12 bytes are one and a half blocks. Neither this refusal nor the one for the empty update ends
  // the decryption or takes in data: the Parts call below goes on with the same operation, without
  // a new start.
  EXPECT_EQ(fl_->C_DecryptUpdate(s_, out.data(), 12, buf.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(fl_->C_DecryptUpdate(s_, out.data(), 0, buf.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
  Bytes badPad = plain;
  // The last byte claims 9 bytes of padding, more than a block of 8 can hold. The text is
  // encrypted with OpenSSL's padding off so that this block stays the last one.
  badPad.insert(badPad.end(), 8, 0x09);
  const Bytes badCt = OsslCrypt("DES-CBC", key, iv, badPad, false, true);
  Bytes ignored;
  EXPECT_EQ(Parts(false, badCt, {}, &ignored), CKR_ENCRYPTED_DATA_INVALID);
  // A last byte of 3 leaves 8 - 3 bytes of the final block.
  Bytes three = plain;
  // Encrypted without OpenSSL's padding, this block is read by the token as 5 bytes of text and 3
  // of padding, so 24 decrypted bytes give 16 + 5 = 21. The start below also shows that the failed
  // final call before it had ended its operation.
  three.insert(three.end(), {1, 2, 3, 4, 5, 3, 3, 3});
  ASSERT_EQ(fl_->C_DecryptInit(s_, &m, k), CKR_OK);
  ASSERT_EQ(Parts(false, OsslCrypt("DES-CBC", key, iv, three, false, true), {8}, &out), CKR_OK);
  EXPECT_EQ(out, Bytes(three.begin(), three.end() - 3));
  EXPECT_EQ(fl_->C_DecryptFinal(s_, buf.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  // Unpadded modes refuse partial blocks; key sizes are checked.
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  ASSERT_EQ(fl_->C_EncryptInit(s_, &ecb, k), CKR_OK);
  n = buf.size();
  // A refused length leaves the encryption running with nothing held back, so the final call that
  // follows succeeds and frees the slot.
  EXPECT_EQ(fl_->C_EncryptUpdate(s_, buf.data(), 7, buf.data(), &n), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(fl_->C_EncryptFinal(s_, buf.data(), &n), CKR_OK);
  // (A triple-DES value of a size the cipher cannot take is refused when
  // the key is made: ObjectTest.DesKeySizesAreCheckedWhenKeysAreMade.)
  CK_MECHANISM des3{CKM_DES3_ECB, nullptr, 0};
  // A 16-byte value in a CKK_DES3 key is taken as two-key triple DES, with the first 8 bytes used
  // again as the third key.
  EXPECT_EQ(fl_->C_EncryptInit(s_, &des3, SecretKey(CKK_DES3, Random(16))), CKR_OK) << "K1 K2 K1";
  n = buf.size();
  ASSERT_EQ(fl_->C_EncryptFinal(s_, buf.data(), &n), CKR_OK);
  // The last three starts are each refused for a different reason: the key type does not fit the
  // mechanism, the mechanism is no encryption, and no object has the handle. None leaves an
  // operation running, so no final call follows.
  EXPECT_EQ(fl_->C_EncryptInit(s_, &des3, k), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM bogus{CKM_SHA_1, nullptr, 0};
  EXPECT_EQ(fl_->C_EncryptInit(s_, &bogus, k), CKR_MECHANISM_INVALID);
  EXPECT_EQ(fl_->C_EncryptInit(s_, &ecb, 0x7777), CKR_KEY_HANDLE_INVALID);
}

// ------------------------------------------------------------ digests, MACs

TEST_F(OpsTest, DigestsAndHmacsMatchKnownAnswers) {
  // Maps the names in the vector file to mechanisms. A block whose name is not in the table would
  // run no check, yet still count towards the total of 15 below.
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mech;
    bool hmac;
  } kinds[] = {{"MD2", CKM_MD2, false},          {"MD5", CKM_MD5, false},          {"SHA1", CKM_SHA_1, false},
               {"MD5_HMAC", CKM_MD5_HMAC, true}, {"SHA1_HMAC", CKM_SHA_1_HMAC, true}};
  const size_t blocks =
      ks::testing::VectorFile(std::string(KS_TESTDATA_DIR) + "/digests_macs.txt").ForEach([&](const auto& v) {
        const std::string name = v.Text("Mechanism");
        const Bytes msg = v.Data("Message"), want = v.Data("Digest");
        for (const auto& k : kinds) {
          if (name != k.name) continue;
          CK_MECHANISM m{k.mech, nullptr, 0};
          Bytes got;
          if (k.hmac) {
            // The HMAC rows use a generic secret key, and the token's own MAC is verified before
            // it is compared with the file's answer. One changed bit is an invalid signature,
            // while a missing byte is a length error.
            const CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, v.Data("Key"));
            got = Sign(m, key, msg);
            EXPECT_EQ(Verify(m, key, msg, got), CKR_OK);
            Bytes bad = got;
            bad[3] ^= 1;
            EXPECT_EQ(Verify(m, key, msg, bad), CKR_SIGNATURE_INVALID);
            EXPECT_EQ(Verify(m, key, msg, Bytes(got.begin(), got.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
          } else {
            // A failed ASSERT inside this lambda returns from the lambda alone: the current block
            // is given up and ForEach is not stopped by it.
            ASSERT_EQ(fl_->C_DigestInit(s_, &m), CKR_OK);
            // Byte by byte through updates.
            for (uint8_t b : msg) ASSERT_EQ(fl_->C_DigestUpdate(s_, &b, 1), CKR_OK);
            // 20 bytes fit the longest of the three digests, SHA-1's. The vector is then cut to
            // the reported length, which is 16 for MD2 and MD5.
            Bytes out(20);
            CK_ULONG n = out.size();
            ASSERT_EQ(fl_->C_DigestFinal(s_, out.data(), &n), CKR_OK);
            out.resize(n);
            EXPECT_EQ(out, want);
            ASSERT_EQ(fl_->C_DigestInit(s_, &m), CKR_OK);
            n = 0;
            // The sizing call must not take in the message: the next call passes the same bytes
            // again, and they may be hashed once only.
            ASSERT_EQ(fl_->C_Digest(s_, const_cast<CK_BYTE_PTR>(msg.data()), msg.size(), nullptr, &n), CKR_OK);
            got.assign(n, 0);
            ASSERT_EQ(fl_->C_Digest(s_, const_cast<CK_BYTE_PTR>(msg.data()), msg.size(), got.data(), &n), CKR_OK);
          }
          EXPECT_EQ(ks::testing::ToHex(got), ks::testing::ToHex(want));
        }
      });
  EXPECT_EQ(blocks, 15u);
}

// A final call ends the digest whatever it answers, but for a length asked
// for or a buffer too short; the client layer ends an unfinished digest
// with a call that gives no length.
TEST_F(OpsTest, FailedFinalEndsTheDigest) {
  CK_MECHANISM sha{CKM_SHA_1, nullptr, 0};
  unsigned char abc[] = {'a', 'b', 'c'};
  Bytes out(20);
  CK_ULONG n = 0;
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(s_, abc, 3), CKR_OK);
  ASSERT_EQ(fl_->C_DigestFinal(s_, nullptr, &n), CKR_OK);  // the length: still running
  EXPECT_EQ(n, 20u);
  n = 19;
  ASSERT_EQ(fl_->C_DigestFinal(s_, out.data(), &n), CKR_BUFFER_TOO_SMALL);  // still running
  // Without a length pointer there is no answer to give back, so the call fails, and unlike the
  // two before it also ends the digest. The next two calls prove that it is gone.
  EXPECT_EQ(fl_->C_DigestFinal(s_, out.data(), nullptr), CKR_ARGUMENTS_BAD);  // ended
  EXPECT_EQ(fl_->C_DigestUpdate(s_, abc, 3), CKR_OPERATION_NOT_INITIALIZED);
  n = out.size();
  EXPECT_EQ(fl_->C_DigestFinal(s_, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // The session takes a new digest, and it is right.
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(s_, abc, 3), CKR_OK);
  n = out.size();
  ASSERT_EQ(fl_->C_DigestFinal(s_, out.data(), &n), CKR_OK);
  // The published SHA-1 answer for abc. The three bytes fed to the abandoned digest would have
  // changed it, so nothing was carried over.
  EXPECT_EQ(ks::testing::ToHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(OpsTest, MacsMatchOpenSSLRecomputations) {
  const Bytes key = Random(8), data = Random(16);
  const CK_OBJECT_HANDLE k = SecretKey(CKK_DES, key);
  // DES MAC over two blocks: the second block of DES-CBC with a zero IV,
  // half a block by default, the parameter's length with _GENERAL.
  const Bytes cbc = OsslCrypt("DES-CBC", key, Bytes(8, 0), data, false, true);
  // Two blocks make the MAC the second CBC block. Its first half is bytes 8 to 11; with a general
  // length of 7 it is bytes 8 to 14.
  EXPECT_EQ(Sign({CKM_DES_MAC, nullptr, 0}, k, data), Bytes(cbc.begin() + 8, cbc.begin() + 12));
  CK_MAC_GENERAL_PARAMS len = 7;
  EXPECT_EQ(Sign({CKM_DES_MAC_GENERAL, &len, sizeof len}, k, data), Bytes(cbc.begin() + 8, cbc.begin() + 15));
  // A partial last block is padded with zeros.
  const Bytes partial = Random(19);
  Bytes padded = partial;
  // 19 bytes are filled up with zeros to 24, so the MAC now comes from the third block, and its
  // four bytes start at offset 16.
  padded.resize(24, 0);
  const Bytes cbc3 = OsslCrypt("DES-CBC", key, Bytes(8, 0), padded, false, true);
  EXPECT_EQ(Sign({CKM_DES_MAC, nullptr, 0}, k, partial), Bytes(cbc3.begin() + 16, cbc3.begin() + 20));
  EXPECT_EQ(Verify({CKM_DES_MAC, nullptr, 0}, k, data, Bytes(cbc.begin() + 8, cbc.begin() + 12)), CKR_OK);
  // The mechanism points at len, so it must be changed before the start reads it. A MAC is cut
  // from one 8-byte block and so cannot be 9 bytes long.
  len = 9;
  CK_MECHANISM tooLong{CKM_DES_MAC_GENERAL, &len, sizeof len};
  EXPECT_EQ(fl_->C_SignInit(s_, &tooLong, k), CKR_MECHANISM_PARAM_INVALID);

  // SSL 3.0 MACs: H(secret || pad2 || H(secret || pad1 || data)).
  const Bytes secret = Random(20), msg = Random(100);
  const CK_OBJECT_HANDLE sk = SecretKey(CKK_GENERIC_SECRET, secret);
  for (bool md5 : {true, false}) {
    const EVP_MD* md = md5 ? EVP_md5() : EVP_sha1();
    // SSL 3.0 repeats its pad byte 48 times for MD5 and 40 times for SHA-1. The same count is used
    // in the inner and the outer hash.
    const size_t padLen = md5 ? 48 : 40;
    // Hashes three pieces in order as one message. The inner call passes the secret, the 0x36 pad
    // and the data; the outer one the secret, the 0x5c pad and the inner digest.
    auto hash = [&](const Bytes& a, const Bytes& b, const Bytes& c) {
      Bytes out(EVP_MAX_MD_SIZE);
      unsigned int n = 0;
      EVP_MD_CTX* cx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(cx, md, nullptr);
      EVP_DigestUpdate(cx, a.data(), a.size());
      EVP_DigestUpdate(cx, b.data(), b.size());
      EVP_DigestUpdate(cx, c.data(), c.size());
      EVP_DigestFinal_ex(cx, out.data(), &n);
      EVP_MD_CTX_free(cx);
      out.resize(n);
      return out;
    };
    const Bytes want = hash(secret, Bytes(padLen, 0x5c), hash(secret, Bytes(padLen, 0x36), msg));
    // MD5's MAC is asked for at its full 16 bytes and SHA-1's cut to 12 of 20, so both a whole and
    // a shortened MAC are compared.
    CK_MAC_GENERAL_PARAMS macLen = md5 ? 16 : 12;
    CK_MECHANISM m{md5 ? CKM_SSL3_MD5_MAC : CKM_SSL3_SHA1_MAC, &macLen, sizeof macLen};
    const Bytes got = Sign(m, sk, msg);
    EXPECT_EQ(got, Bytes(want.begin(), want.begin() + static_cast<long>(macLen)));
    EXPECT_EQ(Verify(m, sk, msg, got), CKR_OK);
  }
  // A secret of 257 bytes is a valid object but is too long for this MAC, so the refusal comes at
  // the start and not when the key is made.
  const CK_OBJECT_HANDLE big = SecretKey(CKK_GENERIC_SECRET, Random(257));
  CK_MAC_GENERAL_PARAMS macLen = 16;
  CK_MECHANISM m{CKM_SSL3_MD5_MAC, &macLen, sizeof macLen};
  EXPECT_EQ(fl_->C_SignInit(s_, &m, big), CKR_KEY_SIZE_RANGE);
}

// A digest begun in one session is saved, finished in another and compared with a digest of the
// joined data. Altered copies of the saved record then check what a restore refuses. The later
// steps depend on which digest is left running in each session, so their order matters.
TEST_F(OpsTest, OperationStateMovesBetweenSessions) {
  const Bytes first = Random(1000), second = Random(77);
  CK_MECHANISM m{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(fl_->C_DigestInit(s_, &m), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(s_, const_cast<CK_BYTE_PTR>(first.data()), first.size()), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(fl_->C_GetOperationState(s_, nullptr, &n), CKR_OK);
  // The record for SHA-1 has a fixed size of 360 bytes. A buffer that is too small gets this
  // length back in n, and the call after it relies on n holding 360 again.
  EXPECT_EQ(n, 360u);
  Bytes state(n);
  n = 10;
  EXPECT_EQ(fl_->C_GetOperationState(s_, state.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 360u);
  ASSERT_EQ(fl_->C_GetOperationState(s_, state.data(), &n), CKR_OK);

  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // A digest uses no key, so both key handles are zero. The record carries the first 1000 bytes'
  // worth of hashing, and the session goes on with the other 77.
  ASSERT_EQ(fl_->C_SetOperationState(other, state.data(), state.size(), 0, 0), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(other, const_cast<CK_BYTE_PTR>(second.data()), second.size()), CKR_OK);
  Bytes got(20);
  n = got.size();
  ASSERT_EQ(fl_->C_DigestFinal(other, got.data(), &n), CKR_OK);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  Bytes want(20);
  unsigned int wn = 0;
  EVP_Digest(all.data(), all.size(), want.data(), &wn, EVP_sha1(), nullptr);
  EXPECT_EQ(got, want);

  // Corrupted counters, a short record and another type are refused.
  struct Bad {
    // Byte position of the 32-bit word to overwrite. 8 + 85 * 4 is byte 348, a counter that may
    // not reach SHA-1's block size of 64, so both 64 and 1000000 are refused. The words at 0 and 4
    // test the record's own header.
    size_t offset;
    uint32_t value;
  } const bads[] = {{8 + 85 * 4, 64}, {8 + 85 * 4, 1000000}, {0, 3}, {4, CKM_SHA_1_HMAC}};
  for (const Bad& b : bads) {
    Bytes s = state;
    std::memcpy(s.data() + b.offset, &b.value, 4);
    // Each copy differs from the accepted record in one word, so the refusal is due to that word.
    // The value is written in the host's byte order.
    EXPECT_EQ(fl_->C_SetOperationState(other, s.data(), s.size(), 0, 0), CKR_SAVED_STATE_INVALID) << b.offset;
  }
  EXPECT_EQ(fl_->C_SetOperationState(other, state.data(), state.size() - 1, 0, 0), CKR_SAVED_STATE_INVALID);
  // MD2 and MD5 states: a buffered count out of range.
  for (CK_MECHANISM_TYPE mt : {CKM_MD2, CKM_MD5}) {
    CK_MECHANISM dm{mt, nullptr, 0};
    Bytes sink(20);
    CK_ULONG sinkLen = sink.size();
    // On the first pass the session has no digest left and this call fails; on the second it ends
    // the MD2 digest begun a pass earlier. The result is ignored for that reason, and the start
    // that follows needs the slot free.
    fl_->C_DigestFinal(other, sink.data(), &sinkLen);  // whatever runs there ends
    ASSERT_EQ(fl_->C_DigestInit(other, &dm), CKR_OK);
    ASSERT_EQ(fl_->C_DigestUpdate(other, const_cast<CK_BYTE_PTR>(first.data()), 5), CKR_OK);
    n = 0;
    ASSERT_EQ(fl_->C_GetOperationState(other, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, mt == CKM_MD2 ? 60u : 96u);
    Bytes s(n);
    ASSERT_EQ(fl_->C_GetOperationState(other, s.data(), &n), CKR_OK);
    // The unchanged record is accepted first, over the SHA-1 digest still running in s_. The
    // refusal below is then known to come from the altered count and not from the record's type or
    // size.
    ASSERT_EQ(fl_->C_SetOperationState(s_, s.data(), s.size(), 0, 0), CKR_OK);
    // MD2 works on 16-byte blocks, so a buffered count of 16 is one too many. MD5's count is in
    // bits: 5 bytes are 40, and 43 is no whole number of bytes. The counts lie at bytes 40 and 24
    // of their records.
    const uint32_t bad = mt == CKM_MD2 ? 16 : 5 * 8 + 3;
    std::memcpy(s.data() + 8 + (mt == CKM_MD2 ? 32 : 16), &bad, 4);
    EXPECT_EQ(fl_->C_SetOperationState(s_, s.data(), s.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  }
  EXPECT_EQ(fl_->C_CloseSession(other), CKR_OK);

  // Only a running digest has a state.
  const CK_OBJECT_HANDLE k = SecretKey(CKK_GENERIC_SECRET, Random(16));
  CK_MECHANISM hm{CKM_SHA_1_HMAC, nullptr, 0};
  CK_ULONG ignored = 0;
  // A refused restore leaves the earlier digest in place, so this final call still finds the MD5
  // state restored in the loop. The assignment inside the argument resets the length to the 20
  // bytes of got and passes its address.
  ASSERT_EQ(fl_->C_DigestFinal(s_, got.data(), &(ignored = 20)), CKR_OK);
  ASSERT_EQ(fl_->C_SignInit(s_, &hm, k), CKR_OK);
  // A running HMAC has no state to save, even though it hashes internally. The digest had to be
  // ended first, or its state would have been returned.
  EXPECT_EQ(fl_->C_GetOperationState(s_, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
}

// ------------------------------------------------------------ RSA

class RsaOpsTest : public OpsTest {
 protected:
  void SetUp() override {
    // The base fixture opens the session that Create needs, so it runs before any object is made.
    OpsTest::SetUp();
    // 1024 bits make a modulus of 128 bytes. The buffer sizes and the lengths such as 117, 118 and
    // 129 in the tests below follow from this number.
    pkey_ = EVP_RSA_gen(1024);
    ASSERT_NE(pkey_, nullptr);
    auto num = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(pkey_, name, &bn), 1);
      Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, b.data());
      BN_free(bn);
      // The number is kept in keep_ because the attribute points at its bytes, and the templates
      // are used long after this lambda has returned. The attribute's type is left at 0 and filled
      // in by the loop below.
      keep_.push_back(b);
      return CK_ATTRIBUTE{0, keep_.back().data(), keep_.back().size()};
    };
    // Room is made before the first number is read, so the eight pushes do not move the elements
    // whose data the attributes point at.
    keep_.reserve(64);
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    // This list and types below run in step: entry i here is stored under types[i]. A change of
    // order in one needs the same change in the other.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    std::vector<CK_ATTRIBUTE> pt{{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    for (int i = 0; i < 8; ++i) {
      CK_ATTRIBUTE a = num(names[i]);
      a.type = types[i];
      pt.push_back(a);
    }
    priv_ = Create(pt);
    priv = CKO_PUBLIC_KEY;
    // Entries 0 and 1 of pt are the class and key type, so pt[2] and pt[3] are the modulus and the
    // public exponent. The public object needs no other number of the key.
    pub_ = Create({{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &rsa, sizeof rsa}, pt[2], pt[3]});
  }
  // pkey_ is still null when key generation failed, which EVP_PKEY_free accepts. The base class
  // resets the token afterwards.
  void TearDown() override {
    EVP_PKEY_free(pkey_);
    OpsTest::TearDown();
  }
  // OpenSSL's signature: of a digest with md, else of the bare data.
  Bytes OsslSign(const Bytes& data, const EVP_MD* md, int padding) {
    EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(pkey_, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(cx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(cx, padding), 1);
    Bytes in = data;
    // EVP_PKEY_sign does not hash; it expects the finished digest. Naming the digest type makes
    // OpenSSL put the matching DigestInfo in front, while without one the bytes are padded just as
    // they are.
    if (md != nullptr) {
      EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(cx, md), 1);
      in.assign(EVP_MD_get_size(md), 0);
      EVP_Digest(data.data(), data.size(), in.data(), nullptr, md, nullptr);
    }
    size_t n = 0;
    EXPECT_EQ(EVP_PKEY_sign(cx, nullptr, &n, in.data(), in.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_PKEY_sign(cx, sig.data(), &n, in.data(), in.size()), 1);
    sig.resize(n);
    EVP_PKEY_CTX_free(cx);
    return sig;
  }
  EVP_PKEY* pkey_ = nullptr;
  CK_OBJECT_HANDLE priv_ = 0, pub_ = 0;
};

// PKCS #1 v1.5 signatures contain nothing random, so the token and OpenSSL must give the same
// bytes for the same key and data. Encryption does use random padding, so it is checked further
// down by a round trip.
TEST_F(RsaOpsTest, SignaturesAreByteIdenticalToOpenSSL) {
  const Bytes data = Random(300), small = Random(36);
  EXPECT_EQ(Sign({CKM_RSA_PKCS, nullptr, 0}, priv_, small), OsslSign(small, nullptr, RSA_PKCS1_PADDING));
  Bytes block = Random(128);
  // The modulus is a full 128 bytes with a non-zero first byte, so a block that starts with zero
  // is below it whatever the rest holds. Raw RSA needs that.
  block[0] = 0;
  EXPECT_EQ(Sign({CKM_RSA_X_509, nullptr, 0}, priv_, block), OsslSign(block, nullptr, RSA_NO_PADDING));
  const struct {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  } hashed[] = {{CKM_MD5_RSA_PKCS, EVP_md5()}, {CKM_SHA1_RSA_PKCS, EVP_sha1()}};
  for (const auto& h : hashed) {
    CK_MECHANISM m{h.mech, nullptr, 0};
    const Bytes want = OsslSign(data, h.md, RSA_PKCS1_PADDING);
    EXPECT_EQ(Sign(m, priv_, data), want);
    // Multi-part gives the same.
    ASSERT_EQ(fl_->C_SignInit(s_, &m, priv_), CKR_OK);
    ASSERT_EQ(fl_->C_SignUpdate(s_, const_cast<CK_BYTE_PTR>(data.data()), 100), CKR_OK);
    ASSERT_EQ(fl_->C_SignUpdate(s_, const_cast<CK_BYTE_PTR>(data.data()) + 100, 200), CKR_OK);
    Bytes sig(128);
    CK_ULONG n = 10;
    // The short buffer is refused with the needed length in n and the signature operation goes on.
    // The next call uses that n unchanged.
    ASSERT_EQ(fl_->C_SignFinal(s_, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    ASSERT_EQ(fl_->C_SignFinal(s_, sig.data(), &n), CKR_OK);
    EXPECT_EQ(sig, want);
    EXPECT_EQ(Verify(m, pub_, data, want), CKR_OK);
    Bytes bad = want;
    bad[5] ^= 0x40;
    EXPECT_EQ(Verify(m, pub_, data, bad), CKR_SIGNATURE_INVALID);
  }
  EXPECT_EQ(Verify({CKM_RSA_PKCS, nullptr, 0}, pub_, small, OsslSign(small, nullptr, RSA_PKCS1_PADDING)), CKR_OK);
  // Recovery gives back the signed data.
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl_->C_VerifyRecoverInit(s_, &m, pub_), CKR_OK);
  Bytes sig = OsslSign(small, nullptr, RSA_PKCS1_PADDING), out(128);
  CK_ULONG n = out.size();
  // Recovery takes only the signature and gives back the data inside it, 36 bytes here, with the
  // padding removed.
  ASSERT_EQ(fl_->C_VerifyRecover(s_, sig.data(), sig.size(), out.data(), &n), CKR_OK);
  out.resize(n);
  EXPECT_EQ(out, small);
  // Encryption round trip.
  ASSERT_EQ(fl_->C_EncryptInit(s_, &m, pub_), CKR_OK);
  Bytes ct, back;
  ASSERT_EQ(One(true, small, &ct), CKR_OK);
  ASSERT_EQ(fl_->C_DecryptInit(s_, &m, priv_), CKR_OK);
  ASSERT_EQ(One(false, ct, &back), CKR_OK);
  EXPECT_EQ(back, small);
  // Wrong key classes and mechanisms.
  EXPECT_EQ(fl_->C_SignInit(s_, &m, pub_), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM md5rsa{CKM_MD5_RSA_PKCS, nullptr, 0};
  // Recovery is refused for a mechanism that hashes, since the signature then holds a digest and
  // not the data.
  EXPECT_EQ(fl_->C_VerifyRecoverInit(s_, &md5rsa, pub_), CKR_MECHANISM_INVALID);
}

// RSA takes exactly one block of the modulus's length whose value lies below
// the modulus: any other input is refused with the standard's code for it,
// in the sizing call as in the call with a buffer, and the refusal ends the
// operation. An unwrap decrypts through the same step.
TEST_F(RsaOpsTest, RsaTakesOneBlockBelowTheModulus) {
  BIGNUM* bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &bn), 1);
  Bytes modulus(128);
  // Written at a fixed width of 128 bytes, because this array is used as an RSA block of exactly
  // the modulus's length.
  ASSERT_EQ(BN_bn2binpad(bn, modulus.data(), 128), 128);
  BN_free(bn);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, raw{CKM_RSA_X_509, nullptr, 0};
  const Bytes small = Random(20);
  Bytes ct;
  ASSERT_EQ(fl_->C_EncryptInit(s_, &pkcs, pub_), CKR_OK);
  ASSERT_EQ(One(true, small, &ct), CKR_OK);
  ASSERT_EQ(ct.size(), 128u);
  // A block below the modulus that is no PKCS #1 block, encrypted raw.
  Bytes unpadded = Random(128), rawCt;
  unpadded[0] = 0;
  // A PKCS #1 encryption block starts with 00 02. With 0x17 as its second byte the block goes
  // through raw RSA but has no padding that can be removed, which the row named so depends on.
  unpadded[1] = 0x17;
  ASSERT_EQ(fl_->C_EncryptInit(s_, &raw, pub_), CKR_OK);
  ASSERT_EQ(One(true, unpadded, &rawCt), CKR_OK);

  const CK_RV kLen = CKR_ENCRYPTED_DATA_LEN_RANGE, kInvalid = CKR_ENCRYPTED_DATA_INVALID;
  // The lengths follow from the 128-byte modulus. PKCS #1 padding takes at least 11 bytes, so 117
  // is the longest message and 118 is one too many; raw RSA takes a full block, and 129 is one
  // over.
  const struct {
    const char* what;
    CK_MECHANISM* mech;
    bool encrypt;
    Bytes in;
    CK_RV want;
    Bytes plain;  // a decryption's output
  } rows[] = {
      {"one block", &pkcs, false, ct, CKR_OK, small},
      {"one block, raw", &raw, false, rawCt, CKR_OK, unpadded},
      // Decrypted as the first block alone before.
      {"a byte more", &pkcs, false, cat(ct, {0}), kLen, {}},
      {"a byte more, raw", &raw, false, cat(rawCt, {0}), kLen, {}},
      {"two blocks", &pkcs, false, cat(ct, ct), kLen, {}},
      {"two blocks, raw", &raw, false, cat(rawCt, ct), kLen, {}},
      {"a byte short", &pkcs, false, Bytes(ct.begin(), ct.end() - 1), kLen, {}},
      {"nothing", &raw, false, {}, kLen, {}},
      // A device error before.
      {"the modulus", &pkcs, false, modulus, kInvalid, {}},
      {"the modulus, raw", &raw, false, modulus, kInvalid, {}},
      {"all ones", &raw, false, Bytes(128, 0xff), kInvalid, {}},
      {"no padding to remove", &pkcs, false, rawCt, kInvalid, {}},
      {"the longest padded message", &pkcs, true, Bytes(117, 0x42), CKR_OK, {}},
      {"a byte over it", &pkcs, true, Bytes(118, 0x42), CKR_DATA_LEN_RANGE, {}},
      {"more than a block, raw", &raw, true, cat(unpadded, {0}), CKR_DATA_LEN_RANGE, {}},
      {"the modulus encrypted, raw", &raw, true, modulus, CKR_DATA_INVALID, {}},
  };
  for (const auto& row : rows) {
    for (bool sizing : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (sizing ? ", sizing first" : ", buffer given"));
      ASSERT_EQ(row.encrypt ? fl_->C_EncryptInit(s_, row.mech, pub_) : fl_->C_DecryptInit(s_, row.mech, priv_),
                CKR_OK);
      CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(row.in.data());
      Bytes out(256);
      CK_ULONG n = out.size();
      auto call = [&](CK_BYTE_PTR o) {
        return row.encrypt ? fl_->C_Encrypt(s_, in, row.in.size(), o, &n)
                           : fl_->C_Decrypt(s_, in, row.in.size(), o, &n);
      };
      CK_RV rv = CKR_OK;
      // When the sizing call already refuses, the call with a buffer is skipped and its code is
      // compared as it stands. The second pass goes straight to the buffer, so both routes must
      // give the same answer.
      if (sizing) rv = call(nullptr);
      if (rv == CKR_OK) {
        n = out.size();
        rv = call(out.data());
      }
      EXPECT_EQ(rv, row.want);
      if (rv == CKR_OK && !row.encrypt) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), row.plain);
      }
      // After a success or a refusal the same call must find no operation. This also frees the
      // slot for the next row's start.
      EXPECT_EQ(call(out.data()), CKR_OPERATION_NOT_INITIALIZED) << "the operation has ended";
    }
  }

  // An RSA unwrap opens its block in the same step.
  const CK_OBJECT_HANDLE plain = SecretKey(CKK_GENERIC_SECRET, Random(16));
  Bytes blob(128);
  CK_ULONG blobLen = blob.size();
  // The 16-byte key is wrapped into one RSA block. The rows below change that block's length or
  // value and expect the same codes as C_Decrypt gives.
  ASSERT_EQ(fl_->C_WrapKey(s_, &pkcs, pub_, plain, blob.data(), &blobLen), CKR_OK);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic}};
  const struct {
    const char* what;
    Bytes blob;
    CK_RV want;
  } unwraps[] = {
      {"the wrapped key", blob, CKR_OK},
      {"a byte more", cat(blob, {0}), kLen},
      {"the modulus", modulus, kInvalid},
  };
  for (const auto& u : unwraps) {
    SCOPED_TRACE(u.what);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_UnwrapKey(s_, &pkcs, priv_, const_cast<CK_BYTE_PTR>(u.blob.data()), u.blob.size(), t, 2, &h),
              u.want);
  }
}

// A signature is checked by its length first: one of another length than
// the key's (the modulus's, a MAC's size) is refused as such, and a value
// not below the modulus or a block that does not open is an invalid
// signature, in C_Verify, C_VerifyFinal and C_VerifyRecover alike; each
// refusal ends the operation.
TEST_F(RsaOpsTest, SignatureChecksAnswerTheStandardsCodes) {
  BIGNUM* bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &bn), 1);
  Bytes modulus(128);
  ASSERT_EQ(BN_bn2binpad(bn, modulus.data(), 128), 128);
  BN_free(bn);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes data = Random(36), macKey = Random(20);
  const CK_OBJECT_HANDLE hmacKey = SecretKey(CKK_GENERIC_SECRET, macKey);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, raw{CKM_RSA_X_509, nullptr, 0}, sha1rsa{CKM_SHA1_RSA_PKCS, nullptr, 0},
      hmac{CKM_SHA_1_HMAC, nullptr, 0};
  const Bytes sig = OsslSign(data, nullptr, RSA_PKCS1_PADDING), hashed = OsslSign(data, EVP_sha1(), RSA_PKCS1_PADDING),
              mac = Sign(hmac, hmacKey, data);
  Bytes changed = sig;
  // One bit in the middle changes while the length stays 128, so the row tests the signature's
  // content and not its size.
  changed[64] ^= 0x01;

  enum class Call { kVerify, kVerifyFinal, kRecover };
  const CK_RV kLen = CKR_SIGNATURE_LEN_RANGE, kInvalid = CKR_SIGNATURE_INVALID;
  // Each row names the function that gives the verdict, so one table covers single-part,
  // multi-part and recovering checks. The first four rows are accepted and show that the later
  // refusals come from the changed signature.
  const struct {
    const char* what;
    Call call;
    CK_MECHANISM* mech;
    CK_OBJECT_HANDLE key;
    Bytes sig;
    CK_RV want;
  } rows[] = {
      {"the signature", Call::kVerify, &pkcs, pub_, sig, CKR_OK},
      {"the signature, recovered", Call::kRecover, &pkcs, pub_, sig, CKR_OK},
      {"the hashed signature in parts", Call::kVerifyFinal, &sha1rsa, pub_, hashed, CKR_OK},
      {"the MAC", Call::kVerify, &hmac, hmacKey, mac, CKR_OK},
      // An invalid signature before (a device error when recovered).
      {"a byte more", Call::kVerify, &pkcs, pub_, cat(sig, {0}), kLen},
      {"a byte more, recovered", Call::kRecover, &pkcs, pub_, cat(sig, {0}), kLen},
      {"a byte short, raw", Call::kVerify, &raw, pub_, Bytes(sig.begin() + 1, sig.end()), kLen},
      {"a byte short, raw, recovered", Call::kRecover, &raw, pub_, Bytes(sig.begin() + 1, sig.end()), kLen},
      {"a byte short, hashed in parts", Call::kVerifyFinal, &sha1rsa, pub_, Bytes(hashed.begin() + 1, hashed.end()),
       kLen},
      {"a MAC a byte short", Call::kVerify, &hmac, hmacKey, Bytes(mac.begin(), mac.end() - 1), kLen},
      {"a MAC a byte short, in parts", Call::kVerifyFinal, &hmac, hmacKey, Bytes(mac.begin(), mac.end() - 1), kLen},
      // Taken before: the MAC was found in its first bytes.
      {"a MAC and a byte more", Call::kVerify, &hmac, hmacKey, cat(mac, {0}), kLen},
      // Invalid, a device error when recovered before.
      {"the modulus", Call::kVerify, &pkcs, pub_, modulus, kInvalid},
      {"the modulus, recovered", Call::kRecover, &pkcs, pub_, modulus, kInvalid},
      {"the modulus, raw, recovered", Call::kRecover, &raw, pub_, modulus, kInvalid},
      {"all ones, hashed in parts", Call::kVerifyFinal, &sha1rsa, pub_, Bytes(128, 0xff), kInvalid},
      {"a byte changed", Call::kVerify, &pkcs, pub_, changed, kInvalid},
      {"a byte changed, recovered", Call::kRecover, &pkcs, pub_, changed, kInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(data.data());
    CK_BYTE_PTR s = const_cast<CK_BYTE_PTR>(row.sig.data());
    Bytes out(256);
    CK_ULONG n = out.size();
    // The switch starts the operation and leaves only the deciding call in this function, which is
    // then run twice: once for the verdict and once to show that the operation has ended. It
    // captures by reference, so it is usable within this turn of the loop only.
    std::function<CK_RV()> call;
    switch (row.call) {
      case Call::kVerify:
        ASSERT_EQ(fl_->C_VerifyInit(s_, row.mech, row.key), CKR_OK);
        call = [&] { return fl_->C_Verify(s_, in, data.size(), s, row.sig.size()); };
        break;
      case Call::kVerifyFinal:
        ASSERT_EQ(fl_->C_VerifyInit(s_, row.mech, row.key), CKR_OK);
        // The data goes in here, so the final call gets nothing but the signature.
        ASSERT_EQ(fl_->C_VerifyUpdate(s_, in, data.size()), CKR_OK);
        call = [&] { return fl_->C_VerifyFinal(s_, s, row.sig.size()); };
        break;
      case Call::kRecover:
        ASSERT_EQ(fl_->C_VerifyRecoverInit(s_, row.mech, row.key), CKR_OK);
        call = [&] { return fl_->C_VerifyRecover(s_, s, row.sig.size(), out.data(), &n); };
        break;
    }
    EXPECT_EQ(call(), row.want);
    if (row.want == CKR_OK && row.call == Call::kRecover) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), data);
    }
    EXPECT_EQ(call(), CKR_OPERATION_NOT_INITIALIZED) << "the operation has ended";
  }
}

// Data of a length a single-part signature or check does not take is
// CKR_DATA_LEN_RANGE, as the standard answers, and ends the operation:
// signing answered CKR_DEVICE_ERROR, a DSA check CKR_SIGNATURE_INVALID. Raw
// RSA data not below the modulus is CKR_DATA_INVALID, as when encrypted.
TEST_F(RsaOpsTest, DataOfAnotherLengthIsOutOfRange) {
  EVP_PKEY* dsaKey = nullptr;
  CK_OBJECT_HANDLE dsaPriv = 0, dsaPub = 0;
  DsaPair(&dsaKey, &dsaPriv, &dsaPub);
  // The token's objects were made from the key's numbers, so OpenSSL's key is not needed again. It
  // is freed before the check below, so an early return does not lose it.
  EVP_PKEY_free(dsaKey);
  if (HasFatalFailure()) return;
  BIGNUM* bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey_, OSSL_PKEY_PARAM_RSA_N, &bn), 1);
  Bytes modulus(128);
  ASSERT_EQ(BN_bn2binpad(bn, modulus.data(), 128), 128);
  BN_free(bn);
  Bytes belowModulus = Random(128);
  belowModulus[0] = 0;
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, raw{CKM_RSA_X_509, nullptr, 0}, dsa{CKM_DSA, nullptr, 0};
  // Real signatures of 128 and 40 bytes over other data. The checking rows pass them so that the
  // signature's length is right and the answer is about the length of the data.
  const Bytes rsaSig = Sign(pkcs, priv_, Random(20)), dsaSig = Sign(dsa, dsaPriv, Random(20));

  enum class Call { kSign, kSignRecover, kVerify };
  const CK_RV kRange = CKR_DATA_LEN_RANGE;
  // Again 117 is the most that PKCS #1 padding leaves of 128 bytes. CKM_DSA takes a finished
  // 20-byte digest, as long as the 160-bit subprime, so 19, 21 and 0 bytes are all out of range.
  const struct {
    const char* what;
    Call call;
    CK_MECHANISM* mech;
    CK_OBJECT_HANDLE key;
    Bytes data;
    CK_RV want;
  } rows[] = {
      {"as much as PKCS #1 padding leaves", Call::kSign, &pkcs, priv_, Random(117), CKR_OK},
      {"a byte more than padding leaves", Call::kSign, &pkcs, priv_, Random(118), kRange},
      {"a byte more than padding leaves, with recovery", Call::kSignRecover, &pkcs, priv_, Random(118), kRange},
      {"a byte more than padding leaves, checked", Call::kVerify, &pkcs, pub_, Random(118), kRange},
      {"a block below the modulus, raw", Call::kSign, &raw, priv_, belowModulus, CKR_OK},
      {"a byte more than the modulus, raw", Call::kSign, &raw, priv_, Random(129), kRange},
      {"a byte more than the modulus, raw, checked", Call::kVerify, &raw, pub_, Random(129), kRange},
      {"the modulus itself, raw", Call::kSign, &raw, priv_, modulus, CKR_DATA_INVALID},
      {"a DSA digest", Call::kSign, &dsa, dsaPriv, Random(20), CKR_OK},
      {"a DSA digest a byte short", Call::kSign, &dsa, dsaPriv, Random(19), kRange},
      {"a DSA digest a byte long", Call::kSign, &dsa, dsaPriv, Random(21), kRange},
      {"no DSA digest", Call::kSign, &dsa, dsaPriv, Bytes{}, kRange},
      {"a DSA digest a byte short, checked", Call::kVerify, &dsa, dsaPub, Random(19), kRange},
      {"a DSA digest a byte long, checked", Call::kVerify, &dsa, dsaPub, Random(21), kRange},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(row.data.data());
    // The signature is matched to the key under test; signing rows do not use it.
    const Bytes& sig = row.key == dsaPub ? dsaSig : rsaSig;
    Bytes out(256);
    CK_ULONG n = out.size();
    std::function<CK_RV()> call;
    switch (row.call) {
      case Call::kSign:
        ASSERT_EQ(fl_->C_SignInit(s_, row.mech, row.key), CKR_OK);
        call = [&] { return fl_->C_Sign(s_, in, row.data.size(), out.data(), &n); };
        break;
      case Call::kSignRecover:
        ASSERT_EQ(fl_->C_SignRecoverInit(s_, row.mech, row.key), CKR_OK);
        call = [&] { return fl_->C_SignRecover(s_, in, row.data.size(), out.data(), &n); };
        break;
      case Call::kVerify:
        ASSERT_EQ(fl_->C_VerifyInit(s_, row.mech, row.key), CKR_OK);
        call = [&] {
          return fl_->C_Verify(s_, in, row.data.size(), const_cast<CK_BYTE_PTR>(sig.data()), sig.size());
        };
        break;
    }
    EXPECT_EQ(call(), row.want);
    EXPECT_EQ(call(), CKR_OPERATION_NOT_INITIALIZED) << "the operation has ended";
  }
}

// Signatures over a block that is not exactly this hash's DigestInfo.
TEST_F(RsaOpsTest, ForgedDigestInfosAreRefused) {
  const Bytes data = Random(50);
  Bytes sha1(20), md5(16);
  EVP_Digest(data.data(), data.size(), sha1.data(), nullptr, EVP_sha1(), nullptr);
  EVP_Digest(data.data(), data.size(), md5.data(), nullptr, EVP_md5(), nullptr);
  // These are the DER bytes that stand before the hash in a DigestInfo, for SHA-1 here and for MD5
  // below. With the 20-byte hash behind it, the SHA-1 one makes 35 bytes.
  const Bytes shaPrefix = ks::testing::FromHex("3021300906052b0e03021a05000414");
  const Bytes md5Prefix = ks::testing::FromHex("3020300c06082a864886f70d020505000410");
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes good = cat(shaPrefix, sha1);
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0}, sha1rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // CKM_RSA_PKCS pads the bytes it is given without hashing them, so signing with it puts any
  // chosen content under valid padding. The correct DigestInfo is accepted this way first, which
  // shows that the refusals below are about the content.
  EXPECT_EQ(Verify(sha1rsa, pub_, data, Sign(raw, priv_, good)), CKR_OK);
  const Bytes forged[] = {
      cat(good, Bytes{0}),                               // trailing byte
      cat(good, Random(20)),                             // trailing garbage
      cat(md5Prefix, md5),                               // another hash
      cat(ks::testing::FromHex("301f300706052b0e03021a0414"), sha1),  // parameters absent
  };
  for (const Bytes& f : forged) EXPECT_EQ(Verify(sha1rsa, pub_, data, Sign(raw, priv_, f)), CKR_SIGNATURE_INVALID);
}

// Every start that takes a key refuses one whose attributes forbid the use
// with CKR_KEY_FUNCTION_NOT_PERMITTED; the same start with a key that
// allows it (the row's control) goes through, so the refusal is the
// attribute's.
TEST_F(RsaOpsTest, EveryStartRefusesAKeyWhoseAttributesForbidIt) {
  CK_BBOOL no = CK_FALSE;
  // Copies the object with one attribute set to false. The original is left alone and serves as
  // the row's control, so the two keys differ in that attribute only.
  auto without = [&](CK_OBJECT_HANDLE from, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE t{type, &no, 1};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_CopyObject(s_, from, &t, 1, &h), CKR_OK) << std::hex << type;
    return h;
  };
  const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, Random(24)), mac = SecretKey(CKK_GENERIC_SECRET, Random(20));
  const CK_OBJECT_HANDLE plain = SecretKey(CKK_GENERIC_SECRET, Random(16));
  Bytes iv = Random(8);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0}, sha1rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_MECHANISM cbc{CKM_DES3_CBC_PAD, iv.data(), iv.size()}, hmac{CKM_SHA_1_HMAC, nullptr, 0};
  CK_MECHANISM sha1derive{CKM_SHA1_KEY_DERIVATION, nullptr, 0};
  // A secret key wrapped under the RSA public key, for the unwrap rows.
  Bytes blob(128);
  CK_ULONG blobLen = blob.size();
  // The blob must be one that really unwraps, because the control row expects CKR_OK with it.
  ASSERT_EQ(fl_->C_WrapKey(s_, &rsa, pub_, plain, blob.data(), &blobLen), CKR_OK);
  blob.resize(blobLen);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ATTRIBUTE unwrapped[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic}};

  using Call = std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>;
  // A row is a key, the attribute to switch off and a start taking the session and key. Starts
  // without a separate Init, such as wrapping, unwrapping and deriving, do their whole work in the
  // lambda and need valid arguments for the control to succeed.
  const struct {
    const char* what;
    CK_OBJECT_HANDLE allowed;
    CK_ATTRIBUTE_TYPE forbidding;  // set false on a copy of `allowed`
    Call start;
  } rows[] = {
      {"encrypt, RSA public key", pub_, CKA_ENCRYPT,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_EncryptInit(r, &rsa, k); }},
      {"encrypt, secret key", des3, CKA_ENCRYPT,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_EncryptInit(r, &cbc, k); }},
      {"decrypt, RSA private key (sign-only)", priv_, CKA_DECRYPT,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_DecryptInit(r, &rsa, k); }},
      {"decrypt, secret key", des3, CKA_DECRYPT,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_DecryptInit(r, &cbc, k); }},
      {"sign, RSA private key", priv_, CKA_SIGN,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_SignInit(r, &sha1rsa, k); }},
      {"sign, HMAC key", mac, CKA_SIGN,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_SignInit(r, &hmac, k); }},
      // Its own attribute: CKA_SIGN stays true on the copy.
      {"sign with recovery", priv_, CKA_SIGN_RECOVER,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_SignRecoverInit(r, &rsa, k); }},
      {"verify, RSA public key", pub_, CKA_VERIFY,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_VerifyInit(r, &sha1rsa, k); }},
      {"verify, HMAC key", mac, CKA_VERIFY,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_VerifyInit(r, &hmac, k); }},
      {"verify with recovery", pub_, CKA_VERIFY_RECOVER,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) { return fl_->C_VerifyRecoverInit(r, &rsa, k); }},
      {"wrap under a secret key", des3, CKA_WRAP,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) {
         // A 16-byte key padded under triple DES takes 24 bytes, so 64 is ample; the RSA row below
         // needs the modulus's full 128.
         Bytes out(64);
         CK_ULONG n = out.size();
         return fl_->C_WrapKey(r, &cbc, k, plain, out.data(), &n);
       }},
      {"wrap under an RSA public key", pub_, CKA_WRAP,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) {
         Bytes out(128);
         CK_ULONG n = out.size();
         return fl_->C_WrapKey(r, &rsa, k, plain, out.data(), &n);
       }},
      {"unwrap under an RSA private key", priv_, CKA_UNWRAP,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) {
         CK_OBJECT_HANDLE h = 0;
         return fl_->C_UnwrapKey(r, &rsa, k, blob.data(), blob.size(), unwrapped, 2, &h);
       }},
      // Answered so before; in the table so that every start is.
      {"derive", mac, CKA_DERIVE,
       [&](CK_SESSION_HANDLE r, CK_OBJECT_HANDLE k) {
         CK_OBJECT_HANDLE h = 0;
         return fl_->C_DeriveKey(r, &sha1derive, k, unwrapped, 2, &h);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const CK_OBJECT_HANDLE limited = without(row.allowed, row.forbidding);
    // A session of its own: a start that goes through stays open with it.
    CK_SESSION_HANDLE r = 0;
    ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &r), CKR_OK);
    EXPECT_EQ(row.start(r, limited), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Run in the same session straight after the refusal. An operation left behind by the refused
    // start would make this one answer CKR_OPERATION_ACTIVE.
    EXPECT_EQ(row.start(r, row.allowed), CKR_OK) << "control, and nothing left running";
    ASSERT_EQ(fl_->C_CloseSession(r), CKR_OK);
  }
}

}  // namespace

namespace {

// DSA against OpenSSL: our signatures, DER-encoded from r and s, pass its
// verification, and its signatures pass ours.
TEST_F(OpsTest, DsaSignaturesInteroperateWithOpenSSL) {
  EVP_PKEY* pkey = nullptr;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  DsaPair(&pkey, &priv, &pub);
  if (HasFatalFailure()) return;
  const Bytes data = Random(200);
  Bytes digest(20);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha1(), nullptr);

  // Turns the token's 40 bytes, r and then s, into the DER form OpenSSL expects. DSA_SIG_set0
  // takes over both numbers, so freeing sig frees them too; the encoder allocates der, which is
  // freed separately.
  auto toDer = [](const Bytes& raw) {
    DSA_SIG* sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_bin2bn(raw.data(), 20, nullptr), BN_bin2bn(raw.data() + 20, 20, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_DSA_SIG(sig, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    DSA_SIG_free(sig);
    return out;
  };
  // OpenSSL hashes the data itself with SHA-1. DSA signatures differ each time they are made, so
  // the two sides check each other's instead of comparing bytes.
  auto osslVerify = [&](const Bytes& der) {
    EVP_MD_CTX* cx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(cx, nullptr, EVP_sha1(), nullptr, pkey), 1);
    const int ok = EVP_DigestVerify(cx, der.data(), der.size(), data.data(), data.size());
    EVP_MD_CTX_free(cx);
    return ok;
  };
  const Bytes ours = Sign({CKM_DSA_SHA1, nullptr, 0}, priv, data);
  ASSERT_EQ(ours.size(), 40u);
  EXPECT_EQ(osslVerify(toDer(ours)), 1);
  // Signing the finished digest with CKM_DSA is the same computation as CKM_DSA_SHA1 over the
  // data, so OpenSSL accepts it against the unhashed data.
  const Bytes ofDigest = Sign({CKM_DSA, nullptr, 0}, priv, digest);
  EXPECT_EQ(osslVerify(toDer(ofDigest)), 1);

  // OpenSSL's signature, as r || s of 20 bytes each.
  EVP_MD_CTX* cx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(cx, nullptr, EVP_sha1(), nullptr, pkey), 1);
  size_t n = 0;
  ASSERT_EQ(EVP_DigestSign(cx, nullptr, &n, data.data(), data.size()), 1);
  Bytes der(n);
  // The first call gives the largest possible DER size and this one sets n to the real one, which
  // may be smaller. The decoder below is therefore given n and not der.size().
  ASSERT_EQ(EVP_DigestSign(cx, der.data(), &n, data.data(), data.size()), 1);
  EVP_MD_CTX_free(cx);
  const unsigned char* dp = der.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &dp, static_cast<long>(n));
  ASSERT_NE(sig, nullptr);
  const BIGNUM *r, *s;
  // r and s still belong to sig, so they are written out before it is freed. Each is padded to 20
  // bytes, since a number with a leading zero byte would otherwise shift the rest.
  DSA_SIG_get0(sig, &r, &s);
  Bytes raw(40);
  BN_bn2binpad(r, raw.data(), 20);
  BN_bn2binpad(s, raw.data() + 20, 20);
  DSA_SIG_free(sig);
  EXPECT_EQ(Verify({CKM_DSA_SHA1, nullptr, 0}, pub, data, raw), CKR_OK);
  EXPECT_EQ(Verify({CKM_DSA, nullptr, 0}, pub, digest, raw), CKR_OK);
  EXPECT_EQ(Verify({CKM_DSA, nullptr, 0}, pub, digest, Bytes(raw.begin(), raw.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
  // Changes the last byte of s. The length is still 40, so the answer is an invalid signature and
  // not the length error of the line before.
  raw[39] ^= 1;
  EXPECT_EQ(Verify({CKM_DSA_SHA1, nullptr, 0}, pub, data, raw), CKR_SIGNATURE_INVALID);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl_->C_SignInit(s_, &rsa, priv), CKR_KEY_TYPE_INCONSISTENT);
  EVP_PKEY_free(pkey);
}

// DSA's per-signature secret k and a new key's private value x are uniform
// below q. The example domain of FIPS 186 has q near 0.78 * 2^160: 160
// random bits reduced mod q would put 61% of either in the lower half of
// [0, q), a bias that lattice attacks turn into the private key. Each k is
// recovered from its signature as s^-1 (h + x r) mod q; each x is read from
// the new key. 6000 draws put a fair share within 0.03 of one half with a
// chance of failing below 1e-5 (4.6 standard deviations).
TEST_F(OpsTest, DsaSecretsAreUniformBelowTheSubprime) {
  const ks::testing::VectorFile vectors(std::string(KS_SOURCE_DIR) + "/security/lib/crypto/testdata/dsa.txt");
  const ks::testing::VectorBlock* set = vectors.Find("Set", "fips");
  ASSERT_NE(set, nullptr);
  const Bytes p = set->Data("P"), q = set->Data("Q"), g = set->Data("G"), x = set->Data("X"), y = set->Data("Y");
  constexpr int kDraws = 6000;
  // Of 6000 draws, 2820 to 3180 may fall in the lower half. The 61% share of a plain reduction
  // would put about 3660 there, far outside the range.
  constexpr double kBound = 0.03;
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* qn = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
  BIGNUM* half = BN_new();
  // Shifting the odd q right by one gives (q - 1) / 2. For q = 11 that is 5, so 0 to 5 count as
  // the lower half.
  BN_rshift1(half, qn);  // a value v is in the lower half when v <= (q - 1) / 2
  auto lower = [&](const BIGNUM* v) { return BN_cmp(v, half) <= 0; };
  auto attr = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
    return CK_ATTRIBUTE{t, const_cast<uint8_t*>(b.data()), b.size()};
  };
  CK_OBJECT_CLASS privCls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE dsa = CKK_DSA;

  // The nonces of signatures made with the known key x.
  Bytes ySigned = y;
  if (ySigned[0] & 0x80) ySigned.insert(ySigned.begin(), 0);
  const CK_OBJECT_HANDLE priv = Create({{CKA_CLASS, &privCls, sizeof privCls}, {CKA_KEY_TYPE, &dsa, sizeof dsa},
                                        attr(CKA_PRIME, p), attr(CKA_SUBPRIME, q), attr(CKA_BASE, g),
                                        attr(CKA_VALUE, x), attr(CKA_VENDOR_KEYDB_INDEX, ySigned)});
  // The known private value is what makes each k computable from its signature. The BIGNUMs here
  // are made once and reused for all draws.
  BIGNUM* xn = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
  BIGNUM *r = BN_new(), *s = BN_new(), *h = BN_new(), *k = BN_new();
  int lowNonces = 0;
  // The same digest is signed each time, so h is converted only once and the signatures differ
  // through k alone.
  const Bytes digest = Random(20);
  BN_bin2bn(digest.data(), 20, h);
  for (int i = 0; i < kDraws; ++i) {
    const Bytes sig = Sign({CKM_DSA, nullptr, 0}, priv, digest);
    ASSERT_EQ(sig.size(), 40u);
    BN_bin2bn(sig.data(), 20, r);
    BN_bin2bn(sig.data() + 20, 20, s);
    // k = s^-1 (h + x r) mod q
    ASSERT_EQ(BN_mod_mul(k, xn, r, qn, bn), 1);
    ASSERT_EQ(BN_mod_add(k, k, h, qn, bn), 1);
    // s is overwritten with its inverse, which is fine because the next turn reads it anew from
    // the next signature. At this point k already holds h + x r mod q.
    ASSERT_NE(BN_mod_inverse(s, s, qn, bn), nullptr);
    ASSERT_EQ(BN_mod_mul(k, k, s, qn, bn), 1);
    ASSERT_FALSE(BN_is_zero(k));
    if (lower(k)) ++lowNonces;
  }

  // The private values of new key pairs on the same domain.
  CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> pubT = {attr(CKA_PRIME, p), attr(CKA_SUBPRIME, q), attr(CKA_BASE, g)};
  // The private value must be readable for the measurement, so the new keys are made
  // non-sensitive.
  std::vector<CK_ATTRIBUTE> privT = {{CKA_SENSITIVE, &no, 1}};
  CK_MECHANISM gen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
  int lowKeys = 0;
  for (int i = 0; i < kDraws; ++i) {
    CK_OBJECT_HANDLE pubH = 0, privH = 0;
    ASSERT_EQ(fl_->C_GenerateKeyPair(s_, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(), &pubH, &privH),
              CKR_OK);
    unsigned char value[32];
    CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
    ASSERT_EQ(fl_->C_GetAttributeValue(s_, privH, &a, 1), CKR_OK);
    // From here k holds a key's private value x and no longer a nonce. Its length comes from the
    // attribute, because the value may be shorter than the 32-byte buffer.
    BN_bin2bn(value, static_cast<int>(a.ulValueLen), k);
    ASSERT_FALSE(BN_is_zero(k));
    ASSERT_LT(BN_cmp(k, qn), 0);
    if (lower(k)) ++lowKeys;
    // Both objects go at once, so 6000 key pairs do not pile up in the session.
    EXPECT_EQ(fl_->C_DestroyObject(s_, pubH), CKR_OK);
    EXPECT_EQ(fl_->C_DestroyObject(s_, privH), CKR_OK);
  }
  for (BIGNUM* b : {qn, half, xn, r, s, h, k}) BN_free(b);
  BN_CTX_free(bn);
  EXPECT_NEAR(static_cast<double>(lowNonces) / kDraws, 0.5, kBound) << "nonces in the lower half";
  EXPECT_NEAR(static_cast<double>(lowKeys) / kDraws, 0.5, kBound) << "private values in the lower half";
}

}  // namespace

namespace {

// A real e = 3 forgery: its recovered block starts with the right DigestInfo
// (a decoder that ignores what follows would accept it), and verification
// refuses it.
TEST_F(OpsTest, ExponentThreeForgeryWithTrailingGarbageIsRefused) {
  const size_t blocks =
      ks::testing::VectorFile(std::string(KS_TESTDATA_DIR) + "/e3_forgery.txt").ForEach([&](const auto& v) {
        Bytes n = v.Data("Modulus"), e = v.Data("Exponent");
        const Bytes msg = v.Data("Message"), sig = v.Data("Signature");
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        // Only a public key is made, since the modulus, exponent and signature come from the
        // vector file and nothing is signed here.
        const CK_OBJECT_HANDLE pub = Create({{CKA_CLASS, &cls, sizeof cls},
                                             {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                             {CKA_MODULUS, n.data(), n.size()},
                                             {CKA_PUBLIC_EXPONENT, e.data(), e.size()}});
        Bytes digest(20);
        EVP_Digest(msg.data(), msg.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
        Bytes info = ks::testing::FromHex("3021300906052b0e03021a05000414");
        info.insert(info.end(), digest.begin(), digest.end());

        CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
        // Recovery removes the padding and returns what follows without comparing a hash, so it
        // shows what the signature really contains. It must succeed, or the later refusal could be
        // due to broken padding.
        ASSERT_EQ(fl_->C_VerifyRecoverInit(s_, &raw, pub), CKR_OK);
        Bytes recovered(256);
        CK_ULONG len = recovered.size();
        ASSERT_EQ(fl_->C_VerifyRecover(s_, const_cast<CK_BYTE_PTR>(sig.data()), sig.size(), recovered.data(), &len),
                  CKR_OK);
        // A correct block would hold the 35 bytes of the DigestInfo and nothing else. The first 35
        // match exactly, so the bytes after them are the only reason to refuse.
        ASSERT_GT(len, info.size());
        EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + static_cast<long>(info.size())), info);

        EXPECT_EQ(Verify({CKM_SHA1_RSA_PKCS, nullptr, 0}, pub, msg, sig), CKR_SIGNATURE_INVALID);
      });
  // Makes sure the one vector was found and run; an empty file would otherwise pass.
  EXPECT_EQ(blocks, 1u);
}

}  // namespace

namespace {

// The dual-function calls feed the plaintext to the second operation;
// C_DigestKey feeds a secret key's value.
TEST_F(OpsTest, DualFunctionsAndDigestKey) {
  const Bytes key = Random(24), iv = Random(8), plain = Random(64), macKey = Random(20);
  const CK_OBJECT_HANDLE k = SecretKey(CKK_DES3, key), hk = SecretKey(CKK_GENERIC_SECRET, macKey);
  CK_MECHANISM cbc{CKM_DES3_CBC, const_cast<unsigned char*>(iv.data()), 8}, sha{CKM_SHA_1, nullptr, 0},
      hmac{CKM_SHA_1_HMAC, nullptr, 0};
  const Bytes ct = OsslCrypt("DES-EDE3-CBC", key, iv, plain, false, true);
  Bytes want(20);
  EVP_Digest(plain.data(), plain.size(), want.data(), nullptr, EVP_sha1(), nullptr);

  // Digest and encrypt, in place.
  ASSERT_EQ(fl_->C_EncryptInit(s_, &cbc, k), CKR_OK);
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  Bytes buf = plain;
  CK_ULONG n = buf.size();
  // Input and output are the same buffer. The digest must take in the plaintext before the
  // ciphertext overwrites it, and the comparison with want below would show the wrong order.
  ASSERT_EQ(fl_->C_DigestEncryptUpdate(s_, buf.data(), buf.size(), buf.data(), &n), CKR_OK);
  EXPECT_EQ(buf, ct);
  Bytes d(20);
  CK_ULONG dn = d.size();
  ASSERT_EQ(fl_->C_DigestFinal(s_, d.data(), &dn), CKR_OK);
  EXPECT_EQ(d, want);
  // Without padding, whole blocks leave nothing to give out. The call is still needed to end the
  // encryption and free the slot for the decryption.
  ASSERT_EQ(fl_->C_EncryptFinal(s_, d.data(), &dn), CKR_OK);

  // Decrypt and digest: the recovered plaintext is digested.
  ASSERT_EQ(fl_->C_DecryptInit(s_, &cbc, k), CKR_OK);
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  Bytes out(64);
  n = out.size();
  ASSERT_EQ(fl_->C_DecryptDigestUpdate(s_, const_cast<CK_BYTE_PTR>(ct.data()), ct.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(out, plain);
  dn = d.size();
  ASSERT_EQ(fl_->C_DigestFinal(s_, d.data(), &dn), CKR_OK);
  EXPECT_EQ(d, want);
  ASSERT_EQ(fl_->C_DecryptFinal(s_, d.data(), &dn), CKR_OK);

  // Sign and encrypt, then decrypt and verify.
  const Bytes mac = Sign(hmac, hk, plain);
  ASSERT_EQ(fl_->C_EncryptInit(s_, &cbc, k), CKR_OK);
  ASSERT_EQ(fl_->C_SignInit(s_, &hmac, hk), CKR_OK);
  n = out.size();
  ASSERT_EQ(fl_->C_SignEncryptUpdate(s_, const_cast<CK_BYTE_PTR>(plain.data()), plain.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(out, ct);
  dn = d.size();
  ASSERT_EQ(fl_->C_SignFinal(s_, d.data(), &dn), CKR_OK);
  EXPECT_EQ(d, mac);
  ASSERT_EQ(fl_->C_EncryptFinal(s_, d.data(), &dn), CKR_OK);
  ASSERT_EQ(fl_->C_DecryptInit(s_, &cbc, k), CKR_OK);
  ASSERT_EQ(fl_->C_VerifyInit(s_, &hmac, hk), CKR_OK);
  n = out.size();
  // The MAC runs over the recovered plaintext, not the ciphertext, which is why the MAC made from
  // plain verifies.
  ASSERT_EQ(fl_->C_DecryptVerifyUpdate(s_, const_cast<CK_BYTE_PTR>(ct.data()), ct.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(fl_->C_VerifyFinal(s_, const_cast<CK_BYTE_PTR>(mac.data()), mac.size()), CKR_OK);
  ASSERT_EQ(fl_->C_DecryptFinal(s_, d.data(), &dn), CKR_OK);
  // Without the second operation running, nothing happens.
  ASSERT_EQ(fl_->C_EncryptInit(s_, &cbc, k), CKR_OK);
  n = out.size();
  EXPECT_EQ(fl_->C_DigestEncryptUpdate(s_, buf.data(), 8, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(fl_->C_EncryptFinal(s_, d.data(), &dn), CKR_OK);

  // C_DigestKey: the digest of data, the key's value and more data.
  ASSERT_EQ(fl_->C_DigestInit(s_, &sha), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(s_, const_cast<CK_BYTE_PTR>(plain.data()), 10), CKR_OK);
  ASSERT_EQ(fl_->C_DigestKey(s_, hk), CKR_OK);
  // The unknown handle is refused without ending or changing the digest: the final call still
  // matches the hash of the 10 data bytes and the 20 key bytes.
  EXPECT_EQ(fl_->C_DigestKey(s_, 0x7777), CKR_KEY_HANDLE_INVALID);
  dn = d.size();
  ASSERT_EQ(fl_->C_DigestFinal(s_, d.data(), &dn), CKR_OK);
  Bytes joined(plain.begin(), plain.begin() + 10);
  joined.insert(joined.end(), macKey.begin(), macKey.end());
  EVP_Digest(joined.data(), joined.size(), want.data(), nullptr, EVP_sha1(), nullptr);
  EXPECT_EQ(d, want);
  // The final call has ended the digest, so even a valid key has nowhere to go. The next call
  // fails earlier, on a session handle that does not exist.
  EXPECT_EQ(fl_->C_DigestKey(s_, hk), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(fl_->C_DigestKey(0x3ffffff0, hk), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
