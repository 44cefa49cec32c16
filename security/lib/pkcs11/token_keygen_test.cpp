// Random numbers, secret keys and key pairs made by the built-in token,
// checked against OpenSSL's libcrypto: generated pairs pass its key checks
// and its verification of the token's signatures, and password-based keys
// decrypt private keys it encrypted.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/memory.h"
#include "tests/support/vectors.h"

namespace {

using Bytes = ks::testing::Bytes;

// Loaded once and kept for the process (the legacy ciphers of the
// password-based keys).
struct Providers {
  // An explicit load into an OpenSSL library context switches off the automatic fallback to the
  // default provider. Loading only "legacy" could therefore leave RSA, SHA-1 and triple DES
  // unavailable, so "default" is loaded beside it.
  Providers() {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    def = OSSL_PROVIDER_load(nullptr, "default");
  }
  // Neither handle is unloaded, so both providers stay active until the process ends.
  OSSL_PROVIDER* legacy;
  OSSL_PROVIDER* def;
};

// The function-local static makes the first call load the providers and later calls do nothing
// more. Callers ignore the result and call it only for that effect, before they fetch a legacy
// cipher such as RC2 or RC4.
const Providers& LoadProviders() {
  static Providers p;
  return p;
}

// Gives each test an initialized token and one session, s_, which the helpers below share. Helpers
// that call the token check their return codes with EXPECT, so a failure is recorded and the test
// goes on; GenKey instead hands the code back, because many tests want a particular error.
class KeyGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // The read-write flag is requested, yet on slot 1 token objects are still refused with
    // CKR_SESSION_READ_ONLY. Tests that must get past that check open their own session on slot 2.
    ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
  }
  // No test closes its sessions or calls C_Finalize, so this reset is the one cleanup between
  // tests. The next SetUp initializes again and expects CKR_OK.
  void TearDown() override { ks::pkcs11::ResetSlotsForTesting(); }

  // Reads an attribute in two calls: with a null pValue the token only reports the length, then
  // the second call fills a buffer of that size. Use it only for attributes that may be read.
  // Tests that expect CKR_ATTRIBUTE_SENSITIVE call C_GetAttributeValue themselves.
  Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK) << std::hex << type;
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK) << std::hex << type;
    return v;
  }
  // A CK_BBOOL is one byte, so a value of any other length counts as false, just like a zero byte.
  bool Bool(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes v = Attr(h, type);
    return v.size() == 1 && v[0] != 0;
  }
  // An empty search template matches all objects the session can see. The result is capped at the
  // 64 handles asked for, which is ample for these tests. The search must be closed with
  // C_FindObjectsFinal, since a session holds one active search at a time and the next count would
  // otherwise fail to start.
  CK_ULONG ObjectCount() {
    EXPECT_EQ(fl_->C_FindObjectsInit(s_, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    EXPECT_EQ(fl_->C_FindObjects(s_, hs, 64, &n), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(s_), CKR_OK);
    return n;
  }
  // The template is taken by value because the C interface wants a non-const pointer, and so
  // callers can pass a braced list. Its entries still point at the caller's variables, which must
  // outlive the call. The parameter is passed on uncopied, so what the token writes into it, such
  // as an IV pointer, reaches the caller.
  CK_RV GenKey(CK_MECHANISM_TYPE mech, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* h, void* param = nullptr,
               CK_ULONG paramLen = 0) {
    CK_MECHANISM m{mech, param, paramLen};
    return fl_->C_GenerateKey(s_, &m, t.data(), t.size(), h);
  }
  // The first C_Sign, with no output buffer, only asks for the length and leaves the operation
  // started by C_SignInit active. The second call signs and ends it. The final resize allows for a
  // signature shorter than the length first reported.
  Bytes Sign(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& data) {
    EXPECT_EQ(fl_->C_SignInit(s_, &m, key), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(fl_->C_Sign(s_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes sig(n);
    EXPECT_EQ(fl_->C_Sign(s_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig.data(), &n), CKR_OK);
    sig.resize(n);
    return sig;
  }

  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(KeyGenTest, RandomBytesAndSeeds) {
  Bytes a(64), b(64);
  ASSERT_EQ(fl_->C_GenerateRandom(s_, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(fl_->C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
  // A null buffer is accepted only with length zero; the same pointer with length 8 is a bad
  // argument.
  EXPECT_EQ(fl_->C_GenerateRandom(s_, nullptr, 0), CKR_OK);
  EXPECT_EQ(fl_->C_GenerateRandom(s_, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(fl_->C_GenerateRandom(s_ + 1000, a.data(), a.size()), CKR_SESSION_HANDLE_INVALID);

  Bytes seed = {1, 2, 3, 4, 5};
  EXPECT_EQ(fl_->C_SeedRandom(s_, seed.data(), seed.size()), CKR_OK);
  EXPECT_EQ(fl_->C_SeedRandom(s_, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(fl_->C_SeedRandom(s_ + 1000, seed.data(), seed.size()), CKR_SESSION_HANDLE_INVALID);
  // b is drawn again after the seed was mixed in. A seed that restarted the generator at its first
  // output would make b equal to a.
  ASSERT_EQ(fl_->C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);
}

// DES uses seven bits of each key byte and keeps the eighth as parity, so that the number of one
// bits is odd: 0x01 passes, 0x03 does not. An empty value passes too, so check the length first.
bool OddParity(const Bytes& v) {
  for (unsigned char c : v) {
    if (__builtin_popcount(c) % 2 != 1) return false;
  }
  return true;
}

TEST_F(KeyGenTest, SecretKeysOfEveryKind) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;
    CK_ULONG valueLen;  // 0: none in the template
    size_t expect;
    bool des;
  } cases[] = {
      {CKM_DES_KEY_GEN, CKK_DES, 0, 8, true},         {CKM_DES2_KEY_GEN, CKK_DES2, 0, 16, true},
      {CKM_DES3_KEY_GEN, CKK_DES3, 0, 24, true},      {CKM_CDMF_KEY_GEN, CKK_CDMF, 0, 8, true},
      {CKM_RC4_KEY_GEN, CKK_RC4, 16, 16, false},      {CKM_RC2_KEY_GEN, CKK_RC2, 5, 5, false},
      {CKM_RC5_KEY_GEN, CKK_RC5, 32, 32, false},      {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 256, 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mech);
    // A DES key with no parity adjustment would still pass now and then: eight random bytes are
    // all odd with chance 1 in 256. Twenty rounds make such luck negligible. Kinds without parity
    // need one round.
    for (int round = 0; round < (c.des ? 20 : 1); ++round) {
      CK_ULONG len = c.valueLen;
      std::vector<CK_ATTRIBUTE> t;
      // The DES kinds and CDMF have a fixed length and get no CKA_VALUE_LEN; for the others the
      // caller must choose it. The entry points at the local copy len, which lives until the key
      // is made.
      if (len != 0) t.push_back({CKA_VALUE_LEN, &len, sizeof len});
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(GenKey(c.mech, t, &h), CKR_OK);
      Bytes v = Attr(h, CKA_VALUE);
      ASSERT_EQ(v.size(), c.expect);
      Bytes cls = Attr(h, CKA_CLASS), type = Attr(h, CKA_KEY_TYPE);
      CK_ULONG got = 0;
      // Attribute values arrive as plain bytes with no alignment promise for CK_ULONG, so they are
      // copied out rather than read through a cast pointer.
      std::memcpy(&got, cls.data(), sizeof got);
      EXPECT_EQ(got, CKO_SECRET_KEY);
      std::memcpy(&got, type.data(), sizeof got);
      EXPECT_EQ(got, c.type);
      if (c.des) {
        EXPECT_TRUE(OddParity(v));
        EXPECT_FALSE(ks::pkcs11::pk11_IsWeakKey(v.data(), c.type));
      }
      EXPECT_EQ(fl_->C_DestroyObject(s_, h), CKR_OK);
    }
  }
}

TEST_F(KeyGenTest, SecretKeyTemplateErrorsLeaveNothing) {
  CK_ULONG big = 300, zero = 0;
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_HANDLE h = 0;
  // A triple DES key is 24 bytes by definition, so a length of 300 contradicts the mechanism. For
  // the generic secret in the next check 300 is simply too long, while 256 is accepted in the test
  // above.
  EXPECT_EQ(GenKey(CKM_DES3_KEY_GEN, {{CKA_VALUE_LEN, &big, sizeof big}}, &h), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(GenKey(CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &big, sizeof big}}, &h), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(GenKey(CKM_RC4_KEY_GEN, {}, &h), CKR_TEMPLATE_INCOMPLETE);
  // A length of zero is treated like a missing one, hence "incomplete" and not "inconsistent".
  EXPECT_EQ(GenKey(CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &zero, sizeof zero}}, &h), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(GenKey(CKM_SHA_1, {}, &h), CKR_MECHANISM_INVALID);
  // Secret keys are session objects only (slot 1 has no read-write sessions).
  EXPECT_EQ(GenKey(CKM_DES_KEY_GEN, {{CKA_TOKEN, &yes, 1}}, &h), CKR_SESSION_READ_ONLY);
  CK_SESSION_HANDLE rw = 0;
  // Slot 2 grants a real read-write session, so the request gets past the read-only check. The
  // same CKA_TOKEN attribute is then refused for its value, which shows that the rule does not
  // depend on the session alone.
  ASSERT_EQ(fl_->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  CK_MECHANISM des{CKM_DES_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE token{CKA_TOKEN, &yes, 1};
  EXPECT_EQ(fl_->C_GenerateKey(rw, &des, &token, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  // A CK_ULONG of the wrong size.
  unsigned char four[4] = {16, 0, 0, 0};
  // Read as a little-endian number the four bytes give 16, a length RC4 accepts above. Only the
  // size of the attribute is wrong where CK_ULONG has eight bytes.
  EXPECT_EQ(GenKey(CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, four, 4}}, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(GenKey(CKM_SSL3_PRE_MASTER_KEY_GEN, {}, &h), CKR_MECHANISM_PARAM_INVALID);
  // Covers all the refusals above at once: an object left behind by a failed call would be counted
  // here.
  EXPECT_EQ(ObjectCount(), 0u);
}

TEST_F(KeyGenTest, PreMasterSecretCarriesTheVersion) {
  CK_VERSION v{3, 0};
  CK_OBJECT_HANDLE h = 0;
  // The mechanism parameter is the protocol version the client offers. SSL 3.0 puts its major and
  // minor numbers in the first two of the 48 bytes and fills the other 46 at random, so {3, 0}
  // must appear as bytes 3 and 0.
  ASSERT_EQ(GenKey(CKM_SSL3_PRE_MASTER_KEY_GEN, {}, &h, &v, sizeof v), CKR_OK);
  Bytes value = Attr(h, CKA_VALUE);
  ASSERT_EQ(value.size(), 48u);
  EXPECT_EQ(value[0], 3);
  EXPECT_EQ(value[1], 0);
  EXPECT_NE(Bytes(value.begin() + 2, value.end()), Bytes(46, 0));
  Bytes type = Attr(h, CKA_KEY_TYPE);
  CK_ULONG got = 0;
  std::memcpy(&got, type.data(), sizeof got);
  EXPECT_EQ(got, CKK_GENERIC_SECRET);
}

TEST_F(KeyGenTest, ProtectionFlagsOfNewKeys) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_OBJECT_HANDLE plain = 0, sensitive = 0, kept = 0;
  // The three keys differ in one attribute each. With an empty template a key is neither sensitive
  // nor unextractable. CKA_ALWAYS_SENSITIVE must follow CKA_SENSITIVE and CKA_NEVER_EXTRACTABLE
  // must follow a false CKA_EXTRACTABLE, and setting one must not turn on the other.
  ASSERT_EQ(GenKey(CKM_DES_KEY_GEN, {}, &plain), CKR_OK);
  ASSERT_EQ(GenKey(CKM_DES_KEY_GEN, {{CKA_SENSITIVE, &yes, 1}}, &sensitive), CKR_OK);
  ASSERT_EQ(GenKey(CKM_DES_KEY_GEN, {{CKA_EXTRACTABLE, &no, 1}}, &kept), CKR_OK);
  EXPECT_FALSE(Bool(plain, CKA_ALWAYS_SENSITIVE));
  EXPECT_FALSE(Bool(plain, CKA_NEVER_EXTRACTABLE));
  EXPECT_TRUE(Bool(sensitive, CKA_ALWAYS_SENSITIVE));
  EXPECT_FALSE(Bool(sensitive, CKA_NEVER_EXTRACTABLE));
  EXPECT_FALSE(Bool(kept, CKA_ALWAYS_SENSITIVE));
  EXPECT_TRUE(Bool(kept, CKA_NEVER_EXTRACTABLE));
  // The value of a sensitive key is not read out.
  CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(fl_->C_GetAttributeValue(s_, sensitive, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
}

// ------------------------------------------------------ password-based keys

// The password as the BMPString (UTF-16BE, two closing zero bytes) that the
// PKCS #12 key derivation starts from.
Bytes BmpPassword(const std::string& pw) {
  Bytes out;
  // The high byte is zero for each character, which is right for ASCII. "secret" becomes 00 73 00
  // 65 00 63 00 72 00 65 00 74 00 00, 14 bytes in all.
  for (char c : pw) {
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(c));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Decrypts with OpenSSL under the key and IV the token derived. An empty iv means the cipher takes
// none. If the cipher cannot be fetched the result is empty, after a recorded failure.
Bytes Decrypt(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  LoadProviders();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EXPECT_NE(c, nullptr) << cipher;
  if (c == nullptr) return {};
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  // The cipher is set first without a key, because the key length must be fixed before the key is
  // handed over. RC2 and RC4 take keys of varying length; a fixed-length cipher accepts only its
  // own, so this also checks the size of the token's key.
  EXPECT_EQ(EVP_DecryptInit_ex2(cx, c, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(cx, static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_DecryptInit_ex2(cx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), nullptr), 1);
  // OpenSSL may write up to one block more than the input while decrypting. The spare 32 bytes
  // cover the 8-byte blocks used here.
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_DecryptUpdate(cx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  // For the block ciphers this step checks and strips the padding, so a wrong key usually fails
  // here. RC4 has no padding, and only the caller's comparison with the plaintext catches a wrong
  // key.
  EXPECT_EQ(EVP_DecryptFinal_ex(cx, out.data() + n1, &n2), 1) << cipher;
  out.resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(cx);
  EVP_CIPHER_free(c);
  return out;
}

// OpenSSL encrypts an RSA private key under a password. The test then takes salt and iteration
// count from the encrypted structure, has the token derive key and IV from them, and decrypts with
// those. Both sides must agree on the whole derivation for the plaintext to come back.
TEST_F(KeyGenTest, PasswordKeysDecryptOpenSslEncryptedPrivateKeys) {
  LoadProviders();
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512});
  ASSERT_NE(pkey, nullptr);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  ASSERT_NE(p8, nullptr);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself. The bytes are copied into plain so that
  // the buffer can be released at once.
  const int derLen = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  ASSERT_GT(derLen, 0);
  const Bytes plain(der, der + derLen);
  OPENSSL_free(der);

  struct Case {
    int nid;
    CK_MECHANISM_TYPE mech;
    const char* cipher;
    bool pkcs12;  // the password is derived from in its BMPString form
  } cases[] = {
      {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, CKM_PBE_SHA1_DES3_EDE_CBC, "DES-EDE3-CBC", true},
      {NID_pbe_WithSHA1And2_Key_TripleDES_CBC, CKM_PBE_SHA1_DES2_EDE_CBC, "DES-EDE-CBC", true},
      {NID_pbe_WithSHA1And128BitRC4, CKM_PBE_SHA1_RC4_128, "RC4", true},
      {NID_pbe_WithSHA1And40BitRC4, CKM_PBE_SHA1_RC4_40, "RC4-40", true},
      {NID_pbe_WithSHA1And128BitRC2_CBC, CKM_PBE_SHA1_RC2_128_CBC, "RC2-CBC", true},
      {NID_pbe_WithSHA1And40BitRC2_CBC, CKM_PBE_SHA1_RC2_40_CBC, "RC2-40-CBC", true},
      {NID_pbeWithMD5AndDES_CBC, CKM_PBE_MD5_DES_CBC, "DES-CBC", false},
  };
  const std::string password = "secret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    // With no cipher given, the NID selects a complete password-based scheme. A null salt with
    // length 8 makes OpenSSL draw eight random bytes, so the salt has to be read back below.
    X509_SIG* enc = PKCS8_encrypt(c.nid, nullptr, password.data(), static_cast<int>(password.size()), nullptr, 8,
                                  2048, p8);
    ASSERT_NE(enc, nullptr);
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    // alg and data point into enc and are not owned here. enc must stay alive until the ciphertext
    // has been copied, and is freed at the end of the round.
    X509_SIG_get0(enc, &alg, &data);
    PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    ASSERT_NE(pbe, nullptr);
    Bytes salt(pbe->salt->data, pbe->salt->data + pbe->salt->length);
    const CK_ULONG iterations = static_cast<CK_ULONG>(ASN1_INTEGER_get(pbe->iter));
    PBEPARAM_free(pbe);
    // The PKCS #5 scheme with MD5 and DES hashes the password bytes as they are; the PKCS #12
    // schemes need the wider form. The token receives the bytes ready made, so the choice falls to
    // the caller.
    Bytes pw = c.pkcs12 ? BmpPassword(password) : Bytes(password.begin(), password.end());

    CK_PBE_PARAMS params{nullptr, pw.data(), pw.size(), salt.data(), salt.size(), iterations};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(GenKey(c.mech, {}, &h, &params, sizeof params), CKR_OK);
    Bytes key = Attr(h, CKA_VALUE);
    Bytes iv;
    // The parameters went in with a null IV pointer. If the token stored one of its own there, the
    // caller owns it: the eight bytes are copied and the buffer is released with PORT_Free.
    if (params.pInitVector != nullptr) {
      iv.assign(params.pInitVector, params.pInitVector + 8);
      PORT_Free(params.pInitVector);
    }
    const Bytes cipherText(data->data, data->data + data->length);
    // The prefix test matches "RC4" and "RC4-40" but not the RC2 names. RC4 is a stream cipher
    // without an IV, so whatever the token returned for it is not passed on.
    EXPECT_EQ(Decrypt(c.cipher, key, std::string(c.cipher).find("RC4") == 0 ? Bytes{} : iv, cipherText), plain);

    // A caller's IV pointer is left as it is.
    unsigned char mine[8] = {};
    params.pInitVector = mine;
    ASSERT_EQ(GenKey(c.mech, {}, &h, &params, sizeof params), CKR_OK);
    EXPECT_EQ(params.pInitVector, mine);
    // The derivation has no random part: the same password, salt and count must give the same key,
    // whether or not the caller supplied an IV buffer.
    EXPECT_EQ(Attr(h, CKA_VALUE), key);
    X509_SIG_free(enc);
  }
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(GenKey(CKM_PBE_SHA1_DES3_EDE_CBC, {}, &h), CKR_MECHANISM_PARAM_INVALID);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
}

// ------------------------------------------------------------- key pairs

BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// Builds an OpenSSL key from big-endian numbers. The selection says whether the values form a full
// pair or only a public key. The caller owns the result, which is null if OpenSSL refuses the
// values.
EVP_PKEY* FromData(const char* type, const std::vector<std::pair<const char*, Bytes>>& values, int selection) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  for (const auto& [name, v] : values) {
    // The builder keeps only a pointer to each number until OSSL_PARAM_BLD_to_param copies them
    // out. The BIGNUMs are therefore collected here and freed at the end, not inside the loop.
    bns.push_back(Bn(v));
    OSSL_PARAM_BLD_push_BN(bld, name, bns.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(cx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(cx, &pkey, selection, params), 1);
  EVP_PKEY_CTX_free(cx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : bns) BN_free(b);
  return pkey;
}

bool OsslCheck(EVP_PKEY* pkey) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // The result is 1 for a valid key and zero or negative otherwise, so it must be compared with 1
  // and not tested as a truth value.
  const int ok = EVP_PKEY_check(cx);
  EVP_PKEY_CTX_free(cx);
  return ok == 1;
}

TEST_F(KeyGenTest, RsaPairPassesOpenSslChecksAndSigns) {
  CK_ULONG bits = 1024;
  // Big-endian bytes 01 00 01, the number 65537.
  Bytes e = {1, 0, 1};
  CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}};
  // The private parts are read back below to rebuild the key in OpenSSL, which a sensitive key
  // would not allow.
  std::vector<CK_ATTRIBUTE> privT = {{CKA_SENSITIVE, &no, 1}};
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s_, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv),
            CKR_OK);
  Bytes cls = Attr(pub, CKA_CLASS);
  CK_ULONG got = 0;
  std::memcpy(&got, cls.data(), sizeof got);
  EXPECT_EQ(got, CKO_PUBLIC_KEY);
  cls = Attr(priv, CKA_CLASS);
  std::memcpy(&got, cls.data(), sizeof got);
  EXPECT_EQ(got, CKO_PRIVATE_KEY);

  Bytes n = Attr(pub, CKA_MODULUS);
  EXPECT_EQ(Attr(priv, CKA_MODULUS), n);
  {
    BIGNUM* nb = Bn(n);
    // The top bit must be set. The product of two 512-bit primes can come out at 1023 bits if the
    // primes are not chosen high enough, and that would fail here.
    EXPECT_EQ(BN_num_bits(nb), 1024);
    BN_free(nb);
  }
  EVP_PKEY* full = FromData("RSA",
                            {{OSSL_PKEY_PARAM_RSA_N, n},
                             {OSSL_PKEY_PARAM_RSA_E, Attr(priv, CKA_PUBLIC_EXPONENT)},
                             {OSSL_PKEY_PARAM_RSA_D, Attr(priv, CKA_PRIVATE_EXPONENT)},
                             {OSSL_PKEY_PARAM_RSA_FACTOR1, Attr(priv, CKA_PRIME_1)},
                             {OSSL_PKEY_PARAM_RSA_FACTOR2, Attr(priv, CKA_PRIME_2)},
                             {OSSL_PKEY_PARAM_RSA_EXPONENT1, Attr(priv, CKA_EXPONENT_1)},
                             {OSSL_PKEY_PARAM_RSA_EXPONENT2, Attr(priv, CKA_EXPONENT_2)},
                             {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, Attr(priv, CKA_COEFFICIENT)}},
                            EVP_PKEY_KEYPAIR);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(OsslCheck(full));
  EVP_PKEY_free(full);

  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  // This mechanism hashes inside the token, so the whole message goes in, and OpenSSL hashes it
  // again with SHA-1 to verify. The public key is built with the exponent that was asked for, not
  // one read back from the token.
  Bytes sig = Sign({CKM_SHA1_RSA_PKCS, nullptr, 0}, priv, msg);
  EVP_PKEY* pubKey = FromData("RSA", {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}}, EVP_PKEY_PUBLIC_KEY);
  ASSERT_NE(pubKey, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pubKey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pubKey);
}

TEST_F(KeyGenTest, FailedPairsLeaveNeitherKey) {
  CK_ULONG bits = 512;
  Bytes e = {1, 0, 1};
  CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  std::vector<CK_ATTRIBUTE> noExp = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  std::vector<CK_ATTRIBUTE> noBits = {{CKA_PUBLIC_EXPONENT, e.data(), 3}};
  EXPECT_EQ(fl_->C_GenerateKeyPair(s_, &rsa, noExp.data(), noExp.size(), nullptr, 0, &pub, &priv),
            CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(fl_->C_GenerateKeyPair(s_, &rsa, noBits.data(), noBits.size(), nullptr, 0, &pub, &priv),
            CKR_TEMPLATE_INCOMPLETE);
  CK_MECHANISM dsa{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(fl_->C_GenerateKeyPair(s_, &dsa, nullptr, 0, nullptr, 0, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
  CK_MECHANISM other{CKM_DES_KEY_GEN, nullptr, 0};
  // A mechanism that makes a single secret key is not accepted for a pair, although C_GenerateKey
  // takes it.
  EXPECT_EQ(fl_->C_GenerateKeyPair(s_, &other, nullptr, 0, nullptr, 0, &pub, &priv), CKR_MECHANISM_INVALID);
  // The public key is made first; a private key its rules refuse (a token
  // object in a read-only session) takes the public one with it.
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}};
  std::vector<CK_ATTRIBUTE> privT = {{CKA_TOKEN, &yes, 1}};
  EXPECT_EQ(fl_->C_GenerateKeyPair(ro, &rsa, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv),
            CKR_SESSION_READ_ONLY);
  // Counted through s_, although the last attempt used ro: session objects of one application are
  // visible to its other sessions on the same token.
  EXPECT_EQ(ObjectCount(), 0u);
}

TEST_F(KeyGenTest, DsaPairOnOpenSslParametersSignsForOpenSsl) {
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  ASSERT_EQ(EVP_PKEY_paramgen_init(pc), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pc, 1024), 1);
  // A 160-bit q fixes the sizes used further down: a 20-byte digest and a signature of two 20-byte
  // numbers.
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc, 160), 1);
  EVP_PKEY* params = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(pc, &params), 1);
  EVP_PKEY_CTX_free(pc);
  // Returns a parameter as big-endian bytes without leading zeros. It reads params by reference,
  // so all calls must come before that key is freed.
  auto get = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(params, name, &bn), 1);
    Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return b;
  };
  Bytes p = get(OSSL_PKEY_PARAM_FFC_P), q = get(OSSL_PKEY_PARAM_FFC_Q), g = get(OSSL_PKEY_PARAM_FFC_G);
  EVP_PKEY_free(params);

  CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> pubT = {
      {CKA_PRIME, p.data(), p.size()}, {CKA_SUBPRIME, q.data(), q.size()}, {CKA_BASE, g.data(), g.size()}};
  std::vector<CK_ATTRIBUTE> privT = {{CKA_SENSITIVE, &no, 1}};
  CK_MECHANISM m{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s_, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv),
            CKR_OK);
  const Bytes y = Attr(pub, CKA_VALUE), x = Attr(priv, CKA_VALUE);
  // The key database files the key under y in the signed form; the
  // attribute values carry no sign byte.
  Bytes index = y;
  // DER integers are signed, so a set top bit needs a zero byte in front: a y starting with 9a is
  // filed as 00 9a and so on, while one starting with 3c is filed unchanged.
  if ((index[0] & 0x80) != 0) index.insert(index.begin(), 0);
  EXPECT_EQ(Attr(priv, CKA_VENDOR_KEYDB_INDEX), index);
  // Both keys show the domain parameters as given, unsigned (p has its top
  // bit set: a signed form would differ).
  ASSERT_NE(p[0] & 0x80, 0);
  for (auto [type, want] : {std::pair{CKA_PRIME, p}, {CKA_SUBPRIME, q}, {CKA_BASE, g}}) {
    EXPECT_EQ(Attr(pub, type), want) << std::hex << type;
    EXPECT_EQ(Attr(priv, type), want) << std::hex << type;
  }
  EVP_PKEY* full = FromData("DSA",
                            {{OSSL_PKEY_PARAM_FFC_P, p},
                             {OSSL_PKEY_PARAM_FFC_Q, q},
                             {OSSL_PKEY_PARAM_FFC_G, g},
                             {OSSL_PKEY_PARAM_PUB_KEY, y},
                             {OSSL_PKEY_PARAM_PRIV_KEY, x}},
                            EVP_PKEY_KEYPAIR);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(OsslCheck(full));

  Bytes digest(20);
  // CKM_DSA signs the bytes it is given without hashing them, so any 20 bytes serve as the digest.
  RAND_bytes(digest.data(), 20);
  Bytes sig = Sign({CKM_DSA, nullptr, 0}, priv, digest);
  ASSERT_EQ(sig.size(), 40u);
  DSA_SIG* ds = DSA_SIG_new();
  // The token returns r and s joined, 20 bytes each, while OpenSSL verifies the DER form, so the
  // two halves are re-encoded. DSA_SIG_set0 takes ownership of both numbers, and DSA_SIG_free
  // releases them.
  DSA_SIG_set0(ds, BN_bin2bn(sig.data(), 20, nullptr), BN_bin2bn(sig.data() + 20, 20, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_DSA_SIG(ds, &der);
  DSA_SIG_free(ds);
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new_from_pkey(nullptr, full, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(vc), 1);
  EXPECT_EQ(EVP_PKEY_verify(vc, der, static_cast<size_t>(derLen), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(vc);
  OPENSSL_free(der);
  EVP_PKEY_free(full);
}

}  // namespace

namespace {

// OpenSSL allocates the number because bn starts out null, and it is freed here after the copy.
// The bytes are big-endian with no leading zeros, so a value may be shorter than the prime.
Bytes BnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
  Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return b;
}

// OpenSSL's shared secret of `own` with `peer`, zero-padded to the prime's length.
Bytes OsslDerive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(cx), 1);
  // Without padding OpenSSL drops leading zero bytes. About one secret in 256 would then come out
  // shorter than the prime and differ in length from the token's, and the comparison would fail
  // now and then.
  EXPECT_EQ(EVP_PKEY_CTX_set_dh_pad(cx, 1), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(cx, peer), 1);
  size_t n = 0;
  EXPECT_EQ(EVP_PKEY_derive(cx, nullptr, &n), 1);
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_derive(cx, out.data(), &n), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(cx);
  return out;
}

// An OpenSSL key pair on the 2048-bit group of RFC 7919.
EVP_PKEY* OsslDhKey() {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(cx), 1);
  // The group must be chosen after keygen_init and before the key is generated. Its prime has 2048
  // bits, which makes the 256-byte lengths in the tests below.
  EXPECT_EQ(EVP_PKEY_CTX_set_group_name(cx, "ffdhe2048"), 1);
  EXPECT_EQ(EVP_PKEY_keygen(cx, &key), 1);
  EVP_PKEY_CTX_free(cx);
  return key;
}

// Adds a fresh OpenSSL key to the token session. The token's pairs are made on that key's prime
// and base, so either side can complete the agreement with the other's public value.
class DhTest : public KeyGenTest {
 protected:
  void SetUp() override {
    KeyGenTest::SetUp();
    ossl_ = OsslDhKey();
    ASSERT_NE(ossl_, nullptr);
    p_ = BnParam(ossl_, OSSL_PKEY_PARAM_FFC_P);
    g_ = BnParam(ossl_, OSSL_PKEY_PARAM_FFC_G);
    peer_ = BnParam(ossl_, OSSL_PKEY_PARAM_PUB_KEY);
  }
  // EVP_PKEY_free accepts null, so this also works when SetUp stopped before a key was made.
  void TearDown() override {
    EVP_PKEY_free(ossl_);
    KeyGenTest::TearDown();
  }
  CK_RV Pair(const Bytes& p, const Bytes& g, bool sensitive, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    CK_BBOOL sens = sensitive ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_PRIME, const_cast<unsigned char*>(p.data()), p.size()},
                                      {CKA_BASE, const_cast<unsigned char*>(g.data()), g.size()}};
    std::vector<CK_ATTRIBUTE> privT = {{CKA_SENSITIVE, &sens, 1}};
    // An empty base stands for a missing one: the attribute is removed, so the token sees an
    // incomplete template and not a value of length zero.
    if (g.empty()) pubT.pop_back();
    CK_MECHANISM m{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    return fl_->C_GenerateKeyPair(s_, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), pub, priv);
  }
  // The peer's public value travels as the mechanism parameter itself, in raw big-endian bytes
  // with no structure around it. The template goes through unchanged, so the caller decides on
  // length and protection.
  CK_RV Derive(CK_OBJECT_HANDLE priv, const Bytes& peer, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* out) {
    CK_MECHANISM m{CKM_DH_PKCS_DERIVE, const_cast<unsigned char*>(peer.data()), peer.size()};
    return fl_->C_DeriveKey(s_, &m, priv, t.data(), t.size(), out);
  }
  EVP_PKEY* ossl_ = nullptr;
  Bytes p_, g_, peer_;
};

TEST_F(DhTest, TokenAndOpenSslDeriveTheSameSecretBothWays) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Pair(p_, g_, false, &pub, &priv), CKR_OK);
  const Bytes y = Attr(pub, CKA_VALUE), x = Attr(priv, CKA_VALUE);
  EXPECT_EQ(Attr(priv, CKA_PRIME), Attr(pub, CKA_PRIME));
  EXPECT_EQ(Attr(priv, CKA_BASE), Attr(pub, CKA_BASE));
  // The template does not ask for CKA_DERIVE, so this checks the token's default for a DH private
  // key.
  EXPECT_TRUE(Bool(priv, CKA_DERIVE));
  {
    BIGNUM* bn = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    CK_ULONG bits = 0;
    const Bytes b = Attr(priv, CKA_VALUE_BITS);
    ASSERT_EQ(b.size(), sizeof bits);
    std::memcpy(&bits, b.data(), sizeof bits);
    // The attribute counts the significant bits of x, not its bytes times eight: a value of 01 ff
    // has 9 bits, not 16.
    EXPECT_EQ(bits, static_cast<CK_ULONG>(BN_num_bits(bn)));
    BN_free(bn);
  }

  CK_ULONG len = p_.size();
  CK_BBOOL no = CK_FALSE;
  CK_OBJECT_HANDLE secret = 0;
  // Asking for the full 256 bytes keeps the whole secret comparable with OpenSSL's, and the key
  // must be non-sensitive to be read.
  ASSERT_EQ(Derive(priv, peer_, {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_SENSITIVE, &no, 1}}, &secret), CKR_OK);
  const Bytes tokenSecret = Attr(secret, CKA_VALUE);
  ASSERT_EQ(tokenSecret.size(), p_.size());

  // OpenSSL with its own key and the token's public value.
  EVP_PKEY* tokenPub =
      FromData("DH", {{OSSL_PKEY_PARAM_FFC_P, p_}, {OSSL_PKEY_PARAM_FFC_G, g_}, {OSSL_PKEY_PARAM_PUB_KEY, y}},
               EVP_PKEY_PUBLIC_KEY);
  ASSERT_NE(tokenPub, nullptr);
  EXPECT_EQ(OsslDerive(ossl_, tokenPub), tokenSecret);
  // OpenSSL with the token's own pair and the OpenSSL public value.
  EVP_PKEY* tokenPair = FromData("DH",
                                 {{OSSL_PKEY_PARAM_FFC_P, p_},
                                  {OSSL_PKEY_PARAM_FFC_G, g_},
                                  {OSSL_PKEY_PARAM_PUB_KEY, y},
                                  {OSSL_PKEY_PARAM_PRIV_KEY, x}},
                                 EVP_PKEY_KEYPAIR);
  ASSERT_NE(tokenPair, nullptr);
  EXPECT_EQ(OsslDerive(tokenPair, ossl_), tokenSecret);
  EVP_PKEY_free(tokenPair);
  EVP_PKEY_free(tokenPub);

  // A key too short to hold the secret is refused, not cut.
  CK_ULONG des3 = CKK_DES3;
  // A triple DES key has a fixed 24 bytes, against a 256-byte secret.
  ASSERT_EQ(Derive(priv, peer_, {{CKA_KEY_TYPE, &des3, sizeof des3}, {CKA_SENSITIVE, &no, 1}}, &secret),
            CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(DhTest, DerivedSecretKeepsThePrivateKeysProtection) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Pair(p_, g_, true, &pub, &priv), CKR_OK);
  CK_ATTRIBUTE x{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(fl_->C_GetAttributeValue(s_, priv, &x, 1), CKR_ATTRIBUTE_SENSITIVE);
  CK_ULONG len = p_.size();
  CK_BBOOL no = CK_FALSE;
  CK_OBJECT_HANDLE secret = 0;
  const CK_ULONG before = ObjectCount();
  // An explicit request for a readable secret conflicts with the sensitive private key. It is
  // refused outright, with no object left, and not silently corrected.
  EXPECT_EQ(Derive(priv, peer_, {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_SENSITIVE, &no, 1}}, &secret),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(ObjectCount(), before);
  // With the attribute left out there is nothing to contradict, and the secret takes over the
  // protection of the key it came from.
  ASSERT_EQ(Derive(priv, peer_, {{CKA_VALUE_LEN, &len, sizeof len}}, &secret), CKR_OK);
  EXPECT_TRUE(Bool(secret, CKA_SENSITIVE));
  CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(fl_->C_GetAttributeValue(s_, secret, &v, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST_F(DhTest, BadParametersAndPeerValuesAreRefused) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  const CK_ULONG start = ObjectCount();
  // Key-pair parameters: no base, a base not below the prime, a prime
  // smaller than the mechanism's 256 bits (a size: CKR_KEY_SIZE_RANGE).
  EXPECT_EQ(Pair(p_, {}, false, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
  // Using the prime itself as the base tests the exact limit: a base equal to p is already too
  // large.
  EXPECT_EQ(Pair(p_, p_, false, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
  // Sixteen bytes make a 128-bit number, half the minimum. The base 2 is in range, so only the
  // size can be at fault.
  EXPECT_EQ(Pair(Bytes(16, 0xfb), {2}, false, &pub, &priv), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(ObjectCount(), start);

  ASSERT_EQ(Pair(p_, g_, false, &pub, &priv), CKR_OK);
  CK_ULONG len = p_.size();
  std::vector<CK_ATTRIBUTE> t = {{CKA_VALUE_LEN, &len, sizeof len}};
  Bytes pm1 = p_;
  pm1.back() ^= 1;  // p - 1: the prime is odd
  Bytes padded = {0, 0};
  padded.push_back(1);
  // With a peer value of 0, 1 or p - 1 the secret could only be 0, 1 or p - 1, whatever the
  // private key, and values from p upwards are out of range. That leaves 2 to p - 2. The padded
  // entry 00 00 01 shows that the number counts, not its length in bytes.
  const struct {
    const char* name;
    Bytes peer;
  } peers[] = {{"zero", {0}}, {"one", {1}}, {"one with leading zeros", padded}, {"p - 1", pm1}, {"p", p_},
               {"above p", Bytes(p_.size() + 1, 0xff)}};
  CK_OBJECT_HANDLE secret = 0;
  for (const auto& c : peers) {
    EXPECT_EQ(Derive(priv, c.peer, t, &secret), CKR_MECHANISM_PARAM_INVALID) << c.name;
  }
  CK_MECHANISM empty{CKM_DH_PKCS_DERIVE, nullptr, 0};
  EXPECT_EQ(fl_->C_DeriveKey(s_, &empty, priv, t.data(), t.size(), &secret), CKR_MECHANISM_PARAM_INVALID);
  // No length known for a generic secret.
  EXPECT_EQ(Derive(priv, peer_, {}, &secret), CKR_TEMPLATE_INCOMPLETE);
  // The public key is not a base for the agreement.
  EXPECT_EQ(Derive(pub, peer_, t, &secret), CKR_KEY_TYPE_INCONSISTENT);
  // The two extra objects are the one valid pair made above; none of the refused derivations added
  // a third.
  EXPECT_EQ(ObjectCount(), start + 2);
}

}  // namespace
