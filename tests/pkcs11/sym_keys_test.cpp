// Symmetric keys through the client layer: raw values imported on the
// built-in token and SoftHSM2 encrypt there as OpenSSL does with the same
// value, generated keys read back and used, the key records' references,
// lengths and strengths, and the slot's wrapping-key cache.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/sym_keys_fixture.h"

namespace ks::secmodtest {
namespace {

// The value read back from the token, or, for an object whose value the
// token keeps, the refusal with the token's reason and nothing kept.
void ExpectValueRead(PK11SymKey* key, const Bytes& value) {
  if (!Readable(key)) {
    PORT_SetError(0);
    EXPECT_EQ(PK11_ExtractKeyValue(key), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_ATTRIBUTE_SENSITIVE));
    EXPECT_EQ(key->keyData.data, nullptr);
    return;
  }
  ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(ItemBytes(key->keyData), value);
}

struct CipherCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;  // CBC, no padding
  size_t keyLen;
  const char* openssl;
  bool des;
  unsigned strength;
};

const CipherCase kCiphers[] = {
    {"DES", CKM_DES_CBC, 8, "des-cbc", true, 56},
    {"two-key DES3", CKM_DES3_CBC, 16, "des-ede-cbc", true, 112},
    {"DES3", CKM_DES3_CBC, 24, "des-ede3-cbc", true, 168},
    {"AES-128", CKM_AES_CBC, 16, "aes-128-cbc", false, 128},
    {"AES-256", CKM_AES_CBC, 32, "aes-256-cbc", false, 256},
};

