// Client certificates over real SSL connections: our server asks for the
// certificate with a second handshake on the live connection, against our
// own SSL client in a thread (with and without a certificate, without the
// secure-renegotiation signal, on SSL 2.0, stalling in the middle), and the
// SSL session id and logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/safs/auth.h"
#include "lib/safs/clauth.h"
#include "lib/safs/pcheck.h"
#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::ReadFile;

// Tests certificate requests, session ids and logout over loopback connections, with the client on
// its own thread and the server side on the test's thread. A test fills a ClientPlan, starts the
// client, accepts the connection, calls the functions under test, then answers and closes with
// Finish. That close ends the client's read loop, so Finish comes before the future is read.
// Identities, databases and the session cache belong to the suite, the listener to each test.
// SupplyIdentity answers a certificate request with new references, or with -1 when the client has
// none to send.
int SupplyIdentity(void* arg, PRFileDesc*, CERTDistNames*, CERTCertificate** cert, SECKEYPrivateKey** key) {
  auto* id = static_cast<ks::testing::SslIdentity*>(arg);
  if (id == nullptr || !*id) return -1;
  *cert = CERT_DupCertificate(id->cert());
  *key = SECKEY_CopyPrivateKey(id->key());
  return *cert != nullptr && *key != nullptr ? 0 : -1;
}

// What our client does on its connection.
struct ClientPlan {
  // Picks one protocol, not a minimum: true enables SSL 3 and disables SSL 2, false does the
  // reverse.
  bool ssl3 = true;
  bool cert = true;             // answers a certificate request with the PKI's client
  std::string body;             // sent right after the first handshake
  // Needs a valid release future, since waiting on a default-made one is undefined. A stalled
  // client skips the read loop even after its release and returns an empty string.
  bool stall = false;           // then neither reads nor writes until released
  // Also needs a valid release future when not empty.
  std::string more;             // sent once released, after body
};

