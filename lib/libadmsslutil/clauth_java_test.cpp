// Client certificates over HTTPS against the Java 17 client: a listen
// socket configured by servssl_init from a secure server root, a small
// request loop that reads each request through the session's input buffer
// the way the server core does and runs the client-certificate and SSL
// session functions on it, and the Java client with the test PKI's client
// certificate. The first handshake never carries a certificate (the server
// does not ask), so every certificate arrives through the second handshake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/libadmsslutil/servssl.h"
#include "lib/safs/auth.h"
#include "lib/safs/clauth.h"
#include "lib/safs/pcheck.h"
#include "platform/adminutil/pset.h"
#include "platform/runtime/host.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/net.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/ssl/ssl.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::TempDir;

constexpr char kPin[] = "server-root-pin-1";

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// What the request loop does with each request.
struct Plan {
  bool get_cert = false;  // get-client-cert with dorequest "1"
  bool logout = false;    // ssl-logout after the answer's variables are taken
  std::string require;    // get-client-cert's "require" when set
  std::string userdb;     // when set, cert2user with makefrombasic "1" and realm "users" follows
};

// What the request loop saw of one request.
struct Seen {
  int getcert = 0;        // what CA_getcert returned (0 when not run)
  std::string auth_cert;  // rq->vars "auth-cert"
  std::string ssl_id;     // sn->client "ssl-id"
  std::string body;       // the request body read after the certificate
  int cert2user = 0;      // what CA_cert2user returned (0 when not run)
  int status = 0;         // rq->status_num afterwards
  std::string auth_type;  // rq->vars "auth-type"
  std::string auth_user;  // rq->vars "auth-user"
  std::string prompt;     // rq->srvhdrs "www-authenticate"
};

class ClientCertOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (ks::testing::SslPeerClasses(&error).empty()) GTEST_SKIP() << error;
    pki_ = ks::testing::SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    config_ = root_.path() + "/vevad-izav/config";
    ASSERT_EQ(std::system(("mkdir -p " + config_ + " " + root_.path() + "/alias").c_str()), 0);
    {
      auto dbs = ks::testing::SslDatabases::Open(
          ks::testing::SslDatabasePaths::In(root_.path() + "/alias", "admin-serv"), kPin, &error);
      ASSERT_TRUE(dbs) << error;
      ASSERT_TRUE(dbs->TrustCa(pki_ + "/ca.pem", "", &error)) << error;
      ASSERT_TRUE(dbs->ImportIdentity("Server-Cert", pki_ + "/localhost.pem", pki_ + "/localhost.key", &error))
          << error;
    }
    WriteText(config_ + "/custom.conf", "pinFile: " + config_ + "/pin.txt\n");
    WriteText(config_ + "/pin.txt", std::string("internal (software):") + kPin + "\n");
    const std::string cache = config_ + "/local.conf";
    WriteText(cache,
              "configuration.encryption.ksKeyfile: alias/admin-serv-key3.db\n"
              "configuration.encryption.ksCertfile: alias/admin-serv-cert7.db\n"
              "configuration.encryption.ksSslSessionTimeout: 100\n"
              "configuration.encryption.ksSsl3SessionTimeout: 86400\n"
              "configuration.encryption.ksSsl2Ciphers: blank\n"
              "configuration.encryption.ksSsl3Ciphers: blank\n"
              "configuration.Encryption.RSA.ksSslActivation: on\n"
              "configuration.Encryption.RSA.ksSslToken: internal (software)\n"
              "configuration.Encryption.RSA.ksSslPersonalityssl: Server-Cert\n");
    int err = 0;
    psetHandle set = psetFullCreate(nullptr, "cn=vevad-izav, ou=example", cache.c_str(), 0, &err);
    ASSERT_NE(set, nullptr) << err;

    listener_ = PR_NewTCPSocket();
    ASSERT_NE(listener_, nullptr);
    PRNetAddr addr;
    PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
    ASSERT_EQ(PR_Bind(listener_, &addr), PR_SUCCESS);
    ASSERT_EQ(PR_Listen(listener_, 16), PR_SUCCESS);
    ASSERT_EQ(PR_GetSockName(listener_, &addr), PR_SUCCESS);
    port_ = PR_ntohs(addr.inet.port);
    ASSERT_NE(SSL_ImportFD(nullptr, listener_), nullptr);
    servssl_init(set, listener_, config_.c_str());
    psetDelete(set);
    ASSERT_EQ(SSL_Enable(listener_, SSL_OPT_SECURITY, PR_TRUE), 0);
    ASSERT_EQ(SSL_Enable(listener_, SSL_OPT_ENABLE_SSL3, PR_TRUE), 0);
    ASSERT_EQ(SSL_Enable(listener_, SSL_OPT_ENABLE_SSL2, PR_FALSE), 0);
    // A client certificate must chain to a CA the databases trust.
    ASSERT_EQ(SSL_AuthCertificateHook(listener_, SSL_AuthCertificate, CERT_GetDefaultCertDB()), 0);
    saved_ = conf_globals;
    conf_globals.security = 1;
    conf_globals.ssl3 = 1;
    server_ = std::thread([this] { Serve(); });
  }

  void TearDown() override {
    if (server_.joinable()) {
      stop_ = true;  // the wait for a connection wakes within a second
      server_.join();
      conf_globals = saved_;
    }
    if (listener_) PR_Close(listener_);
    listener_ = nullptr;
    ks::admsslutil::ShutdownServerSsl();
  }

  // The Java client's HTTPS request mode with the client certificate.
  ks::testing::JavaRun Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"client", "--connect", "127.0.0.1:" + std::to_string(port_), "--http-get", "/t",
                                     "--cert", pki_ + "/client.pem", "--key", pki_ + "/client.key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ks::testing::RunJavaPeer(args);
  }

  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The requests once the server has finished `count` of them, or after ten
  // seconds: a client that gave up early (a refused certificate request
  // breaks its pipe) can end before the server is done with it.
  std::vector<Seen> RequestsOnce(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    handled_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }
  void SetPlan(const Plan& plan) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = plan;
  }

  int port() const { return port_; }

  std::string pki_;

 private:
  void Serve() {
    while (!stop_) {
      // An accepted socket keeps the accept's time-out for its handshake,
      // and a JVM on a loaded machine can take seconds to send its hello:
      // wait for a connection a second at a time, so that the stop is seen,
      // then accept it with room for the handshake.
      PRPollDesc ready{listener_, PR_POLL_READ, 0};
      if (PR_Poll(&ready, 1, PR_SecondsToInterval(1)) <= 0) continue;
      PRFileDesc* conn = PR_Accept(listener_, nullptr, PR_SecondsToInterval(30));
      if (!conn) continue;
      if (SSL_ForceHandshake(conn) != 0) {
        PR_Close(conn);
        continue;
      }
      Session* sn = session_create(conn, nullptr);
      if (!sn) {
        PR_Close(conn);
        continue;
      }
      sn->ssl = 1;
      Handle(sn);
      session_free(sn);
      PR_Close(conn);
    }
  }

  // Reads the request head, runs the plan, reads the body and answers
  // with the body.
  void Handle(Session* sn) {
    Plan plan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      plan = plan_;
    }
    std::string head;
    while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      int c = netbuf_getc(sn->inbuf);
      if (c < 0) return;
      head += static_cast<char>(c);
    }
    size_t length = 0;
    const size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);

    Seen seen;
    Request* rq = request_create();
    const size_t auth = head.find("Authorization: ");
    if (auth != std::string::npos) {
      const size_t end = head.find("\r\n", auth);
      pblock_nvinsert("authorization", head.substr(auth + 15, end - auth - 15).c_str(), rq->headers);
    }
    auth_get_sslid(nullptr, sn, rq);
    if (const char* id = pblock_findval("ssl-id", sn->client)) seen.ssl_id = id;
    if (plan.get_cert) {
      pblock* pb = pblock_create(2);
      pblock_nvinsert("dorequest", "1", pb);
      if (!plan.require.empty()) pblock_nvinsert("require", plan.require.c_str(), pb);
      seen.getcert = CA_getcert(pb, sn, rq);
      pblock_free(pb);
      if (const char* cert = pblock_findval("auth-cert", rq->vars)) seen.auth_cert = cert;
      if (seen.getcert == KS_PROCEED && !plan.userdb.empty()) {
        pblock* map = pblock_create(4);
        pblock_nvinsert("makefrombasic", "1", map);
        pblock_nvinsert("userdb", plan.userdb.c_str(), map);
        pblock_nvinsert("realm", "users", map);
        seen.cert2user = CA_cert2user(map, sn, rq);
        pblock_free(map);
      }
      seen.status = rq->status_num;
      if (const char* v = pblock_findval("auth-type", rq->vars)) seen.auth_type = v;
      if (const char* v = pblock_findval("auth-user", rq->vars)) seen.auth_user = v;
      if (const char* v = pblock_findval("www-authenticate", rq->srvhdrs)) seen.prompt = v;
    }
    while (seen.body.size() < length) {
      int c = netbuf_getc(sn->inbuf);
      if (c < 0) break;
      seen.body += static_cast<char>(c);
    }
    if (plan.logout) pcheck_ssl_logout(nullptr, sn, rq);
    request_free(rq);
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + seen.body;
    {
      // Recorded before the answer goes: a client that has it finds it.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
    }
    handled_.notify_all();
    PR_Send(sn->csd, answer.data(), static_cast<PRInt32>(answer.size()), 0, PR_SecondsToInterval(30));
  }

  TempDir root_;
  std::string config_;
  PRFileDesc* listener_ = nullptr;
  int port_ = 0;
  conf_global_vars_s saved_{};
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::mutex mu_;
  std::condition_variable handled_;  // a request was recorded in seen_
  Plan plan_;
  std::vector<Seen> seen_;
};

