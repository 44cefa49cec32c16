// ks-admin end to end: a private slapd holding the administration server's
// entries, a server root made from tests/fixtures/serverroot, the ks-admin
// binary, curl, the Java SSL 3.0 client, headless Chromium and signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "admserv/admserv.h"
#include "admserv/server.h"
#include "platform/servercore/conf.h"
#include "tests/support/admin_server.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/patterned.h"
#include "tests/support/ssl_identity.h"

namespace {

using ks::testing::FreePort;
using ks::testing::ReadFile;
using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Clock = std::chrono::steady_clock;

const std::string kSie =
    "cn=admin-serv-localhost, cn=Kestrane Administration Server, cn=Server Group, cn=localhost, ou=kestrane.test, "
    "o=KestraneRoot";
const std::string kConfig = "cn=configuration, " + kSie;
const std::string kEncryption = "cn=Encryption, " + kConfig;

// The open area's large file (5.5 MiB).
std::string LargeContent() { return ks::testing::PatternedText(5767168); }

int Connect(int port) { return ks::testing::ConnectLoopback(port); }

// An HTTP status code, whatever the request functions answer.
bool IsStatus(const std::string& code) {
  return code.size() == 3 && code[0] >= '1' && code[0] <= '5' && std::isdigit(static_cast<unsigned char>(code[1])) &&
         std::isdigit(static_cast<unsigned char>(code[2]));
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

class AdmservTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = ks::testing::MakeTempDir("admserv");
    ::chmod(suite_dir_.c_str(), 0755);
    root_ = suite_dir_ + "/root";
    port_ = FreePort();
    std::string ldif = suite_dir_ + "/admin-server.ldif";
    RunCommand(Script() + " ldif " + ShellQuote(root_) + " " + std::to_string(port_) + " " + ShellQuote(ldif));
    dir_ = Directory::Start({ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif}).release();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    RunCommand("rm -rf " + ShellQuote(suite_dir_));
  }
  static std::string Script() {
    return ShellQuote(ks::testing::SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh");
  }

  void SetUp() override {
    ASSERT_NE(dir_, nullptr);
    RunCommand("rm -rf " + ShellQuote(root_));
    int status = -1;
    std::string out = RunCommand(Script() + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(dir_->dir + "/env") + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
  }
  void TearDown() override {
    Stop();
    for (const std::string& undo : undo_) Modify(undo);
    undo_.clear();
    // Back where the test began: the next test's set-up removes the server
    // root, and a process left in a removed directory runs no more shell.
    if (!cwd_.empty()) {
      EXPECT_EQ(::chdir(cwd_.c_str()), 0) << cwd_;
      cwd_.clear();
    }
  }

  // Makes the configuration directory this process's working directory (as
  // ks-admin's start-up finds it) for the rest of the test.
  void EnterConfDir() {
    if (cwd_.empty()) {
      char* here = ::getcwd(nullptr, 0);
      ASSERT_NE(here, nullptr);
      cwd_ = here;
      std::free(here);
    }
    ASSERT_EQ(::chdir(ConfDir().c_str()), 0) << ConfDir();
  }

  // Changes the directory as its manager; the inverse change runs after the
  // test.
  void Change(const std::string& change, const std::string& inverse) {
    ASSERT_EQ(Modify(change), 0);
    undo_.insert(undo_.begin(), inverse);
  }
  int Modify(const std::string& ldif) {
    std::string file = suite_dir_ + "/change.ldif";
    std::ofstream(file) << ldif;
    int status = -1;
    std::string out = RunCommand("ldapmodify -x -H " + dir_->uri + " -D " + ShellQuote(dir_->root_dn) + " -w " +
                                     ShellQuote(dir_->root_password) + " -f " + ShellQuote(file) + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out << ldif;
    return status;
  }
  void Replace(const std::string& dn, const std::string& attr, const std::string& value, const std::string& old) {
    Change("dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + value + "\n",
           "dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " + old + "\n");
  }
  void Delete(const std::string& dn, const std::string& attr, const std::string& old) {
    Change("dn: " + dn + "\nchangetype: modify\ndelete: " + attr + "\n",
           "dn: " + dn + "\nchangetype: modify\nadd: " + attr + "\n" + attr + ": " + old + "\n");
  }
  void Add(const std::string& dn, const std::string& attr, const std::string& value) {
    Change("dn: " + dn + "\nchangetype: modify\nadd: " + attr + "\n" + attr + ": " + value + "\n",
           "dn: " + dn + "\nchangetype: modify\ndelete: " + attr + "\n");
  }

  // Security on: the test PKI's "localhost" as "Server-Cert" in alias/, the
  // PIN file named by custom.conf, the encryption settings and the RSA
  // family, and a file in the open area (/java/page.html). `cert` and
  // `key` (PEM) replace the test PKI's "localhost" when given.
  void MakeSecure(const std::string& cert = "", const std::string& key = "") {
  std::string error;
  if (ks::testing::SslPeerClasses(&error).empty()) GTEST_SKIP() << error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  ASSERT_FALSE(pki.empty()) << error;
  ::mkdir((root_ + "/alias").c_str(), 0700);
  {
    auto dbs = ks::testing::SslDatabases::Open(
        ks::testing::SslDatabasePaths::In(root_ + "/alias", "admin-serv-localhost"), "https-pin-1", &error);
    ASSERT_TRUE(dbs) << error;
    ASSERT_TRUE(dbs->TrustCa(pki + "/ca.pem", "", &error)) << error;
    ASSERT_TRUE(dbs->ImportIdentity("Server-Cert", cert.empty() ? pki + "/localhost.pem" : cert,
                                    key.empty() ? pki + "/localhost.key" : key, &error))
        << error;
  }
  std::ofstream(ConfDir() + "/pin.txt") << "internal (software):https-pin-1\n";
  ::chmod((ConfDir() + "/pin.txt").c_str(), 0600);
  std::ofstream(ConfDir() + "/custom.conf", std::ios::app) << "pinFile: " << ConfDir() << "/pin.txt\n";
  Replace(kConfig, "ksServerSecurity", "on", "off");
  Add(kEncryption, "ksKeyfile", "alias/admin-serv-localhost-key3.db");
  Add(kEncryption, "ksCertfile", "alias/admin-serv-localhost-cert7.db");
  Add(kEncryption, "ksSslSessionTimeout", "100");
  Add(kEncryption, "ksSsl3SessionTimeout", "86400");
  Add(kEncryption, "ksSsl2Ciphers", "blank");
  Add(kEncryption, "ksSsl3Ciphers", "blank");
  const std::string rsa = "cn=RSA, " + kEncryption;
  Change("dn: " + rsa +
             "\nchangetype: add\nobjectClass: top\nobjectClass: ksContainer\ncn: RSA\nksSslActivation: on\n"
             "ksSslToken: internal (software)\nksSslPersonalityssl: Server-Cert\n",
         "dn: " + rsa + "\nchangetype: delete\n");
  ::mkdir((root_ + "/java").c_str(), 0755);
  std::ofstream(root_ + "/java/page.html") << "<p>open</p>\n";
  ::chmod((root_ + "/java/page.html").c_str(), 0644);
  std::ofstream(root_ + "/java/large.html", std::ios::binary) << LargeContent();
  ::chmod((root_ + "/java/large.html").c_str(), 0644);

  }

  std::string Binary() { return ks::testing::AdminServer::Binary(); }
  std::string ConfDir() { return root_ + "/vevad-izav/config"; }
  std::string Logs() { return root_ + "/vevad-izav/logs"; }

  // Runs ks-admin from the server's directory; its output goes to files.
  void Start(std::vector<std::string> args) {
    out_ = suite_dir_ + "/stdout";
    err_ = suite_dir_ + "/stderr";
    // Leak detection stays on: a leak reported at exit changes the exit
    // status that these tests check.
    server_.Start({root_, std::move(args), out_, err_, true});
  }
  // ks-admin in the foreground with the configuration directory.
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-n", "-d", ConfDir()};
    for (auto& a : extra) args.push_back(a);
    Start(args);
  }
  int Wait(double seconds = 30) { return server_.Wait(seconds); }
  // Waits until `file` holds `text` (a server writes its start-up lines a
  // moment after its sockets accept).
  bool WaitForText(const std::string& file, const std::string& text, double seconds = 30) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitReady(int port, double seconds = 30) { return server_.WaitAccepts(port, seconds); }
  void Stop() { server_.Stop(20); }
  // Runs ks-admin to its end: (status, standard error).
  std::pair<int, std::string> Run(std::vector<std::string> args, double seconds = 60) {
    Start(std::move(args));
    int st = Wait(seconds);
    if (st < 0) Stop();
    return {st, ReadFile(err_)};
  }
  std::string Curl(const std::string& args) { return RunCommand("curl -s --max-time 15 " + args); }
  std::string Url(const std::string& path, int port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : port_) + path;
  }

  static std::string suite_dir_, root_;
  static int port_;
  static Directory* dir_;
  std::vector<std::string> undo_;
  ks::testing::AdminServer server_;
  std::string out_, err_;
  std::string cwd_;  // the working directory before EnterConfDir, or ""
};

std::string AdmservTest::suite_dir_;
std::string AdmservTest::root_;
int AdmservTest::port_ = 0;
Directory* AdmservTest::dir_ = nullptr;

TEST_F(AdmservTest, VersionAndUsage) {
  auto [st, err] = Run({"-v"});
  EXPECT_EQ(st, 1);  // the version request ends with status 1
  EXPECT_EQ(ReadFile(out_), "Kestrane\nKestrane-Administrator/4.0\n");
  const std::string usage = "Usage: " + Binary() + " [-v] [-d conf_dir] [-p port] [-a address]\n";
  for (auto args : std::vector<std::vector<std::string>>{{"-x"}, {"-p"}, {"-d"}, {"extra"}}) {
    auto [s, e] = Run(args);
    EXPECT_EQ(s, 1) << args[0];
    EXPECT_EQ(e, usage) << args[0];
  }
}

TEST_F(AdmservTest, FatalConfigurationErrors) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no adm.conf", [&] { ::unlink((ConfDir() + "/adm.conf").c_str()); },
       "AdmInit: Failed to read data from adm.conf\nExit\n"},
      // An "ldaps://" directory with no certificate or key database named.
      {"directory over SSL",
       [&] { RunCommand("echo 'ldapurl: ldaps://127.0.0.1/o=KestraneRoot' >> " + ShellQuote(ConfDir() + "/adm.conf")); },
       "AdmInit: Failed to perform security initialization for communicate with LDAP in SSL mode (error code = "
       "-1)\nExit\n"},
      {"wrong instance password",
       [&] { RunCommand("sed -i 's/^siepid: .*/siepid: wrong/' " + ShellQuote(ConfDir() + "/adm.conf")); },
       "AdmInit: Failed to get configuration parameters (pset error  = "},
      {"no directory and no cache",
       [&] {
         RunCommand("sed -i 's/^ldapPort: .*/ldapPort: " + std::to_string(FreePort()) + "/' " +
                    ShellQuote(ConfDir() + "/adm.conf"));
       },
       "AdmInit: Failed to get configuration parameters (pset error  = "},
      {"no port", [&] { Delete(kConfig, "ksServerPort", std::to_string(port_)); }, "AdmInit: no bind port specified\nExit\n"},
      {"no port and no root",
       [&] {
         Delete(kConfig, "ksServerPort", std::to_string(port_));
         Delete(kSie, "serverRoot", root_);
       },
       "AdmInit: no bind port specified\nExit\n"},
      {"no root", [&] { Delete(kSie, "serverRoot", root_); }, "AdmInit: no halcyte root specified\nExit\n"},
      {"no error log", [&] { Delete(kConfig, "ksErrorLog", "vevad-izav/logs/errors"); },
       "AdmInit: no error log specified\nExit\n"},
      {"no pid log", [&] { Delete(kConfig, "ksPidLog", "vevad-izav/logs/pid"); }, "AdmInit: no pid log specified\nExit\n"},
      {"no host name", [&] { Delete(kSie, "serverHostName", "localhost"); },
       "AdmInit: no server hostname specified\nExit\n"},
      {"security without key file", [&] { Replace(kConfig, "ksServerSecurity", "on", "off"); },
       "AdmInit: no security keyfile specified\nExit\n"},
      {"SSL3 neither on nor off", [&] { Replace(kEncryption, "ksSSL3", "maybe", "on"); }, "SSL3 must be on or off.\nExit\n"},
      {"SSL2 neither on nor off", [&] { Replace(kEncryption, "ksSSL2", "yes", "off"); }, "SSL2 must be on or off.\nExit\n"},
      {"client auth neither on nor off", [&] { Replace(kEncryption, "ksSSLClientAuth", "1", "off"); },
       "SSLClientAuth must be on or off.\nExit\n"},
      {"negative cache lifetime", [&] { Replace(kConfig, "ksAdminCacheLifetime", "-5", "600"); },
       "ksAdminCacheLifetime must be >= 0 (in seconds)\nExit\n"},
      {"no servers", [&] { std::ofstream(ConfDir() + "/servers.lst") << "\n"; },
       "error reading servers.lst: no servers found\nExit\n"},
      {"bad port", [&] { Replace(kConfig, "ksServerPort", "eighty", std::to_string(port_)); },
       "AdmInit: invalid bind port eighty\nExit\n"},
      // Every task program runs under the program keeper: without one the
      // server does not start (rather than answer 500 to every task).
      {"no program keeper",
       [&] { std::ofstream(ConfDir() + "/kscore.conf", std::ios::app) << "CgiKeeper " << root_ << "/none\n"; },
       "the program keeper " + root_ + "/none cannot be run (No such file or directory)\nExit\n"},
      {"program keeper not executable",
       [&] {
         std::ofstream(root_ + "/keeper") << "";
         std::ofstream(ConfDir() + "/kscore.conf", std::ios::app) << "CgiKeeper " << root_ << "/keeper\n";
       },
       "the program keeper " + root_ + "/keeper cannot be run (Permission denied)\nExit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup();
    auto [st, err] = Run({"-n", "-d", ConfDir()});
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    for (const std::string& undo : undo_) Modify(undo);
    undo_.clear();
  }
}

