// LDAP over SSL 3.0 against independent peers: the Java relay (SSL 3.0 in
// front of slapd's plain port) and slapd's own TLS-only listener. Our
// databases hold the test CA (trusted for SSL) and a client identity; the
// process starts its SSL with ldapssl_clientauth_init as a program would.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/adminutil/pset.h"
#include "platform/runtime/errors.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/plist.h"
#include "platform/servercore/system.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::Directory;
using ks::testing::JavaPeer;
using ks::testing::ParseStatusLine;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The same password opens the databases in SetUpTestSuite and is handed to
// ldapssl_enable_clientauth in the tests, so both uses have to change together.
constexpr char kPassword[] = "ldaps-key-password";
// The property set test opens this DN and reads configuration.ksErrorLog from it, so the tree that
// StartConfigTree loads has to hold the entry.
const std::string kSie =
    "cn=admin-serv-host, cn=Kestrane Administration Server, cn=Server Group, cn=host.example.com, "
    "ou=example.com, o=KestraneRoot";

// The PKI, slapd and the database files are made once and shared by the tests through static
// pointers, while the client's SSL start-up and the strength belong to a single test. slapd's log
// keeps growing across tests, so checks on binds compare Count before and after an attempt instead
// of expecting a fixed number.
class LdapSslJava : public ::testing::Test {
 protected:
  // pki_ has to be filled first, because Pki() dereferences it for every path below. A failed
  // ASSERT returns from this function only; if that leaves dir_ null, SetUp reports it for each
  // test.
  static void SetUpTestSuite() {
    std::string error;
    pki_ = new std::string(ks::testing::SharedTestPki(&error));
    ASSERT_FALSE(pki_->empty()) << error;
    // release() hands the directory to the raw static pointer, and TearDownTestSuite deletes it.
    dir_ = Directory::StartConfigTree({"--ldaps", Pki("tlsserver.pem"), Pki("tlsserver.key")}).release();
    ASSERT_NE(dir_, nullptr);
    // The databases a program would find: the CA and a client identity.
    dbdir_ = new ks::testing::TempDir;
    {
      // dbs lives only in this block, so this handle on the databases is gone before StartSsl
      // opens the same directory.
      auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(dbdir_->path()), kPassword, &error);
      ASSERT_NE(dbs, nullptr) << error;
      ASSERT_TRUE(dbs->TrustCa(Pki("ca.pem"), "Test CA", &error)) << error;
      ASSERT_TRUE(dbs->ImportIdentity("Client Cert", Pki("client.pem"), Pki("client.key"), &error)) << error;
    }
  }
  // Deleting a null pointer does nothing, so this also works when SetUpTestSuite stopped early.
  static void TearDownTestSuite() {
    delete dir_;
    delete dbdir_;
    delete pki_;
  }
  void SetUp() override {
    // The skip returns from SetUp before dir_ is looked at, and the test body does not run.
    // TearDown still does, so it has to cope with SSL that was never started.
    if (ks::testing::SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
    ASSERT_NE(dir_, nullptr);
  }
  // Each test starts the client's SSL itself and ends it here: the next
  // test finds a process that has not started it yet.
  void TearDown() override {
    ks::ssldap::ResetClientInit();
    // The strength outlives a test: the certificate cases end at 0, where even a self-signed
    // certificate passes, and a later test would inherit that.
    set_ssl_strength(LDAPSSL_AUTH_CNCHECK);
  }

  static std::string Pki(const std::string& name) { return *pki_ + "/" + name; }

  // One directory is given for both database paths. The ASSERT leaves only this helper: after a
  // failed start-up the calling test is marked failed but goes on.
  static void StartSsl() {
    ASSERT_EQ(ldapssl_clientauth_init(dbdir_->path().c_str(), nullptr, 1, dbdir_->path().c_str(), nullptr), 0);
  }

  // A relay to slapd's plain port with the identity `name` of the PKI.
  static std::unique_ptr<JavaPeer> Relay(const std::string& name, const std::vector<std::string>& extra, int* port) {
    // Port 0 lets the system pick a free port; WaitForPort then supplies the number actually in
    // use.
    std::vector<std::string> args = {"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(dir_->port),
                                     "--cert", Pki(name + ".pem"), "--key", Pki(name + ".key")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto relay = JavaPeer::Start(args, &error);
    EXPECT_NE(relay, nullptr) << error;
    // ASSERT cannot be used in a function that returns a value. On this path *port keeps the
    // caller's 0, so the ASSERT_NE(port, 0) after each call ends the test before the null relay is
    // used.
    if (!relay) return nullptr;
    *port = relay->WaitForPort(&error);
    EXPECT_NE(*port, 0) << error;
    return relay;
  }

  // The handle is the caller's to end with ldap_unbind. Both options are set here, ahead of the
  // first bind, because the connect time-out has to be in place when the connection is made.
  static LDAP* Session(const std::string& host, int port) {
    LDAP* ld = ldapssl_init(host.c_str(), port, 1);
    EXPECT_NE(ld, nullptr);
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    int ms = 20000;
    ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms);
    return ld;
  }

  // The DNs of the subtree, as found through `ld`.
  static std::set<std::string> Dns(LDAP* ld) {
    std::set<std::string> out;
    LDAPMessage* res = nullptr;
    // "1.1" asks for entries without attributes, since only the DNs are compared.
    const char* attrs[] = {"1.1", nullptr};
    EXPECT_EQ(ldap_search_s(ld, dir_->suffix.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                            const_cast<char**>(attrs), 0, &res),
              LDAP_SUCCESS);
    // The entries belong to res, so it is freed only after the loop; each DN is a separate
    // allocation, copied into the set and then freed.
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      out.insert(dn);
      ldap_memfree(dn);
    }
    ldap_msgfree(res);
    return out;
  }

  // The same DNs from ldapsearch on slapd's plain port.
  static std::set<std::string> LdapsearchDns() {
    // ldif-wrap=no keeps a long DN on one line, which the parsing below relies on as it reads up
    // to the newline.
    std::string out = RunCommand("ldapsearch -LLL -x -o ldif-wrap=no -H " + dir_->uri + " -D " +
                                 ShellQuote(dir_->root_dn) + " -w " + ShellQuote(dir_->root_password) + " -b " +
                                 ShellQuote(dir_->suffix) + " '(objectClass=*)' 1.1 2>&1");
    std::set<std::string> dns;
    size_t at = 0;
    while ((at = out.find("dn: ", at)) != std::string::npos) {
      size_t end = out.find('\n', at);
      // The 4 skips "dn: ". For "dn: cn=a\n" at 0 the newline is at 8, so 8 - 0 - 4 = 4 characters
      // are taken: "cn=a".
      dns.insert(out.substr(at + 4, end - at - 4));
      at = end;
    }
    return dns;
  }

  // Occurrences of `what` in slapd's statistics log.
  static size_t Count(const std::string& what) {
    const std::string log = dir_->Log();
    size_t n = 0;
    // The search resumes one character past each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  static inline std::string* pki_ = nullptr;
  static inline Directory* dir_ = nullptr;
  static inline ks::testing::TempDir* dbdir_ = nullptr;
};

