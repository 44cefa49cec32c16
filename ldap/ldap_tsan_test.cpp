// One session shared by several threads (the library's own locks), and
// separate sessions in parallel, against the fixture slapd.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

TEST(LdapThreads, SharedSessionServesConcurrentSearches) {
  const Directory& d = Directory::Shared();
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const char* filters[] = {"(uid=jdoe)", "(ou=People)", "(ou=KestraneServers)", "(uid=admin)"};
  for (const char* filter : filters) {
    threads.emplace_back([&, filter] {
      for (int i = 0; i < 40; ++i) {
        LDAPMessage* res = nullptr;
        int rc = ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res);
        if (rc != LDAP_SUCCESS || ldap_count_entries(ld, res) != 1) ++failures;
        ldap_msgfree(res);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ldap_unbind(ld);
}

TEST(LdapThreads, SessionsPerThreadWithBinds) {
  const Directory& d = Directory::Shared();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        LDAP* ld = ldap_init(d.host.c_str(), d.port);
        if (ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()) != LDAP_SUCCESS) ++failures;
        if (ldap_compare_s(ld, d.admin_dn.c_str(), "uid", "admin") != LDAP_COMPARE_TRUE) ++failures;
        ldap_unbind(ld);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(LdapThreads, SharedMemoryCache) {
  const Directory& d = Directory::Shared();
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(60, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      LDAP* ld = ldap_init(d.host.c_str(), d.port);
      ldap_memcache_set(ld, cache);
      for (int i = 0; i < 30; ++i) {
        LDAPMessage* res = nullptr;
        const char* filter = (i + t) % 2 ? "(uid=jdoe)" : "(uid=admin)";
        if (ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res) != LDAP_SUCCESS ||
            ldap_count_entries(ld, res) != 1) {
          ++failures;
        }
        ldap_msgfree(res);
        if (i % 10 == 9) ldap_memcache_flush(cache, nullptr, LDAP_SCOPE_SUBTREE);
        ldap_memcache_update(cache);
      }
      ldap_unbind(ld);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ldap_memcache_destroy(cache);
}

}  // namespace