// The access-control start-up reads the database map of the server root.
TEST_F(AdmservTest, TheDatabaseMapIsReadAtStartUp) {
  std::string map = root_ + "/shared/config/dbswitch.conf";
  std::string original = ReadFile(map);
  ASSERT_FALSE(original.empty());
  auto text_of = [&] { return ReadFile(err_) + ReadFile(Logs() + "/errors"); };
  {
    SCOPED_TRACE("no database map");
    ::unlink(map.c_str());
    auto [st, err] = Run({"-n", "-d", ConfDir()});
    EXPECT_EQ(st, 1) << text_of();
  }
  {
    SCOPED_TRACE("no default database");
    SetUp();
    std::string renamed = original;
    for (size_t at; (at = renamed.find("default")) != std::string::npos;) renamed.replace(at, 7, "users");
    std::ofstream(map) << renamed;
    auto [st, err] = Run({"-n", "-d", ConfDir()});
    EXPECT_EQ(st, 1);
    EXPECT_NE(text_of().find("safs init: default database should have been set by now"), std::string::npos)
        << text_of();
  }
  {
    SCOPED_TRACE("a database over ldaps with security off");
    SetUp();
    std::ofstream(map, std::ios::app) << "directory secure ldaps://127.0.0.1:1/o=Elsewhere\n";
    StartServer();
    ASSERT_TRUE(WaitReady(port_)) << text_of();
    std::string log;
    for (int i = 0; i < 100; ++i) {
      log = text_of();
      if (log.find("CertFile is required if using LDAP over SSL") != std::string::npos ||
          log.find("NO SSL to LDAP supported") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(log.find("CertFile is required if using LDAP over SSL") != std::string::npos ||
                log.find("NO SSL to LDAP supported") != std::string::npos)
        << log;
    Stop();
  }
}

// adm.conf's "security" line is the server's HTTPS switch: beside a plain
// "ldap://" directory it starts no SSL towards the directory, and the
// server starts and serves as before.
TEST_F(AdmservTest, TheHttpsSwitchInAdmConfLeavesThePlainDirectoryAlone) {
  std::ofstream(ConfDir() + "/adm.conf", std::ios::app) << "security: on\n";
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/")))) << ReadFile(err_);
  EXPECT_NE(ReadFile(out_).find("installed[0] = vevad-izav\n"), std::string::npos) << ReadFile(out_);
  // No security database was made for the directory connection.
  EXPECT_EQ(RunCommand("find " + ShellQuote(root_) + " -name secmod.db"), "");
  Stop();
}

TEST_F(AdmservTest, AnUnknownRunAsAccountIsFatalForTheSuperuser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  Replace(kConfig, "ksHarborwayUser", "no-such-user-here", "nobody");
  auto [st, err] = Run({"-n", "-d", ConfDir()});
  EXPECT_EQ(st, 1);
  EXPECT_NE(err.find("error: can't find user no-such-user-here in passwd file\nExit\n"), std::string::npos) << err;
}

TEST_F(AdmservTest, SecurityOnNeverServesInTheClear) {
  Replace(kConfig, "ksServerSecurity", "on", "off");
  Add(kEncryption, "ksKeyfile", "alias/admin-serv-localhost-key3.db");
  Add(kEncryption, "ksCertfile", "alias/admin-serv-localhost-cert7.db");
  auto [st, err] = Run({"-n", "-d", ConfDir()});
  EXPECT_EQ(st, 1);
  EXPECT_NE(err.find("Security Initialization: "), std::string::npos) << err;
  EXPECT_EQ(Connect(port_), -1);
}

// With security on and a server certificate in "alias", the server
// listens with "https" and serves the Java 17 client over SSL 3.0 (the
// file cache's answers too, through the SSL layer); a plain HTTP request
// and a TLS-only client get no answer, and the server goes on serving.
TEST_F(AdmservTest, SecurityOnServesHttpsToTheJavaClient) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  EXPECT_TRUE(WaitForText(err_, "listening on https://")) << ReadFile(err_);
  auto fetch = [&] {
    return ks::testing::RunJavaPeer({"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get",
                                     "/java/page.html", "--suites", "0x0003"});
  };
  for (int i = 0; i < 2; ++i) {
    ks::testing::JavaRun run = fetch();
    ASSERT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
    EXPECT_NE(run.output.find("http-status=HTTP/1.1 200 OK"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("suite=0x0003"), std::string::npos) << run.output;
    // Client authentication off: no certificate is asked for.
    EXPECT_NE(run.output.find("cert-request=0"), std::string::npos) << run.output;
  }
  // No HTTP answer in the clear, no handshake with a TLS-only client.
  EXPECT_EQ(Curl("-D - " + Url("/java/page.html")).find("HTTP/"), std::string::npos);
  int status = -1;
  std::string tls = RunCommand("curl -s -k --tlsv1.2 --max-time 15 https://127.0.0.1:" + std::to_string(port_) +
                                   "/java/page.html 2>&1",
                               &status);
  EXPECT_NE(status, 0) << tls;
  EXPECT_EQ(tls.find("<p>open</p>"), std::string::npos) << tls;
  ks::testing::JavaRun again = fetch();
  EXPECT_EQ(again.status, 0) << again.output << again.errors << ReadFile(err_);
  EXPECT_NE(again.output.find("<p>open</p>"), std::string::npos) << again.output;
  server_.Signal(SIGTERM);
  Wait();
  // Every answer's access-log line names the connection's cipher.
  std::istringstream log(ReadFile(Logs() + "/access"));
  int logged = 0;
  for (std::string line; std::getline(log, line);) {
    const std::string marker = "\"GET /java/page.html HTTP/1.0\" 200 12 ";
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    ++logged;
    std::string cipher = line.substr(at + marker.size());
    cipher = cipher.substr(0, cipher.find(" {"));
    EXPECT_FALSE(cipher.empty() || cipher == "-") << line;
  }
  EXPECT_EQ(logged, 3) << ReadFile(Logs() + "/access");
}

// Over HTTPS a file of several MiB and its ranges arrive byte-exact: the
// file's bytes go through the SSL layer (never straight from the file to
// the socket beneath it).
TEST_F(AdmservTest, LargeFilesAndRangesOverHttps) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  const std::string content = LargeContent();
  struct Case {
    const char* range;  // the Range header's value, or empty
    const char* status;
    size_t first, length;
  };
  const size_t size = content.size();
  for (const Case& c : {Case{"", "200", 0, size}, Case{"bytes=1000-3000999", "206", 1000, 3000000},
                        Case{"bytes=-70000", "206", size - 70000, 70000}, Case{"bytes=4096-4105", "206", 4096, 10},
                        // Again, now from the file cache's fast path.
                        Case{"", "200", 0, size}}) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> args = {"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get",
                                     "/java/large.html", "--suites", "0x0003"};
    if (*c.range) args.insert(args.end(), {"--header", std::string("Range: ") + c.range});
    ks::testing::JavaRun run = ks::testing::RunJavaPeer(args);
    ASSERT_EQ(run.status, 0) << run.errors << ReadFile(err_);
    EXPECT_NE(run.output.find("http-status=HTTP/1.1 " + std::string(c.status)), std::string::npos);
    const std::string marker = "body-bytes=" + std::to_string(c.length) + "\n";
    size_t at = run.output.find(marker);
    ASSERT_NE(at, std::string::npos) << run.output.substr(0, 400);
    EXPECT_TRUE(run.output.compare(at + marker.size(), c.length, content, c.first, c.length) == 0);
  }
}

