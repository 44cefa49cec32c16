// Certificates held on a SoftHSM2 token as certificate records: nicknames,
// lookups by nickname and recipient, the private key of a certificate
// (its signature checked by OpenSSL), user certificates before a login,
// the trust a token's CA certificate gets, the slot cache and listing, and
// damaged certificate objects. Tokens are filled with pkcs11-tool and
// softhsm2-util from keys and certificates OpenSSL makes.
#include "security/lib/cert/token_certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/trust.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::DumpDb;
using ks::cert::testing::ItemOf;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using ks::testing::SoftHsm;

constexpr const char* kPin = "1234";
constexpr const char* kLabel = "Crypto Card";

char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(copy, kPin);
  return copy;
}

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;
struct KeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
using PrivKey = std::unique_ptr<SECKEYPrivateKey, KeyDeleter>;
struct SlotDeleter {
  void operator()(PK11SlotInfo* s) const { PK11_FreeSlot(s); }
};
using Slot = std::unique_ptr<PK11SlotInfo, SlotDeleter>;

Bytes Sha1DigestInfo(const Bytes& data) {
  Bytes di = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  di.insert(di.end(), md, md + len);
  return di;
}

// Issuer DER and serial content bytes as OpenSSL reads them.
void OpenSslIssuerAndSerial(const Bytes& der, Bytes* issuer, Bytes* serial) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(X509_get_issuer_name(x), &out);
  ASSERT_GT(n, 0);
  issuer->assign(out, out + n);
  OPENSSL_free(out);
  const ASN1_INTEGER* sn = X509_get0_serialNumber(x);
  const int m = i2d_ASN1_INTEGER(sn, nullptr);
  Bytes enc(m);
  unsigned char* q = enc.data();
  i2d_ASN1_INTEGER(sn, &q);
  // Tag, one length byte (serials are short), then the content.
  serial->assign(enc.begin() + 2, enc.end());
  X509_free(x);
}

