// Asymmetric keys through the client layer: public keys put on tokens and
// read back, private-key records, signatures, verification, recovery and
// raw RSA checked against OpenSSL's arithmetic, key-pair generation with
// its pairwise check (also through the fake module's faults), and the
// object searches, on the built-in token, the fake module and SoftHSM2.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/hash/digests.h"
#include "security/lib/key/key_database.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace ks::secmodtest {
namespace {

using ks::testing::SoftHsm;

Bytes ItemBytes(const SECItem& item) { return Bytes(item.data, item.data + item.len); }
SECItem ItemOf(Bytes& b) { return SECItem{0, b.data(), static_cast<unsigned>(b.size())}; }
Bytes Unsigned(Bytes b) {
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; }));
  return b;
}

// The SHA-1 DigestInfo of a message.
Bytes DigestInfo(const std::string& message) {
  Bytes di = ks::testing::FromHex("3021300906052b0e03021a05000414");
  unsigned char digest[SHA1_LENGTH];
  SHA1_HashBuf(digest, reinterpret_cast<const unsigned char*>(message.data()), static_cast<unsigned>(message.size()));
  di.insert(di.end(), digest, digest + SHA1_LENGTH);
  return di;
}

// PKCS #1 v1.5 block type 1 around data, k bytes long.
Bytes Pkcs1Block(const Bytes& data, size_t k) {
  Bytes block{0, 1};
  block.insert(block.end(), k - 3 - data.size(), 0xff);
  block.push_back(0);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

Bytes LeftPad(Bytes b, size_t k) {
  b.insert(b.begin(), k - b.size(), 0);
  return b;
}

int CountClass(PK11SlotInfo* slot, CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  return PK11_NumberObjectsFor(slot, &t, 1);
}

// An RSA private key object made from OpenSSL's numbers (the modulus stored
// with `modulusPrefix` in front), as a record.
SECKEYPrivateKey* ImportRsa(PK11SlotInfo* slot, const oracle::RsaParts& k, Bytes modulusPrefix) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  Bytes n = modulusPrefix;
  n.insert(n.end(), k.n.begin(), k.n.end());
  std::vector<Bytes> v{n, k.e, k.d, k.p, k.q, k.dp, k.dq, k.qinv};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},           {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},             {CKA_SIGN, &yes, sizeof yes},
                      {CKA_DECRYPT, &yes, sizeof yes},         {CKA_MODULUS, v[0].data(), v[0].size()},
                      {CKA_PUBLIC_EXPONENT, v[1].data(), v[1].size()}, {CKA_PRIVATE_EXPONENT, v[2].data(), v[2].size()},
                      {CKA_PRIME_1, v[3].data(), v[3].size()}, {CKA_PRIME_2, v[4].data(), v[4].size()},
                      {CKA_EXPONENT_1, v[5].data(), v[5].size()}, {CKA_EXPONENT_2, v[6].data(), v[6].size()},
                      {CKA_COEFFICIENT, v[7].data(), v[7].size()}};
  CK_OBJECT_HANDLE h = 0;
  if (PK11_CreateNewObject(slot, t, 13, &h) != SEC_SUCCESS) return nullptr;
  return PK11_MakePrivKey(slot, rsaKey, PR_TRUE, h, nullptr);
}

// A value-only RSA public key.
SECKEYPublicKey* RsaPublic(const oracle::RsaParts& k) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* pub = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  pub->arena = arena;
  pub->keyType = rsaKey;
  Bytes n = k.n, e = k.e;
  SECItem ni = ItemOf(n), ei = ItemOf(e);
  SECITEM_CopyItem(arena, &pub->u.rsa.modulus, &ni);
  SECITEM_CopyItem(arena, &pub->u.rsa.publicExponent, &ei);
  return pub;
}

// DSA domain parameters (1024-bit prime, 160-bit subprime) made by OpenSSL,
// decoded into the pool.
bool DsaParams(const std::string& dir, PLArenaPool* arena, SECKEYPQGParams* pqg) {
  const std::string file = dir + "/dsaparam.der";
  const std::string pem = dir + "/dsaparam.pem";
  int status = -1;
  RunCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 "
             "-pkeyopt dsa_paramgen_md:sha1 -out " + ShellQuote(pem) + " 2>/dev/null && openssl dsaparam -in " +
                 ShellQuote(pem) + " -outform DER -out " + ShellQuote(file),
             &status);
  if (status != 0) return false;
  std::ifstream in(file, std::ios::binary);
  Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SECItem item = ItemOf(der);
  *pqg = SECKEYPQGParams{};
  pqg->arena = arena;
  return SEC_ASN1DecodeItem(arena, pqg, SECKEY_PQGParamsTemplate, &item) == SEC_SUCCESS;
}

