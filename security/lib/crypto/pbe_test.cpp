/*
 * Checks password-based key derivation and encryption against two references: the openssl
 * command-line tool, and digest or HMAC chains worked out again in the tests themselves. An
 * identifier made from a scheme, a salt and a count goes with a password into the key, IV and
 * cipher calls, and the resulting bytes are compared with the reference. PKCS #8 data travels both
 * ways, so the tool's files are decrypted here and the tool reads back what is encrypted here.
 * Further tests repeat the work while allocations fail in turn, or try wrong passwords, single-DES
 * data and mechanism parameters. The file-based tests write key.pem into a temporary directory
 * first, because the encrypted forms are made from it.
 */
#include "security/lib/crypto/pbe.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>

#include "security/lib/crypto/des.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/hash/digests.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/alloc_failure_test.h"
#include "security/lib/util/asn1_test_templates.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Item;
using ks::testing::FromHex;
using crypto_test::ItemBytes;

// The characters go in unchanged and without a terminating zero, which is the password form used
// here for the PKCS #5 schemes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The password as a PKCS #12 BMPString with its terminating zero.
Bytes Bmp(const std::string& s) {
  Bytes out;
  // Two bytes per character, high byte first. The high byte is fixed at zero, so this is right for
  // ASCII text. "pw" gives 00 70 00 77 and then the terminator 00 00, and "secret" gives 14 bytes.
  for (char c : s) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Owns a heap identifier for the length of a scope, so an ASSERT that leaves the test early still
// frees it. A null identifier is accepted, which lets a test check for failure after construction.
// Copying would make two owners free the same identifier.
struct AlgId {
  SECAlgorithmID* aid;
  explicit AlgId(SECAlgorithmID* a) : aid(a) {}
  ~AlgId() {
    if (aid) SECOID_DestroyAlgorithmID(aid, PR_TRUE);
  }
};

// Derives the key, or the IV when iv is true, and returns a copy so that the heap item can be
// wiped and freed at once. A failed derivation is recorded as a test failure and gives an empty
// vector, so the caller carries on and its comparison fails as well.
Bytes KeyOf(const SECAlgorithmID* aid, const Bytes& pw, bool iv = false, PRBool faulty = PR_FALSE) {
  SECItem pwi = Item(pw);
  SECItem* k = iv ? SEC_PKCS5GetIV(aid, &pwi, faulty) : SEC_PKCS5GetKey(aid, &pwi, faulty);
  EXPECT_NE(k, nullptr);
  if (k == nullptr) return {};
  Bytes out = ItemBytes(*k);
  SECITEM_ZfreeItem(k, PR_TRUE);
  return out;
}

TEST(PbeTest, AlgorithmIdentifiers) {
  AlgId id(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS5_PBE_MD5_DES_CBC, nullptr, 1));
  ASSERT_NE(id.aid, nullptr);
  EXPECT_EQ(SECOID_GetAlgorithmTag(id.aid), OIDTAG_PKCS5_PBE_MD5_DES_CBC);
  Bytes params = ItemBytes(id.aid->parameters);
  // With 8 salt bytes the DER takes 2 bytes of SEQUENCE header, 2 + 8 for the OCTET STRING and 3
  // for the INTEGER, 15 in total. The sequence length is therefore 13, or 0d.
  ASSERT_EQ(params.size(), 15u);
  // The salt is random here, so the fixed bytes before and after it are checked separately and
  // bytes 4 to 11 are left for the salt comparison below.
  EXPECT_EQ(Bytes(params.begin(), params.begin() + 4), FromHex("300d0408"));
  EXPECT_EQ(Bytes(params.end() - 3, params.end()), FromHex("020101"));
  EXPECT_TRUE(SEC_PKCS5IsAlgorithmPBEAlg(id.aid));
  EXPECT_EQ(SEC_PKCS5GetKeyLength(id.aid), 8);
  EXPECT_EQ(SEC_PKCS5GetCryptoAlgorithm(id.aid), OIDTAG_DES_CBC);
  SECItem* salt = SEC_PKCS5GetSalt(id.aid);
  ASSERT_NE(salt, nullptr);
  EXPECT_EQ(ItemBytes(*salt), Bytes(params.begin() + 4, params.begin() + 12));
  // A salt is not secret, so it is freed without the wiping that keys and IVs get.
  SECITEM_FreeItem(salt, PR_TRUE);
  SEC_PKCS5PBEParameter* p = SEC_PKCS5GetPBEParameter(id.aid);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->iter, 1);
  EXPECT_EQ(p->algorithm, OIDTAG_PKCS5_PBE_MD5_DES_CBC);
  SEC_PKCS5DestroyPBEParameter(p);

  // Given salt, larger counts; refusals.
  Bytes s = FromHex("0102030405060708090a");
  SECItem si = Item(s);
  AlgId id2(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC, &si, 2048));
  ASSERT_NE(id2.aid, nullptr);
  // 2048 is 0x0800 and needs two content bytes, 02 02 08 00. With the 12 bytes of the salt field
  // the sequence length becomes 16, or 10 in hex.
  EXPECT_EQ(ItemBytes(id2.aid->parameters), FromHex("3010040a0102030405060708090a02020800"));
  EXPECT_EQ(SEC_PKCS5CreateAlgorithmID(OIDTAG_SHA1, nullptr, 1), nullptr);
  EXPECT_EQ(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS5_PBE_MD5_DES_CBC, nullptr, 0), nullptr);
  SECAlgorithmID other{};
  // A real identifier whose tag is not a PBE scheme shows how the queries refuse: false, -1 and
  // the unknown tag.
  ASSERT_EQ(SECOID_SetAlgorithmID(nullptr, &other, OIDTAG_SHA1, nullptr), SEC_SUCCESS);
  EXPECT_FALSE(SEC_PKCS5IsAlgorithmPBEAlg(&other));
  EXPECT_EQ(SEC_PKCS5GetKeyLength(&other), -1);
  EXPECT_EQ(SEC_PKCS5GetCryptoAlgorithm(&other), OIDTAG_UNKNOWN);
  // The structure itself is on the stack, so PR_FALSE releases its contents and leaves the
  // structure alone.
  SECOID_DestroyAlgorithmID(&other, PR_FALSE);

  // Triple DES sizes are accepted with or without parity bits: 168 and 192 both mean three keys (3
  // x 56 and 3 x 64), and 112 and 128 both mean two. A size that fits no scheme, such as 100 bits,
  // gives the unknown tag, as does a digest tag in place of a cipher.
  struct {
    SECOidTag cipher;
    int bits;
    SECOidTag expected;
  } choices[] = {
      {OIDTAG_DES_CBC, 64, OIDTAG_PKCS5_PBE_SHA1_DES_CBC},
      {OIDTAG_DES_EDE3_CBC, 168, OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC},
      {OIDTAG_DES_EDE3_CBC, 192, OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC},
      {OIDTAG_DES_EDE3_CBC, 112, OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC},
      {OIDTAG_DES_EDE3_CBC, 128, OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC},
      {OIDTAG_DES_EDE3_CBC, 100, OIDTAG_UNKNOWN},
      {OIDTAG_RC4, 40, OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC4},
      {OIDTAG_RC4, 128, OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4},
      {OIDTAG_RC2_CBC, 40, OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC2_CBC},
      {OIDTAG_RC2_CBC, 128, OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC2_CBC},
      {OIDTAG_RC2_CBC, 64, OIDTAG_UNKNOWN},
      {OIDTAG_MD5, 128, OIDTAG_UNKNOWN},
  };
  for (const auto& c : choices) EXPECT_EQ(SEC_PKCS5GetPBEAlgorithm(c.cipher, c.bits), c.expected) << c.bits;
}