class TokenCerts : public ks::secmodtest::ModuleListTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    if (RunCommand("command -v pkcs11-tool 2>/dev/null").empty()) GTEST_SKIP() << "pkcs11-tool is not installed";
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, "5678"));
    std::string db = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
    PK11_SetPasswordFunc(GivePin);
  }
  void TearDown() override {
    if (hsm_ == nullptr) return;
    // The slots (and their certificate caches) go before the database.
    card_.reset();
    PK11_SetPasswordFunc(nullptr);
    ks::secmodtest::ModuleListTest::TearDown();
    CERT_SetDefaultCertDB(nullptr);
    CERT_CloseCertDB(&certdb_);
    hsm_.reset();
  }

  // Loads SoftHSM2 (after the token is filled: the slot reads it then).
  PK11SlotInfo* Load() {
    EXPECT_EQ(Init(), SEC_SUCCESS);
    EXPECT_EQ(SECMOD_AddNewModule("SoftHSM", SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
    card_.reset(PK11_FindSlotByName(kLabel));
    return card_.get();
  }

  std::string Sh(const std::string& cmd) {
    int status = -1;
    const std::string out = RunCommand("SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " " + cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
  }
  std::string Tool() const {
    return "pkcs11-tool --module " + ShellQuote(SoftHsm::ModulePath()) + " --token-label " + ShellQuote(kLabel) +
           " --login --pin " + kPin;
  }
  // A key (RSA or DSA) and a self-signed certificate for it, in name.key /
  // name.der; extra goes to openssl req.
  void MakeKeyAndCert(const std::string& name, const std::string& newkey, const std::string& extra = "") {
    Sh("openssl req -x509 -newkey " + newkey + " -nodes -subj /CN=" + name + " -days 30 " + extra + " -keyout " +
       ShellQuote(dir_.File(name + ".key")) + " -outform DER -out " + ShellQuote(dir_.File(name + ".der")));
  }
  void ImportKey(const std::string& name, const std::string& label, const std::string& idHex) {
    Sh("softhsm2-util --import " + ShellQuote(dir_.File(name + ".key")) + " --token " + ShellQuote(kLabel) +
       " --label " + ShellQuote(label) + " --id " + idHex + " --pin " + kPin);
  }
  void WriteCert(const std::string& name, const std::string& label, const std::string& idHex) {
    Sh(Tool() + " --write-object " + ShellQuote(dir_.File(name + ".der")) + " --type cert --id " + idHex +
       (label.empty() ? "" : " --label " + ShellQuote(label)));
  }
  Bytes Read(const std::string& name) { return dir_.Read(name); }

  std::unique_ptr<SoftHsm> hsm_;
  CERTCertDBHandle certdb_{};
  Slot card_;
};

std::string Nick(const CERTCertificate* c) { return c->nickname != nullptr ? c->nickname : "(none)"; }

// The server start-up path: the certificate by "token:label", its private
// key, and a signature OpenSSL accepts with the certificate's key.
TEST_F(TokenCerts, ServerCertificateAndKeyByNickname) {
  MakeKeyAndCert("server", "rsa:2048");
  ImportKey("server", "Server-Cert", "a1b2c3d4");
  WriteCert("server", "Server-Cert", "a1b2c3d4");
  ASSERT_NE(Load(), nullptr);

  Cert cert(PK11_FindCertFromNickname("Crypto Card:Server-Cert", nullptr));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Nick(cert.get()), "Crypto Card:Server-Cert");
  EXPECT_EQ(Bytes(cert->derCert.data, cert->derCert.data + cert->derCert.len), Read("server.der"));
  EXPECT_EQ(cert->slot, card_.get());
  ASSERT_NE(cert->trust, nullptr);
  EXPECT_NE(cert->trust->sslFlags & TRUST_USER, 0u);
  EXPECT_FALSE(cert->isperm);

  PrivKey key(PK11_FindKeyByAnyCert(cert.get(), nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->keyType, rsaKey);
  const Bytes data = {'s', 'e', 'r', 'v', 'e', 'r', ' ', 'h', 'e', 'l', 'l', 'o'};
  Bytes di = Sha1DigestInfo(data);
  SECItem hash = ItemOf(di);
  Bytes sig(256);
  SECItem sigItem = ItemOf(sig);
  ASSERT_EQ(PK11_Sign(key.get(), &sigItem, &hash), SEC_SUCCESS);
  sig.resize(sigItem.len);
  dir_.Write("data.bin", data);
  dir_.Write("sig.bin", sig);
  Sh("openssl x509 -inform DER -in " + ShellQuote(dir_.File("server.der")) + " -pubkey -noout > " +
     ShellQuote(dir_.File("pub.pem")));
  const std::string verified = Sh("openssl dgst -sha1 -verify " + ShellQuote(dir_.File("pub.pem")) + " -signature " +
                                  ShellQuote(dir_.File("sig.bin")) + " " + ShellQuote(dir_.File("data.bin")));
  EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;

  // The key through the certificate's key identifier, and its slot.
  PrivKey byId(PK11_FindKeyByDERCert(card_.get(), cert.get(), nullptr));
  EXPECT_EQ(byId, nullptr) << "SoftHSM's IDs are the tool's, not SHA-1 of the key";
  EXPECT_EQ(PK11_FindCertInSlot(card_.get(), cert.get(), nullptr), cert->pkcs11ID);

  // Nicknames that name nothing.
  for (const char* missing : {"Crypto Card:Other", "No Such Token:Server-Cert", "Server-Cert", ":Server-Cert"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(PK11_FindCertFromNickname(missing, nullptr), nullptr);
  }
}

// The recipient list: the issuer and serial number OpenSSL reads find the
// certificate and its key; a recipient the token does not hold is passed
// over for the next.
TEST_F(TokenCerts, RecipientListFindsCertificateAndKey) {
  MakeKeyAndCert("server", "rsa:2048");
  ImportKey("server", "Server-Cert", "0a0b");
  WriteCert("server", "Server-Cert", "0a0b");
  MakeKeyAndCert("stranger", "rsa:1024");
  ASSERT_NE(Load(), nullptr);

  Bytes issuer, serial, otherIssuer, otherSerial;
  OpenSslIssuerAndSerial(Read("server.der"), &issuer, &serial);
  OpenSslIssuerAndSerial(Read("stranger.der"), &otherIssuer, &otherSerial);
  CERTIssuerAndSN mine{}, stranger{};
  mine.derIssuer = ItemOf(issuer);
  mine.serialNumber = ItemOf(serial);
  stranger.derIssuer = ItemOf(otherIssuer);
  stranger.serialNumber = ItemOf(otherSerial);
  SEC_PKCS7RecipientInfo r1{&stranger}, r2{&mine};
  SEC_PKCS7RecipientInfo* list[] = {&r1, &r2, nullptr};

  PK11SlotInfo* slot = nullptr;
  SEC_PKCS7RecipientInfo* which = nullptr;
  SECKEYPrivateKey* key = nullptr;
  Cert cert(PK11_FindCertAndKeyByRecipientList(&slot, list, &which, &key, nullptr));
  ASSERT_NE(cert, nullptr);
  Slot slotRef(slot);
  PrivKey keyRef(key);
  EXPECT_EQ(slot, card_.get());
  EXPECT_EQ(which, &r2);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Bytes(cert->derCert.data, cert->derCert.data + cert->derCert.len), Read("server.der"));

  // Only strangers: nothing, and nothing handed out.
  SEC_PKCS7RecipientInfo* none[] = {&r1, nullptr};
  slot = nullptr;
  key = nullptr;
  EXPECT_EQ(PK11_FindCertAndKeyByRecipientList(&slot, none, &which, &key, nullptr), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(key, nullptr);

  // The same certificate by issuer and serial number.
  PK11SlotInfo* found = nullptr;
  Cert again(PK11_FindCertByIssuerAndSN(&found, &mine, nullptr));
  Slot foundRef(found);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again.get(), cert.get()) << "one record per certificate in the store";
  EXPECT_EQ(found, card_.get());
}

struct Listed {
  std::map<std::string, CERTCertTrust> byNickname;
  int permanent = 0;
};

SECStatus Collect(CERTCertificate* cert, SECItem*, void* arg) {
  auto* l = static_cast<Listed*>(arg);
  l->byNickname[Nick(cert)] = cert->trust != nullptr ? *cert->trust : CERTCertTrust{};
  l->permanent += cert->isperm ? 1 : 0;
  return SEC_SUCCESS;
}

SECStatus CollectPlain(CERTCertificate* cert, void* arg) { return Collect(cert, nullptr, arg); }

// Names made from labels and IDs, user certificates recognised before a
// login (a DSA certificate through its public value), the trust of a
// token's self-signed CA with an all-zero ID, and the listing of every
// token certificate.
TEST_F(TokenCerts, NicknamesTrustAndListing) {
  MakeKeyAndCert("server", "rsa:2048");
  ImportKey("server", "Server-Cert", "01");
  WriteCert("server", "Server-Cert", "01");
  MakeKeyAndCert("nolabel", "rsa:1024");
  WriteCert("nolabel", "", "99887712abcdef");
  Sh("openssl dsaparam -out " + ShellQuote(dir_.File("dsa.param")) + " 2048");
  MakeKeyAndCert("dsauser", "dsa:" + dir_.File("dsa.param"));
  ImportKey("dsauser", "DSA key", "d5a0");
  WriteCert("dsauser", "DSA user", "d5a1");  // another ID: only the public value ties them
  MakeKeyAndCert("root", "rsa:1024", "-addext basicConstraints=critical,CA:true");
  WriteCert("root", "Card Root", "0000000000000000000000000000000000000000");
  ASSERT_NE(Load(), nullptr);
  PK11_Logout(card_.get());
  ASSERT_FALSE(PK11_IsLoggedIn(card_.get()));

  // Before a login, straight from the token's public objects.
  Listed before;
  ASSERT_EQ(PK11_TraverseCertsInSlot(card_.get(), CollectPlain, &before), SEC_SUCCESS);
  struct Row {
    const char* nickname;
    unsigned ssl, email, objectSigning;
  } rows[] = {
      {"Crypto Card:Server-Cert", TRUST_USER, TRUST_USER, 0},
      {"Crypto Card:Cert ID 12abcdef", 0, 0, 0},
      {"Crypto Card:DSA user", TRUST_USER, TRUST_USER, 0},
      // A valid CA for what it names, never trusted on the token's word.
      {"Crypto Card:Card Root", TRUST_VALID_CA, TRUST_VALID_CA, 0},
  };
  ASSERT_EQ(before.byNickname.size(), std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.nickname);
    ASSERT_EQ(before.byNickname.count(r.nickname), 1u);
    const CERTCertTrust& t = before.byNickname[r.nickname];
    EXPECT_EQ(t.sslFlags, r.ssl);
    EXPECT_EQ(t.emailFlags, r.email);
    EXPECT_EQ(t.objectSigningFlags, r.objectSigning);
  }
  // The root went nowhere near the permanent database.
  EXPECT_EQ(before.permanent, 0);
  EXPECT_TRUE(DumpDb(dir_.File("cert7.db")).size() <= 2u) << "only the version records";

  // Every token through the slot cache, after the login the walk makes.
  Listed all;
  ASSERT_EQ(PK11_TraverseSlotCerts(Collect, &all, nullptr), SEC_SUCCESS);
  EXPECT_EQ(all.byNickname.size(), std::size(rows));
  const Bytes rootBytes = Read("root.der");
  SECItem rootDer = ItemOf(rootBytes);
  Cert root(CERT_FindCertByDERCert(&certdb_, &rootDer));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->slot, card_.get());
  EXPECT_EQ(card_->certCount, static_cast<int>(std::size(rows)));
  for (int i = 0; i < card_->certCount; ++i) {
    EXPECT_EQ(card_->certCache[i]->slot, card_.get());
    EXPECT_FALSE(card_->certCache[i]->ownSlot) << "the cache holds no slot reference";
  }
  PK11_FreeSlotCerts(card_.get());
  EXPECT_EQ(card_->certCount, 0);
  // Certificates cached by the slot forget it when the cache goes.
  EXPECT_EQ(root->slot, nullptr);
}

