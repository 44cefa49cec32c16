// The built-in token's objects driven through the function table: the
// object and attribute rules, search, the class rules, token private keys
// in a real key database file and the import of that file.
#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // DES_is_weak_key, the oracle of the weak-key test
#include <openssl/des.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// A template built entry by entry; values are kept alive by the builder.
class Template {
 public:
  Template& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    types_.push_back(type);
    values_.push_back(b);
    return *this;
  }
  Template& Bool(CK_ATTRIBUTE_TYPE type, bool v) { return Bytes_(type, Bytes{static_cast<unsigned char>(v)}); }
  Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Bytes_(type, Bytes(s.begin(), s.end())); }
  Template& Bytes_(CK_ATTRIBUTE_TYPE type, const Bytes& b) {
    types_.push_back(type);
    values_.push_back(b);
    return *this;
  }
  std::vector<CK_ATTRIBUTE> Get() {
    std::vector<CK_ATTRIBUTE> t;
    for (size_t i = 0; i < types_.size(); ++i) {
      t.push_back(CK_ATTRIBUTE{types_[i], values_[i].empty() ? nullptr : values_[i].data(), values_[i].size()});
    }
    return t;
  }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<Bytes> values_;
};

Bytes Signed(const Bytes& b) {
  Bytes out = b;
  if (!out.empty() && (out[0] & 0x80) != 0) out.insert(out.begin(), 0);
  return out;
}
Bytes Sha1(const Bytes& b) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(b.data(), b.size(), d.data());
  return d;
}
// A number of a key record as PKCS #11 callers give it: unsigned, without
// leading zero bytes.
Bytes Item(const SECItem& i) {
  Bytes b = ks::keydbtest::ItemBytes(i);
  while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
  return b;
}

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    dir_ = ks::testing::MakeTempDir("token-objects");
    path_ = dir_ + "/key3.db";
    const std::string keys = std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/";
    rsa_ = ks::keydbtest::LoadKey(keys + "rsa1024.p8.der");
    dsa_ = ks::keydbtest::LoadKey(keys + "dsa1024.p8.der");
    ASSERT_NE(rsa_, nullptr);
    ASSERT_NE(dsa_, nullptr);
  }
  void TearDown() override {
    SECKEY_SetDefaultKeyDB(nullptr);
    ks::pkcs11::ResetSlotsForTesting();
    db_.reset();
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  // A fresh key database with the password "1234" as the default; the
  // slots set up again.
  void UsePasswordDb() {
    db_.reset();
    SECKEY_SetDefaultKeyDB(nullptr);
    std::remove(path_.c_str());
    db_.reset(SECKEY_OpenKeyDBFilename(path_.c_str(), PR_FALSE));
    ASSERT_NE(db_, nullptr);
    pw_.reset(SECKEY_HashPassword("1234", db_->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(db_.get(), pw_.get()), SEC_SUCCESS);
    SECKEY_SetDefaultKeyDB(db_.get());
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw = true) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
              CKR_OK);
    return h;
  }
  CK_SESSION_HANDLE LoggedIn() {
    const CK_SESSION_HANDLE h = Open(2);
    EXPECT_EQ(fl_->C_Login(h, CKU_USER, Pin("1234"), 4), CKR_OK);
    return h;
  }

  CK_RV Create(CK_SESSION_HANDLE s, Template& t, CK_OBJECT_HANDLE* h) {
    std::vector<CK_ATTRIBUTE> a = t.Get();
    return fl_->C_CreateObject(s, a.data(), a.size(), h);
  }
  // The value of one attribute, read with a sizing call first.
  CK_RV Read(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = fl_->C_GetAttributeValue(s, h, &a, 1);
    if (rv != CKR_OK) return rv;
    out->assign(a.ulValueLen, 0);
    a.pValue = out->data();
    return fl_->C_GetAttributeValue(s, h, &a, 1);
  }
  Bytes Value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes b;
    EXPECT_EQ(Read(s, h, type, &b), CKR_OK) << std::hex << type;
    return b;
  }
  CK_ULONG UlongOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes b = Value(s, h, type);
    CK_ULONG v = 0;
    EXPECT_EQ(b.size(), sizeof v);
    if (b.size() == sizeof v) std::memcpy(&v, b.data(), sizeof v);
    return v;
  }
  CK_RV Set(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, Template& t) {
    std::vector<CK_ATTRIBUTE> a = t.Get();
    return fl_->C_SetAttributeValue(s, h, a.data(), a.size());
  }
  // Every handle a search with the template finds, in batches of `batch`.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, Template& t, CK_ULONG batch = 3) {
    std::vector<CK_ATTRIBUTE> a = t.Get();
    EXPECT_EQ(fl_->C_FindObjectsInit(s, a.data(), a.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    for (;;) {
      std::vector<CK_OBJECT_HANDLE> got(batch);
      CK_ULONG n = 99;
      EXPECT_EQ(fl_->C_FindObjects(s, got.data(), batch, &n), CKR_OK);
      if (n == 0) break;
      EXPECT_LE(n, batch);
      all.insert(all.end(), got.begin(), got.begin() + n);
    }
    EXPECT_EQ(fl_->C_FindObjectsFinal(s), CKR_OK);
    return all;
  }

  // The template of an RSA or DSA private key from a key record.
  Template PrivateKeyTemplate(const SECKEYLowPrivateKey* k) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (k->keyType == rsaKey) {
      const auto& r = k->u.rsa;
      t.Ulong(CKA_KEY_TYPE, CKK_RSA)
          .Bytes_(CKA_MODULUS, Item(r.modulus))
          .Bytes_(CKA_PUBLIC_EXPONENT, Item(r.publicExponent))
          .Bytes_(CKA_PRIVATE_EXPONENT, Item(r.privateExponent))
          .Bytes_(CKA_PRIME_1, Item(r.prime1))
          .Bytes_(CKA_PRIME_2, Item(r.prime2))
          .Bytes_(CKA_EXPONENT_1, Item(r.exponent1))
          .Bytes_(CKA_EXPONENT_2, Item(r.exponent2))
          .Bytes_(CKA_COEFFICIENT, Item(r.coefficient));
    } else {
      const auto& d = k->u.dsa;
      t.Ulong(CKA_KEY_TYPE, CKK_DSA)
          .Bytes_(CKA_PRIME, Item(d.params.prime))
          .Bytes_(CKA_SUBPRIME, Item(d.params.subPrime))
          .Bytes_(CKA_BASE, Item(d.params.base))
          .Bytes_(CKA_VALUE, Item(d.privateValue))
          .Bytes_(CKA_VENDOR_KEYDB_INDEX, Signed(Item(d.publicValue)));
    }
    return t;
  }

  // The decrypted private key behind an object, through the token's own
  // record (session keys) or the key database (token keys).
  std::vector<Bytes> KeyNumbers(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    ks::pkcs11::InternalTokenSlot* slot = ks::pkcs11::SlotFromSessionHandle(s);
    ks::pkcs11::InternalTokenObject* o = ks::pkcs11::ObjectFromHandle(slot, h);
    if (o == nullptr) return {};
    const std::shared_ptr<SECKEYLowPrivateKey> k = ks::pkcs11::pk11_GetPrivKey(o);
    std::vector<Bytes> n = k != nullptr ? ks::keydbtest::Numbers(k.get()) : std::vector<Bytes>{};
    ks::pkcs11::FreeObject(o);
    return n;
  }

  void StoreInDb(const SECKEYLowPrivateKey* k, const char* nickname) {
    Bytes pub = PublicIndex(k);
    SECItem item = ks::keydbtest::AsItem(pub);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db_.get(), const_cast<SECKEYLowPrivateKey*>(k), &item,
                                         const_cast<char*>(nickname), ks::keydbtest::CopyPassword, pw_.get()),
              SEC_SUCCESS);
  }

  // The database's key of a key: its public value as a signed integer.
  static Bytes PublicIndex(const SECKEYLowPrivateKey* k) {
    return Signed(Item(k->keyType == rsaKey ? k->u.rsa.modulus : k->u.dsa.publicValue));
  }

  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  std::string dir_, path_;
  ks::keydbtest::Handle db_;
  ks::keydbtest::Item pw_;
  ks::keydbtest::LowKey rsa_, dsa_;
};

// ----------------------------------------------------------- data objects

TEST_F(ObjectTest, DataObjectsAreSessionObjectsWithDefaults) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "app").Text(CKA_VALUE, "data");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(h & 0x80000000UL, 0u) << "a session object";
  EXPECT_EQ(Value(s, h, CKA_VALUE), Bytes({'d', 'a', 't', 'a'}));
  EXPECT_EQ(Value(s, h, CKA_APPLICATION), Bytes({'a', 'p', 'p'}));
  EXPECT_EQ(Value(s, h, CKA_TOKEN), Bytes{0});
  EXPECT_EQ(Value(s, h, CKA_PRIVATE), Bytes{0});
  EXPECT_EQ(Value(s, h, CKA_MODIFIABLE), Bytes{1});
  EXPECT_EQ(Value(s, h, CKA_LABEL), Bytes{});
  CK_ULONG size = 99;
  EXPECT_EQ(fl_->C_GetObjectSize(s, h, &size), CKR_OK);
  EXPECT_EQ(size, 0u);

  Template bare;
  bare.Ulong(CKA_CLASS, CKO_DATA);
  CK_OBJECT_HANDLE h2 = 0;
  ASSERT_EQ(Create(s, bare, &h2), CKR_OK);
  EXPECT_EQ(Value(s, h2, CKA_VALUE), Bytes{});
  EXPECT_EQ(Value(s, h2, CKA_APPLICATION), Bytes{});
  EXPECT_NE(h2, h);
}

