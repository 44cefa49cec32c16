// What the library tells its I/O hooks about the connection being made
// (ldap_get_connecting_info), and the connect hook in asynchronous mode,
// against the fixture slapd. The hooks here are plain sockets that record
// what they were told.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// One hook call as it saw ldap_get_connecting_info().
struct Seen {
  std::string hook;
  bool published = false;
  std::string host;  // "(none)" for a null name
  int port = 0;
  int timeout_ms = 0;
};

std::vector<Seen> g_seen;
bool g_io_saw_info = false;  // read, write or select saw a record
int g_real[32];
int g_connect_results[2];  // [0] connected at once, [1] in progress

void Record(const char* hook) {
  const LDAPConnectingInfo* info = ldap_get_connecting_info();
  Seen s;
  s.hook = hook;
  if (info) {
    s.published = true;
    s.host = info->lci_host ? info->lci_host : "(none)";
    s.port = info->lci_port;
    s.timeout_ms = info->lci_connect_timeout_ms;
  }
  g_seen.push_back(s);
}

int Real(int fd) { return fd > 0 && fd < 32 ? g_real[fd] : -1; }

int Socket(int domain, int type, int protocol) {
  Record("socket");
  for (int i = 1; i < 32; ++i) {
    if (g_real[i] < 0) {
      g_real[i] = socket(domain, type, protocol);
      return g_real[i] < 0 ? -1 : i;
    }
  }
  return -1;
}
int Ioctl(int fd, unsigned long request, void* arg) { return ioctl(Real(fd), request, arg); }
int Connect(int fd, const sockaddr* sa, int len) {
  Record("connect");
  int rc = connect(Real(fd), sa, static_cast<socklen_t>(len));
  if (rc == 0) ++g_connect_results[0];
  if (rc < 0 && errno == EINPROGRESS) ++g_connect_results[1];
  return rc;
}
int SslEnable(int) {
  Record("ssl-enable");
  return 0;  // no layer: the "secure" connection stays plain for the test
}
int Read(int fd, void* buf, int len) {
  g_io_saw_info = g_io_saw_info || ldap_get_connecting_info() != nullptr;
  return static_cast<int>(read(Real(fd), buf, static_cast<size_t>(len)));
}
int Write(int fd, const void* buf, int len) {
  g_io_saw_info = g_io_saw_info || ldap_get_connecting_info() != nullptr;
  return static_cast<int>(write(Real(fd), buf, static_cast<size_t>(len)));
}
int Close(int fd) {
  int rc = close(Real(fd));
  if (fd > 0 && fd < 32) g_real[fd] = -1;
  return rc;
}
int Select(int nfds, fd_set* r, fd_set* w, fd_set*, timeval* tv) {
  g_io_saw_info = g_io_saw_info || ldap_get_connecting_info() != nullptr;
  fd_set rr, ww;
  FD_ZERO(&rr);
  FD_ZERO(&ww);
  int maxfd = -1;
  for (int i = 1; i < 32 && i < nfds; ++i) {
    if (r && FD_ISSET(i, r)) FD_SET(Real(i), &rr), maxfd = std::max(maxfd, Real(i));
    if (w && FD_ISSET(i, w)) FD_SET(Real(i), &ww), maxfd = std::max(maxfd, Real(i));
  }
  int n = select(maxfd + 1, &rr, &ww, nullptr, tv);
  for (int i = 1; i < 32 && i < nfds; ++i) {
    if (r && FD_ISSET(i, r) && !FD_ISSET(Real(i), &rr)) FD_CLR(i, r);
    if (w && FD_ISSET(i, w) && !FD_ISSET(Real(i), &ww)) FD_CLR(i, w);
  }
  return n;
}

LDAPIOFunctions Hooks() { return LDAPIOFunctions{Read, Write, Select, Socket, Ioctl, Connect, Close, SslEnable}; }

void Reset() {
  g_seen.clear();
  g_io_saw_info = false;
  g_connect_results[0] = g_connect_results[1] = 0;
  for (int& fd : g_real) fd = -1;
}

LDAP* Session(const std::string& hosts, int port, int timeout_ms, bool secure) {
  LDAP* ld = ldap_init(hosts.c_str(), port);
  EXPECT_NE(ld, nullptr);
  LDAPIOFunctions io = Hooks();
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io), 0);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  if (timeout_ms) ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &timeout_ms);
  if (secure) ldap_set_option(ld, LDAP_OPT_SSL, LDAP_OPT_ON);
  return ld;
}

