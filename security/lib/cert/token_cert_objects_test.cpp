// The built-in token's certificate objects against real certificate and
// key database files: user certificates beside their keys after a login
// (the newest of each key), certificates a search before login brings in,
// certificates created as token objects (permanent, user trust, refused
// without their key, deleted with the object), and the certificate that
// comes in when its key is stored. Keys and certificates come from the
// OpenSSL command line; the files are read back with db_dump185.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/trust.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/util/errors.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::DumpDb;
using ks::cert::testing::ItemOf;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

Bytes Signed(const SECItem& i) {
  Bytes b(i.data, i.data + i.len);
  while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
  if (!b.empty() && (b[0] & 0x80) != 0) b.insert(b.begin(), 0);
  return b;
}

// A key pair made by libcrypto (RSA-1024) with a self-signed certificate
// of a subject of its own (the label; with the serial number given): what
// a token stores in one C_CreateObject for the private key and one for the
// certificate.
struct MadePair {
  std::string label;
  Bytes n, e, d, p, q, dp, dq, qinv;  // unsigned big-endian
  Bytes der, subject;
};

Bytes BnBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1) << param;
  Bytes out(bn != nullptr ? BN_num_bytes(bn) : 0);
  if (bn != nullptr) BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

MadePair MakePair(const std::string& label, long serial = 1) {
  MadePair pair;
  pair.label = label;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* cert = X509_new();
  EXPECT_NE(key, nullptr);
  EXPECT_NE(cert, nullptr);
  if (key == nullptr || cert == nullptr) return pair;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(label.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  EXPECT_NE(X509_sign(cert, key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  pair.der.assign(der, der + n);
  OPENSSL_free(der);
  der = nullptr;
  const int m = i2d_X509_NAME(name, &der);
  pair.subject.assign(der, der + m);
  OPENSSL_free(der);
  pair.n = BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
  pair.e = BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
  pair.d = BnBytes(key, OSSL_PKEY_PARAM_RSA_D);
  pair.p = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  pair.q = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  pair.dp = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  pair.dq = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  pair.qinv = BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// The certificate table the token reads certificates through, wrapped so
// that every certificate it has decoded is counted: each one a walk of the
// permanent certificates hands it, and each public value it has a
// certificate's key give (a decoding of the certificate's key). Installed
// for the scope.
class CountingCertOps {
 public:
  CountingCertOps() : real_(PK11_GetCertOps()) {
    EXPECT_NE(real_, nullptr);
    wrapped_ = *real_;
    realOps = real_;
    wrapped_.publicValue = [](const CERTCertificateStr* c) {
      ++decodes;
      return realOps->publicValue(c);
    };
    wrapped_.traversePermCerts = [](PK11CertCallback f, void* arg) {
      walkCallback = f;
      return realOps->traversePermCerts(
          [](CERTCertificateStr* c, void* a) {
            ++decodes;
            return walkCallback(c, a);
          },
          arg);
    };
    PK11_SetCertOps(&wrapped_);
  }
  ~CountingCertOps() { PK11_SetCertOps(real_); }
  CountingCertOps(const CountingCertOps&) = delete;
  CountingCertOps& operator=(const CountingCertOps&) = delete;

  static inline std::atomic<unsigned> decodes{0};

 private:
  static inline const PK11CertOps* realOps = nullptr;
  static inline PK11CertCallback walkCallback = nullptr;
  const PK11CertOps* real_;
  PK11CertOps wrapped_{};
};

class TokenCertObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    MakeFixtures();
    keyDb_.reset(SECKEY_OpenKeyDBFilename(dir_.File("key3.db").c_str(), PR_FALSE));
    ASSERT_NE(keyDb_, nullptr);
    pw_.reset(SECKEY_HashPassword("1234", keyDb_->global_salt));
    ASSERT_EQ(SECKEY_SetKeyDBPassword(keyDb_.get(), pw_.get()), SEC_SUCCESS);
    SECKEY_SetDefaultKeyDB(keyDb_.get());
    std::string certPath = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, certPath.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
    user_ = ks::keydbtest::LoadKey(dir_.File("user.p8"));
    ASSERT_NE(user_, nullptr);
  }
  void TearDown() override {
    ks::pkcs11::ResetSlotsForTesting();
    SECKEY_SetDefaultKeyDB(nullptr);
    CERT_SetDefaultCertDB(nullptr);
    CERT_CloseCertDB(&certdb_);
    keyDb_.reset();
  }

  // A CA, one user key with an older and a newer certificate of one
  // subject, and a stranger's key with its certificate.
  void MakeFixtures() {
    const std::string d = dir_.path();
    const std::string script = R"(set -e; cd )" + ShellQuote(d) + R"(
openssl genrsa -out ca.key 1024 2>/dev/null
openssl genrsa -out user.key 1024 2>/dev/null
openssl genrsa -out stranger.key 1024 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in user.key -outform DER -out user.p8
printf '[req]\ndistinguished_name=dn\n[dn]\n[ca_ext]\nbasicConstraints=critical,CA:TRUE\n' > req.cnf
openssl req -config req.cnf -new -x509 -key ca.key -subj /CN=TokenTestCA -days 3650 -set_serial 1 -extensions ca_ext -out ca.pem
mkdir ca; : > ca/index.txt; echo 10 > ca/serial
printf '[ca]\ndefault_ca=x\n[x]\ndir=ca\ndatabase=$dir/index.txt\nserial=$dir/serial\nnew_certs_dir=$dir\ncertificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n' > ca.cnf
openssl req -config req.cnf -new -key user.key -subj /CN=TokenUser -out user.csr
openssl req -config req.cnf -new -key stranger.key -subj /CN=Stranger -out stranger.csr
openssl ca -batch -notext -config ca.cnf -in user.csr -startdate 200101000000Z -enddate 300101000000Z -out old.pem 2>/dev/null
openssl ca -batch -notext -config ca.cnf -in user.csr -startdate 220101000000Z -enddate 320101000000Z -out new.pem 2>/dev/null
openssl ca -batch -notext -config ca.cnf -in stranger.csr -startdate 220101000000Z -enddate 320101000000Z -out stranger.pem 2>/dev/null
for n in old new stranger; do openssl x509 -in $n.pem -outform DER -out $n.der; done
)";
    int status = -1;
    const std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }

  Bytes Der(const std::string& name) { return dir_.Read(name + ".der"); }

  // The user key into the key database, as an earlier token login stored it.
  void StoreUserKey() {
    Bytes index = Signed(user_->u.rsa.modulus);
    SECItem item = ItemOf(index);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(keyDb_.get(), user_.get(), &item, const_cast<char*>("TokenUser"),
                                         ks::keydbtest::CopyPassword, pw_.get()),
              SEC_SUCCESS);
  }
  // A permanent user certificate.
  void AddUserCert(const std::string& name, const char* nickname) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    Cert c(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(c, nullptr);
    CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
    ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), const_cast<char*>(nickname), &trust), SEC_SUCCESS);
  }
  Cert Find(const std::string& name) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    return Cert(CERT_FindCertByDERCert(&certdb_, &item));
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(fl_->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  std::vector<CK_OBJECT_HANDLE> Search(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t) {
    std::vector<CK_OBJECT_HANDLE> out;
    EXPECT_EQ(fl_->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while (fl_->C_FindObjects(s, h, 16, &n) == CKR_OK && n > 0) out.insert(out.end(), h, h + n);
    fl_->C_FindObjectsFinal(s);
    return out;
  }
  Bytes Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (fl_->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    fl_->C_GetAttributeValue(s, h, &a, 1);
    return v;
  }
  std::vector<CK_ATTRIBUTE> CertTemplate(CK_OBJECT_CLASS* cls) {
    return {{CKA_CLASS, cls, sizeof *cls}};
  }
  // A certificate created as a token object.
  CK_RV CreateTokenCert(CK_SESSION_HANDLE s, const std::string& name, const std::string& label,
                        const CK_ULONG* usage, CK_OBJECT_HANDLE* h) {
    Bytes der = Der(name);
    Cert c = Find(name);
    Bytes subject;
    {
      SECItem item = ItemOf(der);
      Cert tmp(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
      subject.assign(tmp->derSubject.data, tmp->derSubject.data + tmp->derSubject.len);
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_VALUE, der.data(), der.size()},
                                   {CKA_SUBJECT, subject.data(), subject.size()},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    if (usage != nullptr) t.push_back({CKA_VENDOR_TRUST_USAGE, const_cast<CK_ULONG*>(usage), sizeof *usage});
    return fl_->C_CreateObject(s, t.data(), t.size(), h);
  }

  static CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const Bytes& b) {
    return CK_ATTRIBUTE{t, const_cast<unsigned char*>(b.data()), b.size()};
  }
  // The template of a pair's private key as a token object with the label
  // (the values point into the pair and the label).
  static std::vector<CK_ATTRIBUTE> KeyTemplate(const MadePair& pair, const std::string& label) {
    static CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    static CK_KEY_TYPE rsa = CKK_RSA;
    static CK_BBOOL yes = CK_TRUE;
    return {{CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_KEY_TYPE, &rsa, sizeof rsa},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            Attr(CKA_MODULUS, pair.n),
            Attr(CKA_PUBLIC_EXPONENT, pair.e),
            Attr(CKA_PRIVATE_EXPONENT, pair.d),
            Attr(CKA_PRIME_1, pair.p),
            Attr(CKA_PRIME_2, pair.q),
            Attr(CKA_EXPONENT_1, pair.dp),
            Attr(CKA_EXPONENT_2, pair.dq),
            Attr(CKA_COEFFICIENT, pair.qinv)};
  }
  // A pair stored as pkcs11-tool and Java's KeyStore store one: the
  // private key, then its certificate, each a token object.
  void StorePair(CK_SESSION_HANDLE s, const MadePair& pair) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>(pair.label.data()), pair.label.size()};
    std::vector<CK_ATTRIBUTE> key = KeyTemplate(pair, pair.label);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(fl_->C_CreateObject(s, key.data(), key.size(), &h), CKR_OK) << pair.label;
    std::vector<CK_ATTRIBUTE> cert = {{CKA_CLASS, &certClass, sizeof certClass},
                                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      label,
                                      Attr(CKA_SUBJECT, pair.subject),
                                      Attr(CKA_VALUE, pair.der)};
    ASSERT_EQ(fl_->C_CreateObject(s, cert.data(), cert.size(), &h), CKR_OK) << pair.label;
  }
  // Another handle on the files (another process's) gives one pair's key
  // the label "Renamed" and takes the user trust from another pair's
  // certificate.
  void ChangeElsewhere(const MadePair& renamed, const MadePair& untrusted) {
    ks::keydbtest::Handle other(SECKEY_OpenKeyDBFilename(dir_.File("key3.db").c_str(), PR_FALSE));
    ASSERT_NE(other, nullptr);
    Bytes index = renamed.n;
    if ((index[0] & 0x80) != 0) index.insert(index.begin(), 0);
    SECItem item = ItemOf(index);
    ASSERT_EQ(SECKEY_SetKeyNickname(other.get(), &item, "Renamed"), SEC_SUCCESS);
    CERTCertDBHandle otherCerts{};
    std::string certPath = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&otherCerts, certPath.data(), PR_FALSE), SEC_SUCCESS);
    SECItem der = ItemOf(untrusted.der);
    Cert c(CERT_FindCertByDERCert(&otherCerts, &der));
    CERTCertTrust none{0, 0, 0};
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
      EXPECT_EQ(CERT_ChangeCertTrust(&otherCerts, c.get(), &none), SEC_SUCCESS);
    }
    c.reset();
    CERT_CloseCertDB(&otherCerts);
  }
  std::vector<CK_OBJECT_HANDLE> ByLabel(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label) {
    return Search(s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
  }

  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  ks::testing::TempDir dir_;
  ks::keydbtest::Handle keyDb_;
  ks::keydbtest::Item pw_;
  ks::keydbtest::LowKey user_;
  CERTCertDBHandle certdb_{};
};

