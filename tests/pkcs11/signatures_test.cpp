// Signing and verification through the token, checked against OpenSSL:
// signatures byte for byte, verification of OpenSSL's signatures, the
// forgeries strict RSA verification refuses, DSA in both forms, signed data,
// files, the token-backed hash objects (also on SoftHSM2), the signed public
// key and challenge, and PKCS #8 PrivateKeyInfo import.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/file.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hash_objects.h"
#include "security/lib/hash/pk11_ops.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/signatures.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"
#include "tests/pkcs11/child_run.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace ks::secmodtest {
namespace {

using ks::testing::FromHex;
using ks::testing::SoftHsm;
using ks::testing::ToHex;

// The returned item borrows the vector's storage, so it is good only while b is alive and not
// resized. The parameter is a non-const reference because SECItem holds a plain data pointer;
// callers with const bytes make a copy first, as Verify and ImportP8 do.
SECItem ItemOf(Bytes& b) { return SECItem{0, b.data(), static_cast<unsigned>(b.size())}; }
// Copies the bytes out, so the item may be freed straight afterwards. The length is read as bytes;
// a decoded BIT STRING counts bits instead, which is why DerSignedDataByKeyType divides by 8
// rather than calling this.
Bytes ItemBytes(const SECItem& item) { return Bytes(item.data, item.data + item.len); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A file that cannot be opened gives an empty vector and no error, so a missing file shows up
// later as a wrong size or a failed decode. The extra parentheses around the first iterator keep
// the line from parsing as a function declaration.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Replaces what an earlier call left under the same path. The stream closes on return, so a
// command started next reads the complete contents. Write errors are not reported.
void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a command; true when it exits 0.
bool Ok(const std::string& command, std::string* output = nullptr) {
  // Starts as a failure, so a run that never fills in a status does not count as success.
  int status = -1;
  const std::string out = RunCommand(command + " 2>&1", &status);
  if (output != nullptr) *output = out;
  return status == 0;
}

// Hashes through SECRawHashObjects, which the token tests use as the reference side. It needs no
// module list, so the values it gives do not depend on the token code being tested.
Bytes Digest(SECHashType type, const Bytes& data) {
  const SECHashObject& h = SECRawHashObjects[type];
  void* cx = h.create();
  h.begin(cx);
  h.update(cx, data.data(), static_cast<unsigned>(data.size()));
  Bytes out(h.length);
  unsigned len = 0;
  h.end(cx, out.data(), &len, h.length);
  h.destroy(cx, PR_TRUE);
  return out;
}

// DigestInfo prefixes with NULL parameters.
const char* const kSha1Info = "3021300906052b0e03021a05000414";
// Only the front part of the block: callers append the digest itself. Here 18 bytes of prefix and
// 16 of MD5 make 34; for SHA-1 it is 15 and 20, making 35.
const char* const kMd5Info = "3020300c06082a864886f70d020505000410";
// Compared as text with the output of ToHex, so the case of the hex digits matters here.
const char* const kMd2Info = "3020300c06082a864886f70d020205000410";

// Keys made once per process by the openssl command line: PEM private and
// public keys, PKCS #8 (-nocrypt, DER) and the public key as DER. Their
// directory goes when the process exits.
struct KeyFiles {
  // Must stay declared before dir: members are initialised in declaration order, and dir takes its
  // value from tmp.path().
  ks::testing::TempDir tmp;
  std::string dir = tmp.path();
  std::string Pem(const std::string& k) const { return dir + "/" + k + ".pem"; }
  std::string Pub(const std::string& k) const { return dir + "/" + k + ".pub.pem"; }
  std::string P8(const std::string& k) const { return dir + "/" + k + ".p8"; }
  std::string Spki(const std::string& k) const { return dir + "/" + k + ".spki"; }
};

// The lambda runs once, on the first call, so whichever test comes first pays for generating the
// keys and is the one charged with a failure. The paths are returned even then, and later users
// fail on the files that are absent.
const KeyFiles& Keys() {
  static const KeyFiles* files = [] {
    auto* f = new KeyFiles;
    const std::string d = ShellQuote(f->dir);
    // The sizes chosen here fix numbers used all over the tests: a 1024-bit RSA key gives 128-byte
    // signatures, and a 160-bit q gives DSA signatures of 20 + 20 bytes. rsa3 has exponent 3
    // because the cube root forgery needs it. The DSA parameters come before the key made from
    // them. Inside the loop, "|| exit 1" is needed because a for loop reports only the status of
    // its last round, which would hide a failure for rsa or rsa3.
    const std::string make =
        "cd " + d +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out rsa3.pem"
        " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160"
        " -pkeyopt dsa_paramgen_md:sha1 -out dsaparam.pem"
        " && openssl genpkey -paramfile dsaparam.pem -out dsa.pem"
        " && for k in rsa rsa3 dsa; do openssl pkey -in $k.pem -pubout -out $k.pub.pem"
        " && openssl pkey -in $k.pem -pubout -outform DER -out $k.spki"
        " && openssl pkcs8 -topk8 -nocrypt -outform DER -in $k.pem -out $k.p8 || exit 1; done";
    std::string out;
    // A non-fatal failure, because ASSERT macros return without a value and this lambda has to
    // return the pointer.
    if (!Ok(make, &out)) ADD_FAILURE() << out;
    return f;
  }();
  return *files;
}

// A free-standing public key from DER SubjectPublicKeyInfo.
SECKEYPublicKey* PublicKey(const std::string& spkiFile) {
  // Kept in a local that outlives both library calls, since item only points into it. The caller
  // owns the returned key and gets null when the DER does not decode.
  Bytes der = ReadFile(spkiFile);
  SECItem item = ItemOf(der);
  CERTSubjectPublicKeyInfo* spki = SECKEY_DecodeDERSubjectPublicKeyInfo(&item);
  if (spki == nullptr) return nullptr;
  SECKEYPublicKey* key = seckey_ExtractPublicKey(spki);
  SECKEY_DestroySubjectPublicKeyInfo(spki);
  return key;
}

// The public value a token files a key under: the RSA modulus or DSA y.
SECItem PublicValue(const SECKEYPublicKey* key) {
  // The item still points into the key, so it must not outlive it and must not be freed. Whatever
  // is not an RSA key is read as DSA; the union holds only one of the two, so calling this for a
  // third key type would read the wrong member.
  return key->keyType == rsaKey ? key->u.rsa.modulus : key->u.dsa.publicValue;
}

// Imports a DER PrivateKeyInfo: 0 / -1.
SECStatus ImportP8(PK11SlotInfo* slot, const Bytes& der, SECItem* publicValue, SECItem* nickname = nullptr) {
  // The arena holds the decoded structure, and the structure may refer to bytes in copy, so both
  // stay until the import is over. A failed decode skips the import and returns the same failure,
  // so callers cannot tell the two apart by the result. The arena is freed with PR_TRUE to wipe
  // the private key from its memory.
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYPrivateKeyInfo pki{};
  Bytes copy = der;
  SECItem item = ItemOf(copy);
  SECStatus rv = SEC_ASN1DecodeItem(arena, &pki, SECKEY_PrivateKeyInfoTemplate, &item);
  if (rv == SEC_SUCCESS) rv = PK11_ImportPrivateKeyInfo(slot, &pki, nickname, publicValue);
  PORT_FreeArena(arena, PR_TRUE);
  return rv;
}

// The private key object filed under the public value's ID, as a record.
SECKEYPrivateKey* FindPrivateKey(PK11SlotInfo* slot, const SECItem& publicValue) {
  // The lookup works only if the import filed the key under the ID derived from the same public
  // value, so pass the value that was given to ImportP8. The ID has to live until the search is
  // done because the template points at its bytes.
  SECItem* id = PK11_MakeIDFromPubKey(&publicValue);
  if (id == nullptr) return nullptr;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id->data, id->len}};
  const CK_OBJECT_HANDLE h = pk11_FindObjectByTemplate(slot, t, 2);
  SECITEM_FreeItem(id, PR_TRUE);
  // The key type is passed as nullKey and left for the library to find out;
  // PlainPrivateKeyInfoImport checks that it ends up as rsaKey or dsaKey. PR_FALSE marks the
  // record as standing for a stored object rather than a temporary one, unlike the PR_TRUE in
  // RsaSessionKey.
  return h == 0 ? nullptr : PK11_MakePrivKey(slot, nullKey, PR_FALSE, h, nullptr);
}

// Taken before and after a refused import: equal counts show that a failure part of the way
// through left no object on the token.
int CountPrivateKeys(PK11SlotInfo* slot) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  return PK11_NumberObjectsFor(slot, &t, 1);
}

// A retry means the password was already turned down, so null ends the login instead of offering
// the same answer again. The single zero byte is an empty string, allocated because the library
// frees what the callback returns.
char* EmptyPassword(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  return static_cast<char*>(PORT_ZAlloc(1));
}

// unique_ptr does not call its deleter for null, so the result of a failed decode can be stored
// without a check.
struct PublicKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
// Lets a failed lookup be stored as null too. The record refers to its slot, so owners have to let
// go before the slot and the module list do.
struct PrivateKeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
using PubPtr = std::unique_ptr<SECKEYPublicKey, PublicKeyDeleter>;
using PrivPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDeleter>;

// Signs with our token and hands back the signature bytes.
Bytes Sign(const Bytes& data, SECKEYPrivateKey* key, SECOidTag tag) {
  // Returns an empty vector on failure and leaves the reason in PORT_GetError, so callers check
  // the size before they use the bytes. The signature buffer is allocated by the library; it is
  // freed with PR_FALSE because the item itself is on the stack.
  SECItem sig{};
  if (SEC_SignData(&sig, data.data(), static_cast<int>(data.size()), key, tag) != SEC_SUCCESS) return {};
  Bytes out = ItemBytes(sig);
  SECITEM_FreeItem(&sig, PR_FALSE);
  return out;
}