TEST_F(ObjectTest, CreateRefusals) {
  UsePasswordDb();
  const CK_SESSION_HANDLE ro = Open(2, false);
  const CK_SESSION_HANDLE rw = Open(2);
  struct Case {
    const char* what;
    CK_SESSION_HANDLE session;
    Template t;
    CK_RV rv;
  };
  auto data = [] {
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA);
    return t;
  };
  auto secret = [] {
    Template t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bytes_(CKA_VALUE, Bytes(16, 7));
    return t;
  };
  std::vector<Case> cases;
  cases.push_back({"token data", rw, data().Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"private data before login", rw, data().Bool(CKA_PRIVATE, true), CKR_USER_NOT_LOGGED_IN});
  cases.push_back({"no class", rw, Template().Text(CKA_VALUE, "x"), CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"unknown class", rw, Template().Ulong(CKA_CLASS, 7), CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"4-byte class", rw, Template().Bytes_(CKA_CLASS, Bytes(4, 0)), CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"4-byte key type", rw,
                   Template().Ulong(CKA_CLASS, CKO_SECRET_KEY).Bytes_(CKA_KEY_TYPE, Bytes(4, 0x10)).Bytes_(
                       CKA_VALUE, Bytes(8, 1)),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"2-byte value length", rw, secret().Bytes_(CKA_VALUE_LEN, Bytes(2, 0)),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"token secret key", rw, secret().Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"secret key without value", rw,
                   Template().Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_RC4),
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"key without type", rw, Template().Ulong(CKA_CLASS, CKO_SECRET_KEY).Bytes_(CKA_VALUE, Bytes(8)),
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"public key of type DH without its values", rw,
                   Template().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_DH),
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"public key of type KEA", rw,
                   Template().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, 5),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  // The key database keeps no Diffie-Hellman keys (said public to pass the
  // login a token private key needs, being private by default).
  cases.push_back({"token DH private key", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                       .Ulong(CKA_KEY_TYPE, CKK_DH)
                       .Bool(CKA_TOKEN, true)
                       .Bool(CKA_PRIVATE, false)
                       .Bytes_(CKA_PRIME, Bytes(64, 0xfb))
                       .Bytes_(CKA_BASE, Bytes{2})
                       .Bytes_(CKA_VALUE, Bytes(20, 0x35)),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"RSA public key without exponent", rw,
                   Template().Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bytes_(CKA_MODULUS,
                                                                                                  Bytes(64, 0xc3)),
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"token public key in a read-only session", ro,
                   Template()
                       .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                       .Ulong(CKA_KEY_TYPE, CKK_RSA)
                       .Bool(CKA_TOKEN, true)
                       .Bytes_(CKA_MODULUS, Bytes(64, 0xc3))
                       .Bytes_(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}),
                   CKR_SESSION_READ_ONLY});
  // Certificates cannot be made while no certificate library is installed.
  cases.push_back({"certificate", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                       .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                       .Bytes_(CKA_VALUE, Bytes(100, 0x30))
                       .Bytes_(CKA_SUBJECT, Bytes(10, 0x30)),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"certificate without type", rw,
                   Template().Ulong(CKA_CLASS, CKO_CERTIFICATE).Bytes_(CKA_VALUE, Bytes(100, 0x30)),
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"certificate of another type", rw,
                   Template().Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, 1),
                   CKR_ATTRIBUTE_VALUE_INVALID});
  // Types the class (or key type) does not have: each was kept, by a
  // session object for its session, by a token object for its process.
  const CK_RV kNoSuchType = CKR_ATTRIBUTE_TYPE_INVALID;
  cases.push_back({"data with a vendor type of no one's", rw, data().Text(0x8000abcdUL, "x"), kNoSuchType});
  cases.push_back({"secret key with a modulus", rw, secret().Bytes_(CKA_MODULUS, Bytes(64, 0xc3)), kNoSuchType});
  cases.push_back({"secret key with the token's trust usage", rw, secret().Ulong(CKA_VENDOR_TRUST_USAGE, 7),
                   kNoSuchType});
  cases.push_back({"RSA public key with a DSA number", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                       .Ulong(CKA_KEY_TYPE, CKK_RSA)
                       .Bytes_(CKA_MODULUS, Bytes(64, 0xc3))
                       .Bytes_(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
                       .Bytes_(CKA_SUBPRIME, Bytes(20, 0x35)),
                   kNoSuchType});
  cases.push_back({"public key that would be sensitive", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                       .Ulong(CKA_KEY_TYPE, CKK_RSA)
                       .Bytes_(CKA_MODULUS, Bytes(64, 0xc3))
                       .Bytes_(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
                       .Bool(CKA_SENSITIVE, true),
                   kNoSuchType});
  cases.push_back({"DH private key with a key database index", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                       .Ulong(CKA_KEY_TYPE, CKK_DH)
                       .Bytes_(CKA_PRIME, Bytes(64, 0xfb))
                       .Bytes_(CKA_BASE, Bytes{2})
                       .Bytes_(CKA_VALUE, Bytes(20, 0x35))
                       .Bytes_(CKA_VENDOR_KEYDB_INDEX, Bytes(64, 0x11)),
                   kNoSuchType});
  cases.push_back({"certificate with a use", rw,
                   Template()
                       .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                       .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                       .Bytes_(CKA_VALUE, Bytes(100, 0x30))
                       .Bytes_(CKA_SUBJECT, Bytes(10, 0x30))
                       .Bool(CKA_VERIFY, true),
                   kNoSuchType});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Create(c.session, c.t, &h), c.rv);
  }
  Template all;
  EXPECT_TRUE(Find(rw, all).empty()) << "nothing was left behind";
  CK_ATTRIBUTE shortClass{CKA_CLASS, nullptr, 0};
  CK_ULONG four = 0;
  shortClass.pValue = &four;
  shortClass.ulValueLen = 4;
  EXPECT_EQ(fl_->C_FindObjectsInit(rw, &shortClass, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(fl_->C_CreateObject(0x80000fffUL, nullptr, 0, &four), CKR_SESSION_HANDLE_INVALID);
}

// ------------------------------------------------------------ secret keys

TEST_F(ObjectTest, SecretKeyRules) {
  const CK_SESSION_HANDLE s = Open(1, false);
  CK_OBJECT_HANDLE des = 0, generic = 0;
  Template t1;
  t1.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bytes_(CKA_VALUE, Bytes(8, 0));
  ASSERT_EQ(Create(s, t1, &des), CKR_OK);
  EXPECT_EQ(Value(s, des, CKA_VALUE), Bytes(8, 0x01)) << "odd parity";
  // A key given from outside was not made on the token, whatever its
  // template says (it said so before).
  Template t2;
  t2.Ulong(CKA_CLASS, CKO_SECRET_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
      .Ulong(CKA_VALUE_LEN, 5)
      .Bool(CKA_LOCAL, true)
      .Bytes_(CKA_VALUE, Bytes(20, 0xab));
  ASSERT_EQ(Create(s, t2, &generic), CKR_OK);
  EXPECT_EQ(UlongOf(s, generic, CKA_VALUE_LEN), 20u) << "the value's own length";
  struct {
    CK_ATTRIBUTE_TYPE type;
    unsigned char value;
  } const defaults[] = {{CKA_SENSITIVE, 0}, {CKA_EXTRACTABLE, 1}, {CKA_ENCRYPT, 1}, {CKA_DECRYPT, 1},
                        {CKA_SIGN, 0},      {CKA_VERIFY, 0},      {CKA_WRAP, 1},    {CKA_UNWRAP, 1},
                        {CKA_DERIVE, 1},    {CKA_LOCAL, 0},       {CKA_ALWAYS_SENSITIVE, 0},
                        {CKA_NEVER_EXTRACTABLE, 0}};
  for (const auto& d : defaults) EXPECT_EQ(Value(s, generic, d.type), Bytes{d.value}) << std::hex << d.type;
  EXPECT_EQ(Value(s, generic, CKA_ID), Bytes{});

  // A secret made sensitive no longer shows its value.
  Template sens;
  sens.Bool(CKA_SENSITIVE, true);
  ASSERT_EQ(Set(s, generic, sens), CKR_OK);
  Bytes b;
  EXPECT_EQ(Read(s, generic, CKA_VALUE, &b), CKR_ATTRIBUTE_SENSITIVE);
}

// The weak-key test agrees with OpenSSL's on the FIPS 74 keys, on each of
// them with parity bits flipped, and on random keys; two- and three-key
// forms are weak when any part is.
TEST_F(ObjectTest, WeakDesKeysAgreeWithOpenssl) {
  std::vector<Bytes> keys;
  for (const char* hex : {"0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e", "e0e0e0e0f1f1f1f1",
                          "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
                          "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
                          "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1"}) {
    Bytes k;
    for (int i = 0; i < 16; i += 2) k.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    keys.push_back(k);
    for (unsigned char& c : k) c ^= 1;  // parity bits are ignored
    keys.push_back(k);
  }
  for (int i = 0; i < 200; ++i) {
    Bytes k(8);
    ASSERT_EQ(RAND_bytes(k.data(), 8), 1);
    keys.push_back(k);
  }
  int weak = 0;
  for (const Bytes& k : keys) {
    DES_cblock c;
    std::memcpy(c, k.data(), 8);
    DES_set_odd_parity(&c);
    const bool want = DES_is_weak_key(&c) == 1;
    EXPECT_EQ(ks::pkcs11::pk11_CheckDESKey(k.data()), want) << ks::testing::ToHex(k);
    weak += want;
  }
  EXPECT_EQ(weak, 32);
  Bytes strong = keys.back(), weakKey = keys.front();
  ASSERT_FALSE(ks::pkcs11::pk11_CheckDESKey(strong.data()));
  Bytes two = strong, three = strong;
  two.insert(two.end(), weakKey.begin(), weakKey.end());
  three.insert(three.end(), strong.begin(), strong.end());
  three.insert(three.end(), weakKey.begin(), weakKey.end());
  EXPECT_TRUE(ks::pkcs11::pk11_IsWeakKey(two.data(), CKK_DES2));
  EXPECT_TRUE(ks::pkcs11::pk11_IsWeakKey(three.data(), CKK_DES3));
  Bytes fine = strong;
  fine.insert(fine.end(), strong.begin(), strong.end());
  fine.insert(fine.end(), strong.begin(), strong.end());
  EXPECT_FALSE(ks::pkcs11::pk11_IsWeakKey(fine.data(), CKK_DES3));
  EXPECT_FALSE(ks::pkcs11::pk11_IsWeakKey(weakKey.data(), CKK_RC4));
}

// ----------------------------------------------------- private and public keys

TEST_F(ObjectTest, SensitiveRsaSessionKeyWithholdsPrivateValues) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t = PrivateKeyTemplate(rsa_.get());
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  const Bytes modulus = Item(rsa_->u.rsa.modulus);
  EXPECT_EQ(Value(s, h, CKA_MODULUS), modulus);
  EXPECT_EQ(Value(s, h, CKA_PUBLIC_EXPONENT), Item(rsa_->u.rsa.publicExponent));
  const Bytes index = Value(s, h, CKA_VENDOR_KEYDB_INDEX);
  ASSERT_EQ(modulus[0] & 0x80, 0x80) << "the fixture's modulus has its top bit set";
  EXPECT_EQ(index.size(), modulus.size() + 1);
  EXPECT_EQ(index, Signed(modulus));
  for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                 CKA_COEFFICIENT}) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(fl_->C_GetAttributeValue(s, h, &a, 1), CKR_ATTRIBUTE_SENSITIVE) << std::hex << type;
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  EXPECT_EQ(Value(s, h, CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(Value(s, h, CKA_SIGN_RECOVER), Bytes{1});
  EXPECT_EQ(Value(s, h, CKA_ALWAYS_SENSITIVE), Bytes{0});
  // The record behind the object is whole; the attributes are emptied.
  EXPECT_EQ(KeyNumbers(s, h), ks::keydbtest::Numbers(rsa_.get()));
  ks::pkcs11::InternalTokenObject* o =
      ks::pkcs11::ObjectFromHandle(ks::pkcs11::SlotFromSessionHandle(s), h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(ks::pkcs11::FindAttribute(o, CKA_PRIME_1)->attrib.ulValueLen, 0u);
  ks::pkcs11::FreeObject(o);

  // A key made not sensitive shows them.
  Template open = PrivateKeyTemplate(rsa_.get());
  open.Bool(CKA_SENSITIVE, false);
  CK_OBJECT_HANDLE h2 = 0;
  ASSERT_EQ(Create(s, open, &h2), CKR_OK);
  EXPECT_EQ(Value(s, h2, CKA_PRIME_1), Item(rsa_->u.rsa.prime1));

  // The reads stop at the first entry refused and leave the earlier ones.
  Bytes mod(modulus.size());
  CK_ATTRIBUTE both[2] = {{CKA_MODULUS, mod.data(), mod.size()}, {CKA_PRIME_2, nullptr, 0}};
  EXPECT_EQ(fl_->C_GetAttributeValue(s, h, both, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(mod, modulus);
  CK_ATTRIBUTE missing[2] = {{CKA_MODULUS, nullptr, 0}, {CKA_APPLICATION, nullptr, 0}};
  EXPECT_EQ(fl_->C_GetAttributeValue(s, h, missing, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(missing[0].ulValueLen, modulus.size());
}

TEST_F(ObjectTest, TooSmallAttributeBuffersAreNotWritten) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "0123456789").Text(CKA_LABEL, "abc");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  unsigned char small[12];
  std::memset(small, 0xee, sizeof small);
  unsigned char label[3] = {0, 0, 0};
  CK_ATTRIBUTE a[2] = {{CKA_VALUE, small, 9}, {CKA_LABEL, label, 3}};
  EXPECT_EQ(fl_->C_GetAttributeValue(s, h, a, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  for (unsigned char c : small) EXPECT_EQ(c, 0xee);
  EXPECT_EQ(a[1].ulValueLen, 3u) << "the later entries are still answered";
  EXPECT_EQ(std::memcmp(label, "abc", 3), 0);
}

TEST_F(ObjectTest, SetAttributeRules) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Text(CKA_LABEL, "before");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  struct Case {
    const char* what;
    Template t;
    CK_RV rv;
  };
  std::vector<Case> cases;
  cases.push_back({"label", Template().Text(CKA_LABEL, "after"), CKR_OK});
  cases.push_back({"sensitive may become true", Template().Bool(CKA_SENSITIVE, true), CKR_OK});
  cases.push_back({"sensitive may not become false", Template().Bool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"extractable may become false", Template().Bool(CKA_EXTRACTABLE, false), CKR_OK});
  cases.push_back(
      {"extractable may not become true", Template().Bool(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"modulus", Template().Bytes_(CKA_MODULUS, Bytes(8, 1)), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"class", Template().Ulong(CKA_CLASS, CKO_DATA), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"token only on copy", Template().Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"key database index", Template().Bytes_(CKA_VENDOR_KEYDB_INDEX, Bytes(8, 1)),
                   CKR_ATTRIBUTE_READ_ONLY});
  // Where the key was made is read-only (it was changeable).
  cases.push_back({"made on the token", Template().Bool(CKA_LOCAL, true), CKR_ATTRIBUTE_READ_ONLY});
  // A type the key does not hold is refused, after the entries before it.
  cases.push_back({"a type not held", Template().Text(CKA_ID, "id-1").Text(CKA_APPLICATION, "x"),
                   CKR_ATTRIBUTE_TYPE_INVALID});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Set(s, h, c.t), c.rv);
  }
  EXPECT_EQ(Value(s, h, CKA_LABEL), Bytes({'a', 'f', 't', 'e', 'r'}));
  EXPECT_EQ(Value(s, h, CKA_EXTRACTABLE), Bytes{0});
  EXPECT_EQ(Value(s, h, CKA_ID), Bytes({'i', 'd', '-', '1'})) << "the entry before the refused one stays changed";
  Bytes dummy;
  EXPECT_EQ(Read(s, h, CKA_APPLICATION, &dummy), CKR_ATTRIBUTE_TYPE_INVALID);

  Template fixed;
  fixed.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_MODIFIABLE, false).Text(CKA_VALUE, "v");
  CK_OBJECT_HANDLE d = 0;
  ASSERT_EQ(Create(s, fixed, &d), CKR_OK);
  Template v;
  v.Text(CKA_VALUE, "w");
  EXPECT_EQ(Set(s, d, v), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Set(s, 0x7777, v), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectTest, PublicKeysAndDefaults) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t;
  const auto& d = dsa_->u.dsa;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_DSA)
      .Bytes_(CKA_PRIME, Item(d.params.prime))
      .Bytes_(CKA_SUBPRIME, Item(d.params.subPrime))
      .Bytes_(CKA_BASE, Item(d.params.base))
      .Bytes_(CKA_VALUE, Item(d.publicValue));
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  EXPECT_EQ(Value(s, h, CKA_VALUE), Item(d.publicValue)) << "a public value is not sensitive";
  EXPECT_EQ(Value(s, h, CKA_VERIFY), Bytes{1});
  EXPECT_EQ(Value(s, h, CKA_ENCRYPT), Bytes{0});
  EXPECT_EQ(Value(s, h, CKA_WRAP), Bytes{0});
  ks::pkcs11::InternalTokenObject* o = ks::pkcs11::ObjectFromHandle(ks::pkcs11::SlotFromSessionHandle(s), h);
  ASSERT_NE(o, nullptr);
  const SECKEYLowPublicKey* pub = ks::pkcs11::pk11_GetPubKey(o);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->keyType, dsaKey);
  EXPECT_EQ(ks::keydbtest::ItemBytes(pub->u.dsa.publicValue), Signed(Item(d.publicValue)));
  ks::pkcs11::FreeObject(o);

  // Empty numbers are answered, never a fault (each class with the numbers
  // it has).
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    Template empty;
    empty.Ulong(CKA_CLASS, cls).Ulong(CKA_KEY_TYPE, CKK_RSA);
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                   CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
      if (cls == CKO_PUBLIC_KEY && type != CKA_MODULUS && type != CKA_PUBLIC_EXPONENT) continue;
      empty.Bytes_(type, Bytes{});
    }
    CK_OBJECT_HANDLE e = 0;
    const CK_RV rv = Create(s, empty, &e);
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_ATTRIBUTE_VALUE_INVALID) << cls << " " << rv;
  }
}

