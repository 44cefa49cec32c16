// Keys wrapped and unwrapped by the built-in token: round trips
// under every wrapping mechanism, wrapped bytes that OpenSSL decrypts, the
// LYNKS form, keys that may not leave, and wrapped data that is refused
// without leaving an object behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "tests/support/vectors.h"

namespace {

using Bytes = ks::testing::Bytes;

// Drives the token through its C function list and checks what wrapping and unwrapping return,
// byte for byte where it can. Each test gets a fresh session in s_, makes keys with Key, sends
// them through Wrap and Unwrap, and compares the result through Value, which works because these
// secret keys can be read back. OpenSSL serves as a second reader of the wrapped bytes, so a
// mistake made alike in both directions would still show. ObjectCount, taken before and after a
// run of refusals, shows that a failed unwrap left nothing behind. The helpers use EXPECT, so
// after a failure inside one the test carries on with its return value.
class WrapTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may rely on fl_ and s_ being
  // set.
  void SetUp() override {
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
  }
  // The tests neither close their sessions nor destroy their objects, so keeping one test apart
  // from the next rests on this call. gtest runs it even when the body stopped at an ASSERT.
  void TearDown() override { ks::pkcs11::ResetSlotsForTesting(); }

  // CKA_EXTRACTABLE is always stated, so these keys do not depend on what the token assumes when
  // it is absent. The template holds pointers to locals and to the caller's bytes, which need to
  // live only until C_CreateObject returns. A failure is reported and yields handle 0.
  CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const Bytes& value, bool extractable = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL ext = extractable ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                   {CKA_EXTRACTABLE, &ext, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Asks twice: a null pValue gets the length in ulValueLen, then the second call fills a buffer
  // of exactly that size.
  Bytes Value(CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    return v;
  }
  // The first call, with a null buffer, learns the length and the second fetches the bytes, so
  // each use also checks that the two agree. If the first call is refused, *out is left as it was.
  CK_RV Wrap(CK_MECHANISM m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, Bytes* out) {
    CK_ULONG n = 0;
    CK_RV rv = fl_->C_WrapKey(s_, &m, wrapping, key, nullptr, &n);
    if (rv != CKR_OK) return rv;
    out->assign(n, 0);
    rv = fl_->C_WrapKey(s_, &m, wrapping, key, out->data(), &n);
    out->resize(n);
    return rv;
  }
  // A valueLen of 0 leaves CKA_VALUE_LEN out of the template, and the token then takes the length
  // from the decrypted data. The wrapped bytes come by value because the C interface wants a
  // non-const pointer.
  CK_RV Unwrap(CK_MECHANISM m, CK_OBJECT_HANDLE unwrapping, Bytes wrapped, CK_KEY_TYPE type,
               CK_OBJECT_HANDLE* out, CK_ULONG valueLen = 0) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    if (valueLen != 0) t.push_back({CKA_VALUE_LEN, &valueLen, sizeof valueLen});
    return fl_->C_UnwrapKey(s_, &m, unwrapping, wrapped.data(), wrapped.size(), t.data(), t.size(), out);
  }
  // An empty search template matches every object the session can see. The count stops at 64, so
  // comparing two counts means something only while a test keeps fewer objects than that.
  CK_ULONG ObjectCount() {
    EXPECT_EQ(fl_->C_FindObjectsInit(s_, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    EXPECT_EQ(fl_->C_FindObjects(s_, hs, 64, &n), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(s_), CKR_OK);
    return n;
  }

  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  // The helpers all work in this session; a test that needs another slot assigns to it before
  // calling them.
  CK_SESSION_HANDLE s_ = 0;
};

// Bytes in steps of 7 modulo 256: Seq(4, 250) is 250, 1, 8, 15. As 7 is odd, no value repeats
// within 256 bytes, so a shifted or swapped byte shows up in a comparison.
Bytes Seq(size_t n, unsigned char start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + 7 * i);
  return b;
}

TEST_F(WrapTest, SecretKeysRoundTripUnderEveryMechanism) {
  // The mechanisms in the table point into this vector, so it must outlive them and keep its size.
  Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes desValue = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  const CK_OBJECT_HANDLE des = Key(CKK_DES, desValue);
  // The three 8-byte parts all differ; with two equal neighbours, triple DES would reduce to
  // single DES and the test would not notice a mix-up.
  const Bytes des3Value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                           0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  const CK_OBJECT_HANDLE des3 = Key(CKK_DES3, des3Value);
  const CK_OBJECT_HANDLE rc4 = Key(CKK_RC4, Seq(16, 9));
  // The padded CBC rows always grow by 1 to 8 bytes, to the next whole block: 16 becomes 24, 5
  // becomes 8 and 32 becomes 40. ECB adds no padding, so its key lengths must be multiples of 8,
  // while RC4 is a stream cipher and keeps 13 as 13.
  struct Case {
    CK_MECHANISM m;
    CK_OBJECT_HANDLE wrapping;
    const char* ossl;  // OpenSSL's name of the cipher
    size_t keyLen;     // of the wrapped key
    size_t wrappedLen;
  } cases[] = {
      {{CKM_DES_CBC_PAD, iv.data(), 8}, des, "DES-CBC", 16, 24},
      {{CKM_DES_CBC_PAD, iv.data(), 8}, des, "DES-CBC", 5, 8},
      {{CKM_DES_ECB, nullptr, 0}, des, "DES-ECB", 16, 16},
      {{CKM_DES3_CBC_PAD, iv.data(), 8}, des3, "DES-EDE3-CBC", 32, 40},
      {{CKM_DES3_ECB, nullptr, 0}, des3, "DES-EDE3-ECB", 24, 24},
      {{CKM_RC4, nullptr, 0}, rc4, "RC4", 13, 13},
  };
  for (const Case& c : cases) {
    // The length is part of the trace because two rows share the name DES-CBC.
    SCOPED_TRACE(c.ossl + std::to_string(c.keyLen));
    const Bytes secret = Seq(c.keyLen, static_cast<unsigned char>(c.keyLen));
    const CK_OBJECT_HANDLE key = Key(CKK_GENERIC_SECRET, secret);
    Bytes wrapped;
    ASSERT_EQ(Wrap(c.m, c.wrapping, key, &wrapped), CKR_OK);
    EXPECT_EQ(wrapped.size(), c.wrappedLen);

    // OpenSSL reads the same bytes back with the wrapping key.
    const Bytes wrappingValue = Value(c.wrapping);
    // Null when no loaded provider offers the cipher; the row then checks only the length and the
    // token's own round trip.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.ossl, nullptr);
    if (cipher != nullptr) {  // the single DES and RC4 ciphers need the legacy provider
      EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
      ASSERT_EQ(EVP_DecryptInit_ex2(cx, cipher, wrappingValue.data(), c.m.pParameter ? iv.data() : nullptr, nullptr),
                1);
      // OpenSSL pads by default. Left on for the ECB rows, it would take the last key bytes for
      // padding and fail in EVP_DecryptFinal_ex.
      EVP_CIPHER_CTX_set_padding(cx, c.m.mechanism == CKM_DES_CBC_PAD || c.m.mechanism == CKM_DES3_CBC_PAD);
      Bytes plain(wrapped.size() + 8);
      int n1 = 0, n2 = 0;
      ASSERT_EQ(EVP_DecryptUpdate(cx, plain.data(), &n1, wrapped.data(), static_cast<int>(wrapped.size())), 1);
      ASSERT_EQ(EVP_DecryptFinal_ex(cx, plain.data() + n1, &n2), 1);
      plain.resize(static_cast<size_t>(n1 + n2));
      EXPECT_EQ(plain, secret);
      EVP_CIPHER_CTX_free(cx);
      EVP_CIPHER_free(cipher);
    }

    CK_OBJECT_HANDLE back = 0;
    // No length is requested, so the decrypted size decides. For the 5-byte row the padding 03 03
    // 03 has to be gone for Value to return 5 bytes.
    ASSERT_EQ(Unwrap(c.m, c.wrapping, wrapped, CKK_GENERIC_SECRET, &back), CKR_OK);
    EXPECT_EQ(Value(back), secret);
  }
}

TEST_F(WrapTest, Rc4KeyUnderDesCbcPadAndLengthRules) {
  Bytes iv(8, 0x5a);
  const CK_OBJECT_HANDLE des = Key(CKK_DES, {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1});
  const Bytes secret = Seq(16, 1);
  const CK_OBJECT_HANDLE rc4 = Key(CKK_RC4, secret);
  CK_MECHANISM m{CKM_DES_CBC_PAD, iv.data(), 8};
  Bytes wrapped;
  ASSERT_EQ(Wrap(m, des, rc4, &wrapped), CKR_OK);
  ASSERT_EQ(wrapped.size(), 24u);
  // A short buffer gets the length and nothing else.
  Bytes small(23, 0xee);
  // One byte less than the 24 needed, the closest case that must be refused.
  CK_ULONG n = small.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, des, rc4, small.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 24u);
  EXPECT_EQ(small, Bytes(23, 0xee));

  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(Unwrap(m, des, wrapped, CKK_RC4, &back), CKR_OK);
  EXPECT_EQ(Value(back), secret);
  // A requested length shorter than the data keeps the leading bytes, here the first 10 of 16.
  ASSERT_EQ(Unwrap(m, des, wrapped, CKK_RC4, &back, 10), CKR_OK);
  EXPECT_EQ(Value(back), Bytes(secret.begin(), secret.begin() + 10));
  // Counted after the two successful unwraps, as each of them left an object.
  const CK_ULONG before = ObjectCount();
  // 17 is one more than the 16 bytes of key but still less than the 24 wrapped bytes, so the limit
  // has to be taken after the padding is removed.
  EXPECT_EQ(Unwrap(m, des, wrapped, CKK_RC4, &back, 17), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(ObjectCount(), before);
}

TEST_F(WrapTest, LynksForm) {
  const CK_OBJECT_HANDLE kek = Key(CKK_DES, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  // For these bytes the second running sum in LynksChecksum ends at 3514, or 0x0dba, so the block
  // encrypted for the checksum ends in 0d ba.
  const Bytes secret = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  const CK_OBJECT_HANDLE key = Key(CKK_DES, secret);
  CK_MECHANISM m{CKM_KEY_WRAP_LYNKS, nullptr, 0};
  Bytes wrapped(10);
  CK_ULONG n = wrapped.size();
  ASSERT_EQ(fl_->C_WrapKey(s_, &m, kek, key, wrapped.data(), &n), CKR_OK);
  ASSERT_EQ(n, 10u);
  // The first 8 bytes are the key under DES-ECB: the token's own ECB agrees.
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  // The encrypt operation gets its own session, apart from the one that wraps.
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  ASSERT_EQ(fl_->C_EncryptInit(s2, &ecb, kek), CKR_OK);
  Bytes c1(8);
  CK_ULONG c1n = 8;
  ASSERT_EQ(fl_->C_Encrypt(s2, const_cast<unsigned char*>(secret.data()), 8, c1.data(), &c1n), CKR_OK);
  EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 8), c1);