// Holds both ends of each connection. Client and server share one process, and so one certificate
// database, one set of enabled ciphers and one conf_globals.
class ClientAuthSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    const std::string& pki = ks::testing::SharedTestPki(&error);
    ASSERT_FALSE(pki.empty()) << error;
    pki_ = new std::string(pki);
    tmp_ = new ks::testing::TempDir;
    dbs_ = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(tmp_->path()), "", &error).release();
    ASSERT_NE(dbs_, nullptr) << error;
    // Both sides check their peer with SSL_AuthCertificate, so the CA must be trusted before the
    // first handshake or each check would fail.
    ASSERT_TRUE(dbs_->TrustCa(pki + "/ca.pem", "", &error)) << error;
    ASSERT_TRUE(dbs_->ImportIdentity("server", pki + "/localhost.pem", pki + "/localhost.key", &error)) << error;
    ASSERT_TRUE(dbs_->ImportIdentity("client", pki + "/client.pem", pki + "/client.key", &error)) << error;
    server_ = new ks::testing::SslIdentity(dbs_->Find("server", &error));
    client_ = new ks::testing::SslIdentity(dbs_->Find("client", &error));
    ASSERT_TRUE(*server_ && *client_) << error;
    // Covers the SSL 2 suites 0xFF01 to 0xFF07 except IDEA. The SSL 2 test has no common cipher
    // without them.
    for (long k = 1; k <= 7; ++k) {
      if (0xFF00 + k == SSL_EN_IDEA_128_CBC_WITH_MD5) continue;
      SSL_SetPolicy(0xFF00 + k, SSL_ALLOWED);
      SSL_EnableCipher(0xFF00 + k, PR_TRUE);
    }
    // A suite is used when both policy and preference allow it, so both are set.
    for (const ssl3CipherSuiteCfg& row : cipherSuites) {
      SSL_SetPolicy(row.cipher_suite, SSL_ALLOWED);
      SSL_EnableCipher(row.cipher_suite, PR_TRUE);
    }
    // The server needs this cache to resume sessions, which SessionIdOnceAndLogout relies on. The
    // zeros select the default size and time-outs.
    ASSERT_EQ(SSL_ConfigServerSessionIDCache(0, 0, 0, tmp_->path().c_str()), 0);
    ASSERT_EQ(ereport_init(tmp_->File("errors").c_str(), nullptr, nullptr, nullptr), nullptr);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    // Cached client sessions can hold certificate references, so they are dropped before the
    // identities and databases.
    SSL_ClearSessionCache();
    delete server_;
    delete client_;
    delete dbs_;
    delete tmp_;
    delete pki_;
  }
  void SetUp() override {
    saved_ = conf_globals;
    conf_globals.security = 1;
    conf_globals.ssl3 = 1;
    listener_ = PR_NewTCPSocket();
    ASSERT_NE(listener_, nullptr);
    PRNetAddr addr{};
    // Port 0 lets the system choose a free port; PR_GetSockName below reads the chosen one into
    // addr_ for the client.
    PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
    ASSERT_EQ(PR_Bind(listener_, &addr), PR_SUCCESS);
    ASSERT_EQ(PR_Listen(listener_, 8), PR_SUCCESS);
    ASSERT_EQ(PR_GetSockName(listener_, &addr_), PR_SUCCESS);
    // SSL is set up on the listener because accepted sockets inherit its settings, certificate and
    // hook. The import adds a layer to the same descriptor, hence the equality.
    ASSERT_EQ(SSL_ImportFD(nullptr, listener_), listener_);
    ASSERT_EQ(SSL_Enable(listener_, SSL_OPT_SECURITY, 1), 0);
    ASSERT_EQ(SSL_ConfigSecureServer(listener_, server_->cert(), server_->key(), SSL_KEA_RSA), 0);
    ASSERT_EQ(SSL_AuthCertificateHook(listener_, SSL_AuthCertificate, CERT_GetDefaultCertDB()), 0);
  }
  void TearDown() override {
    // Reset here rather than in the test that sets it, so that a failed assertion there cannot
    // leave it on for later tests.
    ssl3_testClientSendsNoRenegotiationSignal = false;
    if (listener_) PR_Close(listener_);
    conf_globals = saved_;
  }

  // Runs our client on a thread; the future gives what it read until the
  // server closed, or "error=N".
  std::future<std::string> StartClient(const ClientPlan& plan, std::shared_future<void> release = {}) {
    // Plan and release are captured by value because the thread may outlive the caller's
    // arguments. The fixture is captured by pointer and must outlive the thread; a future from
    // std::async waits for its thread when destroyed.
    return std::async(std::launch::async, [this, plan, release]() -> std::string {
      PRFileDesc* fd = PR_NewTCPSocket();
      if (!fd) return "error=socket";
      // The chain stops at the first failure, leaving that step's error for PR_GetError. The host
      // name is set before the handshake because the certificate check compares it with the
      // server's certificate. A null identity makes SupplyIdentity return -1, so the client has no
      // certificate to offer.
      bool ok = SSL_ImportFD(nullptr, fd) == fd && SSL_Enable(fd, SSL_OPT_SECURITY, 1) == 0 &&
                SSL_Enable(fd, SSL_OPT_ENABLE_SSL3, plan.ssl3 ? PR_TRUE : PR_FALSE) == 0 &&
                SSL_Enable(fd, SSL_OPT_ENABLE_SSL2, plan.ssl3 ? PR_FALSE : PR_TRUE) == 0 &&
                SSL_AuthCertificateHook(fd, SSL_AuthCertificate, CERT_GetDefaultCertDB()) == 0 &&
                SSL_GetClientAuthDataHook(fd, SupplyIdentity, plan.cert ? client_ : nullptr) == 0 &&
                PR_Connect(fd, &addr_, PR_SecondsToInterval(30)) == PR_SUCCESS &&
                SSL_SetURL(fd, "localhost") == 0 && SSL_ForceHandshake(fd) == 0;
      std::string got;
      if (ok && !plan.body.empty()) {
        ok = PR_Write(fd, plan.body.data(), static_cast<PRInt32>(plan.body.size())) ==
             static_cast<PRInt32>(plan.body.size());
      }
      // While it waits here the client makes no SSL calls, so a request for a second handshake
      // gets no reply.
      if (ok && plan.stall) release.wait();
      if (ok && !plan.more.empty()) {
        release.wait();
        ok = PR_Write(fd, plan.more.data(), static_cast<PRInt32>(plan.more.size())) ==
             static_cast<PRInt32>(plan.more.size());
      }
      char buf[4096];
      // Reading also drives the second handshake: the SSL layer handles the server's request
      // inside PR_Read. Both a close (0) and an error (-1) end the loop, and what was read so far
      // is returned.
      while (ok && !plan.stall) {
        PRInt32 n = PR_Read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // The error is taken before PR_Close, which could replace it.
      if (!ok) got = "error=" + std::to_string(PR_GetError());
      PR_Close(fd);
      return got;
    });
  }

  // Accepts one connection and finishes its first handshake; the session
  // stands for the server core's.
  Session* Accept() {
    PRFileDesc* conn = PR_Accept(listener_, nullptr, PR_SecondsToInterval(30));
    if (!conn) return nullptr;
    // PR_Accept returns before any handshake. Forcing it here lets the client's own
    // SSL_ForceHandshake finish and settles protocol and session before the test goes on.
    if (SSL_ForceHandshake(conn) != 0) {
      PR_Close(conn);
      return nullptr;
    }
    Session* sn = session_create(conn, nullptr);
    if (sn) sn->ssl = 1;
    return sn;
  }
  // Reads n request bytes the way the core does, through the input buffer.
  static std::string ReadBody(Session* sn, size_t n) {
    // Stops early at end of input or on an error, so lost bytes show up as a shorter string in the
    // caller's comparison.
    std::string out;
    while (out.size() < n) {
      int c = netbuf_getc(sn->inbuf);
      if (c < 0) break;
      out += static_cast<char>(c);
    }
    return out;
  }
  static void Finish(Session* sn, const std::string& answer) {
    // The descriptor is saved first because sn is freed before the socket is closed.
    PRFileDesc* fd = sn->csd;
    if (!answer.empty()) PR_Write(fd, answer.data(), static_cast<PRInt32>(answer.size()));
    session_free(sn);
    PR_Close(fd);
  }
  static std::string Log() { return ReadFile(tmp_->File("errors")); }
  static std::string Der(const std::string& name) { return ReadFile(*pki_ + "/" + name + ".der"); }
  // Keeps the encoder's line breaks, so the expected text matches values in that same form.
  static std::string Base64(const std::string& der) {
    char* t = BTOA_DataToAscii(reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned>(der.size()));
    std::string s = t ? t : "";
    PORT_Free(t);
    return s;
  }

  static inline std::string* pki_ = nullptr;
  static inline ks::testing::TempDir* tmp_ = nullptr;
  static inline ks::testing::SslDatabases* dbs_ = nullptr;
  static inline ks::testing::SslIdentity* server_ = nullptr;
  static inline ks::testing::SslIdentity* client_ = nullptr;
  conf_global_vars_s saved_{};
  PRFileDesc* listener_ = nullptr;
  PRNetAddr addr_{};
};

