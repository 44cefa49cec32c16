// Sessions made by ldapssl_init against slapd: with the secure flag off the
// whole LDAP traffic runs through the hooks in the clear; with it on, a
// server that does not speak SSL is refused and never sees a request.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

// The connections in slapd's statistics log: each "conn=N" with an ACCEPT
// line, in order, and whether its "closed" line has been written yet.
// slapd writes them from different threads: the close of a connection the
// peer dropped at once may come before its ACCEPT line.
struct LoggedConnection {
  std::string conn;  // "conn=N"
  bool closed = false;
  bool operator==(const LoggedConnection&) const = default;
};

std::vector<LoggedConnection> Connections(const std::string& log) {
  std::vector<LoggedConnection> found;
  std::set<std::string> closed;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(" conn=");
    if (at == std::string::npos) continue;
    std::string conn = line.substr(at + 1);
    conn = conn.substr(0, conn.find(' '));
    if (line.find(" ACCEPT from ") != std::string::npos) {
      found.push_back({conn, false});
    } else if (line.find(" fd=") != std::string::npos && line.find(" closed") != std::string::npos) {
      closed.insert(conn);
    }
  }
  for (LoggedConnection& c : found) c.closed = closed.count(c.conn) != 0;
  return found;
}

TEST(LdapSslSessions, TheLogReaderPairsEachAcceptWithItsClose) {
  const std::string log =
      "a.1 0x1 conn=1000 fd=11 ACCEPT from IP=127.0.0.1:34156 (IP=127.0.0.1:26250)\n"
      "a.2 0x1 conn=1000 op=0 BIND dn=\"\" method=128\n"
      "a.3 0x2 conn=1000 fd=11 closed\n"
      // A connection dropped at once: its close logged before its ACCEPT.
      "a.4 0x2 conn=1001 fd=11 closed (connection lost)\n"
      "a.5 0x1 conn=1001 fd=11 ACCEPT from IP=127.0.0.1:34170 (IP=127.0.0.1:26250)\n"
      "a.6 0x1 conn=1002 fd=12 ACCEPT from IP=127.0.0.1:34172 (IP=127.0.0.1:26250)\n";
  const std::vector<LoggedConnection> want = {{"conn=1000", true}, {"conn=1001", true}, {"conn=1002", false}};
  EXPECT_EQ(Connections(log), want);
}

// Polls the log until `done` holds for it (true) or 20 seconds pass (false);
// slapd writes its log lines some time after the events they record.
bool WaitForLog(const Directory& d, const std::function<bool(const std::string&)>& done, std::string* log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    *log = d.Log();
    if (done(*log)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(LdapSslSessions, ThePlainFlagRunsTheSessionThroughTheHooks) {
  const Directory& d = Directory::Shared();
  LDAP* ld = ldapssl_init("localhost", d.port, 0);
  ASSERT_NE(ld, nullptr);
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res), LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_entries(ld, res), 1);
  char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
  EXPECT_EQ(std::string(dn).rfind("uid=jdoe,", 0), 0u) << dn;
  ldap_memfree(dn);
  ldap_msgfree(res);
  // The session's descriptor is one of the hooks' socket numbers.
  int desc = -1;
  ldap_get_option(ld, LDAP_OPT_DESC, &desc);
  EXPECT_EQ(desc, 1);
  EXPECT_EQ(ldap_unbind(ld), 0);
  // Closed through the hook: the number is free again.
  int s = ldapssl_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(s, 1);
  ldapssl_close(s);
}

TEST(LdapSslSessions, ASecureSessionToAPlainServerSendsNothingInTheClear) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  // The connections before ours (the start-up probe), once each is logged
  // from its ACCEPT to its close.
  std::string log;
  ASSERT_TRUE(WaitForLog(*d, [](const std::string& l) {
    const auto conns = Connections(l);
    return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.closed; });
  }, &log)) << log;
  std::set<std::string> before;
  for (const LoggedConnection& c : Connections(log)) before.insert(c.conn);

  ASSERT_EQ(set_ssl_strength(LDAPSSL_AUTH_WEAK), 0);  // whatever the peer shows, no request may go
  LDAP* ld = ldapssl_init("localhost", d->port, 1);
  ASSERT_NE(ld, nullptr);
  int ms = 5000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &ms);
  int rc = ldap_simple_bind_s(ld, d->admin_dn.c_str(), d->admin_password.c_str());
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR) << ldap_err2string(rc);
  ldap_unbind(ld);
  set_ssl_strength(LDAPSSL_AUTH_CNCHECK);
  // The server saw our connection, the one new connection, and no
  // operation on it up to its close.
  std::string ours;
  ASSERT_TRUE(WaitForLog(*d, [&](const std::string& l) {
    for (const LoggedConnection& c : Connections(l)) {
      if (before.count(c.conn) == 0 && c.closed) {
        ours = c.conn;
        return true;
      }
    }
    return false;
  }, &log)) << log;
  std::vector<std::string> fresh;
  for (const LoggedConnection& c : Connections(log)) {
    if (before.count(c.conn) == 0) fresh.push_back(c.conn);
  }
  EXPECT_EQ(fresh, std::vector<std::string>{ours}) << log;
  EXPECT_EQ(log.find(ours + " op="), std::string::npos) << log;
  EXPECT_EQ(log.find("BIND dn=\"" + d->admin_dn), std::string::npos) << log;
}

}  // namespace