// A DSA private key given p, q, g and x without the public value the key
// database files it under (no standard client sends the token's own
// attribute for it; keytool stores p, q, g and x) takes y = g^x mod p; an x
// that is 0, or not below q, is no key of those parameters. It was
// CKR_TEMPLATE_INCOMPLETE.
TEST_F(ObjectTest, DsaPrivateKeyWithoutItsPublicValueDerivesIt) {
  const CK_SESSION_HANDLE s = Open(1, false);
  const auto& d = dsa_->u.dsa;
  Bytes q = Item(d.params.subPrime);
  while (q.size() > 1 && q[0] == 0) q.erase(q.begin());
  const struct {
    const char* what;
    Bytes x;
    CK_RV rv;
  } cases[] = {
      {"the key's own x", Item(d.privateValue), CKR_OK},
      {"x = 0", Bytes{0}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"x = q", q, CKR_ATTRIBUTE_VALUE_INVALID},  // not below q
      {"x of 21 bytes", Bytes(21, 1), CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_DSA)
        .Bytes_(CKA_PRIME, Item(d.params.prime))
        .Bytes_(CKA_SUBPRIME, Item(d.params.subPrime))
        .Bytes_(CKA_BASE, Item(d.params.base))
        .Bytes_(CKA_VALUE, c.x);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(s, t, &h), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Value(s, h, CKA_VENDOR_KEYDB_INDEX), Signed(Item(d.publicValue)));
    }
  }
}