// Damaged certificate objects: a value that is no certificate, an
// overlong or NUL-holding label, an overlong ID, neither label nor ID.
// Each is passed over; the good certificate stays visible and nothing
// reaches the certificate database.
TEST_F(TokenCerts, DamagedObjectsArePassedOver) {
  MakeKeyAndCert("server", "rsa:1024");
  WriteCert("server", "Good", "01");
  MakeKeyAndCert("other", "rsa:1024");
  ASSERT_NE(Load(), nullptr);
  ASSERT_EQ(PK11_Authenticate(card_.get(), PR_TRUE, nullptr), SEC_SUCCESS);
  const Bytes good = Read("other.der");
  const Bytes notACert = {0x30, 0x03, 0x02, 0x01, 0x05};
  struct Case {
    const char* what;
    Bytes value;
    std::string label;
    Bytes id;
  } cases[] = {
      {"value not a certificate", notACert, "Junk", {1}},
      {"label too long", good, std::string(kTokenCertMaxLabel + 1, 'L'), {2}},
      {"label holding a NUL", good, std::string("Good\0Evil", 9), {3}},
      {"ID too long", good, "", Bytes(kTokenCertMaxId + 1, 7)},
      {"neither label nor ID", good, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    const Bytes subject = {0x30, 0x00};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_SUBJECT, const_cast<unsigned char*>(subject.data()), subject.size()},
                           {CKA_VALUE, const_cast<unsigned char*>(c.value.data()), c.value.size()},
                           {CKA_LABEL, const_cast<char*>(c.label.data()), c.label.size()},
                           {CKA_ID, const_cast<unsigned char*>(c.id.data()), c.id.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(PK11_CreateNewObject(card_.get(), tmpl, 7, &h), SEC_SUCCESS);
    PORT_SetError(0);
    EXPECT_EQ(PK11_MakeCertFromHandle(card_.get(), h, nullptr), nullptr);
    if (c.value != notACert) {
      EXPECT_EQ(PORT_GetError(), SECERR_LIBRARY_FAILURE);
    }
  }
  EXPECT_EQ(PK11_FindCertFromNickname("Crypto Card:Junk", nullptr), nullptr);
  Listed seen;
  ASSERT_EQ(PK11_TraverseCertsInSlot(card_.get(), CollectPlain, &seen), SEC_SUCCESS);
  ASSERT_EQ(seen.byNickname.size(), 1u);
  EXPECT_EQ(seen.byNickname.begin()->first, "Crypto Card:Good");
  PK11_ReadSlotCerts(card_.get());
  EXPECT_EQ(card_->certCount, 1);
  SECItem otherDer = ItemOf(good);
  EXPECT_EQ(CERT_FindCertByDERCert(&certdb_, &otherDer), nullptr) << "nothing of the damaged objects was kept";
  EXPECT_TRUE(DumpDb(dir_.File("cert7.db")).size() <= 2u);
}

// A label stored with its terminating NUL names the certificate as the
// label without it, and the nickname lookup finds it on its second try.
TEST_F(TokenCerts, LabelStoredWithItsNul) {
  MakeKeyAndCert("nul", "rsa:1024");
  ASSERT_NE(Load(), nullptr);
  ASSERT_EQ(PK11_Authenticate(card_.get(), PR_TRUE, nullptr), SEC_SUCCESS);
  const Bytes der = Read("nul.der");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  const Bytes subject = {0x30, 0x00};
  const char label[] = "Nul-Label";  // stored with its NUL
  const unsigned char id[] = {0x42};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_SUBJECT, const_cast<unsigned char*>(subject.data()), subject.size()},
                         {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()},
                         {CKA_LABEL, const_cast<char*>(label), sizeof label},
                         {CKA_ID, const_cast<unsigned char*>(id), sizeof id}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(PK11_CreateNewObject(card_.get(), tmpl, 7, &h), SEC_SUCCESS);
  Cert cert(PK11_FindCertFromNickname("Crypto Card:Nul-Label", nullptr));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Nick(cert.get()), "Crypto Card:Nul-Label");
  EXPECT_EQ(cert->pkcs11ID, h);
}