// After a login the key database comes in with the newest user certificate
// of each key; a user certificate without its key stays out.
TEST_F(TokenCertObjects, UserCertificatesBesideTheirKeys) {
  StoreUserKey();
  AddUserCert("old", "TokenUser");
  AddUserCert("new", "TokenUser");
  AddUserCert("stranger", "Stranger");
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);

  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY;
  const auto certs = Search(s, CertTemplate(&certClass));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0] & 0xf0000000UL, 0x80000000UL);
  EXPECT_EQ(Attr(s, certs[0], CKA_VALUE), Der("new"));
  EXPECT_EQ(Attr(s, certs[0], CKA_LABEL), Bytes({'T', 'o', 'k', 'e', 'n', 'U', 's', 'e', 'r'}));
  const auto keys = Search(s, CertTemplate(&privClass));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Attr(s, keys[0], CKA_ID), Attr(s, certs[0], CKA_ID)) << "the pair is matched by CKA_ID";
  EXPECT_EQ(Attr(s, keys[0], CKA_SUBJECT), Attr(s, certs[0], CKA_SUBJECT));
  EXPECT_FALSE(Attr(s, keys[0], CKA_SUBJECT).empty());
}

// A search before login brings in only the user certificates (with their
// keys in the key database) that the template names.
TEST_F(TokenCertObjects, SearchBeforeLoginImportsOnlyMatches) {
  StoreUserKey();
  AddUserCert("new", "TokenUser");
  AddUserCert("stranger", "Stranger");
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE s = Open();
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_KEY_TYPE rsa = CKK_RSA;
  const std::string user = "TokenUser", stranger = "Stranger", nobody = "Nobody";
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> tmpl;
    size_t certsAfter;  // certificate objects visible afterwards
  } cases[] = {
      {"a key type in the template", {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}}, 0},
      {"a label nobody has", {{CKA_LABEL, const_cast<char*>(nobody.data()), nobody.size()}}, 0},
      {"a user certificate without its key", {{CKA_LABEL, const_cast<char*>(stranger.data()), stranger.size()}}, 0},
      {"the user's label", {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_LABEL, const_cast<char*>(user.data()), user.size()}}, 1},
      {"again: nothing twice", {{CKA_LABEL, const_cast<char*>(user.data()), user.size()}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Search(s, c.tmpl);
    EXPECT_EQ(Search(s, CertTemplate(&certClass)).size(), c.certsAfter);
  }
  // Its public key came with it; no private object is visible.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  const auto pubs = Search(s, CertTemplate(&pubClass));
  ASSERT_EQ(pubs.size(), 1u);
  Bytes modulus = Attr(s, pubs[0], CKA_MODULUS);
  while (!modulus.empty() && modulus[0] == 0) modulus.erase(modulus.begin());
  Bytes expected = Signed(user_->u.rsa.modulus);
  expected.erase(expected.begin());  // an RSA modulus has its top bit set
  EXPECT_EQ(modulus, expected);
}