  // A buffer of fewer than 10 bytes gets the length, not 8 unusable bytes.
  Bytes shortBuf(8);
  n = shortBuf.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, kek, key, shortBuf.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 10u);

  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(Unwrap(m, kek, wrapped, CKK_DES, &back), CKR_OK);
  EXPECT_EQ(Value(back), secret);
  const CK_ULONG before = ObjectCount();
  // Bytes 8 and 9 are the checksum itself. Changing byte 0 decrypts to another key, but encrypting
  // that key again gives back the changed block, whose bytes 2 to 7 are unaltered; only the
  // running sum of the key bytes can reveal the change.
  for (size_t i : {8, 9, 0}) {
    Bytes bad = wrapped;
    bad[i] ^= 0x01;
    EXPECT_EQ(Unwrap(m, kek, bad, CKK_DES, &back), CKR_WRAPPED_KEY_INVALID) << i;
  }
  // The length is checked before anything is decrypted.
  EXPECT_EQ(Unwrap(m, kek, Bytes(wrapped.begin(), wrapped.begin() + 9), CKK_DES, &back), CKR_WRAPPED_KEY_LEN_RANGE);
  EXPECT_EQ(ObjectCount(), before);
  // Only 8-byte keys have a LYNKS form.
  const CK_OBJECT_HANDLE longKey = Key(CKK_GENERIC_SECRET, Seq(16, 3));
  n = wrapped.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, kek, longKey, wrapped.data(), &n), CKR_WRAPPED_KEY_LEN_RANGE);
}