TEST(PbeTest, HashChainKeysEqualThePeers) {
  // PKCS #5 v1.5 with MD5 and one round is the peer's EVP_BytesToKey.
  Bytes salt = FromHex("a1b2c3d4e5f60718");
  SECItem si = Item(salt);
  AlgId id(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS5_PBE_MD5_DES_CBC, &si, 1));
  int status = 0;
  // The -P option prints the salt, key and IV and exits without enciphering anything. The salt is
  // passed explicitly so that both sides hash the same bytes.
  std::string out = oracle::Run("openssl enc -provider legacy -provider default -des-cbc -md md5 -S " +
                                    ks::testing::ToHex(salt) + " -pass pass:secret -P",
                                &status);
  ASSERT_EQ(status, 0) << out;
  // The tool prints "salt=", "key=" and "iv =" lines: one block of the
  // vector form.
  const ks::testing::VectorFile printed = ks::testing::VectorFile::FromText(out, "openssl enc -P");
  ASSERT_EQ(printed.blocks().size(), 1u) << out;
  const ks::testing::VectorBlock& answer = printed.blocks()[0];
  EXPECT_EQ(answer.Data("salt"), salt);
  auto field = [&](const std::string& name) { return answer.Data(name); };
  EXPECT_EQ(KeyOf(id.aid, Text("secret")), field("key"));
  EXPECT_EQ(KeyOf(id.aid, Text("secret"), true), field("iv"));

  // Several rounds: the key and IV are the first and last 8 bytes of MD5
  // iterated over password and salt.
  AlgId id5(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS5_PBE_MD5_DES_CBC, &si, 5));
  Bytes d = Text("secret");
  d.insert(d.end(), salt.begin(), salt.end());
  unsigned char md[16];
  MD5_HashBuf(md, d.data(), static_cast<unsigned>(d.size()));
  // The call above was the first round, so the loop starts at 1 and adds four more to reach the
  // count of 5. Later rounds hash just the 16-byte digest, without the password or salt.
  for (int i = 1; i < 5; ++i) MD5_HashBuf(md, md, 16);
  EXPECT_EQ(KeyOf(id5.aid, Text("secret")), Bytes(md, md + 8));
  EXPECT_EQ(KeyOf(id5.aid, Text("secret"), true), Bytes(md + 8, md + 16));

  // SHA-1 with DES: the IV is the last 8 bytes of the 20-byte digest.
  AlgId id23(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS5_PBE_SHA1_DES_CBC, &si, 1));
  unsigned char sha[20];
  SHA1_HashBuf(sha, d.data(), static_cast<unsigned>(d.size()));
  EXPECT_EQ(KeyOf(id23.aid, Text("secret")), Bytes(sha, sha + 8));
  // The IV is taken from the end of the digest, bytes 12 to 19, so bytes 8 to 11 go unused. With
  // MD5 the two halves meet exactly, which is why that case alone could not tell "the last 8" from
  // "the next 8".
  EXPECT_EQ(KeyOf(id23.aid, Text("secret"), true), Bytes(sha + 12, sha + 20));

  // More bits than a digest: the HMAC generator keyed with the digest.
  AlgId id112(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC, &si, 1));
  Bytes t(sha, sha + 20), state = salt, block1, block2;
  // Triple DES needs 24 key bytes and 8 IV bytes, more than the 20 of SHA-1. The generator's state
  // starts as the salt, zero-filled to the digest length.
  state.resize(20, 0);
  Bytes in = state;
  in.insert(in.end(), salt.begin(), salt.end());
  block1 = oracle::HmacSha1(t, in);
  // The state advances by an HMAC of the state alone, while an output block is an HMAC of state
  // and salt together. Both use the SHA-1 digest of password and salt as the key, so the order
  // matters: block1 must come from the state before this step.
  state = oracle::HmacSha1(t, state);
  in = state;
  in.insert(in.end(), salt.begin(), salt.end());
  block2 = oracle::HmacSha1(t, in);
  Bytes all = block1;
  all.insert(all.end(), block2.begin(), block2.end());
  EXPECT_EQ(KeyOf(id112.aid, Text("secret")), Bytes(all.begin(), all.begin() + 24));
  // Two blocks give 40 bytes. The key is bytes 0 to 23 and the IV bytes 32 to 39, so the 8 bytes
  // between them are dropped.
  EXPECT_EQ(KeyOf(id112.aid, Text("secret"), true), Bytes(all.end() - 8, all.end()));
  // The compatibility form hashes at least 20 bytes: password and salt
  // here are 14, so the result differs.
  EXPECT_NE(KeyOf(id112.aid, Text("secret"), false, PR_TRUE), KeyOf(id112.aid, Text("secret")));
}