// The key database's record of a certificate's key, found through the
// certificate; a certificate whose key is elsewhere has none.
TEST_F(TokenCertObjects, KeyDatabaseRecordOfACertificate) {
  StoreUserKey();
  AddUserCert("new", "TokenUser");
  AddUserCert("stranger", "Stranger");
  Cert user = Find("new"), stranger = Find("stranger");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(SECKEY_KeyForCertExists(keyDb_.get(), user.get()), SEC_SUCCESS);
  EXPECT_EQ(SECKEY_KeyForCertExists(keyDb_.get(), stranger.get()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATABASE);
  ks::keydbtest::LowKey found(SECKEY_FindKeyByCert(keyDb_.get(), user.get(), ks::keydbtest::CopyPassword, pw_.get()));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(ks::keydbtest::Numbers(found.get()), ks::keydbtest::Numbers(user_.get()));
  EXPECT_EQ(SECKEY_FindKeyByCert(keyDb_.get(), stranger.get(), ks::keydbtest::CopyPassword, pw_.get()), nullptr);
}

// A certificate created as a token object is made permanent with user
// trust (widened by the usage mask when one is given), is refused without
// its key, and leaves the database when the object is destroyed.
TEST_F(TokenCertObjects, TokenCertificatesArePermanent) {
  StoreUserKey();
  const size_t recordsBefore = DumpDb(dir_.File("cert7.db")).size();
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);

  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CreateTokenCert(s, "stranger", "Stranger", nullptr, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  Cert stranger = Find("stranger");
  EXPECT_TRUE(stranger == nullptr || !stranger->isperm);
  stranger.reset();
  EXPECT_EQ(DumpDb(dir_.File("cert7.db")).size(), recordsBefore) << "nothing written for a refused certificate";

  const CK_ULONG usage = 7;
  ASSERT_EQ(CreateTokenCert(s, "new", "Made Here", &usage, &h), CKR_OK);
  EXPECT_EQ(h & 0xf0000000UL, 0x80000000UL);
  {
    Cert made = Find("new");
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isperm);
    ASSERT_NE(made->nickname, nullptr);
    EXPECT_STREQ(made->nickname, "Made Here");
    CERTCertTrust t{};
    ASSERT_EQ(CERT_GetCertTrust(made.get(), &t), SEC_SUCCESS);
    EXPECT_EQ(t.sslFlags, TRUST_USER);
    EXPECT_EQ(t.emailFlags, TRUST_USER | TRUST_VALID_PEER) << "usage mask 7 widens the e-mail word";
    EXPECT_EQ(t.objectSigningFlags, TRUST_USER);
  }
  EXPECT_GT(DumpDb(dir_.File("cert7.db")).size(), recordsBefore) << "certificate, nickname, subject records";

  ASSERT_EQ(fl_->C_DestroyObject(s, h), CKR_OK);
  {
    Cert gone = Find("new");
    EXPECT_TRUE(gone == nullptr || !gone->isperm);
  }
  EXPECT_EQ(DumpDb(dir_.File("cert7.db")).size(), recordsBefore);
}

