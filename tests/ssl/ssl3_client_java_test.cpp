// Our SSL 3.0 client in this process against the Java 17 SSL server
// (tests/ssl/java/SslPeer.java) over loopback, with the test PKI in our
// databases: every suite both stacks share with data of several sizes both
// ways, client authentication, resumption, renegotiation started by either
// side, the export key exchange, and the refusals of an untrusted chain, a
// wrong host name or a host a trusted CA excludes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/errors.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace ks::testing {
namespace {

// The suites Java 17 speaks in SSL 3.0 that our suite table has.
const std::vector<uint16_t> kSharedSuites = {SSL_RSA_WITH_NULL_MD5, SSL_RSA_EXPORT_WITH_RC4_40_MD5,
                                             SSL_RSA_WITH_RC4_128_MD5, SSL_RSA_WITH_DES_CBC_SHA,
                                             SSL_RSA_WITH_3DES_EDE_CBC_SHA};

std::string Hex(uint16_t suite) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", suite);
  return buf;
}

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

int SupplyIdentity(void* arg, PRFileDesc*, CERTDistNames*, CERTCertificate** cert, SECKEYPrivateKey** key) {
  const auto* id = static_cast<const SslIdentity*>(arg);
  *cert = CERT_DupCertificate(id->cert());
  *key = SECKEY_CopyPrivateKey(id->key());
  return 0;
}


// A loopback forwarder for one connection that keeps the first bytes the
// client sent: what our client puts on the wire first.
class Forwarder {
 public:
  explicit Forwarder(int to) : to_(to) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Forwarder() {
    Join();
    close(listener_);
  }
  // Waits until the connection has ended both ways.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // The client's first bytes (valid once the connection ended).
  std::vector<unsigned char> first;

 private:
  static void Copy(int from, int to, std::vector<unsigned char>* keep) {
    unsigned char buf[16384];
    for (;;) {
      const ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (keep != nullptr && keep->size() < 64) keep->insert(keep->end(), buf, buf + std::min<ssize_t>(n, 64));
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    shutdown(to, SHUT_WR);
  }
  void Run() {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::thread back([&] { Copy(server, client, nullptr); });
      Copy(client, server, &first);
      back.join();
    }
    close(server);
    close(client);
  }
  int to_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class JavaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    if (SslPeerClasses(&error).empty()) GTEST_SKIP() << "no Java 17 peer: " << error;
    dbs_ = SslDatabases::Open(SslDatabasePaths::In(dir_.path()), "test-password", &error);
    ASSERT_NE(dbs_, nullptr) << error;
    ASSERT_TRUE(dbs_->TrustCa(Pki("ca.pem"), "Test CA", &error)) << error;
    ASSERT_TRUE(dbs_->ImportIdentity("client", Pki("client.pem"), Pki("client.key"), &error)) << error;
    identity_ = dbs_->Find("client", &error);
    ASSERT_TRUE(identity_) << error;
    ssl_ResetCipherPolicyForTesting();
    for (const ssl3CipherSuiteCfg& row : cipherSuites) {
      SSL_SetPolicy(row.cipher_suite, SSL_ALLOWED);
      SSL_EnableCipher(row.cipher_suite, PR_TRUE);
    }
    SSL_ClearSessionCache();
  }
  void TearDown() override {
    SSL_ClearSessionCache();
    ssl_ResetCipherPolicyForTesting();
    identity_ = SslIdentity();
    dbs_.reset();
  }
  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }

  // A Java server with the given identity and extra options; its port.
  int StartServer(const std::string& cert, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"server", "--port", "0", "--cert", Pki(cert + ".pem"), "--key", Pki(cert + ".key")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    server_ = JavaPeer::Start(args, &error);
    EXPECT_NE(server_, nullptr) << error;
    if (server_ == nullptr) return 0;
    const int port = server_->WaitForPort(&error);
    EXPECT_GT(port, 0) << error;
    return port;
  }

  // Our client connected and through its first handshake, or null with
  // *err set to the thread's error.
  PRFileDesc* Connect(int port, const std::string& url = "localhost", bool clientCert = false, int* err = nullptr) {
    PRFileDesc* fd = PR_NewTCPSocket();
    if (fd == nullptr) return nullptr;
    PRNetAddr addr{};
    PR_InitializeNetAddr(PR_IpAddrLoopback, static_cast<PRUint16>(port), &addr);
    bool ok = SSL_ImportFD(nullptr, fd) == fd && SSL_Enable(fd, SSL_OPT_SECURITY, 1) == 0 &&
              SSL_Enable(fd, SSL_OPT_ENABLE_SSL2, PR_FALSE) == 0 &&
              SSL_AuthCertificateHook(fd, SSL_AuthCertificate, CERT_GetDefaultCertDB()) == 0 &&
              (!clientCert || SSL_GetClientAuthDataHook(fd, SupplyIdentity, &identity_) == 0) &&
              PR_Connect(fd, &addr, PR_SecondsToInterval(30)) == PR_SUCCESS && SSL_SetURL(fd, url.c_str()) == 0 &&
              SSL_ForceHandshake(fd) == 0;
    if (!ok) {
      if (err != nullptr) *err = PORT_GetError();
      PR_Close(fd);
      return nullptr;
    }
    return fd;
  }

  // Sends n bytes in pieces and reads each piece's echo; true when all came
  // back unchanged.
  static bool Echo(PRFileDesc* fd, size_t n, unsigned seed) {
    const std::vector<unsigned char> data = Pattern(n, seed);
    std::vector<unsigned char> back(16384);
    for (size_t at = 0; at < n;) {
      const size_t piece = std::min<size_t>(16384, n - at);
      if (PR_Write(fd, data.data() + at, static_cast<PRInt32>(piece)) != static_cast<PRInt32>(piece)) return false;
      for (size_t got = 0; got < piece;) {
        const PRInt32 rv = PR_Read(fd, back.data() + got, static_cast<PRInt32>(piece - got));
        if (rv <= 0) return false;
        got += static_cast<size_t>(rv);
      }
      if (!std::equal(back.begin(), back.begin() + static_cast<long>(piece), data.begin() + static_cast<long>(at))) {
        return false;
      }
      at += piece;
    }
    return true;
  }

  TempDir dir_;
  std::string pki_;
  std::unique_ptr<SslDatabases> dbs_;
  SslIdentity identity_;
  std::unique_ptr<JavaPeer> server_;
};