// Each cipher the slot does: an imported value encrypts as OpenSSL's,
// is read back, and its object goes with the last reference.
void ImportedKeysEncryptAsOpenSsl(PK11SlotInfo* slot) {
  int tried = 0;
  for (const CipherCase& c : kCiphers) {
    if (!PK11_DoesMechanism(slot, c.mechanism)) continue;
    SCOPED_TRACE(c.name);
    ++tried;
    const int before = CountSecretKeys(slot);
    Bytes value = c.des ? DesValue(c.keyLen, 0x31) : Pattern(c.keyLen, 0x31);
    SECItem item{0, value.data(), static_cast<unsigned>(value.size())};
    PK11SymKey* key = PK11_ImportSymKey(slot, c.mechanism, 0, CKA_ENCRYPT, &item, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    EXPECT_NE(key->objectHandle, 0u);
    EXPECT_EQ(ItemBytes(*PK11_GetKeyData(key)), value);
    EXPECT_EQ(PK11_GetKeyLength(key), c.keyLen);
    EXPECT_EQ(PK11_GetKeyStrength(key, nullptr), c.strength);
    EXPECT_EQ(PK11_GetMechanism(key), c.mechanism);
    EXPECT_TRUE(PK11_VerifyKeyOK(key));
    EXPECT_EQ(CountSecretKeys(slot), before + 1);

    const Bytes iv = Pattern(PK11_GetIVLength(c.mechanism), 0x77);
    const Bytes data = Pattern(48, 0x05);
    EXPECT_EQ(TokenEncrypt(key, c.mechanism, iv, data), oracle::Cipher(c.openssl, value, iv, data, true));

    // A key around the same object that does not own it reads the value
    // from the token, and leaves the object when released.
    PK11SymKey* view = PK11_SymKeyFromHandle(slot, nullptr, 0, c.mechanism, key->objectHandle, PR_FALSE, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->keyData.len, 0u);
    EXPECT_EQ(PK11_GetKeyLength(view), c.keyLen);
    ExpectValueRead(view, value);
    PK11_FreeSymKey(view);
    EXPECT_EQ(CountSecretKeys(slot), before + 1);

    // The object stays until the last reference goes.
    EXPECT_EQ(PK11_ReferenceSymKey(key), key);
    PK11_FreeSymKey(key);
    EXPECT_EQ(CountSecretKeys(slot), before + 1);
    EXPECT_FALSE(TokenEncrypt(key, c.mechanism, iv, data).empty());
    PK11_FreeSymKey(key);
    EXPECT_EQ(CountSecretKeys(slot), before);
  }
  EXPECT_GE(tried, 3);
}

// Generated keys: the slot's own when it does the mechanism, the best slot
// otherwise; read back and used against OpenSSL with the value read.
void GeneratedKeysEncryptAsOpenSsl(PK11SlotInfo* slot, PK11SlotInfo* expected) {
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    int size;  // asked for, 0: the mechanism's own
    size_t keyLen;
    const char* openssl;
  } cases[] = {
      {"DES", CKM_DES_CBC, 0, 8, "des-cbc"},
      {"DES3", CKM_DES3_CBC, 0, 24, "des-ede3-cbc"},
      {"AES-128", CKM_AES_CBC, 16, 16, "aes-128-cbc"},
  };
  int tried = 0;
  for (const Case& c : cases) {
    if (!PK11_DoesMechanism(expected, c.mechanism)) continue;
    SCOPED_TRACE(c.name);
    ++tried;
    PK11SymKey* key = PK11_KeyGen(slot, c.mechanism, nullptr, c.size, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    EXPECT_EQ(key->slot, expected);
    EXPECT_EQ(key->origin, 2);
    EXPECT_TRUE(PK11_HasAttributeSet(key->slot, key->objectHandle, CKA_ENCRYPT));
    EXPECT_EQ(PK11_GetKeyLength(key), c.keyLen);
    const Bytes iv = Pattern(PK11_GetIVLength(c.mechanism), 0x13);
    const Bytes data = Pattern(32, 0x44);
    const Bytes encrypted = TokenEncrypt(key, c.mechanism, iv, data);
    ASSERT_EQ(encrypted.size(), data.size());
    if (!Readable(key)) {
      // A token that keeps its keys' values (SoftHSM2) does not give them.
      ExpectValueRead(key, {});
    } else {
      ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS) << PORT_GetError();
      ASSERT_EQ(key->keyData.len, c.keyLen);
      EXPECT_EQ(encrypted, oracle::Cipher(c.openssl, ItemBytes(key->keyData), iv, data, true));
    }
    // Two keys are not the same.
    PK11SymKey* other = PK11_KeyGen(slot, c.mechanism, nullptr, c.size, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(TokenEncrypt(other, c.mechanism, iv, data), encrypted);
    PK11_FreeSymKey(other);
    PK11_FreeSymKey(key);
  }
  EXPECT_GE(tried, 2);
}

// A sensitive key's value is not read; its length still is.
void SensitiveKeyLength(PK11SlotInfo* slot) {
  Bytes value = DesValue(24, 0x52);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_DES3;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},         {CKA_SENSITIVE, &yes, sizeof yes},
                      {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(PK11_CreateNewObject(slot, t, 6, &h), SEC_SUCCESS) << PORT_GetError();
  PK11SymKey* key = PK11_SymKeyFromHandle(slot, nullptr, 0, CKM_DES3_CBC, h, PR_TRUE, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(PK11_ExtractKeyValue(key), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_ATTRIBUTE_SENSITIVE));
  EXPECT_EQ(key->keyData.data, nullptr);
  EXPECT_EQ(PK11_GetKeyLength(key), 24u);
  EXPECT_EQ(PK11_GetKeyStrength(key, nullptr), 168u);
  const Bytes iv = Pattern(8, 1), data = Pattern(16, 2);
  EXPECT_EQ(TokenEncrypt(key, CKM_DES3_CBC, iv, data), oracle::Cipher("des-ede3-cbc", value, iv, data, true));
  const int before = CountSecretKeys(slot);
  PK11_FreeSymKey(key);  // an owner destroys the object
  EXPECT_EQ(CountSecretKeys(slot), before - 1);
}

TEST_F(SymKeysTest, ImportedKeysEncryptAsOpenSsl) { ImportedKeysEncryptAsOpenSsl(internal_); }
TEST_F(SymKeysTest, GeneratedKeysEncryptAsOpenSsl) {
  GeneratedKeysEncryptAsOpenSsl(internal_, internal_);
  // No slot given: the best slot for the mechanism.
  GeneratedKeysEncryptAsOpenSsl(nullptr, internal_);
}
TEST_F(SymKeysTest, SensitiveKeyLength) { SensitiveKeyLength(internal_); }

// Refusals, each with its error code; nothing is left on the token.
TEST_F(SymKeysTest, Refusals) {
  const int before = CountSecretKeys(internal_);
  Bytes shortDes(5, 0x40);
  SECItem shortItem{0, shortDes.data(), 5};
  struct Case {
    const char* what;
    PK11SymKey* (*call)(PK11SlotInfo*, SECItem*);
    int error;
  } cases[] = {
      {"mechanism no slot does",
       [](PK11SlotInfo* s, SECItem*) { return PK11_KeyGen(s, 0x7654321, nullptr, 16, nullptr); }, SECERR_NO_MODULE},
      {"negative size", [](PK11SlotInfo* s, SECItem*) { return PK11_KeyGen(s, CKM_DES_CBC, nullptr, -2, nullptr); },
       SECERR_INVALID_ARGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PORT_SetError(0);
    PK11SymKey* key = c.call(internal_, &shortItem);
    EXPECT_EQ(key, nullptr);
    PK11_FreeSymKey(key);
    EXPECT_EQ(PORT_GetError(), c.error);
  }
  EXPECT_EQ(CountSecretKeys(internal_), before);
  EXPECT_EQ(PK11_SymKeyFromHandle(internal_, nullptr, 0, CKM_DES_CBC, 0, PR_TRUE, nullptr), nullptr);
}

// RC2's strength is bounded by the effective bits of its parameters.
TEST_F(SymKeysTest, Rc2StrengthFollowsTheAlgorithm) {
  Bytes value = Pattern(16, 9);
  SECItem item{0, value.data(), 16};
  PK11SymKey* key = PK11_ImportSymKey(internal_, CKM_RC2_CBC, 0, CKA_ENCRYPT, &item, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  EXPECT_EQ(PK11_GetKeyStrength(key, nullptr), 128u);
  for (unsigned bits : {40u, 64u, 128u, 1024u}) {
    SCOPED_TRACE(bits);
    CK_RC2_CBC_PARAMS params{};
    params.ulEffectiveBits = bits;
    SECItem p{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
    PLArenaPool* arena = PORT_NewArena(1024);
    SECAlgorithmID algid{};
    ASSERT_EQ(PK11_ParamToAlgid(OIDTAG_RC2_CBC, &p, arena, &algid), SEC_SUCCESS);
    EXPECT_EQ(PK11_GetKeyStrength(key, &algid), std::min(bits, 128u));
    PORT_FreeArena(arena, PR_FALSE);
  }
  PK11_FreeSymKey(key);
}

// The wrapping-key cache: the key gives up its object, which outlives the
// record; a new series refuses the cached key.
TEST_F(SymKeysTest, WrapKeyCache) {
  EXPECT_EQ(PK11_GetWrapKey(internal_, 0, CKM_DES3_ECB, internal_->series, nullptr), nullptr);
  PK11SymKey* key = PK11_KeyGen(internal_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS);
  const Bytes value = ItemBytes(key->keyData);
  const CK_OBJECT_HANDLE handle = key->objectHandle;
  PK11_SetWrapKey(internal_, 0, key);
  PK11_FreeSymKey(key);

  PK11SymKey* cached = PK11_GetWrapKey(internal_, 0, 0, internal_->series, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->objectHandle, handle);
  EXPECT_EQ(PK11_GetMechanism(cached), CKM_DES3_ECB);
  EXPECT_EQ(cached->origin, 1);
  EXPECT_FALSE(cached->owner);
  ASSERT_EQ(PK11_ExtractKeyValue(cached), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(cached->keyData), value);
  PK11_FreeSymKey(cached);
  EXPECT_EQ(PK11_GetWrapKey(internal_, 1, 0, internal_->series, nullptr), nullptr);
  EXPECT_EQ(PK11_GetWrapKey(internal_, 0, 0, internal_->series + 1, nullptr), nullptr);
  // Still there after the records went.
  cached = PK11_GetWrapKey(internal_, 0, 0, internal_->series, nullptr);
  ASSERT_NE(cached, nullptr);
  PK11_FreeSymKey(cached);
}

// The first wrapping key installed for the token stays: a second key is
// left to its owner (and goes with its object and session when freed), a
// key of an older series is not installed, and once the token information
// is read again (a new series) a new key replaces the old one, whose kept
// session is closed. Only one session stays open for the cache throughout.
TEST_F(SymKeysTest, WrapKeyCacheKeepsTheFirstKeyOfTheToken) {
  auto sessions = [this] {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(internal_->cryptoki->C_GetTokenInfo(internal_->slotID, &info), static_cast<CK_RV>(CKR_OK));
    return info.ulSessionCount;
  };
  auto cachedHandle = [this](int series) -> CK_OBJECT_HANDLE {
    PK11SymKey* cached = PK11_GetWrapKey(internal_, 0, 0, series, nullptr);
    const CK_OBJECT_HANDLE handle = cached != nullptr ? cached->objectHandle : 0;
    PK11_FreeSymKey(cached);
    return handle;
  };
  const CK_ULONG before = sessions();
  PK11SymKey* first = PK11_KeyGen(internal_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(first, nullptr);
  const CK_OBJECT_HANDLE firstHandle = first->objectHandle;
  PK11_SetWrapKey(internal_, 0, first);
  PK11_FreeSymKey(first);
  const int series = internal_->series;
  EXPECT_EQ(cachedHandle(series), firstHandle);
  EXPECT_EQ(sessions(), before + 1);

  PK11SymKey* second = PK11_KeyGen(internal_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(second, nullptr);
  PK11_SetWrapKey(internal_, 0, second);
  EXPECT_TRUE(second->owner);
  EXPECT_TRUE(second->ownSession);
  PK11_FreeSymKey(second);
  EXPECT_EQ(cachedHandle(series), firstHandle);
  EXPECT_EQ(sessions(), before + 1);

  PK11SymKey* stale = PK11_KeyGen(internal_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(stale, nullptr);
  ASSERT_EQ(PK11_InitToken(internal_, PR_FALSE), SEC_SUCCESS);
  const int next = internal_->series;
  ASSERT_NE(next, series);
  EXPECT_EQ(cachedHandle(next), 0u);
  PK11_SetWrapKey(internal_, 0, stale);
  EXPECT_EQ(cachedHandle(next), 0u);
  PK11_FreeSymKey(stale);

  PK11SymKey* fresh = PK11_KeyGen(internal_, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(fresh, nullptr);
  const CK_OBJECT_HANDLE freshHandle = fresh->objectHandle;
  PK11_SetWrapKey(internal_, 0, fresh);
  PK11_FreeSymKey(fresh);
  EXPECT_EQ(cachedHandle(next), freshHandle);
  EXPECT_EQ(cachedHandle(series), 0u);
  EXPECT_EQ(sessions(), before + 1);
}

// An owner made from a parent takes over the parent's own session, so an
// object made in it lives as long as the new key.
TEST_F(SymKeysTest, OwnerTakesOverTheParentSession) {
  PK11SymKey* parent = PK11_KeyGen(internal_, CKM_DES_CBC, nullptr, 0, nullptr);
  ASSERT_NE(parent, nullptr);
  ASSERT_TRUE(parent->ownSession);
  const CK_SESSION_HANDLE session = parent->session;
  PK11SymKey* copy = PK11_SymKeyFromHandle(internal_, parent, 1, CKM_DES_CBC,
                                           PK11_CopyKey(internal_, parent->objectHandle), PR_TRUE, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->session, session);
  EXPECT_TRUE(copy->ownSession);
  EXPECT_FALSE(parent->ownSession);
  const int before = CountSecretKeys(internal_);
  PK11_FreeSymKey(parent);
  EXPECT_EQ(CountSecretKeys(internal_), before - 1);
  EXPECT_EQ(PK11_ExtractKeyValue(copy), SEC_SUCCESS);
  EXPECT_EQ(copy->keyData.len, 8u);
  PK11_FreeSymKey(copy);
  EXPECT_EQ(CountSecretKeys(internal_), before - 2);
}

// Fresh parameters: random IVs of each mechanism's length (two draws
// differ), RC2's effective bits from the key, RC5's word size and rounds,
// nothing for mechanisms without parameters.
TEST_F(SymKeysTest, GenerateNewParam) {
  Bytes value = Pattern(5, 3);
  SECItem item{0, value.data(), 5};
  PK11SymKey* rc2Key = PK11_ImportSymKey(internal_, CKM_RC2_CBC, 0, CKA_ENCRYPT, &item, nullptr);
  ASSERT_NE(rc2Key, nullptr);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    size_t randomIv;  // bytes of random IV that are the whole parameter, else 0
    size_t len;
  } cases[] = {
      {CKM_DES_CBC, 8, 8},  {CKM_DES3_CBC_PAD, 8, 8}, {CKM_CDMF_CBC, 8, 8}, {CKM_DES_ECB, 0, 0},
      {CKM_DES3_ECB, 0, 0}, {CKM_RC4, 0, 0},          {CKM_RSA_PKCS, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    SECItem* a = PK11_GenerateNewParam(c.mechanism, nullptr);
    SECItem* b = PK11_GenerateNewParam(c.mechanism, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->len, c.len);
    if (c.randomIv > 0) {
      EXPECT_NE(ItemBytes(*a), ItemBytes(*b));
    }
    SECITEM_FreeItem(a, PR_TRUE);
    SECITEM_FreeItem(b, PR_TRUE);
  }

  for (CK_MECHANISM_TYPE rc2 : {CKM_RC2_CBC, CKM_RC2_CBC_PAD, CKM_RC2_ECB}) {
    SCOPED_TRACE(rc2);
    SECItem* a = PK11_GenerateNewParam(rc2, rc2Key);
    SECItem* b = PK11_GenerateNewParam(rc2, rc2Key);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->len, sizeof(CK_RC2_CBC_PARAMS));
    auto* pa = reinterpret_cast<CK_RC2_CBC_PARAMS*>(a->data);
    auto* pb = reinterpret_cast<CK_RC2_CBC_PARAMS*>(b->data);
    EXPECT_EQ(pa->ulEffectiveBits, 40u);
    if (rc2 == CKM_RC2_ECB) {
      EXPECT_EQ(Bytes(pa->iv, pa->iv + 8), Bytes(8, 0));
    } else {
      EXPECT_NE(Bytes(pa->iv, pa->iv + 8), Bytes(pb->iv, pb->iv + 8));
    }
    SECITEM_FreeItem(a, PR_TRUE);
    SECITEM_FreeItem(b, PR_TRUE);
  }
  PORT_SetError(0);
  EXPECT_EQ(PK11_GenerateNewParam(CKM_RC2_CBC, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);

  SECItem* ecb = PK11_GenerateNewParam(CKM_RC5_ECB, nullptr);
  ASSERT_NE(ecb, nullptr);
  ASSERT_EQ(ecb->len, sizeof(CK_RC5_PARAMS));
  EXPECT_EQ(reinterpret_cast<CK_RC5_PARAMS*>(ecb->data)->ulWordsize, 4u);
  EXPECT_EQ(reinterpret_cast<CK_RC5_PARAMS*>(ecb->data)->ulRounds, 16u);
  SECITEM_FreeItem(ecb, PR_TRUE);
  SECItem* cbc = PK11_GenerateNewParam(CKM_RC5_CBC, nullptr);
  ASSERT_NE(cbc, nullptr);
  auto* rc5 = reinterpret_cast<CK_RC5_CBC_PARAMS*>(cbc->data);
  EXPECT_EQ(rc5->ulWordsize, 4u);
  EXPECT_EQ(rc5->ulRounds, 16u);
  ASSERT_EQ(rc5->ulIvLen, 8u);
  ASSERT_NE(rc5->pIv, nullptr);
  EXPECT_NE(Bytes(rc5->pIv, rc5->pIv + 8), Bytes(8, 0));
  SECITEM_FreeItem(cbc, PR_TRUE);
  PK11_FreeSymKey(rc2Key);
}

TEST_F(SoftHsmSymKeysTest, ImportedKeysEncryptAsOpenSsl) { ImportedKeysEncryptAsOpenSsl(card_); }
TEST_F(SoftHsmSymKeysTest, GeneratedKeysEncryptAsOpenSsl) {
  GeneratedKeysEncryptAsOpenSsl(card_, card_);
  // The built-in token lacks AES: a key for it is made on the card.
  PK11SymKey* key = PK11_KeyGen(internal_, CKM_AES_CBC, nullptr, 16, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  EXPECT_EQ(key->slot, card_);
  PK11_FreeSymKey(key);
}
TEST_F(SoftHsmSymKeysTest, SensitiveKeyLength) { SensitiveKeyLength(card_); }


// Fixed keys are the card's token secret keys, found by ID or as the
// first one, and never destroyed by their records.
TEST_F(SoftHsmSymKeysTest, FindFixedKey) {
  EXPECT_EQ(PK11_FindFixedKey(card_, CKM_DES3_CBC, nullptr, nullptr), nullptr);
  Bytes value = DesValue(24, 0x21), id{1, 2, 3};
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_DES3;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},   {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},   {CKA_ENCRYPT, &yes, sizeof yes},
                      {CKA_ID, id.data(), id.size()},  {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(PK11_CreateNewObject(card_, t, 6, &h), SEC_SUCCESS) << PORT_GetError();
  Bytes otherId{9};
  SECItem idItem{0, id.data(), 3}, otherItem{0, otherId.data(), 1};
  EXPECT_EQ(PK11_FindFixedKey(card_, CKM_DES3_CBC, &otherItem, nullptr), nullptr);
  for (SECItem* which : {&idItem, static_cast<SECItem*>(nullptr)}) {
    PK11SymKey* key = PK11_FindFixedKey(card_, CKM_DES3_CBC, which, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->objectHandle, h);
    EXPECT_EQ(key->origin, 1);
    EXPECT_FALSE(key->owner);
    EXPECT_EQ(PK11_GetKeyLength(key), 24u);
    const Bytes iv = Pattern(8, 4), data = Pattern(24, 8);
    EXPECT_EQ(TokenEncrypt(key, CKM_DES3_CBC, iv, data), oracle::Cipher("des-ede3-cbc", value, iv, data, true));
    PK11_FreeSymKey(key);
  }
  EXPECT_EQ(CountSecretKeys(card_), 1);
  EXPECT_EQ(PK11_DestroyTokenObject(card_, h), SEC_SUCCESS);
}

}  // namespace
}  // namespace ks::secmodtest