TEST_F(LdapSslJava, BindAndSearchThroughTheRelayFindWhatLdapsearchFinds) {
  StartSsl();
  int port = 0;
  auto relay = Relay("localhost", {}, &port);
  ASSERT_NE(port, 0);
  LDAP* ld = Session("localhost", port);
  ASSERT_EQ(ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  std::set<std::string> ours = Dns(ld);
  ldap_unbind(ld);
  // Guards the comparison below, which two empty sets would also pass.
  EXPECT_GT(ours.size(), 3u);
  EXPECT_EQ(ours, LdapsearchDns());
  auto lines = relay->WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u) << relay->Output();
  auto status = ParseStatusLine(lines[0]);
  // The protocol is the one the Java side reports, independent of what our engine believes it
  // negotiated.
  EXPECT_EQ(status["protocol"], "SSL3") << lines[0];
  EXPECT_FALSE(status["suite"].empty()) << lines[0];
}

TEST_F(LdapSslJava, SecurePropertySetsWaitForTheClientStartUp) {
  int port = 0;
  auto relay = Relay("localhost", {}, &port);
  ASSERT_NE(port, 0);
  int err = 0;
  EXPECT_EQ(psetRealCreateSSL("localhost", port, 1, kSie.c_str(), dir_->root_dn.c_str(),
                              dir_->root_password.c_str(), nullptr, &err),
            nullptr);
  EXPECT_EQ(err, PSET_SSL_NOT_AVAILABLE);
  StartSsl();
  // Cleared so that the refusal's code cannot show up in a later failure message.
  err = 0;
  psetHandle set = psetRealCreateSSL("localhost", port, 1, kSie.c_str(), dir_->root_dn.c_str(),
                                     dir_->root_password.c_str(), nullptr, &err);
  ASSERT_NE(set, nullptr) << err;
  char* log = psetGetAttrSingleValue(set, "configuration.ksErrorLog", &err);
  ASSERT_NE(log, nullptr) << err;
  EXPECT_STREQ(log, "vevad-izav/logs/errors");
  // The returned string is the caller's to free, apart from the set itself.
  std::free(log);
  psetDelete(set);
  // A status line from the relay shows that the set was read through it and not over slapd's plain
  // port.
  EXPECT_FALSE(relay->WaitForLines(1).empty());
}

