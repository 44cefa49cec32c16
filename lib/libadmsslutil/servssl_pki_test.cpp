// The administration server's SSL configuration with real databases: a
// server root whose "alias" directory holds "Server-Cert" for "localhost"
// from the test CA, the encryption settings in the property set, the PIN in
// the PIN file of custom.conf. Start-up failures end a child process with
// their exact text and status 1; a configured listen socket serves the Java
// 17 client over exactly the suites our policy and cipher strings enable.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/libadmsslutil/servssl.h"
#include "platform/adminutil/pset.h"
#include "platform/runtime/host.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/ssl.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::TempDir;

constexpr char kPin[] = "server-root-pin-1";

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// A secure server root: alias/ with the databases, vevad-izav/config with
// custom.conf and its PIN file.
class SecureRoot {
 public:
  SecureRoot() {
    config_ = root_.path() + "/vevad-izav/config";
    EXPECT_EQ(std::system(("mkdir -p " + config_ + " " + root_.path() + "/alias").c_str()), 0);
    std::string error;
    const std::string& pki = ks::testing::SharedTestPki(&error);
    EXPECT_FALSE(pki.empty()) << error;
    auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(root_.path() + "/alias", "admin-serv"),
                                               kPin, &error);
    EXPECT_TRUE(dbs) << error;
    if (!dbs) return;
    EXPECT_TRUE(dbs->TrustCa(pki + "/ca.pem", "", &error)) << error;
    EXPECT_TRUE(dbs->ImportIdentity("Server-Cert", pki + "/localhost.pem", pki + "/localhost.key", &error)) << error;
    dbs.reset();
    WriteText(config_ + "/custom.conf", "pinFile: " + config_ + "/pin.txt\n");
    Pin(std::string("internal (software):") + kPin + "\n", 0600);
  }

  void Pin(const std::string& text, mode_t mode) { WriteText(config_ + "/pin.txt", text, mode); }

  // The property set of the settings plus `extra` lines; `family` holds the
  // RSA family's lines (replaced when given).
  psetHandle Set(const std::string& extra = "",
                 const std::string& family = "configuration.Encryption.RSA.ksSslActivation: on\n"
                                             "configuration.Encryption.RSA.ksSslToken: internal (software)\n"
                                             "configuration.Encryption.RSA.ksSslPersonalityssl: Server-Cert\n") {
    const std::string cache = config_ + "/local.conf";
    WriteText(cache,
              "configuration.encryption.ksKeyfile: alias/admin-serv-key3.db\n"
              "configuration.encryption.ksCertfile: alias/admin-serv-cert7.db\n"
              "configuration.encryption.ksSslSessionTimeout: 100\n"
              "configuration.encryption.ksSsl3SessionTimeout: 86400\n"
              "configuration.encryption.ksSsl2Ciphers: blank\n" +
                  extra + family);
    int err = 0;
    psetHandle set = psetFullCreate(nullptr, "cn=vevad-izav, ou=example", cache.c_str(), 0, &err);
    EXPECT_NE(set, nullptr) << err;
    return set;
  }

  const std::string& config() const { return config_; }

 private:
  TempDir root_;
  std::string config_;
};

// Configures and, when that returned, reports it: the statement of a child.
// What a start-up leaves open when it ends the process is the process's
// (a server never releases its certificates before exiting), so the
// child's allocations are not leak-checked.
void ConfigureAndReport(psetHandle set, const std::string& config) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  servssl_init(set, nullptr, config.c_str());
  std::fprintf(stderr, "configured\n");
  std::exit(0);
}

