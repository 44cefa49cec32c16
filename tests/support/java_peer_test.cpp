// The Java peer against itself: Java's SSL 3.0 server (which also takes the
// SSL 2.0-format first hello) and client over loopback, through the
// launcher, for several suites, with resumption, client certificates,
// renegotiation started by either side, and an untrusted server.
#include "tests/support/java_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ssl_identity.h"

namespace ks::testing {
namespace {

class JavaPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (SslPeerClasses(&error).empty()) GTEST_SKIP() << error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
  }

  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }

  // A Java server with the "localhost" identity and the extra options; its
  // port in *port.
  std::unique_ptr<JavaPeer> Server(std::vector<std::string> extra, int* port, const std::string& id = "localhost") {
    std::vector<std::string> args = {"server", "--port", "0", "--cert", Pki(id + ".pem"), "--key", Pki(id + ".key")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto server = JavaPeer::Start(args, &error);
    EXPECT_NE(server, nullptr) << error;
    if (server == nullptr) return nullptr;
    *port = server->WaitForPort(&error);
    EXPECT_NE(*port, 0) << error;
    return server;
  }

  JavaRun Client(int port, std::vector<std::string> extra) {
    std::vector<std::string> args = {"client", "--connect", "localhost:" + std::to_string(port), "--ca", Pki("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunJavaPeer(args);
  }

  std::string pki_;
};

TEST(StatusLineTest, FieldsAndAPeerNameWithBlanks) {
  auto f = ParseStatusLine("protocol=SSL3 suite=0x0004 resumed=1 bytes=16384 echo=ok peer=CN=Test Client,O=Test PKI");
  EXPECT_EQ(f["protocol"], "SSL3");
  EXPECT_EQ(f["suite"], "0x0004");
  EXPECT_EQ(f["resumed"], "1");
  EXPECT_EQ(f["bytes"], "16384");
  EXPECT_EQ(f["echo"], "ok");
  EXPECT_EQ(f["peer"], "CN=Test Client,O=Test PKI");
  EXPECT_EQ(ParseStatusLine("error=SSLHandshakeException: no cipher suites")["error"],
            "SSLHandshakeException: no cipher suites");
}

// Each suite, on a server that takes the SSL 2.0-format hello: SSL 3.0 is
// negotiated, 16 KiB come back intact, and the second connection resumes
// the first one's session on both sides.
TEST_F(JavaPeerTest, SuitesNegotiateAndResume) {
  for (const char* suite : {"0x0004", "0x000a", "0x0003", "0x0001", "0x0009"}) {
    SCOPED_TRACE(suite);
    int port = 0;
    auto server = Server({"--protocols", "SSLv2Hello,SSLv3", "--suites", suite, "--count", "2"}, &port);
    ASSERT_NE(port, 0);
    JavaRun client = Client(port, {"--suites", suite, "--bytes", "16384", "--count", "2"});
    EXPECT_EQ(client.status, 0) << client.output << client.errors;
    ASSERT_EQ(client.lines.size(), 2u) << client.output;
    auto server_lines = server->WaitForLines(2);
    ASSERT_EQ(server_lines.size(), 2u) << server->Output();
    for (int i = 0; i < 2; ++i) {
      auto c = ParseStatusLine(client.lines[i]);
      auto s = ParseStatusLine(server_lines[i]);
      EXPECT_EQ(c["protocol"], "SSL3") << client.lines[i];
      EXPECT_EQ(c["suite"], suite) << client.lines[i];
      EXPECT_EQ(c["echo"], "ok") << client.lines[i];
      EXPECT_EQ(c["resumed"], i == 0 ? "0" : "1") << client.lines[i];
      EXPECT_EQ(s["suite"], suite) << server_lines[i];
      EXPECT_EQ(s["resumed"], i == 0 ? "0" : "1") << server_lines[i];
      EXPECT_EQ(s["bytes"], "16384") << server_lines[i];
    }
    EXPECT_EQ(server->Wait(), 0);
  }
}

// Client certificates: required and sent (the server names the subject),
// required and missing (both sides fail), wanted and missing (it goes on).
TEST_F(JavaPeerTest, ClientCertificates) {
  const std::vector<std::string> with_cert = {"--cert", Pki("client.pem"), "--key", Pki("client.key")};
  const struct {
    const char* what;
    const char* server_option;
    bool client_cert;
    bool completes;
  } cases[] = {
      {"required and sent", "--need-client-auth", true, true},
      {"required and missing", "--need-client-auth", false, false},
      {"wanted and missing", "--want-client-auth", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    auto server = Server({c.server_option, "--ca", Pki("ca.pem"), "--count", "1"}, &port);
    ASSERT_NE(port, 0);
    std::vector<std::string> extra = {"--bytes", "100"};
    if (c.client_cert) extra.insert(extra.end(), with_cert.begin(), with_cert.end());
    JavaRun client = Client(port, extra);
    auto lines = server->WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u) << server->Output();
    auto s = ParseStatusLine(lines[0]);
    if (c.completes) {
      EXPECT_EQ(client.status, 0) << client.output;
      EXPECT_EQ(s["bytes"], "100") << lines[0];
      EXPECT_EQ(s.count("peer"), c.client_cert ? 1u : 0u) << lines[0];
      if (c.client_cert) {
        EXPECT_EQ(s["peer"], "CN=Test Client,OU=Clients,O=Test PKI,C=US");
      }
    } else {
      EXPECT_NE(client.status, 0) << client.output;
      EXPECT_EQ(s.count("error"), 1u) << lines[0];
    }
  }
}

// A new handshake in the middle of the data, asked for by the server
// (HelloRequest) or started by the client: both sides count it, and the
// data before and after it comes back intact.
TEST_F(JavaPeerTest, RenegotiationStartedByEitherSide) {
  for (bool server_starts : {true, false}) {
    SCOPED_TRACE(server_starts ? "server starts" : "client starts");
    int port = 0;
    std::vector<std::string> server_args = {"--count", "1"};
    std::vector<std::string> client_args = {"--bytes", "50000"};
    (server_starts ? server_args : client_args).push_back("--renegotiate");
    auto server = Server(server_args, &port);
    ASSERT_NE(port, 0);
    JavaRun client = Client(port, client_args);
    EXPECT_EQ(client.status, 0) << client.output << client.errors;
    ASSERT_EQ(client.lines.size(), 1u) << client.output;
    auto c = ParseStatusLine(client.lines[0]);
    EXPECT_EQ(c["echo"], "ok");
    auto lines = server->WaitForLines(1);
    ASSERT_EQ(lines.size(), 1u) << server->Output();
    auto s = ParseStatusLine(lines[0]);
    EXPECT_EQ(s["bytes"], "50000");
    EXPECT_EQ((server_starts ? s : c)["renegotiated"], "1") << lines[0] << " / " << client.lines[0];
  }
}

// A client that trusts only the test CA refuses a server whose chain ends
// at another CA, and says so.
TEST_F(JavaPeerTest, AnUntrustedServerIsRefused) {
  int port = 0;
  auto server = Server({"--count", "1"}, &port, "untrusted");
  ASSERT_NE(port, 0);
  JavaRun client = Client(port, {"--bytes", "10"});
  EXPECT_EQ(client.status, 1);
  ASSERT_EQ(client.lines.size(), 1u) << client.output;
  EXPECT_NE(client.lines[0].find("error="), std::string::npos) << client.lines[0];
}

}  // namespace
}  // namespace ks::testing
