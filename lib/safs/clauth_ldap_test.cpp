// The "ssl" method's getters against a private slapd: "cert" takes the
// connection's certificate and marks the request not cacheable; "user"
// maps it to the directory entry its subject names.
#include <gtest/gtest.h>

#include <strings.h>

#include <fstream>
#include <string>

#include "lib/safs/auth.h"
#include "lib/safs/clauth.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/plist.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"

namespace {

using ks::testing::ReadFile;

// Calls get_user_cert_ssl and get_auth_user_ssl directly, with no socket, against a directory that
// holds one person entry for the client certificate. The suite starts that directory once and
// registers it as database "certs"; each test gets a new session, request and set of property
// lists. Session, request and database name reach the getters through the subject, resource and
// auth lists, and results come back in the subject list and rq->vars. A test installs a
// certificate with GiveCert, runs the "cert" getter, then the "user" getter.
class SslGetters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    pki_ = new std::string(ks::testing::SharedTestPki(&error));
    ASSERT_FALSE(pki_->empty()) << error;
    tmp_ = new std::string(ks::testing::MakeTempDir("clauth-ldap"));
    // The log goes to a file because a test later reads it back to find the mapping failure.
    ASSERT_EQ(ereport_init((*tmp_ + "/errors").c_str(), nullptr, nullptr, nullptr), nullptr);
    // The client certificate's subject is "CN=Test Client, OU=Clients,
    // O=Test PKI, C=US": its parent is the directory's suffix.
    std::string der = ReadFile(*pki_ + "/client.der");
    char* b64 = BTOA_DataToAscii(reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned>(der.size()));
    std::string cert64 = b64;
    PORT_Free(b64);
    // The encoder breaks its text into lines, but an LDIF value ends at a line break unless the
    // next line starts with a blank. Removing each CR and LF turns "AB\r\nCD" into "ABCD" and
    // keeps the certificate one value.
    for (size_t at; (at = cert64.find_first_of("\r\n")) != std::string::npos;) cert64.erase(at, 1);
    std::string ldif = *tmp_ + "/pki.ldif";
    // The double colon marks the certificate value as base64. The stream is a temporary, so the
    // file is flushed and closed at the end of this statement, before the directory reads it.
    std::ofstream(ldif) << "dn: @SUFFIX@\nobjectClass: top\nobjectClass: organizationalUnit\nou: Clients\n\n"
                        << "dn: CN=Test Client, @SUFFIX@\nobjectClass: top\nobjectClass: person\n"
                        << "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
                        << "cn: Test Client\nsn: Client\nuid: tclient\n"
                        << "userCertificate;binary:: " << cert64 << "\n";
    dir_ = ks::testing::Directory::Start({"--suffix", "OU=Clients,O=Test PKI,C=US", ldif}).release();
    ASSERT_NE(dir_, nullptr);
    std::string map = *tmp_ + "/dbswitch.conf";
    std::string base = dir_->suffix;  // in the URL without blanks
    // "O=Test PKI" becomes "O=Test%20PKI". The replacement holds no blank, so the loop ends.
    for (size_t at; (at = base.find(' ')) != std::string::npos;) base.replace(at, 1, "%20");
    // The name "certs" must stay equal to the "dbname" property set in SetUp, or the getters would
    // look for another database.
    std::ofstream(map) << "directory certs " << dir_->uri << "/" << base << "\n"
                       << "certs:binddn " << dir_->root_dn << "\n"
                       << "certs:bindpw " << dir_->root_password << "\n";
    KSErr_s err{};
    // The result is kept so that err is disposed even when the assertion below leaves the
    // function.
    int read = ACL_ReadDbMapFile(&err, map.c_str(), 1);
    kserrDispose(&err);
    ASSERT_EQ(read, 0);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    delete dir_;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(*tmp_));
    delete tmp_;
    delete pki_;
  }
  void SetUp() override {
    // conf_globals is shared by the whole process, so TearDown puts the full copy back.
    saved_ = conf_globals;
    conf_globals.security = 1;
    conf_globals.ssl3 = 1;
    sn_ = session_create(nullptr, nullptr);
    rq_ = request_create();
    pool_ = pool_create();
    subject_ = PListCreate(pool_, 44, 0, 0);
    resource_ = PListCreate(nullptr, 44, 0, 0);
    auth_ = PListCreate(nullptr, 44, 0, 0);
    PListInitProp(subject_, 34, "session", sn_, nullptr);
    PListInitProp(resource_, 35, "request", rq_, nullptr);
    PListInitProp(auth_, 0, "dbname", "certs", nullptr);
  }
  void TearDown() override {
    PListDestroy(subject_);
    PListDestroy(resource_);
    PListDestroy(auth_);
    // subject_ was created in this pool, so the pool goes after the lists.
    pool_destroy(pool_);
    request_free(rq_);
    session_free(sn_);
    conf_globals = saved_;
  }
  void GiveCert(const std::string& name) {
    std::string der = ReadFile(*pki_ + "/" + name + ".der");
    SECItem item{0, reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    // PR_TRUE makes the certificate copy the DER. Without it the certificate would point into der,
    // which ends with this function.
    CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
    ASSERT_NE(cert, nullptr);
    clauth_set_cert(sn_->clauth, cert, [](void* c) { CERT_DestroyCertificate(static_cast<CERTCertificate*>(c)); });
  }
  // Gives "" for a missing property as well as for a null one, so comparing with "" checks that no
  // value was set.
  std::string Prop(const char* name) {
    void* v = nullptr;
    if (PListFindValue(subject_, name, &v, nullptr) < 0 || !v) return "";
    return static_cast<const char*>(v);
  }
  std::string Var(const char* name) {
    const char* v = pblock_findval(name, rq_->vars);
    return v ? v : "";
  }

  static inline std::string* pki_ = nullptr;
  static inline std::string* tmp_ = nullptr;
  static inline ks::testing::Directory* dir_ = nullptr;
  conf_global_vars_s saved_{};
  Session* sn_ = nullptr;
  Request* rq_ = nullptr;
  pool_handle_t* pool_ = nullptr;
  PList_t subject_ = nullptr, resource_ = nullptr, auth_ = nullptr;
  KSErr_s err_{};
};

