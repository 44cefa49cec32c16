// The Java peer against itself: Java's SSL 3.0 server (which also takes the
// SSL 2.0-format first hello) and client over loopback, through the
// launcher, for several suites, with resumption, client certificates,
// renegotiation started by either side, an untrusted server, HTTPS requests
// (Basic credentials, a POST body, what a certificate request asked for)
// and the load modes' figures, the HTTPS one against a threaded server.
#include "tests/support/java_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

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

// One HTTPS answer as the client prints it: the request lines, then the
// status line, then the body of body-bytes bytes.
struct HttpAnswer {
  std::map<std::string, std::string> fields;  // cert-request, http-status, body-bytes
  std::vector<std::string> request_cas;
  std::map<std::string, std::string> status;
  std::string body;
};

HttpAnswer ParseHttp(const std::string& output) {
  HttpAnswer a;
  size_t pos = 0;
  while (pos < output.size()) {
    const size_t eol = output.find('\n', pos);
    const std::string line = output.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? output.size() : eol + 1;
    if (line.rfind("protocol=", 0) == 0) {
      a.status = ParseStatusLine(line);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "request-ca") {
      a.request_cas.push_back(value);
    } else {
      a.fields[key] = value;
    }
    if (key == "body-bytes") {
      a.body = output.substr(pos, std::stoul(value));
      pos += a.body.size() + 1;
    }
  }
  return a;
}

// GET with Basic credentials and POST with a binary body, against a server
// that asks for a certificate or does not: the client reports the answer,
// the suite, whether a certificate was asked for and the CA names listed.
TEST_F(JavaPeerTest, HttpsRequests) {
  TempDir files;
  const std::string page = "<html>served page</html>\n";
  static const char kPost[] = "name=value&binary=\0\x01\xff\r\n\r\nend";
  const std::string post(kPost, sizeof kPost - 1);
  files.Write("page.html", std::vector<uint8_t>(page.begin(), page.end()));
  files.Write("post.bin", std::vector<uint8_t>(post.begin(), post.end()));
  const struct {
    const char* what;
    std::vector<std::string> server, client;
    std::string body;
    const char* cert_request;
    std::vector<std::string> cas;
  } cases[] = {
      {"GET", {}, {"--http-get", "/index.html", "--basic", "admin:secret"}, page, "0", {}},
      {"POST", {}, {"--http-get", "/cgi", "--post-file", files.File("post.bin")}, post, "0", {}},
      {"certificate asked", {"--want-client-auth", "--ca", Pki("ca.pem")}, {"--http-get", "/"}, page, "1",
       {"CN=Test CA,O=Test PKI,C=US"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    std::vector<std::string> server_args = {"--serve-file", files.File("page.html"), "--count", "1"};
    server_args.insert(server_args.end(), c.server.begin(), c.server.end());
    auto server = Server(server_args, &port);
    ASSERT_NE(port, 0);
    std::vector<std::string> client_args = {"--suites", "0x0004"};
    client_args.insert(client_args.end(), c.client.begin(), c.client.end());
    JavaRun client = Client(port, client_args);
    EXPECT_EQ(client.status, 0) << client.output << client.errors;
    HttpAnswer a = ParseHttp(client.output);
    EXPECT_EQ(a.fields["http-status"], "HTTP/1.0 200 OK") << client.output;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.fields["cert-request"], c.cert_request);
    EXPECT_EQ(a.request_cas, c.cas);
    EXPECT_EQ(a.status["protocol"], "SSL3");
    EXPECT_EQ(a.status["suite"], "0x0004");
    auto lines = server->WaitForLines(1);
    ASSERT_FALSE(lines.empty()) << server->Output();
    EXPECT_EQ(lines[0].rfind(std::string("request=") + (c.body == post ? "POST " : "GET "), 0), 0u) << lines[0];
    if (std::string(c.what) == "GET") {
      EXPECT_EQ(server->WaitForLines(2).at(1), "basic-user=admin");
    }
  }
}

// The load modes print their figures: handshakes, full or resumed, over
// several connections at a time, and bytes through one connection.
TEST_F(JavaPeerTest, LoadModesPrintTheirFigures) {
  int port = 0;
  auto server = Server({}, &port);
  ASSERT_NE(port, 0);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--bench-handshakes", "12", "--concurrency", "3"},
        std::vector<std::string>{"--bench-handshakes", "12", "--concurrency", "3", "--resume"},
        std::vector<std::string>{"--bench-bytes", "1048576"}}) {
    JavaRun client = Client(port, mode);
    EXPECT_EQ(client.status, 0) << client.output << client.errors;
    ASSERT_EQ(client.lines.size(), 1u) << client.output;
    auto f = ParseStatusLine(client.lines[0]);
    EXPECT_EQ(f.count(mode[0] == "--bench-bytes" ? "bytes" : "handshakes"), 1u) << client.lines[0];
    EXPECT_EQ(f.count("rate"), 1u) << client.lines[0];
  }
  // 12 full handshakes, 12 of which all but the first resume, one transfer.
  auto lines = server->WaitForLines(25);
  ASSERT_EQ(lines.size(), 25u) << server->Output();
  int resumed = 0;
  for (const std::string& line : lines) resumed += ParseStatusLine(line)["resumed"] == "1";
  EXPECT_GE(resumed, 8) << "most of the second dozen resume";
  EXPECT_LE(resumed, 11);
}

// The HTTPS load mode against a server on several threads: every request
// answered whole, sessions resumed after each thread's first, one request
// line per connection on the server.
TEST_F(JavaPeerTest, HttpLoadModeOnAThreadedServer) {
  TempDir files;
  const std::string page = "<html>load page</html>\n";
  files.Write("page.html", std::vector<uint8_t>(page.begin(), page.end()));
  int port = 0;
  auto server = Server({"--serve-file", files.File("page.html"), "--threads", "4", "--no-delay"}, &port);
  ASSERT_NE(port, 0);
  JavaRun client = Client(port, {"--suites", "0x0004", "--bench-http", "/page.html", "--count", "10",
                                 "--concurrency", "4", "--resume", "--no-delay", "--basic", "admin:secret"});
  EXPECT_EQ(client.status, 0) << client.output << client.errors;
  ASSERT_EQ(client.lines.size(), 1u) << client.output;
  auto f = ParseStatusLine(client.lines[0]);
  EXPECT_EQ(f["requests"], "10") << client.lines[0];
  EXPECT_EQ(f["bytes"], std::to_string(10 * page.size())) << client.lines[0];
  EXPECT_GE(std::stoi(f["resumed"]), 6) << client.lines[0];
  EXPECT_EQ(f.count("rate"), 1u) << client.lines[0];
  // Each connection: its request line, the user, its status line.
  auto lines = server->WaitForLines(30);
  ASSERT_EQ(lines.size(), 30u) << server->Output();
  int requests = 0;
  for (const std::string& line : lines) requests += line == "request=GET /page.html HTTP/1.0";
  EXPECT_EQ(requests, 10) << server->Output();
}

}  // namespace
}  // namespace ks::testing