class KeysTest : public ModuleListTest {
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

// A temporary sensitive pair from the key layer's constructor: its records,
// signatures checked by OpenSSL's arithmetic, copies that sign, raw RSA and
// recovery, and the session objects going with the records.
TEST_F(KeysTest, RsaRecordsSignVerifyAndRawRsa) {
  const int privBefore = CountClass(internal_, CKO_PRIVATE_KEY);
  const int pubBefore = CountClass(internal_, CKO_PUBLIC_KEY);
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv = SECKEY_CreateRSAPrivateKey(1024, &pub, nullptr);
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(priv->pkcs11IsTemp);
  EXPECT_TRUE(PK11_HasAttributeSet(priv->pkcs11Slot, priv->pkcs11ID, CKA_SENSITIVE));
  EXPECT_FALSE(PK11_HasAttributeSet(priv->pkcs11Slot, priv->pkcs11ID, CKA_TOKEN));
  EXPECT_EQ(ItemBytes(pub->u.rsa.publicExponent), (Bytes{1, 0, 1}));
  // Read back signed: the modulus's top bit is set, so a zero goes in front.
  ASSERT_EQ(pub->u.rsa.modulus.len, 129u);
  EXPECT_EQ(pub->u.rsa.modulus.data[0], 0);
  EXPECT_EQ(PK11_SignatureLen(priv), 128);
  const Bytes n = Unsigned(ItemBytes(pub->u.rsa.modulus));
  const Bytes e{1, 0, 1};

  Bytes di = DigestInfo("the client layer signs");
  SECItem hash = ItemOf(di);
  Bytes sigBuf(128);
  SECItem sig = ItemOf(sigBuf);
  ASSERT_EQ(PK11_Sign(priv, &sig, &hash), SEC_SUCCESS);
  ASSERT_EQ(sig.len, 128u);
  EXPECT_EQ(LeftPad(oracle::ModExp(ItemBytes(sig), e, n), 128), Pkcs1Block(di, 128));
  EXPECT_EQ(PK11_Verify(pub, &sig, &hash, nullptr), SEC_SUCCESS);
  // A signature that does not check, or that its length rules out, is a bad
  // signature for both checks (recovery gave an I/O error).
  SECItem shortSig{0, sigBuf.data() + 1, 127};
  sigBuf[5] ^= 1;
  Bytes recovered(128);
  for (SECItem* bad : {&sig, &shortSig}) {
    SCOPED_TRACE(bad->len);
    EXPECT_EQ(PK11_Verify(pub, bad, &hash, nullptr), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
    SECItem into = ItemOf(recovered);
    EXPECT_EQ(PK11_VerifyRecover(pub, bad, &into, nullptr), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
  }
  sigBuf[5] ^= 1;

  // A buffer below the modulus is refused before the token writes.
  Bytes small(127, 0xee);
  SECItem smallSig = ItemOf(small);
  EXPECT_EQ(PK11_Sign(priv, &smallSig, &hash), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  EXPECT_EQ(small, Bytes(127, 0xee));

  // Recovery gives the DigestInfo back.
  Bytes recBuf(128);
  SECItem rec = ItemOf(recBuf);
  ASSERT_EQ(PK11_VerifyRecover(pub, &sig, &rec, nullptr), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(rec), di);
  SECItem tooSmall{0, recBuf.data(), 40};
  EXPECT_EQ(PK11_VerifyRecover(pub, &sig, &tooSmall, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);

  // Raw RSA both ways, against OpenSSL's modular exponentiation.
  Bytes block(128);
  for (size_t i = 1; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  Bytes enc(128);
  ASSERT_EQ(PK11_PubEncryptRaw(pub, enc.data(), block.data(), 128, nullptr), SEC_SUCCESS);
  EXPECT_EQ(enc, LeftPad(oracle::ModExp(block, e, n), 128));
  Bytes dec(128);
  unsigned decLen = 0;
  ASSERT_EQ(PK11_PubDecryptRaw(priv, dec.data(), &decLen, 128, enc.data(), 128), SEC_SUCCESS);
  EXPECT_EQ(decLen, 128u);
  EXPECT_EQ(dec, block);
  EXPECT_EQ(PK11_PubDecryptRaw(priv, dec.data(), &decLen, 127, enc.data(), 128), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  // Input of another length than the modulus's is bad data, not the
  // decryption of its first block.
  Bytes longer = enc, longOut(129);
  longer.push_back(0);
  EXPECT_EQ(PK11_PubDecryptRaw(priv, longOut.data(), &decLen, 129, longer.data(), 129), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);

  // A copy owns a duplicate of the session object, and signs the same.
  SECKEYPrivateKey* copy = SECKEY_CopyPrivateKey(priv);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pkcs11ID, priv->pkcs11ID);
  EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY), privBefore + 2);
  Bytes sig2Buf(128);
  SECItem sig2 = ItemOf(sig2Buf);
  ASSERT_EQ(PK11_Sign(copy, &sig2, &hash), SEC_SUCCESS);
  EXPECT_EQ(sig2Buf, sigBuf);
  SECKEY_DestroyPrivateKey(copy);
  EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY), privBefore + 1);
  EXPECT_EQ(PK11_Sign(priv, &sig2, &hash), SEC_SUCCESS);  // the original's object is untouched
  SECKEY_DestroyPrivateKey(priv);
  EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY), privBefore);
  SECKEY_DestroyPublicKey(pub);
  EXPECT_EQ(CountClass(internal_, CKO_PUBLIC_KEY), pubBefore);
}