// A server certificate made by OpenSSL with its default name type,
// UTF8String (the test PKI's "utf8host", CN=localhost), serves HTTPS: our own
// SSL 3.0 client (ks_sslpeer) finds the host name it asked for in it, and
// refuses it for another name; the Java client gets the page.
TEST_F(AdmservTest, AServerCertificateWithUtf8NamesPassesTheHostNameCheck) {
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  ASSERT_FALSE(pki.empty()) << error;
  MakeSecure(pki + "/utf8host.pem", pki + "/utf8host.key");
  if (HasFatalFailure() || IsSkipped()) return;
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  auto connect = [&](const std::string& url) {
    int status = -1;
    std::string out = RunCommand(std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer client --connect 127.0.0.1:" +
                                     std::to_string(port_) + " --protocols ssl3 --ca " + ShellQuote(pki + "/ca.pem") +
                                     " --url " + ShellQuote(url) + " 2>&1",
                                 &status);
    return std::make_pair(status, out);
  };
  auto [status, out] = connect("localhost");
  EXPECT_EQ(status, 0) << out << ReadFile(err_);
  EXPECT_NE(out.find("protocol=SSL3"), std::string::npos) << out;
  std::tie(status, out) = connect("otherhost.example");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("error=-12276"), std::string::npos) << out;  // the name does not match
  ks::testing::JavaRun run = ks::testing::RunJavaPeer({"client", "--connect", "127.0.0.1:" + std::to_string(port_),
                                                       "--http-get", "/java/page.html", "--suites", "0x0003"});
  EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
  EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
}

