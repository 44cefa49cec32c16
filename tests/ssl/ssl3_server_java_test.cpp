// Our SSL 3.0 server (ks_sslpeer server) against the Java 17 client over
// loopback: every suite both stacks have with either first hello, the suite
// choice each hello format gets, resumption (also across forked workers),
// client certificates on the first handshake and through a renegotiation
// the server starts, and the export suite with and without a step-down key.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"

namespace ks::testing {
namespace {

const std::string kPeer = std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer";

// Our server started with --port 0: its port, then its lines once it ends.
class OurServer {
 public:
  explicit OurServer(const std::string& args) {
    pipe_ = popen((kPeer + " server --port 0 " + args + " 2>&1").c_str(), "r");
    char line[512];
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr &&
        std::sscanf(line, "port=%d", &port_) != 1) {
      out_ = line;
    }
  }
  ~OurServer() { Finish(); }
  int port() const { return port_; }
  // Waits for the server to end (it serves --count connections): its exit
  // status; its lines in *lines.
  int Finish(std::vector<std::string>* lines = nullptr) {
    if (pipe_ != nullptr) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe_)) > 0) out_.append(buf, n);
      status_ = pclose(pipe_);
      pipe_ = nullptr;
    }
    if (lines != nullptr) {
      lines->clear();
      size_t at = 0;
      while (at < out_.size()) {
        size_t nl = out_.find('\n', at);
        if (nl == std::string::npos) nl = out_.size();
        lines->push_back(out_.substr(at, nl - at));
        at = nl + 1;
      }
    }
    return status_;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int status_ = -1;
  std::string out_;
};

class Ssl3ServerJavaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (SslPeerClasses(&error).empty()) GTEST_SKIP() << error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
  }
  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }
  std::string Identity(const std::string& id = "localhost") const {
    return "--cert " + ShellQuote(Pki(id + ".pem")) + " --key " + ShellQuote(Pki(id + ".key")) + " --ca " +
           ShellQuote(Pki("ca.pem"));
  }
  JavaRun Java(int port, std::vector<std::string> extra) {
    std::vector<std::string> args = {"client", "--connect", "localhost:" + std::to_string(port), "--ca",
                                     Pki("ca.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunJavaPeer(args);
  }
  std::vector<std::string> WithCert() const { return {"--cert", Pki("client.pem"), "--key", Pki("client.key")}; }

  std::string pki_;
};

const std::string kSsl3 = "SSLv3";
const std::string kV2Hello = "SSLv2Hello,SSLv3";

// Each suite with either first hello; data both ways, the echo checked by
// the Java client.
TEST_F(Ssl3ServerJavaTest, EverySuiteWithEitherHello) {
  const std::vector<std::string> suites = {"0x0001", "0x0003", "0x0004", "0x0009", "0x000a"};
  OurServer server("--count " + std::to_string(2 * suites.size()) + " " + Identity());
  ASSERT_NE(server.port(), 0);
  for (const std::string& suite : suites) {
    for (const std::string& protocols : {kSsl3, kV2Hello}) {
      SCOPED_TRACE(suite + " " + protocols);
      JavaRun run = Java(server.port(), {"--suites", suite, "--protocols", protocols, "--bytes", "70000"});
      ASSERT_EQ(run.status, 0) << run.output << run.errors;
      ASSERT_EQ(run.lines.size(), 1u) << run.output;
      auto f = ParseStatusLine(run.lines[0]);
      EXPECT_EQ(f["protocol"], "SSL3");
      EXPECT_EQ(f["suite"], suite);
      EXPECT_EQ(f["echo"], "ok");
    }
  }
  std::vector<std::string> lines;
  EXPECT_EQ(server.Finish(&lines), 0);
  EXPECT_EQ(lines.size(), 2 * suites.size());
}

// The client's order wins for an SSL 3.0 hello, the server's (0x0004 first)
// for the SSL 2.0 format; a second connection resumes.
TEST_F(Ssl3ServerJavaTest, SuiteChoiceAndResumption) {
  OurServer server("--count 3 " + Identity());
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string protocols, suite, count;
  } cases[] = {{kSsl3, "0x000a", "2"}, {kV2Hello, "0x0004", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocols);
    JavaRun run =
        Java(server.port(), {"--suites", "0x000a,0x0004", "--protocols", c.protocols, "--count", c.count, "--bytes",
                             "100"});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    ASSERT_EQ(run.lines.size(), static_cast<size_t>(std::stoi(c.count)));
    for (size_t i = 0; i < run.lines.size(); ++i) {
      auto f = ParseStatusLine(run.lines[i]);
      EXPECT_EQ(f["suite"], c.suite);
      EXPECT_EQ(f["resumed"], i == 0 ? "0" : "1");
    }
  }
  std::vector<std::string> lines;
  EXPECT_EQ(server.Finish(&lines), 0);
}