// The certificate layer over token certificates: the nickname list with a
// PIN argument walks the tokens, an issuer held on a token is found while
// building a chain, and deleting the permanent records of a token-held
// certificate leaves the token's record usable.
TEST_F(TokenCerts, CertificateLayerSeesTokenCertificates) {
  MakeKeyAndCert("server", "rsa:2048");
  ImportKey("server", "Server-Cert", "01");
  WriteCert("server", "Server-Cert", "01");
  // A CA on the token and a leaf it issued.
  MakeKeyAndCert("ca", "rsa:1024", "-addext basicConstraints=critical,CA:true");
  WriteCert("ca", "Card CA", "02");
  Sh("openssl req -new -newkey rsa:1024 -nodes -subj /CN=Leaf -keyout " + ShellQuote(dir_.File("leaf.key")) +
     " -out " + ShellQuote(dir_.File("leaf.csr")));
  Sh("openssl x509 -req -in " + ShellQuote(dir_.File("leaf.csr")) + " -CA " + ShellQuote(dir_.File("ca.der")) +
     " -CAform DER -CAkey " + ShellQuote(dir_.File("ca.key")) + " -set_serial 7 -days 5 -outform DER -out " +
     ShellQuote(dir_.File("leaf.der")));
  ASSERT_NE(Load(), nullptr);

  // Without a PIN argument only the permanent database is listed.
  CERTCertNicknames* plain = CERT_GetCertNicknames(&certdb_, SEC_CERT_NICKNAMES_USER, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->numnicknames, 0);
  CERT_FreeNicknames(plain);
  int pinArg = 0;
  CERTCertNicknames* names = CERT_GetCertNicknames(&certdb_, SEC_CERT_NICKNAMES_USER, &pinArg);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> listed(names->nicknames, names->nicknames + names->numnicknames);
  CERT_FreeNicknames(names);
  EXPECT_EQ(listed, std::vector<std::string>{"Crypto Card:Server-Cert"});
  CERTCertNicknames* cas = CERT_GetCertNicknames(&certdb_, SEC_CERT_NICKNAMES_CA, &pinArg);
  ASSERT_NE(cas, nullptr);
  listed.assign(cas->nicknames, cas->nicknames + cas->numnicknames);
  CERT_FreeNicknames(cas);
  EXPECT_EQ(listed, std::vector<std::string>{"Crypto Card:Card CA"});

  // Chain building: the leaf's issuer comes from the token's cache.
  const Bytes leafBytes = Read("leaf.der");
  SECItem leafDer = ItemOf(leafBytes);
  Cert leaf(CERT_NewTempCertificate(&certdb_, &leafDer, nullptr, PR_FALSE, PR_TRUE));
  ASSERT_NE(leaf, nullptr);
  Cert issuer(CERT_FindCertIssuer(leaf.get()));
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(Nick(issuer.get()), "Crypto Card:Card CA");
  EXPECT_EQ(issuer->slot, card_.get());
  EXPECT_EQ(Bytes(issuer->derCert.data, issuer->derCert.data + issuer->derCert.len), Read("ca.der"));
  issuer.reset();

  // A token-held certificate made permanent, then deleted from the
  // database: the records go, the token's record stays usable.
  Cert server(PK11_FindCertFromNickname("Crypto Card:Server-Cert", nullptr));
  ASSERT_NE(server, nullptr);
  CERTCertTrust trust{TRUST_USER, TRUST_USER, 0};
  ASSERT_EQ(CERT_AddTempCertToPerm(server.get(), const_cast<char*>("Kept Server"), &trust), SEC_SUCCESS);
  const size_t withRecords = DumpDb(dir_.File("cert7.db")).size();
  ASSERT_EQ(SEC_DeletePermCertificate(server.get()), SEC_SUCCESS);
  EXPECT_LT(DumpDb(dir_.File("cert7.db")).size(), withRecords);
  EXPECT_FALSE(server->isperm);
  EXPECT_EQ(server->slot, card_.get());
  const Bytes serverBytes = Read("server.der");
  SECItem serverDer = ItemOf(serverBytes);
  Cert again(CERT_FindCertByDERCert(&certdb_, &serverDer));
  EXPECT_EQ(again.get(), server.get()) << "still in the store while the token holds it";
  PrivKey key(PK11_FindKeyByAnyCert(server.get(), nullptr));
  EXPECT_NE(key, nullptr);
}

