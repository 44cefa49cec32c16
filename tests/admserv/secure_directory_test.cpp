// ks-admin end to end with a configuration directory it reaches only over
// SSL 3.0: a private slapd (with a TLS-only listener as well), the Java
// relay in front of its plain port, and a server root made with
// make-serverroot.sh's "secure" variant (the relay's CA in the "alias"
// databases, a PIN file) with the directory editor in it. slapd's
// statistics log shows what reached it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/testutil.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"

namespace {

using ks::testing::Directory;
using ks::testing::FreePort;
using ks::testing::JavaPeer;
using ks::testing::ReadFile;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Overlapping matches count too, since each search starts one character after the last hit: "aa"
// is found twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The suite shares one PKI, one slapd and two relays, while SetUp makes the server root anew for
// each test. So a test may edit files under root_ freely, but what it changes in the directory
// stays for the tests after it, and the logs of slapd and of the relays keep growing. Tests
// therefore note a count before they act and compare against it afterwards.
class SecureDirectoryE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the Java classes the pointers stay null; SetUp asks the same question before it
    // asserts on them, so the tests are skipped and do not fail.
    if (ks::testing::SslPeerClasses().empty()) return;
    std::string error;
    pki_ = ks::testing::SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    suite_ = ks::testing::MakeTempDir("admserv-secure");
    ::chmod(suite_.c_str(), 0755);
    root_ = suite_ + "/root";
    // Picked once for the whole suite: the port goes into the LDIF loaded into slapd and into
    // every server root that SetUp makes, and the two have to agree.
    port_ = FreePort();
    const std::string ldif = suite_ + "/admin-server.ldif";
    // The LDIF has to exist before slapd starts, because it is one of the files handed to
    // Directory::Start below.
    RunCommand(Script() + " ldif " + ShellQuote(root_) + " " + std::to_string(port_) + " " + ShellQuote(ldif));
    // The access rules of an installation (the run command's demo): the
    // configuration administrator writes the instance entry's configuration.
    dir_ = Directory::Start({"--ldaps", Pki("tlsserver.pem"), Pki("tlsserver.key"), "--access",
                             ks::testing::SourceDir() + "/tests/fixtures/directory/demo-access.conf",
                             ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif})
               .release();
    // Relay() reads dir_->port, so there is no going on without a directory.
    ASSERT_NE(dir_, nullptr);
    // Both relays lead to the same slapd and differ in the certificate they show. The server root
    // is set up for the "localhost" one; the "otherhost" one serves as the wrong peer.
    relay_ = Relay("localhost", &relay_port_).release();
    other_ = Relay("otherhost", &other_port_).release();
  }
  // The objects were released from their unique_ptrs, so they are deleted here, the relays before
  // the directory they forward to. All of it also works after a skipped set-up: deleting null does
  // nothing, and an empty suite_ runs no rm.
  static void TearDownTestSuite() {
    delete relay_;
    delete other_;
    delete dir_;
    relay_ = other_ = nullptr;
    dir_ = nullptr;
    if (!suite_.empty()) RunCommand("rm -rf " + ShellQuote(suite_));
  }
  void SetUp() override {
    if (ks::testing::SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
    ASSERT_NE(dir_, nullptr);
    ASSERT_NE(relay_, nullptr);
    ASSERT_NE(other_, nullptr);
    // Drops what the test before left in the root, such as a rewritten adm.conf or a local.conf.
    RunCommand("rm -rf " + ShellQuote(root_));
    int status = -1;
    std::string out = RunCommand("KS_CGI_DIR=" + ShellQuote(KS_CGI_DIR) + " KS_EDIT_PROGRAM=" +
                                     ShellQuote(std::string(KS_BINARY_DIR) + "/gateway/edit") + " " + Script() + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(dir_->dir + "/env") + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    // The second step works on the root made just above: it turns its directory address to the
    // relay's port and brings in the CA that signed the relay's certificate.
    out = RunCommand(Script() + " secure " + ShellQuote(root_) + " " + std::to_string(relay_port_) + " " +
                         ShellQuote(Pki("ca.pem")) + " " + ShellQuote(KS_SSL_MKDB) + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << out;
    // Task programs run as the server's account, which owns the
    // configuration it writes.
    if (::geteuid() == 0) RunCommand("chown nobody " + ShellQuote(root_ + "/shared/config"));
  }
  // GoogleTest calls this after a failed assertion or a skip as well, so a test that ends early
  // leaves no server holding port_ or using the root that the next SetUp removes.
  void TearDown() override { server_.Stop(20); }

  static std::string Script() {
    // Already quoted for the shell; callers append the subcommand and quote their own arguments.
    return ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
  }
  static std::string Pki(const std::string& name) { return pki_ + "/" + name; }
  static std::string ConfDir() { return root_ + "/vevad-izav/config"; }

  // Starts a relay on a port of its own choosing (port 0) and stores that port in *port. Failures
  // are recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // null result then makes the caller's or SetUp's ASSERT_NE stop the test.
  static std::unique_ptr<JavaPeer> Relay(const std::string& name, int* port) {
    std::string error;
    auto relay = JavaPeer::Start({"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(dir_->port), "--cert",
                                  Pki(name + ".pem"), "--key", Pki(name + ".key")},
                                 &error);
    EXPECT_NE(relay, nullptr) << error;
    if (!relay) return nullptr;
    *port = relay->WaitForPort(&error);
    EXPECT_NE(*port, 0) << error;
    // The move is needed: a local named inside a conditional expression is not moved from
    // implicitly, and a unique_ptr cannot be copied.
    return *port ? std::move(relay) : nullptr;
  }

  // With `detect_leaks` a leak reported at exit changes the exit status.
  void StartServer(bool detect_leaks = true) {
    out_ = suite_ + "/stdout";
    err_ = suite_ + "/stderr";
    server_.Start({root_, {"-n", "-d", ConfDir()}, out_, err_, detect_leaks});
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The time limit keeps a server that hangs from hanging the test; the output is then short or
  // empty and the caller's comparison fails.
  std::string Curl(const std::string& args) { return RunCommand("curl -s --max-time 20 " + args); }

  static inline std::string pki_, suite_, root_;
  static inline int port_ = 0, relay_port_ = 0, other_port_ = 0;
  static inline Directory* dir_ = nullptr;
  static inline JavaPeer* relay_ = nullptr;
  static inline JavaPeer* other_ = nullptr;
  // Not static, unlike the directory and the relays: GoogleTest builds a new fixture object for
  // each test, so each has its own server.
  ks::testing::AdminServer server_;
  std::string out_, err_;
};

TEST_F(SecureDirectoryE2eTest, TheSecureRootIsMadeAsTheServerNeedsIt) {
  const std::string adm = ReadFile(ConfDir() + "/adm.conf");
  EXPECT_NE(adm.find("ldapurl: ldaps://localhost:" + std::to_string(relay_port_) + "/o=KestraneRoot\n"),
            std::string::npos)
      << adm;
  EXPECT_NE(adm.find("certDBFile: " + root_ + "/alias/vevad-izav-cert7.db\n"), std::string::npos) << adm;
  EXPECT_NE(adm.find("keyDBFile: " + root_ + "/alias/vevad-izav-key3.db\n"), std::string::npos) << adm;
  // The directory is named by ldapurl alone; a separate port line must not remain beside it.
  EXPECT_EQ(adm.find("ldapPort:"), std::string::npos) << adm;
  const std::string pin = ConfDir() + "/pin.txt";
  // Compared whole, so any further line in custom.conf fails the test too.
  EXPECT_EQ(ReadFile(ConfDir() + "/custom.conf"), "pinFile: " + pin + "\n");
  struct stat st;
  ASSERT_EQ(::stat(pin.c_str(), &st), 0);
  // The PIN opens the key database, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rfind with position 0 tests for a prefix: it can match only at the very start of the file.
  EXPECT_EQ(ReadFile(pin).rfind("internal:", 0), 0u);
  for (const char* db : {"/alias/vevad-izav-cert7.db", "/alias/vevad-izav-key3.db"})
    EXPECT_EQ(::access((root_ + db).c_str(), F_OK), 0) << db;
  // Position 0 is required: the default directory has to be the first thing in the file, not just
  // somewhere in it.
  EXPECT_EQ(ReadFile(root_ + "/shared/config/dbswitch.conf")
                .find("directory default ldaps://localhost:" + std::to_string(relay_port_) + "/"),
            0u);
}

TEST_F(SecureDirectoryE2eTest, StartsAndServesWithEveryExchangeThroughTheRelay) {
  // Both counts are taken before the server starts, so that its start-up connections are included
  // in the differences below.
  const size_t accepted = Count(dir_->Log(), " ACCEPT from");
  const size_t handshakes = relay_->Lines().size();
  StartServer();
  ASSERT_TRUE(server_.WaitAccepts(port_, 120)) << ReadFile(err_);
  const std::string task = Url("/vevad-izav/tasks/configuration/ServerSetup");
  const std::string page = Curl("-u " + ShellQuote("admin:" + dir_->admin_password) + " " + task);
  EXPECT_NE(page.find("Administrator: <span id=\"user\">admin</span>"), std::string::npos) << page << ReadFile(err_);
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -u admin:wrong " + task), "401");
  // Stopped before counting, so the server opens no further connection between the reading of the
  // relay's lines and that of slapd's log.
  server_.Stop(20);

  const size_t through = relay_->Lines().size() - handshakes;
  EXPECT_GT(through, 0u);
  for (size_t i = handshakes; i < relay_->Lines().size(); ++i)
    EXPECT_EQ(ks::testing::ParseStatusLine(relay_->Lines()[i])["protocol"], "SSL3") << relay_->Lines()[i];
  const std::string log = dir_->Log();
  // A connection made straight to slapd adds an ACCEPT but no relay line: with 5 relay lines, 6
  // accepts would fail. Fewer accepts than lines are allowed, but the next check wants at least
  // one.
  EXPECT_LE(Count(log, " ACCEPT from") - accepted, through) << log;
  EXPECT_GT(Count(log, " ACCEPT from") - accepted, 0u) << log;
}

TEST_F(SecureDirectoryE2eTest, AWrongPeerEndsTheStartUpWithoutABind) {
  const std::string ldaps_port = dir_->ldaps_uri.substr(dir_->ldaps_uri.rfind(':') + 1);
  struct Case {
    std::string port;
    const char* why;
  } cases[] = {
      {std::to_string(other_port_), "the other host's certificate, no cache"},
      {ldaps_port, "slapd's TLS-only listener"},
  };
  for (const Case& c : cases) {
    // The pattern takes any port number, so the second case replaces the port that the first one
    // wrote. The rest of the URL is kept, and "|" delimits the expression because the URL contains
    // slashes.
    RunCommand("sed -i 's|^ldapurl: ldaps://localhost:[0-9]*/|ldapurl: ldaps://localhost:" + c.port + "/|' " +
               ShellQuote(ConfDir() + "/adm.conf"));
    // No configuration kept from an earlier start may stand in for the directory that the server
    // is to refuse.
    RunCommand("rm -f " + ShellQuote(ConfDir() + "/local.conf"));
    // slapd logs a simple bind with method=128. The other host's relay leads to this same slapd,
    // so a password sent in either case would raise the count.
    const size_t binds = Count(dir_->Log(), " method=128");
    // The fatal exit closes what the start-up opened: no leak is reported.
    StartServer();
    const int status = server_.Wait(120);
    // A negative status is taken as a server still running; it is stopped so that the next case
    // can start its own, and the check for a status above 0 then fails.
    if (status < 0) server_.Stop(5);
    const std::string err = ReadFile(err_);
    EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << c.why << err;
    EXPECT_GT(status, 0) << c.why << err;
    EXPECT_NE(err.find("AdmInit: Failed to get configuration parameters"), std::string::npos) << c.why << err;
    EXPECT_EQ(Count(dir_->Log(), " method=128"), binds) << c.why << dir_->Log();
  }
}

// A directory whose certificate OpenSSL made with its default name type,
// UTF8String (the test PKI's "utf8host", CN=localhost): the LDAP-over-SSL
// client finds "localhost" in it, and ks-admin starts and authenticates with
// every exchange over SSL 3.0 through that relay.
TEST_F(SecureDirectoryE2eTest, ADirectoryCertificateWithUtf8NamesPassesTheHostNameCheck) {
  int port = 0;
  std::unique_ptr<JavaPeer> utf8 = Relay("utf8host", &port);
  ASSERT_NE(utf8, nullptr);
  const std::string to = "ldaps://localhost:" + std::to_string(port) + "/";
  // Both files name the directory, so both have to point to the new relay.
  for (const std::string& file : {ConfDir() + "/adm.conf", root_ + "/shared/config/dbswitch.conf"})
    RunCommand("sed -i 's|ldaps://localhost:[0-9]*/|" + to + "|' " + ShellQuote(file));
  RunCommand("rm -f " + ShellQuote(ConfDir() + "/local.conf"));
  const size_t others = relay_->Lines().size();
  StartServer();
  ASSERT_TRUE(server_.WaitAccepts(port_, 120)) << ReadFile(err_);
  const std::string task = Url("/vevad-izav/tasks/configuration/ServerSetup");
  const std::string page = Curl("-u " + ShellQuote("admin:" + dir_->admin_password) + " " + task);
  EXPECT_NE(page.find("Administrator: <span id=\"user\">admin</span>"), std::string::npos) << page << ReadFile(err_);
  server_.Stop(20);
  // An unchanged count on the suite's own relay shows that no part of the server still used the
  // old address.
  EXPECT_EQ(relay_->Lines().size(), others);
  const std::vector<std::string> lines = utf8->Lines();
  // Without this the loop below would pass on an empty list, having checked nothing.
  ASSERT_FALSE(lines.empty()) << utf8->Output();
  for (const std::string& line : lines) EXPECT_EQ(ks::testing::ParseStatusLine(line)["protocol"], "SSL3") << line;
}

// The migration task opens its own connection to the configuration
// directory, over SSL after ADMSSL_InitSimple, as ks-admin does.
TEST_F(SecureDirectoryE2eTest, TheMigrationTaskWorksThroughTheRelay) {
  const std::string old = suite_ + "/old";
  RunCommand("mkdir -p " + ShellQuote(old + "/vevad-izav/config") + " " + ShellQuote(old + "/userdb"));
  std::ofstream(old + "/vevad-izav/config/ks-admin.conf") << "PORT 18091\nServerName old.example\n";
  std::ofstream(old + "/userdb/certmap.conf") << "certmap default default\n";
  // The task runs as the server's account, which need not be the one that made these files. The
  // capital X opens the directories without making the plain files executable.
  RunCommand("chmod -R a+rX " + ShellQuote(old));
  StartServer();
  ASSERT_TRUE(server_.WaitAccepts(port_, 120)) << ReadFile(err_);
  // Taken once the server accepts, so its start-up handshakes do not count as the request's.
  const size_t handshakes = relay_->Lines().size();
  const std::string page =
      Curl("-u " + ShellQuote("admin:" + dir_->admin_password) + " --data-binary " +
           ShellQuote("oldServerRoot=" + old) + " " + Url("/vevad-izav/tasks/configuration/MigrateConfig"));
  EXPECT_NE(page.find("<h1 class=\"status\">Success</h1>"), std::string::npos) << page << ReadFile(err_);
  EXPECT_EQ(page.find("LeakSanitizer"), std::string::npos) << page;
  EXPECT_GT(relay_->Lines().size(), handshakes);
  server_.Stop(20);
  const std::string sie =
      "cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, "
      "ou=kestrane.test, o=KestraneRoot";
  // Asks slapd directly on its plain port, not through the relay, and returns the values alone:
  // "ksServerPort: 18091" becomes "18091" and a newline. Wrapping is off because cut would lose
  // the continuation of a folded line. A second value would add a line and fail the exact
  // comparisons below.
  auto value = [&](const std::string& dn, const std::string& attr) {
    return RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H " + dir_->uri + " -D " + ShellQuote(dir_->root_dn) +
                      " -w " + ShellQuote(dir_->root_password) + " -s base -b " + ShellQuote(dn) + " " + attr +
                      " | grep -i '^" + attr + ":' | cut -d' ' -f2-");
  };
  EXPECT_EQ(value("cn=configuration, " + sie, "ksServerPort"), "18091\n");
  EXPECT_EQ(value(sie, "serverHostName"), "old.example\n");
  EXPECT_EQ(ReadFile(root_ + "/shared/config/certmap.conf"), "certmap default default\n");
  // Put the entries back for the other tests.
  const std::string undo = suite_ + "/undo.ldif";
  // The directory outlives this test, unlike the server root. A replace without values removes
  // adminURL. The checks since the migration was posted are all EXPECTs, so this is reached even
  // when one of them fails.
  std::ofstream(undo) << "dn: cn=configuration, " << sie << "\nchangetype: modify\nreplace: ksServerPort\n"
                      << "ksServerPort: " << port_ << "\n\ndn: " << sie
                      << "\nchangetype: modify\nreplace: serverHostName\nserverHostName: localhost\n-\n"
                      << "replace: adminURL\n";
  int status = -1;
  std::string out = RunCommand("ldapmodify -x -H " + dir_->uri + " -D " + ShellQuote(dir_->root_dn) + " -w " +
                                   ShellQuote(dir_->root_password) + " -f " + ShellQuote(undo) + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
}

// The editor as a task of ks-admin, driven in headless Chromium with the
// administrator's Basic credentials: the entry is read over SSL 3.0
// through the relay, shown in the form, and the typed change is posted.
// Applying it is the modify program's work, not part of this system: the
// gateway's stand-in (gateway/testdata/domodify.cgi) answers with the body
// it received.
TEST_F(SecureDirectoryE2eTest, TheEditorShowsAndPostsAnEntryOverSsl) {
  if (!ks::testing::HaveSeleniumBrowser()) {
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  }
  const std::string testdata = ks::testing::SourceDir() + "/gateway/testdata";
  // Goes into this test's root only; the next SetUp removes it.
  RunCommand("install -m 755 " + ShellQuote(testdata + "/domodify.cgi") + " " +
             ShellQuote(root_ + "/bin/user/admin/bin/domodify.cgi"));
  StartServer();
  ASSERT_TRUE(server_.WaitAccepts(port_, 120)) << ReadFile(err_);
  const size_t handshakes = relay_->Lines().size();
  // The log's length now is the offset from which the page's own entries are read at the end,
  // leaving out those of the start-up.
  const size_t log_from = dir_->Log().size();
  const std::string jdoe = "uid=jdoe, ou=People, " + dir_->suffix;
  // The DN holds commas, equals signs and spaces, so it is encoded to fit into the query string.
  const std::string url = Url("/vevad-izav/tasks/operation/EditPerson?dn=" + ks::gateway::testing::Encode(jdoe));
  const std::string out =
      RunCommand("timeout 120 /usr/bin/python3 " + ShellQuote(testdata + "/edit_driver.py") + " " + ShellQuote(url) +
                 " admin " + ShellQuote(dir_->admin_password) + " form replace_cn '' ' Smith' 2>&1");
  // The field first shows "Jane Doe" as read from the directory; typing " Smith" after it gives
  // the posted replace_cn=Jane+Doe+Smith, where "+" stands for a space. The empty console list
  // means that the browser reported nothing.
  for (const char* seen : {"\"replace_cn\": \"Jane Doe\"", "\"changed\": \"true\"", "\"console\": []",
                           "/bin/user/admin/bin/domodify.cgi", "changetype=modify", "changed_cn=true",
                           "replace_cn=Jane+Doe+Smith"})
    EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out << ReadFile(err_);
  EXPECT_NE(out.find("\"dn\": \"uid%3Djdoe%2C%20ou%3DPeople"), std::string::npos) << out;
  server_.Stop(20);

  // Every directory exchange of the page went through the relay, in SSL 3.0.
  const std::vector<std::string> lines = relay_->Lines();
  ASSERT_GT(lines.size(), handshakes);
  for (size_t i = handshakes; i < lines.size(); ++i)
    EXPECT_EQ(ks::testing::ParseStatusLine(lines[i])["protocol"], "SSL3") << lines[i];
  const std::string log = dir_->Log().substr(log_from);
  EXPECT_LE(Count(log, " ACCEPT from"), lines.size() - handshakes) << log;
  EXPECT_NE(log.find("BIND dn=\"uid=admin,ou=Administrators"), std::string::npos) << log;
  // slapd logs the DN in normalized form, without the spaces after the commas that jdoe was
  // written with.
  EXPECT_NE(log.find("SRCH base=\"uid=jdoe,ou=People"), std::string::npos) << log;
}

}  // namespace