// Every shared suite, with 1 byte, 16 KiB and 1 MiB echoed: Java names the
// suite we chose, and the bytes come back unchanged.
TEST_F(JavaServerTest, EverySharedSuiteCarriesDataBothWays) {
  const std::vector<size_t> sizes = {1, 16384, 1 << 20};
  std::string codes;
  for (uint16_t s : kSharedSuites) codes += (codes.empty() ? "" : ",") + Hex(s);
  const int port = StartServer("localhost", {"--suites", codes, "--count",
                                             std::to_string(kSharedSuites.size() * sizes.size())});
  ASSERT_GT(port, 0);
  for (uint16_t suite : kSharedSuites) {
    for (const ssl3CipherSuiteCfg& row : cipherSuites) SSL_EnableCipher(row.cipher_suite, row.cipher_suite == suite);
    for (size_t n : sizes) {
      SCOPED_TRACE(Hex(suite) + " " + std::to_string(n));
      SSL_ClearSessionCache();
      int err = 0;
      PRFileDesc* fd = Connect(port, "localhost", false, &err);
      ASSERT_NE(fd, nullptr) << err << " " << server_->Errors();
      EXPECT_TRUE(Echo(fd, n, static_cast<unsigned>(n + suite)));
      PR_Close(fd);
    }
  }
  const auto lines = server_->WaitForLines(kSharedSuites.size() * sizes.size());
  ASSERT_EQ(lines.size(), kSharedSuites.size() * sizes.size()) << server_->Output() << server_->Errors();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = ParseStatusLine(lines[i]);
    EXPECT_EQ(f["protocol"], "SSL3") << lines[i];
    EXPECT_EQ(f["suite"], Hex(kSharedSuites[i / sizes.size()])) << lines[i];
    EXPECT_EQ(f["bytes"], std::to_string(sizes[i % sizes.size()])) << lines[i];
  }
}

