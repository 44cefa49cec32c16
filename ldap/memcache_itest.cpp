// The in-memory search-result cache against a private slapd that the tests
// pause (SIGSTOP) to prove an answer came from memory.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "ldap/ldap_internal.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

// Runs the cache against one slapd shared by the whole suite. A test first lets a search reach the
// running server, then pauses the server and repeats it: success means the answer came from
// memory, LDAP_TIMEOUT means the library had to ask the server. Because the server is shared, a
// test resumes it before the next live bind or search and before it ends.
class MemcacheTest : public ::testing::Test {
 protected:
  // Ownership passes from the smart pointer to the static raw pointer, so TearDownTestSuite must
  // delete it. If Start() yields null, the assertion in SetUp fails before a test body can use it.
  static void SetUpTestSuite() { dir_ = Directory::Start().release(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(dir_, nullptr); }

  // Binds anonymously with protocol version 3. The caller owns the session and ends it with
  // ldap_unbind.
  LDAP* Session() {
    LDAP* ld = ldap_init(dir_->host.c_str(), dir_->port);
    int v3 = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    return ld;
  }

  // A search with a time-out, so that a paused server shows as 85.
  int Search(LDAP* ld, const std::string& base, const char* filter, int* count = nullptr,
             const char** attrs = nullptr) {
    // One second and zero microseconds: the longest a search waits on a paused server before it
    // gives up.
    timeval tv{1, 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter, const_cast<char**>(attrs), 0, &tv, &res);
    if (count) *count = ldap_count_entries(ld, res);
    ldap_msgfree(res);
    return rc;
  }

  static unsigned long Hits(LDAPMemoryCache* c) {
    unsigned long hits = 0;
    ks::ldap::MemcacheStats(c, nullptr, &hits, nullptr);
    return hits;
  }

  static Directory* dir_;
};
Directory* MemcacheTest::dir_ = nullptr;

TEST_F(MemcacheTest, RepeatedSearchIsAnsweredWhileTheServerIsStopped) {
  LDAPMemoryCache* cache = nullptr;
  // Zero for both lifetime and size means no expiry and no limit, so nothing but the request
  // itself decides whether an answer is found.
  ASSERT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  LDAP* ld = Session();
  ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  std::string people = "ou=People," + dir_->suffix;
  int n = 0;
  ASSERT_EQ(Search(ld, people, "(uid=jdoe)", &n), LDAP_SUCCESS);
  EXPECT_EQ(n, 1);
  dir_->Pause();
  EXPECT_EQ(Search(ld, people, "(uid=jdoe)", &n), LDAP_SUCCESS);
  EXPECT_EQ(n, 1);
  // The first search had to be fetched and the second was served from memory, hence exactly one
  // hit.
  EXPECT_EQ(Hits(cache), 1u);
  // The same request in other letter case and attribute order shares it...
  const char* a1[] = {"cn", "mail", nullptr};
  const char* a2[] = {"MAIL", "CN", nullptr};
  // Asking for an attribute list makes this a different request from the one cached above, so the
  // server must run to answer it once.
  dir_->Resume();
  ASSERT_EQ(Search(ld, people, "(uid=jdoe)", &n, a1), LDAP_SUCCESS);
  dir_->Pause();
  EXPECT_EQ(Search(ld, "OU=people," + dir_->suffix, "(UID=jdoe)", &n, a2), LDAP_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(a2[0], "MAIL");  // the caller's array is left in its order
  // ...but another identity does not: nothing cached for it yet.
  dir_->Resume();
  LDAP* other = ldap_init(dir_->host.c_str(), dir_->port);
  int v3 = 3;
  ldap_set_option(other, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(other, dir_->admin_dn.c_str(), dir_->admin_password.c_str()), LDAP_SUCCESS);
  ldap_memcache_set(other, cache);
  dir_->Pause();
  // The base and filter are already cached for the anonymous session. The time-out shows that the
  // bind identity is part of what is matched, even though both sessions share one cache.
  EXPECT_EQ(Search(other, people, "(uid=jdoe)"), LDAP_TIMEOUT);
  dir_->Resume();
  ldap_unbind(other);
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);
}

TEST_F(MemcacheTest, TimeToLiveSizeLimitAndFlush) {
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(1, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  LDAP* ld = Session();
  ldap_memcache_set(ld, cache);
  std::string base = dir_->suffix;
  ASSERT_EQ(Search(ld, base, "(uid=admin)"), LDAP_SUCCESS);
  ASSERT_EQ(Search(ld, base, "(uid=admin)"), LDAP_SUCCESS);
  EXPECT_EQ(Hits(cache), 1u);
  // Two seconds outlast the lifetime of one second given to ldap_memcache_init.
  sleep(2);
  ldap_memcache_update(cache);  // expired: deleted
  dir_->Pause();
  EXPECT_EQ(Search(ld, base, "(uid=admin)"), LDAP_TIMEOUT);
  dir_->Resume();
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);

  // A limit that holds about one answer: the least recently served goes.
  // First measure an answer and the bookkeeping of a cache that small.
  unsigned long before = 0, after = 0;
  ASSERT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  ld = Session();
  ldap_memcache_set(ld, cache);
  // Usage is read once the cache is attached but still empty, so that the difference after one
  // search is the cost of the answer alone.
  ks::ldap::MemcacheStats(cache, nullptr, nullptr, &before);
  ASSERT_EQ(Search(ld, base, "(uid=jdoe)"), LDAP_SUCCESS);
  ks::ldap::MemcacheStats(cache, nullptr, nullptr, &after);
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);
  unsigned long answer = after - before;
  // The bookkeeping is measured again under a small limit, because the figure from the unlimited
  // cache need not apply to a limited one.
  ASSERT_EQ(ldap_memcache_init(0, 2 * answer, nullptr, nullptr, &cache), LDAP_SUCCESS);
  ld = Session();
  ldap_memcache_set(ld, cache);
  unsigned long used = 0;
  ks::ldap::MemcacheStats(cache, nullptr, nullptr, &used);
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);
  // Room for one and a half answers beyond the bookkeeping. With used = 1000 and answer = 400 the
  // limit is 1600: one answer makes 1400 and fits, two make 1800 and do not.
  ASSERT_EQ(ldap_memcache_init(0, used + answer + answer / 2, nullptr, nullptr, &cache), LDAP_SUCCESS);
  ld = Session();
  ldap_memcache_set(ld, cache);
  // The order matters: admin is cached first, so storing jdoe must push admin out.
  ASSERT_EQ(Search(ld, base, "(uid=admin)"), LDAP_SUCCESS);
  ASSERT_EQ(Search(ld, base, "(uid=jdoe)"), LDAP_SUCCESS);
  dir_->Pause();
  EXPECT_EQ(Search(ld, base, "(uid=jdoe)"), LDAP_SUCCESS);
  EXPECT_EQ(Search(ld, base, "(uid=admin)"), LDAP_TIMEOUT);
  dir_->Resume();

  // Flush by DN: scope 0 needs the exact entry DN.
  std::string jdoe = "uid=jdoe,ou=People," + dir_->suffix;
  // The cached answer holds an entry below ou=People, not ou=People itself, so a flush with base
  // scope must leave it in place.
  ldap_memcache_flush(cache, const_cast<char*>(("ou=People," + dir_->suffix).c_str()), LDAP_SCOPE_BASE);
  dir_->Pause();
  EXPECT_EQ(Search(ld, base, "(uid=jdoe)"), LDAP_SUCCESS);
  dir_->Resume();
  ldap_memcache_flush(cache, const_cast<char*>(jdoe.c_str()), LDAP_SCOPE_BASE);
  dir_->Pause();
  EXPECT_EQ(Search(ld, base, "(uid=jdoe)"), LDAP_TIMEOUT);
  dir_->Resume();
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);

  // Too small for its own bookkeeping.
  EXPECT_EQ(ldap_memcache_init(0, 10, nullptr, nullptr, &cache), LDAP_SIZELIMIT_EXCEEDED);
  // The variable still held the destroyed cache's address, so this also proves that a failed init
  // resets it.
  EXPECT_EQ(cache, nullptr);
}