// Wrong key types and bad arguments: each refused with its error code.
TEST_F(KeysTest, KeyTypeEdges) {
  SECKEYPrivateKey* dh = PK11_MakePrivKey(internal_, dhKey, PR_FALSE, 0, nullptr);
  SECKEYPrivateKey* dsa = PK11_MakePrivKey(internal_, dsaKey, PR_FALSE, 0, nullptr);
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* none = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  none->arena = arena;
  Bytes buf(64);
  SECItem item = ItemOf(buf);
  unsigned outLen = 0;
  PK11RSAKeyPairParams rsa{1024, 65537};
  SECKEYPublicKey* pub = nullptr;
  struct Case {
    const char* what;
    std::function<long()> call;
    long result;
    int error;
  } cases[] = {
      {"DH signature length", [&] { return long{PK11_SignatureLen(dh)}; }, 0, SECERR_INVALID_KEY},
      {"DSA signature length", [&] { return long{PK11_SignatureLen(dsa)}; }, 40, 0},
      {"DSA modulus length", [&] { return long{PK11_GetPrivateModulusLen(dsa)}; }, -1, SECERR_INVALID_KEY},
      {"DH signs", [&] { return long{PK11_Sign(dh, &item, &item)}; }, -1, SECERR_INVALID_KEY},
      {"DSA raw decryption", [&] { return long{PK11_PubDecryptRaw(dsa, buf.data(), &outLen, 64, buf.data(), 64)}; },
       -1, SECERR_INVALID_KEY},
      {"key type 0 imported", [&] { return static_cast<long>(PK11_ImportPublicKey(internal_, none)); }, 0,
       SECERR_BAD_KEY},
      {"key type 0 verifies", [&] { return long{PK11_Verify(none, &item, &item, nullptr)}; }, -1, SECERR_BAD_KEY},
      {"key type 0 raw encryption", [&] { return long{PK11_PubEncryptRaw(none, buf.data(), buf.data(), 64, nullptr)}; },
       -1, SECERR_BAD_KEY},
      {"no slot", [&] { return static_cast<long>(PK11_GenerateKeyPair(nullptr, CKM_RSA_PKCS_KEY_PAIR_GEN, &rsa, &pub,
                                                                      PR_FALSE, PR_FALSE, nullptr) != nullptr); },
       0, SECERR_NO_MODULE},
      {"not a key-pair mechanism", [&] { return static_cast<long>(PK11_GenerateKeyPair(internal_, CKM_RSA_PKCS, &rsa,
                                                                                       &pub, PR_FALSE, PR_FALSE,
                                                                                       nullptr) != nullptr); },
       0, SECERR_BAD_KEY},
      {"mechanism the internal slot lacks", [&] { return static_cast<long>(PK11_GenerateKeyPair(internal_, 0x7654321,
                                                                                                &rsa, &pub, PR_FALSE,
                                                                                                PR_FALSE, nullptr) != nullptr); },
       0, SECERR_LIBRARY_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PORT_SetError(0);
    EXPECT_EQ(c.call(), c.result);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
    EXPECT_EQ(pub, nullptr);
  }
  SECKEY_DestroyPrivateKey(dh);
  SECKEY_DestroyPrivateKey(dsa);
  SECKEY_DestroyPublicKey(none);
}

// A modulus stored with a sign byte still counts 128 bytes; the key signs
// as OpenSSL does, and a value-only public key verifies it.
TEST_F(KeysTest, ImportedKeySignsAsOpenSsl) {
  const oracle::RsaParts k = oracle::GenerateRsa(1024);
  SECKEYPrivateKey* priv = ImportRsa(internal_, k, Bytes{0});
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  EXPECT_EQ(PK11_GetPrivateModulusLen(priv), 128);
  EXPECT_EQ(PK11_SignatureLen(priv), 128);
  Bytes di = DigestInfo("same key, same signature");
  SECItem hash = ItemOf(di);
  Bytes sigBuf(128);
  SECItem sig = ItemOf(sigBuf);
  ASSERT_EQ(PK11_Sign(priv, &sig, &hash), SEC_SUCCESS);
  EXPECT_EQ(sigBuf, oracle::RsaSign(k, di, "pkcs1"));
  SECKEYPublicKey* pub = RsaPublic(k);
  EXPECT_EQ(PK11_Verify(pub, &sig, &hash, nullptr), SEC_SUCCESS);
  ASSERT_NE(pub->pkcs11Slot, nullptr);  // put on a token for the check
  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(priv);
}

// DSA pairs pass the signature test, DH pairs pass with no test; a DSA
// public key on no token verifies on the internal slot.
TEST_F(KeysTest, DsaAndDhPairs) {
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYPQGParams pqg{};
  ASSERT_TRUE(DsaParams(dir_.path(), arena, &pqg));
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv = PK11_GenerateKeyPair(internal_, CKM_DSA_KEY_PAIR_GEN, &pqg, &pub, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  EXPECT_EQ(priv->keyType, dsaKey);
  EXPECT_EQ(Unsigned(ItemBytes(pub->u.dsa.params.prime)), Unsigned(ItemBytes(pqg.prime)));
  Bytes digest(20, 0x42);
  SECItem hash = ItemOf(digest);
  Bytes sigBuf(40);
  SECItem sig = ItemOf(sigBuf);
  ASSERT_EQ(PK11_Sign(priv, &sig, &hash), SEC_SUCCESS);
  EXPECT_EQ(sig.len, 40u);
  SECKEYPublicKey* valueOnly = SECKEY_CopyPublicKey(pub);
  ASSERT_NE(valueOnly, nullptr);
  ASSERT_EQ(valueOnly->pkcs11Slot, nullptr);
  EXPECT_EQ(PK11_Verify(valueOnly, &sig, &hash, nullptr), SEC_SUCCESS);
  ASSERT_NE(valueOnly->pkcs11Slot, nullptr);
  EXPECT_TRUE(PK11_IsInternal(valueOnly->pkcs11Slot));
  digest[0] ^= 1;
  EXPECT_EQ(PK11_Verify(valueOnly, &sig, &hash, nullptr), SEC_FAILURE);
  SECKEY_DestroyPublicKey(valueOnly);
  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(priv);

  SECKEYDHParams dh{arena, pqg.base, pqg.prime};
  priv = PK11_GenerateKeyPair(internal_, CKM_DH_PKCS_KEY_PAIR_GEN, &dh, &pub, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  EXPECT_EQ(pub->keyType, dhKey);
  EXPECT_FALSE(PK11_HasAttributeSet(priv->pkcs11Slot, priv->pkcs11ID, CKA_SIGN));
  EXPECT_GT(pub->u.dh.publicValue.len, 64u);
  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(priv);
  PORT_FreeArena(arena, PR_FALSE);
}

class FakeKeysTest : public KeysTest {
 protected:
  void SetUp() override {
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    KeysTest::SetUp();
  }
  void TearDown() override {
    KeysTest::TearDown();
    unsetenv("KS_FAKE_MODULE_CONF");
  }
  void Configure(const std::string& extra) {
    std::ofstream conf(dir_.File("fake.conf"));
    conf << "dbdir " << fakeDb_ << "\n" << extra << "\n";
  }
  std::string fakeDb_;
};

// The fake module's faults: swapped handles still give a right pair; a
// token without RSA key generation gets a pair made internally and copied
// with all eight numbers; a pair failing its decryption test is discarded.
TEST_F(FakeKeysTest, PairsThroughTheFakeModule) {
  Configure("hide 0");
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  PK11SlotInfo* slot = fake->slots[0];
  ASSERT_FALSE(PK11_DoesMechanism(slot, CKM_RSA_PKCS_KEY_PAIR_GEN));
  PK11RSAKeyPairParams params{1024, 65537};
  struct Case {
    const char* what;
    const char* conf;
    bool made;
    int error;
  } cases[] = {
      {"no key generation on the token", "hide 0", true, 0},
      {"handles swapped", "keypair swap", true, 0},
      {"decryption corrupted", "decrypt corrupt", false, SECERR_BAD_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.conf);
    CK_SLOT_INFO info;
    ASSERT_EQ(PK11_GetSlotInfo(slot, &info), SEC_SUCCESS);  // the module reads the file again
    ASSERT_EQ(PK11_ReadMechanismList(slot), SEC_SUCCESS);
    const int internalPrivBefore = CountClass(internal_, CKO_PRIVATE_KEY);
    const int privBefore = CountClass(slot, CKO_PRIVATE_KEY);
    const int pubBefore = CountClass(slot, CKO_PUBLIC_KEY);
    SECKEYPublicKey* pub = nullptr;
    PORT_SetError(0);
    SECKEYPrivateKey* priv =
        PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_FALSE, nullptr);
    EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY), internalPrivBefore);  // no internal key left behind
    if (!c.made) {
      EXPECT_EQ(priv, nullptr);
      EXPECT_EQ(pub, nullptr);
      EXPECT_EQ(PORT_GetError(), c.error);
      EXPECT_EQ(CountClass(slot, CKO_PRIVATE_KEY), privBefore);
      EXPECT_EQ(CountClass(slot, CKO_PUBLIC_KEY), pubBefore);
      continue;
    }
    ASSERT_NE(priv, nullptr) << PORT_GetError();
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(priv->pkcs11Slot, slot);
    CK_OBJECT_CLASS cls = 0;
    SECItem clsItem{};
    ASSERT_EQ(PK11_ReadAttribute(slot, priv->pkcs11ID, CKA_CLASS, nullptr, &clsItem), SEC_SUCCESS);
    std::memcpy(&cls, clsItem.data, sizeof cls);
    PORT_Free(clsItem.data);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    CK_ATTRIBUTE numbers[] = {{CKA_MODULUS, nullptr, 0},   {CKA_PRIVATE_EXPONENT, nullptr, 0},
                              {CKA_PUBLIC_EXPONENT, nullptr, 0}, {CKA_PRIME_1, nullptr, 0},
                              {CKA_PRIME_2, nullptr, 0},   {CKA_EXPONENT_1, nullptr, 0},
                              {CKA_EXPONENT_2, nullptr, 0}, {CKA_COEFFICIENT, nullptr, 0}};
    PLArenaPool* arena = PORT_NewArena(2048);
    ASSERT_EQ(PK11_GetAttributes(arena, slot, priv->pkcs11ID, numbers, 8), CKR_OK);
    for (const CK_ATTRIBUTE& n : numbers) {
      EXPECT_GE(n.ulValueLen, n.type == CKA_PUBLIC_EXPONENT ? 3u : 60u) << std::hex << n.type;
    }
    EXPECT_EQ(Unsigned(Bytes(static_cast<uint8_t*>(numbers[0].pValue),
                             static_cast<uint8_t*>(numbers[0].pValue) + numbers[0].ulValueLen)),
              Unsigned(ItemBytes(pub->u.rsa.modulus)));
    PORT_FreeArena(arena, PR_TRUE);
    Bytes di = DigestInfo(c.what);
    SECItem hash = ItemOf(di);
    Bytes sigBuf(128);
    SECItem sig = ItemOf(sigBuf);
    ASSERT_EQ(PK11_Sign(priv, &sig, &hash), SEC_SUCCESS);
    EXPECT_EQ(PK11_Verify(pub, &sig, &hash, nullptr), SEC_SUCCESS);
    SECKEY_DestroyPrivateKey(priv);
    SECKEY_DestroyPublicKey(pub);
    EXPECT_EQ(CountClass(slot, CKO_PRIVATE_KEY), privBefore);
  }
  SECMOD_DestroyModule(fake);
}