// The signature is copied because an item needs a mutable pointer. No context is kept between
// calls, so each check starts from the complete message.
SECStatus Verify(const Bytes& data, const SECKEYPublicKey* key, const Bytes& sig, SECOidTag tag) {
  Bytes s = sig;
  SECItem item = ItemOf(s);
  return VFY_VerifyData(data.data(), static_cast<int>(data.size()), key, &item, tag, nullptr);
}

// A module list with the key database open and the internal key slot
// logged in (empty password), and the test keys imported there.
class SignaturesTest : public ModuleListTest {
 protected:
  // The order matters: the key database is made the default before Init builds the module list,
  // the PIN is set before the login, and the password callback is in place before
  // PK11_Authenticate asks for it. The empty PIN given to PK11_InitPin is the one EmptyPassword
  // supplies. A fatal assertion can stop anywhere in here, which is why TearDown tests its
  // pointers.
  void SetUp() override {
    const std::string keys = dir_.path() + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    db_ = SECKEY_OpenKeyDBFilename((keys + "/key3.db").c_str(), PR_FALSE);
    ASSERT_NE(db_, nullptr);
    SECKEY_SetDefaultKeyDB(db_);
    ASSERT_EQ(Init(), SEC_SUCCESS);
    slot_ = PK11_GetInternalKeySlot();
    ASSERT_NE(slot_, nullptr);
    ASSERT_EQ(PK11_InitPin(slot_, "", ""), SEC_SUCCESS);
    PK11_SetPasswordFunc(EmptyPassword);
    ASSERT_EQ(PK11_Authenticate(slot_, PR_TRUE, nullptr), SEC_SUCCESS);
  }
  // Undoes SetUp from the inside out: key records first, since they refer to the slot, then the
  // slot, then the module list, and the database last, when nothing above it is left to use it.
  // Tests that shut the module list down themselves must clear both vectors before doing so.
  void TearDown() override {
    privs_.clear();
    pubs_.clear();
    if (slot_ != nullptr) PK11_FreeSlot(slot_);
    PK11_SetPasswordFunc(nullptr);
    ModuleListTest::TearDown();
    SECKEY_SetDefaultKeyDB(nullptr);
    if (db_ != nullptr) SECKEY_CloseKeyDB(db_);
  }

  // Decodes the file anew on each call and hands over a pointer the fixture owns until TearDown.
  // The pointer stays good when the vector grows, because only the unique_ptr moves. A failed
  // decode is stored and returned as null.
  SECKEYPublicKey* Pub(const std::string& k) {
    pubs_.emplace_back(PublicKey(Keys().Spki(k)));
    return pubs_.back().get();
  }
  // The key imported from its PKCS #8 file into the key slot.
  SECKEYPrivateKey* Priv(const std::string& k) {
    // The public value is needed twice: the import takes it, which DSA requires because its
    // PrivateKeyInfo does not carry y, and FindPrivateKey looks the object up by it. Call this
    // once per key in a test: a second import of the same key is refused with
    // SECERR_ALREADY_IN_DATABASE, and the result would be null.
    SECKEYPublicKey* pub = Pub(k);
    if (pub == nullptr) return nullptr;
    SECItem value = PublicValue(pub);
    if (ImportP8(slot_, ReadFile(Keys().P8(k)), &value) != SEC_SUCCESS) return nullptr;
    privs_.emplace_back(FindPrivateKey(slot_, value));
    return privs_.back().get();
  }
  // A second call with the same name overwrites the first file, so files used by one command need
  // different names. The path comes back unquoted and has to go through ShellQuote before it
  // enters a command line.
  std::string File(const std::string& name, const Bytes& data) {
    const std::string path = dir_.File(name);
    WriteFile(path, data);
    return path;
  }

  // Owned by the fixture and closed in TearDown, after it has stopped being the default database.
  KeyDbHandle* db_ = nullptr;
  PK11SlotInfo* slot_ = nullptr;
  // These two own every key handed out by Pub and Priv, so tests must not destroy those pointers
  // themselves.
  std::vector<PubPtr> pubs_;
  std::vector<PrivPtr> privs_;
};

// Before the module list is built nothing hashes, signs or verifies.
TEST(SignaturesBeforeInit, EveryTokenOperationFailsWithNoModule) {
  // The hooks being set means some earlier test already built a module list, and the state this
  // test wants cannot be had again. It has to come first in its process to check anything.
  if (SEC_GetPK11Ops() != nullptr) GTEST_SKIP() << "a module list was built earlier in this process";
  for (int type = SEC_HASH_MD2; type <= SEC_HASH_SHA1; ++type) {
    PORT_SetError(0);
    EXPECT_EQ(SECHashObjects[type].create(), nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_NO_MODULE);
  }
  // Only the key type is filled in. There is no slot and no object behind the record, so the
  // context has to be refused for lack of a module before the key is used.
  SECKEYPrivateKey priv{};
  priv.keyType = rsaKey;
  PORT_SetError(0);
  EXPECT_EQ(SGN_NewContext(OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, &priv), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_NO_MODULE);
  PubPtr pub(PublicKey(Keys().Spki("rsa")));
  ASSERT_NE(pub, nullptr);
  // As long as the 1024-bit modulus, so the length of the signature gives no reason of its own to
  // refuse it.
  Bytes sig(128, 1);
  SECItem s = ItemOf(sig);
  PORT_SetError(0);
  EXPECT_EQ(VFY_CreateContext(pub.get(), &s, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_NO_MODULE);
  const Bytes data = BytesOf("data");
  PORT_SetError(0);
  EXPECT_EQ(Verify(data, pub.get(), sig, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_NO_MODULE);
}

// RSA signatures are PKCS #1 v1.5 and deterministic: MD5 and SHA-1 ones
// equal OpenSSL's byte for byte; an MD2 one opens to the MD2 DigestInfo.
TEST_F(SignaturesTest, RsaSignaturesMatchOpenSsl) {
  SECKEYPrivateKey* priv = Priv("rsa");
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  // 3019 bytes: 47 full 64-byte hash blocks make 3008 and 11 bytes are left over, so both whole
  // blocks and a partial last one are hashed.
  const Bytes data = BytesOf(std::string(3000, 'x') + "signed by the token");
  const std::string dataFile = File("data", data);
  struct Case {
    SECOidTag tag;
    const char* md;
  };
  for (const Case& c : {Case{OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION, "md5"},
                        Case{OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, "sha1"}}) {
    SCOPED_TRACE(c.md);
    const Bytes ours = Sign(data, priv, c.tag);
    // Sign returns nothing on failure, so this check also catches a refused signature before the
    // comparison below.
    ASSERT_EQ(ours.size(), 128u) << PORT_GetError();
    const std::string theirs = dir_.File(std::string("sig.") + c.md);
    ASSERT_TRUE(Ok("openssl dgst -" + std::string(c.md) + " -sign " + ShellQuote(Keys().Pem("rsa")) + " -out " +
                   ShellQuote(theirs) + " " + ShellQuote(dataFile)));
    EXPECT_EQ(ToHex(ours), ToHex(ReadFile(theirs)));
    // Both verify through the token, and OpenSSL's under our file reader too.
    EXPECT_EQ(Verify(data, Pub("rsa"), ours, c.tag), SEC_SUCCESS) << PORT_GetError();
    Bytes sig = ReadFile(theirs);
    SECItem sigItem = ItemOf(sig);
    PRFileDesc* fd = PR_Open(dataFile.c_str(), PR_RDONLY, 0);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(SEC_VerifyFile(fd, Pub("rsa"), &sigItem, c.tag, nullptr), SEC_SUCCESS) << PORT_GetError();
    // Closed and opened again because verification has read to the end, while the signer has to
    // start at the first byte.
    PR_Close(fd);
    // The file signer reads in pieces and gives the same signature.
    fd = PR_Open(dataFile.c_str(), PR_RDONLY, 0);
    ASSERT_NE(fd, nullptr);
    SECItem fileSig{};
    EXPECT_EQ(SEC_SignFile(&fileSig, fd, priv, c.tag), SEC_SUCCESS);
    PR_Close(fd);
    EXPECT_EQ(ToHex(ItemBytes(fileSig)), ToHex(ours));
    SECITEM_FreeItem(&fileSig, PR_FALSE);
  }
  // OpenSSL has no MD2 to sign with, so there is no signature to compare against. Instead OpenSSL
  // undoes the RSA operation and the padding with the public key, and what is left must be the
  // prefix followed by the raw MD2 digest.
  const Bytes md2 = Sign(data, priv, OIDTAG_PKCS1_MD2_WITH_RSA_ENCRYPTION);
  ASSERT_EQ(md2.size(), 128u);
  const std::string sigFile = File("sig.md2", md2), recovered = dir_.File("rec.md2");
  ASSERT_TRUE(Ok("openssl pkeyutl -verifyrecover -pubin -inkey " + ShellQuote(Keys().Pub("rsa")) + " -in " +
                 ShellQuote(sigFile) + " -out " + ShellQuote(recovered)));
  EXPECT_EQ(ToHex(ReadFile(recovered)), std::string(kMd2Info) + ToHex(Digest(SEC_HASH_MD2, data)));
  EXPECT_EQ(Verify(data, Pub("rsa"), md2, OIDTAG_PKCS1_MD2_WITH_RSA_ENCRYPTION), SEC_SUCCESS);
}

// SEC_DerSignData with tag 0 and an RSA key: SHA-1 with RSA, a bit string
// of 8 x the modulus length, and a signature OpenSSL accepts.
TEST_F(SignaturesTest, DerSignedDataByKeyType) {
  SECKEYPrivateKey* priv = Priv("rsa");
  ASSERT_NE(priv, nullptr);
  const Bytes data = FromHex("3006020101020102");  // any DER to be signed
  PLArenaPool* arena = PORT_NewArena(2048);
  SECItem der{};
  // Tag 0 asks the library to pick the algorithm from the key type; the checks below show which
  // one it picked, both in OpenSSL's dump and in the decoded structure.
  ASSERT_EQ(SEC_DerSignData(arena, &der, data.data(), static_cast<int>(data.size()), priv, static_cast<SECOidTag>(0)),
            SEC_SUCCESS);
  const std::string derFile = File("signed.der", ItemBytes(der));
  std::string dump;
  ASSERT_TRUE(Ok("openssl asn1parse -inform DER -in " + ShellQuote(derFile), &dump));
  EXPECT_NE(dump.find("sha1WithRSAEncryption"), std::string::npos) << dump;
  EXPECT_NE(dump.find("BIT STRING"), std::string::npos) << dump;
  CERTSignedData sd{};
  ASSERT_EQ(SEC_ASN1DecodeItem(arena, &sd, CERT_SignedDataTemplate, &der), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(sd.data), data);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&sd.signatureAlgorithm), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION);
  // The length of a decoded BIT STRING is in bits: 128 signature bytes give 1024. The next line
  // divides by 8 again to copy the bytes.
  EXPECT_EQ(sd.signature.len, 8u * 128u);
  const std::string sigFile = File("signed.sig", Bytes(sd.signature.data, sd.signature.data + sd.signature.len / 8));
  EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(Keys().Pub("rsa")) + " -signature " + ShellQuote(sigFile) +
                 " " + ShellQuote(File("tbs", data))));
  // A key type with no default signature.
  SECKEYPrivateKey dh{};
  // The record has no slot or object behind it, so the call must fail on the key type alone. The 8
  // passed as length is the size of data.
  dh.keyType = dhKey;
  SECItem none{};
  EXPECT_EQ(SEC_DerSignData(arena, &none, data.data(), 8, &dh, static_cast<SECOidTag>(0)), SEC_FAILURE);
  // The encoded item and the fields of sd are tied to this arena, so it goes only after the last
  // of them has been read.
  PORT_FreeArena(arena, PR_FALSE);
}

