// Keys derived by the built-in token: the simple derivations on known
// answers, the TLS master secret and key block against OpenSSL's TLS1-PRF,
// the SSL 3.0 ones against a recomputation with OpenSSL's MD5 and SHA-1,
// and the protection every derived key inherits from its base.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "tests/support/vectors.h"

namespace {

using Bytes = ks::testing::Bytes;

// The sum wraps at 256, so Seq(3, 250) is 250, 7, 20. Since 13 is odd, the bytes do not repeat
// within 256 positions, and a slice taken from the wrong offset cannot match by accident.
Bytes Seq(size_t n, unsigned char start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(start + 13 * i);
  return b;
}

// The first argument is taken by value, so the caller's buffer stays as it was and calls can be
// nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes OsslMd5(const Bytes& in) {
  // EVP_Digest writes the whole digest whatever the input length, so the buffer must already hold
  // MD5's 16 bytes.
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}
Bytes OsslSha1(const Bytes& in) {
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// OpenSSL's TLS 1.0 pseudo-random function.
Bytes OsslPrf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* cx = EVP_KDF_CTX_new(kdf);
  // The PRF is defined over the label followed by the seed, and the KDF is handed the two as one
  // string. This buffer must live until the derive call, because the parameters only point into
  // it.
  Bytes labelSeed = Cat(Bytes(label.begin(), label.end()), seed);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<unsigned char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  // This has to be an EXPECT: gtest's fatal ASSERT macros return without a value, which a function
  // returning Bytes cannot do.
  EXPECT_EQ(EVP_KDF_derive(cx, out.data(), len, params), 1);
  EVP_KDF_CTX_free(cx);
  EVP_KDF_free(kdf);
  return out;
}

// The SSL 3.0 expansion recomputed: MD5(secret || SHA-1(mixer || secret || r1 || r2)).
Bytes Ssl3(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t rounds) {
  Bytes out;
  for (size_t i = 0; i < rounds; ++i) {
    // The mixer grows with the round: "A", then "BB", then "CCC". Each round adds one 16-byte MD5,
    // so 3 rounds give the 48 bytes of a master secret and 7 give 112 bytes of key block.
    Bytes mixer(i + 1, static_cast<unsigned char>('A' + i));
    out = Cat(out, OsslMd5(Cat(secret, OsslSha1(Cat(Cat(Cat(mixer, secret), r1), r2)))));
  }
  return out;
}

class DeriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with a null function
    // table or an unopened session.
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(fl_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
  }
  void TearDown() override { ks::pkcs11::ResetSlotsForTesting(); }

  // Makes a generic secret key with a known value. The defaults leave it readable, as Value needs;
  // a test of protection sets the two flags itself. The template points at locals and at the
  // caller's bytes, which is enough because it is used only within this call.
  CK_OBJECT_HANDLE Key(const Bytes& value, bool sensitive = false, bool extractable = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL sens = sensitive ? CK_TRUE : CK_FALSE, ext = extractable ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                                   {CKA_SENSITIVE, &sens, 1},
                                   {CKA_EXTRACTABLE, &ext, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Reads in two steps: a null pValue asks only for the length, then the second call fills a
  // buffer of that size. Use it only on keys whose value may be read, since the buffer size comes
  // straight from the first answer.
  Bytes Value(CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    return v;
  }
  bool Bool(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL b = CK_FALSE;
    CK_ATTRIBUTE a{type, &b, 1};
    EXPECT_EQ(fl_->C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
    return b != CK_FALSE;
  }
  // The mechanism and template are copies, so callers can pass temporaries and const table
  // entries. The mechanism's parameter pointer still leads to the caller's struct, which is how a
  // version, key handles and IVs come back.
  CK_RV Derive(CK_MECHANISM m, CK_OBJECT_HANDLE base, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* out) {
    return fl_->C_DeriveKey(s_, &m, base, t.data(), t.size(), out);
  }
  CK_ULONG ObjectCount() {
    // An empty template matches every object the session can see. The search must be ended below,
    // or the next C_FindObjectsInit on this session would be refused.
    EXPECT_EQ(fl_->C_FindObjectsInit(s_, nullptr, 0), CKR_OK);
    // The count stops at 64, so comparing two counts means something only below that. The test
    // that uses it has made 18 keys by its last count.
    CK_OBJECT_HANDLE hs[64];
    CK_ULONG n = 0;
    EXPECT_EQ(fl_->C_FindObjects(s_, hs, 64, &n), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(s_), CKR_OK);
    return n;
  }

  // SetUp fills both fields, and each helper above calls through this table on that session.
  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
};

TEST_F(DeriveTest, SimpleDerivations) {
  const Bytes base16 = Seq(16, 1), data8 = Seq(8, 200);
  const CK_OBJECT_HANDLE base = Key(base16);
  CK_KEY_DERIVATION_STRING_DATA sd{const_cast<unsigned char*>(data8.data()), data8.size()};
  const Bytes other = Seq(5, 77);
  CK_OBJECT_HANDLE second = Key(other);
  // XOR yields the length of the shorter input, here 8 of 16 and 8 bytes. The first byte is 1 ^
  // 200 = 201.
  Bytes xored(8);
  for (size_t i = 0; i < 8; ++i) xored[i] = base16[i] ^ data8[i];
  struct Case {
    CK_MECHANISM m;
    Bytes expect;
  } cases[] = {
      {{CKM_CONCATENATE_BASE_AND_KEY, &second, sizeof second}, Cat(base16, other)},
      {{CKM_CONCATENATE_BASE_AND_DATA, &sd, sizeof sd}, Cat(base16, data8)},
      {{CKM_CONCATENATE_DATA_AND_BASE, &sd, sizeof sd}, Cat(data8, base16)},
      {{CKM_XOR_BASE_AND_DATA, &sd, sizeof sd}, xored},
      {{CKM_MD5_KEY_DERIVATION, nullptr, 0}, OsslMd5(base16)},
      {{CKM_SHA1_KEY_DERIVATION, nullptr, 0}, OsslSha1(base16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.mechanism);
    CK_OBJECT_HANDLE h = 0;
    // With no length in the template the key takes the mechanism's full output, for example 16 + 5
    // = 21 bytes for the two keys joined.
    ASSERT_EQ(Derive(c.m, base, {}, &h), CKR_OK);
    EXPECT_EQ(Value(h), c.expect);
    // A shorter length takes the leading bytes; a longer one is refused.
    CK_ULONG len = 4;
    ASSERT_EQ(Derive(c.m, base, {{CKA_VALUE_LEN, &len, sizeof len}}, &h), CKR_OK);
    EXPECT_EQ(Value(h), Bytes(c.expect.begin(), c.expect.begin() + 4));
    // One byte past the full output: 22 for the joined keys, 9 for the XOR. The token must refuse
    // rather than pad.
    len = c.expect.size() + 1;
    EXPECT_EQ(Derive(c.m, base, {{CKA_VALUE_LEN, &len, sizeof len}}, &h), CKR_TEMPLATE_INCONSISTENT);
  }
  CK_OBJECT_HANDLE h = 0;
  // There is no MD2 reference here to compare with, so only the digest length is checked.
  ASSERT_EQ(Derive({CKM_MD2_KEY_DERIVATION, nullptr, 0}, base, {}, &h), CKR_OK);
  EXPECT_EQ(Value(h).size(), 16u);

  // Bit 4 of 12 34 56, two bytes: 23 45.
  const CK_OBJECT_HANDLE small = Key({0x12, 0x34, 0x56});
  // The offset counts from the top bit of the first byte. The mechanism below points at this
  // variable, so each later assignment changes what the next derivation asks for.
  CK_EXTRACT_PARAMS bit = 4;
  CK_ULONG two = 2, three = 3;
  CK_MECHANISM extract{CKM_EXTRACT_KEY_FROM_KEY, &bit, sizeof bit};
  ASSERT_EQ(Derive(extract, small, {{CKA_VALUE_LEN, &two, sizeof two}}, &h), CKR_OK);
  EXPECT_EQ(Value(h), (Bytes{0x23, 0x45}));
  // A whole-byte offset, and also the last one that fits: 8 + 16 bits ends exactly at the key's
  // 24.
  bit = 8;
  ASSERT_EQ(Derive(extract, small, {{CKA_VALUE_LEN, &two, sizeof two}}, &h), CKR_OK);
  EXPECT_EQ(Value(h), (Bytes{0x34, 0x56}));
  // Three bytes from bit 4 would end at bit 28 of a 24-bit key.
  bit = 4;
  EXPECT_EQ(Derive(extract, small, {{CKA_VALUE_LEN, &three, sizeof three}}, &h), CKR_MECHANISM_PARAM_INVALID);
  bit = 1000;
  EXPECT_EQ(Derive(extract, small, {{CKA_VALUE_LEN, &two, sizeof two}}, &h), CKR_MECHANISM_PARAM_INVALID);
  // The offset is still 1000 here, so this also pins the order of the checks: a missing length is
  // reported before a bad offset.
  EXPECT_EQ(Derive(extract, small, {}, &h), CKR_TEMPLATE_INCOMPLETE);
  // A DES key type gives the length.
  CK_KEY_TYPE des = CKK_DES;
  CK_MECHANISM bd{CKM_CONCATENATE_BASE_AND_DATA, &sd, sizeof sd};
  // The full output would be 16 + 8 = 24 bytes; the key type alone cuts it to 8, with no
  // CKA_VALUE_LEN given.
  ASSERT_EQ(Derive(bd, base, {{CKA_KEY_TYPE, &des, sizeof des}}, &h), CKR_OK);
  EXPECT_EQ(Value(h).size(), 8u);
  // A plain digest mechanism is not a derivation, although its SHA-1 sibling above is.
  EXPECT_EQ(Derive({CKM_SHA_1, nullptr, 0}, base, {}, &h), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Derive(bd, 0x7777, {}, &h), CKR_KEY_HANDLE_INVALID);
  // The second key's handle travels in the mechanism parameter, and a bad one must give the same
  // error as a bad base.
  CK_OBJECT_HANDLE missing = 0x7777;
  EXPECT_EQ(Derive({CKM_CONCATENATE_BASE_AND_KEY, &missing, sizeof missing}, base, {}, &h), CKR_KEY_HANDLE_INVALID);
}

// One protocol's pair of derivations. The flag picks the reference computation, and the export
// case runs only where it is false.
struct SslCase {
  CK_MECHANISM_TYPE master, keyBlock;
  bool tls;
};

TEST_F(DeriveTest, MasterSecretAndKeyBlock) {
  const Bytes cr = Seq(32, 3), sr = Seq(32, 150);
  Bytes pre = Seq(48, 9);
  // The first two bytes of a pre-master secret carry the client's version, here 3.1. Both
  // protocols are given the same secret, so both must report 3.1 back.
  pre[0] = 3;
  pre[1] = 1;
  for (SslCase c : {SslCase{CKM_VENDOR_TLS_MASTER_KEY_DERIVE, CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, true},
                    SslCase{CKM_SSL3_MASTER_KEY_DERIVE, CKM_SSL3_KEY_AND_MAC_DERIVE, false}}) {
    SCOPED_TRACE(c.tls ? "TLS" : "SSL 3.0");
    const CK_OBJECT_HANDLE preKey = Key(pre);
    // Starts at 0.0 so that the checks after the derivation show the token really wrote it.
    CK_VERSION version{0, 0};
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{{const_cast<unsigned char*>(cr.data()), 32,
                                         const_cast<unsigned char*>(sr.data()), 32},
                                        &version};
    CK_OBJECT_HANDLE master = 0;
    ASSERT_EQ(Derive({c.master, &mp, sizeof mp}, preKey, {}, &master), CKR_OK);
    EXPECT_EQ(version.major, 3);
    EXPECT_EQ(version.minor, 1);
    const Bytes ms = Value(master);
    // The master secret takes the client random first; the key block further down takes the server
    // random first. Swapping either order changes every byte.
    const Bytes expectMs = c.tls ? OsslPrf(pre, "master secret", Cat(cr, sr), 48) : Ssl3(pre, cr, sr, 3);
    EXPECT_EQ(ms, expectMs);

    // The key block: MAC secrets of 20, keys of 16, IVs of 8.
    const Bytes block = c.tls ? OsslPrf(ms, "key expansion", Cat(sr, cr), 112) : Ssl3(ms, sr, cr, 7);
    Bytes ivc(8), ivs(8);
    // The token writes the four handles and fills the two IV buffers through this struct, so the
    // buffers must be as long as the IV size asked for.
    CK_SSL3_KEY_MAT_OUT out{1, 1, 1, 1, ivc.data(), ivs.data()};
    // Sizes are in bits: 160, 128 and 64 are 20, 16 and 8 bytes. Two of each come to 88 bytes,
    // within the 112 recomputed above.
    CK_SSL3_KEY_MAT_PARAMS kp{160, 128, 64, CK_FALSE,
                              {const_cast<unsigned char*>(cr.data()), 32, const_cast<unsigned char*>(sr.data()), 32},
                              &out};
    CK_ULONG keyLen = 16;
    // A non-zero start shows that the handle is set to 0: the four keys come back through the
    // output struct, not through the usual handle.
    CK_OBJECT_HANDLE none = 99;
    ASSERT_EQ(Derive({c.keyBlock, &kp, sizeof kp}, master, {{CKA_VALUE_LEN, &keyLen, sizeof keyLen}}, &none), CKR_OK);
    EXPECT_EQ(none, 0u);
    // Cuts a piece from the expected block, laid out as client then server for MAC secrets (0,
    // 20), keys (40, 56) and IVs (72, 80), ending at 88.
    auto at = [&](size_t from, size_t n) { return Bytes(block.begin() + from, block.begin() + from + n); };
    EXPECT_EQ(Value(out.hClientMacSecret), at(0, 20));
    EXPECT_EQ(Value(out.hServerMacSecret), at(20, 20));
    EXPECT_EQ(Value(out.hClientKey), at(40, 16));
    EXPECT_EQ(Value(out.hServerKey), at(56, 16));
    EXPECT_EQ(ivc, at(72, 8));
    EXPECT_EQ(ivs, at(80, 8));
    EXPECT_TRUE(Bool(out.hClientMacSecret, CKA_SIGN));
    EXPECT_FALSE(Bool(out.hClientMacSecret, CKA_ENCRYPT));

    if (!c.tls) {
      // Export keys and IVs: MD5 of the key material and the randoms.
      CK_SSL3_KEY_MAT_PARAMS ep = kp;
      ep.bIsExport = CK_TRUE;
      // Only 40 bits, or 5 bytes, of each key now come from the block, so the server's piece
      // starts at 45 instead of 56. The copied parameters still point at the same output struct,
      // whose handles and IVs are overwritten.
      ep.ulKeySizeInBits = 40;
      ASSERT_EQ(Derive({c.keyBlock, &ep, sizeof ep}, master, {{CKA_VALUE_LEN, &keyLen, sizeof keyLen}}, &none),
                CKR_OK);
      // The 5 bytes are stretched to 16 by MD5, with the key's own side's random first: client
      // then server here, the reverse for the server key.
      EXPECT_EQ(Value(out.hClientKey), OsslMd5(Cat(Cat(at(40, 5), cr), sr)));
      EXPECT_EQ(Value(out.hServerKey), OsslMd5(Cat(Cat(at(45, 5), sr), cr)));
      // Export IVs come from the randoms alone, with no secret in them, and keep the first 8 of
      // MD5's 16 bytes.
      const Bytes ivC = OsslMd5(Cat(cr, sr)), ivS = OsslMd5(Cat(sr, cr));
      EXPECT_EQ(ivc, Bytes(ivC.begin(), ivC.begin() + 8));
      EXPECT_EQ(ivs, Bytes(ivS.begin(), ivS.begin() + 8));
    }

    // Errors: a 47-byte pre-master secret, a 28-byte client random, a key
    // block asked for more than it holds, sizes that are not whole bytes.
    const CK_ULONG before = ObjectCount();
    const CK_OBJECT_HANDLE shortPre = Key(Seq(47, 1));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Derive({c.master, &mp, sizeof mp}, shortPre, {}, &h), CKR_KEY_TYPE_INCONSISTENT);
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS badRandom = mp;
    badRandom.RandomInfo.ulClientRandomLen = 28;
    EXPECT_EQ(Derive({c.master, &badRandom, sizeof badRandom}, preKey, {}, &h), CKR_MECHANISM_PARAM_INVALID);
    CK_SSL3_KEY_MAT_PARAMS big = kp;
    // 400 bits is 50 bytes, so the request is 2 * (50 + 16 + 8) = 148 bytes.
    big.ulMacSizeInBits = 400;
    EXPECT_EQ(Derive({c.keyBlock, &big, sizeof big}, master, {{CKA_VALUE_LEN, &keyLen, sizeof keyLen}}, &none),
              CKR_MECHANISM_PARAM_INVALID);
    CK_SSL3_KEY_MAT_PARAMS odd = kp;
    // 60 bits would be seven and a half bytes.
    odd.ulIVSizeInBits = 60;
    EXPECT_EQ(Derive({c.keyBlock, &odd, sizeof odd}, master, {{CKA_VALUE_LEN, &keyLen, sizeof keyLen}}, &none),
              CKR_MECHANISM_PARAM_INVALID);
    // A refused derivation must leave no object behind, even a key block that would have made
    // four.
    EXPECT_EQ(ObjectCount(), before + 1);  // the short pre-master key only
  }
}

TEST_F(DeriveTest, DerivedKeysAreNeverLessProtectedThanTheirBase) {
  const Bytes cr = Seq(32, 3), sr = Seq(32, 150);
  const Bytes data = Seq(8, 40);
  CK_KEY_DERIVATION_STRING_DATA sd{const_cast<unsigned char*>(data.data()), data.size()};
  CK_EXTRACT_PARAMS bit = 0;
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{{const_cast<unsigned char*>(cr.data()), 32,
                                       const_cast<unsigned char*>(sr.data()), 32},
                                      nullptr};
  Bytes ivc(8), ivs(8);
  // Shared by both key block mechanisms, so each successful derivation replaces the handles of the
  // one before.
  CK_SSL3_KEY_MAT_OUT out{};
  out.pIVClient = ivc.data();
  out.pIVServer = ivs.data();
  CK_SSL3_KEY_MAT_PARAMS kp{160, 128, 64, CK_FALSE,
                            {const_cast<unsigned char*>(cr.data()), 32, const_cast<unsigned char*>(sr.data()), 32},
                            &out};
  const CK_OBJECT_HANDLE plain = Key(Seq(48, 2));
  CK_ULONG len = 16;
  // The flag marks mechanisms whose keys come back through the output struct instead of the
  // returned handle.
  struct Mech {
    CK_MECHANISM m;
    bool keyAndMac;
  } mechs[] = {
      {{CKM_CONCATENATE_BASE_AND_KEY, const_cast<CK_OBJECT_HANDLE*>(&plain), sizeof plain}, false},
      {{CKM_CONCATENATE_BASE_AND_DATA, &sd, sizeof sd}, false},
      {{CKM_CONCATENATE_DATA_AND_BASE, &sd, sizeof sd}, false},
      {{CKM_XOR_BASE_AND_DATA, &sd, sizeof sd}, false},
      {{CKM_EXTRACT_KEY_FROM_KEY, &bit, sizeof bit}, false},
      {{CKM_MD5_KEY_DERIVATION, nullptr, 0}, false},
      {{CKM_MD2_KEY_DERIVATION, nullptr, 0}, false},
      {{CKM_SHA1_KEY_DERIVATION, nullptr, 0}, false},
      {{CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp}, false},
      {{CKM_VENDOR_TLS_MASTER_KEY_DERIVE, &mp, sizeof mp}, false},
      {{CKM_SSL3_KEY_AND_MAC_DERIVE, &kp, sizeof kp}, true},
      {{CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, &kp, sizeof kp}, true},
  };
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  for (const bool sensitiveBase : {true, false}) {
    // The two passes keep the attributes apart: first sensitive but extractable, then
    // unextractable but not sensitive. The base is 48 bytes because the master secret derivations
    // refuse other lengths such as 47.
    const CK_OBJECT_HANDLE base = Key(Seq(48, 5), sensitiveBase, sensitiveBase);
    for (const Mech& mm : mechs) {
      SCOPED_TRACE(std::to_string(mm.m.mechanism) + (sensitiveBase ? " sensitive" : " unextractable"));
      std::vector<CK_ATTRIBUTE> t;
      // Extraction is refused without a length, and for the key block mechanisms this sets the
      // size of the cipher keys.
      if (mm.m.mechanism == CKM_EXTRACT_KEY_FROM_KEY || mm.keyAndMac) t.push_back({CKA_VALUE_LEN, &len, sizeof len});
      std::vector<CK_OBJECT_HANDLE> made;
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(Derive(mm.m, base, t, &h), CKR_OK);
      if (mm.keyAndMac) {
        made = {out.hClientMacSecret, out.hServerMacSecret, out.hClientKey, out.hServerKey};
      } else {
        made = {h};
      }
      for (CK_OBJECT_HANDLE k : made) {
        if (sensitiveBase) {
          EXPECT_TRUE(Bool(k, CKA_SENSITIVE));
          CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
          // The flag alone is not enough: the value itself must be withheld too.
          EXPECT_EQ(fl_->C_GetAttributeValue(s_, k, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
        } else {
          EXPECT_FALSE(Bool(k, CKA_EXTRACTABLE));
        }
      }
      // A template asking for less is refused.
      t.push_back(sensitiveBase ? CK_ATTRIBUTE{CKA_SENSITIVE, &no, 1} : CK_ATTRIBUTE{CKA_EXTRACTABLE, &yes, 1});
      // The template is the one that just succeeded plus a single attribute, so that attribute is
      // what causes the refusal.
      EXPECT_EQ(Derive(mm.m, base, t, &h), CKR_TEMPLATE_INCONSISTENT);
    }
  }
  // The second key of a concatenation counts too.
  const CK_OBJECT_HANDLE secret = Key(Seq(8, 1), true, true);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Derive({CKM_CONCATENATE_BASE_AND_KEY, const_cast<CK_OBJECT_HANDLE*>(&secret), sizeof secret}, plain, {},
                   &h),
            CKR_OK);
  EXPECT_TRUE(Bool(h, CKA_SENSITIVE));
  std::vector<CK_ATTRIBUTE> readable = {{CKA_SENSITIVE, &no, 1}};
  EXPECT_EQ(Derive({CKM_CONCATENATE_BASE_AND_KEY, const_cast<CK_OBJECT_HANDLE*>(&secret), sizeof secret}, plain,
                   readable, &h),
            CKR_TEMPLATE_INCONSISTENT);
}

}  // namespace
