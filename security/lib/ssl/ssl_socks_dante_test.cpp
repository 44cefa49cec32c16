// The SOCKS version 4 client against a real daemon (Dante's danted, started
// by the CTest fixture "danted" through tools/danted.sh): CONNECT carrying an
// HTTP exchange, a direct route that bypasses the daemon, and BIND with its
// two replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_socks.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace {

// The fixture daemon's connection data from $KS_TESTENV/danted/env.
std::map<std::string, std::string> DaemonEnv() {
  std::map<std::string, std::string> env;
  const char* base = std::getenv("KS_TESTENV");
  std::ifstream in(std::string(base != nullptr ? base : KS_BINARY_DIR "/testenv") + "/danted/env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

void LoadRouting(const std::string& text) {
  ks::testing::TempDir dir;
  dir.Write("socks.conf", std::vector<uint8_t>(text.begin(), text.end()));
  PRFileDesc* fp = PR_Open(dir.File("socks.conf").c_str(), PR_RDONLY, 0);
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(SSL_ReadSocksConfFile(fp), 0);
  PR_Close(fp);
}

// Lines of the daemon's log that mention the loopback port.
std::vector<std::string> LogLinesFor(const std::string& log, int port) {
  std::vector<std::string> lines;
  std::istringstream in(ks::testing::ReadFile(log));
  std::string line;
  const std::string needle = "127.0.0.1." + std::to_string(port);
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Waits (bounded) until the daemon's log mentions the port.
bool LogMentions(const std::string& log, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!LogLinesFor(log, port).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A one-request HTTP server on loopback.
class HttpServer {
 public:
  HttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[256];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof(buf), 0)) > 0) req.append(buf, n);
      request_ = req;
      const std::string body = "hello through the daemon";
      std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~HttpServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

class DanteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = DaemonEnv();
    ASSERT_FALSE(env_["KS_SOCKS_PORT"].empty()) << "the danted fixture did not run (tools/danted.sh start $KS_TESTENV/danted)";
    daemonPort_ = static_cast<PRUint16>(std::stoi(env_["KS_SOCKS_PORT"]));
  }
  void TearDown() override { ssl_SocksResetRouting(); }

  PRFileDesc* SocksSocket() {
    PRFileDesc* fd = PR_NewTCPSocket();
    if (fd == nullptr || SSL_ImportFD(nullptr, fd) != fd) return nullptr;
    // Plain SOCKS: the security option defaults to on for the table choice.
  if (SSL_Enable(fd, SSL_OPT_SECURITY, 0) != 0 || SSL_Enable(fd, SSL_OPT_SOCKS, 1) != 0) return nullptr;
    if (SSL_ConfigSockd(fd, htonl(INADDR_LOOPBACK), daemonPort_) != 0) return nullptr;
    return fd;
  }

  // Runs one HTTP exchange to a fresh server; returns its port.
  int HttpExchange(int expectDirect) {
    HttpServer server;
    PRFileDesc* fd = SocksSocket();
    EXPECT_NE(fd, nullptr);
    if (fd == nullptr) return server.port();
    PRNetAddr dest;
    std::memset(&dest, 0, sizeof(dest));
    PR_InitializeNetAddr(PR_IpAddrLoopback, static_cast<PRUint16>(server.port()), &dest);
    EXPECT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
    EXPECT_EQ(SSL_CheckDirectSock(fd), expectDirect);
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(PR_Send(fd, req.data(), static_cast<PRInt32>(req.size()), 0, PR_INTERVAL_NO_TIMEOUT),
              static_cast<PRInt32>(req.size()));
    std::string resp;
    char buf[256];
    PRInt32 n;
    while ((n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT)) > 0) resp.append(buf, n);
    EXPECT_EQ(n, 0) << PR_GetError();
    EXPECT_EQ(resp.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << resp;
    EXPECT_NE(resp.find("\r\n\r\nhello through the daemon"), std::string::npos) << resp;
    EXPECT_EQ(server.Request(), req);
    PR_Close(fd);
    return server.port();
  }

  std::map<std::string, std::string> env_;
  PRUint16 daemonPort_ = 0;
};

TEST_F(DanteTest, ConnectCarriesAnHttpExchangeAndIsLogged) {
  LoadRouting("sockd 127.0.0.0 255.0.0.0\n");
  int port = HttpExchange(0);
  EXPECT_TRUE(LogMentions(env_["KS_SOCKS_LOG"], port)) << "the daemon's log shows no connection to " << port;
}

TEST_F(DanteTest, DirectRouteBypassesTheDaemon) {
  // The route for this port is direct; the rest of loopback goes through.
  LoadRouting("direct 127.0.0.0 255.0.0.0\n");
  int port = HttpExchange(1);
  // The exchange is over, so a request through the daemon would be logged by
  // now; a control exchange through the daemon shows the log is written.
  LoadRouting("sockd 127.0.0.0 255.0.0.0\n");
  int control = HttpExchange(0);
  ASSERT_TRUE(LogMentions(env_["KS_SOCKS_LOG"], control));
  EXPECT_TRUE(LogLinesFor(env_["KS_SOCKS_LOG"], port).empty());
}

TEST_F(DanteTest, BindRelaysThePeerAfterTheSecondReply) {
  LoadRouting("sockd 127.0.0.0 255.0.0.0\n");
  PRFileDesc* fd = SocksSocket();
  ASSERT_NE(fd, nullptr);
  PRNetAddr from;
  std::memset(&from, 0, sizeof(from));
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &from);
  ASSERT_EQ(PR_Bind(fd, &from), PR_SUCCESS) << PR_GetError();
  EXPECT_EQ(SSL_CheckDirectSock(fd), 0);
  ASSERT_EQ(PR_Listen(fd, 1), PR_SUCCESS);
  PRNetAddr name;
  ASSERT_EQ(PR_GetSockName(fd, &name), PR_SUCCESS);
  EXPECT_EQ(name.inet.family, PR_AF_INET);
  EXPECT_EQ(name.inet.ip, htonl(INADDR_LOOPBACK));  // Dante's external address
  ASSERT_NE(name.inet.port, 0);
  EXPECT_NE(ntohs(name.inet.port), daemonPort_);

  // The peer connects to where the daemon listens and speaks first.
  int peer = ks::testing::ConnectLoopback(ntohs(name.inet.port), 10);
  ASSERT_GE(peer, 0);
  const std::string hello = "peer bytes";
  ASSERT_EQ(send(peer, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string got;
  char buf[64];
  while (got.size() < hello.size()) {
    PRInt32 n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT);
    ASSERT_GT(n, 0) << PR_GetError();
    got.append(buf, n);
  }
  EXPECT_EQ(got, hello);  // no reply bytes before the peer's
  ASSERT_EQ(PR_Send(fd, "back", 4, 0, PR_INTERVAL_NO_TIMEOUT), 4);
  std::string back;
  ssize_t n;
  while (back.size() < 4 && (n = recv(peer, buf, sizeof(buf), 0)) > 0) back.append(buf, n);
  EXPECT_EQ(back, "back");
  close(peer);
  PR_Close(fd);
}

}  // namespace