// Two forked workers serving one connection each: the second connection is
// served by the other worker and resumes the session the first stored.
TEST_F(Ssl3ServerJavaTest, ResumptionAcrossWorkers) {
  OurServer server("--workers 2 --count 1 " + Identity());
  ASSERT_NE(server.port(), 0);
  JavaRun run = Java(server.port(), {"--suites", "0x000a", "--count", "2", "--bytes", "100"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(ParseStatusLine(run.lines[1])["resumed"], "1");
  std::vector<std::string> lines;
  EXPECT_EQ(server.Finish(&lines), 0);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Ssl3ServerJavaTest, ClientCertificates) {
  struct Case {
    const char* name;
    std::string server;
    bool javaCert;
    bool ok;
  } cases[] = {
      {"required and given", "--request-cert 1 --require-cert 1", true, true},
      {"required, none", "--request-cert 1 --require-cert 1", false, false},
      {"required for the first handshake, none", "--request-cert 1 --require-cert 2", false, false},
      {"requested only, none", "--request-cert 1 --require-cert 0", false, true},
      {"requested only and given", "--request-cert 1 --require-cert 0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OurServer server("--count 1 --peer-name 1 " + c.server + " " + Identity());
    ASSERT_NE(server.port(), 0);
    std::vector<std::string> args = {"--suites", "0x000a", "--bytes", "100"};
    if (c.javaCert) {
      for (const std::string& a : WithCert()) args.push_back(a);
    }
    JavaRun run = Java(server.port(), args);
    EXPECT_EQ(run.status == 0, c.ok) << run.output << run.errors;
    std::vector<std::string> lines;
    EXPECT_EQ(server.Finish(&lines) == 0, c.ok);
    ASSERT_EQ(lines.size(), 1u);
    auto f = ParseStatusLine(lines[0]);
    if (c.ok) {
      EXPECT_EQ(f["peer"], c.javaCert ? "CN=Test Client, OU=Clients, O=Test PKI, C=US" : "");
    } else {
      EXPECT_EQ(f["error"], "-12285");
    }
  }
}

// As the administration server does: the certificate is asked for by a
// renegotiation on the live connection, and Java with its default settings
// answers it.
TEST_F(Ssl3ServerJavaTest, RedoHandshakeObtainsTheCertificate) {
  OurServer server("--count 1 --redo-cert 1 --peer-name 1 " + Identity());
  ASSERT_NE(server.port(), 0);
  std::vector<std::string> args = {"--suites", "0x000a", "--bytes", "300000"};
  for (const std::string& a : WithCert()) args.push_back(a);
  JavaRun run = Java(server.port(), args);
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  std::vector<std::string> lines;
  EXPECT_EQ(server.Finish(&lines), 0);
  ASSERT_EQ(lines.size(), 1u);
  auto f = ParseStatusLine(lines[0]);
  EXPECT_EQ(f["redo"], "ok");
  EXPECT_EQ(f["peer"], "CN=Test Client, OU=Clients, O=Test PKI, C=US");
}

// The export suite: a 1024-bit server key exchanges through its step-down
// key, a 512-bit one directly.
TEST_F(Ssl3ServerJavaTest, ExportSuiteWithEitherServerKey) {
  for (const char* id : {"localhost", "localhost512"}) {
    SCOPED_TRACE(id);
    OurServer server(std::string("--count 1 ") + Identity(id));
    ASSERT_NE(server.port(), 0);
    JavaRun run = Java(server.port(), {"--suites", "0x0003", "--bytes", "1000"});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(ParseStatusLine(run.lines.at(0))["suite"], "0x0003");
    EXPECT_EQ(server.Finish(), 0);
  }
}

}  // namespace
}  // namespace ks::testing