// A token certificate whose change cannot be moved into place (the new
// file's rename fails) is refused with CKR_DEVICE_ERROR and leaves the file
// as it was, no object, and the process's instance of the certificate as
// the file has it; made again afterwards it is stored. A new certificate
// and one stored already without user trust alike. It was answered CKR_OK
// and was not in the file; the instance said permanent, and making it again
// failed.
TEST_F(TokenCertObjects, ACertificateTheFileDidNotTakeIsRefused) {
  StoreUserKey();
  const struct {
    const char* what;
    bool storedBefore;  // permanent already, as a CA stores a peer's certificate
  } cases[] = {{"a new certificate", false}, {"a stored certificate made a user certificate", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.storedBefore) {
      Bytes der = Der("new");
      SECItem item = ItemOf(der);
      Cert tmp(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
      CERTCertTrust peer{TRUST_VALID_PEER, 0, 0};
      ASSERT_EQ(CERT_AddTempCertToPerm(tmp.get(), const_cast<char*>("Made Here"), &peer), SEC_SUCCESS);
    }
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
    const auto before = DumpDb(dir_.File("cert7.db"));
    // The process holds the certificate meanwhile (a server its peer's): the
    // token's change is made on that instance.
    Bytes der = Der("new");
    SECItem item = ItemOf(der);
    Cert held(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(held, nullptr);
    ks::cert::certDbFileFaultHook = [](ks::db185::NewFile::Step step, unsigned) {
      return step == ks::db185::NewFile::Step::kRename;
    };
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CreateTokenCert(s, "new", "Made Here", nullptr, &h), CKR_DEVICE_ERROR);
    ks::cert::certDbFileFaultHook = nullptr;
    EXPECT_EQ(DumpDb(dir_.File("cert7.db")), before);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    EXPECT_TRUE(Search(s, CertTemplate(&certClass)).empty());
    // The instance is as the file has it.
    EXPECT_EQ(held->isperm != 0, c.storedBefore);
    CERTCertTrust now{};
    if (c.storedBefore && CERT_GetCertTrust(held.get(), &now) == SEC_SUCCESS) {
      EXPECT_EQ(now.sslFlags, static_cast<unsigned>(TRUST_VALID_PEER));
    }

    ASSERT_EQ(CreateTokenCert(s, "new", "Made Here", nullptr, &h), CKR_OK);
    held.reset();
    {
      // Another handle on the file finds it a user certificate.
      CERTCertDBHandle other{};
      std::string certPath = dir_.File("cert7.db");
      ASSERT_EQ(CERT_OpenCertDBFilename(&other, certPath.data(), PR_TRUE), SEC_SUCCESS);
      Cert there(CERT_FindCertByDERCert(&other, &item));
      ASSERT_NE(there, nullptr);
      EXPECT_TRUE(there->isperm);
      CERTCertTrust t{};
      ASSERT_EQ(CERT_GetCertTrust(there.get(), &t), SEC_SUCCESS);
      EXPECT_NE(t.sslFlags & TRUST_USER, 0u);
      there.reset();
      CERT_CloseCertDB(&other);
    }
    ASSERT_EQ(fl_->C_DestroyObject(s, h), CKR_OK);
    fl_->C_CloseSession(s);
  }
}

// Storing a key as a token object brings in the permanent user
// certificate waiting for it.
TEST_F(TokenCertObjects, StoredKeyBringsItsCertificate) {
  AddUserCert("new", "TokenUser");
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  ASSERT_TRUE(Search(s, CertTemplate(&certClass)).empty());

  const SECKEYLowRSAPrivateKey& r = user_->u.rsa;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  const std::string label = "TokenUser";
  auto item = [](CK_ATTRIBUTE_TYPE t, const SECItem& i) { return CK_ATTRIBUTE{t, i.data, i.len}; };
  std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                 item(CKA_MODULUS, r.modulus),        item(CKA_PUBLIC_EXPONENT, r.publicExponent),
                                 item(CKA_PRIVATE_EXPONENT, r.privateExponent), item(CKA_PRIME_1, r.prime1),
                                 item(CKA_PRIME_2, r.prime2),         item(CKA_EXPONENT_1, r.exponent1),
                                 item(CKA_EXPONENT_2, r.exponent2),   item(CKA_COEFFICIENT, r.coefficient)};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(fl_->C_CreateObject(s, t.data(), t.size(), &key), CKR_OK);
  const auto certs = Search(s, CertTemplate(&certClass));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Attr(s, certs[0], CKA_VALUE), Der("new"));
}