// DSA: our tag-120 signatures are DER that OpenSSL accepts; OpenSSL's pass
// here; the raw 40-byte form of the card tags round-trips and is held to
// its length.
TEST_F(SignaturesTest, DsaBothForms) {
  SECKEYPrivateKey* priv = Priv("dsa");
  ASSERT_NE(priv, nullptr) << PORT_GetError();
  SECKEYPublicKey* pub = Pub("dsa");
  const Bytes data = BytesOf("a DSA-signed message");
  const std::string dataFile = File("dsa.data", data);

  // DSA takes a fresh random number for each signature, so two signatures over the same data
  // differ and cannot be compared byte for byte as the RSA ones are. Each side verifies the
  // other's instead.
  const Bytes der = Sign(data, priv, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST);
  ASSERT_FALSE(der.empty()) << PORT_GetError();
  // 0x30 is the DER tag of a SEQUENCE, here the one that wraps r and s. It tells this form apart
  // from the raw one, which has no framing.
  EXPECT_EQ(der[0], 0x30);
  EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(Keys().Pub("dsa")) + " -signature " +
                 ShellQuote(File("dsa.sig", der)) + " " + ShellQuote(dataFile)));
  EXPECT_EQ(Verify(data, pub, der, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST), SEC_SUCCESS);

  const std::string theirs = dir_.File("dsa.openssl.sig");
  ASSERT_TRUE(Ok("openssl dgst -sha1 -sign " + ShellQuote(Keys().Pem("dsa")) + " -out " + ShellQuote(theirs) + " " +
                 ShellQuote(dataFile)));
  const Bytes theirDer = ReadFile(theirs);
  EXPECT_EQ(Verify(data, pub, theirDer, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST), SEC_SUCCESS) << PORT_GetError();
  // The signature is well formed and only the message is wrong, so the refusal must come from the
  // DSA computation and be reported as a bad signature.
  EXPECT_EQ(Verify(BytesOf("another message"), pub, theirDer, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);

  // The raw form is r followed by s, 20 bytes each for the 160-bit q, with no tags or lengths.
  const Bytes raw = Sign(data, priv, OIDTAG_MISSI_DSS);
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(Verify(data, pub, raw, OIDTAG_MISSI_DSS), SEC_SUCCESS);
  Bytes copy = theirDer;
  SECItem theirItem = ItemOf(copy);
  // Turns OpenSSL's DER signature into the fixed-width form, so that the raw verification path is
  // tried on a signature our token did not make. The result is allocated with its item, so it is
  // freed with PR_TRUE once the bytes are copied.
  SECItem* theirRaw = DSAU_DecodeDerSig(&theirItem);
  ASSERT_NE(theirRaw, nullptr);
  const Bytes theirRawBytes = ItemBytes(*theirRaw);
  SECITEM_FreeItem(theirRaw, PR_TRUE);
  EXPECT_EQ(Verify(data, pub, theirRawBytes, OIDTAG_MISSI_DSS), SEC_SUCCESS);
  // 41 bytes whose first 40 are a valid signature: a verifier that read only what it needs would
  // accept it, so this pins the exact length check.
  Bytes longer = theirRawBytes;
  longer.push_back(0);
  PORT_SetError(0);
  EXPECT_EQ(Verify(data, pub, longer, OIDTAG_MISSI_DSS), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
  // The DER form is not taken where the raw one is expected, nor the
  // reverse.
  EXPECT_EQ(Verify(data, pub, theirDer, OIDTAG_MISSI_DSS), SEC_FAILURE);
  EXPECT_EQ(Verify(data, pub, theirRawBytes, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST), SEC_FAILURE);
}

// Data a key does not sign or check (a DSA digest of another length than 20
// bytes, more than an RSA key's padding leaves) is bad data for the
// callers of PK11_Sign and PK11_Verify, as the token's CKR_DATA_LEN_RANGE
// maps (signing gave SECERR_IO, a DSA check SECERR_BAD_SIGNATURE).
TEST_F(SignaturesTest, DataOfAnotherLengthIsBadData) {
  SECKEYPrivateKey* dsa = Priv("dsa");
  SECKEYPrivateKey* rsa = Priv("rsa");
  ASSERT_TRUE(dsa != nullptr && rsa != nullptr) << PORT_GetError();
  SECKEYPublicKey* dsaPub = Pub("dsa");
  Bytes digest(20, 0x5a), dsaSig(40), rsaSig(128);
  SECItem d = ItemOf(digest), ds = ItemOf(dsaSig), rs = ItemOf(rsaSig);
  // The baseline. A 20-byte digest signs and verifies, so the failures in the rows can be put down
  // to the length alone. It also fills ds with a real signature for the rows that verify.
  ASSERT_EQ(PK11_Sign(dsa, &ds, &d), SEC_SUCCESS);
  ASSERT_EQ(PK11_Verify(dsaPub, &ds, &d, nullptr), SEC_SUCCESS);
  // The lengths sit right at the limits. DSA wants exactly 20 bytes, so 19 and 21 are tried. PKCS
  // #1 v1.5 needs at least 11 bytes of padding, so a 128-byte modulus takes up to 117 and 118 is
  // the first length that does not fit.
  const struct {
    const char* what;
    SECKEYPrivateKey* signer;  // else checked by the DSA public key
    size_t len;
  } rows[] = {
      {"a DSA digest a byte short", dsa, 19},
      {"a DSA digest a byte long", dsa, 21},
      {"more than RSA padding leaves", rsa, 118},
      {"a DSA digest a byte short, checked", nullptr, 19},
      {"a DSA digest a byte long, checked", nullptr, 21},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes data(row.len, 0x5a);
    SECItem item = ItemOf(data);
    PORT_SetError(0);
    if (row.signer != nullptr) {
      // The output buffer has to suit the signer, 40 bytes for DSA and 128 for RSA; otherwise a
      // short buffer could be the cause of the failure instead of the data.
      SECItem& sig = row.signer == dsa ? ds : rs;
      EXPECT_EQ(PK11_Sign(row.signer, &sig, &item), SEC_FAILURE);
    } else {
      EXPECT_EQ(PK11_Verify(dsaPub, &ds, &item, nullptr), SEC_FAILURE);
    }
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  }
}

// Who may sign what, and the order of the calls.
TEST_F(SignaturesTest, ContextRules) {
  SECKEYPrivateKey* rsa = Priv("rsa");
  SECKEYPrivateKey* dsa = Priv("dsa");
  ASSERT_TRUE(rsa != nullptr && dsa != nullptr);
  struct Case {
    SECOidTag tag;
    SECKEYPrivateKey* key;
    int error;  // 0: a context is made
  };
  // Two kinds of refusal are kept apart. A tag that gives no usable hash for signing ends in
  // SECERR_INVALID_ARGS even though the key is the right type; a usable tag with a key of the
  // other type ends in SECERR_INVALID_ALGORITHM. Verification differs for
  // OIDTAG_PKCS1_RSA_ENCRYPTION: RsaForgeriesAreRefused shows it accepted there, because a
  // signature names its hash in the DigestInfo.
  const Case cases[] = {
      {OIDTAG_PKCS1_MD4_WITH_RSA_ENCRYPTION, rsa, SECERR_INVALID_ARGS},
      {OIDTAG_PKCS1_RSA_ENCRYPTION, rsa, SECERR_INVALID_ARGS},
      {OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, dsa, SECERR_INVALID_ALGORITHM},
      {OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST, rsa, SECERR_INVALID_ALGORITHM},
      {OIDTAG_MISSI_DSS, rsa, SECERR_INVALID_ALGORITHM},
      {OIDTAG_MISSI_DSS, dsa, 0},
      {OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST, dsa, 0},
      {OIDTAG_ISO_SHA_WITH_RSA_SIGNATURE, rsa, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    PORT_SetError(0);
    SGNContext* cx = SGN_NewContext(c.tag, c.key);
    EXPECT_EQ(cx != nullptr, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
    // Reached for the refused rows as well, with cx null, so destroying has to accept null.
    SGN_DestroyContext(cx, PR_TRUE);
  }
  SGNContext* cx = SGN_NewContext(OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, rsa);
  ASSERT_NE(cx, nullptr);
  const unsigned char byte = 1;
  SECItem result{};
  // Nothing has been begun on this context yet, so both feeding it and finishing it must be
  // refused.
  PORT_SetError(0);
  EXPECT_EQ(SGN_Update(cx, &byte, 1), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  PORT_SetError(0);
  EXPECT_EQ(SGN_End(cx, &result), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  // A failed end must leave the result alone. If it allocated something here, the later successful
  // call would overwrite the pointer and lose it.
  EXPECT_EQ(result.data, nullptr);
  // Begin discards what was fed before.
  ASSERT_EQ(SGN_Begin(cx), SEC_SUCCESS);
  // If the second begin did not reset the hash, the signature would cover "junktext" and differ
  // from the one over "text" that it is compared with.
  ASSERT_EQ(SGN_Update(cx, reinterpret_cast<const unsigned char*>("junk"), 4), SEC_SUCCESS);
  ASSERT_EQ(SGN_Begin(cx), SEC_SUCCESS);
  ASSERT_EQ(SGN_Update(cx, reinterpret_cast<const unsigned char*>("text"), 4), SEC_SUCCESS);
  ASSERT_EQ(SGN_End(cx, &result), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(result), Sign(BytesOf("text"), rsa, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION));
  SECITEM_FreeItem(&result, PR_FALSE);
  SGN_DestroyContext(cx, PR_TRUE);
  // A ready digest signs to the same bytes.
  Bytes digest = Digest(SEC_HASH_SHA1, BytesOf("text"));
  SECItem d = ItemOf(digest);
  // Takes the tag of the hash, not of the signature. The caller passes the bare 20 bytes, so for
  // the signatures to match the function has to build the DigestInfo around them itself.
  ASSERT_EQ(SGN_Digest(rsa, OIDTAG_SHA1, &result, &d), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(result), Sign(BytesOf("text"), rsa, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION));
  SECITEM_FreeItem(&result, PR_FALSE);
  // A file that cannot be read.
  PRFileDesc* fd = PR_Open(dir_.path().c_str(), PR_RDONLY, 0);
  // The path is a directory: opening it for reading works and reading from it fails, so the error
  // arises inside SEC_SignFile, after hashing has been set up.
  ASSERT_NE(fd, nullptr);
  PORT_SetError(0);
  EXPECT_EQ(SEC_SignFile(&result, fd, rsa, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_IO);
  PR_Close(fd);
}

// Big-endian helpers over the oracle's numbers for the e = 3 forgery.
int Compare(Bytes a, Bytes b) {
  // Compares unsigned big-endian numbers of any width. Leading zeros are stripped first, after
  // which the longer number is the larger and equal lengths compare byte by byte: 00 01 00 becomes
  // 01 00, which is 256 and greater than FF. The arguments are taken by value because they get
  // trimmed.
  auto strip = [](Bytes& x) { x.erase(x.begin(), std::find_if(x.begin(), x.end(), [](uint8_t c) { return c; })); };
  strip(a);
  strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a == b ? 0 : 1);
}
// The smallest s with s^3 >= x.
Bytes CubeRootUp(const Bytes& x) {
  // Binary search that keeps lo^3 < x <= hi^3, for x above zero. The first hi is a 1 followed by
  // n/3 + 1 zero bytes, whose cube is beyond any n-byte number: for n = 256 it is 2^688, and the
  // cube is 2^2064 against a limit of 2^2048.
  Bytes lo{0}, hi(x.size() / 3 + 2, 0);
  hi[0] = 1;
  // Stops when lo + 1 equals hi, at which point hi is the smallest number that still satisfies the
  // condition. For x = 20 the search starts at 0 and 256, halves hi down to 4, then tries 2 (8 is
  // too small) and 3 (27 is enough), and returns 3.
  while (Compare(oracle::Add(lo, Bytes{1}), hi) < 0) {
    // While the loop runs, the bounds are at least 2 apart, so the rounded-down middle lies
    // strictly between them and the range shrinks each time.
    Bytes sum = oracle::Add(lo, hi), mid, rem;
    oracle::DivMod(sum, Bytes{2}, &mid, &rem);
    if (Compare(oracle::Mul(oracle::Mul(mid, mid), mid), x) >= 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// Strict RSA verification: each block that is not exactly the DER
// DigestInfo of the named hash fails with -8182, however it was made.
TEST_F(SignaturesTest, RsaForgeriesAreRefused) {
  const Bytes data = BytesOf("pay the bearer");
  const Bytes sha1 = Digest(SEC_HASH_SHA1, data), md5 = Digest(SEC_HASH_MD5, data);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A signature over an arbitrary block, by the private key: PKCS #1 type 1
  // padding written here, the raw private-key operation by OpenSSL.
  auto signBlock = [&](const std::string& key, const Bytes& block) {
    // Always builds 128 bytes, so it suits only the 1024-bit key. For the 35-byte SHA-1 DigestInfo
    // that is 00 01, then 128 - 3 - 35 = 90 bytes of FF, a 00 and the 35 bytes. The block must
    // leave room for the three fixed bytes, or the subtraction would wrap around.
    Bytes padded{0, 1};
    padded.insert(padded.end(), 128 - 3 - block.size(), 0xff);
    padded.push_back(0);
    padded.insert(padded.end(), block.begin(), block.end());
    const std::string in = File("block", padded), out = dir_.File("block.sig");
    // Decryption without padding is the bare private-key operation, so OpenSSL signs the block as
    // it stands and checks nothing in it. This is how malformed blocks get a mathematically valid
    // signature.
    EXPECT_TRUE(Ok("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + ShellQuote(Keys().Pem(key)) +
                   " -in " + ShellQuote(in) + " -out " + ShellQuote(out)));
    return ReadFile(out);
  };
  const Bytes goodInfo = concat({FromHex(kSha1Info), sha1});
  const Bytes good = signBlock("rsa", goodInfo);
  struct Case {
    const char* name;
    Bytes signature;
    SECOidTag tag;
    int error;  // 0: verifies
  };
  // A leading zero leaves the number unchanged but makes the signature 129 bytes, so only a check
  // of the length itself can refuse it.
  Bytes longer = concat({Bytes{0}, good});
  // Apart from the last two rows each signature is a true private-key result over a correctly
  // padded block, so the verdict depends on the DigestInfo inside. The error also tells how far
  // checking came: a hash that is not supported gives SECERR_INVALID_ALGORITHM, an oversized
  // digest SECERR_OUTPUT_LEN, and the other refusals SECERR_BAD_SIGNATURE. The MD4 row carries the
  // MD5 digest as filler, which has the same 16 bytes of length.
  const Case cases[] = {
      {"SHA-1 DigestInfo under SHA-1 with RSA", good, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, 0},
      {"SHA-1 DigestInfo under ISO SHA with RSA", good, OIDTAG_ISO_SHA_WITH_RSA_SIGNATURE, 0},
      {"SHA-1 DigestInfo under a tag naming no hash", good, OIDTAG_PKCS1_RSA_ENCRYPTION, 0},
      {"SHA-1 DigestInfo under MD5 with RSA", good, OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"MD5 DigestInfo under SHA-1 with RSA", signBlock("rsa", concat({FromHex(kMd5Info), md5})),
       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"MD5 DigestInfo under MD5 with RSA", signBlock("rsa", concat({FromHex(kMd5Info), md5})),
       OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION, 0},
      {"DigestInfo without NULL parameters",
       signBlock("rsa", concat({FromHex("301f300706052b0e03021a0414"), sha1})), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION,
       SECERR_BAD_SIGNATURE},
      {"bytes after the DigestInfo", signBlock("rsa", concat({goodInfo, FromHex("0001")})),
       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"bytes after the DigestInfo, no hash named", signBlock("rsa", concat({goodInfo, FromHex("00")})),
       OIDTAG_PKCS1_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"a digest one byte short", signBlock("rsa", concat({FromHex("3020300906052b0e03021a05000413"),
                                                           Bytes(sha1.begin(), sha1.end() - 1)})),
       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"the DigestInfo in BER (long-form length)",
       signBlock("rsa", concat({FromHex("308121300906052b0e03021a05000414"), sha1})),
       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"an MD4 DigestInfo, no hash named",
       signBlock("rsa", concat({FromHex("3020300c06082a864886f70d020405000410"), md5})), OIDTAG_PKCS1_RSA_ENCRYPTION,
       SECERR_INVALID_ALGORITHM},
      {"MD5 DigestInfo under MD4 with RSA", signBlock("rsa", concat({FromHex(kMd5Info), md5})),
       OIDTAG_PKCS1_MD4_WITH_RSA_ENCRYPTION, SECERR_INVALID_ALGORITHM},
      {"a 64-byte digest", signBlock("rsa", concat({FromHex("304d300906052b0e03021a05000440"), Bytes(64, 7)})),
       OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_OUTPUT_LEN},
      {"not a DigestInfo", signBlock("rsa", sha1), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"a signature longer than the modulus", longer, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
      {"an empty signature", Bytes{}, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, SECERR_BAD_SIGNATURE},
  };
  SECKEYPublicKey* pub = Pub("rsa");
  ASSERT_NE(pub, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PORT_SetError(0);
    // Hashing the data and checking the block happen together here; the second half of the loop
    // repeats the row with the digest handed in, so both entry points are held to the same result
    // and the same error.
    EXPECT_EQ(Verify(data, pub, c.signature, c.tag), c.error == 0 ? SEC_SUCCESS : SEC_FAILURE);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
    // The same decision for a ready digest of the hash the case is about.
    Bytes sig = c.signature;
    SECItem sigItem = ItemOf(sig);
    Bytes digest = c.tag == OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION ? md5 : sha1;
    // Chooses the digest by looking for "MD" in the name of the row, which among the rows with
    // this tag matches only the MD4 one. Rewording a name can therefore change what is tested.
    if (c.tag == OIDTAG_PKCS1_RSA_ENCRYPTION && std::string(c.name).find("MD") != std::string::npos) digest = md5;
    SECItem d = ItemOf(digest);
    PORT_SetError(0);
    EXPECT_EQ(VFY_VerifyDigest(&d, pub, &sigItem, c.tag, nullptr), c.error == 0 ? SEC_SUCCESS : SEC_FAILURE);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
  }
  // The right signature over other data.
  PORT_SetError(0);
  // The signature is valid for data and its block is perfectly formed, so this failure can come
  // only from comparing the digest.
  EXPECT_EQ(Verify(BytesOf("pay the bearer twice"), pub, good, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);

  // The e = 3 forgery, made without the private key: the cube root of
  // 00 01 FF..FF 00 DigestInfo followed by garbage. A verifier that reads
  // only a DigestInfo's worth of the block would accept it.
  SECKEYPublicKey* pub3 = Pub("rsa3");
  ASSERT_NE(pub3, nullptr);
  // The forgery relies on an exponent of exactly 3; with a larger one the cube below would not be
  // what a verifier computes.
  ASSERT_EQ(ToHex(ItemBytes(pub3->u.rsa.publicExponent)), "03");
  // 11 bytes of shortened padding and 35 of DigestInfo take the first 46 bytes, leaving 210 bytes
  // free at the end. Rounding the cube root up overshoots by less than about 3s^2, here some 170
  // bytes long, so the error stays inside the free part and the first 46 bytes are not touched.
  Bytes target = concat({FromHex("0001ffffffffffffffff00"), goodInfo});
  target.resize(256, 0);
  const Bytes forged = CubeRootUp(target);
  const Bytes cube = oracle::Mul(oracle::Mul(forged, forged), forged);
  // The cube starts with 00 01 when written out in 256 bytes, so it is below the 2048-bit modulus.
  // Nothing is reduced, and an ordinary integer cube is what the public key operation returns.
  ASSERT_LE(cube.size(), 256u);
  // Brings the product to the full 256 bytes with zeros in front, so that its bytes line up with
  // those of target.
  const Bytes block = concat({Bytes(256 - cube.size(), 0), cube});
  // Confirms by plain arithmetic that the first 11 + 35 = 46 bytes came out as intended; without
  // this, the refusals below might only mean that the forgery was badly made.
  ASSERT_TRUE(std::equal(target.begin(), target.begin() + 11 + static_cast<long>(goodInfo.size()), block.begin()));
  // Padded to the length of the modulus, so that the signature cannot be refused for being short.
  Bytes padded = concat({Bytes(256 - forged.size(), 0), forged});
  std::string recovered;
  // Lets OpenSSL apply the real public key without looking at the padding, as independent evidence
  // that the forged number opens to the intended block.
  ASSERT_TRUE(Ok("openssl pkeyutl -verifyrecover -pkeyopt rsa_padding_mode:none -pubin -inkey " +
                 ShellQuote(Keys().Pub("rsa3")) + " -in " + ShellQuote(File("forged", padded)) + " | od -An -tx1",
                 &recovered));
  // od puts spaces and line breaks between the bytes; they are removed so that the text can be
  // compared with ToHex output.
  recovered.erase(std::remove_if(recovered.begin(), recovered.end(), [](char c) { return c == ' ' || c == '\n'; }),
                  recovered.end());
  // rfind with position 0 can match only at the very start, so this tests for a prefix. The
  // garbage after it is not compared.
  EXPECT_EQ(recovered.rfind("0001ffffffffffffffff00" + ToHex(goodInfo), 0), 0u) << recovered;
  // Both with the hash named by the tag and with the hash taken from the DigestInfo, since the
  // second way has less to hold the block against.
  for (const SECOidTag tag : {OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, OIDTAG_PKCS1_RSA_ENCRYPTION}) {
    PORT_SetError(0);
    EXPECT_EQ(Verify(data, pub3, padded, tag), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_SIGNATURE);
  }
}

// The token-backed hash objects give the raw objects' digests (and
// OpenSSL's) over random inputs fed in random pieces, also from a clone
// taken midway, and check the output capacity.
TEST_F(SignaturesTest, TokenHashObjectsMatchTheRawOnes) {
  // A fixed seed gives the same sizes, bytes and pieces on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(57);
  // Indexed by hash type. The first entry only fills position 0, as the loop begins at
  // SEC_HASH_MD2.
  const char* const names[] = {"", "md2", "md5", "sha1"};
  for (int type = SEC_HASH_MD2; type <= SEC_HASH_SHA1; ++type) {
    SCOPED_TRACE(names[type]);
    const SECHashObject& token = SECHashObjects[type];
    const SECHashObject& raw = SECRawHashObjects[type];
    EXPECT_EQ(token.length, raw.length);
    for (int round = 0; round < 6; ++round) {
      // Between 0 and 4999 bytes. With no data the loop below does not run, so the digest is that
      // of empty input and no clone is taken.
      Bytes data(rng() % 5000);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      void* cx = token.create();
      ASSERT_NE(cx, nullptr) << PORT_GetError();
      token.begin(cx);
      void* clone = nullptr;
      size_t at = 0, cloneAt = data.size() / 2;
      while (at < data.size()) {
        // A piece has 0 to 299 bytes, so empty updates occur too and must change nothing. The min
        // keeps the last piece inside the data.
        const size_t n = std::min<size_t>(data.size() - at, rng() % 300);
        token.update(cx, data.data() + at, static_cast<unsigned>(n));
        at += n;
        // The clone is taken at the first piece boundary at or past the middle, and cloneAt moves
        // to that boundary. With 1000 bytes and a boundary at 620, the clone has seen 620 bytes
        // and is later fed the other 380.
        if (clone == nullptr && at >= cloneAt) {
          clone = token.clone(cx);
          ASSERT_NE(clone, nullptr);
          cloneAt = at;
        }
      }
      Bytes out(32);
      unsigned len = 0;
      ASSERT_EQ(token.end(cx, out.data(), &len, 32), SEC_SUCCESS);
      out.resize(len);
      EXPECT_EQ(ToHex(out), ToHex(Digest(static_cast<SECHashType>(type), data)));
      if (clone != nullptr) {
        Bytes again(32);
        // The original context has already been finished by now, so a correct digest from the
        // clone shows that the two share no running state.
        token.update(clone, data.data() + cloneAt, static_cast<unsigned>(data.size() - cloneAt));
        ASSERT_EQ(token.end(clone, again.data(), &len, 32), SEC_SUCCESS);
        again.resize(len);
        EXPECT_EQ(again, out);
        token.destroy(clone, PR_TRUE);
      }
      // Once per hash is enough against OpenSSL, as each check starts a process; the other rounds
      // rely on the raw objects.
      if (round == 0 && type != SEC_HASH_MD2) {  // OpenSSL no longer has MD2
        std::string dgst;
        ASSERT_TRUE(Ok(std::string("openssl dgst -") + names[type] + " -r " +
                           ShellQuote(File("hashed", data)),
                       &dgst));
        // With -r the line starts with the digest in hex, two characters for each byte: 32 for MD5
        // and 40 for SHA-1. The file name after it is cut off.
        EXPECT_EQ(dgst.substr(0, 2 * raw.length), ToHex(out));
      }
      if (round == 0) {
        // A short output buffer.
        token.begin(cx);
        PORT_SetError(0);
        // One byte less than the digest needs, on a context begun again after it was finished. The
        // end must refuse it and not cut the digest short.
        EXPECT_EQ(token.end(cx, out.data(), &len, token.length - 1), SEC_FAILURE);
        EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
      }
      token.destroy(cx, PR_TRUE);
    }
  }
}

// Keys recorded in the key database, by their public value (leading zero
// bytes dropped).
std::vector<std::string> KeyDbIndexes(KeyDbHandle* db) {
  // The callback is a lambda without captures, so that it converts to the plain function pointer
  // the traversal takes; the result vector therefore travels through the untyped argument.
  // Returning SEC_SUCCESS lets the traversal go on to the next record.
  std::vector<std::string> out;
  SECKEY_TraverseKeys(
      db,
      [](DBT* key, DBT*, void* arg) {
        const auto* p = static_cast<const uint8_t*>(key->data);
        Bytes b(p, p + key->size);
        b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; }));
        static_cast<std::vector<std::string>*>(arg)->push_back(ToHex(b));
        return SEC_SUCCESS;
      },
      &out);
  return out;
}

// Trims exactly as KeyDbIndexes does, so that values from the two sources compare equal. A DER
// INTEGER gets a zero byte in front when its top bit is set, and that byte may be present on one
// side only.
std::string Unsigned(const SECItem& item) {
  Bytes b = ItemBytes(item);
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](uint8_t c) { return c != 0; }));
  return ToHex(b);
}

// PrivateKeyInfo import: RSA and DSA keys land in the key database under
// their public values and sign what OpenSSL verifies; malformed or
// unsupported input gives -1 and leaves no object behind.
TEST_F(SignaturesTest, PlainPrivateKeyInfoImport) {
  SECKEYPrivateKey* rsa = Priv("rsa");
  SECKEYPrivateKey* dsa = Priv("dsa");
  ASSERT_TRUE(rsa != nullptr && dsa != nullptr) << PORT_GetError();
  EXPECT_EQ(rsa->keyType, rsaKey);
  EXPECT_EQ(dsa->keyType, dsaKey);
  // Read after both imports, so the list must hold the RSA modulus and the DSA y.
  const std::vector<std::string> indexes = KeyDbIndexes(db_);
  for (const char* k : {"rsa", "dsa"}) {
    SECKEYPublicKey* pub = Pub(k);
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), Unsigned(PublicValue(pub))), indexes.end()) << k;
  }
  const Bytes data = BytesOf("imported and used");
  EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(Keys().Pub("dsa")) + " -signature " +
                 ShellQuote(File("imported.sig", Sign(data, dsa, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST))) + " " +
                 ShellQuote(File("imported.data", data))));

  // Refusals.
  std::string ec;
  ASSERT_TRUE(Ok("cd " + ShellQuote(dir_.path()) +
                     " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
                     " && openssl pkcs8 -topk8 -nocrypt -outform DER -in ec.pem -out ec.p8",
                 &ec))
      << ec;
  const Bytes rsaP8 = ReadFile(Keys().P8("rsa")), dsaP8 = ReadFile(Keys().P8("dsa"));
  Bytes badInner = rsaP8;
  // The RSAPrivateKey's own SEQUENCE tag, inside the OCTET STRING.
  const size_t inner = 26;
  // In DER the key begins after 4 bytes of outer SEQUENCE header, 3 of version, 15 of algorithm
  // identifier and 4 of OCTET STRING header: 4 + 3 + 15 + 4 = 26. The check guards that sum, which
  // would change with a much smaller key whose lengths take fewer bytes.
  ASSERT_EQ(badInner[inner], 0x30);
  // Changes the SEQUENCE tag to that of a SET. The outer PrivateKeyInfo still decodes, so the
  // failure comes later, when the import opens the key inside.
  badInner[inner] = 0x31;
  SECKEYPublicKey* dsaPub = Pub("dsa");
  SECItem dsaValue = PublicValue(dsaPub);
  // An item with no bytes, tried next to a null pointer because these are two separate ways of
  // giving no public value.
  SECItem emptyValue{};
  struct Case {
    const char* name;
    Bytes der;
    SECItem* publicValue;
    int error;  // 0: any
  };
  // The rows fail at different depths: in the outer decode, on the inner key, on the algorithm, on
  // the missing public value, and on a key that is already stored. Where the code is left open,
  // some error must still be set.
  const Case cases[] = {
      {"garbage", BytesOf("not a key at all"), &dsaValue, 0},
      {"truncated", Bytes(rsaP8.begin(), rsaP8.begin() + static_cast<long>(rsaP8.size() / 2)), nullptr, 0},
      {"an RSAPrivateKey that does not decode", badInner, nullptr, 0},
      {"an EC key", ReadFile(dir_.File("ec.p8")), nullptr, 0},
      {"DSA without its public value", dsaP8, nullptr, 0},
      {"DSA with an empty public value", dsaP8, &emptyValue, 0},
      // Imported above: nothing is wrong with the token or its file.
      {"the RSA key again", rsaP8, nullptr, SECERR_ALREADY_IN_DATABASE},
      {"the DSA key again", dsaP8, &dsaValue, SECERR_ALREADY_IN_DATABASE},
  };
  // Both counts are taken after the good imports, so they include the two keys, and any change by
  // the end is something a refused row left or removed.
  const int before = CountPrivateKeys(slot_);
  const size_t records = KeyDbIndexes(db_).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PORT_SetError(0);
    EXPECT_EQ(ImportP8(slot_, c.der, c.publicValue), SEC_FAILURE);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    } else {
      // The error was set to 0 just before the call, so a failure that forgets to set a reason is
      // caught here.
      EXPECT_NE(PORT_GetError(), 0);
    }
  }
  EXPECT_EQ(CountPrivateKeys(slot_), before);
  EXPECT_EQ(KeyDbIndexes(db_).size(), records);
  EXPECT_EQ(PK11_ExportPrivateKeyInfo(nullptr, nullptr), nullptr);
}