// The copy from the internal token with memory running out at each point:
// neither token keeps a key of a pair that was not handed out.
TEST_F(FakeKeysTest, TransferUnderAllocationFailures) {
  Configure("hide 0");
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  PK11SlotInfo* slot = fake->slots[0];
  PK11RSAKeyPairParams params{512, 65537};
  const int internalBefore = CountClass(internal_, CKO_PRIVATE_KEY) + CountClass(internal_, CKO_PUBLIC_KEY);
  const int fakeBefore = CountClass(slot, CKO_PRIVATE_KEY) + CountClass(slot, CKO_PUBLIC_KEY);
  int failed = 0;
  for (long n = 1; n <= 400; n += 5) {
    SCOPED_TRACE(n);
    SECKEYPublicKey* pub = nullptr;
    PORT_FailAllocationAfter(n);
    SECKEYPrivateKey* priv =
        PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_TRUE, nullptr);
    PORT_FailAllocationAfter(0);
    if (priv == nullptr) {
      ++failed;
      EXPECT_EQ(pub, nullptr);
    } else {
      EXPECT_EQ(priv->pkcs11Slot, slot);
    }
    SECKEY_DestroyPrivateKey(priv);
    SECKEY_DestroyPublicKey(pub);
    EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY) + CountClass(internal_, CKO_PUBLIC_KEY), internalBefore);
    EXPECT_EQ(CountClass(slot, CKO_PRIVATE_KEY) + CountClass(slot, CKO_PUBLIC_KEY), fakeBefore);
  }
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 80);
  SECMOD_DestroyModule(fake);
}