// A process storing pairs one by one through the token (pkcs11-tool,
// keytool -importkeystore) does not read again what it stored before, and
// a kept session reads only what another handle on the files changed: the
// certificates the token decodes stay a few per pair, and none of those
// stored before is decoded again after one outside change. Before, each
// write was followed by a pass over both files that decoded every
// certificate again and looked every object of the slot up for each key
// (hours for 2,000 pairs).
TEST_F(TokenCertObjects, FollowingDecodesWhatChangedNotEveryCertificate) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  std::vector<MadePair> pairs;
  for (int i = 0; i < 32; ++i) pairs.push_back(MakePair("Pair " + std::to_string(i)));
  for (int i = 0; i < 16; ++i) StorePair(s, pairs[i]);
  if (HasFatalFailure()) return;
  {
    CountingCertOps counting;
    CountingCertOps::decodes = 0;
    for (int i = 16; i < 32; ++i) StorePair(s, pairs[i]);
    if (HasFatalFailure()) return;
    EXPECT_LE(CountingCertOps::decodes.load(), 16u * 6) << "certificates decoded for 16 pairs stored after 16";
  }
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY;
  ASSERT_EQ(Search(s, CertTemplate(&certClass)).size(), 32u);

  // Another handle on the files renames one key and takes the user trust
  // from another pair's certificate.
  ChangeElsewhere(pairs[3], pairs[5]);
  if (HasFatalFailure()) return;
  {
    CountingCertOps counting;
    CountingCertOps::decodes = 0;
    EXPECT_EQ(ByLabel(s, privClass, "Renamed").size(), 1u) << "the key another handle renamed";
    EXPECT_TRUE(ByLabel(s, certClass, pairs[5].label).empty()) << "a certificate that is no user certificate";
    EXPECT_EQ(Search(s, CertTemplate(&certClass)).size(), 31u);
    EXPECT_LE(CountingCertOps::decodes.load(), 2u) << "certificates decoded after one outside change";
  }
}

