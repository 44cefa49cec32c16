// The SOCKS version 4 client: the routing file reader and routing
// decisions, and the request and reply checks against a small fake daemon on
// loopback that answers one connection with chosen bytes.
#include "security/lib/ssl/ssl_socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/host.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "tests/support/temp_dir.h"

namespace {

PRUint32 Ip(const char* dotted) { return inet_addr(dotted); }

// Loads a routing file with the given text; returns what was printed on
// standard error.
std::string LoadRouting(const std::string& text) {
  ks::testing::TempDir dir;
  dir.Write("socks.conf", std::vector<uint8_t>(text.begin(), text.end()));
  PRFileDesc* fp = PR_Open(dir.File("socks.conf").c_str(), PR_RDONLY, 0);
  EXPECT_NE(fp, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SSL_ReadSocksConfFile(fp), 0);
  std::string err = testing::internal::GetCapturedStderr();
  PR_Close(fp);
  return err;
}

struct Route {
  const char* addr;
  PRUint16 port;
  int direct;
};

void ExpectRoutes(const std::vector<Route>& routes) {
  for (const Route& r : routes) {
    EXPECT_EQ(ssl_SocksChooseAddress(Ip(r.addr), r.port), r.direct) << r.addr << ":" << r.port;
  }
}

class RoutingTest : public ::testing::Test {
 protected:
  void TearDown() override { ssl_SocksResetRouting(); }
};

TEST_F(RoutingTest, FileCases) {
  struct Case {
    const char* name;
    std::string file;
    std::string messages;
    std::vector<Route> routes;
  };
  const std::string longLine = "direct 10.0.0.0 255.0.0.0 " + std::string(1000 - 26, 'x');
  const std::vector<Case> cases = {
      {"port 80 direct, the rest through the daemon",
       "direct 0.0.0.0 0.0.0.0 eq 80\n",
       "",
       {{"192.0.2.7", 80, 1}, {"192.0.2.7", 81, 0}, {"127.0.0.1", 443, 0}}},
      {"three words match any port",
       "direct 10.0.0.0 255.0.0.0\n",
       "",
       {{"10.1.2.3", 1, 1}, {"10.255.0.9", 65535, 1}, {"11.0.0.1", 80, 0}}},
      {"first match wins, comparison ops",
       "sockd 10.0.0.0 255.0.0.0 lt 1024\n"
       "direct 10.0.0.0 255.0.0.0 ge 1024\n"
       "direct 172.16.0.0 255.240.0.0 neq 25\n"
       "direct 192.168.0.0 255.255.0.0 le 100\n"
       "direct 192.168.0.0 255.255.0.0 gt 200\n",
       "",
       {{"10.0.0.1", 1023, 0}, {"10.0.0.1", 1024, 1}, {"172.31.1.1", 25, 0}, {"172.31.1.1", 26, 1},
        {"192.168.1.1", 100, 1}, {"192.168.1.1", 150, 0}, {"192.168.1.1", 201, 1}}},
      {"bad lines are reported with their number and skipped",
       "# comment only\n"
       "\n"
       "direct 10.0.0.0\n"
       "route 10.0.0.0 255.0.0.0\n"
       "direct 10.0.0.0 255.0.0.0 about 80\n"
       "direct 11.0.0.0 255.0.0.0\n",
       "socks file:3: bad config line\n"
       "socks file:4: bad command: \"route\"\n"
       "socks file:5: bad comparison op: \"about\"\n",
       {{"10.0.0.1", 80, 0}, {"11.0.0.1", 80, 1}}},
      {"'#' and ':' end a line",
       "direct 10.0.0.0 # 255.0.0.0\n"
       "direct 11.0.0.0 255.0.0.0:eq 80\n",
       "socks file:1: bad config line\n",
       {{"10.0.0.1", 80, 0}, {"11.0.0.1", 81, 1}}},
      {"a line over 1000 bytes continues as the next line",
       longLine + "direct 12.0.0.0 255.0.0.0\n",
       "",
       {{"10.0.0.1", 5, 1}, {"12.0.0.1", 5, 1}, {"13.0.0.1", 5, 0}}},
      {"last line without a newline",
       "direct 14.0.0.0 255.0.0.0",
       "",
       {{"14.0.0.1", 5, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadRouting(c.file), c.messages);
    ExpectRoutes(c.routes);
  }
}

TEST_F(RoutingTest, EmptyFileAndNoFileGiveTheDefaultList) {
  const PRUint32 ours = ssl_SocksOurHost();
  ASSERT_NE(ours, 0u) << "this host's name has no IPv4 address";
  const PRUint32 h = ntohl(ours);
  char neighbour[32];
  std::snprintf(neighbour, sizeof(neighbour), "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff,
                (h & 0xff) == 7 ? 8u : 7u);
  char otherNet[32];
  std::snprintf(otherNet, sizeof(otherNet), "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, ((h >> 8) + 1) & 0xff, 7u);
  const std::vector<Route> defaults = {{"127.0.0.1", 80, 1}, {neighbour, 443, 1}, {otherNet, 443, 0}};
  for (const char* text : {"", "\n# nothing here\n", "nonsense\n"}) {
    SCOPED_TRACE(text);
    LoadRouting(text);
    ExpectRoutes(defaults);
  }
  ASSERT_EQ(SSL_ReadSocksConfFile(nullptr), 0);
  ExpectRoutes(defaults);
  // And the list built on first use.
  ssl_SocksResetRouting();
  ExpectRoutes(defaults);
  // Only 127.0.0.1 itself is direct, unless this host's class-C network holds more.
  if ((h >> 8) != 0x7f0000u) ExpectRoutes({{"127.0.0.2", 80, 0}});
}

// --- A fake daemon --------------------------------------------------------------------------

// Listens on a loopback port; Serve answers one connection: reads the
// request (8 bytes and a NUL-ended user name), writes `reply` and, when
// second is not empty, `second` as well, then closes.
class FakeDaemon {
 public:
  FakeDaemon() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeDaemon() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  PRUint16 port() const { return port_; }

  void Serve(std::string reply, std::string second = "") {
    thread_ = std::thread([this, reply, second] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char ch;
      while (recv(c, &ch, 1, 0) == 1) {
        req.push_back(ch);
        if (req.size() > 8 && ch == '\0') break;
      }
      request_ = req;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!second.empty()) send(c, second.data(), second.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  // The request once the connection was served.
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  PRUint16 port_ = 0;
  std::thread thread_;
  std::string request_;
};

std::string Reply(int code, PRUint16 port = 0, const char* addr = "0.0.0.0") {
  std::string r(8, '\0');
  r[1] = static_cast<char>(code);
  PRUint16 p = htons(port);
  PRUint32 a = inet_addr(addr);
  std::memcpy(&r[2], &p, 2);
  std::memcpy(&r[4], &a, 4);
  return r;
}

std::string UserName() {
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

PRNetAddr Loopback(PRUint16 port) {
  PRNetAddr a;
  std::memset(&a, 0, sizeof(a));
  PR_InitializeNetAddr(PR_IpAddrLoopback, port, &a);
  return a;
}

// An SSL socket with the SOCKS option naming the fake daemon.
PRFileDesc* SocksSocket(PRUint16 daemonPort) {
  PRFileDesc* fd = PR_NewTCPSocket();
  if (fd == nullptr || SSL_ImportFD(nullptr, fd) != fd) return nullptr;
  // Plain SOCKS: the security option defaults to on for the table choice.
  if (SSL_Enable(fd, SSL_OPT_SECURITY, 0) != 0 || SSL_Enable(fd, SSL_OPT_SOCKS, 1) != 0) return nullptr;
  if (SSL_ConfigSockd(fd, htonl(INADDR_LOOPBACK), daemonPort) != 0) return nullptr;
  return fd;
}

class SocksClientTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadRouting("sockd 127.0.0.0 255.0.0.0\n"); }
  void TearDown() override { ssl_SocksResetRouting(); }
};

TEST_F(SocksClientTest, ConnectSendsTheRequestAndAGrantLetsDataThrough) {
  FakeDaemon daemon;
  daemon.Serve(Reply(90, 4321, "127.0.0.9") + "hello");
  PRFileDesc* fd = SocksSocket(daemon.port());
  ASSERT_NE(fd, nullptr);
  PRNetAddr dest = Loopback(4321);
  dest.inet.ip = Ip("127.0.0.9");
  ASSERT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
  EXPECT_EQ(SSL_CheckDirectSock(fd), 0);
  std::string got;
  char buf[64];
  PRInt32 n;
  while ((n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT)) > 0) got.append(buf, n);
  EXPECT_EQ(n, 0) << PR_GetError();
  EXPECT_EQ(got, "hello");  // the reply itself never reaches the reader
  std::string expected("\x04\x01\x10\xe1\x7f\x00\x00\x09", 8);
  expected += UserName();
  expected.push_back('\0');
  EXPECT_EQ(daemon.Request(), expected);
  PR_Close(fd);
}

TEST_F(SocksClientTest, RefusalsAndShortRepliesFailTheFirstRead) {
  struct Case {
    std::string reply;
    PRErrorCode error;
  };
  const std::vector<Case> cases = {
      {Reply(91) + "data", PR_CONNECT_REFUSED_ERROR}, {Reply(92) + "data", PR_CONNECT_REFUSED_ERROR},
      {Reply(93) + "data", PR_CONNECT_REFUSED_ERROR}, {Reply(0) + "data", PR_CONNECT_REFUSED_ERROR},
      {Reply(200) + "data", PR_CONNECT_REFUSED_ERROR}, {Reply(90).substr(0, 5), PR_END_OF_FILE_ERROR},
      {std::string(), PR_END_OF_FILE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    FakeDaemon daemon;
    daemon.Serve(c.reply.empty() ? std::string() : c.reply);
    PRFileDesc* fd = SocksSocket(daemon.port());
    ASSERT_NE(fd, nullptr);
    PRNetAddr dest = Loopback(80);
    ASSERT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
    char buf[16];
    EXPECT_EQ(PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT), -1);
    EXPECT_EQ(PR_GetError(), c.error);
    if (c.error == PR_CONNECT_REFUSED_ERROR) {
      // A refused connection stays refused: the daemon's bytes never show.
      EXPECT_EQ(PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT), -1);
      EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
      EXPECT_EQ(PR_Send(fd, "x", 1, 0, PR_INTERVAL_NO_TIMEOUT), -1);
      EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
    }
    PR_Close(fd);
  }
}

TEST_F(SocksClientTest, BindTakesTheFirstReplyAndConsumesTheSecond) {
  struct Case {
    const char* replyAddr;  // address of the first reply
    int secondCode;
    const char* wantAddr;  // what getsockname gives
  };
  for (const Case& c : {Case{"0.0.0.0", 90, "127.0.0.1"}, Case{"127.0.0.5", 90, "127.0.0.5"},
                        Case{"0.0.0.0", 91, "127.0.0.1"}}) {
    SCOPED_TRACE(c.replyAddr);
    FakeDaemon daemon;
    daemon.Serve(Reply(90, 5555, c.replyAddr), Reply(c.secondCode, 6000, "127.0.0.3") + "peer bytes");
    PRFileDesc* fd = SocksSocket(daemon.port());
    ASSERT_NE(fd, nullptr);
    PRNetAddr expectFrom = Loopback(7777);
    ASSERT_EQ(PR_Bind(fd, &expectFrom), PR_SUCCESS);
    EXPECT_EQ(PR_Listen(fd, 1), PR_SUCCESS);
    PRNetAddr name;
    ASSERT_EQ(PR_GetSockName(fd, &name), PR_SUCCESS);
    EXPECT_EQ(name.inet.family, PR_AF_INET);
    EXPECT_EQ(ntohs(name.inet.port), 5555);
    EXPECT_EQ(name.inet.ip, Ip(c.wantAddr));
    char buf[64];
    if (c.secondCode == 90) {
      std::string got;
      PRInt32 n;
      while ((n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT)) > 0) got.append(buf, n);
      EXPECT_EQ(got, "peer bytes");
    } else {
      EXPECT_EQ(PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT), -1);
      EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
    }
    std::string expected("\x04\x02\x1e\x61\x7f\x00\x00\x01", 8);
    expected += UserName();
    expected.push_back('\0');
    EXPECT_EQ(daemon.Request(), expected);
    PR_Close(fd);
  }
}

TEST_F(SocksClientTest, RefusedBindFails) {
  FakeDaemon daemon;
  daemon.Serve(Reply(91));
  PRFileDesc* fd = SocksSocket(daemon.port());
  ASSERT_NE(fd, nullptr);
  PRNetAddr any = Loopback(0);
  EXPECT_EQ(PR_Bind(fd, &any), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
  PR_Close(fd);
}

TEST_F(SocksClientTest, DirectRouteBypassesTheDaemon) {
  LoadRouting("direct 127.0.0.0 255.0.0.0\n");
  // A plain loopback listener stands for the destination.
  FakeDaemon destination;
  destination.Serve("direct bytes");
  PRFileDesc* fd = SocksSocket(1);  // a daemon port nothing listens on
  ASSERT_NE(fd, nullptr);
  PRNetAddr dest = Loopback(destination.port());
  ASSERT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
  EXPECT_EQ(SSL_CheckDirectSock(fd), 1);
  std::string hello = "GET / HTTP/1.0\r\n";
  hello.push_back('\0');
  ASSERT_EQ(PR_Send(fd, hello.data(), static_cast<PRInt32>(hello.size()), 0, PR_INTERVAL_NO_TIMEOUT),
            static_cast<PRInt32>(hello.size()));
  std::string got;
  char buf[64];
  PRInt32 n;
  while ((n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "direct bytes");
  // The destination saw our bytes, not a SOCKS request.
  EXPECT_EQ(destination.Request().substr(0, 3), "GET");
  PR_Close(fd);
}

TEST_F(SocksClientTest, CallsWithoutTheLayerOrADaemonFail) {
  PRFileDesc* plain = PR_NewTCPSocket();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(SSL_ConfigSockd(plain, htonl(INADDR_LOOPBACK), 1080), -1);
  EXPECT_EQ(SSL_CheckDirectSock(plain), -1);
  ASSERT_EQ(SSL_ImportFD(nullptr, plain), plain);
  EXPECT_EQ(SSL_CheckDirectSock(plain), -1);  // no SOCKS state yet
  ASSERT_EQ(SSL_Enable(plain, SSL_OPT_SECURITY, 0), 0);
  ASSERT_EQ(SSL_Enable(plain, SSL_OPT_SOCKS, 1), 0);
  PRNetAddr dest = Loopback(80);
  EXPECT_EQ(PR_Connect(plain, &dest, PR_INTERVAL_NO_TIMEOUT), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);  // no daemon named
  PR_Close(plain);
}

}  // namespace

namespace {

// With security on as well, the daemon's reply is checked before the SSL
// handshake runs: a refusal ends the connection with -5981 and no handshake
// starts, a grant hands over to the handshake's first step.
TEST_F(SocksClientTest, SecureTableChecksTheReplyBeforeTheHandshake) {
  struct Case {
    int code;
    bool handshakeStarts;
  };
  for (const Case& c : {Case{91, false}, Case{90, true}}) {
    SCOPED_TRACE(c.code);
    FakeDaemon daemon;
    daemon.Serve(Reply(c.code));
    PRFileDesc* fd = PR_NewTCPSocket();
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(SSL_ImportFD(nullptr, fd), fd);
    ASSERT_EQ(SSL_Enable(fd, SSL_OPT_SOCKS, 1), 0);
    ASSERT_EQ(SSL_Enable(fd, SSL_OPT_SECURITY, 1), 0);
    ASSERT_EQ(SSL_ConfigSockd(fd, htonl(INADDR_LOOPBACK), daemon.port()), 0);
    sslSocket* ss = ssl_FindSocket(fd);
    ASSERT_EQ(ss->ops, &ssl_secure_socks_ops);
    PRNetAddr dest = Loopback(443);
    ASSERT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
    EXPECT_TRUE(ssl_SocksPending(ss));
    sslHandshakeFunc first = ss->securityHandshake;
    EXPECT_NE(first, nullptr);
    char buf[8];
    EXPECT_EQ(PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT), -1);
    if (c.handshakeStarts) {
      EXPECT_FALSE(ssl_SocksPending(ss));
      EXPECT_NE(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
      EXPECT_EQ(ss->securityHandshake, nullptr);  // taken by the driver
    } else {
      EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
      EXPECT_EQ(ss->securityHandshake, first);  // never started
    }
    daemon.Request();
    PR_Close(fd);
  }
}

}  // namespace

namespace {

// A reply that arrives in pieces: a read that would block keeps the part
// already received and the step armed; poll asks the lower socket for read
// while the reply is awaited; the next read finishes the reply and returns
// only the data behind it.
TEST_F(SocksClientTest, ReplyInPiecesAcrossWouldBlock) {
  // A daemon driven step by step from this thread.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

  PRFileDesc* fd = SocksSocket(ntohs(a.sin_port));
  ASSERT_NE(fd, nullptr);
  PRNetAddr dest = Loopback(80);
  ASSERT_EQ(PR_Connect(fd, &dest, PR_INTERVAL_NO_TIMEOUT), PR_SUCCESS);
  int daemon = accept(lfd, nullptr, nullptr);
  ASSERT_GE(daemon, 0);
  // Writing waits for the daemon's answer: with nothing received yet, poll
  // for write is not ready.
  PRPollDesc pd{fd, PR_POLL_WRITE, 0};
  EXPECT_EQ(PR_Poll(&pd, 1, PR_INTERVAL_NO_WAIT), 0);

  const std::string reply = Reply(90);
  ASSERT_EQ(send(daemon, reply.data(), 3, 0), 3);
  pd = PRPollDesc{fd, PR_POLL_READ, 0};
  ASSERT_EQ(PR_Poll(&pd, 1, PR_SecondsToInterval(10)), 1);
  char buf[16];
  // A read that cannot wait fails and keeps the three bytes received.
  EXPECT_EQ(PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_WAIT), -1);
  EXPECT_TRUE(PR_GetError() == PR_WOULD_BLOCK_ERROR || PR_GetError() == PR_IO_TIMEOUT_ERROR) << PR_GetError();
  EXPECT_TRUE(ssl_SocksPending(ssl_FindSocket(fd)));
  EXPECT_EQ(ssl_FindSocket(fd)->socks->replyLen, 3u);

  const std::string rest = reply.substr(3) + "data";
  ASSERT_EQ(send(daemon, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string got;
  while (got.size() < 4) {
    PRInt32 n = PR_Recv(fd, buf, sizeof(buf), 0, PR_INTERVAL_NO_TIMEOUT);
    ASSERT_GT(n, 0) << PR_GetError();
    got.append(buf, n);
  }
  EXPECT_EQ(got, "data");
  EXPECT_FALSE(ssl_SocksPending(ssl_FindSocket(fd)));
  close(daemon);
  close(lfd);
  PR_Close(fd);
}

}  // namespace