// Steps through the alphabet by 7, giving "ahovc" for the first five bytes. Neighbours differ and
// the pattern repeats after 26, so lost or reordered bytes change the text unless the shift is a
// multiple of 26.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST_F(ClientAuthSsl, SecondHandshakeBringsTheCertificateAndKeepsTheBody) {
  // The body is larger than the read pieces and is sent before the server
  // asks, so it arrives while the second handshake runs.
  for (size_t size : {0u, 1u, 2500u}) {
    SCOPED_TRACE(size);
    ClientPlan plan;
    plan.body = Body(size);
    auto client = StartClient(plan);
    Session* sn = Accept();
    ASSERT_NE(sn, nullptr);
    Request* rq = request_create();
    pblock* pb = pblock_create(2);
    // Tells CA_getcert to ask for a certificate when the connection has none, as here after the
    // first handshake.
    pblock_nvinsert("dorequest", "1", pb);
    EXPECT_EQ(CA_getcert(pb, sn, rq), 0) << Log();
    const char* cert = pblock_findval("auth-cert", rq->vars);
    EXPECT_EQ(cert ? std::string(cert) : "", Base64(Der("client")));
    // Read after the handshake on purpose: the body must come out whole and in order. For size 0
    // the loop in ReadBody does not run, so nothing waits for input.
    EXPECT_EQ(ReadBody(sn, size), plan.body);
    pblock_free(pb);
    request_free(rq);
    Finish(sn, "done");
    EXPECT_EQ(client.get(), "done");
  }
}

