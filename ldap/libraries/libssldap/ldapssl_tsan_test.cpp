// Eight threads, each with its own session through the hooks, bind and
// search the fixture directory at once: the shared socket list keeps their
// numbers apart.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"

namespace {

TEST(LdapSslThreads, EightSessionsAtOnceKeepTheirOwnSockets) {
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
      LDAP* ld = ldapssl_init("localhost", d.port, 0);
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

}  // namespace
