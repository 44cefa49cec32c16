// Eight threads, each with its own session through the hooks, bind and
// search at once: in the clear against the fixture directory, and over
// SSL 3.0 through the Java relay in front of it. The shared socket list
// keeps their numbers apart.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/java_peer.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the eight sessions against host:port (secure or not) and checks
// them.
void EightSessions(const std::string& host, int port, int secure) {
  const ks::testing::Directory& d = ks::testing::Directory::Shared();
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<int> descs(kThreads, -1);
  std::vector<int> found(kThreads, 0);
  // Every session is open while the others search, so their sockets live
  // at the same time.
  std::barrier all_bound(kThreads), all_done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LDAP* ld = ldapssl_init(host.c_str(), port, secure);
      int v3 = LDAP_VERSION3;
      if (ld) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
      bool bound = ld && ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()) == LDAP_SUCCESS;
      if (bound) ldap_get_option(ld, LDAP_OPT_DESC, &descs[static_cast<size_t>(t)]);
      all_bound.arrive_and_wait();
      if (bound) {
        for (int r = 0; r < kRounds; ++r) {
          LDAPMessage* res = nullptr;
          if (ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res) ==
              LDAP_SUCCESS) {
            found[static_cast<size_t>(t)] += ldap_count_entries(ld, res);
          }
          ldap_msgfree(res);
        }
      }
      all_done.arrive_and_wait();
      if (ld) ldap_unbind(ld);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> distinct;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GT(descs[static_cast<size_t>(t)], 0);
    EXPECT_EQ(found[static_cast<size_t>(t)], kRounds);
    distinct.insert(descs[static_cast<size_t>(t)]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(LdapSslThreads, EightSessionsAtOnceKeepTheirOwnSockets) {
  EightSessions("localhost", ks::testing::Directory::Shared().port, 0);
}

TEST(LdapSslThreads, EightSecureSessionsThroughTheRelayAtOnce) {
  if (ks::testing::SslPeerClasses().empty()) GTEST_SKIP() << "no Java 17";
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  ASSERT_FALSE(pki.empty()) << error;
  ks::testing::TempDir dbdir;
  {
    auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(dbdir.path()), "threads-pw", &error);
    ASSERT_NE(dbs, nullptr) << error;
    ASSERT_TRUE(dbs->TrustCa(pki + "/ca.pem", "Test CA", &error)) << error;
  }
  ASSERT_EQ(ldapssl_client_init(dbdir.path().c_str(), nullptr), 0);
  auto relay = ks::testing::JavaPeer::Start(
      {"relay", "--port", "0", "--to", "127.0.0.1:" + std::to_string(ks::testing::Directory::Shared().port), "--cert",
       pki + "/localhost.pem", "--key", pki + "/localhost.key"},
      &error);
  ASSERT_NE(relay, nullptr) << error;
  int port = relay->WaitForPort(&error);
  ASSERT_NE(port, 0) << error;
  EightSessions("localhost", port, 1);
  auto lines = relay->WaitForLines(8);
  EXPECT_EQ(lines.size(), 8u) << relay->Output();
  for (const std::string& line : lines) EXPECT_EQ(ks::testing::ParseStatusLine(line)["protocol"], "SSL3") << line;
  ks::ssldap::ResetClientInit();
}

}  // namespace