// ------------------------------------------------------------------ copies

TEST_F(ObjectTest, CopyRules) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Text(CKA_LABEL, "source").Bool(CKA_EXTRACTABLE, false);
  CK_OBJECT_HANDLE src = 0;
  ASSERT_EQ(Create(s, t, &src), CKR_OK);
  struct Case {
    const char* what;
    Template t;
    CK_RV rv;
  };
  std::vector<Case> cases;
  cases.push_back({"class", Template().Ulong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"modulus", Template().Bytes_(CKA_MODULUS, Bytes(8, 1)), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"not sensitive", Template().Bool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back(
      {"extractable copy of a non-extractable key", Template().Bool(CKA_EXTRACTABLE, true), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"a copy made on the token", Template().Bool(CKA_LOCAL, true), CKR_ATTRIBUTE_READ_ONLY});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CK_ATTRIBUTE> a = c.t.Get();
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(fl_->C_CopyObject(s, src, a.data(), a.size(), &h), c.rv);
  }
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(fl_->C_CopyObject(s, 0x7777, nullptr, 0, &h), CKR_OBJECT_HANDLE_INVALID);

  // A copy of a sensitive key carries the source's whole record, so it can
  // still be used, and takes the template's label.
  Template label;
  label.Text(CKA_LABEL, "copy");
  std::vector<CK_ATTRIBUTE> a = label.Get();
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(fl_->C_CopyObject(s, src, a.data(), a.size(), &copy), CKR_OK);
  EXPECT_NE(copy, src);
  EXPECT_EQ(Value(s, copy, CKA_LABEL), Bytes({'c', 'o', 'p', 'y'}));
  EXPECT_EQ(Value(s, copy, CKA_MODULUS), Item(rsa_->u.rsa.modulus));
  EXPECT_EQ(Value(s, copy, CKA_EXTRACTABLE), Bytes{0});
  EXPECT_EQ(KeyNumbers(s, copy), ks::keydbtest::Numbers(rsa_.get()));
  EXPECT_EQ(Value(s, src, CKA_LABEL), Bytes({'s', 'o', 'u', 'r', 'c', 'e'}));
}

// A copy's template may change only what C_SetAttributeValue could change
// on the source (refused with its code otherwise), and besides make the
// copy a token or session object, private, or unmodifiable: a copy gains
// no use, no way out and no change its source lacks. It keeps the source's
// history: a copy of a key generated sensitive and unextractable is
// always sensitive and never extractable too (the key never left the token
// in the clear), one of a key given in the clear is neither.
TEST_F(ObjectTest, CopiesGainNothingTheirSourceLacks) {
  const CK_SESSION_HANDLE s = Open(1);
  // Generated: private, sensitive, unextractable, unmodifiable, sign-only.
  CK_ULONG bits = 512;
  Bytes e = {1, 0, 1};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}};
  Template limited;
  limited.Bool(CKA_PRIVATE, true)
      .Bool(CKA_SENSITIVE, true)
      .Bool(CKA_EXTRACTABLE, false)
      .Bool(CKA_MODIFIABLE, false)
      .Bool(CKA_DECRYPT, false)
      .Bool(CKA_UNWRAP, false)
      .Bool(CKA_SIGN_RECOVER, false);
  std::vector<CK_ATTRIBUTE> privT = limited.Get();
  CK_OBJECT_HANDLE pub = 0, locked = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &locked),
            CKR_OK);
  // Given in the clear: public, not sensitive, extractable, modifiable.
  Template clear = PrivateKeyTemplate(rsa_.get());
  clear.Bool(CKA_SENSITIVE, false);
  CK_OBJECT_HANDLE open = 0;
  ASSERT_EQ(Create(s, clear, &open), CKR_OK);

  const CK_RV kReadOnly = CKR_ATTRIBUTE_READ_ONLY;
  using Reads = std::vector<std::pair<CK_ATTRIBUTE_TYPE, int>>;
  struct Row {
    const char* what;
    CK_OBJECT_HANDLE source;
    Template t;
    CK_RV want;
    Reads reads;  // booleans of the copy
  };
  std::vector<Row> rows;
  // Each accepted before, the copy then allowing what its source did not.
  rows.push_back({"decryption", locked, Template().Bool(CKA_DECRYPT, true), kReadOnly, {}});
  rows.push_back({"unwrapping", locked, Template().Bool(CKA_UNWRAP, true), kReadOnly, {}});
  rows.push_back({"signature with recovery", locked, Template().Bool(CKA_SIGN_RECOVER, true), kReadOnly, {}});
  rows.push_back({"modifiable again", locked, Template().Bool(CKA_MODIFIABLE, true), kReadOnly, {}});
  rows.push_back({"public again", locked, Template().Bool(CKA_PRIVATE, false), kReadOnly, {}});
  rows.push_back({"a new label on an unmodifiable key", locked, Template().Text(CKA_LABEL, "x"), kReadOnly, {}});
  // Refused before too.
  rows.push_back({"extractable", locked, Template().Bool(CKA_EXTRACTABLE, true), kReadOnly, {}});
  rows.push_back({"not sensitive", locked, Template().Bool(CKA_SENSITIVE, false), kReadOnly, {}});
  rows.push_back({"an attribute the key does not have", locked, Template().Bool(CKA_WRAP, false),
                  CKR_ATTRIBUTE_TYPE_INVALID, {}});
  rows.push_back({"nothing changed", locked, Template(), CKR_OK,
                  {{CKA_PRIVATE, 1}, {CKA_MODIFIABLE, 0}, {CKA_DECRYPT, 0}, {CKA_UNWRAP, 0}, {CKA_SIGN_RECOVER, 0},
                   {CKA_SENSITIVE, 1}, {CKA_EXTRACTABLE, 0}, {CKA_ALWAYS_SENSITIVE, 1}, {CKA_NEVER_EXTRACTABLE, 1},
                   {CKA_LOCAL, 1}}});
  rows.push_back({"the source's own values restated", locked,
                  Template().Bool(CKA_DECRYPT, false).Bool(CKA_PRIVATE, true).Bool(CKA_TOKEN, false), CKR_OK,
                  {{CKA_DECRYPT, 0}, {CKA_ALWAYS_SENSITIVE, 1}}});
  rows.push_back({"a modifiable key gains a use and a label", open,
                  Template().Bool(CKA_SIGN_RECOVER, true).Text(CKA_LABEL, "copy"), CKR_OK,
                  {{CKA_SIGN_RECOVER, 1}, {CKA_ALWAYS_SENSITIVE, 0}, {CKA_NEVER_EXTRACTABLE, 0}, {CKA_LOCAL, 0}}});
  rows.push_back({"a modifiable key made private, unmodifiable and sensitive", open,
                  Template().Bool(CKA_PRIVATE, true).Bool(CKA_MODIFIABLE, false).Bool(CKA_SENSITIVE, true)
                      .Bool(CKA_EXTRACTABLE, false),
                  CKR_OK,
                  {{CKA_PRIVATE, 1}, {CKA_MODIFIABLE, 0}, {CKA_SENSITIVE, 1}, {CKA_EXTRACTABLE, 0},
                   {CKA_ALWAYS_SENSITIVE, 0}, {CKA_NEVER_EXTRACTABLE, 0}}});
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<CK_ATTRIBUTE> a = row.t.Get();
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(fl_->C_CopyObject(s, row.source, a.data(), a.size(), &copy), row.want);
    if (row.want != CKR_OK) continue;
    for (const auto& [type, value] : row.reads) {
      EXPECT_EQ(Value(s, copy, type), Bytes{static_cast<unsigned char>(value)}) << type;
    }
  }

  // The copy of the locked key decrypts no more than its source, and takes
  // no change.
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(fl_->C_CopyObject(s, locked, nullptr, 0, &copy), CKR_OK);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl_->C_DecryptInit(s, &rsa, copy), CKR_KEY_FUNCTION_NOT_PERMITTED);
  Template decrypt;
  decrypt.Bool(CKA_DECRYPT, true);
  EXPECT_EQ(Set(s, copy, decrypt), kReadOnly);
  CK_MECHANISM sha1rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl_->C_SignInit(s, &sha1rsa, copy), CKR_OK) << "what the source allows it allows";
}

