// Certificates on the built-in token as pkcs11-tool sees them, through the
// loadable module with a certificate database: the user certificate of the
// certificate database listed beside its key after a login, a certificate
// written on slot 2 made permanent (refused without its key), and its
// deletion; and, through two loads of the module over the same databases,
// what a token certificate is answered in one process is what the next
// shows. The files are read back through the certificate library and
// db_dump185.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/trust.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "tests/pkcs11/module_process.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::keydbtest::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

class TokenCertModule : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = ks::tokentest::Pkcs11Tool();
    if (tool_.empty()) GTEST_SKIP() << "pkcs11-tool is not installed";
    const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
openssl genrsa -out user.key 1024 2>/dev/null
openssl genrsa -out stranger.key 1024 2>/dev/null
openssl req -x509 -new -key user.key -subj /CN=Module-User -days 30 -set_serial 1 -outform DER -out user.der
openssl req -x509 -new -key user.key -subj /CN=Module-User-Two -days 30 -set_serial 2 -outform DER -out second.der
openssl req -x509 -new -key stranger.key -subj /CN=Stranger -days 30 -outform DER -out stranger.der
)";
    int status = -1;
    const std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    // The key in the key database (PIN 1234), its certificate in the
    // certificate database as a user certificate named "Module User".
    StoreKey("user", "Module User");
    if (HasFatalFailure()) return;
    Open();
    const Bytes der = Der("user");
    SECItem item = ks::keydbtest::AsItem(der);
    Cert c(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(c, nullptr);
    CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
    ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), const_cast<char*>("Module User"), &trust), SEC_SUCCESS);
    c.reset();
    Close();
  }
  void TearDown() override { Close(); }

  // The key of NAME.key into the key database (PIN 1234, set when the
  // database is new) under the nickname, as an earlier login stored it.
  void StoreKey(const std::string& name, const char* nickname) {
    int status = -1;
    const std::string out = RunCommand("cd " + ShellQuote(dir_.path()) + " && openssl pkcs8 -topk8 -nocrypt -in " +
                                           ShellQuote(name + ".key") + " -outform DER -out " +
                                           ShellQuote(name + ".p8") + " 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << out;
    ks::keydbtest::LowKey key = ks::keydbtest::LoadKey(dir_.File(name + ".p8"));
    ASSERT_NE(key, nullptr);
    ks::keydbtest::Handle keyDb(SECKEY_OpenKeyDBFilename(dir_.File("test-key3.db").c_str(), PR_FALSE));
    ASSERT_NE(keyDb, nullptr);
    ks::keydbtest::Item pw(SECKEY_HashPassword("1234", keyDb->global_salt));
    if (SECKEY_HasKeyDBPassword(keyDb.get()) != SEC_SUCCESS) {
      ASSERT_EQ(SECKEY_SetKeyDBPassword(keyDb.get(), pw.get()), SEC_SUCCESS);
    }
    Bytes index(key->u.rsa.modulus.data, key->u.rsa.modulus.data + key->u.rsa.modulus.len);
    while (index.size() > 1 && index[0] == 0) index.erase(index.begin());
    if ((index[0] & 0x80) != 0) index.insert(index.begin(), 0);
    SECItem indexItem = ks::keydbtest::AsItem(index);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(keyDb.get(), key.get(), &indexItem, const_cast<char*>(nickname),
                                         ks::keydbtest::CopyPassword, pw.get()),
              SEC_SUCCESS);
  }

  void Open() {
    std::string path = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, path.data(), PR_FALSE), SEC_SUCCESS);
    open_ = true;
  }
  void Close() {
    if (open_) CERT_CloseCertDB(&certdb_);
    certdb_ = CERTCertDBHandle{};
    open_ = false;
  }
  Bytes Der(const std::string& name) { return dir_.Read(name + ".der"); }
  // The permanent record of a certificate file, or null.
  Cert Permanent(const std::string& name) {
    const Bytes der = Der(name);
    SECItem item = ks::keydbtest::AsItem(der);
    Cert c(CERT_FindCertByDERCert(&certdb_, &item));
    if (c != nullptr && !c->isperm) c.reset();
    return c;
  }

  // A later process: a private copy of the module, loaded and initialised
  // over the test's databases (kept loaded: its memory stays reachable).
  CK_FUNCTION_LIST_PTR Load() {
    const std::string copy = dir_.File("module-copy" + std::to_string(++loads_) + ".so");
    int status = -1;
    RunCommand("cp " + ShellQuote(KS_TOKEN_CERT_MODULE) + " " + ShellQuote(copy), &status);
    EXPECT_EQ(status, 0);
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (lib == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    EXPECT_NE(get, nullptr);
    CK_FUNCTION_LIST_PTR fl = nullptr;
    if (get == nullptr || get(&fl) != CKR_OK) return nullptr;
    setenv("KS_TOKEN_DBDIR", dir_.path().c_str(), 1);
    EXPECT_EQ(fl->C_Initialize(nullptr), CKR_OK);
    unsetenv("KS_TOKEN_DBDIR");
    return fl;
  }
  // A load of the module with a read-write session of slot 2 in which the
  // user is logged in.
  struct Process {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
  };
  void LogIn(Process* p) {
    p->f = Load();
    ASSERT_NE(p->f, nullptr);
    ASSERT_EQ(p->f->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &p->s), CKR_OK);
    ASSERT_EQ(p->f->C_Login(p->s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  }
  // The handles of the objects a template finds.
  static std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE s,
                                            std::vector<CK_ATTRIBUTE> t) {
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG n = 0;
    EXPECT_EQ(fl->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    EXPECT_EQ(fl->C_FindObjects(s, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(fl->C_FindObjectsFinal(s), CKR_OK);
    found.resize(n);
    return found;
  }

  std::string RunTool(const std::string& args, int* status) {
    return RunCommand(ks::tokentest::ModuleEnv(dir_.path()) + " " + ShellQuote(tool_) + " --module " + ShellQuote(KS_TOKEN_CERT_MODULE) +
                          " --slot 2 --login --pin 1234 " + args + " 2>&1",
                      status);
  }

  std::string tool_;
  int loads_ = 0;
  ks::testing::TempDir dir_;
  CERTCertDBHandle certdb_{};
  bool open_ = false;
};

TEST_F(TokenCertModule, UserCertificateListedBesideItsKey) {
  int status = -1;
  const std::string out = RunTool("-O", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Certificate Object"), std::string::npos) << out;
  EXPECT_NE(out.find("label:      Module User"), std::string::npos) << out;
  EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
  EXPECT_NE(out.find("Module-User"), std::string::npos) << out;
}

TEST_F(TokenCertModule, WrittenCertificatesArePermanent) {
  int status = -1;
  // Without its key in the key database: refused, nothing stored.
  std::string out = RunTool("--write-object " + ShellQuote(dir_.File("stranger.der")) +
                                " --type cert --label Stranger",
                            &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("CKR_ATTRIBUTE_VALUE_INVALID"), std::string::npos) << out;
  Open();
  EXPECT_EQ(Permanent("stranger"), nullptr);
  Close();

  out = RunTool("--write-object " + ShellQuote(dir_.File("second.der")) + " --type cert --label Written", &status);
  ASSERT_EQ(status, 0) << out;
  Open();
  {
    Cert written = Permanent("second");
    ASSERT_NE(written, nullptr);
    ASSERT_NE(written->nickname, nullptr);
    EXPECT_STREQ(written->nickname, "Written");
    CERTCertTrust t{};
    ASSERT_EQ(CERT_GetCertTrust(written.get(), &t), SEC_SUCCESS);
    EXPECT_EQ(t.sslFlags & TRUST_USER, TRUST_USER);
    EXPECT_EQ(t.emailFlags & TRUST_USER, TRUST_USER);
    EXPECT_EQ(t.objectSigningFlags & TRUST_USER, TRUST_USER);
  }
  Close();
  const std::string dump = RunCommand("db_dump185 " + ShellQuote(dir_.File("cert7.db")) + " 2>&1");
  // The nickname record's key: the text with its NUL.
  EXPECT_NE(dump.find("5772697474656e00"), std::string::npos) << dump;

  Open();
  EXPECT_NE(Permanent("user"), nullptr) << "the other user certificate stays";
  Close();
}

// An identifier given to the key (by pkcs11-tool --set-id) is the whole
// pair's and its certificate's in a later process, also where the
// certificate and public key came in before the login (with the default
// identifier, the key's record being unreadable then).
TEST_F(TokenCertModule, OneIdentifierForKeyAndCertificate) {
  int status = -1;
  std::string out = RunTool("--set-id 0400 --type privkey --label " + ShellQuote("Module User"), &status);
  ASSERT_EQ(status, 0) << out;

  // A later process.
  CK_FUNCTION_LIST_PTR fl = Load();
  ASSERT_NE(fl, nullptr);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  auto find = [&](std::vector<CK_ATTRIBUTE> t) { return Find(fl, s, std::move(t)); };
  auto id = [&](CK_OBJECT_HANDLE h) {
    Bytes v(64);
    CK_ATTRIBUTE a{CKA_ID, v.data(), v.size()};
    EXPECT_EQ(fl->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    v.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
    return v;
  };
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  char label[] = "Module User";
  const std::vector<CK_OBJECT_HANDLE> before =
      find({{CKA_CLASS, &certClass, sizeof certClass}, {CKA_LABEL, label, std::strlen(label)}});
  ASSERT_EQ(before.size(), 1u) << "the certificate comes in before the login";
  EXPECT_NE(id(before[0]), (Bytes{0x04, 0x00}));

  ASSERT_EQ(fl->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  for (CK_OBJECT_CLASS* cls : {&certClass, &privClass, &pubClass}) {
    const std::vector<CK_OBJECT_HANDLE> all = find({{CKA_CLASS, cls, sizeof *cls}});
    ASSERT_EQ(all.size(), 1u) << "class " << *cls;
    EXPECT_EQ(id(all[0]), (Bytes{0x04, 0x00})) << "class " << *cls;
  }
  EXPECT_EQ(fl->C_Finalize(nullptr), CKR_OK);
}

// Destroying the private key deletes its record; no later process shows its
// public key or its certificate without it, and neither does the process
// that destroyed it (both stayed there before). The certificate stays in
// the certificate database.
TEST_F(TokenCertModule, DestroyedKeyTakesItsPairAlong) {
  CK_OBJECT_CLASS classes[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE};
  auto count = [&](CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE s, CK_OBJECT_CLASS* cls) {
    return Find(fl, s, {{CKA_CLASS, cls, sizeof *cls}}).size();
  };
  CK_FUNCTION_LIST_PTR here = Load();
  ASSERT_NE(here, nullptr);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(here->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(here->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  for (CK_OBJECT_CLASS& cls : classes) EXPECT_EQ(count(here, s, &cls), 1u) << "class " << cls;
  const std::vector<CK_OBJECT_HANDLE> priv = Find(here, s, {{CKA_CLASS, &classes[0], sizeof classes[0]}});
  ASSERT_EQ(priv.size(), 1u);
  ASSERT_EQ(here->C_DestroyObject(s, priv[0]), CKR_OK);

  CK_FUNCTION_LIST_PTR later = Load();
  ASSERT_NE(later, nullptr);
  CK_SESSION_HANDLE s2 = 0;
  ASSERT_EQ(later->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  ASSERT_EQ(later->C_Login(s2, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  for (CK_OBJECT_CLASS& cls : classes) {
    EXPECT_EQ(count(here, s, &cls), 0u) << "the destroying process, class " << cls;
    EXPECT_EQ(count(later, s2, &cls), 0u) << "a later process, class " << cls;
  }
  EXPECT_EQ(here->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(later->C_Finalize(nullptr), CKR_OK);
  Open();
  EXPECT_NE(Permanent("user"), nullptr);
  Close();
}

// What the token answers CKR_OK for about a token certificate lasts into the
// next process, or it is refused. The certificate database keeps the DER
// certificate, one nickname per subject and the trust; the key database the
// key's identifier and (or not) its subject. Each call below was answered
// CKR_OK before (or CKR_HOST_MEMORY, for a name another subject holds) and
// the result was gone in the next process or showed otherwise there; each
// certificate and key read is read in both processes.
TEST_F(TokenCertModule, TokenCertificatesLastOrAreRefused) {
  const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
openssl genrsa -out another.key 1024 2>/dev/null
openssl genrsa -out nameless.key 1024 2>/dev/null
openssl req -x509 -new -key user.key -subj /CN=Module-User -days 30 -set_serial 3 -outform DER -out renewed.der
openssl req -x509 -new -key another.key -subj /CN=Another -days 30 -set_serial 4 -outform DER -out another.der
openssl req -x509 -new -key nameless.key -subj /CN=Nameless -days 30 -set_serial 5 -outform DER -out nameless.der
openssl genrsa -out doomed.key 1024 2>/dev/null
openssl req -x509 -new -key doomed.key -subj /CN=Doomed -days 30 -set_serial 6 -outform DER -out doomed.der
)";
  int status = -1;
  const std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // Keys without certificates: one with a nickname, one without; and a key
  // whose record keeps no subject, with its user certificate.
  StoreKey("another", "Another");
  StoreKey("nameless", "");
  StoreKey("doomed", "Doomed");
  if (HasFatalFailure()) return;
  Open();
  {
    const Bytes der = Der("doomed");
    SECItem item = ks::keydbtest::AsItem(der);
    Cert c(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
    ASSERT_NE(c, nullptr);
    CERTCertTrust trust{TRUST_USER, TRUST_USER, TRUST_USER};
    ASSERT_EQ(CERT_AddTempCertToPerm(c.get(), const_cast<char*>("Doomed"), &trust), SEC_SUCCESS);
  }
  Close();

  // Each certificate's DER, subject, issuer, serial number (content bytes
  // and DER INTEGER) and its key's identifier, as OpenSSL reads them.
  struct Facts {
    Bytes der, subject, issuer, serial, serialDer, keyId;
  };
  std::map<std::string, Facts> facts;
  for (const char* name : {"user", "renewed", "another", "nameless", "doomed"}) {
    Facts& f = facts[name];
    f.der = Der(name);
    const unsigned char* p = f.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(f.der.size()));
    ASSERT_NE(x, nullptr) << name;
    auto der = [](auto* v, auto encode) {
      unsigned char* b = nullptr;
      const int n = encode(v, &b);
      Bytes out(b, b + (n > 0 ? n : 0));
      OPENSSL_free(b);
      return out;
    };
    f.subject = der(X509_get_subject_name(x), i2d_X509_NAME);
    f.issuer = der(X509_get_issuer_name(x), i2d_X509_NAME);
    f.serialDer = der(X509_get_serialNumber(x), i2d_ASN1_INTEGER);
    f.serial.assign(f.serialDer.begin() + 2, f.serialDer.end());
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "n", &n), 1);
    Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    f.keyId.resize(SHA_DIGEST_LENGTH);
    SHA1(modulus.data(), modulus.size(), f.keyId.data());
    X509_free(x);
  }

  using Loaded = Process;
  auto logIn = [&](Loaded* p) { LogIn(p); };
  Loaded made;
  logIn(&made);
  if (HasFatalFailure()) return;
  CK_FUNCTION_LIST_PTR f = made.f;
  const CK_SESSION_HANDLE s = made.s;
  using Attrs = std::vector<CK_ATTRIBUTE>;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG usage = 7;
  auto bytes = [](CK_ATTRIBUTE_TYPE type, const Bytes& b) {
    return CK_ATTRIBUTE{type, const_cast<unsigned char*>(b.data()), b.size()};
  };
  auto text = [](const char* t) { return CK_ATTRIBUTE{CKA_LABEL, const_cast<char*>(t), std::strlen(t)}; };
  // A certificate object of the named file: its DER and subject, entries of
  // `more` added or put in place of those (in the making load, or `on`).
  auto create = [&](const std::string& name, Attrs more, CK_BBOOL* token = nullptr, const Loaded* on = nullptr) {
    Attrs t = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
               {CKA_TOKEN, token != nullptr ? token : &yes, 1}, bytes(CKA_VALUE, facts[name].der),
               bytes(CKA_SUBJECT, facts[name].subject)};
    for (const CK_ATTRIBUTE& m : more) {
      auto same = std::find_if(t.begin(), t.end(), [&](const CK_ATTRIBUTE& a) { return a.type == m.type; });
      if (same != t.end()) {
        *same = m;
      } else {
        t.push_back(m);
      }
    }
    CK_OBJECT_HANDLE h = 0;
    const Loaded& where = on != nullptr ? *on : made;
    return where.f->C_CreateObject(where.s, t.data(), t.size(), &h);
  };
  auto tokenCerts = [&](const Loaded& p, const std::string& name) {
    return Find(p.f, p.s, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_TOKEN, &yes, 1},
                           bytes(CKA_VALUE, facts[name].der)});
  };
  auto keys = [&](const Loaded& p, CK_OBJECT_CLASS* cls, const Bytes& id) {
    return Find(p.f, p.s, {{CKA_CLASS, cls, sizeof *cls}, bytes(CKA_ID, id)});
  };
  auto set = [&](std::vector<CK_OBJECT_HANDLE> objects, Attrs t) {
    EXPECT_EQ(objects.size(), 1u);
    return objects.empty() ? CKR_GENERAL_ERROR : f->C_SetAttributeValue(s, objects[0], t.data(), t.size());
  };
  auto idOf = [](const Loaded& p, CK_OBJECT_HANDLE h) {
    Bytes v(64);
    CK_ATTRIBUTE a{CKA_ID, v.data(), v.size()};
    v.resize(p.f->C_GetAttributeValue(p.s, h, &a, 1) == CKR_OK ? a.ulValueLen : 0);
    return v;
  };
  const Bytes otherId = {0x0d}, newId = {0x77};
  const Facts &user = facts["user"], &another = facts["another"], &doomed = facts["doomed"];

  const CK_RV kInconsistent = CKR_TEMPLATE_INCONSISTENT, kInvalid = CKR_ATTRIBUTE_VALUE_INVALID,
              kReadOnly = CKR_ATTRIBUTE_READ_ONLY;
  const struct {
    const char* what;
    std::function<CK_RV()> call;
    CK_RV want;
  } calls[] = {
      // Before the key database is read: the token object stands for the
      // database's certificate beside it (the session object was taken for
      // it, and went with its session).
      {"a session object of a stored user certificate", [&] { return create("user", {}, &no); }, CKR_OK},
      {"a certificate with another's subject",
       [&] { return create("another", {bytes(CKA_SUBJECT, user.subject)}); }, kInconsistent},
      {"a certificate with another's issuer",
       [&] { return create("another", {bytes(CKA_ISSUER, user.issuer)}); }, kInconsistent},
      {"a certificate with another serial number",
       [&] { return create("another", {bytes(CKA_SERIAL_NUMBER, user.serial)}); }, kInconsistent},
      {"an unmodifiable certificate", [&] { return create("another", {{CKA_MODIFIABLE, &no, 1}}); },
       kInconsistent},
      {"a certificate named otherwise than its subject is",
       [&] { return create("renewed", {text("Renewed")}); }, kInvalid},
      {"a certificate without a label whose key has no nickname", [&] { return create("nameless", {}); },
       kInvalid},
      {"a certificate named as another subject is",
       [&] { return create("nameless", {text("Module User")}); }, kInvalid},
      // A certificate binds to its key whatever identifier it is given (the
      // certificate database keeps none of its own): before the login that
      // reads the key's record it shows the default one (it was refused,
      // CKR_USER_NOT_LOGGED_IN). Destroyed again there.
      {"a certificate identified otherwise before the login that reads its key's identifier", [&] {
         Loaded early;
         early.f = Load();
         if (early.f == nullptr ||
             early.f->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &early.s) != CKR_OK) {
           return CKR_GENERAL_ERROR;
         }
         CK_RV rv = create("nameless", {text("Nameless"), bytes(CKA_ID, otherId)}, nullptr, &early);
         const std::vector<CK_OBJECT_HANDLE> objs = rv == CKR_OK ? tokenCerts(early, "nameless")
                                                                 : std::vector<CK_OBJECT_HANDLE>{};
         if (rv == CKR_OK && (objs.size() != 1 || idOf(early, objs[0]) != facts["nameless"].keyId)) {
           rv = CKR_GENERAL_ERROR;
         }
         if (rv == CKR_OK) rv = early.f->C_DestroyObject(early.s, objs[0]);
         early.f->C_Finalize(nullptr);
         return rv;
       }, CKR_OK},
      {"a certificate named with a NUL inside", [&] {
         return create("nameless", {{CKA_LABEL, const_cast<char*>("Name\0less"), 9}});
       }, kInvalid},
      {"a certificate renamed", [&] { return set(tokenCerts(made, "user"), {text("Renamed")}); }, kReadOnly},
      {"a certificate given another identifier",
       [&] { return set(tokenCerts(made, "user"), {bytes(CKA_ID, otherId)}); }, kInvalid},
      {"a certificate given another issuer",
       [&] { return set(tokenCerts(made, "user"), {bytes(CKA_ISSUER, another.issuer)}); }, kReadOnly},
      {"a certificate given another serial number",
       [&] { return set(tokenCerts(made, "user"), {bytes(CKA_SERIAL_NUMBER, another.serial)}); }, kReadOnly},
      {"the public key of a stored private key destroyed", [&] {
         const std::vector<CK_OBJECT_HANDLE> pub = keys(made, &pubClass, user.keyId);
         return pub.size() == 1 ? f->C_DestroyObject(s, pub[0]) : CKR_GENERAL_ERROR;
       }, CKR_ACTION_PROHIBITED},
      // What lasts.
      {"a certificate keeping its label", [&] { return set(tokenCerts(made, "user"), {text("Module User")}); },
       CKR_OK},
      // Java gives a certificate it stores its alias as CKA_ID and then
      // gives its key the same: the certificate shows its key's identifier
      // at once, and follows the key's change (it was refused,
      // CKR_ATTRIBUTE_VALUE_INVALID, after Java had destroyed the old one).
      {"a certificate identified otherwise than its key, without a label, its serial number in DER, its trust "
       "by usage",
       [&] {
         CK_RV rv = create("another", {bytes(CKA_ID, otherId), bytes(CKA_SERIAL_NUMBER, another.serialDer),
                                       {CKA_VENDOR_TRUST_USAGE, &usage, sizeof usage}});
         const std::vector<CK_OBJECT_HANDLE> objs = tokenCerts(made, "another");
         if (rv == CKR_OK && (objs.size() != 1 || idOf(made, objs[0]) != another.keyId)) rv = CKR_GENERAL_ERROR;
         return rv;
       },
       CKR_OK},
      {"its key given an identifier: the certificate follows",
       [&] { return set(keys(made, &privClass, another.keyId), {bytes(CKA_ID, newId)}); }, CKR_OK},
      // The record goes with either object, and the key shows no subject
      // without its certificate.
      {"a certificate copied as a token object, the copy destroyed", [&] {
         const std::vector<CK_OBJECT_HANDLE> cert = tokenCerts(made, "doomed");
         CK_OBJECT_HANDLE copy = 0;
         if (cert.size() != 1) return CKR_GENERAL_ERROR;
         if (CK_RV rv = f->C_CopyObject(s, cert[0], nullptr, 0, &copy); rv != CKR_OK) return rv;
         return f->C_DestroyObject(s, copy);
       }, CKR_OK},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), c.want) << c.what;

  // The token certificates there are and what each shows, in the making
  // process and the next.
  const struct {
    std::string name, label;
    Bytes id;
    size_t count;
  } certs[] = {
      {"user", "Module User", user.keyId, 1},
      {"another", "Another", newId, 1},  // its key's nickname
      {"renewed", "", {}, 0},
      {"nameless", "", {}, 0},
      {"doomed", "", {}, 0},
  };
  Loaded next;
  logIn(&next);
  if (HasFatalFailure()) return;
  auto read = [](const Loaded& p, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes v(512);
    CK_ATTRIBUTE a{type, v.data(), v.size()};
    const CK_RV rv = p.f->C_GetAttributeValue(p.s, h, &a, 1);
    v.resize(rv == CKR_OK ? a.ulValueLen : 0);
    return std::make_pair(rv, v);
  };
  for (const Loaded* p : {&made, &next}) {
    const std::string where = p == &made ? "the making load" : "the next load";
    for (const auto& c : certs) {
      SCOPED_TRACE(where + ", certificate " + c.name);
      const Facts& fc = facts[c.name];
      const std::vector<CK_OBJECT_HANDLE> found = tokenCerts(*p, c.name);
      EXPECT_EQ(found.size(), c.count);
      for (CK_OBJECT_HANDLE h : found) {
        EXPECT_EQ(read(*p, h, CKA_LABEL).second, Bytes(c.label.begin(), c.label.end()));
        EXPECT_EQ(read(*p, h, CKA_ID).second, c.id);
        EXPECT_EQ(read(*p, h, CKA_SUBJECT).second, fc.subject);
        EXPECT_EQ(read(*p, h, CKA_ISSUER).second, fc.issuer);
        EXPECT_EQ(read(*p, h, CKA_SERIAL_NUMBER).second, fc.serial);
        EXPECT_EQ(read(*p, h, CKA_VENDOR_TRUST_USAGE).first, CKR_ATTRIBUTE_TYPE_INVALID);
        CK_BBOOL modifiable = CK_FALSE;
        CK_ATTRIBUTE m{CKA_MODIFIABLE, &modifiable, 1};
        EXPECT_EQ(p->f->C_GetAttributeValue(p->s, h, &m, 1), CKR_OK);
        EXPECT_EQ(modifiable, CK_TRUE);
      }
    }
    // The keys: the user's public key stays; the key that had no
    // certificate shows its certificate's subject on both its keys, the
    // one whose certificate went none.
    SCOPED_TRACE(where);
    EXPECT_EQ(keys(*p, &pubClass, user.keyId).size(), 1u);
    const std::pair<Bytes, Bytes> subjects[] = {{newId, another.subject}, {doomed.keyId, {}}};
    for (CK_OBJECT_CLASS* cls : {&privClass, &pubClass}) {
      for (const auto& [id, subject] : subjects) {
        const std::vector<CK_OBJECT_HANDLE> pair = keys(*p, cls, id);
        EXPECT_EQ(pair.size(), 1u) << "class " << *cls;
        for (CK_OBJECT_HANDLE k : pair) EXPECT_EQ(read(*p, k, CKA_SUBJECT).second, subject) << "class " << *cls;
      }
    }
  }
  EXPECT_EQ(made.f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(next.f->C_Finalize(nullptr), CKR_OK);
}

// A session kept open (a server, a Java KeyStore: here a load of the module
// that stays) follows what other processes (pkcs11-tool, one process per
// call, and another load) add, delete, renumber and rename: its next search
// lists what a new process lists; the handle of an object another process
// deleted answers CKR_OBJECT_HANDLE_INVALID (its destruction too, where it
// answered CKR_DEVICE_ERROR), the handle of one that stays keeps working,
// and a certificate written again is listed once. Before, the session
// showed the files as they were at its first search after login.
TEST_F(TokenCertModule, KeptSessionFollowsOtherProcesses) {
  const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
openssl genrsa -out ca.key 1024 2>/dev/null
openssl req -x509 -new -key ca.key -subj /CN=Kept-CA -days 30 -out ca.pem
)";
  int status = -1;
  std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  auto tool = [&](const std::string& args) {
    int st = -1;
    const std::string o = RunTool(args, &st);
    EXPECT_EQ(st, 0) << "pkcs11-tool " << args << "\n" << o;
    return o;
  };
  auto logIn = [&](Process* p) { LogIn(p); };
  // Every object a search finds, as (class, label, identifier, value) in
  // order: what the test compares between processes.
  using Seen = std::tuple<CK_OBJECT_CLASS, std::string, Bytes, Bytes>;
  auto attr = [](const Process& p, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    Bytes v(1024);
    CK_ATTRIBUTE a{type, v.data(), v.size()};
    const CK_RV r = p.f->C_GetAttributeValue(p.s, h, &a, 1);
    if (rv != nullptr) *rv = r;
    v.resize(r == CKR_OK ? a.ulValueLen : 0);
    return v;
  };
  auto listing = [&](const Process& p, std::vector<CK_ATTRIBUTE> t = {}) {
    std::vector<Seen> all;
    for (CK_OBJECT_HANDLE h : Find(p.f, p.s, t)) {
      CK_OBJECT_CLASS cls = 0;
      const Bytes c = attr(p, h, CKA_CLASS), label = attr(p, h, CKA_LABEL);
      if (c.size() == sizeof cls) std::memcpy(&cls, c.data(), sizeof cls);
      all.emplace_back(cls, std::string(label.begin(), label.end()), attr(p, h, CKA_ID),
                       cls == CKO_CERTIFICATE ? attr(p, h, CKA_VALUE) : attr(p, h, CKA_MODULUS));
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  auto handles = [&](const Process& p, const char* label) {
    CK_ATTRIBUTE t{CKA_LABEL, const_cast<char*>(label), std::strlen(label)};
    return Find(p.f, p.s, {t});
  };
  // What a new process lists now.
  auto fresh = [&] {
    Process p;
    logIn(&p);
    std::vector<Seen> seen = listing(p);
    if (p.f != nullptr) {
      EXPECT_EQ(p.f->C_Finalize(nullptr), CKR_OK);
    }
    return seen;
  };
  auto labels = [](const std::vector<Seen>& seen, CK_OBJECT_CLASS cls) {
    std::vector<std::string> out;
    for (const Seen& s : seen) {
      if (std::get<0>(s) == cls) out.push_back(std::get<1>(s));
    }
    return out;
  };
  using Labels = std::vector<std::string>;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, privClass = CKO_PRIVATE_KEY;

  Process kept;
  logIn(&kept);
  if (HasFatalFailure()) return;
  std::vector<Seen> now = listing(kept);
  ASSERT_EQ(labels(now, CKO_CERTIFICATE), Labels{"Module User"});
  const std::vector<CK_OBJECT_HANDLE> userCert = handles(kept, "Module User");
  ASSERT_EQ(userCert.size(), 3u) << "the user's key pair and certificate";

  // Another process adds a key pair and its certificate.
  tool("--keypairgen --key-type rsa:1024 --id a1 --label Added");
  tool("--read-object --type pubkey --id a1 -o " + ShellQuote(dir_.File("added.pub.der")));
  out = RunCommand("cd " + ShellQuote(dir_.path()) +
                       " && openssl rsa -pubin -inform DER -in added.pub.der -out added.pub.pem 2>&1"
                       " && openssl x509 -new -subj /CN=Added -force_pubkey added.pub.pem -CA ca.pem -CAkey ca.key"
                       " -days 30 -set_serial 7 -outform DER -out added.der 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << out;
  tool("--write-object " + ShellQuote(dir_.File("added.der")) + " --type cert --id a1 --label Added");
  now = listing(kept);
  EXPECT_EQ(now, fresh()) << "after an addition";
  EXPECT_EQ(labels(now, CKO_CERTIFICATE), (Labels{"Added", "Module User"}));
  const std::vector<CK_OBJECT_HANDLE> added = handles(kept, "Added");
  EXPECT_EQ(added.size(), 3u);

  // Another process deletes the user's certificate: the kept session lists
  // it no more, and its handle is no object's; the key pair stays usable.
  tool("--delete-object --type cert --label " + ShellQuote("Module User"));
  now = listing(kept);
  EXPECT_EQ(now, fresh()) << "after a deletion";
  EXPECT_EQ(labels(now, CKO_CERTIFICATE), Labels{"Added"});
  for (CK_OBJECT_HANDLE h : userCert) {
    CK_RV rv = CKR_OK;
    const Bytes cls = attr(kept, h, CKA_CLASS, &rv);
    CK_OBJECT_CLASS c = 0;
    if (cls.size() == sizeof c) std::memcpy(&c, cls.data(), sizeof c);
    if (rv == CKR_OK && c != CKO_CERTIFICATE) continue;  // the key pair, below
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "the deleted certificate's handle";
    EXPECT_EQ(kept.f->C_DestroyObject(kept.s, h), CKR_OBJECT_HANDLE_INVALID);
  }
  std::vector<CK_OBJECT_HANDLE> userKey = Find(kept.f, kept.s, {{CKA_CLASS, &privClass, sizeof privClass}});
  userKey.erase(std::remove_if(userKey.begin(), userKey.end(),
                               [&](CK_OBJECT_HANDLE h) { return attr(kept, h, CKA_LABEL) != Bytes{'M', 'o', 'd', 'u', 'l', 'e', ' ', 'U', 's', 'e', 'r'}; }),
                userKey.end());
  ASSERT_EQ(userKey.size(), 1u);
  EXPECT_TRUE(std::find(userCert.begin(), userCert.end(), userKey[0]) != userCert.end()) << "the same handle";
  auto signs = [&](CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    unsigned char data[] = "kept", signature[256];
    CK_ULONG len = sizeof signature;
    CK_RV rv = kept.f->C_SignInit(kept.s, &m, key);
    if (rv == CKR_OK) rv = kept.f->C_Sign(kept.s, data, sizeof data, signature, &len);
    return rv;
  };
  EXPECT_EQ(signs(userKey[0]), CKR_OK);

  // Another process gives the added key a new identifier (its public key
  // and certificate follow), another renames the user's key.
  tool("--set-id b2 --type privkey --label Added");
  {
    Process other;
    logIn(&other);
    if (HasFatalFailure()) return;
    std::vector<CK_OBJECT_HANDLE> key = Find(other.f, other.s,
                                             {{CKA_CLASS, &privClass, sizeof privClass},
                                              {CKA_LABEL, const_cast<char*>("Module User"), 11}});
    ASSERT_EQ(key.size(), 1u);
    CK_ATTRIBUTE renamed{CKA_LABEL, const_cast<char*>("Renamed User"), 12};
    EXPECT_EQ(other.f->C_SetAttributeValue(other.s, key[0], &renamed, 1), CKR_OK);
    EXPECT_EQ(other.f->C_Finalize(nullptr), CKR_OK);
  }
  now = listing(kept);
  EXPECT_EQ(now, fresh()) << "after a new identifier and a new label";
  EXPECT_EQ(Find(kept.f, kept.s, {{CKA_ID, const_cast<unsigned char*>(Bytes{0xb2}.data()), 1}}).size(), 3u);
  EXPECT_EQ(attr(kept, userKey[0], CKA_LABEL), (Bytes{'R', 'e', 'n', 'a', 'm', 'e', 'd', ' ', 'U', 's', 'e', 'r'}))
      << "the kept handle shows the new label";
  for (CK_OBJECT_HANDLE h : added) EXPECT_EQ(attr(kept, h, CKA_ID), Bytes{0xb2});

  // Another process deletes the added private key: its public key and its
  // certificate (whose record stays in the certificate database) are shown
  // no more either.
  tool("--delete-object --type privkey --id b2");
  now = listing(kept);
  EXPECT_EQ(now, fresh()) << "after a key's deletion";
  EXPECT_EQ(labels(now, CKO_CERTIFICATE), Labels{});
  for (CK_OBJECT_HANDLE h : added) {
    CK_RV rv = CKR_OK;
    attr(kept, h, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  }

  // Written again by the kept session: the user's certificate, twice, and
  // then once more after another process deleted it since the kept session
  // last looked. It is listed once each time.
  auto write = [&](const std::string& name, const char* label) {
    const Bytes der = Der(name);
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    SECItem item = ks::keydbtest::AsItem(der);
    Cert decoded(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
    EXPECT_NE(decoded, nullptr);
    if (decoded == nullptr) return CKR_GENERAL_ERROR;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &certClass, sizeof certClass},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()},
                                   {CKA_SUBJECT, decoded->derSubject.data, decoded->derSubject.len},
                                   {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE h = 0;
    return kept.f->C_CreateObject(kept.s, t.data(), t.size(), &h);
  };
  auto certLabels = [&] { return labels(listing(kept, {{CKA_CLASS, &certClass, sizeof certClass}}), CKO_CERTIFICATE); };
  EXPECT_EQ(write("user", "Module User"), CKR_OK);
  EXPECT_EQ(certLabels(), Labels{"Module User"});
  EXPECT_EQ(write("user", "Module User"), CKR_OK);
  EXPECT_EQ(certLabels(), Labels{"Module User"}) << "written twice";
  tool("--delete-object --type cert --label " + ShellQuote("Module User"));
  EXPECT_EQ(write("user", "Module User"), CKR_OK);
  EXPECT_EQ(certLabels(), Labels{"Module User"}) << "written again after another process deleted it";
  now = listing(kept);
  EXPECT_EQ(now, fresh()) << "after a certificate written again";
  EXPECT_EQ(labels(now, CKO_PUBLIC_KEY), Labels{"Renamed User"});
  EXPECT_EQ(kept.f->C_Finalize(nullptr), CKR_OK);
}

// A kept session uses the handle of an object another process deleted: the
// first use of it, whatever the call, answers that it names nothing (an
// object handle CKR_OBJECT_HANDLE_INVALID, a key handle
// CKR_KEY_HANDLE_INVALID), with no search in between; it was answered from
// the object the slot still held (its attributes read, a key that had
// signed signing again, a copy made) until the next search or token change.
// Handles of objects that stay keep working, through all of it.
TEST_F(TokenCertModule, HandleOfAnObjectAnotherProcessDeletedNamesNothingAtOnce) {
  Process kept, other;
  LogIn(&kept);
  LogIn(&other);
  if (HasFatalFailure()) return;
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  auto byLabel = [&](const std::string& label, CK_OBJECT_CLASS* cls) {
    return Find(kept.f, kept.s, {{CKA_CLASS, cls, sizeof *cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
  };
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  auto signs = [&](CK_OBJECT_HANDLE key) {
    unsigned char data[] = "kept", signature[256];
    CK_ULONG len = sizeof signature;
    CK_RV rv = kept.f->C_SignInit(kept.s, &sha1Rsa, key);
    if (rv == CKR_OK) rv = kept.f->C_Sign(kept.s, data, sizeof data, signature, &len);
    return rv;
  };
  auto label = [&](CK_OBJECT_HANDLE h, CK_RV* rv) {
    char buf[64];
    CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
    *rv = kept.f->C_GetAttributeValue(kept.s, h, &a, 1);
    return *rv == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
  };
  const std::vector<CK_OBJECT_HANDLE> user = byLabel("Module User", &privClass);
  ASSERT_EQ(user.size(), 1u);

  const struct {
    const char* what;
    bool usedBefore;  // the key signed in the kept session before it was deleted
    std::function<CK_RV(CK_OBJECT_HANDLE)> use;
    CK_RV gone;
  } cases[] = {
      {"C_GetAttributeValue", false, [&](CK_OBJECT_HANDLE h) { CK_RV rv; label(h, &rv); return rv; },
       CKR_OBJECT_HANDLE_INVALID},
      {"C_SignInit of a key that signed before", true, [&](CK_OBJECT_HANDLE h) { return signs(h); },
       CKR_KEY_HANDLE_INVALID},
      {"C_DecryptInit", false, [&](CK_OBJECT_HANDLE h) {
         CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
         return kept.f->C_DecryptInit(kept.s, &m, h);
       }, CKR_KEY_HANDLE_INVALID},
      {"C_CopyObject", false, [&](CK_OBJECT_HANDLE h) {
         CK_OBJECT_HANDLE copy = 0;
         CK_BBOOL no = CK_FALSE;
         CK_ATTRIBUTE t{CKA_TOKEN, &no, sizeof no};
         const CK_RV rv = kept.f->C_CopyObject(kept.s, h, &t, 1, &copy);
         if (rv == CKR_OK) kept.f->C_DestroyObject(kept.s, copy);
         return rv;
       }, CKR_OBJECT_HANDLE_INVALID},
      {"C_SetAttributeValue", false, [&](CK_OBJECT_HANDLE h) {
         char text[] = "Renamed";
         CK_ATTRIBUTE t{CKA_LABEL, text, sizeof text - 1};
         return kept.f->C_SetAttributeValue(kept.s, h, &t, 1);
       }, CKR_OBJECT_HANDLE_INVALID},
      {"C_DestroyObject", false, [&](CK_OBJECT_HANDLE h) { return kept.f->C_DestroyObject(kept.s, h); },
       CKR_OBJECT_HANDLE_INVALID},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Another process makes a pair, the kept session finds it, the other
    // deletes it (its public key goes with the private key's record).
    const std::string name = "Doomed " + std::to_string(++n);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    char* text = const_cast<char*>(name.data());
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, e, sizeof e}, {CKA_LABEL, text, name.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, text, name.size()},
                            {CKA_SIGN, &yes, sizeof yes}, {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE otherPub = 0, otherPriv = 0;
    ASSERT_EQ(other.f->C_GenerateKeyPair(other.s, &gen, pubT, 4, privT, 4, &otherPub, &otherPriv), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> priv = byLabel(name, &privClass), pub = byLabel(name, &pubClass);
    ASSERT_EQ(priv.size(), 1u);
    ASSERT_EQ(pub.size(), 1u);
    if (c.usedBefore) {
      EXPECT_EQ(signs(priv[0]), CKR_OK);
    }
    ASSERT_EQ(other.f->C_DestroyObject(other.s, otherPriv), CKR_OK);
    EXPECT_EQ(c.use(priv[0]), c.gone);
    CK_RV rv = CKR_OK;
    label(pub[0], &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "its public key";
    // The user's key, which stays, keeps its handle.
    EXPECT_EQ(label(user[0], &rv), "Module User");
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(signs(user[0]), CKR_OK);
  }
  // And the user's certificate, deleted by another process.
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  const std::vector<CK_OBJECT_HANDLE> cert = byLabel("Module User", &certClass);
  ASSERT_EQ(cert.size(), 1u);
  const std::vector<CK_OBJECT_HANDLE> otherCert =
      Find(other.f, other.s, {{CKA_CLASS, &certClass, sizeof certClass}});
  ASSERT_EQ(otherCert.size(), 1u);
  ASSERT_EQ(other.f->C_DestroyObject(other.s, otherCert[0]), CKR_OK);
  CK_RV rv = CKR_OK;
  label(cert[0], &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "the certificate";
  EXPECT_EQ(signs(user[0]), CKR_OK);
  kept.f->C_Finalize(nullptr);
  other.f->C_Finalize(nullptr);
}


// pkcs11-tool, one process per step, where a user uses a label again: each
// step answers as SoftHSM2 answers the same command, the last key of each
// flow signs (OpenSSL verifies with its certificate), and nothing the user
// did not delete is lost. A key whose label another subject's certificate
// holds is stored, as SoftHSM2 and e147867 store it (it was refused,
// CKR_ATTRIBUTE_VALUE_INVALID, when it gave its subject); a certificate
// whose key was deleted gives its name up to a new certificate and stays in
// the certificate database (it kept the name, which no object showed any
// more, and the new certificate was refused).
TEST_F(TokenCertModule, LabelsUsedAgainEndAsOnSoftHsm) {
  if (!ks::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
for n in a1 b1 a2 b2; do
  openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.pem -subj /CN=Again-$n -days 30 -outform DER -out $n.der 2>/dev/null
done
echo 'signed data' > data
mkdir -m 700 hsm hsm/tokens
echo "directories.tokendir = $PWD/hsm/tokens" > hsm/softhsm2.conf
SOFTHSM2_CONF=hsm/softhsm2.conf softhsm2-util --init-token --free --label again --so-pin 0000 --pin 1234 >/dev/null
)";
  int status = -1;
  std::string out = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The same arguments on the built-in token and on SoftHSM2.
  auto onHsm = [&](const std::string& args, int* rc) {
    return RunCommand("cd " + ShellQuote(dir_.path()) + " && SOFTHSM2_CONF=hsm/softhsm2.conf pkcs11-tool --module " +
                          ShellQuote(ks::testing::SoftHsm::ModulePath()) + " --token-label again --login --pin 1234 " +
                          args + " 2>&1",
                      rc);
  };
  // A key (with the subject of its certificate) and a certificate, each
  // with the identifier of its file's name.
  const std::string at = dir_.path() + "/";
  auto key = [&](const std::string& n, const std::string& label) {
    return "--write-object " + at + n + ".pem --type privkey --id " + n + " --label " + label + " --attr-from " + at +
           n + ".der";
  };
  auto cert = [&](const std::string& n, const std::string& label) {
    return "--write-object " + at + n + ".der --type cert --id " + n + " --label " + label;
  };
  const struct {
    const char* what;
    std::vector<std::string> steps;
    const char* signer;  // the key (and certificate file) that signs at the end
  } flows[] = {
      {"a key and its certificate under a label, the key deleted, another key and its certificate under it",
       {key("a1", "Again"), cert("a1", "Again"), "--delete-object --type privkey --label Again", key("b1", "Again"),
        cert("b1", "Again")},
       "b1"},
      {"a second key under a label another subject's certificate holds, its certificate under another",
       {key("a2", "Twice"), cert("a2", "Twice"), key("b2", "Twice"), cert("b2", "Other")}, "b2"},
  };
  for (const auto& f : flows) {
    std::vector<std::string> steps = f.steps;
    steps.push_back(std::string("--sign -m SHA1-RSA-PKCS --id ") + f.signer + " --input-file " + at +
                    "data --output-file " + at + "sig");
    for (bool hsm : {true, false}) {
      SCOPED_TRACE(std::string(f.what) + (hsm ? ", SoftHSM2" : ", the token"));
      for (const std::string& step : steps) {
        out = hsm ? onHsm(step, &status) : RunTool(step, &status);
        EXPECT_EQ(status, 0) << "pkcs11-tool " << step << "\n" << out;
      }
      out = RunCommand("cd " + ShellQuote(dir_.path()) + " && openssl x509 -inform DER -in " + f.signer +
                           ".der -pubkey -noout > key.pub && openssl dgst -sha1 -verify key.pub -signature sig data 2>&1",
                       &status);
      EXPECT_EQ(status, 0) << out;
    }
  }
  // What the user did not delete: the token shows the pairs of the second
  // flow and the second pair of the first, each key with its public key;
  // the first certificate of the first flow stays in the database without
  // its name.
  out = RunTool("--list-objects", &status);
  ASSERT_EQ(status, 0) << out;
  const struct {
    const char* line;
    size_t count;
  } shown[] = {{"label:      Again\n", 3}, {"label:      Twice\n", 5}, {"label:      Other\n", 1}};
  for (const auto& l : shown) {
    size_t count = 0;
    for (size_t at = out.find(l.line); at != std::string::npos; at = out.find(l.line, at + 1)) ++count;
    EXPECT_EQ(count, l.count) << l.line << out;
  }
  Open();
  const struct {
    const char* file;
    const char* nickname;  // null: none
  } kept[] = {{"a1", nullptr}, {"b1", "Again"}, {"a2", "Twice"}, {"b2", "Other"}};
  for (const auto& k : kept) {
    Cert c = Permanent(k.file);
    ASSERT_NE(c, nullptr) << k.file;
    EXPECT_EQ(c->nickname != nullptr ? std::string(c->nickname) : "(none)", k.nickname != nullptr ? k.nickname : "(none)")
        << k.file;
  }
  Close();
}

// Destroying the certificate object deletes the permanent certificate; the
// key stays.
TEST_F(TokenCertModule, DeletedObjectDeletesTheCertificate) {
  int status = -1;
  std::string out = RunTool("--delete-object --type cert --label " + ShellQuote("Module User"), &status);
  ASSERT_EQ(status, 0) << out;
  Open();
  EXPECT_EQ(Permanent("user"), nullptr);
  Close();
  out = RunTool("-O", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Certificate Object"), std::string::npos) << out;
  EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
}

}  // namespace
