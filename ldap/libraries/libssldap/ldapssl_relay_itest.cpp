// LDAP over SSL end to end: sessions made by ldapssl_init talk to the
// fixture slapd through a relay in this process that ends SSL with our own
// engine (server side, the test PKI's certificates) and forwards plain LDAP.
// The certificate check runs on a real handshake: the host name the session
// was opened for must be the one the relay's certificate carries.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/util/errors.h"
#include "tests/support/directory.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::Directory;
using ks::testing::SslDatabasePaths;
using ks::testing::SslDatabases;
using ks::testing::SslIdentity;

constexpr char kPassword[] = "relay-key-password";

// Accepts SSL connections on a loopback port, one at a time, and forwards
// what each carries to and from the directory in the clear.
class SslRelay {
 public:
  // With require_client_cert the relay asks for a client certificate and
  // refuses a client without one.
  SslRelay(const SslIdentity* id, int target_port, bool require_client_cert = false)
      : id_(id), target_port_(target_port), require_client_cert_(require_client_cert) {
    listener_ = PR_NewTCPSocket();
    PRNetAddr addr{};
    PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
    if (PR_Bind(listener_, &addr) != PR_SUCCESS || PR_Listen(listener_, 8) != PR_SUCCESS) return;
    PR_GetSockName(listener_, &addr);
    port_ = ntohs(addr.inet.port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SslRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    PR_Close(listener_);
  }
  int port() const { return port_; }
  // Connections whose handshake completed, and bytes forwarded to the
  // directory.
  int handshakes() const { return handshakes_; }
  long forwarded() const { return forwarded_; }
  // The subject of the last client certificate seen ("" when none).
  std::string client_subject() const {
    std::lock_guard<std::mutex> g(lock_);
    return client_subject_;
  }

 private:
  void Run() {
    while (!stop_) {
      PRFileDesc* fd = PR_Accept(listener_, nullptr, PR_MillisecondsToInterval(100));
      if (!fd) continue;
      Serve(fd);
      PR_Close(fd);
    }
  }

  void Serve(PRFileDesc* fd) {
    if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, PR_TRUE) != 0 ||
        SSL_ConfigSecureServer(fd, id_->cert(), id_->key(), SSL_KEA_RSA) != 0 ||
        SSL_ResetHandshake(fd, PR_TRUE) != 0) {
      return;
    }
    if (require_client_cert_ && (SSL_Enable(fd, SSL_OPT_REQUEST_CERTIFICATE, PR_TRUE) != 0 ||
                                 SSL_Enable(fd, SSL_OPT_REQUIRE_CERTIFICATE, 1) != 0)) {
      return;
    }
    if (SSL_ForceHandshake(fd) != 0) return;
    ++handshakes_;
    if (CERTCertificate* peer = SSL_PeerCertificate(fd)) {
      std::lock_guard<std::mutex> g(lock_);
      client_subject_ = peer->subjectName ? peer->subjectName : "";
      CERT_DestroyCertificate(peer);
    }
    PRFileDesc* dir = PR_NewTCPSocket();
    PRNetAddr addr{};
    PR_InitializeNetAddr(PR_IpAddrLoopback, static_cast<PRUint16>(target_port_), &addr);
    if (PR_Connect(dir, &addr, PR_SecondsToInterval(5)) != PR_SUCCESS) {
      PR_Close(dir);
      return;
    }
    char buf[16384];
    while (!stop_) {
      PRPollDesc pds[2] = {{fd, PR_POLL_READ, 0}, {dir, PR_POLL_READ, 0}};
      PRInt32 n = PR_Poll(pds, 2, PR_MillisecondsToInterval(100));
      if (n < 0) break;
      if (n == 0) continue;
      if (pds[0].out_flags) {
        PRInt32 got = PR_Read(fd, buf, sizeof buf);
        if (got <= 0 || PR_Write(dir, buf, got) != got) break;
        forwarded_ += got;
      }
      if (pds[1].out_flags) {
        PRInt32 got = PR_Read(dir, buf, sizeof buf);
        if (got <= 0 || PR_Write(fd, buf, got) != got) break;
      }
    }
    PR_Close(dir);
  }

  const SslIdentity* id_;
  int target_port_;
  bool require_client_cert_;
  mutable std::mutex lock_;
  std::string client_subject_;
  PRFileDesc* listener_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<long> forwarded_{0};
  std::thread thread_;
};

class LdapSslRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    pki_ = new std::string(ks::testing::SharedTestPki(&error));
    ASSERT_FALSE(pki_->empty()) << error;
    dir_ = new ks::testing::TempDir;
    dbs_ = SslDatabases::Open(SslDatabasePaths::In(dir_->path()), kPassword, &error).release();
    ASSERT_NE(dbs_, nullptr) << error;
    ASSERT_TRUE(dbs_->TrustCa(*pki_ + "/ca.pem", "Test CA", &error)) << error;
    for (const char* name : {"localhost", "otherhost", "selfsigned"}) {
      ASSERT_TRUE(dbs_->ImportIdentity(name, *pki_ + "/" + name + ".pem", *pki_ + "/" + name + ".key", &error))
          << error;
    }
    // SSL 2.0 on both sides of this process; the export policy allowing
    // every kind.
    ASSERT_EQ(local_SSLPLCY_Install(PR_TRUE), 0);
    SSL_EnableDefault(SSL_OPT_ENABLE_SSL2, PR_TRUE);
    SSL_EnableDefault(SSL_OPT_ENABLE_SSL3, PR_FALSE);
  }
  static void TearDownTestSuite() {
    delete dbs_;
    delete dir_;
    delete pki_;
  }
  void TearDown() override { set_ssl_strength(LDAPSSL_AUTH_CNCHECK); }

  static SslIdentity Identity(const char* name) {
    std::string error;
    SslIdentity id = dbs_->Find(name, &error);
    EXPECT_TRUE(id) << error;
    return id;
  }

  // Binds as the administrator through the relay and searches for jdoe:
  // the result of the bind (and of the search when the bind succeeded).
  static int BindAndSearch(const std::string& host, int port, int* entries,
                           const std::function<void(LDAP*)>& prepare = nullptr) {
    const Directory& d = Directory::Shared();
    *entries = -1;
    LDAP* ld = ldapssl_init(host.c_str(), port, 1);
    if (!ld) return -1;
    if (prepare) prepare(ld);
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    int ms = 10000;
    ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms);
    int rc = ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str());
    if (rc == LDAP_SUCCESS) {
      LDAPMessage* res = nullptr;
      rc = ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res);
      *entries = ldap_count_entries(ld, res);
      ldap_msgfree(res);
    }
    ldap_unbind(ld);
    return rc;
  }

  static inline std::string* pki_ = nullptr;
  static inline ks::testing::TempDir* dir_ = nullptr;
  static inline SslDatabases* dbs_ = nullptr;
};

TEST_F(LdapSslRelay, TheCertificateCheckDecidesWhetherTheBindGoesOut) {
  const Directory& d = Directory::Shared();
  struct Case {
    const char* cert;  // the relay's certificate
    const char* host;  // the name the session is opened for
    int strength;
    bool passes;
    int error;  // the thread's error after a refusal (0: any)
  };
  const Case cases[] = {
      {"localhost", "localhost", 2, true, 0},
      {"otherhost", "localhost", 2, false, SSL_ERROR_BAD_CERT_DOMAIN},
      {"localhost", "127.0.0.1", 2, false, SSL_ERROR_BAD_CERT_DOMAIN},
      {"otherhost", "localhost", 1, true, 0},
      {"localhost", "127.0.0.1", 1, true, 0},
      {"selfsigned", "localhost", 1, false, 0},
      {"selfsigned", "localhost", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host + " at strength " + std::to_string(c.strength));
    SslIdentity id = Identity(c.cert);
    ASSERT_TRUE(id);
    SslRelay relay(&id, d.port);
    ASSERT_GT(relay.port(), 0);
    ASSERT_EQ(set_ssl_strength(c.strength), 0);
    int entries = -1;
    int rc = BindAndSearch(c.host, relay.port(), &entries);
    if (c.passes) {
      EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
      EXPECT_EQ(entries, 1);
      EXPECT_EQ(relay.handshakes(), 1);
      EXPECT_GT(relay.forwarded(), 0);
    } else {
      EXPECT_NE(rc, LDAP_SUCCESS);
      if (c.error) {
        EXPECT_EQ(PR_GetError(), c.error);
      }
      // Refused during the handshake: not a byte of LDAP reached the relay.
      EXPECT_EQ(relay.forwarded(), 0);
    }
  }
}

// A peer that takes the connection and never answers the handshake: the
// session's connect time-out ends the wait.
TEST_F(LdapSslRelay, ASilentPeerFailsAfterTheConnectTimeOut) {
  PRFileDesc* silent = PR_NewTCPSocket();
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  ASSERT_EQ(PR_Bind(silent, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_Listen(silent, 4), PR_SUCCESS);
  PR_GetSockName(silent, &addr);
  LDAP* ld = ldapssl_init("localhost", ntohs(addr.inet.port), 1);
  ASSERT_NE(ld, nullptr);
  int ms = 1000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms);
  auto start = std::chrono::steady_clock::now();
  int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << ldap_err2string(rc);
  EXPECT_GE(waited.count(), 900);
  EXPECT_LT(waited.count(), 15000);
  ldap_unbind(ld);
  PR_Close(silent);
}

TEST_F(LdapSslRelay, AClientCertificateIsPresentedOnlyOnceEnabled) {
  const Directory& d = Directory::Shared();
  std::string error;
  ASSERT_TRUE(dbs_->ImportIdentity("Client Cert", *pki_ + "/client.pem", *pki_ + "/client.key", &error)) << error;
  SslIdentity id = Identity("localhost");
  ASSERT_TRUE(id);
  SslRelay relay(&id, d.port, true);
  ASSERT_GT(relay.port(), 0);

  // Without a certificate the relay refuses the handshake.
  int entries = -1;
  EXPECT_NE(BindAndSearch("localhost", relay.port(), &entries), LDAP_SUCCESS);
  EXPECT_EQ(relay.forwarded(), 0);
  EXPECT_EQ(relay.client_subject(), "");

  char keynick[] = "Client Key", certnick[] = "Client Cert";
  std::string password = kPassword;
  int enabled = -1;
  int rc = BindAndSearch("localhost", relay.port(), &entries, [&](LDAP* ld) {
    enabled = ldapssl_enable_clientauth(ld, keynick, password.data(), certnick);
  });
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
  EXPECT_EQ(entries, 1);
  EXPECT_NE(relay.client_subject().find("Test Client"), std::string::npos) << relay.client_subject();
}

}  // namespace
