// ks_sslpeer client through the fixture's SOCKS version 4 daemon (danted,
// tools/danted.sh): SSL 3.0 with our server (ks_sslpeer server) and with the
// Java 17 server, once routed through the daemon and once routed direct by a
// routing-file line for the server's port. The client's status line says
// whether the route bypassed the daemon (SSL_CheckDirectSock), and the
// daemon's log shows the connections it carried and none of the others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace ks::testing {
namespace {

const std::string kPeer = std::string(KS_BINARY_DIR) + "/tests/ssl/ks_sslpeer";

// The fixture daemon's connection data from $KS_TESTENV/danted/env.
std::map<std::string, std::string> DaemonEnv() {
  std::map<std::string, std::string> env;
  const char* base = std::getenv("KS_TESTENV");
  std::ifstream in(std::string(base != nullptr ? base : KS_BINARY_DIR "/testenv") + "/danted/env");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Lines of the daemon's log that mention the loopback port.
std::vector<std::string> LogLinesFor(const std::string& log, int port) {
  std::vector<std::string> found;
  const std::string needle = "127.0.0.1." + std::to_string(port);
  for (const std::string& line : Lines(ReadFile(log))) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Waits (bounded) until the daemon's log mentions the port: its children
// write the log on their own.
bool LogMentions(const std::string& log, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!LogLinesFor(log, port).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ks_sslpeer server --port 0 serving one connection: its port, then its
// lines once it exits. Stop() ends it when no client came.
class OurServer {
 public:
  explicit OurServer(std::vector<std::string> args) {
    args.insert(args.begin(), {kPeer, "server", "--port", "0", "--count", "1"});
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    if (pid_ > 0 && out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr &&
        std::sscanf(line, "port=%d", &port_) != 1) {
      text_ = line;
    }
  }
  ~OurServer() {
    Stop();
    Finish();
  }
  int port() const { return port_; }
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // Waits for the server to exit; its lines after port=N.
  std::vector<std::string> Finish() {
    if (out_ != nullptr) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text_.append(buf, n);
      std::fclose(out_);
      out_ = nullptr;
    }
    if (pid_ > 0) {
      int ws = 0;
      waitpid(pid_, &ws, 0);
      pid_ = -1;
    }
    return Lines(text_);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::string text_;
};

class SocksPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    env_ = DaemonEnv();
    ASSERT_FALSE(env_["KS_SOCKS_PORT"].empty())
        << "the danted fixture did not run (tools/danted.sh start $KS_TESTENV/danted)";
  }
  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }

  // Runs our client to the server's port through the daemon with the
  // routing file; its exit status and lines.
  int Client(int port, const std::string& routing, std::vector<std::string>* lines) {
    dir_.Write("socks.conf", std::vector<uint8_t>(routing.begin(), routing.end()));
    int status = -1;
    *lines = Lines(RunCommand(kPeer + " client --connect 127.0.0.1:" + std::to_string(port) +
                                  " --protocols ssl3 --bytes 20000 --url localhost --ca " + ShellQuote(Pki("ca.pem")) +
                                  " --socks 127.0.0.1:" + env_["KS_SOCKS_PORT"] + " --socks-file " +
                                  ShellQuote(dir_.File("socks.conf")),
                              &status));
    return status;
  }

  std::string pki_;
  std::map<std::string, std::string> env_;
  TempDir dir_;
};

TEST_F(SocksPeerTest, Ssl3ThroughTheDaemonOrDirect) {
  struct Case {
    const char* name;
    bool java;    // the Java 17 server, else ks_sslpeer server
    bool direct;  // the routing file sends the server's port direct
  };
  // The direct rows come first: once the rows through the daemon have
  // appeared in its log, a connection it had carried would have too.
  const Case cases[] = {
      {"our server, routed direct", false, true},
      {"Java server, routed direct", true, true},
      {"our server, through the daemon", false, false},
      {"Java server, through the daemon", true, false},
  };
  const bool haveJava = !SslPeerClasses().empty();
  const std::string& log = env_["KS_SOCKS_LOG"];
  std::vector<int> directPorts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.java && !haveJava) continue;
    const std::string identity[] = {"--cert", Pki("localhost.pem"), "--key", Pki("localhost.key")};
    std::unique_ptr<OurServer> ours;
    std::unique_ptr<JavaPeer> java;
    int port = 0;
    std::string error;
    if (c.java) {
      java = JavaPeer::Start({"server", "--port", "0", "--count", "1", identity[0], identity[1], identity[2],
                              identity[3]},
                             &error);
      ASSERT_NE(java, nullptr) << error;
      port = java->WaitForPort(&error);
    } else {
      ours = std::make_unique<OurServer>(
          std::vector<std::string>{"--protocols", "ssl3", identity[0], identity[1], identity[2], identity[3]});
      port = ours->port();
    }
    ASSERT_GT(port, 0) << error;
    // A port rule ahead of the loopback rule: only this server goes direct.
    const std::string routing =
        (c.direct ? "direct 127.0.0.0 255.0.0.0 eq " + std::to_string(port) + "\n" : std::string()) +
        "sockd 127.0.0.0 255.0.0.0\n";

    std::vector<std::string> lines;
    const int exitStatus = Client(port, routing, &lines);
    if (exitStatus != 0) {
      // The server still waits for its connection.
      if (ours != nullptr) ours->Stop();
      if (java != nullptr) java->Stop();
    }
    EXPECT_EQ(exitStatus, 0);
    ASSERT_EQ(lines.size(), 1u);
    auto status = ParseStatusLine(lines[0]);
    EXPECT_EQ(status["protocol"], "SSL3") << lines[0];
    EXPECT_EQ(status["bytes"], "20000") << lines[0];
    EXPECT_EQ(status["echo"], "ok") << lines[0];
    EXPECT_EQ(status["direct"], c.direct ? "1" : "0") << lines[0];

    const std::vector<std::string> served = c.java ? java->WaitForLines(1) : ours->Finish();
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(ParseStatusLine(served[0])["protocol"], "SSL3") << served[0];
    if (c.direct) {
      directPorts.push_back(port);
    } else {
      EXPECT_TRUE(LogMentions(log, port)) << "the daemon's log shows no connection to " << port;
    }
  }
  for (int port : directPorts) {
    EXPECT_EQ(LogLinesFor(log, port), std::vector<std::string>()) << "the daemon carried the direct route to " << port;
  }
  if (!haveJava) GTEST_SKIP() << "no Java 17 peer: only our server was tried";
}

}  // namespace
}  // namespace ks::testing