TEST(LdapConnectingInfo, HooksOfANewConnectionSeeTheNameFromTheHostList) {
  const Directory& d = Directory::Shared();
  const std::string port = std::to_string(d.port);
  struct Case {
    std::string hosts;
    int timeout_ms;
    bool secure;
    // The hook calls expected, in order: hook, host, port.
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"localhost", 0, false, {{"socket", true, "localhost", d.port, 0}, {"connect", true, "localhost", d.port, 0}}},
      // A name given as an address is passed on as written, never looked up.
      {"127.0.0.1", 2500, false,
       {{"socket", true, "127.0.0.1", d.port, 2500}, {"connect", true, "127.0.0.1", d.port, 2500}}},
      // The ssl-enable hook runs between the socket and the connect.
      {"localhost", 1200, true,
       {{"socket", true, "localhost", d.port, 1200},
        {"ssl-enable", true, "localhost", d.port, 1200},
        {"connect", true, "localhost", d.port, 1200}}},
      // A list: the host that refuses is named in its own calls, the next
      // one in its calls, each with its own port.
      {"127.0.0.1:1 localhost:" + port, 0, false,
       {{"socket", true, "127.0.0.1", 1, 0},
        {"connect", true, "127.0.0.1", 1, 0},
        {"socket", true, "localhost", d.port, 0},
        {"connect", true, "localhost", d.port, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts + (c.secure ? " secure" : ""));
    Reset();
    LDAP* ld = Session(c.hosts, d.port, c.timeout_ms, c.secure);
    ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
    ldap_unbind(ld);
    ASSERT_EQ(g_seen.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(g_seen[i].hook, c.want[i].hook) << i;
      EXPECT_TRUE(g_seen[i].published) << i;
      EXPECT_EQ(g_seen[i].host, c.want[i].host) << i;
      EXPECT_EQ(g_seen[i].port, c.want[i].port) << i;
      EXPECT_EQ(g_seen[i].timeout_ms, c.want[i].timeout_ms) << i;
    }
    // Outside the hooks of a new connection nothing is published.
    EXPECT_FALSE(g_io_saw_info);
    EXPECT_EQ(ldap_get_connecting_info(), nullptr);
  }
}

TEST(LdapConnectingInfo, AReferralConnectionIsNamedByItsUrl) {
  // A directory of its own: a referral in the shared one would turn up in
  // the subtree searches of the tests running beside this one.
  const int port = ks::testing::FreePort();
  const std::string tmp = ks::testing::MakeTempDir("ks-connref");
  const std::string ldif = tmp + "/ref.ldif";
  {
    std::ofstream f(ldif);
    f << "dn: ou=connref, @SUFFIX@\nobjectClass: referral\nobjectClass: extensibleObject\nou: connref\n"
      << "ref: ldap://localhost:" << port << "/o=KestraneRoot\n";
  }
  std::unique_ptr<Directory> own = Directory::Start(
      {"--port", std::to_string(port), ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif", ldif});
  RunCommand("rm -rf " + ShellQuote(tmp));
  ASSERT_NE(own, nullptr);
  const Directory& d = *own;
  const std::string dn = "ou=connref," + d.suffix;

  Reset();
  // The session itself goes to the address; the referral names the host.
  LDAP* ld = Session(d.host, d.port, 900, false);
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
  ldap_msgfree(res);
  ldap_unbind(ld);
  EXPECT_EQ(rc, LDAP_SUCCESS);

  std::vector<std::string> connects;
  for (const Seen& s : g_seen) {
    if (s.hook == "connect") {
      EXPECT_EQ(s.timeout_ms, 900);
      EXPECT_EQ(s.port, d.port);
      connects.push_back(s.host);
    }
  }
  EXPECT_EQ(connects, (std::vector<std::string>{d.host, "localhost"}));
}

TEST(LdapConnectingInfo, AsynchronousConnectGoesThroughTheConnectHook) {
  const Directory& d = Directory::Shared();
  Reset();
  LDAP* ld = Session("localhost", d.port, 0, false);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KS_ASYNC_CONNECT, LDAP_OPT_ON), 0);
  // The ioctl hook made the socket non-blocking, so the connect hook answers
  // "in progress" and the bind waits for the socket to become writable.
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  // The person's own entry, read as a base search: tests running beside
  // this one add entries to the shared directory, also ones named jdoe.
  const std::string jdoe = "uid=jdoe,ou=People," + d.suffix;
  EXPECT_EQ(ldap_search_s(ld, jdoe.c_str(), LDAP_SCOPE_BASE, "(uid=jdoe)", nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  ldap_unbind(ld);
  EXPECT_EQ(g_connect_results[0] + g_connect_results[1], 1);
  EXPECT_EQ(g_connect_results[1], 1);

  // A refused asynchronous connect is a connect error, not a session that
  // waits for nothing.
  Reset();
  ld = Session("127.0.0.1", 1, 0, false);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_KS_ASYNC_CONNECT, LDAP_OPT_ON), 0);
  int brc = ldap_simple_bind_s(ld, nullptr, nullptr);
  EXPECT_TRUE(brc == LDAP_SERVER_DOWN || brc == LDAP_CONNECT_ERROR) << brc;
  ldap_unbind(ld);
}

}  // namespace