// Replaces EmptyPassword once there are two tokens: the internal slot keeps its empty PIN and the
// SoftHSM2 one gets the user PIN given to InitToken. As there, null on a retry ends the login.
char* SoftHsmPassword(PK11SlotInfo* slot, PRBool retry, void*) {
  if (retry) return nullptr;
  const char* pin = slot->internal ? "" : "1234";
  // One byte more than the PIN, already zeroed, so the copy below needs no terminator of its own.
  char* out = static_cast<char*>(PORT_ZAlloc(std::strlen(pin) + 1));
  std::memcpy(out, pin, std::strlen(pin));
  return out;
}

// SoftHSM2 added for SHA-1 and MD5 runs the token hash objects (closing
// its sessions breaks a running hash), and takes PKCS #8 keys that then
// sign what OpenSSL verifies.
TEST_F(SignaturesTest, SoftHsmHashesAndImports) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
  SoftHsm hsm;
  ASSERT_TRUE(hsm.InitToken("Signer", "1234", "5678"));
  constexpr unsigned long kSha1Md5 = 0x100 | 0x200;
  // The flags make this module the one chosen for the two hashes, which the loop below checks.
  // PrivateKeysWrappedAndMoved adds the same module with 0 and asks for no such preference.
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM2", SoftHsm::ModulePath().c_str(), kSha1Md5, 0), SEC_SUCCESS);
  PK11SlotInfo* hsmSlot = PK11_FindSlotByName("Signer");
  ASSERT_NE(hsmSlot, nullptr);
  PK11_SetPasswordFunc(SoftHsmPassword);
  ASSERT_EQ(PK11_Authenticate(hsmSlot, PR_TRUE, nullptr), SEC_SUCCESS);

  const Bytes data = BytesOf(std::string(10000, 'q'));
  for (int type : {SEC_HASH_MD5, SEC_HASH_SHA1}) {
    SCOPED_TRACE(type);
    PK11SlotInfo* best = PK11_GetBestSlot(type == SEC_HASH_MD5 ? CKM_MD5 : CKM_SHA_1, nullptr);
    // Without this check the digests could come from the internal token and the test would still
    // pass. PK11_GetBestSlot hands out a reference, which is released right after.
    EXPECT_EQ(best, hsmSlot);
    if (best != nullptr) PK11_FreeSlot(best);
    const SECHashObject& h = SECHashObjects[type];
    void* cx = h.create();
    ASSERT_NE(cx, nullptr) << PORT_GetError();
    h.begin(cx);
    h.update(cx, data.data(), static_cast<unsigned>(data.size()));
    Bytes out(h.length);
    unsigned len = 0;
    ASSERT_EQ(h.end(cx, out.data(), &len, h.length), SEC_SUCCESS);
    EXPECT_EQ(out, Digest(static_cast<SECHashType>(type), data));
    h.destroy(cx, PR_TRUE);
  }
  SECKEYPublicKey* pub = Pub("rsa");
  SECItem value = PublicValue(pub);
  ASSERT_EQ(ImportP8(hsmSlot, ReadFile(Keys().P8("rsa")), &value), SEC_SUCCESS) << PORT_GetError();
  // A local owner rather than the fixture's vector, so that the record can be dropped before the
  // module list is shut down below.
  PrivPtr priv(FindPrivateKey(hsmSlot, value));
  ASSERT_NE(priv, nullptr);
  const Bytes sig = Sign(data, priv.get(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION);
  ASSERT_EQ(sig.size(), 128u) << PORT_GetError();
  EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(Keys().Pub("rsa")) + " -signature " +
                 ShellQuote(File("hsm.sig", sig)) + " " + ShellQuote(File("hsm.data", data))));
  const int objects = CountPrivateKeys(hsmSlot);
  // Refused already by the decoder, so nothing reaches the token and its count stays as it was.
  EXPECT_EQ(ImportP8(hsmSlot, BytesOf("junk"), &value), SEC_FAILURE);
  EXPECT_EQ(CountPrivateKeys(hsmSlot), objects);

  // A running hash lives in a SoftHSM2 session: closing them all there
  // makes it fail rather than give a digest.
  void* cx = SECHashObjects[SEC_HASH_SHA1].create();
  ASSERT_NE(cx, nullptr);
  ASSERT_EQ(hsmSlot->cryptoki->C_CloseAllSessions(hsmSlot->slotID), CKR_OK);
  // The result of this update is not looked at: the lost session has to surface at the end call,
  // which must fail even if callers ignored the update.
  SECHashObjects[SEC_HASH_SHA1].update(cx, data.data(), 10);
  Bytes out(20);
  unsigned len = 0;
  EXPECT_EQ(SECHashObjects[SEC_HASH_SHA1].end(cx, out.data(), &len, 20), SEC_FAILURE);
  SECHashObjects[SEC_HASH_SHA1].destroy(cx, PR_TRUE);
  // Everything that refers to a slot goes before the shutdown: the key record, the slot reference
  // and the fixture's keys. The shutdown in turn comes before hsm leaves scope, so the module is
  // finished with while its token still exists.
  priv.reset();
  PK11_FreeSlot(hsmSlot);
  privs_.clear();
  pubs_.clear();
  SECMOD_Shutdown();
}

