// ks_sslpeer end to end: our client against our server as two processes
// over loopback, with the test PKI. Each side's status lines in SSL 2.0 and
// SSL 3.0, resumption of the second connection, client authentication, and
// the refusals a client reports with an error line and a failing exit
// status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/ssl_identity.h"

namespace ks::testing {
namespace {

const std::string kPeer = std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A server process started with --port 0: its port, then its other lines
// once it exits.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& args) {
    pipe_ = popen((kPeer + " server --port 0 " + args + " 2>&1").c_str(), "r");
    char line[256];
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr &&
        std::sscanf(line, "port=%d", &port_) != 1) {
      first_ = line;
    }
  }
  ~ServerProcess() { Finish(); }
  int port() const { return port_; }
  // Waits for the server to exit: its status and the lines after port=N.
  int Finish(std::vector<std::string>* lines = nullptr) {
    if (pipe_ == nullptr) return status_;
    std::string out = first_;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
    status_ = pclose(pipe_);
    pipe_ = nullptr;
    if (lines != nullptr) *lines = Lines(out);
    return status_;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int status_ = -1;
  std::string first_;
};

class SslPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
  }
  std::string Pki(const std::string& name) const { return ShellQuote(pki_ + "/" + name); }
  std::string ServerIdentity() const { return "--cert " + Pki("localhost.pem") + " --key " + Pki("localhost.key"); }
  int Client(int port, const std::string& args, std::vector<std::string>* lines) {
    int status = -1;
    *lines = Lines(RunCommand(kPeer + " client --connect 127.0.0.1:" + std::to_string(port) + " " + args, &status));
    return status;
  }
  std::string pki_;
};

TEST_F(SslPeerTest, EchoAndResumption) {
  struct Case {
    const char* name;
    std::string serverArgs, clientArgs;
    std::vector<std::string> clientLines, serverLines;
  };
  const std::string ssl2Des3 = "--protocols ssl2 --suites 0xff07";
  const std::string ssl2Export = "--protocols ssl2 --suites 0xff02";
  const Case cases[] = {
      {"triple DES, twice",
       ssl2Des3 + " --count 2 " + ServerIdentity(),
       ssl2Des3 + " --count 2 --bytes 40000 --url localhost --ca " + Pki("ca.pem"),
       {"protocol=SSL2 suite=0xff07 resumed=0 bytes=40000 echo=ok",
        "protocol=SSL2 suite=0xff07 resumed=1 bytes=40000 echo=ok"},
       {"protocol=SSL2 suite=0xff07 resumed=0 bytes=40000", "protocol=SSL2 suite=0xff07 resumed=1 bytes=40000"}},
      {"export RC4 with a client certificate",
       ssl2Export + " --count 1 --request-cert 1 --require-cert 1 --ca " + Pki("ca.pem") + " " + ServerIdentity(),
       ssl2Export + " --bytes 1 --ca " + Pki("ca.pem") + " --url localhost --cert " + Pki("client.pem") + " --key " +
           Pki("client.key"),
       {"protocol=SSL2 suite=0xff02 resumed=0 bytes=1 echo=ok"},
       {"protocol=SSL2 suite=0xff02 resumed=0 bytes=1"}},
      // Both protocols on: the SSL 2.0-format first hello leads into SSL
      // 3.0 and its most preferred suite.
      {"both protocols, twice",
       "--protocols ssl2,ssl3 --count 2 " + ServerIdentity(),
       "--protocols ssl2,ssl3 --count 2 --bytes 16384 --url localhost --ca " + Pki("ca.pem"),
       {"protocol=SSL3 suite=0x0004 resumed=0 bytes=16384 echo=ok",
        "protocol=SSL3 suite=0x0004 resumed=1 bytes=16384 echo=ok"},
       {"protocol=SSL3 suite=0x0004 resumed=0 bytes=16384", "protocol=SSL3 suite=0x0004 resumed=1 bytes=16384"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.serverArgs);
    ASSERT_GT(server.port(), 0);
    std::vector<std::string> clientLines, serverLines;
    EXPECT_EQ(Client(server.port(), c.clientArgs, &clientLines), 0);
    EXPECT_EQ(clientLines, c.clientLines);
    EXPECT_EQ(server.Finish(&serverLines), 0);
    EXPECT_EQ(serverLines, c.serverLines);
  }
}

// The client refuses a server it cannot trust or that is not the host it
// asked for; the exit status says so.
TEST_F(SslPeerTest, ClientRefusals) {
  struct Case {
    const char* name;
    std::string clientArgs;
    std::string error;  // the client's line
  };
  const Case cases[] = {
      {"an unknown issuer", "--url localhost", "error=-8179"},
      {"another host name", "--url otherhost.example --ca " + Pki("ca.pem"), "error=-12276"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server("--protocols ssl2 --count 1 " + ServerIdentity());
    ASSERT_GT(server.port(), 0);
    std::vector<std::string> clientLines, serverLines;
    EXPECT_NE(Client(server.port(), "--protocols ssl2 --bytes 10 " + c.clientArgs, &clientLines), 0);
    EXPECT_EQ(clientLines, std::vector<std::string>{c.error});
    EXPECT_NE(server.Finish(&serverLines), 0);
    ASSERT_EQ(serverLines.size(), 1u);
    EXPECT_EQ(serverLines[0].rfind("error=", 0), 0u) << serverLines[0];
  }
}

// The client's load modes against our server: one line of figures, every
// connection served. Without --resume 1 each handshake is a full one; with
// it every connection after the first of each thread resumes. The byte
// mode's length is not a multiple of its writes.
// The "name=value" fields of a line of figures, in order.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t space = line.find(' ', at);
    if (space == std::string::npos) space = line.size();
    const std::string field = line.substr(at, space - at);
    const size_t eq = field.find('=');
    out.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
    at = space + 1;
  }
  return out;
}

