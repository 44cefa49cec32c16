// The I/O hooks over loopback sockets (the SSL layer pushed but not turned
// on, so bytes pass as they are), the session they make, and the
// certificate-check strength.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/util/memory.h"

namespace {

// A loopback listener of the operating system.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  sockaddr_in Address() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int Accept() const { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int ConnectedSocket(const Listener& l, int* peer) {
  int s = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GT(s, 0);
  sockaddr_in a = l.Address();
  EXPECT_EQ(ldapssl_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  *peer = l.Accept();
  EXPECT_GE(*peer, 0);
  return s;
}

TEST(LdapSslSockets, NumbersAreTheHighestPlusOneAndComeBackWhenFreed) {
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(ldapssl_socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ldapssl_close(3), 0);
  int again = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(again, 3);
  // A lower number freed below the highest is not reused: the next one is
  // above the highest still listed.
  EXPECT_EQ(ldapssl_close(2), 0);
  int next = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(next, 4);
  for (int s : {1, 3, 4}) EXPECT_EQ(ldapssl_close(s), 0);
  // Closed numbers are unknown from then on.
  EXPECT_EQ(ldapssl_close(4), -1);
  EXPECT_EQ(ldapssl_get_errno(), EBADF);
  EXPECT_EQ(ldapssl_socket(AF_INET, SOCK_STREAM, 0), 1);
  EXPECT_EQ(ldapssl_close(1), 0);
}

TEST(LdapSslSockets, AnUnknownNumberIsABadDescriptorForEveryHook) {
  char buf[4] = {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(7, &set);
  timeval zero{0, 0};
  const std::vector<std::pair<const char*, std::function<int()>>> hooks = {
      {"read", [&] { return ldapssl_read(7, buf, sizeof buf); }},
      {"write", [&] { return ldapssl_write(7, buf, sizeof buf); }},
      {"connect", [&] { return ldapssl_connect(7, reinterpret_cast<sockaddr*>(&a), sizeof a); }},
      {"close", [&] { return ldapssl_close(7); }},
      {"sslenable", [&] { return sslenable(7); }},
      {"sslenable_clientauth", [&] { return sslenable_clientauth(7); }},
      {"select", [&] {
         // A listed socket makes the bound reach 7.
         for (int i = 0; i < 8; ++i) ldapssl_socket(AF_INET, SOCK_STREAM, 0);
         ldapssl_close(7);
         int rc = ldapssl_select(8, &set, nullptr, nullptr, &zero);
         for (int i = 1; i <= 8; ++i) ldapssl_close(i);
         return rc;
       }},
  };
  for (const auto& [name, call] : hooks) {
    SCOPED_TRACE(name);
    ldapssl_set_errno(0);
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(ldapssl_get_errno(), EBADF);
  }
  // A null address is refused before anything else.
  int s = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ldapssl_connect(s, nullptr, 16), -1);
  EXPECT_EQ(ldapssl_close(s), 0);
  EXPECT_EQ(ldapssl_ioctl(s, 0, nullptr), -1);
}

TEST(LdapSslSockets, ErrnoHooksGoThroughTheRuntime) {
  for (int e : {EAGAIN, EINPROGRESS, EINTR}) {
    ldapssl_set_errno(e);
    EXPECT_EQ(ldapssl_get_errno(), e);
    EXPECT_EQ(PR_GetError(), PR_UNKNOWN_ERROR);
  }
}

TEST(LdapSslSelect, EachBitIsKeptOnlyForItsOwnReadiness) {
  Listener l;
  int peer = -1;
  int s = ConnectedSocket(l, &peer);
  timeval zero{0, 0};
  struct Case {
    const char* what;
    bool send_first;  // the peer writes before the select
    bool ask_read, ask_write;
    int want_rc;
    bool want_read, want_write;
  };
  const Case cases[] = {
      {"write-ready, asked for reading", false, true, false, 0, false, false},
      {"write-ready, asked for both", false, true, true, 1, false, true},
      {"readable and writable, asked for both", true, true, true, 1, true, true},
      {"readable, asked for reading", false, true, false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.send_first) {
      ASSERT_EQ(write(peer, "hello", 5), 5);
    }
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    if (c.ask_read) {
      FD_SET(s, &r);
    }
    if (c.ask_write) {
      FD_SET(s, &w);
    }
    EXPECT_EQ(ldapssl_select(FD_SETSIZE, &r, &w, nullptr, &zero), c.want_rc);
    EXPECT_EQ(FD_ISSET(s, &r) != 0, c.want_read);
    EXPECT_EQ(FD_ISSET(s, &w) != 0, c.want_write);
  }
  // The bytes pass through the hooks both ways.
  char buf[16] = {};
  EXPECT_EQ(ldapssl_read(s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ldapssl_write(s, "back", 4), 4);
  char pbuf[8] = {};
  EXPECT_EQ(read(peer, pbuf, sizeof pbuf), 4);
  // A peer that hangs up makes the socket readable (the read then reports
  // the end).
  close(peer);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval tv{5, 0};
  EXPECT_EQ(ldapssl_select(FD_SETSIZE, &r, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(s, &r));
  EXPECT_EQ(ldapssl_read(s, buf, sizeof buf), 0);
  EXPECT_EQ(ldapssl_close(s), 0);
}

TEST(LdapSslSelect, SecondsAndMicrosecondsMakeTheTimeOut) {
  Listener l;
  int peer = -1;
  int s = ConnectedSocket(l, &peer);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval tv{1, 500000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldapssl_select(FD_SETSIZE, &r, nullptr, nullptr, &tv), 0);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Both parts count: neither the microseconds nor the seconds are lost.
  EXPECT_GE(waited.count(), 1400);
  EXPECT_LT(waited.count(), 10000);
  EXPECT_FALSE(FD_ISSET(s, &r));
  close(peer);
  EXPECT_EQ(ldapssl_close(s), 0);
}

// A connect hook that records the port and refuses, put in place of the
// library's own after ldapssl_init.
int g_seen_port = 0;
int RecordPort(int, const sockaddr*, int) {
  const LDAPConnectingInfo* info = ldap_get_connecting_info();
  g_seen_port = info ? info->lci_port : -1;
  ldapssl_set_errno(ECONNREFUSED);
  return -1;
}

TEST(LdapSslSession, InitInstallsTheHooksAndPortZeroMeans636) {
  LDAP* ld = ldapssl_init("localhost", 0, 1);
  ASSERT_NE(ld, nullptr);
  LDAPIOFunctions io{};
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io), 0);
  EXPECT_EQ(io.io_read, ldapssl_read);
  EXPECT_EQ(io.io_select, ldapssl_select);
  EXPECT_EQ(io.io_connect, ldapssl_connect);
  EXPECT_EQ(io.io_ssl_enable, sslenable);
  LDAPThreadFunctions th{};
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_THREAD_FN_PTRS, &th), 0);
  EXPECT_EQ(th.get_errno, ldapssl_get_errno);
  EXPECT_EQ(th.set_errno, ldapssl_set_errno);
  EXPECT_EQ(th.mutex_alloc, nullptr);
  int ssl = 0;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL, &ssl), 0);
  EXPECT_NE(ssl, 0);
  io.io_connect = RecordPort;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io), 0);
  EXPECT_NE(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(g_seen_port, 636);
  ldap_unbind(ld);

  // The opener of the administration utility layer makes secure sessions.
  LDAP* opened = ks::ssldap::OpenSecureLdap("localhost", 1636);
  ASSERT_NE(opened, nullptr);
  ssl = 0;
  ldap_get_option(opened, LDAP_OPT_SSL, &ssl);
  EXPECT_NE(ssl, 0);
  ldap_unbind(opened);

  // An impossible port: no session.
  EXPECT_EQ(ldapssl_init("localhost", 70000, 1), nullptr);
}