// What `openssl spkac` writes decodes and verifies, for RSA (MD5) and DSA
// (SHA-1) keys; another challenge, a flipped signature bit, a changed key
// or garbage give null.
TEST_F(SignaturesTest, SignedPublicKeyAndChallenge) {
  for (const char* k : {"rsa", "dsa"}) {
    SCOPED_TRACE(k);
    std::string out;
    ASSERT_TRUE(Ok("openssl spkac -key " + ShellQuote(Keys().Pem(k)) + " -challenge hello" +
                       (std::string(k) == "dsa" ? " -digest sha1" : ""),
                   &out))
        << out;
    // The text after this 6-character label is base64, possibly broken over several lines; label
    // and line ends are removed because only the encoded part is passed on.
    ASSERT_EQ(out.rfind("SPKAC=", 0), 0u) << out;
    std::string text = out.substr(6);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());

    CERTSubjectPublicKeyInfo* spki = SECKEY_ConvertAndDecodePublicKeyAndChallenge(text.c_str(), "hello", nullptr);
    ASSERT_NE(spki, nullptr) << PORT_GetError();
    // The key inside is the one that signed.
    const Bytes spkiDer = ReadFile(Keys().Spki(k));
    PLArenaPool* arena = PORT_NewArena(2048);
    SECItem encoded{};
    ASSERT_NE(SEC_ASN1EncodeItem(arena, &encoded, spki, CERT_SubjectPublicKeyInfoTemplate), nullptr);
    // The complete encoding must match, parameters and algorithm included, not only the key
    // numbers.
    EXPECT_EQ(ItemBytes(encoded), spkiDer);
    PORT_FreeArena(arena, PR_FALSE);
    SECKEY_DestroySubjectPublicKeyInfo(spki);
    // A null challenge means the challenge is not compared, while the signature is still checked.
    // An empty string is different: it is compared, and the cases below expect it to be refused.
    spki = SECKEY_ConvertAndDecodePublicKeyAndChallenge(text.c_str(), nullptr, nullptr);
    EXPECT_NE(spki, nullptr);
    SECKEY_DestroySubjectPublicKeyInfo(spki);

    unsigned len = 0;
    unsigned char* raw = ATOB_AsciiToData(text.c_str(), &len);
    ASSERT_NE(raw, nullptr);
    const Bytes der(raw, raw + len);
    PORT_Free(raw);
    auto encode = [](const Bytes& b) {
      char* t = BTOA_DataToAscii(b.data(), static_cast<unsigned>(b.size()));
      std::string r = t != nullptr ? t : "";
      PORT_Free(t);
      return r;
    };
    Bytes flippedSig = der;
    // Close to the end, so within the signature's value. Tags and lengths stay intact, and the
    // structure decodes up to the point where the signature is checked.
    flippedSig[flippedSig.size() - 5] ^= 0x04;
    // A byte of the public key inside the signed part.
    Bytes flippedKey = der;
    flippedKey[40] ^= 0x01;
    struct Case {
      const char* name;
      std::string text;
      const char* challenge;
    };
    // The damaged encodings and the empty text pass a null challenge, so their refusal cannot be
    // due to a challenge that does not match. The flipped ones keep the right challenge for the
    // same reason.
    const Case cases[] = {
        {"another challenge", text, "hellO"},
        {"a longer challenge", text, "hello!"},
        {"an empty challenge", text, ""},
        {"a flipped signature bit", encode(flippedSig), "hello"},
        {"a changed key", encode(flippedKey), "hello"},
        {"cut short", encode(Bytes(der.begin(), der.end() - 20)), nullptr},
        {"not DER", "aGVsbG8gd29ybGQ=", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SECKEY_ConvertAndDecodePublicKeyAndChallenge(c.text.c_str(), c.challenge, nullptr), nullptr);
    }
  }
  EXPECT_EQ(SECKEY_ConvertAndDecodePublicKeyAndChallenge(nullptr, "hello", nullptr), nullptr);
}