// A server key on the built-in token exported as an EncryptedPrivateKeyInfo
// under a PKCS #12 triple-DES password-based key: OpenSSL decrypts it with
// the password to the original key, and refuses another password.
class ExportTest : public ks::secmodtest::ModuleListTest {
 protected:
  void TearDown() override {
    PK11_SetPasswordFunc(nullptr);
    ks::secmodtest::ModuleListTest::TearDown();
    ks::pkcs11::ResetSlotsForTesting();
    SECKEY_SetDefaultKeyDB(nullptr);
    CERT_SetDefaultCertDB(nullptr);
    CERT_CloseCertDB(&certdb_);
    keyDb_.reset();
  }
  std::string Run(const std::string& cmd, int* status) { return RunCommand(cmd + " 2>&1", status); }

  // A server key in the key database (PIN 1234) and, when withCert, its
  // certificate as a permanent user certificate "Server"; the module list
  // with the built-in token started over them.
  void StartWithServerKey(bool withCert) {
    key = dir_.File("server.key");
    out = Run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=Server -days 30 -keyout " + ShellQuote(key) +
                  " -outform DER -out " + ShellQuote(dir_.File("server.der")),
              &status);
    ASSERT_EQ(status, 0) << out;
    out = Run("openssl pkcs8 -topk8 -nocrypt -in " + ShellQuote(key) + " -outform DER -out " +
                  ShellQuote(dir_.File("server.p8")),
              &status);
    ASSERT_EQ(status, 0) << out;
    ks::keydbtest::LowKey low = ks::keydbtest::LoadKey(dir_.File("server.p8"));
    ASSERT_NE(low, nullptr);