// What the token's follows read, as they count it: after its own writes
// nothing (it keeps the records it wrote), after another handle changed one
// key record and one certificate record one walk of each file, with that
// key decrypted and that certificate record decoded, and nothing more at
// the next call.
TEST_F(TokenCertObjects, FollowsReadNothingAfterOwnWritesAndOneRecordAfterAnOutsideChange) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  std::vector<MadePair> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back(MakePair("Counted " + std::to_string(i)));
  StorePair(s, pairs[0]);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY;
  ASSERT_EQ(Search(s, CertTemplate(&certClass)).size(), 1u);
  using ks::pkcs11::FollowCounts;
  const FollowCounts before = ks::pkcs11::pk11_FollowCountsForTesting();
  for (int i = 1; i < 8; ++i) StorePair(s, pairs[i]);
  ASSERT_EQ(Search(s, CertTemplate(&certClass)).size(), 8u);
  FollowCounts after = ks::pkcs11::pk11_FollowCountsForTesting();
  EXPECT_EQ(after.keyWalks, before.keyWalks) << "after its own writes";
  EXPECT_EQ(after.certWalks, before.certWalks) << "after its own writes";

  ChangeElsewhere(pairs[2], pairs[4]);
  if (HasFatalFailure()) return;
  const FollowCounts outside = ks::pkcs11::pk11_FollowCountsForTesting();
  EXPECT_EQ(ByLabel(s, privClass, "Renamed").size(), 1u);
  EXPECT_EQ(Search(s, CertTemplate(&certClass)).size(), 7u);
  after = ks::pkcs11::pk11_FollowCountsForTesting();
  EXPECT_EQ(after.keyWalks - outside.keyWalks, 1u);
  EXPECT_EQ(after.keyRecordsDecrypted - outside.keyRecordsDecrypted, 1u);
  EXPECT_EQ(after.certWalks - outside.certWalks, 1u);
  EXPECT_EQ(after.certRecordsDecoded - outside.certRecordsDecoded, 1u);
}

// One look at each file per PKCS #11 call, whatever the call reads (the
// two change counters, objects, records) or writes: an fstat of the key
// file and one of the certificate file at most (a signature begun with a
// stored key paid three, a label changed five, a pair stored 21 in its two
// calls); a call that reaches no token object pays none. A change another
// handle made between two calls is seen at the second.
TEST_F(TokenCertObjects, ACallLooksAtEachFileOnce) {
  using ks::db185::FileWatch;
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  const std::vector<MadePair> pairs = {MakePair("Looked 0"), MakePair("Looked 1"), MakePair("Looked 2")};
  StorePair(s, pairs[0]);
  StorePair(s, pairs[1]);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY;
  const std::vector<CK_OBJECT_HANDLE> keys = ByLabel(s, privClass, pairs[0].label);
  const std::vector<CK_OBJECT_HANDLE> certs = Search(s, CertTemplate(&certClass));
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(certs.size(), 2u);
  struct Case {
    const char* what;
    unsigned calls;  // PKCS #11 calls that reach the files (each may look at both)
    std::function<void()> call;
  };
  const Case cases[] = {
      {"a search begun", 1,
       [&] {
         CK_ATTRIBUTE t{CKA_CLASS, &certClass, sizeof certClass};
         EXPECT_EQ(fl_->C_FindObjectsInit(s, &t, 1), CKR_OK);
       }},
      {"its objects, and its end", 0,
       [&] {
         CK_OBJECT_HANDLE h[8];
         CK_ULONG n = 0;
         EXPECT_EQ(fl_->C_FindObjects(s, h, 8, &n), CKR_OK);
         EXPECT_EQ(n, 2u);
         EXPECT_EQ(fl_->C_FindObjectsFinal(s), CKR_OK);
       }},
      {"a key's label (its length, then its value)", 2, [&] { EXPECT_FALSE(Attr(s, keys[0], CKA_LABEL).empty()); }},
      {"a certificate's value", 2, [&] { EXPECT_FALSE(Attr(s, certs[0], CKA_VALUE).empty()); }},
      {"a signature begun with the stored key", 1,
       [&] {
         CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
         EXPECT_EQ(fl_->C_SignInit(s, &m, keys[0]), CKR_OK);
       }},
      {"the signature", 0,
       [&] {
         unsigned char data[20] = {1}, sig[128];
         CK_ULONG n = sizeof sig;
         EXPECT_EQ(fl_->C_Sign(s, data, sizeof data, sig, &n), CKR_OK);
       }},
      {"a key's label changed", 1,
       [&] {
         char label[] = "Looked again";
         CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label - 1};
         EXPECT_EQ(fl_->C_SetAttributeValue(s, keys[0], &a, 1), CKR_OK);
       }},
      {"a pair stored (the key, then its certificate)", 2, [&] { StorePair(s, pairs[2]); }},
      {"a certificate destroyed", 1, [&] { EXPECT_EQ(fl_->C_DestroyObject(s, certs[1]), CKR_OK); }},
      {"random bytes", 0,
       [&] {
         unsigned char r[16];
         EXPECT_EQ(fl_->C_GenerateRandom(s, r, sizeof r), CKR_OK);
       }},
  };
  for (const Case& c : cases) {
    const unsigned long long before = FileWatch::LooksOnThisThread();
    c.call();
    EXPECT_LE(FileWatch::LooksOnThisThread() - before, 2 * c.calls) << c.what;
  }
  ChangeElsewhere(pairs[1], pairs[0]);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ByLabel(s, privClass, "Renamed").size(), 1u) << "another handle's change, at the next call";
}