// Memory running out at any allocation of the key layer while a private key
// is made (its record, its copy) gives CKR_HOST_MEMORY and leaves no object;
// the leak checker sees every partial record freed.
TEST_F(ObjectTest, MemoryRunningOutWhileKeysAreMade) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Text(CKA_LABEL, "oom");
  Template label;
  label.Text(CKA_LABEL, "oom");
  int failures = 0;
  for (long n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    PORT_FailAllocationAfter(n);
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = Create(s, t, &h);
    PORT_FailAllocationAfter(0);
    if (rv == CKR_OK) {
      EXPECT_EQ(KeyNumbers(s, h), ks::keydbtest::Numbers(rsa_.get()));
      // The copy fails too, as far as the counter reaches.
      PORT_FailAllocationAfter(n);
      CK_OBJECT_HANDLE c = 0;
      const CK_RV crv = fl_->C_CopyObject(s, h, nullptr, 0, &c);
      PORT_FailAllocationAfter(0);
      EXPECT_TRUE(crv == CKR_OK || crv == CKR_HOST_MEMORY) << crv;
      if (crv == CKR_OK) {
        ASSERT_EQ(fl_->C_DestroyObject(s, c), CKR_OK);
      }
      ASSERT_EQ(fl_->C_DestroyObject(s, h), CKR_OK);
    } else {
      EXPECT_EQ(rv, CKR_HOST_MEMORY);
      ++failures;
    }
    EXPECT_TRUE(Find(s, label).empty());
  }
  EXPECT_GT(failures, 0) << "some allocation of the key record was hit";
}

// --------------------------------------------------- destroy, sessions, search

TEST_F(ObjectTest, DestroyAndSessionEnd) {
  const CK_SESSION_HANDLE a = Open(1, false);
  const CK_SESSION_HANDLE b = Open(1, false);
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "kept");
  CK_OBJECT_HANDLE ha = 0, hb = 0, hb2 = 0;
  ASSERT_EQ(Create(a, t, &ha), CKR_OK);
  ASSERT_EQ(Create(b, t, &hb), CKR_OK);
  ASSERT_EQ(Create(b, t, &hb2), CKR_OK);
  Template app;
  app.Text(CKA_APPLICATION, "kept");
  EXPECT_EQ(Find(a, app).size(), 3u) << "objects are seen by every session of the slot";

  ASSERT_EQ(fl_->C_DestroyObject(a, hb2), CKR_OK);
  EXPECT_EQ(fl_->C_DestroyObject(a, hb2), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_DestroyObject(0x123456, ha), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(fl_->C_CloseSession(b), CKR_OK);
  Bytes v;
  EXPECT_EQ(Read(a, hb, CKA_APPLICATION, &v), CKR_OBJECT_HANDLE_INVALID) << "a session's objects end with it";
  EXPECT_EQ(Value(a, ha, CKA_APPLICATION), Bytes({'k', 'e', 'p', 't'}));
  EXPECT_EQ(Find(a, app), std::vector<CK_OBJECT_HANDLE>{ha});
}