TEST_F(LdapSslJava, TheCertificateCheckBeforeAnyBind) {
  StartSsl();
  struct Case {
    const char* cert;
    const char* host;
    int strength;
    // -1 asks for a refusal without comparing the error code.
    int want;  // 0, or the thread's error after the refusal
  };
  const Case cases[] = {
      {"localhost", "localhost", 2, 0},
      {"otherhost", "localhost", 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"localhost", "127.0.0.1", 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"otherhost", "localhost", 1, 0},
      {"selfsigned", "localhost", 1, -1},
      {"selfsigned", "localhost", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host + " at " + std::to_string(c.strength));
    ASSERT_EQ(set_ssl_strength(c.strength), 0);
    int port = 0;
    auto relay = Relay(c.cert, {}, &port);
    ASSERT_NE(port, 0);
    // Taken before the attempt, because passing cases and earlier tests have logged binds with
    // this DN already.
    const size_t binds = Count("BIND dn=\"" + dir_->root_dn);
    LDAP* ld = Session(c.host, port);
    int rc = ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str());
    // Read before ldap_unbind, whose closing of the connection could replace the thread's error.
    int error = PR_GetError();
    ldap_unbind(ld);
    if (c.want == 0) {
      EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
    } else {
      EXPECT_NE(rc, LDAP_SUCCESS);
      if (c.want != -1) {
        EXPECT_EQ(error, c.want);
      }
      // No bind reached slapd.
      EXPECT_EQ(Count("BIND dn=\"" + dir_->root_dn), binds) << dir_->Log();
    }
  }
}

TEST_F(LdapSslJava, ATlsOnlyServerIsRefusedAndSeesNoRequest) {
  StartSsl();
  ASSERT_NE(dir_->ldaps_port, 0);
  // Counts binds under any DN, so a request that arrived garbled or anonymous would show as well.
  const size_t binds = Count(" BIND ");
  LDAP* ld = Session("localhost", dir_->ldaps_port);
  int rc = ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str());
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << ldap_err2string(rc);
  ldap_unbind(ld);
  EXPECT_EQ(Count(" BIND "), binds) << dir_->Log();
  // An absolute zero over the whole log, earlier tests' binds included.
  EXPECT_EQ(Count(dir_->root_password), 0u);
}