double Positive(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' ? v : -1;
}

TEST_F(SslPeerTest, LoadModes) {
  struct Case {
    const char* name;
    std::string serverArgs, clientArgs;
    std::string count;  // the first field's name and value: "handshakes=6"
    long minResumed, maxResumed;
    std::string serverLine;  // every line of the server
  };
  const std::string ssl3 = "--protocols ssl3 --suites 0x0004";
  const Case cases[] = {
      {"full handshakes", ssl3 + " --count 6", ssl3 + " --bench-handshakes 6 --concurrency 2 --resume 0",
       "handshakes=6", 0, 0, "protocol=SSL3 suite=0x0004 resumed=0 bytes=1"},
      {"resumed handshakes", ssl3 + " --count 6",
       ssl3 + " --bench-handshakes 6 --concurrency 2 --resume 1 --no-delay 1", "handshakes=6", 4, 5, ""},
      {"echo", "--protocols ssl3 --suites 0x000a --count 1",
       "--protocols ssl3 --suites 0x000a --bench-bytes 1000001", "bytes=1000001", -1, -1,
       "protocol=SSL3 suite=0x000a resumed=0 bytes=1000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.serverArgs + " " + ServerIdentity());
    ASSERT_GT(server.port(), 0);
    std::vector<std::string> clientLines, serverLines;
    EXPECT_EQ(Client(server.port(), c.clientArgs + " --url localhost --ca " + Pki("ca.pem"), &clientLines), 0);
    ASSERT_EQ(clientLines.size(), 1u);
    // "handshakes=N resumed=K seconds=S rate=R" or "bytes=N seconds=S rate=R".
    const auto fields = Fields(clientLines[0]);
    const bool handshakes = c.minResumed >= 0;
    ASSERT_EQ(fields.size(), handshakes ? 4u : 3u) << clientLines[0];
    EXPECT_EQ(fields[0].first + "=" + fields[0].second, c.count);
    EXPECT_EQ(fields[fields.size() - 2].first, "seconds");
    EXPECT_GT(Positive(fields[fields.size() - 2].second), 0) << clientLines[0];
    EXPECT_EQ(fields.back().first, "rate");
    EXPECT_GT(Positive(fields.back().second), 0) << clientLines[0];
    EXPECT_EQ(server.Finish(&serverLines), 0);
    if (c.minResumed < 0) {
      EXPECT_EQ(serverLines, std::vector<std::string>{c.serverLine});
      continue;
    }
    ASSERT_EQ(fields[1].first, "resumed");
    const long resumed = static_cast<long>(Positive(fields[1].second));
    EXPECT_GE(resumed, c.minResumed);
    EXPECT_LE(resumed, c.maxResumed);
    // The server saw the same: one line per connection, as many resumed.
    ASSERT_EQ(serverLines.size(), 6u);
    long serverResumed = 0;
    for (const std::string& line : serverLines) {
      if (!c.serverLine.empty()) {
        EXPECT_EQ(line, c.serverLine);
      }
      if (line.find(" resumed=1 ") != std::string::npos) ++serverResumed;
    }
    EXPECT_EQ(serverResumed, resumed);
  }
}

TEST_F(SslPeerTest, BadCommandLines) {
  const char* const cases[] = {
      "",
      "server",
      "server --port 0",
      "client",
      "client --connect nowhere",
      "client --connect 127.0.0.1:1 --protocols tls1",
      "client --connect 127.0.0.1:1 --suites 0xzz",
      "client --connect 127.0.0.1:1 --bogus 1",
      "client --connect 127.0.0.1:1 --cert only.pem",
      "client --connect 127.0.0.1:1 --socks localhost:1080",
      "client --connect 127.0.0.1:1 --socks 127.0.0.1",
      "client --connect 127.0.0.1:1 --socks 127.0.0.1:99999",
      "client --connect 127.0.0.1:1 --socks-file routes.conf",
      "server --port 0 --cert a.pem --key a.key --socks 127.0.0.1:1080",
      "client --connect 127.0.0.1:1 --bench-handshakes 0",
      "client --connect 127.0.0.1:1 --bench-handshakes 10 --concurrency 0",
      "client --connect 127.0.0.1:1 --bench-handshakes 10 --resume 2",
      "client --connect 127.0.0.1:1 --bench-handshakes 10 --bench-bytes 10",
      "client --connect 127.0.0.1:1 --bench-bytes 10 --socks 127.0.0.1:1080",
      "server --port 0 --cert a.pem --key a.key --bench-bytes 10",
      "client --connect 127.0.0.1:1 --bench-bytes 10 --no-delay 2",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    int status = -1;
    std::string out = RunCommand(kPeer + " " + args + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("usage: ks_sslpeer"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ks::testing