TEST_F(ObjectTest, SearchInBatchesAndPendingSearches) {
  const CK_SESSION_HANDLE s = Open(1, false);
  std::set<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < 7; ++i) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, i < 5 ? "five" : "two");
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(Create(s, t, &h), CKR_OK);
    if (i < 5) made.insert(h);
  }
  Template five;
  five.Text(CKA_APPLICATION, "five");
  for (CK_ULONG batch : {1ul, 2ul, 5ul, 50ul}) {
    const std::vector<CK_OBJECT_HANDLE> got = Find(s, five, batch);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(got.begin(), got.end()), made) << batch;
    EXPECT_EQ(got.size(), 5u);
  }
  Template all;
  EXPECT_EQ(Find(s, all).size(), 7u);
  Template prefix;
  prefix.Text(CKA_APPLICATION, "fiv");
  EXPECT_TRUE(Find(s, prefix).empty()) << "values must match in length too";

  // Without a search, and after the last handle: count 0.
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n = 9;
  EXPECT_EQ(fl_->C_FindObjects(s, h, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);

  // A pending search lists handles; an object destroyed meanwhile is then
  // an invalid handle, and a new search replaces the pending one.
  std::vector<CK_ATTRIBUTE> a = five.Get();
  ASSERT_EQ(fl_->C_FindObjectsInit(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(fl_->C_FindObjects(s, h, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  for (CK_OBJECT_HANDLE o : made) ASSERT_EQ(fl_->C_DestroyObject(s, o), CKR_OK);
  ASSERT_EQ(fl_->C_FindObjects(s, h, 4, &n), CKR_OK);
  EXPECT_EQ(n, 4u);
  Bytes v;
  EXPECT_EQ(Read(s, h[0], CKA_APPLICATION, &v), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(fl_->C_FindObjects(s, h, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(fl_->C_FindObjectsInit(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(fl_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  ASSERT_EQ(fl_->C_FindObjects(s, h, 4, &n), CKR_OK);
  EXPECT_EQ(n, 2u) << "the second search replaced the first";
  EXPECT_EQ(fl_->C_FindObjectsFinal(s), CKR_OK);
  EXPECT_EQ(fl_->C_FindObjectsFinal(0x999), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ObjectTest, PrivateObjectsAreHiddenBeforeLogin) {
  UsePasswordDb();
  const CK_SESSION_HANDLE s = LoggedIn();
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "hidden");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  Template label;
  label.Text(CKA_LABEL, "hidden");
  EXPECT_EQ(Find(s, label), std::vector<CK_OBJECT_HANDLE>{h});
  ASSERT_EQ(fl_->C_Logout(s), CKR_OK);
  EXPECT_TRUE(Find(s, label).empty());
  Bytes v;
  EXPECT_EQ(Read(s, h, CKA_MODULUS, &v), CKR_USER_NOT_LOGGED_IN);
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(fl_->C_CopyObject(s, h, nullptr, 0, &copy), CKR_USER_NOT_LOGGED_IN);
  Template l2;
  l2.Text(CKA_LABEL, "x");
  EXPECT_EQ(Set(s, h, l2), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(fl_->C_DestroyObject(s, h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  EXPECT_EQ(Value(s, h, CKA_LABEL), Bytes({'h', 'i', 'd', 'd', 'e', 'n'}));
}

// ------------------------------------------------ token keys in the database

TEST_F(ObjectTest, TokenPrivateKeysAreStoredInTheKeyDatabase) {
  UsePasswordDb();
  const CK_SESSION_HANDLE s = LoggedIn();
  const CK_SESSION_HANDLE ro = Open(2, false);
  for (const SECKEYLowPrivateKey* key : {rsa_.get(), dsa_.get()}) {
    SCOPED_TRACE(key->keyType);
    const std::string label = key->keyType == rsaKey ? "server-rsa" : "server-dsa";
    Template t = PrivateKeyTemplate(key);
    t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, label);
    CK_OBJECT_HANDLE h = 0;
    {
      Template again = t;
      EXPECT_EQ(Create(ro, again, &h), CKR_SESSION_READ_ONLY);
    }
    ASSERT_EQ(Create(s, t, &h), CKR_OK);
    EXPECT_EQ(h & 0xf0000000UL, 0x90000000UL);
    // Filed under the public value as a signed integer (for RSA the token
    // makes it from the modulus, for DSA the caller gives it).
    const Bytes index = Signed(Item(key->keyType == rsaKey ? key->u.rsa.modulus : key->u.dsa.publicValue));
    EXPECT_EQ(Value(s, h, CKA_VENDOR_KEYDB_INDEX), index);

    // The file holds the key under its index, with the label as nickname,
    // encrypted under the PIN.
    std::map<Bytes, Bytes> dump = ks::keydbtest::Dump(path_);
    ASSERT_EQ(dump.count(index), 1u);
    DBT value{dump[index].data(), dump[index].size()};
    KeyDbRecord* record = seckey_DecodeKeyDbRecord(&value, SECKEY_DB_VERSION);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->nickname), label);
    seckey_DestroyKeyDbRecord(record);
    EXPECT_EQ(KeyNumbers(s, h), ks::keydbtest::Numbers(key)) << "read back from the file";

    // A session copy of the token key carries the key read from the file.
    Template session;
    session.Bool(CKA_TOKEN, false).Text(CKA_LABEL, "session copy");
    std::vector<CK_ATTRIBUTE> ca = session.Get();
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(fl_->C_CopyObject(s, h, ca.data(), ca.size(), &copy), CKR_OK);
    EXPECT_EQ(copy & 0x80000000UL, 0u);
    EXPECT_EQ(KeyNumbers(s, copy), ks::keydbtest::Numbers(key));
    Bytes secret;
    EXPECT_EQ(Read(s, copy, key->keyType == rsaKey ? CKA_PRIME_1 : CKA_VALUE, &secret), CKR_ATTRIBUTE_SENSITIVE);

    // The same key twice: refused as a key the token holds already, one
    // record.
    CK_OBJECT_HANDLE twice = 0;
    EXPECT_EQ(Create(s, t, &twice), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(ks::keydbtest::Dump(path_).count(index), 1u);

    // Destroying the object removes the record.
    EXPECT_EQ(fl_->C_DestroyObject(ro, h), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(fl_->C_DestroyObject(s, h), CKR_OK);
    EXPECT_EQ(ks::keydbtest::Dump(path_).count(index), 0u);
    Bytes v;
    EXPECT_EQ(Read(s, h, CKA_LABEL, &v), CKR_OBJECT_HANDLE_INVALID);
  }
}

TEST_F(ObjectTest, KeysInTheDatabaseBecomeObjectsAfterLogin) {
  UsePasswordDb();
  StoreInDb(rsa_.get(), "stored-rsa");
  StoreInDb(dsa_.get(), "stored-dsa");
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);

  // Before login nothing comes in.
  const CK_SESSION_HANDLE s = Open(2);
  Template all;
  EXPECT_TRUE(Find(s, all).empty());
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> found = Find(s, all);
  EXPECT_EQ(found.size(), 4u);
  EXPECT_EQ(Find(s, all).size(), 4u) << "the database is imported once";

  struct {
    const SECKEYLowPrivateKey* key;
    CK_KEY_TYPE type;
    const char* nickname;
  } const keys[] = {{rsa_.get(), CKK_RSA, "stored-rsa"}, {dsa_.get(), CKK_DSA, "stored-dsa"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.type);
    const Bytes pub = PublicIndex(k.key);
    // One identifier for the pair, whatever the form of the index: SHA-1
    // of the unsigned public value, as the client layer makes it (the
    // test's keys have the top bit set, so the signed form differs).
    ASSERT_NE(Item(k.key->keyType == rsaKey ? k.key->u.rsa.modulus : k.key->u.dsa.publicValue), pub);
    const Bytes id = Sha1(Item(k.key->keyType == rsaKey ? k.key->u.rsa.modulus : k.key->u.dsa.publicValue));
    Template priv;
    priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bytes_(CKA_ID, id);
    const std::vector<CK_OBJECT_HANDLE> ph = Find(s, priv);
    ASSERT_EQ(ph.size(), 1u);
    EXPECT_EQ(ph[0] & 0xf0000000UL, 0x90000000UL);
    EXPECT_EQ(Value(s, ph[0], CKA_LABEL), Bytes(k.nickname, k.nickname + std::strlen(k.nickname)))
        << "the nickname of the record is the key's label";
    EXPECT_EQ(UlongOf(s, ph[0], CKA_KEY_TYPE), k.type);
    EXPECT_EQ(Value(s, ph[0], CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(Value(s, ph[0], CKA_SIGN_RECOVER), Bytes{k.type == CKK_RSA});
    EXPECT_EQ(Value(s, ph[0], CKA_VENDOR_KEYDB_INDEX), pub);
    EXPECT_EQ(KeyNumbers(s, ph[0]), ks::keydbtest::Numbers(k.key)) << "decrypted from the file at use";

    Template pubT;
    pubT.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bytes_(CKA_ID, id);
    const std::vector<CK_OBJECT_HANDLE> uh = Find(s, pubT);
    ASSERT_EQ(uh.size(), 1u);
    EXPECT_EQ(uh[0] & 0xf0000000UL, 0xa0000000UL);
    EXPECT_EQ(Value(s, uh[0], CKA_LABEL), Value(s, ph[0], CKA_LABEL));
    if (k.type == CKK_DSA) {
      Bytes value = Value(s, uh[0], CKA_VALUE);
      EXPECT_EQ(Signed(value), pub) << "the DSA public key carries its public value";
    } else {
      EXPECT_EQ(Signed(Value(s, uh[0], CKA_MODULUS)), pub);
      EXPECT_EQ(UlongOf(s, uh[0], CKA_MODULUS_BITS), 1024u);
    }
  }
}

// The sequence on a fresh database: the officer sets the first
// PIN, the user makes a token pair, and the first search (which imports the
// key database) finds each key once; the private key destroyed leaves no
// twin behind that still names the deleted record.
TEST_F(ObjectTest, KeysMadeInThisSessionAreNotImportedAgain) {
  db_.reset(SECKEY_OpenKeyDBFilename(path_.c_str(), PR_FALSE));
  ASSERT_NE(db_, nullptr);
  SECKEY_SetDefaultKeyDB(db_.get());
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE s = Open(2);
  ASSERT_EQ(fl_->C_Login(s, CKU_SO, Pin(""), 0), CKR_OK);
  ASSERT_EQ(fl_->C_InitPIN(s, Pin("1234"), 4), CKR_OK);
  ASSERT_EQ(fl_->C_Logout(s), CKR_OK);
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);

  CK_ULONG bits = 512;
  Bytes e = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> pubT = {
      {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}, {CKA_TOKEN, &yes, 1}};
  std::vector<CK_ATTRIBUTE> privT = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s, &m, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv), CKR_OK);
  EXPECT_EQ(ks::keydbtest::Dump(path_).size(), 4u) << "Version, global-salt, password-check and the key";

  Template privs, pubs;
  privs.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  pubs.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  EXPECT_EQ(Find(s, privs), std::vector<CK_OBJECT_HANDLE>{priv});
  EXPECT_EQ(Find(s, pubs), std::vector<CK_OBJECT_HANDLE>{pub});
  EXPECT_EQ(UlongOf(s, pub, CKA_MODULUS_BITS), 512u);

  CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl_->C_DestroyObject(s, priv), CKR_OK);
  EXPECT_EQ(ks::keydbtest::Dump(path_).size(), 3u);
  EXPECT_TRUE(Find(s, privs).empty()) << "no twin of the deleted key";
  EXPECT_EQ(fl_->C_SignInit(s, &sign, priv), CKR_KEY_HANDLE_INVALID);

  // A key stored by C_CreateObject before the first search is not doubled
  // either, nor its public key brought in beside a token public key.
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Bool(CKA_TOKEN, true);
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE again = LoggedIn();
  ASSERT_EQ(Create(again, t, &made), CKR_OK);
  EXPECT_EQ(Find(again, privs), std::vector<CK_OBJECT_HANDLE>{made});
  EXPECT_EQ(Find(again, pubs).size(), 1u) << "its public key comes from the record";
}

// The label and identifier a key is given stay with it: a later process
// (the slots set up again from the file) finds the pair by both; changes of
// either reach the record, and a new PIN keeps them.
TEST_F(ObjectTest, LabelsAndIdsOutliveTheSession) {
  UsePasswordDb();
  CK_SESSION_HANDLE s = LoggedIn();
  const Bytes id = {0x04, 0x00};
  const auto& r = rsa_->u.rsa;
  Template priv = PrivateKeyTemplate(rsa_.get());
  priv.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "k1024").Bytes_(CKA_ID, id);
  Template pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_TOKEN, true)
      .Text(CKA_LABEL, "k1024")
      .Bytes_(CKA_ID, id)
      .Bytes_(CKA_MODULUS, Item(r.modulus))
      .Bytes_(CKA_PUBLIC_EXPONENT, Item(r.publicExponent));
  CK_OBJECT_HANDLE hPriv = 0, hPub = 0;
  ASSERT_EQ(Create(s, priv, &hPriv), CKR_OK);
  ASSERT_EQ(Create(s, pub, &hPub), CKR_OK);
  EXPECT_EQ(UlongOf(s, hPub, CKA_MODULUS_BITS), 1024u);

  // In a later process, found by label and identifier.
  auto findBoth = [&](CK_SESSION_HANDLE in, const std::string& label, const Bytes& want) {
    std::vector<CK_OBJECT_HANDLE> all;
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      Template t;
      t.Ulong(CKA_CLASS, cls).Text(CKA_LABEL, label).Bytes_(CKA_ID, want);
      const std::vector<CK_OBJECT_HANDLE> found = Find(in, t);
      EXPECT_EQ(found.size(), 1u) << "class " << cls << " " << label;
      all.insert(all.end(), found.begin(), found.end());
    }
    return all;
  };
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  s = LoggedIn();
  std::vector<CK_OBJECT_HANDLE> found = findBoth(s, "k1024", id);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(UlongOf(s, found[1], CKA_MODULUS_BITS), 1024u);

  // A new label and identifier; the record holds them for the next one.
  const Bytes id2 = {0x05};
  Template change;
  change.Text(CKA_LABEL, "renamed").Bytes_(CKA_ID, id2);
  ASSERT_EQ(Set(s, found[0], change), CKR_OK);
  {
    std::map<Bytes, Bytes> dump = ks::keydbtest::Dump(path_);
    const Bytes index = PublicIndex(rsa_.get());
    ASSERT_EQ(dump.count(index), 1u);
    DBT value{dump[index].data(), dump[index].size()};
    KeyDbRecord* record = seckey_DecodeKeyDbRecord(&value, SECKEY_DB_VERSION);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->nickname), "renamed");
    SECItem* stored = nullptr;
    ks::keydbtest::LowKey key(seckey_DecryptKeyDbRecordWithID(record, pw_.get(), &stored));
    seckey_DestroyKeyDbRecord(record);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(ks::keydbtest::ItemBytes(*stored), id2);
    SECITEM_ZfreeItem(stored, PR_TRUE);
  }
  ASSERT_EQ(fl_->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4), CKR_OK);
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  s = Open(2);
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("5678"), 4), CKR_OK);
  found = findBoth(s, "renamed", id2);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(KeyNumbers(s, found[0]), ks::keydbtest::Numbers(rsa_.get()));

  // The default identifier is not stored: the record goes back to none.
  const Bytes defaultId = Sha1(Item(r.modulus));
  Template back;
  back.Bytes_(CKA_ID, defaultId);
  ASSERT_EQ(Set(s, found[0], back), CKR_OK);
  std::map<Bytes, Bytes> dump = ks::keydbtest::Dump(path_);
  const Bytes index = PublicIndex(rsa_.get());
  DBT value{dump[index].data(), dump[index].size()};
  KeyDbRecord* record = seckey_DecodeKeyDbRecord(&value, SECKEY_DB_VERSION);
  ASSERT_NE(record, nullptr);
  ks::keydbtest::Item newPw(SECKEY_HashPassword("5678", db_->global_salt));
  SECItem* stored = nullptr;
  ks::keydbtest::LowKey key(seckey_DecryptKeyDbRecordWithID(record, newPw.get(), &stored));
  seckey_DestroyKeyDbRecord(record);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(stored, nullptr);
  EXPECT_EQ(Value(s, found[0], CKA_ID), defaultId);
}

// Every number a key shows is an unsigned big integer without leading zero
// bytes, as the standard states them, whatever the form of the record it
// came from (keys generated, unwrapped, or read from the key database). The
// test's key numbers have the top bit set, so a sign byte would show.
TEST_F(ObjectTest, NumbersCarryNoLeadingZero) {
  UsePasswordDb();
  StoreInDb(rsa_.get(), "stored-rsa");
  StoreInDb(dsa_.get(), "stored-dsa");
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE s = Open(1);
  const auto& rsa = rsa_->u.rsa;
  const auto& dsa = dsa_->u.dsa;
  ASSERT_NE(Signed(Item(rsa.modulus)), Item(rsa.modulus));
  ASSERT_NE(Signed(Item(dsa.params.prime)), Item(dsa.params.prime));
  const std::vector<CK_ATTRIBUTE_TYPE> rsaPrivate = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                     CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                                     CKA_EXPONENT_2, CKA_COEFFICIENT};
  const std::vector<CK_ATTRIBUTE_TYPE> dsaKey = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
  CK_BBOOL no = CK_FALSE;

  // Generated: an RSA pair of 1024 bits (always the top bit), DSA and
  // Diffie-Hellman pairs on the test key's domain parameters.
  CK_ULONG bits = 1024;
  Bytes e = {1, 0, 1}, p = Item(dsa.params.prime), q = Item(dsa.params.subPrime), g = Item(dsa.params.base);
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, dsaGen{CKM_DSA_KEY_PAIR_GEN, nullptr, 0},
      dhGen{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> rsaPub = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e.data(), 3}};
  std::vector<CK_ATTRIBUTE> dsaPub = {
      {CKA_PRIME, p.data(), p.size()}, {CKA_SUBPRIME, q.data(), q.size()}, {CKA_BASE, g.data(), g.size()}};
  std::vector<CK_ATTRIBUTE> dhPub = {{CKA_PRIME, p.data(), p.size()}, {CKA_BASE, g.data(), g.size()}};
  CK_ATTRIBUTE clear{CKA_SENSITIVE, &no, 1};
  CK_OBJECT_HANDLE genRsaPub = 0, genRsaPriv = 0, genDsaPub = 0, genDsaPriv = 0, dhPubKey = 0, dhPrivKey = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(s, &rsaGen, rsaPub.data(), rsaPub.size(), &clear, 1, &genRsaPub, &genRsaPriv),
            CKR_OK);
  ASSERT_EQ(fl_->C_GenerateKeyPair(s, &dsaGen, dsaPub.data(), dsaPub.size(), &clear, 1, &genDsaPub, &genDsaPriv),
            CKR_OK);
  ASSERT_EQ(fl_->C_GenerateKeyPair(s, &dhGen, dhPub.data(), dhPub.size(), &clear, 1, &dhPubKey, &dhPrivKey), CKR_OK);

  // Unwrapped: the test's RSA key wrapped under a triple-DES key.
  Template source = PrivateKeyTemplate(rsa_.get());
  source.Bool(CKA_SENSITIVE, false);
  Template kek;
  kek.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES3).Bytes_(CKA_VALUE, Bytes(24, 0x5b));
  CK_OBJECT_HANDLE src = 0, wrapping = 0, unwrapped = 0;
  ASSERT_EQ(Create(s, source, &src), CKR_OK);
  ASSERT_EQ(Create(s, kek, &wrapping), CKR_OK);
  Bytes iv(8, 7), blob(2048);
  CK_MECHANISM cbc{CKM_DES3_CBC_PAD, iv.data(), iv.size()};
  CK_ULONG n = blob.size();
  ASSERT_EQ(fl_->C_WrapKey(s, &cbc, wrapping, src, blob.data(), &n), CKR_OK);
  Template unwrapT;
  unwrapT.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_SENSITIVE, false);
  std::vector<CK_ATTRIBUTE> ut = unwrapT.Get();
  ASSERT_EQ(fl_->C_UnwrapKey(s, &cbc, wrapping, blob.data(), n, ut.data(), ut.size(), &unwrapped), CKR_OK);

  // Read from the key database (sensitive: the private values are withheld).
  const CK_SESSION_HANDLE t = LoggedIn();
  auto stored = [&](CK_OBJECT_CLASS cls, const SECItem& pub) {
    Template find;
    find.Ulong(CKA_CLASS, cls).Bytes_(CKA_ID, Sha1(Item(pub)));
    const std::vector<CK_OBJECT_HANDLE> h = Find(t, find);
    EXPECT_EQ(h.size(), 1u);
    return h.empty() ? CK_OBJECT_HANDLE{0} : h[0];
  };

  const struct {
    const char* what;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
    std::vector<CK_ATTRIBUTE_TYPE> numbers;
  } rows[] = {
      {"generated RSA public key", s, genRsaPub, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
      {"generated RSA private key", s, genRsaPriv, rsaPrivate},
      {"generated DSA public key", s, genDsaPub, dsaKey},
      {"generated DSA private key", s, genDsaPriv, dsaKey},
      {"generated Diffie-Hellman public key", s, dhPubKey, {CKA_PRIME, CKA_BASE, CKA_VALUE}},
      {"generated Diffie-Hellman private key", s, dhPrivKey, {CKA_PRIME, CKA_BASE, CKA_VALUE}},
      {"unwrapped RSA private key", s, unwrapped, rsaPrivate},
      {"stored RSA private key", t, stored(CKO_PRIVATE_KEY, rsa.modulus), {CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
      {"stored RSA public key", t, stored(CKO_PUBLIC_KEY, rsa.modulus), {CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
      {"stored DSA private key", t, stored(CKO_PRIVATE_KEY, dsa.publicValue), {CKA_PRIME, CKA_SUBPRIME, CKA_BASE}},
      {"stored DSA public key", t, stored(CKO_PUBLIC_KEY, dsa.publicValue), dsaKey},
  };
  for (const auto& row : rows) {
    for (CK_ATTRIBUTE_TYPE type : row.numbers) {
      SCOPED_TRACE(std::string(row.what) + ", attribute " + std::to_string(type));
      const Bytes v = Value(row.session, row.key, type);
      EXPECT_TRUE(v.size() <= 1 || v[0] != 0) << ks::testing::ToHex(v);
    }
  }
  EXPECT_EQ(Value(s, genRsaPub, CKA_MODULUS).size(), 128u);
  EXPECT_EQ(Value(s, unwrapped, CKA_MODULUS), Item(rsa.modulus));
  EXPECT_EQ(Value(s, unwrapped, CKA_PRIME_1), Item(rsa.prime1));
  EXPECT_EQ(Value(t, stored(CKO_PUBLIC_KEY, rsa.modulus), CKA_MODULUS), Item(rsa.modulus));
  EXPECT_EQ(Value(t, stored(CKO_PUBLIC_KEY, dsa.publicValue), CKA_PRIME), Item(dsa.params.prime));
}

// Keys state their sizes as tools read them: an RSA public key its modulus
// bits (whatever zero bytes lead the modulus; not to be changed), a
// Diffie-Hellman private key the bits of its private value.
TEST_F(ObjectTest, KeysStateTheirSizes) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template rsa;
  rsa.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bytes_(CKA_MODULUS, Signed(Item(rsa_->u.rsa.modulus)))
      .Bytes_(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, rsa, &h), CKR_OK);
  EXPECT_EQ(UlongOf(s, h, CKA_MODULUS_BITS), 1024u);
  Template change;
  change.Ulong(CKA_MODULUS_BITS, 2048);
  EXPECT_EQ(Set(s, h, change), CKR_ATTRIBUTE_READ_ONLY);

  Template dh;
  dh.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_DH)
      .Bytes_(CKA_PRIME, Bytes(64, 0xfb))
      .Bytes_(CKA_BASE, Bytes{2})
      .Bytes_(CKA_VALUE, Bytes(20, 0x35));
  ASSERT_EQ(Create(s, dh, &h), CKR_OK);
  EXPECT_EQ(UlongOf(s, h, CKA_VALUE_BITS), 158u) << "0x35 and 19 bytes more";
}

// A signature starts only with a key that exists, is of the right class
// and allows the use.
TEST_F(ObjectTest, SignaturesStartOnlyWithKeysThatAllowThem) {
  const CK_SESSION_HANDLE s = Open(1, false);
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Bool(CKA_SIGN, false);
  CK_OBJECT_HANDLE noSign = 0;
  ASSERT_EQ(Create(s, t, &noSign), CKR_OK);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl_->C_SignInit(s, &m, noSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(fl_->C_SignInit(s, &m, 0x7777), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM hashed{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(fl_->C_VerifyInit(s, &hashed, noSign), CKR_KEY_TYPE_INCONSISTENT) << "a private key does not verify";
  // Nothing was left running.
  Template ok = PrivateKeyTemplate(rsa_.get());
  CK_OBJECT_HANDLE signer = 0;
  ASSERT_EQ(Create(s, ok, &signer), CKR_OK);
  EXPECT_EQ(fl_->C_SignInit(s, &m, signer), CKR_OK);
}

// A token private key is decrypted from the key database at its first use
// and kept with its object: the kept copy goes with the PIN it was
// decrypted under (logout, PIN change) and with the object, and an
// operation started before it went finishes on its own reference.
TEST_F(ObjectTest, StoredKeysAreKeptUntilThePinOrTheObjectGoes) {
  UsePasswordDb();
  const size_t before = ks::pkcs11::pk11_CachedPrivKeyCountForTesting();
  CK_SESSION_HANDLE s = LoggedIn();
  Template t = PrivateKeyTemplate(rsa_.get());
  t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "kept");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  Template st = PrivateKeyTemplate(rsa_.get());
  CK_OBJECT_HANDLE sessionKey = 0;
  ASSERT_EQ(Create(s, st, &sessionKey), CKR_OK);
  const Bytes data = Sha1(Bytes{1, 2, 3});
  auto sign = [&](CK_OBJECT_HANDLE key, CK_RV* rv) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG len = sig.size();
    *rv = fl_->C_SignInit(s, &m, key);
    if (*rv == CKR_OK) *rv = fl_->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), sig.data(), &len);
    sig.resize(*rv == CKR_OK ? len : 0);
    return sig;
  };
  CK_RV rv = CKR_OK;
  const Bytes want = sign(sessionKey, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(want.size(), 128u);
  const size_t kept = before + 1;

  // First use decrypts and keeps; the second takes the kept copy.
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);
  EXPECT_EQ(sign(h, &rv), want);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), kept);
  EXPECT_EQ(sign(h, &rv), want);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), kept);

  // Logout drops it; an operation started before finishes on its own
  // reference (ASan sees a use after the drop freed it); after the logout
  // the private key is hidden and cannot start an operation.
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl_->C_SignInit(s, &m, h), CKR_OK);
  ASSERT_EQ(fl_->C_Logout(s), CKR_OK);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);
  Bytes late(128);
  CK_ULONG lateLen = late.size();
  ASSERT_EQ(fl_->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), late.data(), &lateLen), CKR_OK);
  EXPECT_EQ(late, want);
  sign(h, &rv);
  // A token private key is private (it was public where it was made, and
  // the PIN's absence failed the start).
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);

  // A PIN change drops it too; the same object signs again under the new
  // PIN (the record was encrypted again under it).
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  EXPECT_EQ(sign(h, &rv), want);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), kept);
  ASSERT_EQ(fl_->C_SetPIN(s, Pin("1234"), 4, Pin("5678"), 4), CKR_OK);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);
  EXPECT_EQ(sign(h, &rv), want);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), kept);

  // The object going drops it; so does the last session's close.
  ASSERT_EQ(fl_->C_DestroyObject(s, h), CKR_OK);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);
  ASSERT_EQ(Create(s, t, &h), CKR_OK);
  EXPECT_EQ(sign(h, &rv), want);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), kept);
  ASSERT_EQ(fl_->C_CloseAllSessions(2), CKR_OK);
  EXPECT_EQ(ks::pkcs11::pk11_CachedPrivKeyCountForTesting(), before);
}