TEST_F(SslGetters, TheCertificateMapsToItsEntry) {
  GiveCert("client");
  // Starts at 1 so that the getter's change to 0 can be seen.
  rq_->request_is_cacheable = 1;
  ASSERT_EQ(get_user_cert_ssl(&err_, subject_, resource_, auth_, nullptr, nullptr), ACL_ATTR_FOUND);
  EXPECT_EQ(rq_->request_is_cacheable, 0);
  void* cert = nullptr;
  ASSERT_GE(PListFindValue(subject_, "cert", &cert, nullptr), 0);
  // Compares pointers: the property is the session's own certificate object, not a copy.
  EXPECT_EQ(cert, sn_->clauth->cert);
  ASSERT_EQ(get_auth_user_ssl(&err_, subject_, resource_, auth_, nullptr, nullptr), ACL_ATTR_FOUND) << ReadFile(*tmp_ + "/errors");
  EXPECT_EQ(Prop("user"), "tclient");
  EXPECT_EQ(Var("auth-type"), "ssl");
  EXPECT_EQ(Var("auth-user"), "tclient");
  EXPECT_EQ(Var("auth-db"), "certs");
  // Accepts the DN with or without blanks after the commas and in either letter case.
  EXPECT_EQ(strcasecmp(Var("userdn").c_str(), "CN=Test Client,OU=Clients,O=Test PKI,C=US") == 0 ||
                strcasecmp(Var("userdn").c_str(), "CN=Test Client, OU=Clients, O=Test PKI, C=US") == 0,
            true)
      << Var("userdn");
  EXPECT_EQ(Prop("userdn"), Var("userdn"));
  kserrDispose(&err_);
}

TEST_F(SslGetters, AnUnmappedCertificateIsLoggedWithItsNames) {
  // This certificate decodes like the other, but the directory has no entry for it, so the first
  // getter succeeds and the second does not.
  GiveCert("localhost");
  ASSERT_EQ(get_user_cert_ssl(&err_, subject_, resource_, auth_, nullptr, nullptr), ACL_ATTR_FOUND);
  // No entry of that name: a benign failure, the request is not the user's.
  EXPECT_EQ(get_auth_user_ssl(&err_, subject_, resource_, auth_, nullptr, nullptr), ACL_ATTR_FALSE);
  EXPECT_EQ(Prop("user"), "");
  EXPECT_EQ(Var("auth-user"), "");
  auto* cert = static_cast<CERTCertificate*>(sn_->clauth->cert);
  // Rebuilds the whole log line from the certificate's own names; 32 is the code for no such
  // object.
  std::string line = std::string("cert2user_ldap unable to map cert to LDAP entry. Reason: ") +
                     ldapu_err2string(32) + ", Issuer: \"" + cert->issuerName + "\", User: \"" + cert->subjectName +
                     "\"";
  EXPECT_NE(ReadFile(*tmp_ + "/errors").find(line), std::string::npos) << line;
  kserrDispose(&err_);
  // Without a certificate the "cert" getter fails.
  clauth_set_cert(sn_->clauth, nullptr, nullptr);
  // subject_ already holds "cert" from the call above, so a new list is needed to make the getter
  // look at the session again.
  PList_t fresh = PListCreate(pool_, 44, 0, 0);
  PListInitProp(fresh, 34, "session", sn_, nullptr);
  EXPECT_EQ(get_user_cert_ssl(&err_, fresh, resource_, auth_, nullptr, nullptr), ACL_ATTR_FAIL);
  PListDestroy(fresh);
  kserrDispose(&err_);
}

}  // namespace