// A password in the BMPString form PKCS #12 PBE takes: big-endian UCS-2 with
// a terminating zero.
Bytes BmpPassword(const std::string& text) {
  // Each character becomes a zero byte and its own value, followed by two zero bytes: "s3" gives
  // 00 73 00 33 00 00. This holds for ASCII text, which is all the tests pass.
  Bytes out;
  for (char c : text) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Imports a DER EncryptedPrivateKeyInfo: 0 / -1.
SECStatus ImportEncrypted(PK11SlotInfo* slot, const Bytes& der, const Bytes& password, SECItem* publicValue) {
  // Works like ImportP8 with the password added. The password is passed on as raw bytes, so the
  // caller picks the form: the OpenSSL files need BmpPassword, while the older derivation test
  // uses the plain characters. The local copies must last until the import returns.
  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYEncryptedPrivateKeyInfo epki{};
  Bytes copy = der, pw = password;
  SECItem item = ItemOf(copy), pwItem = ItemOf(pw);
  SECStatus rv = SEC_ASN1DecodeItem(arena, &epki, SECKEY_EncryptedPrivateKeyInfoTemplate, &item);
  if (rv == SEC_SUCCESS) rv = PK11_ImportEncryptedPrivateKeyInfo(slot, &epki, &pwItem, nullptr, publicValue, nullptr);
  PORT_FreeArena(arena, PR_TRUE);
  return rv;
}

// OpenSSL's password-protected PKCS #8 files (triple DES, RC2, RC4) import
// into our token with the password; the key signs what OpenSSL verifies. A
// wrong password gives -1 and leaves nothing behind.
TEST_F(SignaturesTest, EncryptedPrivateKeyInfoImport) {
  SECKEYPublicKey* pub = Pub("rsa");
  SECItem value = PublicValue(pub);
  const Bytes data = BytesOf("signed after import");
  const std::string dataFile = File("enc.data", data);
  for (const char* alg : {"PBE-SHA1-3DES", "PBE-SHA1-RC2-40", "PBE-SHA1-RC4-128", "PBE-SHA1-RC4-40"}) {
    SCOPED_TRACE(alg);
    const std::string file = dir_.File(std::string(alg) + ".p8");
    std::string out;
    // The -v1 option selects the PKCS #12 password schemes, and the legacy provider is loaded next
    // to the default one because RC2 and RC4 live there.
    ASSERT_TRUE(Ok("openssl pkcs8 -topk8 -provider default -provider legacy -v1 " + std::string(alg) +
                       " -passout pass:s3cret -outform DER -in " + ShellQuote(Keys().Pem("rsa")) + " -out " +
                       ShellQuote(file),
                   &out))
        << out;
    const int before = CountPrivateKeys(slot_);
    PORT_SetError(0);
    // Differs from the right password in the case of one letter only. Decryption then yields
    // garbage, which must be recognised before any object is stored.
    EXPECT_EQ(ImportEncrypted(slot_, ReadFile(file), BmpPassword("s3creT"), &value), SEC_FAILURE);
    EXPECT_EQ(CountPrivateKeys(slot_), before);
    ASSERT_EQ(ImportEncrypted(slot_, ReadFile(file), BmpPassword("s3cret"), &value), SEC_SUCCESS) << PORT_GetError();
    PrivPtr priv(FindPrivateKey(slot_, value));
    ASSERT_NE(priv, nullptr);
    EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(Keys().Pub("rsa")) + " -signature " +
                   ShellQuote(File("enc.sig", Sign(data, priv.get(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION))) + " " +
                   ShellQuote(dataFile)));
    // Gone again, so that the next file can store the same key.
    ASSERT_EQ(PK11_DestroyTokenObject(slot_, priv->pkcs11ID), SEC_SUCCESS);
  }
  // The PKCS #12 v2 128-bit RC2 PBE has no cipher mapping: refused, with
  // nothing left behind.
  const std::string rc2 = dir_.File("rc2-128.p8");
  // The file is sound and the password below is the right one, so the refusal can only be about
  // the algorithm.
  ASSERT_TRUE(Ok("openssl pkcs8 -topk8 -provider default -provider legacy -v1 PBE-SHA1-RC2-128 -passout pass:s3cret "
                 "-outform DER -in " + ShellQuote(Keys().Pem("rsa")) + " -out " + ShellQuote(rc2)));
  const int before = CountPrivateKeys(slot_);
  EXPECT_EQ(ImportEncrypted(slot_, ReadFile(rc2), BmpPassword("s3cret"), &value), SEC_FAILURE);
  EXPECT_EQ(CountPrivateKeys(slot_), before);
}