// Client authentication: with our hook's certificate a server that needs
// one names our subject; without a hook a server that only wants one goes
// on after our no_certificate warning, and one that needs one refuses.
TEST_F(JavaServerTest, ClientAuthentication) {
  struct Case {
    const char* mode;
    bool hook;
    bool succeeds;
  };
  for (const Case& c : {Case{"--need-client-auth", true, true}, Case{"--want-client-auth", false, true},
                        Case{"--need-client-auth", false, false}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.hook ? " with hook" : " without hook"));
    SSL_ClearSessionCache();
    const int port = StartServer("localhost", {c.mode, "--ca", Pki("ca.pem"), "--count", "1"});
    ASSERT_GT(port, 0);
    int err = 0;
    PRFileDesc* fd = Connect(port, "localhost", c.hook, &err);
    bool ok = fd != nullptr && Echo(fd, 100, 7);
    if (fd != nullptr) PR_Close(fd);
    EXPECT_EQ(ok, c.succeeds) << err;
    const auto lines = server_->WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u) << server_->Errors();
    auto f = ParseStatusLine(lines[0]);
    if (!c.succeeds) {
      EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
      continue;
    }
    EXPECT_EQ(f["protocol"], "SSL3") << lines[0];
    if (c.hook) {
      EXPECT_NE(f["peer"].find("CN=Test Client"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(f.count("peer"), 0u) << lines[0];
    }
  }
}

// Resumption through Java's session cache: the second connection resumes
// (our counter and Java agree); after SSL_InvalidateSession the third
// does not.
TEST_F(JavaServerTest, ResumptionAndInvalidation) {
  const int port = StartServer("localhost", {"--count", "3"});
  ASSERT_GT(port, 0);
  PRFileDesc* fd = Connect(port);
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_TRUE(Echo(fd, 10, 1));
  PR_Close(fd);
  const long hits = ssl3_hsh_sid_cache_hits;
  fd = Connect(port);
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_EQ(ssl3_hsh_sid_cache_hits, hits + 1);
  EXPECT_TRUE(Echo(fd, 10, 2));
  EXPECT_EQ(SSL_InvalidateSession(fd), 0);
  PR_Close(fd);
  fd = Connect(port);
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_EQ(ssl3_hsh_sid_cache_hits, hits + 1);
  EXPECT_TRUE(Echo(fd, 10, 3));
  PR_Close(fd);
  const auto lines = server_->WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u) << server_->Errors();
  EXPECT_EQ(ParseStatusLine(lines[0])["resumed"], "0");
  EXPECT_EQ(ParseStatusLine(lines[1])["resumed"], "1");
  EXPECT_EQ(ParseStatusLine(lines[2])["resumed"], "0");
}

// Renegotiation: Java's HelloRequest (Java's secure defaults) is answered
// with a handshake carrying our Finished, and data goes on; the same when
// our client starts it.
TEST_F(JavaServerTest, RenegotiationEitherWay) {
  const int port = StartServer("localhost", {"--renegotiate", "--count", "1"});
  ASSERT_GT(port, 0);
  PRFileDesc* fd = Connect(port);
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_TRUE(Echo(fd, 100, 4));  // the server asks for a new handshake after this
  EXPECT_TRUE(Echo(fd, 20000, 5));
  PR_Close(fd);
  auto lines = server_->WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u) << server_->Errors();
  EXPECT_EQ(ParseStatusLine(lines[0])["renegotiated"], "1") << lines[0];

  const int port2 = StartServer("localhost", {"--count", "1"});
  ASSERT_GT(port2, 0);
  fd = Connect(port2);
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_TRUE(Echo(fd, 100, 6));
  ASSERT_EQ(SSL_RedoHandshake(fd), 0) << PORT_GetError();
  EXPECT_TRUE(Echo(fd, 20000, 7));
  sslSocket* ss = ssl_FindSocket(fd);
  EXPECT_EQ(ss->ssl3->waitState, idle_handshake);
  PR_Close(fd);
  lines = server_->WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u) << server_->Errors();
  EXPECT_EQ(ParseStatusLine(lines[0])["bytes"], "20100") << lines[0];
}