// Sizes the DES family fixes are checked when a key is made, by
// C_CreateObject and by C_UnwrapKey (whose block ciphers cut the decrypted
// data to the type's size), not first when the key is used.
TEST_F(ObjectTest, DesKeySizesAreCheckedWhenKeysAreMade) {
  const CK_SESSION_HANDLE s = Open(1, false);
  struct {
    CK_KEY_TYPE type;
    size_t len;
    CK_RV rv;
  } const cases[] = {
      {CKK_DES, 8, CKR_OK},   {CKK_DES, 5, CKR_ATTRIBUTE_VALUE_INVALID},  {CKK_DES, 16, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKK_CDMF, 8, CKR_OK},  {CKK_CDMF, 7, CKR_ATTRIBUTE_VALUE_INVALID}, {CKK_DES2, 16, CKR_OK},
      {CKK_DES2, 24, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKK_DES3, 24, CKR_OK}, {CKK_DES3, 16, CKR_OK},  // K1 K2 K1
      {CKK_DES3, 20, CKR_ATTRIBUTE_VALUE_INVALID},     {CKK_DES, 0, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKK_GENERIC_SECRET, 5, CKR_OK},                 // any size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
    Template t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, c.type).Bytes_(CKA_VALUE, Bytes(c.len, 0x5a));
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Create(s, t, &h), c.rv);
  }

  // Unwrapped under a DES key: the wrapped data decides the size, within
  // what the type allows.
  Template kt;
  kt.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES).Bytes_(CKA_VALUE, Bytes(8, 0x3c));
  CK_OBJECT_HANDLE wrapKey = 0;
  ASSERT_EQ(Create(s, kt, &wrapKey), CKR_OK);
  Bytes iv(8, 0x11);
  CK_MECHANISM pad{CKM_DES_CBC_PAD, iv.data(), iv.size()};
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  auto wrapped = [&](CK_MECHANISM* m, const Bytes& plain) {
    EXPECT_EQ(fl_->C_EncryptInit(s, m, wrapKey), CKR_OK);
    Bytes out(plain.size() + 16);
    CK_ULONG n = out.size();
    EXPECT_EQ(fl_->C_Encrypt(s, const_cast<CK_BYTE_PTR>(plain.data()), plain.size(), out.data(), &n), CKR_OK);
    out.resize(n);
    return out;
  };
  struct {
    CK_MECHANISM* m;
    size_t plain;
    CK_ULONG valueLen;  // 0: none in the template
    CK_RV rv;
    size_t made;
  } const unwraps[] = {
      {&pad, 5, 0, CKR_WRAPPED_KEY_LEN_RANGE, 0},
      {&pad, 8, 5, CKR_TEMPLATE_INCONSISTENT, 0},  // a size the type does not have
      {&pad, 8, 0, CKR_OK, 8},
      {&ecb, 16, 0, CKR_OK, 8},                    // cut to the type's size
  };
  for (const auto& u : unwraps) {
    SCOPED_TRACE(std::to_string(u.plain) + " " + std::to_string(u.valueLen));
    Bytes plain(u.plain);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(0x40 + i);
    const Bytes blob = wrapped(u.m, plain);
    Template ut;
    ut.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES);
    if (u.valueLen != 0) ut.Ulong(CKA_VALUE_LEN, u.valueLen);
    std::vector<CK_ATTRIBUTE> a = ut.Get();
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(fl_->C_UnwrapKey(s, u.m, wrapKey, const_cast<CK_BYTE_PTR>(blob.data()), blob.size(), a.data(), a.size(),
                               &h),
              u.rv);
    if (u.rv == CKR_OK) {
      EXPECT_EQ(Value(s, h, CKA_VALUE).size(), u.made);
    }
  }
}

}  // namespace