// Counting and visiting the objects of a slot at the batch boundaries;
// nothing found gives -12285.
void SearchBatches(PK11SlotInfo* slot) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  int made = 0;
  for (int want : {0, 9, 10, 11, 25}) {
    SCOPED_TRACE(want);
    std::string label = "batch " + std::to_string(want);
    std::set<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < want; ++i) {
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, sizeof no},
                          {CKA_LABEL, label.data(), label.size()}};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(PK11_CreateNewObject(slot, t, 3, &h), SEC_SUCCESS);
      handles.insert(h);
      ++made;
    }
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, label.data(), label.size()}};
    EXPECT_EQ(PK11_NumberObjectsFor(slot, find, 2), want);
    std::vector<CK_OBJECT_HANDLE> seen;
    pk11TraverseSlot search{[](PK11SlotInfo*, CK_OBJECT_HANDLE h, void* arg) {
                              static_cast<std::vector<CK_OBJECT_HANDLE>*>(arg)->push_back(h);
                              return SEC_SUCCESS;
                            },
                            &seen, find, 2};
    EXPECT_EQ(PK11_TraverseSlot(slot, &search), SEC_SUCCESS);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(seen.begin(), seen.end()), handles);
    EXPECT_EQ(seen.size(), handles.size());
    PORT_SetError(0);
    const CK_OBJECT_HANDLE first = pk11_FindObjectByTemplate(slot, find, 2);
    if (want == 0) {
      EXPECT_EQ(first, 0u);
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CERTIFICATE);
    } else {
      EXPECT_EQ(handles.count(first), 1u);
    }
  }
  CK_ATTRIBUTE all{CKA_CLASS, &data, sizeof data};
  EXPECT_EQ(PK11_NumberObjectsFor(slot, &all, 1), made);
}

TEST_F(KeysTest, SearchesAtTheBatchBoundaries) { SearchBatches(internal_); }

// Memory running out at any point of a generation leaves nothing behind:
// no record half made, no object on the token, no slot reference (the
// leak checker sees the rest), and the error is reported.
TEST_F(KeysTest, GenerationUnderAllocationFailures) {
  PK11RSAKeyPairParams params{512, 65537};
  const int privBefore = CountClass(internal_, CKO_PRIVATE_KEY);
  const int pubBefore = CountClass(internal_, CKO_PUBLIC_KEY);
  int failed = 0;
  for (long n = 1; n <= 400; n += 7) {
    SCOPED_TRACE(n);
    SECKEYPublicKey* pub = nullptr;
    PORT_SetError(0);
    PORT_FailAllocationAfter(n);
    SECKEYPrivateKey* priv =
        PK11_GenerateKeyPair(internal_, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_TRUE, nullptr);
    PORT_FailAllocationAfter(0);
    if (priv == nullptr) {
      ++failed;
      EXPECT_EQ(pub, nullptr);
      EXPECT_NE(PORT_GetError(), 0);
    } else {
      ASSERT_NE(pub, nullptr);
      Bytes di = DigestInfo("after a failure");
      SECItem hash = ItemOf(di);
      Bytes sigBuf(64);
      SECItem sig = ItemOf(sigBuf);
      EXPECT_EQ(PK11_Sign(priv, &sig, &hash), SEC_SUCCESS);
      EXPECT_EQ(PK11_Verify(pub, &sig, &hash, nullptr), SEC_SUCCESS);
    }
    SECKEY_DestroyPrivateKey(priv);
    SECKEY_DestroyPublicKey(pub);
    EXPECT_EQ(CountClass(internal_, CKO_PRIVATE_KEY), privBefore);
    EXPECT_EQ(CountClass(internal_, CKO_PUBLIC_KEY), pubBefore);
  }
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 58);  // the later points are past the last allocation
}