// A token private key may carry a label another subject's certificate
// holds as its nickname, as SoftHSM2 and an earlier build store it
// (pkcs11-tool --write-object KEY --type privkey --label L --attr-from
// CERT: a label and a subject): a second key under one label, a label used
// again after its key was deleted, a label used again after the first key
// was renamed. Each is stored and signs; a certificate beside its key keeps
// its name. They were refused (CKR_ATTRIBUTE_VALUE_INVALID) before anything
// was stored.
TEST_F(TokenCertObjects, KeysUnderALabelAnotherSubjectsCertificateHoldsAreStored) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  enum class First { kStays, kKeyDeleted, kKeyRenamed };
  const struct {
    const char* what;
    First first;
  } cases[] = {
      {"a second key under one label", First::kStays},
      {"a label used again after its key was deleted", First::kKeyDeleted},
      {"a label used again after the first key was renamed", First::kKeyRenamed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = "Held " + std::to_string(++n);
    MadePair first = MakePair(label + " first");
    first.label = label;
    StorePair(s, first);
    const std::vector<CK_OBJECT_HANDLE> key = ByLabel(s, CKO_PRIVATE_KEY, label);
    ASSERT_EQ(key.size(), 1u);
    if (c.first == First::kKeyDeleted) {
      ASSERT_EQ(fl_->C_DestroyObject(s, key[0]), CKR_OK);
    }
    if (c.first == First::kKeyRenamed) {
      const std::string other = label + " renamed";
      CK_ATTRIBUTE rename{CKA_LABEL, const_cast<char*>(other.data()), other.size()};
      ASSERT_EQ(fl_->C_SetAttributeValue(s, key[0], &rename, 1), CKR_OK);
    }
    const MadePair second = MakePair(label + " second");
    const size_t records = ks::keydbtest::Dump(dir_.File("key3.db")).size();
    std::vector<CK_ATTRIBUTE> t = KeyTemplate(second, label);
    t.push_back(Attr(CKA_SUBJECT, second.subject));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(fl_->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
    EXPECT_EQ(ks::keydbtest::Dump(dir_.File("key3.db")).size(), records + 1);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    unsigned char data[20] = {1}, sig[256];
    CK_ULONG sigLen = sizeof sig;
    ASSERT_EQ(fl_->C_SignInit(s, &pkcs, h), CKR_OK);
    EXPECT_EQ(fl_->C_Sign(s, data, sizeof data, sig, &sigLen), CKR_OK);
    EXPECT_EQ(sigLen, second.n.size());
    SECItem firstDer = ItemOf(first.der);
    Cert kept(CERT_FindCertByDERCert(&certdb_, &firstDer));
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->nickname, nullptr);
    EXPECT_EQ(kept->nickname, label) << "the first certificate keeps its name";
  }
}

