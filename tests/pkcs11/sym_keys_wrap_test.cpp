// Keys made from other keys and carried between tokens: a TLS master secret
// derived as OpenSSL's TLS1-PRF gives it, wrapping and unwrapping on the
// built-in token and through the raw-value fallbacks on SoftHSM2, RSA key
// wrap, Diffie-Hellman agreement between the two tokens against OpenSSL,
// and keys moved from one token to the other.
#include <algorithm>

#include "tests/pkcs11/sym_keys_fixture.h"

namespace ks::secmodtest {
namespace {

using ks::testing::FromHex;
using ks::testing::ToHex;

// HMAC-SHA-1 computed by the token with the key's object; empty on failure.
Bytes TokenHmac(PK11SymKey* key, const Bytes& data) {
  CK_FUNCTION_LIST_PTR f = key->slot->cryptoki;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(key->slot->slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return {};
  CK_MECHANISM mech{CKM_SHA_1_HMAC, nullptr, 0};
  Bytes in = data, out(20);
  CK_ULONG outLen = out.size();
  const bool ok = f->C_SignInit(s, &mech, key->objectHandle) == CKR_OK &&
                  f->C_Sign(s, in.data(), in.size(), out.data(), &outLen) == CKR_OK;
  f->C_CloseSession(s);
  if (!ok) return {};
  out.resize(outLen);
  return out;
}

// A session secret key made directly on the token with chosen protection.
PK11SymKey* MakeSecret(PK11SlotInfo* slot, CK_KEY_TYPE type, CK_MECHANISM_TYPE mechanism, Bytes value,
                       bool sensitive, bool extractable) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BBOOL sens = sensitive ? CK_TRUE : CK_FALSE, extr = extractable ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},            {CKA_SENSITIVE, &sens, sizeof sens},
                      {CKA_EXTRACTABLE, &extr, sizeof extr},  {CKA_SIGN, &yes, sizeof yes},
                      {CKA_ENCRYPT, &yes, sizeof yes},        {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  if (PK11_CreateNewObject(slot, t, 8, &h) != SEC_SUCCESS) return nullptr;
  PK11SymKey* key = PK11_SymKeyFromHandle(slot, nullptr, 0, mechanism, h, PR_TRUE, nullptr);
  if (key != nullptr) key->keySize = static_cast<unsigned>(value.size());
  return key;
}

// The key's value, read back when the token gives it, else checked through
// the HMAC-SHA-1 the token computes with it.
void ExpectKeyValue(PK11SymKey* key, const Bytes& value) {
  if (Readable(key)) {
    ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS) << PORT_GetError();
    EXPECT_EQ(ItemBytes(key->keyData), value);
  } else {
    const Bytes data = Pattern(40, 0x61);
    EXPECT_EQ(TokenHmac(key, data), oracle::HmacSha1(value, data));
  }
}

// The TLS master secret of a pre-master secret imported as a raw value,
// against OpenSSL's TLS1-PRF, with the version read from the pre-master
// secret.
TEST_F(SymKeysTest, DerivesTheTlsMasterSecret) {
  Bytes pms = Pattern(48, 0x17);
  pms[0] = 3;
  pms[1] = 1;
  SECItem pmsItem{0, pms.data(), 48};
  PK11SymKey* base =
      PK11_ImportSymKey(internal_, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, 0, CKA_DERIVE, &pmsItem, nullptr);
  ASSERT_NE(base, nullptr) << PORT_GetError();
  Bytes client = Pattern(32, 0xa0), server = Pattern(32, 0x0b);
  CK_VERSION version{0, 0};
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{{client.data(), 32, server.data(), 32}, &version};
  SECItem param{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
  PK11SymKey* master = PK11_Derive(base, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, &param,
                                   CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, CKA_DERIVE, 48);
  ASSERT_NE(master, nullptr) << PORT_GetError();
  EXPECT_EQ(master->origin, 1);
  EXPECT_EQ(master->slot, internal_);
  EXPECT_EQ(version.major, 3);
  EXPECT_EQ(version.minor, 1);
  ASSERT_EQ(PK11_ExtractKeyValue(master), SEC_SUCCESS) << PORT_GetError();
  const std::string seed = ToHex(Bytes{'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'}) +
                           ToHex(client) + ToHex(server);
  int status = 0;
  const std::string out = oracle::Run("openssl kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:" +
                                          ToHex(pms) + " -kdfopt hexseed:" + seed + " TLS1-PRF 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(ItemBytes(master->keyData), FromHex(out));
  EXPECT_EQ(PK11_GetKeyLength(master), 48u);

  // A derivation the token refuses (a master secret of a pre-master
  // secret of the wrong length) gives the token's reason and no key.
  Bytes shortPms = Pattern(20, 1);
  SECItem shortItem{0, shortPms.data(), 20};
  PK11SymKey* shortBase =
      PK11_ImportSymKey(internal_, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, 0, CKA_DERIVE, &shortItem, nullptr);
  ASSERT_NE(shortBase, nullptr);
  const int before = CountSecretKeys(internal_);
  PORT_SetError(0);
  EXPECT_EQ(PK11_Derive(shortBase, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, &param, CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE,
                        CKA_DERIVE, 48),
            nullptr);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_KEY_TYPE_INCONSISTENT));
  EXPECT_EQ(CountSecretKeys(internal_), before);
  PK11_FreeSymKey(shortBase);
  PK11_FreeSymKey(master);
  PK11_FreeSymKey(base);
}

// Wrapping on the built-in token by the token itself: the wrapped data is
// the padded encryption OpenSSL gives, and unwraps to the same value.
TEST_F(SymKeysTest, WrapsAndUnwrapsOnTheToken) {
  Bytes kek = DesValue(24, 0x40);
  SECItem kekItem{0, kek.data(), 24};
  PK11SymKey* wrapping = PK11_ImportSymKey(internal_, CKM_DES3_CBC_PAD, 0, CKA_WRAP, &kekItem, nullptr);
  ASSERT_NE(wrapping, nullptr) << PORT_GetError();
  // Unwrapping is another operation of the same object.
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE unwrapAttr{CKA_UNWRAP, &yes, sizeof yes};
  ASSERT_EQ(internal_->cryptoki->C_SetAttributeValue(internal_->session, wrapping->objectHandle, &unwrapAttr, 1),
            CKR_OK);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE type;
    size_t len;
    bool des;
  } cases[] = {{"DES", CKM_DES_CBC, 8, true}, {"DES3", CKM_DES3_CBC, 24, true}, {"RC4", CKM_RC4, 16, false}};
  Bytes iv = Pattern(8, 0x99);
  SECItem ivParam{0, iv.data(), 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value = c.des ? DesValue(c.len, 0x11) : Pattern(c.len, 0x11);
    SECItem item{0, value.data(), static_cast<unsigned>(value.size())};
    PK11SymKey* key = PK11_ImportSymKey(internal_, c.type, 0, CKA_ENCRYPT, &item, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    Bytes out(64);
    SECItem wrapped{0, out.data(), 64};
    ASSERT_EQ(PK11_WrapSymKey(CKM_DES3_CBC_PAD, &ivParam, wrapping, key, &wrapped), SEC_SUCCESS)
        << PORT_GetError();
    Bytes padded = value;
    padded.insert(padded.end(), 8 - value.size() % 8, static_cast<uint8_t>(8 - value.size() % 8));
    EXPECT_EQ(ItemBytes(wrapped), oracle::Cipher("des-ede3-cbc", kek, iv, padded, true));

    PK11SymKey* back = PK11_UnwrapSymKey(wrapping, CKM_DES3_CBC_PAD, &ivParam, &wrapped, c.type, CKA_ENCRYPT,
                                         static_cast<int>(c.len));
    ASSERT_NE(back, nullptr) << PORT_GetError();
    EXPECT_EQ(back->origin, 4);
    EXPECT_EQ(PK11_GetMechanism(back), c.type);
    ASSERT_EQ(PK11_ExtractKeyValue(back), SEC_SUCCESS);
    EXPECT_EQ(ItemBytes(back->keyData), value);
    PK11_FreeSymKey(back);
    PK11_FreeSymKey(key);
  }

  // Data whose padding does not check: the token's reason, and no object
  // left behind by the unwrap or by its fallback.
  Bytes badPadding = Pattern(24, 0x5c);
  badPadding.back() = 0x00;
  Bytes bad = oracle::Cipher("des-ede3-cbc", kek, iv, badPadding, true);
  SECItem badItem{0, bad.data(), static_cast<unsigned>(bad.size())};
  const int before = CountSecretKeys(internal_);
  PORT_SetError(0);
  EXPECT_EQ(PK11_UnwrapSymKey(wrapping, CKM_DES3_CBC_PAD, &ivParam, &badItem, CKM_DES_CBC, CKA_ENCRYPT, 8),
            nullptr);
  EXPECT_NE(PORT_GetError(), 0);
  EXPECT_TRUE(PORT_GetError() == PK11_MapError(CKR_ENCRYPTED_DATA_INVALID) ||
              PORT_GetError() == PK11_MapError(CKR_WRAPPED_KEY_INVALID))
      << PORT_GetError();
  EXPECT_EQ(CountSecretKeys(internal_), before);
  PK11_FreeSymKey(wrapping);
}

// Key agreement refuses private keys that do not agree, and peers of
// another type.
TEST_F(SymKeysTest, PubDeriveRefusesWrongKeyTypes) {
  SECKEYPublicKey* rsaPub = nullptr;
  SECKEYPrivateKey* rsa = SECKEY_CreateRSAPrivateKey(1024, &rsaPub, nullptr);
  ASSERT_NE(rsa, nullptr) << PORT_GetError();
  DhPair dh;
  MakeDhPair(internal_, 0x21, false, &dh);
  Bytes randomA(128, 7);
  SECItem ra{0, randomA.data(), 128};
  struct Case {
    const char* what;
    SECKEYPrivateKey* priv;
    SECKEYPublicKey* pub;
  } cases[] = {{"RSA private key", rsa, dh.pub}, {"no private key", nullptr, dh.pub}, {"RSA peer", dh.priv, rsaPub}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PORT_SetError(0);
    EXPECT_EQ(PK11_PubDerive(c.priv, c.pub, PR_FALSE, &ra, nullptr, CKM_DH_PKCS_DERIVE, CKM_SHA_1_HMAC, CKA_SIGN,
                             20, nullptr),
              nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_KEY);
  }
  SECKEY_DestroyPublicKey(rsaPub);
  SECKEY_DestroyPrivateKey(rsa);
}

// A Diffie-Hellman private key on each token; each side derives with the
// other's public value, and both equal OpenSSL's agreement of the same keys.
TEST_F(SoftHsmSymKeysTest, DiffieHellmanAgreesAcrossTokens) {
  DhPair ours, theirs;
  // The built-in token's HMAC takes keys of up to 64 bytes: its agreed key
  // is read back instead.
  MakeDhPair(internal_, 0x31, false, &ours);
  MakeDhPair(card_, 0x72, true, &theirs);
  const int len = static_cast<int>(kDhPrime.size());
  PK11SymKey* a = PK11_PubDerive(ours.priv, theirs.pub, PR_TRUE, nullptr, nullptr, CKM_DH_PKCS_DERIVE,
                                 CKM_SHA_1_HMAC, CKA_SIGN, len, nullptr);
  ASSERT_NE(a, nullptr) << PORT_GetError();
  PK11SymKey* b = PK11_PubDerive(theirs.priv, ours.pub, PR_FALSE, nullptr, nullptr, CKM_DH_PKCS_DERIVE,
                                 CKM_SHA_1_HMAC, CKA_SIGN, len, nullptr);
  ASSERT_NE(b, nullptr) << PORT_GetError();
  EXPECT_EQ(a->origin, 1);
  EXPECT_EQ(a->slot, internal_);
  EXPECT_EQ(b->slot, card_);

  oracle::WriteFfcPem("DH", ours.ffc, dir_.File("a.pem"), dir_.File("a.pub.pem"));
  oracle::WriteFfcPem("DH", theirs.ffc, dir_.File("b.pem"), dir_.File("b.pub.pem"));
  int status = 0;
  const std::string out = oracle::Run("openssl pkeyutl -derive -inkey " + ShellQuote(dir_.File("a.pem")) +
                                          " -peerkey " + ShellQuote(dir_.File("b.pub.pem")) + " | od -An -tx1 -v",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  std::string hex = out;
  std::erase_if(hex, [](char ch) { return ch == ' ' || ch == '\n'; });
  Bytes expected = FromHex(hex);
  ASSERT_EQ(StripZeros(expected), StripZeros(oracle::DhDerive(theirs.ffc, ours.ffc.pub)));
  // Both tokens write the secret right-aligned into the prime's length.
  expected.insert(expected.begin(), kDhPrime.size() - expected.size(), 0);
  ASSERT_TRUE(Readable(a));
  ExpectKeyValue(a, expected);
  ExpectKeyValue(b, expected);
  PK11_FreeSymKey(a);
  PK11_FreeSymKey(b);
}

// A DES key generated on the built-in token, moved to SoftHSM2 by its raw
// value: both tokens encrypt as OpenSSL does with the value.
TEST_F(SoftHsmSymKeysTest, MovesADesKeyByItsValue) {
  PK11SymKey* key = PK11_KeyGen(internal_, CKM_DES_CBC, nullptr, 0, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  PK11SymKey* moved = pk11_CopyToSlot(card_, CKM_DES_CBC, CKA_ENCRYPT, key);
  ASSERT_NE(moved, nullptr) << PORT_GetError();
  EXPECT_EQ(moved->slot, card_);
  EXPECT_EQ(moved->origin, key->origin);
  ASSERT_EQ(key->keyData.len, 8u);
  const Bytes iv = Pattern(8, 3), data = Pattern(32, 9);
  const Bytes expected = oracle::Cipher("des-cbc", ItemBytes(key->keyData), iv, data, true);
  EXPECT_EQ(TokenEncrypt(key, CKM_DES_CBC, iv, data), expected);
  EXPECT_EQ(TokenEncrypt(moved, CKM_DES_CBC, iv, data), expected);
  PK11_FreeSymKey(moved);
  PK11_FreeSymKey(key);
}

// SoftHSM2 never wraps with DES: the wrap encrypts the raw value instead,
// and the unwrap decrypts it and imports the value.
TEST_F(SoftHsmSymKeysTest, DesWrapFallsBackToTheRawValue) {
  Bytes kek = DesValue(24, 0x23), value = DesValue(24, 0x45);
  SECItem kekItem{0, kek.data(), 24}, item{0, value.data(), 24};
  PK11SymKey* wrapping = PK11_ImportSymKey(card_, CKM_DES3_ECB, 0, CKA_ENCRYPT, &kekItem, nullptr);
  ASSERT_NE(wrapping, nullptr) << PORT_GetError();
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE decrypt{CKA_DECRYPT, &yes, sizeof yes};
  ASSERT_EQ(card_->cryptoki->C_SetAttributeValue(card_->session, wrapping->objectHandle, &decrypt, 1), CKR_OK);
  PK11SymKey* key = PK11_ImportSymKey(card_, CKM_DES3_CBC, 0, CKA_ENCRYPT, &item, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  Bytes out(64);
  SECItem wrapped{0, out.data(), 64};
  ASSERT_EQ(PK11_WrapSymKey(CKM_DES3_ECB, nullptr, wrapping, key, &wrapped), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(ItemBytes(wrapped), oracle::Cipher("des-ede3", kek, {}, value, true));
  PK11SymKey* back = PK11_UnwrapSymKey(wrapping, CKM_DES3_ECB, nullptr, &wrapped, CKM_DES3_CBC, CKA_ENCRYPT, 24);
  ASSERT_NE(back, nullptr) << PORT_GetError();
  EXPECT_EQ(back->slot, card_);
  EXPECT_EQ(back->origin, 4);
  EXPECT_EQ(ItemBytes(back->keyData), value);
  const Bytes iv = Pattern(8, 1), data = Pattern(16, 2);
  EXPECT_EQ(TokenEncrypt(back, CKM_DES3_CBC, iv, data), oracle::Cipher("des-ede3-cbc", value, iv, data, true));
  PK11_FreeSymKey(back);

  // The decrypted value is cut to the size asked for; a size beyond it is
  // refused and leaves nothing on the card.
  PK11SymKey* cut = PK11_UnwrapSymKey(wrapping, CKM_DES3_ECB, nullptr, &wrapped, CKM_DES3_CBC, CKA_ENCRYPT, 16);
  ASSERT_NE(cut, nullptr) << PORT_GetError();
  EXPECT_EQ(ItemBytes(cut->keyData), Bytes(value.begin(), value.begin() + 16));
  EXPECT_EQ(PK11_GetKeyStrength(cut, nullptr), 112u);
  PK11_FreeSymKey(cut);
  const int before = CountSecretKeys(card_);
  PORT_SetError(0);
  EXPECT_EQ(PK11_UnwrapSymKey(wrapping, CKM_DES3_ECB, nullptr, &wrapped, CKM_DES3_CBC, CKA_ENCRYPT, 32), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  EXPECT_EQ(CountSecretKeys(card_), before);
  PK11_FreeSymKey(key);
  PK11_FreeSymKey(wrapping);
}

// A key wrapped under a SoftHSM2 RSA public key and unwrapped by its
// private key there; SoftHSM2 keeps the result sensitive, so the check is
// the HMAC-SHA-1 both keys compute.
TEST_F(SoftHsmSymKeysTest, RsaWrapsAndUnwrapsASecretKey) {
  PK11RSAKeyPairParams params{2048, 65537};
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv =
      PK11_GenerateKeyPair(card_, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  // SoftHSM2 wraps only keys created extractable.
  const Bytes value = Pattern(20, 0x3a);
  PK11SymKey* key = MakeSecret(card_, CKK_GENERIC_SECRET, CKM_SHA_1_HMAC, value, true, true);
  Bytes out(256);
  SECItem wrapped{0, out.data(), 256};
  const Bytes data = Pattern(33, 4);
  EXPECT_NE(key, nullptr);
  if (key != nullptr) {
    EXPECT_EQ(PK11_PubWrapSymKey(CKM_RSA_PKCS, pub, key, &wrapped), SEC_SUCCESS) << PORT_GetError();
    EXPECT_EQ(wrapped.len, 256u);
    PK11SymKey* back = PK11_PubUnwrapSymKey(priv, &wrapped, CKM_SHA_1_HMAC, CKA_SIGN, 20);
    EXPECT_NE(back, nullptr) << PORT_GetError();
    if (back != nullptr) {
      EXPECT_EQ(back->slot, card_);
      EXPECT_EQ(back->origin, 4);
      EXPECT_EQ(TokenHmac(back, data), oracle::HmacSha1(value, data));
      EXPECT_EQ(TokenHmac(back, data), TokenHmac(key, data));
    }
    PK11_FreeSymKey(back);
  }
  PK11_FreeSymKey(key);
  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(priv);
}

// A sensitive key the token lets out only wrapped moves to SoftHSM2 under a
// 2048-bit RSA key made there, and stays sensitive; a key the token keeps
// is refused.
TEST_F(SoftHsmSymKeysTest, MovesASensitiveKeyThroughTheExchange) {
  const Bytes value = Pattern(20, 0x6e);
  PK11SymKey* key = MakeSecret(internal_, CKK_GENERIC_SECRET, CKM_SHA_1_HMAC, value, true, true);
  ASSERT_NE(key, nullptr);
  const Bytes data = Pattern(25, 0x15);
  ASSERT_EQ(TokenHmac(key, data), oracle::HmacSha1(value, data));
  PK11SymKey* moved = pk11_CopyToSlot(card_, CKM_SHA_1_HMAC, CKA_SIGN, key);
  ASSERT_NE(moved, nullptr) << PORT_GetError();
  EXPECT_EQ(moved->slot, card_);
  EXPECT_EQ(moved->keyData.data, nullptr);
  EXPECT_EQ(key->keyData.data, nullptr);
  EXPECT_EQ(TokenHmac(moved, data), oracle::HmacSha1(value, data));
  EXPECT_FALSE(Readable(moved));
  PK11_FreeSymKey(moved);
  PK11_FreeSymKey(key);

  PK11SymKey* kept = MakeSecret(internal_, CKK_GENERIC_SECRET, CKM_SHA_1_HMAC, value, true, false);
  ASSERT_NE(kept, nullptr);
  const int before = CountSecretKeys(card_);
  PORT_SetError(0);
  EXPECT_EQ(pk11_CopyToSlot(card_, CKM_SHA_1_HMAC, CKA_SIGN, kept), nullptr);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_KEY_UNEXTRACTABLE));
  EXPECT_EQ(CountSecretKeys(card_), before);
  PK11_FreeSymKey(kept);
}

// Keys on different tokens are brought together for the wrap: the wrapping
// key is copied to the key's token when that token does the mechanism,
// else the key to the wrapping key's; SoftHSM2 then refuses the DES wrap
// and the raw value is encrypted instead. Every way gives OpenSSL's
// encryption of the value.
TEST_F(SoftHsmSymKeysTest, WrapsKeysOnDifferentTokens) {
  const Bytes kek = DesValue(24, 0x2b), value = DesValue(24, 0x6d);
  struct Case {
    const char* what;
    bool wrappingOnCard;
    bool keyOnCard;
  } cases[] = {
      {"wrapping key copied to the card", false, true},
      {"key copied to the card", true, false},
      {"both on the built-in token", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SECItem kekItem{0, const_cast<uint8_t*>(kek.data()), 24}, item{0, const_cast<uint8_t*>(value.data()), 24};
    PK11SymKey* wrapping =
        PK11_ImportSymKey(c.wrappingOnCard ? card_ : internal_, CKM_DES3_ECB, 0, CKA_WRAP, &kekItem, nullptr);
    ASSERT_NE(wrapping, nullptr) << PORT_GetError();
    PK11SymKey* key = PK11_ImportSymKey(c.keyOnCard ? card_ : internal_, CKM_DES3_CBC, 0, CKA_ENCRYPT, &item, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    if (c.wrappingOnCard) {
      // The card may use its copy only to encrypt the raw value.
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE encrypt{CKA_ENCRYPT, &yes, sizeof yes};
      ASSERT_EQ(card_->cryptoki->C_SetAttributeValue(card_->session, wrapping->objectHandle, &encrypt, 1), CKR_OK);
    }
    const int internalBefore = CountSecretKeys(internal_), cardBefore = CountSecretKeys(card_);
    Bytes out(64);
    SECItem wrapped{0, out.data(), 64};
    ASSERT_EQ(PK11_WrapSymKey(CKM_DES3_ECB, nullptr, wrapping, key, &wrapped), SEC_SUCCESS) << PORT_GetError();
    EXPECT_EQ(ItemBytes(wrapped), oracle::Cipher("des-ede3", kek, {}, value, true));
    // The copies went with the call.
    EXPECT_EQ(CountSecretKeys(internal_), internalBefore);
    EXPECT_EQ(CountSecretKeys(card_), cardBefore);
    PK11_FreeSymKey(key);
    PK11_FreeSymKey(wrapping);
  }
}

// An RSA pair the target already holds (of 2048 bits, its two halves tied
// by CKA_ID) carries the move, and stays: the exchange never destroys a key
// it did not make, even a session key.
TEST_F(SoftHsmSymKeysTest, MoveUsesAndKeepsTheTargetsPair) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048;
  Bytes exponent{1, 0, 1}, id{0x42, 0x42};
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &no, sizeof no},          {CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, exponent.data(), 3}, {CKA_WRAP, &yes, sizeof yes},
                         {CKA_ENCRYPT, &yes, sizeof yes},      {CKA_ID, id.data(), id.size()}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &no, sizeof no},     {CKA_PRIVATE, &yes, sizeof yes},
                          {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_UNWRAP, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes}, {CKA_ID, id.data(), id.size()}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pubID = 0, privID = 0;
  ASSERT_EQ(card_->cryptoki->C_GenerateKeyPair(card_->session, &gen, pubT, 6, privT, 6, &pubID, &privID), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE privates{CKA_CLASS, &privateClass, sizeof privateClass};
  ASSERT_EQ(PK11_NumberObjectsFor(card_, &privates, 1), 1);
  const Bytes value = Pattern(20, 0x4f), data = Pattern(21, 0x33);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PK11SymKey* key = MakeSecret(internal_, CKK_GENERIC_SECRET, CKM_SHA_1_HMAC, value, true, true);
    ASSERT_NE(key, nullptr);
    PK11SymKey* moved = pk11_CopyToSlot(card_, CKM_SHA_1_HMAC, CKA_SIGN, key);
    ASSERT_NE(moved, nullptr) << PORT_GetError();
    EXPECT_EQ(TokenHmac(moved, data), oracle::HmacSha1(value, data));
    PK11_FreeSymKey(moved);
    PK11_FreeSymKey(key);
    EXPECT_EQ(PK11_NumberObjectsFor(card_, &privates, 1), 1);
    EXPECT_TRUE(PK11_HasAttributeSet(card_, privID, CKA_DECRYPT));
  }
  card_->cryptoki->C_DestroyObject(card_->session, pubID);
  card_->cryptoki->C_DestroyObject(card_->session, privID);
}

}  // namespace
}  // namespace ks::secmodtest