TEST_F(ClientAuthSsl, BytesOfTheSecondHandshakeFollowTheUnreadOnes) {
  // The request has read the first part into its buffer and taken one byte
  // of it; the second part comes while the second handshake runs.
  ClientPlan plan;
  plan.body = Body(700);
  plan.more = std::string(600, 'Z');
  std::promise<void> release;
  auto client = StartClient(plan, release.get_future().share());
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  // Taking one byte fills the input buffer and leaves unread bytes in it, the state this test
  // needs.
  EXPECT_EQ(netbuf_getc(sn->inbuf), plan.body[0]);
  // Released after the first read, so the 'Z' bytes cannot be part of what that read brought in.
  release.set_value();
  Request* rq = request_create();
  pblock* pb = pblock_create(2);
  pblock_nvinsert("dorequest", "1", pb);
  EXPECT_EQ(CA_getcert(pb, sn, rq), 0) << Log();
  // One of the 700 body bytes is already taken, so 699 + 600 = 1299 remain. The old bytes must
  // come first, with no gap or overlap at the join.
  EXPECT_EQ(ReadBody(sn, plan.body.size() - 1 + plan.more.size()), plan.body.substr(1) + plan.more);
  pblock_free(pb);
  request_free(rq);
  Finish(sn, "done");
  EXPECT_EQ(client.get(), "done");
}

TEST_F(ClientAuthSsl, MoreThanTheInputBufferHoldsFailsTheRequest) {
  ClientPlan plan;
  // Exceeds the buffer size by 1000 bytes, so the data cannot all be held while the handshake
  // runs.
  plan.body = Body(NET_BUFFERSIZE + 1000);
  auto client = StartClient(plan);
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  Request* rq = request_create();
  // Set so that the change to 0 shows: with client bytes not kept, the connection cannot serve
  // another request.
  rq->keep_alive = 1;
  pblock* pb = pblock_create(2);
  pblock_nvinsert("dorequest", "1", pb);
  EXPECT_EQ(CA_getcert(pb, sn, rq), -1);
  EXPECT_EQ(rq->status_num, 403);
  EXPECT_EQ(rq->keep_alive, 0);
  EXPECT_NE(Log().find("Cannot buffer client data"), std::string::npos);
  pblock_free(pb);
  request_free(rq);
  // The refused request still gets its answer, as the client's result below confirms.
  Finish(sn, "full");
  EXPECT_EQ(client.get(), "full");
}

TEST_F(ClientAuthSsl, NoSecondHandshakeWithoutTheSecureRenegotiationSignal) {
  // Must be set before the client starts, since its thread sends or omits the signal during the
  // first handshake.
  ssl3_testClientSendsNoRenegotiationSignal = true;
  ClientPlan plan;
  plan.body = "GET / HTTP/1.0\r\n\r\n";
  auto client = StartClient(plan);
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  // Without "require" a missing certificate denies the request (-1, status 403); with "0" the
  // function returns -2 and leaves the status at 0.
  struct Row {
    const char* require;
    int result;
    int status;
  } rows[] = {{nullptr, -1, 403}, {"0", -2, 0}};
  // Both rows use one connection, so the second also shows that a refused attempt leaves it
  // usable. Each row needs its own request because the first sets status_num.
  for (const Row& r : rows) {
    Request* rq = request_create();
    pblock* pb = pblock_create(2);
    pblock_nvinsert("dorequest", "1", pb);
    if (r.require) pblock_nvinsert("require", r.require, pb);
    EXPECT_EQ(CA_getcert(pb, sn, rq), r.result);
    EXPECT_EQ(rq->status_num, r.status);
    pblock_free(pb);
    request_free(rq);
  }
  EXPECT_NE(Log().find("client does not support secure renegotiation"), std::string::npos);
  // The connection goes on as it was.
  EXPECT_EQ(ReadBody(sn, plan.body.size()), plan.body);
  Finish(sn, "denied");
  EXPECT_EQ(client.get(), "denied");
}

TEST_F(ClientAuthSsl, AClientWithoutCertificateIsDenied) {
  ClientPlan plan;
  // The second handshake can complete, but it brings no certificate, so the denial comes from the
  // missing certificate.
  plan.cert = false;
  plan.body = "x";
  auto client = StartClient(plan);
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  Request* rq = request_create();
  pblock* pb = pblock_create(2);
  pblock_nvinsert("dorequest", "1", pb);
  EXPECT_EQ(CA_getcert(pb, sn, rq), -1);
  EXPECT_EQ(rq->status_num, 403);
  EXPECT_EQ(pblock_findval("auth-cert", rq->vars), nullptr);
  // The byte sent before the request is still readable, so the handshake without a certificate
  // lost no input.
  EXPECT_EQ(ReadBody(sn, 1), "x");
  pblock_free(pb);
  request_free(rq);
  Finish(sn, "denied");
  EXPECT_EQ(client.get(), "denied");
}