// A readable, extractable RSA session key on the slot from OpenSSL's
// numbers (CKA_EXTRACTABLE as given).
SECKEYPrivateKey* RsaSessionKey(PK11SlotInfo* slot, const oracle::RsaParts& rsa, bool extractable) {
  // CKA_TOKEN false makes a session object, which is not written to the key database. It is not
  // sensitive, so with CKA_EXTRACTABLE set its values may be read out or wrapped; with it unset
  // they may not, which the moving test relies on.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},
                      {CKA_SENSITIVE, &no, sizeof no},
                      {CKA_EXTRACTABLE, extractable ? &yes : &no, sizeof yes},
                      {CKA_SIGN, &yes, sizeof yes},
                      {CKA_MODULUS, const_cast<uint8_t*>(rsa.n.data()), rsa.n.size()},
                      {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(rsa.e.data()), rsa.e.size()},
                      {CKA_PRIVATE_EXPONENT, const_cast<uint8_t*>(rsa.d.data()), rsa.d.size()},
                      {CKA_PRIME_1, const_cast<uint8_t*>(rsa.p.data()), rsa.p.size()},
                      {CKA_PRIME_2, const_cast<uint8_t*>(rsa.q.data()), rsa.q.size()},
                      {CKA_EXPONENT_1, const_cast<uint8_t*>(rsa.dp.data()), rsa.dp.size()},
                      {CKA_EXPONENT_2, const_cast<uint8_t*>(rsa.dq.data()), rsa.dq.size()},
                      {CKA_COEFFICIENT, const_cast<uint8_t*>(rsa.qinv.data()), rsa.qinv.size()}};
  CK_OBJECT_HANDLE h = 0;
  // 14 is the number of template entries and has to follow any change to the list. The const_casts
  // above are only there because CK_ATTRIBUTE has a plain pointer; creating an object reads the
  // values.
  if (PK11_CreateNewObject(slot, t, 14, &h) != SEC_SUCCESS) return nullptr;
  // PR_TRUE marks the object as temporary, belonging to this record.
  return PK11_MakePrivKey(slot, rsaKey, PR_TRUE, h, nullptr);
}