// A nickname that only certificates no token shows hold, user certificates
// whose keys are gone (destroyed through the token, deleted by another
// process, or a process killed between a key and its certificate), gives
// way to a new certificate: another subject's goes (its certificates stay
// in the database without a nickname), and the certificate's own subject
// takes the new label. A certificate beside its key and a CA certificate
// keep theirs. Before, such a certificate, which no client could see or
// delete any more, kept its name for ever, and every new certificate under
// it was refused (keytool's delete-then-recreate, changealias and
// importkeystore over an alias, pkcs11-tool's label used again).
TEST_F(TokenCertObjects, ANameOnlyCertificatesWithoutTheirKeysHoldGoesToANewCertificate) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, Pin("1234"), 4), CKR_OK);
  // The holders: pairs whose keys go, a pair that stays, a CA certificate.
  auto pair = [](const std::string& subject, const std::string& label, long serial = 1) {
    MadePair p = MakePair(subject, serial);
    p.label = label;
    return p;
  };
  const MadePair gone = pair("Gone", "Again"), sameGone = pair("Same", "Same"), live = pair("Live", "Kept"),
                 failed = pair("Failed", "Twice");
  for (const MadePair* p : {&gone, &sameGone, &live, &failed}) {
    StorePair(s, *p);
    if (p == &live) continue;
    const std::vector<CK_OBJECT_HANDLE> key = ByLabel(s, CKO_PRIVATE_KEY, p->label);
    ASSERT_EQ(key.size(), 1u);
    ASSERT_EQ(fl_->C_DestroyObject(s, key[0]), CKR_OK);
  }
  const std::vector<std::vector<uint8_t>> caDer = ks::testing::ReadPemBlocks(dir_.File("ca.pem"));
  ASSERT_EQ(caDer.size(), 1u);
  {
    SECItem item = ItemOf(caDer[0]);
    Cert ca(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(ca, nullptr);
    CERTCertTrust trust{TRUST_VALID_CA | TRUST_TRUSTED_CA, 0, 0};
    ASSERT_EQ(CERT_AddTempCertToPerm(ca.get(), const_cast<char*>("Authority"), &trust), SEC_SUCCESS);
  }
  auto nickname = [&](const MadePair& p) {
    SECItem der = ItemOf(p.der);
    Cert c(CERT_FindCertByDERCert(&certdb_, &der));
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(c != nullptr && c->isperm) << "the certificate stays in the database";
    return c != nullptr && c->nickname != nullptr ? std::string(c->nickname) : std::string();
  };
  // A key with its certificate, as pkcs11-tool and Java store them (the
  // key stored already when it is): the certificate's answer.
  auto store = [&](const MadePair& p) {
    std::vector<CK_ATTRIBUTE> key = KeyTemplate(p, p.label);
    CK_OBJECT_HANDLE h = 0;
    if (ByLabel(s, CKO_PRIVATE_KEY, p.label).empty()) {
      EXPECT_EQ(fl_->C_CreateObject(s, key.data(), key.size(), &h), CKR_OK);
    }
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> cert = {{CKA_CLASS, &certClass, sizeof certClass},
                                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_LABEL, const_cast<char*>(p.label.data()), p.label.size()},
                                      Attr(CKA_SUBJECT, p.subject),
                                      Attr(CKA_VALUE, p.der)};
    return fl_->C_CreateObject(s, cert.data(), cert.size(), &h);
  };

  // Another process holds the first holder's certificate meanwhile (a
  // server, a kept KeyStore).
  CERTCertDBHandle other{};
  std::string certPath = dir_.File("cert7.db");
  ASSERT_EQ(CERT_OpenCertDBFilename(&other, certPath.data(), PR_TRUE), SEC_SUCCESS);
  SECItem goneDer = ItemOf(gone.der);
  Cert held(CERT_FindCertByDERCert(&other, &goneDer));
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->nickname, nullptr);

  // The change of the file both make is all or nothing: when it is not
  // moved into place (as when the process is killed first), the old holder
  // keeps its name and nothing of the new certificate is stored.
  const MadePair twice = pair("Twice", "Twice");
  const auto before = DumpDb(dir_.File("cert7.db"));
  ks::cert::certDbFileFaultHook = [](ks::db185::NewFile::Step step, unsigned) {
    return step == ks::db185::NewFile::Step::kRename;
  };
  EXPECT_EQ(store(twice), CKR_DEVICE_ERROR);
  ks::cert::certDbFileFaultHook = nullptr;
  EXPECT_EQ(DumpDb(dir_.File("cert7.db")), before);
  EXPECT_EQ(nickname(failed), "Twice");

  const struct {
    const char* what;
    MadePair made;
    CK_RV rv;
    const MadePair* holder;
    std::string holderName;  // the holder's afterwards
  } cases[] = {
      {"another subject's certificate whose key was destroyed", pair("Again", "Again"), CKR_OK, &gone, ""},
      {"the same, after a change the file did not take", twice, CKR_OK, &failed, ""},
      {"its own subject, whose certificate's key was destroyed, named otherwise", pair("Same", "Fresh", 2), CKR_OK,
       &sameGone, "Fresh"},
      {"another subject's certificate beside its key", pair("Kept", "Kept"), CKR_ATTRIBUTE_VALUE_INVALID, &live,
       "Kept"},
      {"a CA certificate", pair("Authority", "Authority"), CKR_ATTRIBUTE_VALUE_INVALID, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store(c.made), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(nickname(c.made), c.made.label);
    }
    if (c.holder != nullptr) {
      EXPECT_EQ(nickname(*c.holder), c.holderName);
    }
  }
  Cert ca(CERT_FindCertByNickname(&certdb_, const_cast<char*>("Authority")));
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(Bytes(ca->derCert.data, ca->derCert.data + ca->derCert.len), caDer[0]) << "the CA keeps its name";
  ca.reset();

  // What the other process reads: each name names the new subject alone,
  // or none any more, and the certificate it holds has lost its name.
  for (const char* name : {"Again", "Twice", "Fresh"}) {
    EXPECT_EQ(CERT_NumPermCertsForNickname(&other, const_cast<char*>(name)), std::string(name) == "Fresh" ? 2 : 1)
        << name;
  }
  EXPECT_EQ(CERT_NumPermCertsForNickname(&other, const_cast<char*>("Same")), 0);
  Cert again(CERT_FindCertByNickname(&other, const_cast<char*>("Again")));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again.get(), held.get());
  EXPECT_TRUE(held->isperm);
  EXPECT_EQ(held->nickname, nullptr);
  again.reset();
  held.reset();
  CERT_CloseCertDB(&other);
  // A certificate that gave its name up comes back beside its key stored
  // again, under the key's label, in this process and the next.
  MadePair back = gone;
  back.label = "Back";
  std::vector<CK_ATTRIBUTE> key = KeyTemplate(back, back.label);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(fl_->C_CreateObject(s, key.data(), key.size(), &h), CKR_OK);
  for (bool next : {false, true}) {
    SCOPED_TRACE(next ? "the next process" : "this process");
    CK_SESSION_HANDLE where = s;
    if (next) {
      ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
      where = Open();
      ASSERT_EQ(fl_->C_Login(where, CKU_USER, Pin("1234"), 4), CKR_OK);
    }
    const std::vector<CK_OBJECT_HANDLE> certs = ByLabel(where, CKO_CERTIFICATE, "Back");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Attr(where, certs[0], CKA_VALUE), gone.der);
    EXPECT_EQ(ByLabel(where, CKO_CERTIFICATE, "Again").size(), 1u);
    EXPECT_EQ(ByLabel(where, CKO_CERTIFICATE, "Fresh").size(), 1u) << "the one beside its key";
  }
}

}  // namespace
