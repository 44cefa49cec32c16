// What the symmetric-key tests share: byte patterns and DES values, the
// token's own encryption with a key's object, the built-in token's fixture
// and SoftHSM2's (a token made and logged in per test).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace ks::secmodtest {

using ks::testing::SoftHsm;

inline constexpr const char* kPin = "1234";
// AES is not in the built-in mechanism tables: the tests that use it on
// SoftHSM2 add its run-time entry.
inline constexpr CK_MECHANISM_TYPE CKM_AES_CBC = 0x1082;
inline constexpr CK_MECHANISM_TYPE kAesKeyGen = 0x1080;
inline constexpr CK_KEY_TYPE kAesKeyType = 0x1f;
inline constexpr const char* kLabel = "Sym Card";

inline Bytes ItemBytes(const SECItem& item) { return Bytes(item.data, item.data + item.len); }

inline int CountSecretKeys(PK11SlotInfo* slot) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  return PK11_NumberObjectsFor(slot, &t, 1);
}

// CBC encryption of data through the token with the key's object, in a
// session of the test's own; empty on failure.
inline Bytes TokenEncrypt(PK11SymKey* key, CK_MECHANISM_TYPE mechanism, Bytes iv, const Bytes& data) {
  CK_FUNCTION_LIST_PTR f = key->slot->cryptoki;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(key->slot->slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return {};
  CK_MECHANISM mech{mechanism, iv.data(), iv.size()};
  Bytes out(data.size() + 32);
  CK_ULONG outLen = out.size();
  Bytes in = data;
  if (f->C_EncryptInit(s, &mech, key->objectHandle) != CKR_OK ||
      f->C_Encrypt(s, in.data(), in.size(), out.data(), &outLen) != CKR_OK) {
    f->C_CloseSession(s);
    return {};
  }
  f->C_CloseSession(s);
  out.resize(outLen);
  return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29);
  return b;
}

// A key value that every DES implementation takes: odd parity, not weak.
inline Bytes DesValue(size_t n, uint8_t seed) {
  Bytes b = Pattern(n, seed);
  for (uint8_t& c : b) {
    c &= 0xfe;
    if (__builtin_popcount(c) % 2 == 0) c |= 1;
  }
  return b;
}

// Whether the token gives the object's value (SoftHSM2 keeps keys
// unextractable unless told otherwise).
inline bool Readable(PK11SymKey* key) {
  return !PK11_HasAttributeSet(key->slot, key->objectHandle, CKA_SENSITIVE) &&
         PK11_HasAttributeSet(key->slot, key->objectHandle, CKA_EXTRACTABLE);
}

// The 1024-bit MODP group of RFC 2409 (generator 2).
inline const Bytes kDhPrime = ks::testing::FromHex(
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff");

inline Bytes StripZeros(Bytes b) {
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; }));
  return b;
}

// A Diffie-Hellman private key of the group as a session object (a
// sensitive one makes the agreed key sensitive), and its public key as a
// value-only record.
struct DhPair {
  SECKEYPrivateKey* priv = nullptr;
  SECKEYPublicKey* pub = nullptr;
  oracle::FfcKey ffc;
  ~DhPair() {
    SECKEY_DestroyPrivateKey(priv);
    SECKEY_DestroyPublicKey(pub);
  }
};

inline void MakeDhPair(PK11SlotInfo* slot, uint8_t seed, bool sensitive, DhPair* pair) {
  pair->ffc.p = kDhPrime;
  pair->ffc.g = {2};
  pair->ffc.priv = Pattern(32, seed);
  pair->ffc.priv[0] |= 0x80;
  pair->ffc.pub = oracle::ModExp(pair->ffc.g, pair->ffc.priv, pair->ffc.p);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_DH;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, sens = sensitive ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},
                      {CKA_PRIVATE, &yes, sizeof yes},
                      {CKA_SENSITIVE, &sens, sizeof sens},
                      {CKA_DERIVE, &yes, sizeof yes},
                      {CKA_PRIME, pair->ffc.p.data(), pair->ffc.p.size()},
                      {CKA_BASE, pair->ffc.g.data(), pair->ffc.g.size()},
                      {CKA_VALUE, pair->ffc.priv.data(), pair->ffc.priv.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(PK11_CreateNewObject(slot, t, 9, &h), SEC_SUCCESS) << PORT_GetError();
  pair->priv = PK11_MakePrivKey(slot, dhKey, PR_TRUE, h, nullptr);
  ASSERT_NE(pair->priv, nullptr);
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* pub = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  pub->arena = arena;
  pub->keyType = dhKey;
  SECItem value{0, pair->ffc.pub.data(), static_cast<unsigned>(pair->ffc.pub.size())};
  SECItem prime{0, pair->ffc.p.data(), static_cast<unsigned>(pair->ffc.p.size())};
  SECItem base{0, pair->ffc.g.data(), 1};
  ASSERT_EQ(SECITEM_CopyItem(arena, &pub->u.dh.publicValue, &value), SEC_SUCCESS);
  ASSERT_EQ(SECITEM_CopyItem(arena, &pub->u.dh.params.prime, &prime), SEC_SUCCESS);
  ASSERT_EQ(SECITEM_CopyItem(arena, &pub->u.dh.params.base, &base), SEC_SUCCESS);
  pair->pub = pub;
}

class SymKeysTest : public ModuleListTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Init(), SEC_SUCCESS);
    internal_ = PK11_GetInternalSlot();
    ASSERT_NE(internal_, nullptr);
  }
  void TearDown() override {
    if (internal_ != nullptr) PK11_FreeSlot(internal_);
    ModuleListTest::TearDown();
  }
  PK11SlotInfo* internal_ = nullptr;
};

inline char* Pin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* pin = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(pin, kPin);
  return pin;
}

class SoftHsmSymKeysTest : public SymKeysTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    static const bool aesAdded = [] {
      PK11_AddMechanismEntry(CKM_AES_CBC, kAesKeyType, kAesKeyGen, 16, 16);
      return true;
    }();
    (void)aesAdded;
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, "5678"));
    SymKeysTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoadSoftHsmToken(kLabel, Pin, &card_));
  }
  void TearDown() override {
    ReleaseSoftHsmToken(&card_);
    SymKeysTest::TearDown();
    hsm_.reset();
  }
  std::unique_ptr<SoftHsm> hsm_;
  PK11SlotInfo* card_ = nullptr;
};

}  // namespace ks::secmodtest