    keyDb_.reset(SECKEY_OpenKeyDBFilename(dir_.File("key3.db").c_str(), PR_FALSE));
    ASSERT_NE(keyDb_, nullptr);
    ks::keydbtest::Item pw(SECKEY_HashPassword(kPin, keyDb_->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(keyDb_.get(), pw.get()), SEC_SUCCESS);
    Bytes index(low->u.rsa.modulus.data, low->u.rsa.modulus.data + low->u.rsa.modulus.len);
    while (index.size() > 1 && index[0] == 0) index.erase(index.begin());
    index.insert(index.begin(), 0);
    SECItem indexItem = ItemOf(index);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(keyDb_.get(), low.get(), &indexItem, const_cast<char*>("Server"),
                                         ks::keydbtest::CopyPassword, pw.get()),
              SEC_SUCCESS);
    std::string certPath = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, certPath.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
    if (withCert) {
      const Bytes der = dir_.Read("server.der");
      SECItem item = ItemOf(der);
      Cert temp(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
      ASSERT_NE(temp, nullptr);
      CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
      ASSERT_EQ(CERT_AddTempCertToPerm(temp.get(), const_cast<char*>("Server"), &trust), SEC_SUCCESS);
    }
    SECKEY_SetDefaultKeyDB(keyDb_.get());
    // The token reads the default key database when its slots are set up.
    CK_FUNCTION_LIST_PTR fl = nullptr;
    ASSERT_EQ(KSC_GetFunctionList(&fl), CKR_OK);
    const CK_RV init = fl->C_Initialize(nullptr);
    ASSERT_TRUE(init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) << init;
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
    ASSERT_EQ(Init(), SEC_SUCCESS);
    PK11_SetPasswordFunc(GivePin);
  }