TEST_F(MemcacheTest, BaseDnsKeysAndAttachment) {
  char b0[] = "o=Example";
  char* bases[] = {b0, nullptr};
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(0, 0, bases, nullptr, &cache), LDAP_SUCCESS);
  // No bind or search follows: this test works on keys and attachment alone and needs no answer
  // from a server.
  LDAP* ld = ldap_init("127.0.0.1", 389);
  unsigned long k1 = 0, k2 = 0;
  EXPECT_EQ(ldap_memcache_createkey(ld, "ou=People,o=Example", 2, "(a=b)", nullptr, 0, nullptr, nullptr, &k1),
            LDAP_LOCAL_ERROR);  // not attached yet
  ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);  // no change
  EXPECT_EQ(ldap_memcache_createkey(ld, "ou=People,o=Example", 2, "(a=b)", nullptr, 0, nullptr, nullptr, &k1),
            LDAP_SUCCESS);
  // Differs from the first key in the space after the comma and in letter case, yet must give the
  // same key.
  EXPECT_EQ(ldap_memcache_createkey(ld, "ou=People, o=example", 2, "(A=B)", nullptr, 0, nullptr, nullptr, &k2),
            LDAP_SUCCESS);
  EXPECT_EQ(k1, k2);
  EXPECT_NE(k1, 0u);
  // The base lies outside the list given at init, so the request is not cacheable and gets a code
  // other than success.
  EXPECT_EQ(ldap_memcache_createkey(ld, "o=Other", 2, "(a=b)", nullptr, 0, nullptr, nullptr, &k2), 1);
  LDAPMemoryCache* got = nullptr;
  EXPECT_EQ(ldap_memcache_get(ld, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, cache);
  // A pending request is dropped when the session moves to another cache.
  EXPECT_EQ(ldap_memcache_new(ld, 7, k1, "ou=People,o=Example"), LDAP_SUCCESS);
  EXPECT_EQ(ldap_memcache_new(ld, 7, k1, "ou=People,o=Example"), LDAP_ALREADY_EXISTS);
  LDAPMemoryCache* second = nullptr;
  ASSERT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, &second), LDAP_SUCCESS);
  // Moving to the second cache and back again: message 7 must be forgotten even though the session
  // ends up on the cache where it was registered.
  ASSERT_EQ(ldap_memcache_set(ld, second), LDAP_SUCCESS);
  ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  EXPECT_EQ(ldap_memcache_abandon(ld, 7), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(ldap_memcache_result(ld, -1, k1), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_memcache_set(nullptr, cache), LDAP_PARAM_ERROR);
  ldap_memcache_destroy(second);
  ldap_memcache_destroy(cache);  // detaches the session
  EXPECT_EQ(ldap_memcache_get(ld, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);
  ldap_unbind(ld);
}

}  // namespace