// Records of a key database file as db_dump185 prints them (a key line and
// a value line each, indented).
int KeyDbRecords(const std::string& path) {
  int status = -1;
  const std::string out = RunCommand("db_dump185 " + ShellQuote(path) + " 2>&1", &status);
  if (status != 0 || out.find("HEADER=END\n") == std::string::npos) {
    ADD_FAILURE() << "db_dump185 " << path << ": " << out;
    return -1;
  }
  std::istringstream in(out.substr(out.find("HEADER=END\n") + 11));
  int lines = 0;
  for (std::string line; std::getline(in, line) && line != "DATA=END";) lines += line.empty() ? 0 : 1;
  return lines / 2;
}

char* EmptyPassword(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  return static_cast<char*>(PORT_ZAlloc(1));
}

// A permanent pair on the internal key slot puts its private key into the
// key database; the search callback over private keys sees it, and a
// session key it visits survives the visit.
TEST_F(ModuleListTest, PermanentPairInTheKeyDatabase) {
  const std::string keys = dir_.path() + "/keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  const std::string dbFile = keys + "/test-key3.db";
  ASSERT_NE(OpenDefaultKeyDb(dbFile), nullptr);
  ASSERT_EQ(Init(), SEC_SUCCESS);
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(PK11_InitPin(slot, "", ""), SEC_SUCCESS);
  PK11_SetPasswordFunc(EmptyPassword);
  ASSERT_EQ(PK11_Authenticate(slot, PR_TRUE, nullptr), SEC_SUCCESS);
  const int before = KeyDbRecords(dbFile);
  ASSERT_GE(before, 0);
  PK11RSAKeyPairParams params{1024, 65537};
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* perm =
      PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_TRUE, PR_TRUE, nullptr);
  ASSERT_NE(perm, nullptr) << PORT_GetError();
  EXPECT_EQ(KeyDbRecords(dbFile), before + 1);
  SECItem* permId = PK11_MakeIDFromPubKey(&pub->u.rsa.modulus);
  ASSERT_NE(permId, nullptr);
  SECKEY_DestroyPublicKey(pub);
  SECKEYPrivateKey* session =
      PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(session, nullptr) << PORT_GetError();

  struct Seen {
    std::vector<CK_OBJECT_HANDLE> handles;
    std::vector<KeyType> types;
  } seen;
  pk11KeyCallback keys_cb{[](SECKEYPrivateKey* key, void* arg) {
                            auto* s = static_cast<Seen*>(arg);
                            s->handles.push_back(key->pkcs11ID);
                            s->types.push_back(key->keyType);
                            return SEC_SUCCESS;
                          },
                          &seen, nullptr};
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find{CKA_CLASS, &privClass, sizeof privClass};
  pk11TraverseSlot search{pk11_DoKeys, &keys_cb, &find, 1};
  ASSERT_EQ(PK11_TraverseSlot(slot, &search), SEC_SUCCESS);
  std::sort(seen.handles.begin(), seen.handles.end());
  std::vector<CK_OBJECT_HANDLE> want{perm->pkcs11ID, session->pkcs11ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen.handles, want);
  EXPECT_EQ(seen.types, (std::vector<KeyType>{rsaKey, rsaKey}));
  // One object of each class for the permanent pair, found by the pair's
  // identifier as the client layer makes it.
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, permId->data, permId->len}};
    EXPECT_EQ(PK11_NumberObjectsFor(slot, t, 2), 1) << "class " << cls;
  }
  SECITEM_FreeItem(permId, PR_TRUE);
  Bytes di = DigestInfo("still there");
  SECItem hash = ItemOf(di);
  Bytes sigBuf(128);
  SECItem sig = ItemOf(sigBuf);
  EXPECT_EQ(PK11_Sign(session, &sig, &hash), SEC_SUCCESS);

  SECKEY_DestroyPublicKey(pub);
  SECKEY_DestroyPrivateKey(session);
  SECKEY_DestroyPrivateKey(perm);
  EXPECT_EQ(KeyDbRecords(dbFile), before + 1);  // a permanent key outlives its record
  PK11_SetPasswordFunc(nullptr);
  PK11_FreeSlot(slot);
}

}  // namespace
}  // namespace ks::secmodtest

namespace ks::secmodtest {
namespace {

constexpr const char* kCardPin = "1234";
constexpr const char* kCardLabel = "Key Card";

char* CardPin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* pin = static_cast<char*>(PORT_Alloc(std::strlen(kCardPin) + 1));
  std::strcpy(pin, kCardPin);
  return pin;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

class SoftHsmKeysTest : public KeysTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kCardLabel, kCardPin, "5678"));
    KeysTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoadSoftHsmToken(kCardLabel, CardPin, &card_));
  }
  void TearDown() override {
    ReleaseSoftHsmToken(&card_);
    KeysTest::TearDown();
    hsm_.reset();
  }
  // pkcs11-tool over this installation; "" when the tool is missing.
  std::string Tool(const std::string& args) const {
    if (RunCommand("command -v pkcs11-tool 2>/dev/null").empty()) return "";
    return RunCommand("pkcs11-tool --module " + ShellQuote(SoftHsm::ModulePath()) + " --login --pin " + kCardPin +
                      " " + args + " 2>/dev/null");
  }

  std::unique_ptr<SoftHsm> hsm_;
  PK11SlotInfo* card_ = nullptr;
};

TEST_F(SoftHsmKeysTest, SearchesAtTheBatchBoundaries) { SearchBatches(card_); }