TEST(ServsslPkiDeathTest, StartUpRows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SecureRoot root;
  struct Row {
    const char* what;
    std::string pin;  // PIN file content ("" keeps the right one)
    mode_t pin_mode;
    std::string extra;
    std::string family;  // "" keeps the RSA family
    int status;
    std::string stderr_regex;
  };
  const std::string kRsa =
      "configuration.Encryption.RSA.ksSslActivation: on\n"
      "configuration.Encryption.RSA.ksSslToken: internal (software)\n";
  const std::vector<Row> rows = {
      {"configured", "", 0600, "", "", 0, "^configured\n$"},
      {"unknown personality", "", 0600, "",
       kRsa + "configuration.Encryption.RSA.ksSslPersonalityssl: No-Such-Cert\n", 1,
       "^Security Initialization: Can't find certificate \\(No-Such-Cert\\)\n$"},
      {"family without personality", "", 0600, "", kRsa, 1,
       "^Security Initialization: Failed to get cipher family information\n$"},
      {"family off, nothing else", "", 0600, "", "configuration.Encryption.RSA.ksSslActivation: off\n", 0,
       "^configured\n$"},
      {"wrong PIN", "internal (software):not-the-pin\n", 0600, "", "", 1,
       "^Security Initialization: Unable to retrieve private key \\(-?[0-9]+\\)\n$"},
      {"no PIN for the token", "other token:x\n", 0600, "", "", 1,
       "^Security Initialization: Unable to retrieve private key \\(-?[0-9]+\\)\n$"},
      {"PIN file readable by others", std::string("internal (software):") + kPin + "\n", 0644, "", "", 1,
       "pin.txt.*\nSecurity Initialization: Unable to retrieve private key \\(-?[0-9]+\\)\n$"},
      {"invalid cipher string", "", 0600, "configuration.encryption.ksSsl3Ciphers: rsa_rc4_40_md5\n", "", 0,
       "^Security Initialization Warning: Failed to set SSL cipher preference information!\nconfigured\n$"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    root.Pin(row.pin.empty() ? std::string("internal (software):") + kPin + "\n" : row.pin, row.pin_mode);
    psetHandle set = row.family.empty() ? root.Set(row.extra) : root.Set(row.extra, row.family);
    ASSERT_NE(set, nullptr);
    // No terminal and no watchdog: the PIN file is the only source.
    EXPECT_EXIT(ConfigureAndReport(set, root.config()), ::testing::ExitedWithCode(row.status), row.stderr_regex);
    psetDelete(set);
  }
}

// An echo server on a configured listen socket, one connection at a time.
class EchoServer {
 public:
  explicit EchoServer(PRFileDesc* listener) : listener_(listener), thread_([this] { Run(); }) {}
  ~EchoServer() {
    stop_ = true;  // the accept wakes within a second
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      PRNetAddr peer;
      PRFileDesc* c = PR_Accept(listener_, &peer, PR_SecondsToInterval(1));
      if (!c) continue;
      char buf[4096];
      for (;;) {
        PRInt32 n = PR_Recv(c, buf, sizeof buf, 0, PR_SecondsToInterval(30));
        if (n <= 0 || PR_Send(c, buf, n, 0, PR_SecondsToInterval(30)) != n) break;
      }
      PR_Close(c);
    }
  }
  PRFileDesc* listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ServsslPki, JavaClientGetsExactlyTheEnabledSuites) {
  std::string error;
  if (ks::testing::SslPeerClasses(&error).empty()) GTEST_SKIP() << error;
  SecureRoot root;
  psetHandle set = root.Set("configuration.encryption.ksSsl3Ciphers: blank\n");
  ASSERT_NE(set, nullptr);
  root.Pin(std::string("internal (software):") + kPin + "\n", 0600);

  std::unique_ptr<PRFileDesc, decltype(&PR_Close)> socket(PR_NewTCPSocket(), &PR_Close);
  PRFileDesc* listener = socket.get();
  ASSERT_NE(listener, nullptr);
  PRNetAddr addr;
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  ASSERT_EQ(PR_Bind(listener, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_Listen(listener, 16), PR_SUCCESS);
  ASSERT_EQ(PR_GetSockName(listener, &addr), PR_SUCCESS);
  const int port = PR_ntohs(addr.inet.port);
  ASSERT_NE(SSL_ImportFD(nullptr, listener), nullptr);
  servssl_init(set, listener, root.config().c_str());
  psetDelete(set);
  ASSERT_EQ(SSL_Enable(listener, SSL_OPT_SECURITY, PR_TRUE), 0);
  ASSERT_EQ(SSL_Enable(listener, SSL_OPT_ENABLE_SSL3, PR_TRUE), 0);
  ASSERT_EQ(SSL_Enable(listener, SSL_OPT_ENABLE_SSL2, PR_FALSE), 0);
  auto server = std::make_unique<EchoServer>(listener);

  // Both strings "blank": every suite our export policy allows; the
  // 128-bit and triple-DES suites are restricted to step-up servers and
  // single DES is not allowed. Then cipher strings narrow the set.
  struct Case {
    const char* ciphers;  // null: as configured
    std::vector<std::pair<std::string, bool>> suites;
  };
  const std::vector<Case> cases = {
      {nullptr, {{"0x0003", true}, {"0x0004", false}, {"0x0009", false}, {"0x000a", false}, {"0x0001", false}}},
      {"+rsa_null_md5", {{"0x0001", true}, {"0x0003", false}}},
      {"+all,-rsa_rc4_40_md5", {{"0x0003", false}, {"0x0004", false}}},
  };
  for (const Case& c : cases) {
    if (c.ciphers) {
      char* err = _conf_setciphers(c.ciphers);
      EXPECT_EQ(err, nullptr);
      std::free(err);
    }
    for (const auto& [suite, ok] : c.suites) {
      SCOPED_TRACE(std::string(c.ciphers ? c.ciphers : "blank") + " " + suite);
      ks::testing::JavaRun run = ks::testing::RunJavaPeer(
          {"client", "--connect", "127.0.0.1:" + std::to_string(port), "--bytes", "300", "--suites", suite});
      if (ok) {
        ASSERT_EQ(run.status, 0) << run.output << run.errors;
        ASSERT_FALSE(run.lines.empty());
        auto fields = ks::testing::ParseStatusLine(run.lines.back());
        EXPECT_EQ(fields["suite"], suite);
        EXPECT_EQ(fields["echo"], "ok");
      } else {
        EXPECT_NE(run.status, 0) << run.output;
      }
    }
  }
  server.reset();
  socket.reset();
  ks::admsslutil::ShutdownServerSsl();
}

}  // namespace