TEST_F(WrapTest, KeysThatMayNotLeaveAndBadInput) {
  Bytes iv(8, 0);
  const CK_OBJECT_HANDLE kek = Key(CKK_DES, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  const CK_OBJECT_HANDLE kept = Key(CKK_GENERIC_SECRET, Seq(16, 4), false);
  Bytes out(64);
  CK_ULONG n = out.size();
  // The kept key has 16 bytes, which LYNKS would refuse for its length; getting
  // CKR_KEY_UNEXTRACTABLE shows that the extractable check comes first.
  for (CK_MECHANISM m : {CK_MECHANISM{CKM_DES_CBC_PAD, iv.data(), 8}, CK_MECHANISM{CKM_KEY_WRAP_LYNKS, nullptr, 0}}) {
    n = out.size();
    EXPECT_EQ(fl_->C_WrapKey(s_, &m, kek, kept, out.data(), &n), CKR_KEY_UNEXTRACTABLE);
  }
  CK_MECHANISM m{CKM_DES_CBC_PAD, iv.data(), 8};
  n = out.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, kek, 0x7777, out.data(), &n), CKR_KEY_HANDLE_INVALID);
  // A wrapping key without CKA_WRAP.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE des = CKK_DES;
  CK_BBOOL no = CK_FALSE;
  // The same bytes as kek, so the refusals with noWrap can come only from its usage attributes:
  // the key itself would decrypt the data correctly.
  Bytes v = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &des, sizeof des},
                                 {CKA_VALUE, v.data(), v.size()},
                                 {CKA_WRAP, &no, 1},
                                 {CKA_UNWRAP, &no, 1}};
  CK_OBJECT_HANDLE noWrap = 0;
  ASSERT_EQ(fl_->C_CreateObject(s_, t.data(), t.size(), &noWrap), CKR_OK);
  const CK_OBJECT_HANDLE plain = Key(CKK_GENERIC_SECRET, Seq(8, 1));
  n = out.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, noWrap, plain, out.data(), &n), CKR_KEY_FUNCTION_NOT_PERMITTED);

  const CK_ULONG before = ObjectCount();
  CK_OBJECT_HANDLE h = 0;
  // Padding that does not decode, a length that is not whole blocks, no key
  // type, a class that is not a secret key.
  Bytes wrapped;
  ASSERT_EQ(Wrap(m, kek, plain, &wrapped), CKR_OK);
  // The 8-byte key is followed by a whole block of padding 08 ... 08: a
  // change in the block before flips the same byte of the padding.
  ASSERT_EQ(wrapped.size(), 16u);
  for (size_t at : {7, 6, 0}) {  // the length byte, another padding byte, the first one
    Bytes badPad = wrapped;
    // In CBC the previous ciphertext block is XORed into the decrypted one, so 08 becomes 48. At 7
    // that is a padding length of 72, over the block size; at 6 and 0 the length still reads 8,
    // and only a check of all the padding bytes finds the damage.
    badPad[at] ^= 0x40;
    EXPECT_EQ(Unwrap(m, kek, badPad, CKK_GENERIC_SECRET, &h), CKR_ENCRYPTED_DATA_INVALID) << at;
  }
  EXPECT_EQ(Unwrap(m, kek, Bytes(wrapped.begin(), wrapped.begin() + 5), CKK_GENERIC_SECRET, &h),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(Unwrap(m, noWrap, wrapped, CKK_GENERIC_SECRET, &h), CKR_KEY_FUNCTION_NOT_PERMITTED);
  std::vector<CK_ATTRIBUTE> noType = {{CKA_CLASS, &cls, sizeof cls}};
  // The key type is looked for only after decryption, so this needs intact wrapped data to reach
  // that check.
  EXPECT_EQ(fl_->C_UnwrapKey(s_, &m, kek, wrapped.data(), wrapped.size(), noType.data(), noType.size(), &h),
            CKR_TEMPLATE_INCOMPLETE);
  CK_OBJECT_CLASS data = CKO_DATA;
  std::vector<CK_ATTRIBUTE> dataT = {{CKA_CLASS, &data, sizeof data}};
  EXPECT_EQ(fl_->C_UnwrapKey(s_, &m, kek, wrapped.data(), wrapped.size(), dataT.data(), dataT.size(), &h),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(ObjectCount(), before);
}

TEST_F(WrapTest, PrivateKeyLeavesAsPkcs8ThatOpenSslReads) {
  CK_SESSION_HANDLE rw = 0;
  ASSERT_EQ(fl_->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  // Wrapping looks keys up in the session's slot, so the wrapping key made by Key below must be
  // created here too.
  s_ = rw;  // slot 2 takes private keys
  CK_ULONG bits = 1024;
  Bytes e = {1, 0, 1};
  CK_BBOOL no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}};
  // Given as the private-key template of the second pair only; the first pair gets none, and its
  // private key can be wrapped.
  std::vector<CK_ATTRIBUTE> keptT = {{CKA_EXTRACTABLE, &no, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0, keptPub = 0, kept = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s_, &gen, pubT.data(), pubT.size(), nullptr, 0, &pub, &priv), CKR_OK);
  ASSERT_EQ(fl_->C_GenerateKeyPair(s_, &gen, pubT.data(), pubT.size(), keptT.data(), keptT.size(), &keptPub, &kept),
            CKR_OK);
  const Bytes kekValue = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  const CK_OBJECT_HANDLE kek = Key(CKK_DES3, kekValue);
  Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2};
  CK_MECHANISM m{CKM_DES3_CBC_PAD, iv.data(), 8};
  Bytes wrapped;
  ASSERT_EQ(Wrap(m, kek, priv, &wrapped), CKR_OK);
  Bytes out(2048);
  CK_ULONG n = out.size();
  EXPECT_EQ(fl_->C_WrapKey(s_, &m, kek, kept, out.data(), &n), CKR_KEY_UNEXTRACTABLE);

  // OpenSSL decrypts it and accepts the PrivateKeyInfo; its modulus is the key's.
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex2(cx, EVP_des_ede3_cbc(), kekValue.data(), iv.data(), nullptr), 1);
  Bytes der(wrapped.size() + 8);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(EVP_DecryptUpdate(cx, der.data(), &n1, wrapped.data(), static_cast<int>(wrapped.size())), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(cx, der.data() + n1, &n2), 1);
  der.resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(cx);
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // Checks the private parts against each other, which comparing the modulus alone would not do.
  EXPECT_EQ(EVP_PKEY_check(check), 1);
  EVP_PKEY_CTX_free(check);
  BIGNUM* nb = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "n", &nb), 1);
  // BN_bn2bin writes no leading zeros, which is why they are stripped from the token's modulus
  // before the comparison.
  Bytes modulus(static_cast<size_t>(BN_num_bytes(nb)));
  BN_bn2bin(nb, modulus.data());
  BN_free(nb);
  EVP_PKEY_free(pkey);
  CK_ATTRIBUTE a{CKA_MODULUS, nullptr, 0};
  ASSERT_EQ(fl_->C_GetAttributeValue(s_, pub, &a, 1), CKR_OK);
  Bytes tokenModulus(a.ulValueLen);
  a.pValue = tokenModulus.data();
  ASSERT_EQ(fl_->C_GetAttributeValue(s_, pub, &a, 1), CKR_OK);
  while (!tokenModulus.empty() && tokenModulus[0] == 0) tokenModulus.erase(tokenModulus.begin());
  EXPECT_EQ(modulus, tokenModulus);

  // The same bytes unwrap into a key that signs identically.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  // The class is enough for RSA: the key type and the numbers come from the decoded key, and
  // signing defaults to allowed.
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}};
  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(fl_->C_UnwrapKey(s_, &m, kek, wrapped.data(), wrapped.size(), t.data(), t.size(), &back), CKR_OK);
  const Bytes msg = {'s', 'a', 'm', 'e'};
  // PKCS #1 v1.5 signatures use no random input, so equal signatures of one message mean the same
  // private key.
  auto sign = [&](CK_OBJECT_HANDLE k) {
    CK_MECHANISM sm{CKM_SHA1_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(fl_->C_SignInit(s_, &sm, k), CKR_OK);
    Bytes sig(256);
    CK_ULONG len = sig.size();
    EXPECT_EQ(fl_->C_Sign(s_, const_cast<unsigned char*>(msg.data()), msg.size(), sig.data(), &len), CKR_OK);
    sig.resize(len);
    return sig;
  };
  const Bytes sig = sign(priv);
  EXPECT_EQ(sign(back), sig);
  // 1024 bits of modulus make 128 bytes.
  EXPECT_EQ(sig.size(), 128u);

  // Bytes that decrypt but do not decode leave no object.
  const CK_ULONG before = ObjectCount();
  Bytes junk;
  // Starts with 2, 9, a DER INTEGER where a PrivateKeyInfo needs a SEQUENCE. Wrapped properly, it
  // passes decryption and padding and fails only in decoding.
  const CK_OBJECT_HANDLE secret = Key(CKK_GENERIC_SECRET, Seq(40, 2));
  ASSERT_EQ(Wrap(m, kek, secret, &junk), CKR_OK);
  EXPECT_EQ(fl_->C_UnwrapKey(s_, &m, kek, junk.data(), junk.size(), t.data(), t.size(), &back),
            CKR_WRAPPED_KEY_INVALID);
  EXPECT_EQ(ObjectCount(), before + 1);  // the secret key only
}

}  // namespace