// Permanent pairs made on the card pass their check, carry CKA_ID = SHA-1
// of the public value as the outside tool lists it, and stay on the card
// when their records are released; the card's limits give errors.
TEST_F(SoftHsmKeysTest, PermanentPairsOnTheCard) {
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYPQGParams pqg{};
  ASSERT_TRUE(DsaParams(dir_.path(), arena, &pqg));
  SECKEYDHParams dh{arena, pqg.base, pqg.prime};
  PK11RSAKeyPairParams rsa1024{1024, 65537}, rsa2048{2048, 65537};
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    void* params;
  } cases[] = {
      {"RSA-1024", CKM_RSA_PKCS_KEY_PAIR_GEN, &rsa1024},
      {"RSA-2048", CKM_RSA_PKCS_KEY_PAIR_GEN, &rsa2048},
      {"DSA", CKM_DSA_KEY_PAIR_GEN, &pqg},
      {"DH", CKM_DH_PKCS_KEY_PAIR_GEN, &dh},
  };
  int pairs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SECKEYPublicKey* pub = nullptr;
    SECKEYPrivateKey* priv = PK11_GenerateKeyPair(card_, c.mechanism, c.params, &pub, PR_TRUE, PR_TRUE, nullptr);
    ASSERT_NE(priv, nullptr) << PORT_GetError();
    ++pairs;
    EXPECT_FALSE(priv->pkcs11IsTemp);
    EXPECT_TRUE(PK11_HasAttributeSet(card_, priv->pkcs11ID, CKA_TOKEN));
    const SECItem& value = pub->keyType == rsaKey ? pub->u.rsa.modulus
                           : pub->keyType == dsaKey ? pub->u.dsa.publicValue
                                                    : pub->u.dh.publicValue;
    const Bytes unsignedValue = Unsigned(ItemBytes(value));
    unsigned char sha[SHA1_LENGTH];
    SHA1_HashBuf(sha, unsignedValue.data(), static_cast<unsigned>(unsignedValue.size()));
    const std::string id = Hex(Bytes(sha, sha + SHA1_LENGTH));
    SECItem idItem{};
    ASSERT_EQ(PK11_ReadAttribute(card_, priv->pkcs11ID, CKA_ID, nullptr, &idItem), SEC_SUCCESS);
    EXPECT_EQ(Hex(ItemBytes(idItem)), id);
    PORT_Free(idItem.data);
    const std::string listed = Tool("--list-objects");
    if (!listed.empty()) {
      EXPECT_NE(listed.find("ID:         " + id), std::string::npos) << listed;
    }
    SECKEY_DestroyPublicKey(pub);
    SECKEY_DestroyPrivateKey(priv);
  }
  EXPECT_EQ(CountClass(card_, CKO_PRIVATE_KEY), pairs);
  EXPECT_EQ(CountClass(card_, CKO_PUBLIC_KEY), pairs);

  // The card's smallest RSA key is 512 bits.
  PK11RSAKeyPairParams tiny{256, 65537};
  SECKEYPublicKey* pub = nullptr;
  EXPECT_EQ(PK11_GenerateKeyPair(card_, CKM_RSA_PKCS_KEY_PAIR_GEN, &tiny, &pub, PR_FALSE, PR_FALSE, nullptr), nullptr);
  EXPECT_EQ(pub, nullptr);
  PORT_FreeArena(arena, PR_FALSE);
}