TEST(PbeTest, Pkcs12DerivationEqualsThePeer) {
  // The cases cover one and two SHA-1 outputs (192 bits are 24 bytes, more than 20), salts on both
  // sides of the 64-byte block size and an empty password.
  struct Case {
    size_t saltLen;
    std::string password;
    int iterations;
    unsigned bits;
    unsigned char id;
  } cases[] = {
      {8, "secret", 1, 192, 1}, {8, "secret", 2048, 64, 2}, {17, "pw", 3, 128, 1},
      {65, "longer password", 2, 40, 1}, {8, "", 5, 192, 1},
  };
  for (const auto& c : cases) {
    Bytes salt(c.saltLen);
    // Seeding with the salt length makes the salts repeatable from run to run, and the three cases
    // with 8 bytes share one salt.
    std::mt19937 gen(static_cast<uint32_t>(c.saltLen));
    for (auto& x : salt) x = static_cast<uint8_t>(gen());
    // The raw characters are used instead of a BMPString. The tool gets the same bytes through
    // hexpass, so both sides still derive from equal input.
    Bytes pw = Text(c.password);
    SECItem pi = Item(pw), si = Item(salt);
    PBEBitGenContext* cx = PBE_CreateContext(OIDTAG_SHA1, c.id, &pi, &si, c.bits, c.iterations);
    ASSERT_NE(cx, nullptr);
    // The salt is repeated to a multiple of 64 bytes; an empty password
    // gives an empty P.
    EXPECT_EQ(cx->S.len, 64u * ((c.saltLen + 63) / 64));
    // The salt length check above rounds up: 17 bytes give (17 + 63) / 64 = 1 block, and 65 bytes
    // give 2 blocks, or 128. The passwords here are shorter than 64 bytes, so a non-empty one
    // fills exactly one block.
    EXPECT_EQ(cx->P.len, pw.empty() ? 0u : 64u);
    SECItem* bits = PBE_GenerateBits(cx);
    // The generated bits are a separate heap item, so the context can go before they are read.
    PBE_DestroyContext(cx);
    ASSERT_NE(bits, nullptr);
    Bytes ours = ItemBytes(*bits);
    SECITEM_ZfreeItem(bits, PR_TRUE);
    int status = 0;
    std::string pass = pw.empty() ? "-kdfopt hexpass:" : "-kdfopt hexpass:" + ks::testing::ToHex(pw);
    std::string out = oracle::Run("openssl kdf -keylen " + std::to_string(c.bits / 8) +
                                      " -kdfopt digest:SHA1 " + pass + " -kdfopt hexsalt:" + ks::testing::ToHex(salt) +
                                      " -kdfopt iter:" + std::to_string(c.iterations) + " -kdfopt id:" +
                                      std::to_string(c.id) + " PKCS12KDF 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(ours, FromHex(out)) << c.saltLen << " " << c.password;
  }
  Bytes pw = Text("x"), salt = Text("salt");
  SECItem pi = Item(pw), si = Item(salt);
  EXPECT_EQ(PBE_CreateContext(OIDTAG_MD4, 1, &pi, &si, 64, 1), nullptr);
  EXPECT_EQ(PBE_CreateContext(OIDTAG_SHA1, 1, &pi, &si, 64, 0), nullptr);

  // Two-key triple DES: the third key repeats the first.
  AlgId id(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS12_V2_PBE_SHA1_2KEY_TRIPLE_DES_CBC, &si, 10));
  Bytes key = KeyOf(id.aid, Bmp("secret"));
  ASSERT_EQ(key.size(), 24u);
  // The scheme yields 16 bytes of key material, but the cipher takes three 8-byte keys, so the key
  // comes back as K1 K2 K1.
  EXPECT_EQ(Bytes(key.begin() + 16, key.end()), Bytes(key.begin(), key.begin() + 8));
}

// EncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
struct EncryptedKey {
  // Receives the decoded fields and also supplies them for encoding, so one template serves both
  // directions. The template finds the members by their offsets.
  SECAlgorithmID algorithm;
  SECItem data;
};
const SEC_ASN1Template kEncryptedKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(EncryptedKey)},
    {ASN1T_INLINE, offsetof(EncryptedKey, algorithm), SECOID_AlgorithmIDTemplate, 0},
    {ASN1T_OCTET_STRING, offsetof(EncryptedKey, data), nullptr, 0},
    {0, 0, nullptr, 0},
};

// A new RSA key of the peer's: key.pem in dir, and in *plain its unencrypted
// PKCS #8 form (also left in plain.der).
void PeerKey(ks::testing::TempDir& dir, Bytes* plain) {
  // ASSERT macros can be used just in functions returning void, so the result goes out through a
  // pointer, and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop when it fails.
  oracle::WriteRsaPem(oracle::GenerateRsa(512), dir.File("key.pem"));
  int status = 0;
  std::string out = oracle::Run("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + dir.File("key.pem") +
                                    " -out " + dir.File("plain.der") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
  *plain = dir.Read("plain.der");
}

// The peer's encrypted PKCS #8 form of key.pem under a PKCS #5 v1 or
// PKCS #12 scheme with the password "secret", in *der (and enc.der).
void PeerEncryptedKey(ks::testing::TempDir& dir, const std::string& scheme, const std::string& options, Bytes* der) {
  // PeerKey must have written key.pem to the same directory. The options text is joined directly
  // to the scheme name, so it has to begin with a space when it is not empty.
  int status = 0;
  std::string out = oracle::Run("openssl pkcs8 -topk8 -provider legacy -provider default -v1 " + scheme + options +
                                    " -passout pass:secret -outform DER -in " + dir.File("key.pem") + " -out " +
                                    dir.File("enc.der") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
  *der = dir.Read("enc.der");
}

TEST(PbeTest, Pkcs8FilesOfThePeerDecrypt) {
  ks::testing::TempDir dir;
  Bytes plain;
  ASSERT_NO_FATAL_FAILURE(PeerKey(dir, &plain));
  int status = 0;
  std::string out;
  struct Case {
    const char* scheme;
    bool bmp;  // PKCS #12 schemes take the password as a BMPString
  } cases[] = {{"PBE-MD5-DES", false},     {"PBE-SHA1-3DES", true},    {"PBE-SHA1-2DES", true},
               {"PBE-SHA1-RC2-40", true},  {"PBE-SHA1-RC2-128", true}, {"PBE-SHA1-RC4-128", true},
               {"PBE-SHA1-RC4-40", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    Bytes der;
    ASSERT_NO_FATAL_FAILURE(PeerEncryptedKey(dir, c.scheme, "", &der));
    PLArenaPool* arena = PORT_NewArena(2048);
    EncryptedKey ek{};
    SECItem di = Item(der);
    ASSERT_EQ(SEC_ASN1DecodeItem(arena, &ek, kEncryptedKeyTemplate, &di), SEC_SUCCESS);
    Bytes pw = c.bmp ? Bmp("secret") : Text("secret");
    SECItem pi = Item(pw);
    // Starts as true so that the check below proves the call cleared it: these files decrypt with
    // their own cipher and need no renewed encryption.
    PRBool update = PR_TRUE;
    SECItem* dec = SEC_PKCS5CipherData(&ek.algorithm, &pi, &ek.data, PR_FALSE, &update);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(ItemBytes(*dec), plain);
    EXPECT_EQ(update, PR_FALSE);
    SECITEM_ZfreeItem(dec, PR_TRUE);

    // Ours, under the same identifier, decrypts with the tool.
    SECItem plainItem = Item(plain);
    SECItem* enc = SEC_PKCS5CipherData(&ek.algorithm, &pi, &plainItem, PR_TRUE, nullptr);
    ASSERT_NE(enc, nullptr);
    // This copies the item structures and not the bytes they point to, so enc must stay alive
    // until the encoding has been made and written out.
    EncryptedKey mine{ek.algorithm, *enc};
    SECItem* mineDer = SEC_ASN1EncodeItem(arena, nullptr, &mine, kEncryptedKeyTemplate);
    ASSERT_NE(mineDer, nullptr);
    dir.Write("mine.der", ItemBytes(*mineDer));
    SECITEM_ZfreeItem(enc, PR_TRUE);
    out = oracle::Run("openssl pkcs8 -provider legacy -provider default -inform DER -in " + dir.File("mine.der") +
                          " -passin pass:secret -outform DER -out " + dir.File("back.der") + " 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << out;
    // The tool writes the traditional or PKCS #8 form; compare by the key.
    out = oracle::Run("openssl pkey -inform DER -in " + dir.File("back.der") + " -noout -text 2>&1 | md5sum; "
                      "openssl pkey -inform DER -in " + dir.File("plain.der") + " -noout -text 2>&1 | md5sum",
                      &status);
    // md5sum prints one line per input, beginning with 32 hex digits. The first 32 characters of
    // both lines are compared.
    EXPECT_EQ(out.substr(0, 32), out.substr(out.find('\n') + 1, 32));
    PORT_FreeArena(arena, PR_FALSE);
  }
}

// Out of memory at any allocation while an encrypted PKCS #8 key of the
// peer is decoded, decrypted and its plain form decoded: every step fails
// with SECERR_NO_MEMORY (never as a wrong password), no result is handed
// out, nothing leaks; and once every allocation is served the key comes out.
TEST(PbeTest, OutOfMemoryAtEveryAllocation) {
  ks::testing::TempDir dir;
  Bytes plain;
  ASSERT_NO_FATAL_FAILURE(PeerKey(dir, &plain));
  struct Case {
    const char* scheme;
    bool bmp;
  } cases[] = {{"PBE-MD5-DES", false}, {"PBE-SHA1-3DES", true}, {"PBE-SHA1-RC2-40", true}, {"PBE-SHA1-RC4-128", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    Bytes der;
    ASSERT_NO_FATAL_FAILURE(PeerEncryptedKey(dir, c.scheme, " -iter 3", &der));
    const Bytes pw = c.bmp ? Bmp("secret") : Text("secret");
    // The peer's file is made before this point, so the repeated runs cover library work alone.
    // The lambda returns true once the whole chain succeeds, and it must free everything it
    // obtained on either outcome.
    const int runs = ks::sec::testing::RunWithEachAllocationFailing([&] {
      PLArenaPool* arena = PORT_NewArena(2048);
      if (arena == nullptr) return false;
      SECItem di = Item(der), pi = Item(pw);
      EncryptedKey ek{};
      bool ok = SEC_ASN1DecodeItem(arena, &ek, kEncryptedKeyTemplate, &di) == SEC_SUCCESS;
      if (ok) {
        PRBool update = PR_TRUE;
        SECItem* dec = SEC_PKCS5CipherData(&ek.algorithm, &pi, &ek.data, PR_FALSE, &update);
        ok = dec != nullptr;
        // Checked after failures too: running out of memory must not be reported as data that
        // needs enciphering again.
        EXPECT_EQ(update, PR_FALSE);
        if (ok) {
          ks::sec::testing::PrivateKeyInfo info{};
          ok = SEC_ASN1DecodeItem(arena, &info, ks::sec::testing::kPrivateKeyInfoTemplate, dec) == SEC_SUCCESS;
          // The error of the decoding step is saved before the comparison and the cleanup, then
          // put back, so those calls cannot replace the code that the run leaves behind.
          const int error = PORT_GetError();
          PORT_FailAllocationAfter(0);
          EXPECT_EQ(ItemBytes(*dec), plain);
          SECITEM_ZfreeItem(dec, PR_TRUE);
          PORT_SetError(error);
        }
      }
      PORT_FreeArena(arena, PR_TRUE);
      return ok;
    });
    // A higher number of runs shows that failures really were placed at several points and that
    // the chain did not succeed straight away.
    EXPECT_GT(runs, 5);
  }
}

// The same for making an identifier and deriving its key, IV and salt, and
// for the PKCS #12 bit generator.
TEST(PbeTest, DerivationOutOfMemoryAtEveryAllocation) {
  const Bytes salt = FromHex("0011223344556677"), pw = Bmp("secret");
  for (SECOidTag tag : {OIDTAG_PKCS5_PBE_MD5_DES_CBC, OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC,
                        OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC, OIDTAG_PKCS12_V2_PBE_SHA1_40_BIT_RC2_CBC}) {
    SCOPED_TRACE(tag);
    ks::sec::testing::RunWithEachAllocationFailing([&] {
      SECItem si = Item(salt), pi = Item(pw);
      SECAlgorithmID* id = SEC_PKCS5CreateAlgorithmID(tag, &si, 3);
      if (id == nullptr) return false;
      SECItem* key = SEC_PKCS5GetKey(id, &pi, PR_FALSE);
      // Later steps run only after the earlier ones succeeded, so a run ends at its first failure
      // and the error read below belongs to that step.
      SECItem* iv = key != nullptr ? SEC_PKCS5GetIV(id, &pi, PR_FALSE) : nullptr;
      SECItem* gotSalt = iv != nullptr ? SEC_PKCS5GetSalt(id) : nullptr;
      const bool ok = gotSalt != nullptr;
      const int error = PORT_GetError();
      if (ok) {
        EXPECT_EQ(ItemBytes(*gotSalt), salt);
      }
      SECITEM_ZfreeItem(key, PR_TRUE);
      SECITEM_ZfreeItem(iv, PR_TRUE);
      SECITEM_FreeItem(gotSalt, PR_TRUE);
      SECOID_DestroyAlgorithmID(id, PR_TRUE);
      PORT_SetError(error);
      return ok;
    });
  }
  ks::sec::testing::RunWithEachAllocationFailing([&] {
    SECItem si = Item(salt), pi = Item(pw);
    // 192 bits need 24 bytes and thus two SHA-1 outputs, which takes the generator past its first
    // block while allocations fail.
    PBEBitGenContext* cx = PBE_CreateContext(OIDTAG_SHA1, 1, &pi, &si, 192, 2);
    if (cx == nullptr) return false;
    SECItem* bits = PBE_GenerateBits(cx);
    const bool ok = bits != nullptr;
    const int error = PORT_GetError();
    if (ok) {
      EXPECT_EQ(bits->len, 24u);
    }
    SECITEM_ZfreeItem(bits, PR_TRUE);
    PBE_DestroyContext(cx);
    PORT_SetError(error);
    return ok;
  });
}

TEST(PbeTest, WrongPasswordsAndTheSingleDesFallback) {
  Bytes salt = FromHex("0011223344556677"), data = Text("a private key of some length");
  SECItem si = Item(salt), di = Item(data);
  AlgId id(SEC_PKCS5CreateAlgorithmID(OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC, &si, 1));
  Bytes pw = Text("right"), wrong = Text("wrong");
  SECItem pi = Item(pw), wi = Item(wrong);
  SECItem* enc = SEC_PKCS5CipherData(id.aid, &pi, &di, PR_TRUE, nullptr);
  ASSERT_NE(enc, nullptr);
  // The text has 28 bytes, and padding to the 8-byte block adds four bytes of 04 to make 32.
  EXPECT_EQ(enc->len, 32u);
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    Bytes w = wrong;
    w.push_back(static_cast<uint8_t>(i));
    SECItem wi2 = Item(w);
    SECItem* dec = SEC_PKCS5CipherData(id.aid, &wi2, enc, PR_FALSE, nullptr);
    if (dec == nullptr) {
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_PASSWORD);
      ++refused;
    } else {
      SECITEM_ZfreeItem(dec, PR_TRUE);
    }
  }
  // The padding is the only sign of a wrong password, and random output ends in a valid 01 about
  // once in 256 tries. The single-DES attempt adds a second chance, so one accidental success
  // among the 20 passwords is allowed.
  EXPECT_GE(refused, 19);
  (void)wi;
  SECITEM_ZfreeItem(enc, PR_TRUE);

  // Data enciphered with single DES under the triple-DES identifier.
  Bytes key = KeyOf(id.aid, pw), iv = KeyOf(id.aid, pw, true);
  Bytes padded = data;
  // PKCS padding made by hand: (28 / 8 + 1) * 8 = 32 bytes, with fill value 8 - 28 % 8 = 4. A
  // length that is already a multiple of 8 would get a full extra block of 08.
  padded.resize((data.size() / 8 + 1) * 8, static_cast<uint8_t>(8 - data.size() % 8));
  // In DES_CBC mode the first 8 bytes of the 24-byte key are used, with the same IV, which is the
  // combination the fallback tries.
  DESContext* cx = DES_CreateContext(key.data(), iv.data(), DES_CBC, PR_TRUE);
  Bytes single(padded.size());
  unsigned int len = 0;
  ASSERT_EQ(DES_Encrypt(cx, single.data(), &len, static_cast<unsigned>(single.size()), padded.data(),
                        static_cast<unsigned>(padded.size())),
            SEC_SUCCESS);
  DES_DestroyContext(cx, PR_TRUE);
  SECItem sItem = Item(single);
  // Starts as false here, the reverse of the PKCS #8 test, so that true can come only from the
  // fallback.
  PRBool update = PR_FALSE;
  SECItem* dec = SEC_PKCS5CipherData(id.aid, &pi, &sItem, PR_FALSE, &update);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(ItemBytes(*dec), data);
  EXPECT_EQ(update, PR_TRUE);
  SECITEM_ZfreeItem(dec, PR_TRUE);
}

TEST(PbeTest, IdentifierFromMechanismParameters) {
  Bytes salt = FromHex("0102030405060708"), pw = Text("pw");
  // The structure points into the local vectors, which must outlive the calls below. The password
  // is part of the mechanism parameter but does not appear in the identifier, as the expected
  // bytes show.
  CK_PBE_PARAMS params{nullptr, pw.data(), pw.size(), salt.data(), salt.size(), 3};
  SECItem param{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
  PLArenaPool* arena = PORT_NewArena(2048);
  SECAlgorithmID aid{};
  ASSERT_EQ(PBE_PK11ParamToAlgid(OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4, &param, arena, &aid), SEC_SUCCESS);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&aid), OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4);
  EXPECT_EQ(ItemBytes(aid.parameters), FromHex("300d04080102030405060708020103"));
  // The same structure with a stated length of 8 bytes, less than its real size, must be refused
  // by the length alone.
  SECItem shortParam{0, reinterpret_cast<unsigned char*>(&params), 8};
  EXPECT_EQ(PBE_PK11ParamToAlgid(OIDTAG_PKCS12_V2_PBE_SHA1_128_BIT_RC4, &shortParam, arena, &aid), SEC_FAILURE);
  // The identifier's contents were allocated in the pool and go with it, so it is not destroyed
  // separately.
  PORT_FreeArena(arena, PR_FALSE);
}

}  // namespace