// A host that never answers: its accept queue is full, so the system drops
// further connection requests and a connect without a limit would wait for
// minutes.
TEST(LdapSslSession, ConnectKeepsToTheSessionTimeOut) {
  Listener l(0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = l.Address();
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
    pollfd p{f, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;  // this one is left waiting: the queue is full
  }
  LDAP* ld = ldapssl_init("localhost", l.port(), 0);
  ASSERT_NE(ld, nullptr);
  int ms = 1000;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms), 0);
  auto start = std::chrono::steady_clock::now();
  int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << rc;
  EXPECT_LT(waited.count(), 15000);
  ldap_unbind(ld);
  for (int f : fillers) close(f);
}

TEST(LdapSslStrength, OnlyZeroOneAndTwoAreTaken) {
  EXPECT_EQ(get_ssl_strength(), LDAPSSL_AUTH_CNCHECK);  // the default checks host names
  struct Case {
    int value;
    int want_rc;
    int want_strength;
  };
  const Case cases[] = {{1, 0, 1}, {5, LDAP_PARAM_ERROR, 1}, {0, 0, 0}, {-1, LDAP_PARAM_ERROR, 0}, {2, 0, 2},
                        {3, LDAP_PARAM_ERROR, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(set_ssl_strength(c.value), c.want_rc);
    EXPECT_EQ(get_ssl_strength(), c.want_strength);
  }
}

TEST(LdapSslClientAuth, RefusedWithoutTextsOrOverAForeignSslEnableSlot) {
  LDAP* ld = ldapssl_init("localhost", 0, 1);
  ASSERT_NE(ld, nullptr);
  char key[] = "key", pw[] = "secret", cert[] = "cert";
  struct Case {
    char *k, *p, *c;
  };
  for (const Case& c : {Case{nullptr, pw, cert}, Case{key, nullptr, cert}, Case{key, pw, nullptr}}) {
    EXPECT_EQ(ldapssl_enable_clientauth(ld, c.k, c.p, c.c), -1);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  }
  // Someone else's ssl-enable slot: refused, and the slot is left alone.
  LDAPIOFunctions io{};
  ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  io.io_ssl_enable = [](int) { return 0; };
  LDAP_IOF_SSL_ENABLE_CALLBACK foreign = io.io_ssl_enable;
  ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  EXPECT_EQ(ldapssl_enable_clientauth(ld, key, pw, cert), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  EXPECT_EQ(io.io_ssl_enable, foreign);
  ldap_unbind(ld);

  // The stored password is offered once, never on a retry.
  LDAPSSLClientAuthInfo info{key, pw, cert};
  char* first = get_keypassword(nullptr, PR_FALSE, &info);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "secret");
  EXPECT_NE(first, pw);
  PORT_Free(first);
  EXPECT_EQ(get_keypassword(nullptr, PR_TRUE, &info), nullptr);
  EXPECT_EQ(get_keypassword(nullptr, PR_FALSE, nullptr), nullptr);
}

}  // namespace