// A key wrapped under a password-based key of the older triple-DES
// derivation imports on the second attempt; the two derivations differ.
TEST_F(SignaturesTest, OlderTripleDesDerivationOnTheSecondAttempt) {
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  const oracle::RsaParts rsa = oracle::GenerateRsa(1024);
  PrivPtr session(RsaSessionKey(internal, rsa, true));
  ASSERT_NE(session, nullptr);
  SECKEYPrivateKey* priv = session.get();
  Bytes modulus = rsa.n;
  // The modulus is the public value under which the import files the key and FindPrivateKey finds
  // it. The item points into modulus, so that vector has to stay unchanged to the end of the test.
  SECItem value = ItemOf(modulus);
  Bytes salt = FromHex("0102030405060708");
  SECItem saltItem = ItemOf(salt);
  SECAlgorithmID* algid = PK11_CreatePBEAlgorithmID(OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC, 1, &saltItem);
  ASSERT_NE(algid, nullptr);
  Bytes pw = BytesOf("older");
  SECItem pwItem = ItemOf(pw);
  // The same algorithm, salt and password go into both calls; only the flag differs, PR_TRUE
  // asking for the older derivation. A difference between the two keys therefore comes from the
  // derivation.
  PK11SymKey* legacy = PK11_PBEKeyGen(slot_, algid, &pwItem, PR_TRUE, nullptr);
  PK11SymKey* current = PK11_PBEKeyGen(slot_, algid, &pwItem, PR_FALSE, nullptr);
  ASSERT_TRUE(legacy != nullptr && current != nullptr) << PORT_GetError();
  // The values have to be extracted before PK11_GetKeyData has anything to give. If a token
  // declines, the comparison is skipped and the rest of the test still counts.
  if (PK11_ExtractKeyValue(legacy) == SEC_SUCCESS && PK11_ExtractKeyValue(current) == SEC_SUCCESS) {
    EXPECT_NE(ToHex(ItemBytes(*PK11_GetKeyData(legacy))), ToHex(ItemBytes(*PK11_GetKeyData(current))));
  }
  // Wrapped as an import decrypts it: the padded cipher and the IV the
  // older derivation gives.
  SECItem* param = PK11_ParamFromAlgid(algid);
  ASSERT_NE(param, nullptr);
  CK_MECHANISM pbe{CKM_VENDOR_PBE_SHA1_LEGACY_TRIPLE_DES_CBC, param->data, param->len};
  CK_MECHANISM crypto{};
  // Derives the IV from the password as well and allocates the parameter block for it. cryptoParam
  // borrows that block, so it is freed only after the wrapping.
  ASSERT_EQ(PK11_MapPBEMechanismToCryptoMechanism(&pbe, &crypto, &pwItem, PR_TRUE), CKR_OK);
  SECItem cryptoParam{0, static_cast<unsigned char*>(crypto.pParameter), static_cast<unsigned>(crypto.ulParameterLen)};
  Bytes wrapped(4096);
  SECItem wrappedItem = ItemOf(wrapped);
  // The buffer is larger than needed, and the call sets the item's length to what it wrote.
  // Padding is required because an encoded key is not in general a multiple of the 8-byte block.
  ASSERT_EQ(PK11_WrapPrivKey(slot_, legacy, priv, PK11_GetPadMechanism(crypto.mechanism), &cryptoParam, &wrappedItem,
                             nullptr),
            SEC_SUCCESS)
      << PORT_GetError();
  PORT_Free(crypto.pParameter);
  PK11_DestroyPBEParams(param);
  PK11_FreeSymKey(legacy);
  PK11_FreeSymKey(current);
  PK11_FreeSlot(internal);

  PLArenaPool* arena = PORT_NewArena(2048);
  SECKEYEncryptedPrivateKeyInfo epki{};
  epki.arena = arena;
  ASSERT_EQ(SECOID_CopyAlgorithmID(arena, &epki.algorithm, algid), SEC_SUCCESS);
  // Borrowed from wrapped, not copied into the arena; that vector lives to the end of the test,
  // past the encoding below.
  epki.encryptedData = wrappedItem;
  SECItem der{};
  ASSERT_NE(SEC_ASN1EncodeItem(arena, &der, &epki, SECKEY_EncryptedPrivateKeyInfoTemplate), nullptr);
  // The same raw characters that went into the key generation above. With a BMPString form here,
  // neither derivation would reach the wrapping key.
  EXPECT_EQ(ImportEncrypted(slot_, ItemBytes(der), BytesOf("older"), &value), SEC_SUCCESS) << PORT_GetError();
  PrivPtr back(FindPrivateKey(slot_, value));
  ASSERT_NE(back, nullptr);
  const Bytes data = BytesOf("older file");
  // RSA PKCS #1 v1.5 signatures are deterministic, so equal bytes show that the imported key is
  // the original one.
  EXPECT_EQ(Sign(data, back.get(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION),
            Sign(data, priv, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION));
  PORT_FreeArena(arena, PR_FALSE);
  SECOID_DestroyAlgorithmID(algid, PR_TRUE);
}

// A private key wrapped on our token under a key SoftHSM2 does not have
// (RC2) unwraps onto SoftHSM2 through the internal slot and a value
// transfer, and signs there; a key that is not extractable does not move.
TEST_F(SignaturesTest, PrivateKeysWrappedAndMoved) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
  SoftHsm hsm;
  ASSERT_TRUE(hsm.InitToken("Target", "1234", "5678"));
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM2", SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  PK11SlotInfo* hsmSlot = PK11_FindSlotByName("Target");
  ASSERT_NE(hsmSlot, nullptr);
  PK11_SetPasswordFunc(SoftHsmPassword);
  ASSERT_EQ(PK11_Authenticate(hsmSlot, PR_TRUE, nullptr), SEC_SUCCESS);

  PK11SlotInfo* internal = PK11_GetInternalSlot();
  const oracle::RsaParts rsa = oracle::GenerateRsa(1024);
  const std::string pem = dir_.File("session.pem");
  oracle::WriteRsaPem(rsa, pem);
  // The public half is extracted to a file of its own, so that OpenSSL can later check the moved
  // key against numbers that never passed through either token.
  ASSERT_TRUE(Ok("openssl pkey -in " + ShellQuote(pem) + " -pubout -out " + ShellQuote(pem + ".pub")));
  PrivPtr session(RsaSessionKey(internal, rsa, true));
  ASSERT_NE(session, nullptr);
  SECKEYPrivateKey* priv = session.get();
  Bytes modulus = rsa.n;
  SECItem value = ItemOf(modulus);
  // Made on the internal slot, where it can be used; since the target token lacks RC2, unwrapping
  // cannot happen there directly.
  PK11SymKey* wrapKey = PK11_KeyGen(internal, CKM_RC2_CBC, nullptr, 16, nullptr);
  ASSERT_NE(wrapKey, nullptr) << PORT_GetError();
  SECItem* param = PK11_GenerateNewParam(CKM_RC2_CBC_PAD, wrapKey);
  ASSERT_NE(param, nullptr);
  Bytes wrapped(4096);
  SECItem wrappedItem = ItemOf(wrapped);
  ASSERT_EQ(PK11_WrapPrivKey(slot_, wrapKey, priv, CKM_RC2_CBC_PAD, param, &wrappedItem, nullptr), SEC_SUCCESS)
      << PORT_GetError();
  // Cuts the buffer to the length the wrapping reported and builds the item again, so that pointer
  // and length both describe the trimmed vector.
  wrapped.resize(wrappedItem.len);
  wrappedItem = ItemOf(wrapped);

  SECKEYPrivateKey* moved = PK11_UnwrapPrivKey(hsmSlot, wrapKey, CKM_RC2_CBC_PAD, param, &wrappedItem, nullptr,
                                               &value, PR_FALSE, PR_TRUE, nullptr);
  ASSERT_NE(moved, nullptr) << PORT_GetError();
  // The record must name the target slot. Without this check a key that stayed on the internal
  // token would also sign correctly below.
  EXPECT_EQ(moved->pkcs11Slot, hsmSlot);
  const Bytes data = BytesOf("signed on the other token");
  EXPECT_TRUE(Ok("openssl dgst -sha1 -verify " + ShellQuote(pem + ".pub") + " -signature " +
                 ShellQuote(File("moved.sig", Sign(data, moved, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION))) + " " +
                 ShellQuote(File("moved.data", data))));
  SECKEY_DestroyPrivateKey(moved);

  // Copying values needs an extractable key.
  const oracle::RsaParts small = oracle::GenerateRsa(512);
  PrivPtr fixed(RsaSessionKey(internal, small, false));
  ASSERT_NE(fixed, nullptr);
  PK11SlotInfo* keySlot = PK11_GetInternalKeySlot();
  // The move reads the values from the source and creates them again on the target, so a key that
  // may not be read has to give null.
  EXPECT_EQ(pk11_MovePrivKeyToSlot(keySlot, fixed.get(), nullptr), nullptr);
  // The same values, extractable, do move.
  PrivPtr open(RsaSessionKey(internal, small, true));
  ASSERT_NE(open, nullptr);
  PrivPtr copy(pk11_MovePrivKeyToSlot(keySlot, open.get(), nullptr));
  ASSERT_NE(copy, nullptr) << PORT_GetError();
  EXPECT_EQ(copy->pkcs11Slot, keySlot);
  // Equal deterministic signatures show that the copy carries the same key values as the source.
  EXPECT_EQ(Sign(data, copy.get(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION),
            Sign(data, open.get(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION));
  // The records are released by hand because as locals they would otherwise live until after the
  // shutdown below, when their slots are gone. Keys come first, then the parameters and the
  // wrapping key, then the slot references, then the module list.
  copy.reset();
  open.reset();
  fixed.reset();
  session.reset();
  PK11_FreeSlot(keySlot);
  SECITEM_FreeItem(param, PR_TRUE);
  PK11_FreeSymKey(wrapKey);
  PK11_FreeSlot(internal);
  PK11_FreeSlot(hsmSlot);
  privs_.clear();
  pubs_.clear();
  SECMOD_Shutdown();
}

// Both SoftHSM2 tests pass in a process whose libcrypto read a
// configuration without the legacy provider before any test ran
// (child_run.h): whatever order the tests run in.
TEST(LibcryptoFirst, SoftHsmSignatureTestsPass) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  // Runs in a child process because libcrypto reads its configuration once per process, and by now
  // this one may have read it. The filter and the list name the same two tests, so a renamed test
  // has to be changed in both.
  ExpectPassAfterLibcryptoFirst("SignaturesTest.SoftHsmHashesAndImports:SignaturesTest.PrivateKeysWrappedAndMoved",
                                {"SignaturesTest.SoftHsmHashesAndImports", "SignaturesTest.PrivateKeysWrappedAndMoved"});
}

}  // namespace
}  // namespace ks::secmodtest
