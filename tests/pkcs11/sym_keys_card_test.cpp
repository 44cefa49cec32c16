// The card paths of symmetric keys through the fake module's card mode:
// decrypt keys with the card's IV handling, fresh card IVs, KEA agreement
// with its parameter record, wrapping under the agreed keys, and the
// wrapping-key cache across a token taken out and put back.
#include <sys/stat.h>

#include <fstream>

#include "tests/pkcs11/sym_keys_fixture.h"

namespace ks::secmodtest {
namespace {

// randomB when the caller gives none: 127 zero bytes then 1.
Bytes DefaultRandomB() {
  Bytes b(128, 0);
  b.back() = 1;
  return b;
}

// Card mode on a removable slot, so that a test can take the token out.
constexpr const char* kCard = "card\nslotflags removable";

class FakeCardTest : public SymKeysTest {
 protected:
  void SetUp() override {
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    Configure(kCard);
    SymKeysTest::SetUp();
    ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
    SECMODModule* fake = SECMOD_FindModule("Fake");
    ASSERT_NE(fake, nullptr);
    card_ = PK11_ReferenceSlot(fake->slots[0]);
    SECMOD_DestroyModule(fake);
    ASSERT_TRUE(PK11_DoesMechanism(card_, CKM_SKIPJACK_CBC64));
  }
  void TearDown() override {
    if (card_ != nullptr) PK11_FreeSlot(card_);
    SymKeysTest::TearDown();
    unsetenv("KS_FAKE_MODULE_CONF");
  }
  void Configure(const std::string& settings) {
    std::ofstream conf(dir_.File("fake.conf"));
    conf << "dbdir " << fakeDb_ << "\n" << settings << "\n";
  }
  std::string fakeDb_;
  PK11SlotInfo* card_ = nullptr;
};

// Size -1 with CKM_SKIPJACK_CBC64 makes a decrypt key with the card's IV
// handling, on the best slot when none is given; other sizes make ordinary
// encrypt keys.
TEST_F(FakeCardTest, KeyGenMakesCardKeys) {
  struct Case {
    const char* what;
    bool giveSlot;
    int size;
    int origin;
    CK_ATTRIBUTE_TYPE operation;
  } cases[] = {
      {"card decrypt key", true, -1, 3, CKA_DECRYPT},
      {"card decrypt key on the best slot", false, -1, 3, CKA_DECRYPT},
      {"ordinary key", true, 0, 2, CKA_ENCRYPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PK11SymKey* key = PK11_KeyGen(c.giveSlot ? card_ : nullptr, CKM_SKIPJACK_CBC64, nullptr, c.size, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    EXPECT_EQ(key->slot, card_);
    EXPECT_EQ(key->origin, c.origin);
    EXPECT_TRUE(PK11_HasAttributeSet(key->slot, key->objectHandle, c.operation));
    EXPECT_EQ(PK11_GetKeyLength(key), 10u);
    PK11_FreeSymKey(key);
  }
  // The built-in token has no card mechanisms: its key is made on the card.
  PK11SymKey* moved = PK11_KeyGen(internal_, CKM_SKIPJACK_CBC64, nullptr, -1, nullptr);
  ASSERT_NE(moved, nullptr) << PORT_GetError();
  EXPECT_EQ(moved->slot, card_);
  PK11_FreeSymKey(moved);
}

// The card writes a fresh IV into the buffer; an unusable key is refused.
TEST_F(FakeCardTest, GeneratesCardIvs) {
  PK11SymKey* key = PK11_KeyGen(card_, CKM_SKIPJACK_CBC64, nullptr, -1, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  Bytes a(24, 0), b(24, 0);
  ASSERT_EQ(PK11_GenerateFortezzaIV(key, a.data(), 24), SEC_SUCCESS) << PORT_GetError();
  ASSERT_EQ(PK11_GenerateFortezzaIV(key, b.data(), 24), SEC_SUCCESS);
  EXPECT_NE(a, Bytes(24, 0));
  EXPECT_NE(a, b);
  // The card's cipher then runs with that IV: the stand-in encrypts and
  // decrypts back.
  const Bytes data = Pattern(32, 0x42);
  const Bytes encrypted = TokenEncrypt(key, CKM_SKIPJACK_CBC64, a, data);
  ASSERT_EQ(encrypted.size(), data.size());
  EXPECT_NE(encrypted, data);

  PK11SymKey* view = PK11_SymKeyFromHandle(card_, nullptr, 0, CKM_SKIPJACK_CBC64, 0x7fff0000, PR_FALSE, nullptr);
  ASSERT_NE(view, nullptr);
  PORT_SetError(0);
  EXPECT_EQ(PK11_GenerateFortezzaIV(view, a.data(), 24), SEC_FAILURE);
  EXPECT_NE(PORT_GetError(), 0);
  EXPECT_EQ(PK11_GenerateFortezzaIV(key, nullptr, 24), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  PK11_FreeSymKey(view);
  PK11_FreeSymKey(key);
}

// A peer key made from the bytes of a key exchange holds a copy of them.
TEST_F(FakeCardTest, MakeKeaPubKey) {
  Bytes value = Pattern(128, 0x19);
  SECKEYPublicKey* pub = PK11_MakeKEAPubKey(value.data(), static_cast<int>(value.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->keyType, fortezzaKey);
  EXPECT_EQ(pub->pkcs11Slot, nullptr);
  EXPECT_EQ(pub->pkcs11ID, 0u);
  EXPECT_NE(pub->u.fortezza.keaKey.data, value.data());
  EXPECT_EQ(ItemBytes(pub->u.fortezza.keaKey), value);
  SECKEY_DestroyPublicKey(pub);
}

// KEA agreement: each side derives from its private key and the other's
// public value, with randomA and randomB (the fixed default when none is
// given); both get the wrapping key the card's record gives, and what one
// wraps the other unwraps.
TEST_F(FakeCardTest, KeaAgreement) {
  DhPair a, b;
  MakeDhPair(card_, 0x51, false, &a);
  MakeDhPair(card_, 0x93, false, &b);
  a.priv->keyType = fortezzaKey;
  b.priv->keyType = dsaKey;
  SECKEYPublicKey* aPub = PK11_MakeKEAPubKey(a.ffc.pub.data(), static_cast<int>(a.ffc.pub.size()));
  SECKEYPublicKey* bPub = PK11_MakeKEAPubKey(b.ffc.pub.data(), static_cast<int>(b.ffc.pub.size()));
  ASSERT_NE(aPub, nullptr);
  ASSERT_NE(bPub, nullptr);
  Bytes secret = oracle::DhDerive(a.ffc, b.ffc.pub);
  secret.insert(secret.begin(), kDhPrime.size() - secret.size(), 0);

  Bytes randomA = Pattern(128, 0x0d), randomB = Pattern(128, 0xe1);
  SECItem ra{0, randomA.data(), 128}, rb{0, randomB.data(), 128};
  struct Case {
    const char* what;
    SECItem* randomB;
    Bytes expectedB;
  } cases[] = {{"default randomB", nullptr, DefaultRandomB()}, {"given randomB", &rb, randomB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PK11SymKey* sender = PK11_PubDerive(a.priv, bPub, PR_TRUE, &ra, c.randomB, CKM_KEA_KEY_DERIVE,
                                        CKM_SKIPJACK_WRAP, CKA_WRAP, 0, nullptr);
    ASSERT_NE(sender, nullptr) << PORT_GetError();
    PK11SymKey* receiver = PK11_PubDerive(b.priv, aPub, PR_FALSE, &ra, c.randomB, CKM_KEA_KEY_DERIVE,
                                          CKM_SKIPJACK_WRAP, CKA_WRAP, 0, nullptr);
    ASSERT_NE(receiver, nullptr) << PORT_GetError();
    EXPECT_EQ(sender->origin, 1);
    EXPECT_EQ(PK11_GetMechanism(sender), CKM_SKIPJACK_WRAP);
    Bytes randoms = randomA;
    randoms.insert(randoms.end(), c.expectedB.begin(), c.expectedB.end());
    Bytes expected = oracle::HmacSha1(secret, randoms);
    expected.resize(10);
    ASSERT_EQ(PK11_ExtractKeyValue(sender), SEC_SUCCESS);
    ASSERT_EQ(PK11_ExtractKeyValue(receiver), SEC_SUCCESS);
    EXPECT_EQ(ItemBytes(sender->keyData), expected);
    EXPECT_EQ(ItemBytes(receiver->keyData), expected);

    // A session key wrapped by one side's key unwraps with the other's.
    PK11SymKey* key = PK11_KeyGen(card_, CKM_SKIPJACK_CBC64, nullptr, 0, nullptr);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS);
    Bytes out(12);
    SECItem wrapped{0, out.data(), 12};
    ASSERT_EQ(PK11_WrapSymKey(CKM_SKIPJACK_WRAP, nullptr, sender, key, &wrapped), SEC_SUCCESS) << PORT_GetError();
    EXPECT_EQ(wrapped.len, 12u);
    PK11SymKey* back =
        PK11_UnwrapSymKey(receiver, CKM_SKIPJACK_WRAP, nullptr, &wrapped, CKM_SKIPJACK_CBC64, CKA_DECRYPT, 0);
    ASSERT_NE(back, nullptr) << PORT_GetError();
    EXPECT_EQ(back->origin, 4);
    ASSERT_EQ(PK11_ExtractKeyValue(back), SEC_SUCCESS);
    EXPECT_EQ(ItemBytes(back->keyData), ItemBytes(key->keyData));
    // Data changed on the way is refused, and leaves nothing on the card.
    out[3] ^= 1;
    const int before = CountSecretKeys(card_);
    PORT_SetError(0);
    EXPECT_EQ(PK11_UnwrapSymKey(receiver, CKM_SKIPJACK_WRAP, nullptr, &wrapped, CKM_SKIPJACK_CBC64, CKA_DECRYPT, 0),
              nullptr);
    EXPECT_NE(PORT_GetError(), 0);
    EXPECT_EQ(CountSecretKeys(card_), before);
    PK11_FreeSymKey(back);
    PK11_FreeSymKey(key);
    PK11_FreeSymKey(sender);
    PK11_FreeSymKey(receiver);
  }

  // Records the card cannot use.
  Bytes shortB(16, 1), longA(200, 3);
  SECItem shortRb{0, shortB.data(), 16}, longRa{0, longA.data(), 200};
  DhPair dh;
  MakeDhPair(card_, 0x27, false, &dh);
  struct Refusal {
    const char* what;
    SECKEYPublicKey* peer;
    SECItem* randomA;
    SECItem* randomB;
    int error;
  } refusals[] = {
      {"randomB shorter than randomA", bPub, &ra, &shortRb, SECERR_INVALID_ARGS},
      {"randomA longer than the default randomB", bPub, &longRa, nullptr, SECERR_INVALID_ARGS},
      {"no randomA", bPub, nullptr, nullptr, SECERR_INVALID_ARGS},
      {"a Diffie-Hellman peer", dh.pub, &ra, nullptr, SECERR_BAD_KEY},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    PORT_SetError(0);
    EXPECT_EQ(PK11_PubDerive(a.priv, r.peer, PR_TRUE, r.randomA, r.randomB, CKM_KEA_KEY_DERIVE, CKM_SKIPJACK_WRAP,
                             CKA_WRAP, 0, nullptr),
              nullptr);
    EXPECT_EQ(PORT_GetError(), r.error);
  }
  SECKEY_DestroyPublicKey(aPub);
  SECKEY_DestroyPublicKey(bPub);
}

// The wrapping-key cache holds while the token does; once the token was
// taken out and put back (a new series), the cached key and the keys of
// the old series are no longer given.
TEST_F(FakeCardTest, WrapKeyCacheAfterTheTokenReturns) {
  PK11SymKey* key = PK11_KeyGen(card_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  const int series = PK11_GetSlotSeries(card_);
  PK11SymKey* other = PK11_KeyGen(card_, CKM_DES_CBC, nullptr, 0, nullptr);
  ASSERT_NE(other, nullptr);
  PK11_SetWrapKey(card_, 0, key);
  PK11_FreeSymKey(key);
  PK11SymKey* cached = PK11_GetWrapKey(card_, 0, CKM_DES3_ECB, series, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(PK11_GetMechanism(cached), CKM_DES3_ECB);
  EXPECT_TRUE(PK11_VerifyKeyOK(cached));
  PK11_FreeSymKey(cached);

  Configure(std::string(kCard) + " absent");
  EXPECT_FALSE(PK11_IsPresent(card_));
  EXPECT_FALSE(PK11_VerifyKeyOK(other));
  Configure(kCard);
  ASSERT_TRUE(PK11_IsPresent(card_));
  EXPECT_NE(PK11_GetSlotSeries(card_), series);
  EXPECT_FALSE(PK11_VerifyKeyOK(other));
  EXPECT_EQ(PK11_GetWrapKey(card_, 0, CKM_DES3_ECB, series, nullptr), nullptr);
  PK11_FreeSymKey(other);
}

// A key whose token lacks the mechanism is moved to the best slot for it by
// its raw value: RSA wrap and TLS master derivation of keys on a token that
// hides them.
TEST_F(FakeCardTest, KeysMoveToATokenWithTheMechanism) {
  Configure(std::string(kCard) + "\nhide 1\nhide 80000371");
  ASSERT_TRUE(PK11_IsPresent(card_));  // the module reads its settings again
  ASSERT_EQ(PK11_ReadMechanismList(card_), SEC_SUCCESS);
  ASSERT_FALSE(PK11_DoesMechanism(card_, CKM_RSA_PKCS));
  ASSERT_FALSE(PK11_DoesMechanism(card_, CKM_VENDOR_TLS_MASTER_KEY_DERIVE));

  PK11RSAKeyPairParams params{1024, 65537};
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv =
      PK11_GenerateKeyPair(internal_, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  Bytes value = DesValue(24, 0x77);
  SECItem item{0, value.data(), 24};
  PK11SymKey* key = PK11_ImportSymKey(card_, CKM_DES3_CBC, 0, CKA_ENCRYPT, &item, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  Bytes out(128);
  SECItem wrapped{0, out.data(), 128};
  EXPECT_EQ(PK11_PubWrapSymKey(CKM_RSA_PKCS, pub, key, &wrapped), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(wrapped.len, 128u);
  PK11SymKey* back = PK11_PubUnwrapSymKey(priv, &wrapped, CKM_DES3_CBC, CKA_ENCRYPT, 24);
  EXPECT_NE(back, nullptr) << PORT_GetError();
  if (back != nullptr) {
    EXPECT_EQ(back->slot, internal_);
    EXPECT_EQ(PK11_ExtractKeyValue(back), SEC_SUCCESS);
    EXPECT_EQ(ItemBytes(back->keyData), value);
  }
  PK11_FreeSymKey(back);
  PK11_FreeSymKey(key);
  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(priv);

  Bytes pms = Pattern(48, 0x2c), client = Pattern(32, 1), server = Pattern(32, 2);
  SECItem pmsItem{0, pms.data(), 48};
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS derive{{client.data(), 32, server.data(), 32}, nullptr};
  SECItem param{0, reinterpret_cast<unsigned char*>(&derive), sizeof derive};
  Bytes masters[2];
  for (PK11SlotInfo* slot : {card_, internal_}) {
    PK11SymKey* base = PK11_ImportSymKey(slot, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, 0, CKA_DERIVE, &pmsItem, nullptr);
    ASSERT_NE(base, nullptr) << PORT_GetError();
    PK11SymKey* master = PK11_Derive(base, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, &param,
                                     CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, CKA_DERIVE, 48);
    ASSERT_NE(master, nullptr) << PORT_GetError();
    EXPECT_EQ(master->slot, internal_);
    ASSERT_EQ(PK11_ExtractKeyValue(master), SEC_SUCCESS);
    masters[slot == card_ ? 0 : 1] = ItemBytes(master->keyData);
    PK11_FreeSymKey(master);
    PK11_FreeSymKey(base);
  }
  EXPECT_EQ(masters[0], masters[1]);
  EXPECT_EQ(masters[0].size(), 48u);
}

// A target that will not unwrap: a key whose value its token keeps is not
// decrypted into memory there instead, and nothing is left on the target;
// a key with a readable value moves by that value.
TEST_F(FakeCardTest, MoveWithoutTheTargetsUnwrap) {
  Configure(std::string(kCard) + "\nunwrap refuse");
  ASSERT_TRUE(PK11_IsPresent(card_));  // the module reads its settings again
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  Bytes value = Pattern(20, 0x0f);
  const int before = CountSecretKeys(card_);
  for (bool sensitive : {true, false}) {
    SCOPED_TRACE(sensitive ? "sensitive" : "readable");
    CK_BBOOL sens = sensitive ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, sizeof no},         {CKA_SENSITIVE, &sens, sizeof sens},
                        {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(PK11_CreateNewObject(internal_, t, 7, &h), SEC_SUCCESS);
    PK11SymKey* key = PK11_SymKeyFromHandle(internal_, nullptr, 0, CKM_SHA_1_HMAC, h, PR_TRUE, nullptr);
    ASSERT_NE(key, nullptr);
    PORT_SetError(0);
    PK11SymKey* moved = pk11_CopyToSlot(card_, CKM_SHA_1_HMAC, CKA_SIGN, key);
    if (sensitive) {
      EXPECT_EQ(moved, nullptr);
      EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_FUNCTION_FAILED));
      EXPECT_EQ(CountSecretKeys(card_), before);
    } else {
      ASSERT_NE(moved, nullptr) << PORT_GetError();
      EXPECT_EQ(moved->slot, card_);
      EXPECT_EQ(ItemBytes(moved->keyData), value);
    }
    PK11_FreeSymKey(moved);
    PK11_FreeSymKey(key);
  }
}

}  // namespace
}  // namespace ks::secmodtest