  int status = -1;
  std::string out, key;

  CERTCertDBHandle certdb_{};
  ks::keydbtest::Handle keyDb_;
};

TEST_F(ExportTest, EncryptedPrivateKeyInfoOpensWithThePassword) {
  StartWithServerKey(true);

  // Without a colon the nickname names the internal key slot.
  Cert cert(PK11_FindCertFromNickname("Server", nullptr));
  ASSERT_NE(cert, nullptr);
  Slot slot(PK11_GetInternalKeySlot());
  const std::string password = "s3cret pw";
  Bytes bmp;
  for (char c : password) bmp.insert(bmp.end(), {0, static_cast<unsigned char>(c)});
  bmp.insert(bmp.end(), {0, 0});
  SECItem pwItem = ItemOf(bmp);
  SECKEYEncryptedPrivateKeyInfo* epki = PK11_ExportEncryptedPrivateKeyInfo(
      slot.get(), OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC, &pwItem, cert.get(), 2048, nullptr);
  ASSERT_NE(epki, nullptr) << PORT_GetError();
  SECItem* encoded = SEC_ASN1EncodeItem(nullptr, nullptr, epki, SECKEY_EncryptedPrivateKeyInfoTemplate);
  PORT_FreeArena(epki->arena, PR_TRUE);
  ASSERT_NE(encoded, nullptr);
  dir_.Write("export.der", Bytes(encoded->data, encoded->data + encoded->len));
  SECITEM_FreeItem(encoded, PR_TRUE);

  out = Run("openssl pkcs8 -inform DER -in " + ShellQuote(dir_.File("export.der")) + " -passin " +
                ShellQuote("pass:" + password) + " -out " + ShellQuote(dir_.File("back.pem")),
            &status);
  ASSERT_EQ(status, 0) << out;
  const std::string original = Run("openssl pkey -in " + ShellQuote(key) + " -outform DER | od -An -tx1", &status);
  const std::string back =
      Run("openssl pkey -in " + ShellQuote(dir_.File("back.pem")) + " -outform DER | od -An -tx1", &status);
  EXPECT_FALSE(original.empty());
  EXPECT_EQ(back, original);
  Run("openssl pkcs8 -inform DER -in " + ShellQuote(dir_.File("export.der")) + " -passin pass:wrong -out " +
          ShellQuote(dir_.File("wrong.pem")),
      &status);
  EXPECT_NE(status, 0) << "another password does not open it";
}