TEST_F(LdapSslJava, ARelayRequiringAClientCertificateSeesOurs) {
  StartSsl();
  int port = 0;
  auto relay = Relay("localhost", {"--need-client-auth", "--ca", Pki("ca.pem")}, &port);
  ASSERT_NE(port, 0);
  LDAP* without = Session("localhost", port);
  EXPECT_NE(ldap_simple_bind_s(without, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  ldap_unbind(without);

  LDAP* ld = Session("localhost", port);
  // The call takes writable strings, hence arrays and password.data() instead of literals.
  char keynick[] = "Client Key", certnick[] = "Client Cert";
  std::string password = kPassword;
  // Client authentication is enabled on one session handle, after it is made and before its bind
  // starts the handshake.
  ASSERT_EQ(ldapssl_enable_clientauth(ld, keynick, password.data(), certnick), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  ldap_unbind(ld);
  auto lines = relay->WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << relay->Output();
  // Status lines follow the order of the connections: the refused session first, the accepted one
  // second.
  EXPECT_EQ(ParseStatusLine(lines[0]).count("error"), 1u) << lines[0];
  EXPECT_EQ(ParseStatusLine(lines[1])["peer"], "CN=Test Client,OU=Clients,O=Test PKI,C=US") << lines[1];
}

// The end of the client's SSL lets go of what holds certificates of its
// databases before it frees them: the session kept for the relay (the
// relay's certificate) and the built-in token's objects (the client
// certificate it found). Released later, they reached into freed memory.
TEST_F(LdapSslJava, TheEndOfTheClientSslLetsGoOfWhatHoldsItsCertificates) {
  StartSsl();
  int port = 0;
  auto relay = Relay("localhost", {"--need-client-auth", "--ca", Pki("ca.pem")}, &port);
  ASSERT_NE(port, 0);
  LDAP* ld = Session("localhost", port);
  char keynick[] = "Client Key", certnick[] = "Client Cert";
  std::string password = kPassword;
  ASSERT_EQ(ldapssl_enable_clientauth(ld, keynick, password.data(), certnick), 0);
  ASSERT_EQ(ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  ldap_unbind(ld);
  // Waiting for the first connection's line here makes lines[1] below the one made after the
  // restart.
  ASSERT_EQ(relay->WaitForLines(1).size(), 1u) << relay->Output();

  ks::ssldap::ResetClientInit();
  // What the next user of the token and the session cache does.
  SSL_ClearSessionCache();
  // Runs after the databases have been freed, so an object still tied to them would be touched
  // here.
  EXPECT_EQ(ks::pkcs11::ReleaseDatabaseObjects(), CKR_OK);
  // A new start-up finds and presents the certificate again.
  StartSsl();
  ld = Session("localhost", port);
  // The new handle knows nothing of the earlier one's client authentication, so it is enabled
  // again.
  ASSERT_EQ(ldapssl_enable_clientauth(ld, keynick, password.data(), certnick), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld, dir_->root_dn.c_str(), dir_->root_password.c_str()), LDAP_SUCCESS);
  ldap_unbind(ld);
  auto lines = relay->WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << relay->Output();
  EXPECT_EQ(ParseStatusLine(lines[1])["peer"], "CN=Test Client,OU=Clients,O=Test PKI,C=US") << lines[1];
}

// The access-control getters' "ldaps" database, opened through the secure
// opener the server installs: the user's password is checked over SSL 3.0.
TEST_F(LdapSslJava, TheAccessControlGettersReachAnLdapsDatabase) {
  StartSsl();
  int port = 0;
  auto relay = Relay("localhost", {}, &port);
  ASSERT_NE(port, 0);
  ks::testing::TempDir mapdir;
  const std::string map = mapdir.File("dbswitch.conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ACL_ReadDbMapFile reads it. "secure" names the database: it prefixes the two bind
  // settings and is the "dbname" given below.
  std::ofstream(map) << "directory secure ldaps://localhost:" << port << "/" << dir_->suffix << "\n"
                     << "secure:binddn " << dir_->root_dn << "\n"
                     << "secure:bindpw " << dir_->root_password << "\n";
  KSErr_s err{};
  ASSERT_EQ(ACL_ReadDbMapFile(&err, map.c_str(), 1), 0);
  kserrDispose(&err);
  // The opener is process-wide. Only EXPECT checks stand between here and the reset to null below,
  // so a failed check cannot skip the reset.
  ks::core::set_secure_ldap_opener(ks::ssldap::OpenSecureLdap);
  struct Case {
    std::string password;
    int want;
  };
  // The right password must be found valid; the same one with an "x" added must give a plain
  // false, not an error.
  for (const Case& c : {Case{dir_->admin_password, ACL_ATTR_FOUND}, Case{dir_->admin_password + "x", ACL_ATTR_FALSE}}) {
    pool_handle_t* pool = pool_create();
    PList_t subject = PListCreate(pool, 44, 0, 0);
    PList_t auth = PListCreate(nullptr, 44, 0, 0);
    PListInitProp(auth, 0, "dbname", "secure", nullptr);
    PListInitProp(subject, 10, "raw-user", "admin", nullptr);
    PListInitProp(subject, 11, "raw-pw", c.password.c_str(), nullptr);
    EXPECT_EQ(get_is_valid_password_basic_ldap(&err, subject, nullptr, auth, nullptr, nullptr), c.want);
    kserrDispose(&err);
    // subject was created from the pool, so it is destroyed before the pool is.
    PListDestroy(subject);
    PListDestroy(auth);
    pool_destroy(pool);
  }
  ks::core::set_secure_ldap_opener(nullptr);
  auto lines = relay->WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << relay->Output();
  EXPECT_EQ(ParseStatusLine(lines[0])["protocol"], "SSL3");
}

}  // namespace