// One RSA key on three implementations signs byte-identically; the card
// reads back the numbers it holds, matches the key of a certificate
// object, and has no verify-recover. DSA signatures cross between the
// card and the internal token.
TEST_F(SoftHsmKeysTest, SameKeysAcrossImplementations) {
  const oracle::RsaParts k = oracle::GenerateRsa(1024);
  const std::string pem = dir_.File("key.pem");
  oracle::WriteRsaPem(k, pem);
  int status = -1;
  RunCommand("softhsm2-util --import " + ShellQuote(pem) + " --token " + ShellQuote(kCardLabel) +
                 " --label imported --id a1b2 --pin " + kCardPin + " >/dev/null 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  Bytes keyId{0xa1, 0xb2};
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE findPriv[] = {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_ID, keyId.data(), keyId.size()}};
  CK_ATTRIBUTE findPub[] = {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, keyId.data(), keyId.size()}};
  const CK_OBJECT_HANDLE cardPriv = pk11_FindObjectByTemplate(card_, findPriv, 2);
  const CK_OBJECT_HANDLE cardPub = pk11_FindObjectByTemplate(card_, findPub, 2);
  ASSERT_NE(cardPriv, 0u);
  ASSERT_NE(cardPub, 0u);

  // The numbers read back are the key's (signed: a zero in front).
  SECKEYPublicKey* extracted = PK11_ExtractPublicKey(card_, nullKey, cardPub);
  ASSERT_NE(extracted, nullptr) << PORT_GetError();
  EXPECT_EQ(extracted->keyType, rsaKey);
  Bytes signedN{0};
  signedN.insert(signedN.end(), k.n.begin(), k.n.end());
  EXPECT_EQ(ItemBytes(extracted->u.rsa.modulus), signedN);
  EXPECT_EQ(ItemBytes(extracted->u.rsa.publicExponent), k.e);
  EXPECT_EQ(PK11_ExtractPublicKey(card_, nullKey, cardPriv), nullptr);  // not a public key
  // The same numbers as the outside tool reads from the card.
  const std::string pubDer = dir_.File("pub.der");
  if (!RunCommand("command -v pkcs11-tool 2>/dev/null").empty()) {
    Tool("--read-object --type pubkey --id a1b2 -o " + ShellQuote(pubDer));
    ASSERT_EQ(access(pubDer.c_str(), R_OK), 0);
    std::string modulus = RunCommand("openssl rsa -pubin -inform DER -in " + ShellQuote(pubDer) + " -modulus -noout");
    std::transform(modulus.begin(), modulus.end(), modulus.begin(), ::tolower);
    EXPECT_EQ(modulus, "modulus=" + Hex(Unsigned(ItemBytes(extracted->u.rsa.modulus))) + "\n");
  }

  SECKEYPrivateKey* onCard = PK11_MakePrivKey(card_, nullKey, PR_FALSE, cardPriv, nullptr);
  ASSERT_NE(onCard, nullptr);
  EXPECT_EQ(onCard->keyType, rsaKey);
  EXPECT_FALSE(onCard->pkcs11IsTemp);
  SECKEYPrivateKey* internal = ImportRsa(internal_, k, {});
  ASSERT_NE(internal, nullptr);
  Bytes di = DigestInfo("three implementations");
  SECItem hash = ItemOf(di);
  const Bytes expected = oracle::RsaSign(k, di, "pkcs1");
  SECKEYPublicKey* valueOnly = RsaPublic(k);
  for (SECKEYPrivateKey* key : {onCard, internal}) {
    Bytes sigBuf(128);
    SECItem sig = ItemOf(sigBuf);
    ASSERT_EQ(PK11_Sign(key, &sig, &hash), SEC_SUCCESS);
    EXPECT_EQ(sigBuf, expected);
    EXPECT_EQ(PK11_Verify(valueOnly, &sig, &hash, nullptr), SEC_SUCCESS);
    EXPECT_EQ(PK11_Verify(extracted, &sig, &hash, nullptr), SEC_SUCCESS);
  }
  // The card has no verify-recover.
  Bytes sigBuf = expected, recBuf(128);
  SECItem sig = ItemOf(sigBuf), rec = ItemOf(recBuf);
  EXPECT_EQ(PK11_VerifyRecover(extracted, &sig, &rec, nullptr), SEC_FAILURE);

  // A certificate object with the key's ID finds the private key.
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL no = CK_FALSE;
  Bytes subject = ks::testing::FromHex("3011310f300d06035504030c064b6579204964");
  Bytes der = ks::testing::FromHex("3003020101");
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                         {CKA_TOKEN, &no, sizeof no},                 {CKA_ID, keyId.data(), keyId.size()},
                         {CKA_SUBJECT, subject.data(), subject.size()}, {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE certObj = 0;
  ASSERT_EQ(PK11_CreateNewObject(card_, cert, 6, &certObj), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(PK11_MatchItem(card_, certObj, CKO_PRIVATE_KEY), cardPriv);
  keyId[0] ^= 0xff;
  EXPECT_EQ(pk11_FindObjectByTemplate(card_, findPriv, 2), 0u);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CERTIFICATE);

  SECKEY_DestroyPublicKey(valueOnly);
  SECKEY_DestroyPrivateKey(internal);
  SECKEY_DestroyPrivateKey(onCard);
  SECKEY_DestroyPublicKey(extracted);
  // Records read from the card's objects never remove them.
  EXPECT_EQ(CountClass(card_, CKO_PRIVATE_KEY), 1);
  EXPECT_EQ(CountClass(card_, CKO_PUBLIC_KEY), 1);

  // DSA: made on the card, checked on the internal slot, and the other
  // way round.
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYPQGParams pqg{};
  ASSERT_TRUE(DsaParams(dir_.path(), arena, &pqg));
  Bytes digest(20, 0x5c);
  SECItem dhash = ItemOf(digest);
  for (PK11SlotInfo* maker : {card_, internal_}) {
    SCOPED_TRACE(maker == card_ ? "made on the card" : "made on the internal token");
    SECKEYPublicKey* pub = nullptr;
    SECKEYPrivateKey* priv = PK11_GenerateKeyPair(maker, CKM_DSA_KEY_PAIR_GEN, &pqg, &pub, PR_FALSE, PR_TRUE, nullptr);
    ASSERT_NE(priv, nullptr) << PORT_GetError();
    Bytes dsig(40);
    SECItem ds = ItemOf(dsig);
    ASSERT_EQ(PK11_Sign(priv, &ds, &dhash), SEC_SUCCESS);
    SECKEYPublicKey* other = SECKEY_CopyPublicKey(pub);
    ASSERT_NE(other, nullptr);
    // The card's signature is checked by a value-only key, which goes to
    // the internal slot; ours by the key put on the card.
    if (maker == internal_) {
      ASSERT_NE(PK11_ImportPublicKey(card_, other), 0u) << PORT_GetError();
    }
    EXPECT_EQ(PK11_Verify(other, &ds, &dhash, nullptr), SEC_SUCCESS);
    ASSERT_NE(other->pkcs11Slot, nullptr);
    EXPECT_EQ(PK11_IsInternal(other->pkcs11Slot) != 0, maker == card_);
    SECKEY_DestroyPublicKey(other);
    SECKEY_DestroyPublicKey(pub);
    SECKEY_DestroyPrivateKey(priv);
  }
  PORT_FreeArena(arena, PR_FALSE);
}

}  // namespace
}  // namespace ks::secmodtest