// The lines of `text` joined without their ends: Base64 compared apart
// from its line breaks.
std::string Unfolded(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

TEST_F(ClientCertOverHttps, SessionsResumeUntilTheLogout) {
  struct Row {
    const char* what;
    bool logout;
    const char* second_resumed;
  };
  const std::vector<Row> rows = {{"nothing logs out", false, "1"}, {"ssl-logout", true, "0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Plan plan;
    plan.logout = row.logout;
    SetPlan(plan);
    const size_t before = Requests().size();
    ks::testing::JavaRun run = Run({"--count", "2"});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    std::vector<std::string> status;
    for (const std::string& line : run.lines)
      if (line.rfind("protocol=", 0) == 0) status.push_back(line);
    ASSERT_EQ(status.size(), 2u) << run.output;
    EXPECT_EQ(ks::testing::ParseStatusLine(status[0])["protocol"], "SSL3");
    EXPECT_EQ(ks::testing::ParseStatusLine(status[1])["resumed"], row.second_resumed) << run.output;
    std::vector<Seen> seen = RequestsOnce(before + 2);
    ASSERT_EQ(seen.size(), before + 2);
    ASSERT_FALSE(seen[before].ssl_id.empty());
    if (row.logout) {
      EXPECT_NE(seen[before + 1].ssl_id, seen[before].ssl_id);
    } else {
      EXPECT_EQ(seen[before + 1].ssl_id, seen[before].ssl_id);
    }
  }
}

TEST_F(ClientCertOverHttps, SecondHandshakeBringsTheCertificateAndThePostBodyArrivesWhole) {
  const std::string der = ks::testing::ReadFile(pki_ + "/client.der");
  ASSERT_FALSE(der.empty());
  TempDir tmp;
  FILE* p = popen(("openssl base64 -in " + pki_ + "/client.der").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) expected.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  ASSERT_FALSE(expected.empty());

  Plan plan;
  plan.get_cert = true;
  SetPlan(plan);
  // No body, a small one, and one larger than a record's read so that
  // part of it comes while the second handshake runs.
  for (size_t size : {0u, 37u, 6000u}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    std::vector<std::string> extra;
    if (size > 0) {
      WriteText(tmp.File("body"), body);
      extra = {"--post-file", tmp.File("body")};
    }
    const size_t before = Requests().size();
    ks::testing::JavaRun run = Run(extra);
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("cert-request=1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("http-status=HTTP/1.0 200 OK"), std::string::npos) << run.output;
    std::vector<Seen> seen = RequestsOnce(before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen[before].getcert, KS_PROCEED);
    EXPECT_EQ(Unfolded(seen[before].auth_cert), Unfolded(expected));
    EXPECT_EQ(seen[before].body, body);
    EXPECT_NE(run.output.find("body-bytes=" + std::to_string(size) + "\n" + body), std::string::npos);
  }
}

TEST_F(ClientCertOverHttps, CertificateRegisteredFromBasicCredentialsThenMaps) {
  TempDir tmp;
  const std::string userdb = tmp.File("users.db");
  {
    KSErr_s err{};
    void* db = nullptr;
    ASSERT_EQ(ksadbOpen(&err, userdb.c_str(), KSADB_OPEN_CREATE, &db), 0);
    ASSERT_EQ(ksadbAddUser(&err, db, "alice", "wonder:land"), 0);
    // carol holds another certificate already.
    ASSERT_EQ(ksadbAddUser(&err, db, "carol", "pw"), 0);
    const std::string other = ks::testing::ReadFile(pki_ + "/otherhost.der");
    ASSERT_FALSE(other.empty());
    KsadbCert c{reinterpret_cast<const unsigned char*>(other.data()), static_cast<unsigned>(other.size())};
    ASSERT_EQ(ksadbPutUserByCert(&err, db, &c, "carol"), 0);
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  ASSERT_EQ(ereport_init(tmp.File("errors").c_str(), nullptr, nullptr, nullptr), nullptr);
  struct Row {
    const char* what;
    const char* require;  // get-client-cert's "require" ("" unset)
    bool cert;
    const char* basic;  // null: no credentials
    int getcert;
    int cert2user;
    int status;
    const char* user;  // auth-user ("" none)
    bool prompt;       // a Basic prompt for realm "users"
    const char* log;   // a line of the error log ("" none checked)
  };
  // In order: the rows share the user database.
  const std::vector<Row> rows = {
      {"no certificate", "", false, nullptr, KS_ABORTED, 0, 403, "", false, ""},
      {"no certificate, require 0", "0", false, nullptr, KS_NOACTION, 0, 0, "", false, ""},
      {"unregistered, no credentials", "", true, nullptr, KS_PROCEED, KS_ABORTED, 401, "", true, ""},
      {"unregistered, wrong password", "", true, "alice:wrong", KS_PROCEED, KS_ABORTED, 401, "", true,
       "invalid password for user (name: alice in database"},
      {"user with another certificate", "", true, "carol:pw", KS_PROCEED, KS_ABORTED, 403, "", false,
       "user already has a registered certificate (name: carol in database"},
      {"registered by Basic", "", true, "alice:wonder:land", KS_PROCEED, KS_PROCEED, 0, "alice", false,
       "registered client certificate for user alice in database"},
      {"maps without credentials", "", true, nullptr, KS_PROCEED, KS_PROCEED, 0, "alice", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Plan plan;
    plan.get_cert = true;
    plan.require = row.require;
    plan.userdb = userdb;
    SetPlan(plan);
    std::vector<std::string> args = {"client", "--connect", "127.0.0.1:" + std::to_string(port()), "--http-get",
                                     "/t"};
    if (row.cert) args.insert(args.end(), {"--cert", pki_ + "/client.pem", "--key", pki_ + "/client.key"});
    if (row.basic) args.insert(args.end(), {"--basic", row.basic});
    const size_t before = Requests().size();
    ks::testing::JavaRun run = ks::testing::RunJavaPeer(args);
    std::vector<Seen> seen = RequestsOnce(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << run.output << run.errors;
    const Seen& s = seen[before];
    EXPECT_EQ(s.getcert, row.getcert);
    EXPECT_EQ(s.cert2user, row.cert2user);
    EXPECT_EQ(s.status, row.status);
    EXPECT_EQ(s.auth_user, row.user);
    EXPECT_EQ(s.auth_type, *row.user ? "ssl" : "");
    if (row.prompt) {
      EXPECT_NE(s.prompt.find("realm=\"users\""), std::string::npos) << s.prompt;
    } else {
      EXPECT_EQ(s.prompt, "");
    }
    if (*row.log) {
      EXPECT_NE(ks::testing::ReadFile(tmp.File("errors")).find(row.log), std::string::npos);
    }
  }
  ereport_terminate();
}

}  // namespace