// The export suite: a 1024-bit server certificate comes with a signed
// 512-bit key, a 512-bit certificate without one; both complete.
TEST_F(JavaServerTest, ExportSuiteWithStrongAndWeakCertificates) {
  for (const char* cert : {"localhost", "localhost512"}) {
    SCOPED_TRACE(cert);
    SSL_ClearSessionCache();
    for (const ssl3CipherSuiteCfg& row : cipherSuites) {
      SSL_EnableCipher(row.cipher_suite, row.cipher_suite == SSL_RSA_EXPORT_WITH_RC4_40_MD5);
    }
    const int port = StartServer(cert, {"--suites", "0x0003", "--count", "1"});
    ASSERT_GT(port, 0);
    PRFileDesc* fd = Connect(port);
    ASSERT_NE(fd, nullptr) << PORT_GetError() << server_->Errors();
    EXPECT_TRUE(Echo(fd, 5000, 8));
    PR_Close(fd);
    const auto lines = server_->WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseStatusLine(lines[0])["suite"], "0x0003") << lines[0];
  }
}

// Trust: a chain from a CA we do not trust is refused by the default check
// (Java hears bad_certificate); a trusted certificate for another host
// name gives -12276; a CA trusted besides the root it hangs from (as an
// administrator marks an intermediate he imports) keeps its name
// constraints: the host it excludes is refused with -8080, though the
// certificate names it.
TEST_F(JavaServerTest, UntrustedChainWrongHostAndExcludedHostAreRefused) {
  std::string error;
  ASSERT_TRUE(dbs_->TrustCa(Pki("ncca.pem"), "Excluding CA", &error)) << error;
  struct Case {
    const char* cert;
    const char* host;
    int error;
  };
  for (const Case& c : {Case{"untrusted", "localhost", 0}, Case{"otherhost", "localhost", SSL_ERROR_BAD_CERT_DOMAIN},
                        Case{"badhost", "bad.x.example", SECERR_CERT_NOT_IN_NAME_SPACE}}) {
    SCOPED_TRACE(c.cert);
    const int port = StartServer(c.cert, {"--count", "1"});
    ASSERT_GT(port, 0);
    int err = 0;
    PRFileDesc* fd = Connect(port, c.host, false, &err);
    EXPECT_EQ(fd, nullptr);
    if (fd != nullptr) PR_Close(fd);
    if (c.error != 0) {
      EXPECT_EQ(err, c.error);
    }
    const auto lines = server_->WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bad_certificate"), std::string::npos) << lines[0];
  }
}


// The first hello on the wire is the SSL 2.0-format CLIENT-HELLO (a 2-byte
// record header with the top bit set, type 1, version 3.0) when no SSL 3.0
// session is cached; Java answers it in SSL 3.0.
TEST_F(JavaServerTest, FirstHelloIsInTheSsl2Format) {
  const int port = StartServer("localhost", {"--count", "1"});
  ASSERT_GT(port, 0);
  Forwarder fwd(port);
  ASSERT_GT(fwd.port(), 0);
  PRFileDesc* fd = Connect(fwd.port());
  ASSERT_NE(fd, nullptr) << PORT_GetError();
  EXPECT_TRUE(Echo(fd, 10, 9));
  PR_Close(fd);
  fwd.Join();
  ASSERT_GE(fwd.first.size(), 5u);
  EXPECT_EQ(fwd.first[0] & 0x80, 0x80);  // 2-byte header
  EXPECT_EQ(fwd.first[2], 1);            // CLIENT-HELLO
  EXPECT_EQ(fwd.first[3], 3);            // version 3.0
  EXPECT_EQ(fwd.first[4], 0);
  const auto lines = server_->WaitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseStatusLine(lines[0])["protocol"], "SSL3");
}

// The command-line peer: ks_sslpeer's client speaking SSL 3.0 to the Java
// server reports the suite and the echo.
TEST_F(JavaServerTest, CommandLinePeerClient) {
  const int port = StartServer("localhost", {"--count", "1"});
  ASSERT_GT(port, 0);
  int status = -1;
  const std::string out = RunCommand(std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer client --connect 127.0.0.1:" +
                                         std::to_string(port) + " --protocols ssl3 --suites 0x0004 --ca " +
                                         ShellQuote(Pki("ca.pem")) + " --url localhost --bytes 1000",
                                     &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("protocol=SSL3 suite=0x0004"), std::string::npos) << out;
  EXPECT_NE(out.find("echo=ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace ks::testing