// The client layer stores a certificate beside its key on the built-in
// token with trust: the certificate becomes permanent under the nickname,
// with user trust widened by the usage mask 7, and the key takes the
// nickname and the certificate's subject.
TEST_F(ExportTest, ImportCertBesideItsKeyWithTrust) {
  StartWithServerKey(false);
  Slot slot(PK11_GetInternalKeySlot());
  ASSERT_EQ(PK11_Authenticate(slot.get(), PR_TRUE, nullptr), SEC_SUCCESS);
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE findKey[] = {{CKA_CLASS, &privClass, sizeof privClass}};
  const CK_OBJECT_HANDLE keyh = pk11_FindObjectByTemplate(slot.get(), findKey, 1);
  ASSERT_NE(keyh, 0u);
  const Bytes der = dir_.Read("server.der");
  SECItem item = ItemOf(der);
  Cert cert(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(PK11_ImportCert(slot.get(), cert.get(), keyh, "Imported", PR_TRUE), SEC_SUCCESS);
  EXPECT_TRUE(cert->isperm);
  ASSERT_NE(cert->nickname, nullptr);
  EXPECT_STREQ(cert->nickname, "Imported");
  CERTCertTrust t{};
  ASSERT_EQ(CERT_GetCertTrust(cert.get(), &t), SEC_SUCCESS);
  EXPECT_EQ(t.sslFlags, TRUST_USER);
  EXPECT_EQ(t.emailFlags, TRUST_USER | TRUST_VALID_PEER);
  EXPECT_EQ(t.objectSigningFlags, TRUST_USER);
  SECItem label{0, nullptr, 0}, subject{0, nullptr, 0};
  ASSERT_EQ(PK11_ReadAttribute(slot.get(), keyh, CKA_LABEL, nullptr, &label), SEC_SUCCESS);
  ASSERT_EQ(PK11_ReadAttribute(slot.get(), keyh, CKA_SUBJECT, nullptr, &subject), SEC_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label.data), label.len), "Imported");
  EXPECT_EQ(Bytes(subject.data, subject.data + subject.len),
            Bytes(cert->derSubject.data, cert->derSubject.data + cert->derSubject.len));
  PORT_Free(label.data);
  PORT_Free(subject.data);
  // Found again by its nickname on the internal key slot, with its key.
  Cert again(PK11_FindCertFromNickname("Imported", nullptr));
  ASSERT_NE(again, nullptr);
  PrivKey key(PK11_FindKeyByAnyCert(again.get(), nullptr));
  EXPECT_NE(key, nullptr);
  // The key by the certificate's key identifier, in the form the token
  // filed it under.
  PrivKey byId(PK11_FindKeyByDERCert(slot.get(), cert.get(), nullptr));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->pkcs11ID, keyh);
  CK_OBJECT_HANDLE found = 0;
  Slot holder(PK11_KeyForCertExists(cert.get(), &found, nullptr));
  EXPECT_EQ(holder.get(), slot.get());
  EXPECT_EQ(found, keyh);
}

TEST(FortezzaMapSig, Table) {
  const std::pair<SECOidTag, SECOidTag> rows[] = {
      {OIDTAG_MISSI_KEA_DSS_OLD, OIDTAG_ANSIX9_DSA_SIGNATURE},
      {OIDTAG_MISSI_DSS_OLD, OIDTAG_ANSIX9_DSA_SIGNATURE},
      {OIDTAG_MISSI_KEA_DSS, OIDTAG_ANSIX9_DSA_SIGNATURE},
      {OIDTAG_MISSI_DSS, OIDTAG_ANSIX9_DSA_SIGNATURE},
      {OIDTAG_FORTEZZA_DSA_SIGNATURE_SHA1_DIGEST, OIDTAG_ANSIX9_DSA_SIGNATURE},
      {OIDTAG_PKCS1_RSA_ENCRYPTION, OIDTAG_PKCS1_RSA_ENCRYPTION},
      {OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST, OIDTAG_ANSIX9_DSA_SIGNATURE_SHA1_DIGEST},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(PK11_FortezzaMapSig(in), out) << in;
}

}  // namespace