TEST_F(ClientAuthSsl, Ssl2ClientCannotBeAskedAgain) {
  ClientPlan plan;
  plan.ssl3 = false;
  auto client = StartClient(plan);
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  Request* rq = request_create();
  pblock* pb = pblock_create(2);
  // Called directly rather than through CA_getcert, so no "dorequest" parameter is needed.
  EXPECT_EQ(CA_RequestClientCert(pb, sn, rq), -1);
  EXPECT_NE(Log().find("Unable to get certificate. Client is not using SSL v3."), std::string::npos);
  pblock_free(pb);
  request_free(rq);
  Finish(sn, "v2");
  EXPECT_EQ(client.get(), "v2");
}

TEST_F(ClientAuthSsl, AStalledClientIsGivenUpAtTheReadTimeOut) {
  ClientPlan plan;
  plan.stall = true;
  std::promise<void> release;
  auto client = StartClient(plan, release.get_future().share());
  Session* sn = Accept();
  ASSERT_NE(sn, nullptr);
  // One second replaces the default of 30, which bounds the test's run time and gives the number
  // in the expected log text.
  sn->inbuf->rdtmout = 1;
  Request* rq = request_create();
  rq->keep_alive = 1;
  pblock* pb = pblock_create(2);
  pblock_nvinsert("dorequest", "1", pb);
  EXPECT_EQ(CA_getcert(pb, sn, rq), -1);
  EXPECT_EQ(rq->status_num, 403);
  // The handshake is left half done, so no further request can follow on this connection.
  EXPECT_EQ(rq->keep_alive, 0) << "the connection must be closed";
  EXPECT_NE(Log().find("Client did not complete the handshake in 1 seconds"), std::string::npos);
  pblock_free(pb);
  request_free(rq);
  Finish(sn, "");
  // Must come before client.get(), or the client would wait for the release and the test for the
  // client, without end.
  release.set_value();
  client.get();
}

TEST_F(ClientAuthSsl, SessionIdOnceAndLogout) {
  std::string ids[3];
  // Connection 0 makes a session, 1 resumes it and then logs out, 2 has to make a new one. The
  // same listener and host name let the client find its cached session.
  for (int i = 0; i < 3; ++i) {
    ClientPlan plan;
    auto client = StartClient(plan);
    Session* sn = Accept();
    ASSERT_NE(sn, nullptr);
    Request* rq = request_create();
    EXPECT_EQ(auth_get_sslid(nullptr, sn, rq), -2);
    const char* id = pblock_findval("ssl-id", sn->client);
    ASSERT_NE(id, nullptr);
    // Copied because id points into sn->client, where the value is replaced below.
    ids[i] = id;
    SECItem* raw = SSL_GetSessionID(sn->csd);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(ids[i], Base64(std::string(reinterpret_cast<char*>(raw->data), raw->len)));
    // The caller owns the item returned by SSL_GetSessionID; PR_TRUE frees the structure along
    // with its data.
    SECITEM_FreeItem(raw, PR_TRUE);
    // Stored once: a second call leaves the value alone.
    pblock_replace("ssl-id", "kept", sn->client);
    EXPECT_EQ(auth_get_sslid(nullptr, sn, rq), -2);
    EXPECT_STREQ(pblock_findval("ssl-id", sn->client), "kept");
    // Logs out after the second id was recorded, so that id still shows the resumption and the
    // third shows the effect.
    if (i == 1) {
      EXPECT_EQ(pcheck_ssl_logout(nullptr, sn, rq), 0);
    }
    request_free(rq);
    Finish(sn, "ok");
    EXPECT_EQ(client.get(), "ok");
  }
  // The second connection resumed the first session; after the logout the
  // third made a new one.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[1]);
  // With security off the logout must return -2 without using the session, which is why a null one
  // can be passed.
  conf_globals.security = 0;
  Request* rq = request_create();
  EXPECT_EQ(pcheck_ssl_logout(nullptr, nullptr, rq), -2);
  request_free(rq);
}

}  // namespace