// A browser that speaks only TLS (headless Chromium, certificate errors
// ignored so that only the protocol can stop it) fails its handshake within
// its time-out, never hangs and never gets the page; the server goes on
// serving the Java client.
TEST_F(AdmservTest, HeadlessChromiumFailsItsHandshake) {
  const std::string browser = RunCommand("command -v chromium chromium-browser 2>/dev/null | head -n 1");
  if (browser.empty()) GTEST_SKIP() << "no chromium";
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  const std::string profile = suite_dir_ + "/chromium";
  const std::string errors = suite_dir_ + "/chromium.err";
  RunCommand("rm -rf " + ShellQuote(profile));
  int status = -1;
  std::string dom = RunCommand(
      "timeout -k 5 90 " + ShellQuote(browser.substr(0, browser.find('\n'))) +
          " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run --ignore-certificate-errors"
          " --user-data-dir=" + ShellQuote(profile) + " --dump-dom https://127.0.0.1:" + std::to_string(port_) +
          "/java/page.html 2>" + ShellQuote(errors),
      &status);
  const std::string said = ReadFile(errors);
  EXPECT_NE(status, 124) << "chromium hung\n" << said;
  EXPECT_EQ(dom.find("<p>open</p>"), std::string::npos) << dom;
  // Its handshake failed (net::ERR_SSL_VERSION_OR_CIPHER_MISMATCH): the
  // connection itself was made.
  EXPECT_NE(said.find("Page load failed: net::ERR_SSL_"), std::string::npos) << said;
  RunCommand("rm -rf " + ShellQuote(profile));
  ks::testing::JavaRun run = ks::testing::RunJavaPeer({"client", "--connect", "127.0.0.1:" + std::to_string(port_),
                                                       "--http-get", "/java/page.html", "--suites", "0x0003"});
  EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
  EXPECT_NE(run.output.find("http-status=HTTP/1.1 200 OK"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
}

// With client authentication on, the Java client is asked for a
// certificate and finds the test CA in the request; it completes and gets
// its page with a certificate the database's CA issued and without one
// (asked, not required). A certificate of a CA the database does not trust,
// or one that signed itself, ends the handshake, and the server goes on
// serving.
TEST_F(AdmservTest, ClientAuthOnAsksForACertificate) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  Replace(kEncryption, "ksSSLClientAuth", "on", "off");
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  struct Row {
    std::string cert;  // the test PKI's name of the client's certificate; "" for none
    bool served;
  };
  const std::vector<Row> rows = {{"", true}, {"client", true}, {"untrusted", false}, {"selfsigned", false},
                                 {"client", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cert.empty() ? "no certificate" : row.cert);
    std::vector<std::string> args = {"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get",
                                     "/java/page.html", "--suites", "0x0003"};
    if (!row.cert.empty()) {
      args.insert(args.end(), {"--cert", pki + "/" + row.cert + ".pem", "--key", pki + "/" + row.cert + ".key"});
    }
    ks::testing::JavaRun run = ks::testing::RunJavaPeer(args);
    EXPECT_NE(run.output.find("cert-request=1"), std::string::npos) << run.output << run.errors;
    if (row.served) {
      EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
      EXPECT_NE(run.output.find("request-ca=CN=Test CA,O=Test PKI,C=US"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("http-status=HTTP/1.1 200 OK"), std::string::npos) << run.output << run.errors;
      EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
    } else {
      EXPECT_NE(run.status, 0) << run.output << run.errors;
      EXPECT_EQ(run.output.find("http-status="), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("error="), std::string::npos) << run.output;
    }
  }
}

// A task program run over HTTPS sees HTTPS=ON and the key sizes of the
// suite the client negotiated. The export policy leaves the Java client one
// suite with RSA keys (40-bit RC4): a whole key of 128 bits whose secret
// part is 40, so that the two sizes cannot be mixed up.
TEST_F(AdmservTest, ATaskOverHttpsSeesTheSuitesKeySizes) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  Change("dn: cn=Env, cn=operation, cn=tasks, " + kSie +
             "\nchangetype: add\nobjectClass: top\nobjectClass: ksTask\ncn: Env\nksExecRef: env.cgi\n",
         "dn: cn=Env, cn=operation, cn=tasks, " + kSie + "\nchangetype: delete\n");
  const std::string bin = root_ + "/bin/admin/admin/bin";
  RunCommand("mkdir -p " + ShellQuote(bin));
  std::ofstream(bin + "/env.cgi") << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\n"
                                     "echo \"env-https=${HTTPS-unset}\"\n"
                                     "echo \"env-keysize=${HTTPS_KEYSIZE-unset}\"\n"
                                     "echo \"env-secret=${HTTPS_SECRETKEYSIZE-unset}\"\n";
  ::chmod((bin + "/env.cgi").c_str(), 0755);
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  ks::testing::JavaRun run = ks::testing::RunJavaPeer(
      {"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get", "/vevad-izav/tasks/operation/Env",
       "--basic", "admin:" + dir_->admin_password, "--suites", "0x0003"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
  EXPECT_NE(run.output.find("suite=0x0003"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("http-status=HTTP/1.1 200"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("env-https=ON\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("env-keysize=128\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("env-secret=40\n"), std::string::npos) << run.output;
}

// Without a session time-out the SSL set-up cannot finish: start-up ends
// with status 1 and the directory's error code.
TEST_F(AdmservTest, AMissingSessionTimeOutEndsTheStartUp) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  Delete(kEncryption, "ksSslSessionTimeout", "100");
  auto [st, err] = Run({"-n", "-d", ConfDir()});
  EXPECT_EQ(st, 1) << err;
  EXPECT_NE(err.find("Security Initialization: Failed to retrieve SSL cipher family information (error code = "),
            std::string::npos)
      << err;
  EXPECT_EQ(Connect(port_), -1);
}

// An expired server certificate is a warning, not the end: the server
// names the reason and serves with it.
TEST_F(AdmservTest, AnExpiredServerCertificateWarnsAndServes) {
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  if (pki.empty()) GTEST_SKIP() << error;
  const std::string dir = suite_dir_ + "/expired";
  int status = -1;
  std::string out = RunCommand(
      "mkdir -p " + ShellQuote(dir) + " && cd " + ShellQuote(dir) +
          " && openssl req -new -sha1 -newkey rsa:1024 -nodes -keyout expired.key -subj '/CN=localhost' -out expired.csr"
          " && openssl x509 -req -sha1 -days -1 -in expired.csr -CA " + ShellQuote(pki + "/ca.pem") + " -CAkey " +
          ShellQuote(pki + "/ca.key") + " -set_serial 76 -out expired.pem 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  MakeSecure(dir + "/expired.pem", dir + "/expired.key");
  if (HasFatalFailure() || IsSkipped()) return;
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  EXPECT_TRUE(WaitForText(
      err_, "Security Initialization Warning: For certificate (Server-Cert) - Peer's Certificate has expired."))
      << ReadFile(err_);
  ks::testing::JavaRun run = ks::testing::RunJavaPeer({"client", "--connect", "127.0.0.1:" + std::to_string(port_),
                                                       "--http-get", "/java/page.html", "--suites", "0x0003"});
  EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
  EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
}

volatile sig_atomic_t g_watchdog_told = 0;
void WatchdogTold(int) { g_watchdog_told = 1; }

// Under a watchdog: the harness opens the listen socket as descriptor 10
// and answers the server's "GETPWD" requests on two pipes (WD_PIPE_OUT for
// the requests, WD_PIPE_FD for the answers). Without a PIN file the server
// gets its PIN there, puts SSL on the inherited socket, tells its parent
// that it is ready (SIGUSR1) and serves the Java client.
TEST_F(AdmservTest, UnderAWatchdogTheInheritedSocketServesHttps) {
  MakeSecure();
  if (HasFatalFailure() || IsSkipped()) return;
  {
    std::istringstream custom(ReadFile(ConfDir() + "/custom.conf"));
    std::string kept;
    for (std::string line; std::getline(custom, line);)
      if (line.rfind("pinFile:", 0) != 0) kept += line + "\n";
    std::ofstream(ConfDir() + "/custom.conf", std::ios::trunc) << kept;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  int requests[2], answers[2];  // [0] read end, [1] write end
  ASSERT_EQ(::pipe2(requests, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);

  // The server's ends are inherited: descriptor 10 for the socket (whatever
  // this process held there is put back after the start), and plain
  // duplicates of the pipe ends.
  const int saved10 = ::fcntl(10, F_DUPFD_CLOEXEC, 11);
  ASSERT_EQ(::dup2(listener, 10), 10);
  const int server_in = ::fcntl(answers[0], F_DUPFD, 11);
  const int server_out = ::fcntl(requests[1], F_DUPFD, 11);
  ASSERT_GE(server_in, 0);
  ASSERT_GE(server_out, 0);
  ::setenv("WD_PIPE_FD", std::to_string(server_in).c_str(), 1);
  ::setenv("WD_PIPE_OUT", std::to_string(server_out).c_str(), 1);
  g_watchdog_told = 0;
  struct sigaction act {}, old {};
  act.sa_handler = WatchdogTold;
  ::sigaction(SIGUSR1, &act, &old);
  // A server gone away must not end this process through an answer.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  StartServer();
  ::unsetenv("WD_PIPE_FD");
  ::unsetenv("WD_PIPE_OUT");
  if (saved10 >= 0) {
    ::dup2(saved10, 10);
    ::close(saved10);
  } else {
    ::close(10);
  }
  ::close(server_in);
  ::close(server_out);
  ::close(requests[1]);
  ::close(answers[0]);
  ::close(listener);

  // The watchdog: one answer per request line, until the server is gone.
  std::vector<std::string> asked;
  std::thread watchdog([&, in = requests[0], out = answers[1]] {
    std::string line;
    char c;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      asked.push_back(line);
      line.clear();
      const char pin[] = "https-pin-1\n";
      if (::write(out, pin, sizeof pin - 1) != static_cast<ssize_t>(sizeof pin - 1)) break;
    }
    ::close(in);
    ::close(out);
  });
  const bool ready = WaitReady(port_);
  ks::testing::JavaRun run;
  if (ready) {
    run = ks::testing::RunJavaPeer({"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get",
                                    "/java/page.html", "--suites", "0x0003"});
  }
  Stop();
  watchdog.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(ready) << ReadFile(err_);
  EXPECT_EQ(run.status, 0) << run.output << run.errors << ReadFile(err_);
  EXPECT_NE(run.output.find("<p>open</p>"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("suite=0x0003"), std::string::npos) << run.output;
  ASSERT_EQ(asked.size(), 1u) << ReadFile(err_);
  EXPECT_EQ(asked[0].rfind("GETPWD \"Please enter password for token (", 0), 0u) << asked[0];
  EXPECT_EQ(g_watchdog_told, 1);
}

TEST_F(AdmservTest, ASigtermDuringStartUpEndsWithStatusOne) {
  // The directory holds the start-up in its first query while the signal
  // arrives.
  dir_->Pause();
  Start({"-n", "-d", ConfDir()});
  std::string status_file = "/proc/" + std::to_string(server_.pid()) + "/status";
  auto deadline = Clock::now() + std::chrono::seconds(20);
  bool caught = false;
  while (!caught && Clock::now() < deadline) {
    std::string s = ReadFile(status_file);
    size_t p = s.find("SigCgt:\t");
    if (p != std::string::npos) caught = (std::stoull(s.substr(p + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1;
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dir_->Resume();
  ASSERT_TRUE(caught);
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(ReadFile(err_).find("terminated, shutting down"), std::string::npos) << ReadFile(err_);
}

// A SIGTERM after the configuration is read but before the daemon installs
// its own handler: the debugger stops the server at the named function and
// delivers the signal there. The start-up ends with status 1, without a
// detached server or a pid file, whether the signal came before the listen
// sockets were opened or after.
TEST_F(AdmservTest, ASigtermBeforeTheDaemonsHandlerEndsTheStartUp) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
  for (const char* where : {"DaemonProcessor::Initialize", "DaemonProcessorUX::LateInitialize"}) {
    SCOPED_TRACE(where);
    RunCommand("rm -f " + ShellQuote(Logs() + "/errors") + " " + ShellQuote(Logs() + "/pid"));
    std::string out = suite_dir_ + "/gdb.out";
    // The leak check cannot run in a traced process.
    int status = -1;
    RunCommand("cd " + ShellQuote(root_ + "/vevad-izav") +
                   " && ASAN_OPTIONS=detect_leaks=0 timeout 120 gdb -batch -nx -ex 'set startup-with-shell off' "
                   "-ex 'set breakpoint pending on' -ex " + ShellQuote(std::string("break ") + where) +
                   " -ex run -ex delete -ex 'signal SIGTERM' --args " + ShellQuote(Binary()) + " -d " + ShellQuote(ConfDir()) +
                   " > " + ShellQuote(out) + " 2>&1",
               &status);
    std::string trace = ReadFile(out);
    ASSERT_NE(trace.find("Breakpoint 1, "), std::string::npos) << trace;
    EXPECT_NE(trace.find("exited with code 01]"), std::string::npos) << trace;
    EXPECT_NE(ReadFile(Logs() + "/errors").find("terminated, shutting down"), std::string::npos)
        << ReadFile(Logs() + "/errors");
    EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
    EXPECT_EQ(Connect(port_), -1);
  }
}

TEST_F(AdmservTest, ServesKeepsConnectionsLogsAndStops) {
  std::ofstream(ConfDir() + "/kscore.conf", std::ios::app) << "KeepAliveTimeout 2\n";
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  std::string out = ReadFile(out_);
  EXPECT_NE(out.find("installed[0] = vevad-izav\ninstalled[1] = slapd-localhost\n"), std::string::npos) << out;
  EXPECT_TRUE(WaitForText(err_, "listening on http://localhost:" + std::to_string(port_) + "/")) << ReadFile(err_);
  // The pid file is written just after the listen sockets open, so a quick
  // client can be answered a moment before it.
  std::string pid;
  for (int i = 0; i < 200 && (pid = ReadFile(Logs() + "/pid")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pid, std::to_string(server_.pid()) + "\n");

  // Several requests on one connection.
  std::string urls = Url("/") + " " + Url("/admin-serv/x") + " " + Url("/dist/download");
  std::string codes = Curl("-o /dev/null -o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' " + urls);
  std::istringstream answers(codes);
  std::string answer;
  std::vector<std::string> connects;
  while (answers >> answer) {
    EXPECT_TRUE(IsStatus(answer.substr(0, 3))) << codes;
    connects.push_back(answer.substr(4));
  }
  EXPECT_EQ(connects, (std::vector<std::string>{"1", "0", "0"})) << codes;

  // An idle kept connection is closed after the time-out.
  int fd = Connect(port_);
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_GT(n, 0);
  auto start = Clock::now();
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  double idle = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(n, 0);
  EXPECT_GT(idle, 1.5);
  EXPECT_LT(idle, 6);
  ::close(fd);

  server_.Signal(SIGHUP);  // ignored
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/"))));
  server_.Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
  // The configuration is read again at shutdown, but the start-up lines are
  // printed once: a stop does not look like a start.
  out = ReadFile(out_);
  EXPECT_EQ(CountLines(out, "installed[0] = vevad-izav\n"), 1) << out;
  EXPECT_EQ(CountLines(out, "Cache expiration set to"), 1) << out;

  // Every request has its line, in the common format, flushed at exit.
  std::string log = ReadFile(Logs() + "/access");
  EXPECT_EQ(CountLines(log, "\n"), 5) << log;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // localhost - - [14/Dec/2026:15:05:14 +0000] "GET / HTTP/1.1" 500 177 - { - }
    ASSERT_GT(line.size(), 40u) << line;
    EXPECT_EQ(line.rfind("localhost - ", 0), 0u) << line;
    size_t open = line.find(" [");
    size_t close = line.find("] \"GET /");
    ASSERT_NE(open, std::string::npos) << line;
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_EQ(close - open, std::string(" [dd/Mon/yyyy:hh:mm:ss +zzzz").size()) << line;
    size_t q = line.find(" HTTP/1.1\" ");
    ASSERT_NE(q, std::string::npos) << line;
    EXPECT_TRUE(IsStatus(line.substr(q + 11, 3))) << line;
    EXPECT_EQ(line.substr(line.size() - 8), " - { - }") << line;
  }
  std::string errors = ReadFile(Logs() + "/errors");
  EXPECT_NE(errors.find("Received SHUTDOWN command!"), std::string::npos) << errors;
}

// A file of the open area is answered from the file cache once the host
// check passed, and the check still runs for every client: an address it
// refuses never gets the cached file. The access log has a line for every
// answer, with the client's name.
TEST_F(AdmservTest, TheOpenAreaIsCachedForTheClientsTheHostCheckLetsIn) {
  ::mkdir((root_ + "/java").c_str(), 0755);
  std::ofstream(root_ + "/java/page.html") << "<p>open</p>\n";
  ::chmod((root_ + "/java/page.html").c_str(), 0644);
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  const std::string url = Url("/java/page.html");
  // The cache's answers carry the connection header of the fast path.
  std::string heads = Curl("-D - -o /dev/null -o /dev/null -o /dev/null " + url + " " + url + " " + url);
  EXPECT_EQ(CountLines(heads, "HTTP/1.1 200 OK"), 3) << heads;
  EXPECT_EQ(CountLines(heads, "Connection: keep-alive"), 2) << heads;
  EXPECT_EQ(Curl(url), "<p>open</p>\n");
  // 127.0.0.2 is neither the configured address nor named "localhost".
  std::string refused = Curl("--interface 127.0.0.2 -D - " + url);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("<p>open</p>"), std::string::npos) << refused;
  // A changed file is seen at once.
  std::ofstream(root_ + "/java/page.html") << "<p>changed, longer</p>\n";
  EXPECT_EQ(Curl(url), "<p>changed, longer</p>\n");
  EXPECT_EQ(CountLines(Curl("-D - -o /dev/null " + url), "Connection: keep-alive"), 1);
  server_.Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);

  std::string log = ReadFile(Logs() + "/access");
  EXPECT_EQ(CountLines(log, "\n"), 7) << log;
  EXPECT_EQ(CountLines(log, "localhost - - ["), 6) << log;
  EXPECT_EQ(CountLines(log, "\"GET /java/page.html HTTP/1.1\" 200 "), 6) << log;
  EXPECT_EQ(CountLines(log, "\"GET /java/page.html HTTP/1.1\" 403 "), 1) << log;
}

TEST_F(AdmservTest, TwoHostOrAuthorizationLinesAreRefused) {
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  auto status_of = [&](const std::string& head) {
    int fd = Connect(port_);
    if (fd < 0) return std::string("no connection");
    ::send(fd, head.data(), head.size(), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    ::close(fd);
    return n >= 12 ? std::string(buf + 9, 3) : std::string("no answer");
  };
  const std::string cred = "Authorization: Basic YWRtaW46eA==\r\n";
  EXPECT_EQ(status_of("GET / HTTP/1.1\r\nHost: localhost\r\nHost: elsewhere\r\n\r\n"), "400");
  EXPECT_EQ(status_of("GET /dist/ HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n"), "400");
  EXPECT_EQ(status_of("GET / HTTP/1.1\r\nHost: localhost\r\n" + cred + cred + "\r\n"), "400");
  EXPECT_NE(status_of("GET / HTTP/1.1\r\nHost: localhost\r\n" + cred + "\r\n"), "400");
}

// An error answer to a client that is still sending arrives whole and the
// connection ends cleanly, not with a reset.
TEST_F(AdmservTest, ErrorAnswersAreFollowedByAnOrderlyClose) {
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  const std::string junk(100000, 'j');
  for (const std::string& head : {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                  std::string("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")}) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string bytes = head + junk;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    int err = errno;
    ::close(fd);
    EXPECT_EQ(sent, bytes.size());
    EXPECT_EQ(n, 0) << "ended with " << std::strerror(err);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 414 ", 0) == 0 || answer.rfind("HTTP/1.1 400 ", 0) == 0) << answer;
    size_t end = answer.find("\r\n\r\n");
    size_t cl = answer.find("Content-Length: ");
    ASSERT_NE(end, std::string::npos) << answer;
    ASSERT_NE(cl, std::string::npos) << answer;
    EXPECT_EQ(answer.size() - end - 4, std::stoul(answer.substr(cl + 16))) << answer;
  }
}

// A head has one deadline from its first byte: a client trickling header
// lines in is answered 408 when it passes, not held on to line after line,
// and a head that comes in pieces within it is served.
TEST_F(AdmservTest, ARequestHeadHasOneDeadline) {
  std::ofstream(ConfDir() + "/kscore.conf", std::ios::app) << "RequestHeadTimeout 2\n";
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  struct Case {
    std::vector<std::string> pieces;  // sent 300 ms apart, the last repeated until an answer comes
    std::string status;  // empty: served, neither 408 nor 400
  } cases[] = {
      {{"GET /dist/ HTTP/1.1\r\n", "X-Slow: 1\r\n"}, "408"},
      {{"G", "ET /dist/ HTTP/1.1\r\nHo", "st: localhost\r\n", "X-Slow: 1\r\n"}, "408"},
      {{"GET /dist/ HTTP/1.1\r\n", "Host: localhost\r\n", "\r\n"}, ""},  // served: whatever the route answers
  };
  for (const Case& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    std::string answer;
    size_t next = 0;
    bool closed = false;
    // Until the server answers or closes, bounded far above the deadline.
    while (!closed && answer.find("\r\n\r\n") == std::string::npos &&
           Clock::now() - start < std::chrono::seconds(20)) {
      const std::string& piece = c.pieces[std::min(next++, c.pieces.size() - 1)];
      if (next <= c.pieces.size() || !c.status.empty()) ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) closed = true;
        if (n > 0) answer.append(buf, static_cast<size_t>(n));
      }
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (c.status.empty()) {
      ASSERT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << answer;
      EXPECT_TRUE(IsStatus(answer.substr(9, 3))) << answer;
      EXPECT_NE(answer.substr(9, 3), "408") << answer;
      EXPECT_NE(answer.substr(9, 3), "400") << answer;
    } else {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.pieces[0] << answer;
      EXPECT_GT(took, 1.5) << c.pieces[0];
      EXPECT_LT(took, 6.0) << c.pieces[0];
    }
  }
}

// Connections that send nothing do not hold the accepting threads: more
// are added (up to the request limit) and a fresh client is answered at
// once, long before the idle ones time out.
TEST_F(AdmservTest, IdleConnectionsLeaveRoomForOthers) {
  std::ofstream(ConfDir() + "/kscore.conf", std::ios::app) << "RqThrottleMinPerSocket 4\nRqThrottle 64\n";
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    std::string code = Curl("--max-time 10 -o /dev/null -w '%{http_code}' " + Url("/"));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(IsStatus(code)) << code;
    EXPECT_LT(took, 3.0) << "round " << round;
  }
  for (int fd : idle) ::close(fd);
}

// Whether the process has ended: gone, or a zombie nobody reaps yet.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0;
}

// A task program, and the child it started, end within a few seconds of
// the server's death, however the server dies: here by SIGKILL, which
// leaves it no word to say. Also when they ignore SIGTERM.
TEST_F(AdmservTest, TaskProgramsEndWhenTheServerIsKilled) {
  Change("dn: cn=Linger, cn=operation, cn=tasks, " + kSie +
             "\nchangetype: add\nobjectClass: top\nobjectClass: ksTask\ncn: Linger\nksExecRef: linger.cgi\n",
         "dn: cn=Linger, cn=operation, cn=tasks, " + kSie + "\nchangetype: delete\n");
  const std::string bin = root_ + "/bin/admin/admin/bin";
  // Where the program (run as the server's account) notes its number and
  // its child's.
  const std::string notes = suite_dir_ + "/linger";
  RunCommand("mkdir -p " + ShellQuote(notes) + " && chmod 777 " + ShellQuote(notes));
  const std::string pids = notes + "/pids";
  const std::string request = "GET /vevad-izav/tasks/operation/Linger HTTP/1.0\r\nAuthorization: Basic " +
                              RunCommand("printf '%s' " + ShellQuote("admin:" + dir_->admin_password) + " | base64 -w0") +
                              "\r\n\r\n";
  struct Case {
    const char* name;
    const char* trap;  // the program's first line
  } cases[] = {
      {"ending on SIGTERM", ""},
      // Its child inherits the ignored SIGTERM: SIGKILL ends both.
      {"ignoring SIGTERM", "trap '' TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand("mkdir -p " + ShellQuote(bin) + " && rm -f " + ShellQuote(pids));
    std::ofstream(bin + "/linger.cgi") << "#!/bin/sh\n" << c.trap << "\nsleep 600 &\necho \"$$ $!\" > " << pids
                                       << ".new\nmv " << pids << ".new " << pids
                                       << "\nprintf 'Content-type: text/plain\\n\\nstarted\\n'\nwait\n";
    ::chmod((bin + "/linger.cgi").c_str(), 0755);
    StartServer();
    ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
    int client = Connect(port_);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    pid_t program = 0, child = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && !(std::istringstream(ReadFile(pids)) >> program >> child)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (program <= 0 || child <= 0) ::close(client);
    ASSERT_GT(program, 0) << ReadFile(Logs() + "/errors");
    ASSERT_GT(child, 0);
    // The client stays: a client that leaves has its program ended anyway.
    server_.Signal(SIGKILL);
    EXPECT_EQ(Wait(), 128 + SIGKILL);
    ::close(client);
    auto killed = Clock::now();
    deadline = killed + std::chrono::seconds(10);
    while (Clock::now() < deadline && !(Ended(program) && Ended(child))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double took = std::chrono::duration<double>(Clock::now() - killed).count();
    EXPECT_TRUE(Ended(program)) << "program " << program;
    EXPECT_TRUE(Ended(child)) << "its child " << child;
    // The grace period after SIGTERM (2 s), and a margin.
    EXPECT_LT(took, 5.0);
    // What a failure left running goes now.
    if (!Ended(program)) ::kill(-program, SIGKILL);
    if (!Ended(child)) ::kill(child, SIGKILL);
  }
}

TEST_F(AdmservTest, SigintAndSigquitStopAsSigtermDoes) {
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    RunCommand("rm -f " + ShellQuote(Logs() + "/access"));
    StartServer();
    ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
    for (int i = 0; i < 200 && ReadFile(Logs() + "/pid").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string urls;
    for (int i = 0; i < 20; ++i) urls += " " + Url("/");
    std::string codes;
    for (int i = 0; i < 20; ++i) codes += " -o /dev/null";
    Curl(codes + urls);
    server_.Signal(sig);
    EXPECT_EQ(Wait(), 0);
    EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
    // Every answer's line was written on the way out.
    EXPECT_EQ(CountLines(ReadFile(Logs() + "/access"), "\"GET / HTTP/1.1\""), 20);
    EXPECT_NE(ReadFile(Logs() + "/errors").find("Received SHUTDOWN command!"), std::string::npos);
  }
}

TEST_F(AdmservTest, AFatalErrorInTheLastReadingStillFlushesTheLogAndRemovesThePidFile) {
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/"))));
  // The configuration read again at shutdown has lost a required setting.
  Delete(kConfig, "ksErrorLog", "vevad-izav/logs/errors");
  server_.Signal(SIGTERM);
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(ReadFile(err_).find("AdmInit: no error log specified\nExit\n"), std::string::npos) << ReadFile(err_);
  EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
  EXPECT_EQ(CountLines(ReadFile(Logs() + "/access"), "\"GET / HTTP/1.1\" "), 1) << ReadFile(Logs() + "/access");
}

TEST_F(AdmservTest, DetachesAndLeavesNoPidFileBehind) {
  Start({"-d", ConfDir()});
  EXPECT_EQ(Wait(), 0);
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (ReadFile(Logs() + "/pid").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t child = std::atoi(ReadFile(Logs() + "/pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_EQ(::getsid(child), child);
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/"))));
  ::kill(child, SIGTERM);
  deadline = Clock::now() + std::chrono::seconds(20);
  while (::kill(child, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
  EXPECT_EQ(CountLines(ReadFile(Logs() + "/access"), "\"GET / HTTP/1.1\" "), 1);
}

TEST_F(AdmservTest, OptionsOverrideTheConfiguredPortAndAPortInUseIsReported) {
  int other = FreePort();
  StartServer({"-p", std::to_string(other), "-a", "127.0.0.1"});
  ASSERT_TRUE(WaitReady(other)) << ReadFile(err_);
  EXPECT_EQ(Connect(port_), -1);
  // A SIGTERM that comes before the pid file ends the start-up with status
  // 1; the listen socket answers a moment earlier.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (::access((Logs() + "/pid").c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  EXPECT_EQ(server_.Wait(0), 0);

  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto [st, err] = Run({"-n", "-d", ConfDir()});
  ::close(holder);
  EXPECT_EQ(st, 255);
  std::string text = "cannot listen on port " + std::to_string(port_) + " of address 127.0.0.1 (Address already in use)";
  EXPECT_NE(err.find(text), std::string::npos) << err;
  EXPECT_NE(ReadFile(Logs() + "/errors").find(text), std::string::npos);
}

TEST_F(AdmservTest, TheSuperuserServesAsTheRunAsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  // The rights change just after the listen sockets open, so a quick client
  // can be answered a moment before it.
  std::string uid = std::to_string(nobody->pw_uid);
  const std::string wanted = "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid;
  std::string status;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    status = ReadFile("/proc/" + std::to_string(server_.pid()) + "/status");
    if ((status.find(wanted) != std::string::npos && ReadFile(err_).find(" as nobody") != std::string::npos) ||
        Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(status.find(wanted), std::string::npos) << status;
  EXPECT_NE(ReadFile(err_).find(" as nobody"), std::string::npos) << ReadFile(err_);
  Stop();
  EXPECT_EQ(server_.Wait(0), 0);

  Replace(kConfig, "ksHarborwayUser", "root", "nobody");
  auto [st, err] = Run({"-n", "-d", ConfDir()});
  EXPECT_EQ(st, 1);
  EXPECT_NE(err.find("will not serve as the superuser"), std::string::npos) << err;
  EXPECT_EQ(Connect(port_), -1);
}

// The configuration is read again at shutdown, as the run-as account: with
// the directory stopped or frozen it comes from the local cache file, which
// the superuser wrote at start-up.
TEST_F(AdmservTest, StopsCleanlyAsTheRunAsAccountWhileTheDirectoryIsDownOrFrozen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "stopped");
    std::unique_ptr<Directory> own = Directory::Start(
        {ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", suite_dir_ + "/admin-server.ldif"});
    RunCommand("rm -rf " + ShellQuote(root_));
    int status = -1;
    std::string out = RunCommand(Script() + " root " + ShellQuote(root_) + " " + std::to_string(port_) + " " +
                                     ShellQuote(own->dir + "/env") + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    StartServer();
    ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
    // The pid file follows the listen socket.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::access((Logs() + "/pid").c_str(), F_OK) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::access((Logs() + "/pid").c_str(), F_OK), 0);
    if (frozen) own->Pause();
    else own->Stop();
    server_.Signal(SIGTERM);
    // A frozen directory holds each reading for the directory time-out.
    EXPECT_EQ(Wait(150), 0) << ReadFile(err_);
    if (frozen) own->Resume();
    EXPECT_EQ(ReadFile(err_).find("Failed to get configuration parameters"), std::string::npos) << ReadFile(err_);
    EXPECT_NE(::access((Logs() + "/pid").c_str(), F_OK), 0);
    if (server_.running()) Stop();
  }
}

TEST_F(AdmservTest, ManyClientsLeaveNoErrorNoDescriptorAndNoStuckThread) {
  if (::access("/usr/bin/wrk", X_OK) != 0) GTEST_SKIP() << "wrk is not installed";
  const char* env = std::getenv("KS_LOAD_SECONDS");
  int seconds = env ? std::atoi(env) : 5;
  // A thread that stayed busy would hold the shutdown for the whole
  // TerminateTimeout: a long one tells that apart from a slow machine.
  std::ofstream(ConfDir() + "/kscore.conf", std::ios::app)
      << "KeepAliveTimeout 2\nMaxKeepAliveConnections 300\nTerminateTimeout 60\n";
  StartServer();
  ASSERT_TRUE(WaitReady(port_)) << ReadFile(err_);
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/"))));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int before = OpenDescriptors(server_.pid());
  int status = -1;
  std::string out = RunCommand("wrk -t 2 -c 200 -d " + std::to_string(seconds) + "s --timeout 10s " + Url("/") + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
  EXPECT_NE(out.find("requests in"), std::string::npos) << out;
  // Once the kept connections have timed out, the descriptors are what
  // they were.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(OpenDescriptors(server_.pid()), before);
  EXPECT_TRUE(IsStatus(Curl("-o /dev/null -w '%{http_code}' " + Url("/"))));
  // No thread stays busy: the shutdown ends at once with status 0.
  auto start = Clock::now();
  server_.Signal(SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0);
  std::string errors = ReadFile(Logs() + "/errors");
  EXPECT_EQ(errors.find("Error accepting"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Error receiving"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Error sending"), std::string::npos) << errors;
}

// The configuration read in this process: the object set, the globals, the
// installed servers and their program groups.
TEST_F(AdmservTest, StartUpBuildsTheSpecifiedObjectSet) {
  ASSERT_NO_FATAL_FAILURE(EnterConfDir());
  admin_init(ConfDir().c_str());
  std::string set = ks::admserv::DumpObjectSet(conf_globals.objset);
  const std::string expected =
      "default AuthTrans fn=admin40-host-ip-check admdns=localhost admip=127.0.0.1\n"
      "default AuthTrans fn=admin40-isdiropen\n"
      "default AuthTrans fn=admin40-authenticate\n"
      "default AuthTrans fn=admin-check-admpw admpwfile=" + root_ + "/vevad-izav/config/admpw\n"
      "default NameTrans fn=admin-uri2path root=" + ConfDir() + "\n"
      "default PathCheck fn=uri-clean\n"
      "default PathCheck fn=find-index index-names=index.html\n"
      "default ObjectType fn=admin-ftype\n"
      "default Service fn=admin40-runtime-commands type=admin-internal/command\n"
      "default Service fn=send-cgi type=tessel-internal/cgi\n"
      "default Service fn=imagemap method=GET type=tessel-internal/imagemap\n"
      "default Service fn=send-file method=GET\n"
      "default AddLog fn=common-log\n"
      "default Error fn=admin-error reason=server error\n"
      "default Error fn=admin-error code=403\n"
      "default Error fn=admin-error code=404\n"
      "default Error fn=admin-error code=503\n";
  EXPECT_EQ(set, expected);
  EXPECT_EQ(conf_globals.port, port_);
  EXPECT_EQ(port, port_);
  EXPECT_STREQ(conf_globals.address, "127.0.0.1");
  EXPECT_EQ(std::string(conf_globals.errorlog), root_ + "/vevad-izav/logs/errors");
  EXPECT_EQ(std::string(conf_globals.pidfile), root_ + "/vevad-izav/logs/pid");
  EXPECT_EQ(std::string(pidfn), root_ + "/vevad-izav/logs/pid");
  EXPECT_STREQ(conf_globals.host_name, "localhost");
  EXPECT_EQ(std::string(conf_globals.server_root), root_);
  EXPECT_STREQ(conf_globals.default_objname, "default");
  EXPECT_EQ(conf_globals.tunable, 32);
  EXPECT_EQ(conf_globals.security, 0);
  EXPECT_EQ(conf_globals.ssl3, 1);
  EXPECT_EQ(conf_globals.ssl2, 0);
  if (::geteuid() == 0) {
    ASSERT_NE(conf_globals.userpw, nullptr);
    EXPECT_STREQ(conf_globals.userpw->pw_name, "nobody");
  }
  ASSERT_EQ(num_installed, 2);
  EXPECT_STREQ(installed[0], "vevad-izav");
  EXPECT_STREQ(installed[1], "slapd-localhost");
  EXPECT_EQ(installed[2], nullptr);
  ASSERT_EQ(numProgramGroups, 2);
  EXPECT_STREQ(ADM_programGroups[0].server_id, "slapd-localhost");
  EXPECT_STREQ(ADM_programGroups[0].category_names[0], "Directory");
  EXPECT_STREQ(ADM_programGroups[0].program_lists[0], "dsconfig");
  EXPECT_STREQ(ADM_programGroups[1].server_id, "admin");
  EXPECT_STREQ(ADM_programGroups[1].category_names[0], "Server Settings");
  EXPECT_STREQ(ADM_programGroups[1].program_lists[0], "admconfig,logs");
  EXPECT_STREQ(ADM_programGroups[1].category_names[1], "Security");
  EXPECT_STREQ(ADM_programGroups[1].program_lists[1], "sec-activate,keylist,./certs/certsetup");
  EXPECT_EQ(ADM_programGroups[1].category_names[2], nullptr);
  EXPECT_EQ(ADM_programGroups[2].server_id, nullptr);
  // An unchanged servers.lst is not read again.
  EXPECT_EQ(admin_readServersList(1), 0);
  EXPECT_EQ(num_installed, 2);

  // A second reading, as the restart does, replaces the groups it read
  // before: one group a server.
  objset_free(conf_globals.objset);
  conf_globals.objset = nullptr;
  admin_init(ConfDir().c_str());
  EXPECT_EQ(num_installed, 2);
  ASSERT_EQ(numProgramGroups, 2);
  EXPECT_STREQ(ADM_programGroups[0].server_id, "slapd-localhost");
  EXPECT_STREQ(ADM_programGroups[1].server_id, "admin");
  EXPECT_STREQ(ADM_programGroups[1].program_lists[1], "sec-activate,keylist,./certs/certsetup");
  EXPECT_EQ(ADM_programGroups[2].server_id, nullptr);
  EXPECT_EQ(ks::admserv::Server()->program_groups, 2);

  objset_free(conf_globals.objset);
  conf_globals.objset = nullptr;
}

TEST_F(AdmservTest, ARandomPortIsOneThatWasFree) {
  int p = _getport();
  EXPECT_GE(p, 1024);
  EXPECT_LE(p, 65534);
  Replace(kConfig, "ksServerPort", "RANDOM", std::to_string(port_));
  ASSERT_NO_FATAL_FAILURE(EnterConfDir());
  admin_init(ConfDir().c_str());
  EXPECT_GE(conf_globals.port, 1024);
  EXPECT_LE(conf_globals.port, 65534);
  EXPECT_EQ(port, conf_globals.port);
  objset_free(conf_globals.objset);
  conf_globals.objset = nullptr;
}

TEST_F(AdmservTest, SwitchesAndTheSuperuserFile) {
  // "On" and "OFF" in any case; the gateway and end-user areas switched
  // off; with security on and client certificates asked for, no superuser
  // file.
  Replace(kEncryption, "ksSSL2", "On", "off");
  Replace(kEncryption, "ksSSL3", "OFF", "on");
  Replace(kEncryption, "ksSSLClientAuth", "ON", "off");
  Add(kConfig, "ksAdminEnablePELK", "off");
  Add(kConfig, "ksAdminEnableEnduser", "off");
  Replace(kConfig, "ksServerSecurity", "on", "off");
  Add(kEncryption, "ksKeyfile", "alias/key3.db");
  Add(kEncryption, "ksCertfile", "/etc/alias/cert7.db");
  ASSERT_NO_FATAL_FAILURE(EnterConfDir());
  admin_init(ConfDir().c_str());
  EXPECT_EQ(conf_globals.ssl2, 1);
  EXPECT_EQ(conf_globals.ssl3, 0);
  EXPECT_EQ(conf_globals.security, 1);
  EXPECT_EQ(conf_globals.client_auth, 1);
  EXPECT_EQ(secure_auth, 1);
  EXPECT_EQ(std::string(conf_globals.keyfile), root_ + "/alias/key3.db");
  EXPECT_STREQ(conf_globals.certfile, "/etc/alias/cert7.db");
  EXPECT_EQ(admusers, nullptr);
  std::string set = ks::admserv::DumpObjectSet(conf_globals.objset);
  EXPECT_NE(set.find("default AuthTrans fn=admin-check-admpw\n"), std::string::npos) << set;
  EXPECT_NE(set.find("default NameTrans fn=admin-uri2path root=" + ConfDir() + " pelk= enduser=\n"), std::string::npos)
      << set;
  objset_free(conf_globals.objset);
  conf_globals.objset = nullptr;
}

}  // namespace
