// One session shared by several threads (the library's own locks, or lock
// hooks a caller installs), and separate sessions in parallel, against the
// fixture slapd.
#include "ldap/ldap.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ldap/ldap_internal.h"
#include "ldap/test_lock_order.h"
#include "ldap/test_thread_hooks.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

// Whether a subtree search of the fixture's suffix finds exactly one entry.
// The last failed search's result code and entry count, so that a failing
// test says how its searches failed (-1 entries: no result).
std::atomic<int> lastFailedRc{LDAP_SUCCESS};
std::atomic<int> lastFailedCount{0};

bool FindsOne(LDAP* ld, const char* filter) {
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, Directory::Shared().suffix.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &res);
  const int count = res != nullptr ? ldap_count_entries(ld, res) : -1;
  bool one = rc == LDAP_SUCCESS && count == 1;
  if (!one) {
    lastFailedRc = rc;
    lastFailedCount = count;
  }
  ldap_msgfree(res);
  return one;
}

std::string HowSearchesFailed() {
  return "last failed search: " + std::string(ldap_err2string(lastFailedRc.load())) + ", " +
         std::to_string(lastFailedCount.load()) + " entries";
}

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
        if (!FindsOne(ld, filter)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << HowSearchesFailed();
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
  EXPECT_EQ(failures.load(), 0) << HowSearchesFailed();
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
        if (!FindsOne(ld, (i + t) % 2 ? "(uid=jdoe)" : "(uid=admin)")) ++failures;
        if (i % 10 == 9) ldap_memcache_flush(cache, nullptr, LDAP_SCOPE_SUBTREE);
        ldap_memcache_update(cache);
      }
      ldap_unbind(ld);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << HowSearchesFailed();
  ldap_memcache_destroy(cache);
}

// Destroying a memory cache while its sessions search: the sessions are
// detached in the lock order (session lock, then cache lock), each search
// either uses the cache or not, and none fails.
TEST(LdapThreads, MemoryCacheDestroyedWhileItsSessionsSearch) {
  const Directory& d = Directory::Shared();
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(60, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  std::atomic<int> failures{0}, searches{0};
  std::atomic<bool> stop{false};
  std::vector<LDAP*> sessions;
  for (int t = 0; t < 3; ++t) {
    LDAP* ld = ldap_init(d.host.c_str(), d.port);
    ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
    sessions.push_back(ld);
  }
  std::vector<std::thread> threads;
  for (LDAP* ld : sessions) {
    threads.emplace_back([&, ld] {
      for (int i = 0; !stop.load(); ++i) {
        if (!FindsOne(ld, i % 2 ? "(uid=jdoe)" : "(uid=admin)")) ++failures;
        ++searches;
      }
    });
  }
  while (searches.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ldap_memcache_destroy(cache);
  int before = searches.load();
  while (searches.load() < before + 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : threads) t.join();
  for (LDAP* ld : sessions) {
    LDAPMemoryCache* now = reinterpret_cast<LDAPMemoryCache*>(1);
    EXPECT_EQ(ldap_memcache_get(ld, &now), LDAP_SUCCESS);
    EXPECT_EQ(now, nullptr);
    ldap_unbind(ld);
  }
  EXPECT_EQ(failures.load(), 0) << HowSearchesFailed();
}

// The cache's key holds the identity the session is bound as: one thread
// makes keys while another binds again and again, each bind replacing (and
// freeing) the DN the connection keeps. The key must be made from a copy
// taken under the connection's lock.
TEST(LdapThreads, MemoryCacheKeysBesideBinds) {
  const Directory& d = Directory::Shared();
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(60, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, keys{0};
  std::thread binder([&] {
    for (int i = 0; i < 60; ++i) {
      const bool admin = i % 2 == 1;
      if (ldap_simple_bind_s(ld, admin ? d.admin_dn.c_str() : nullptr, admin ? d.admin_password.c_str() : nullptr) !=
          LDAP_SUCCESS) {
        ++failures;
      }
    }
    done = true;
  });
  // Each key names the anonymous or the administrator's identity: two keys
  // in all, whatever the interleaving.
  std::set<unsigned long> seen;
  while (!done.load()) {
    unsigned long key = 0;
    if (ldap_memcache_createkey(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, nullptr, nullptr,
                                &key) != LDAP_SUCCESS) {
      ++failures;
    }
    seen.insert(key);
    ++keys;
  }
  binder.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(keys.load(), 0);
  EXPECT_LE(seen.size(), 2u);
  ldap_unbind(ld);
  ldap_memcache_destroy(cache);
}

// Destroying a cache while another thread unbinds the sessions attached to
// it: each session is detached once, by either thread, and none is touched
// after its unbind freed it. Sessions that never connect: nothing is sent.
TEST(LdapThreads, MemoryCacheDestroyedWhileItsSessionsAreUnbound) {
  for (int round = 0; round < 500; ++round) {
    LDAPMemoryCache* cache = nullptr;
    ASSERT_EQ(ldap_memcache_init(60, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
    std::vector<LDAP*> sessions;
    for (int i = 0; i < 8; ++i) {
      LDAP* ld = ldap_init("127.0.0.1", 1);
      ASSERT_NE(ld, nullptr);
      ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
      sessions.push_back(ld);
    }
    std::atomic<bool> go{false};
    // The destroy detaches the most recently attached first: the unbinder
    // starts there too, so that both meet on the same sessions.
    std::thread unbinder([&] {
      while (!go.load()) std::this_thread::yield();
      for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) ldap_unbind(*it);
    });
    go = true;
    ldap_memcache_destroy(cache);
    unbinder.join();
  }
}

// ---------------------------------------------------------------------------
// Pairs of threads on one session whose calls nest the internal locks
// differently: each pair runs for a while and must finish.

// Lock hooks as a caller supplies them: plain (non-recursive) mutexes.
void* HookAlloc() {
  auto* m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  return m;
}
void HookFree(void* m) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
  delete static_cast<pthread_mutex_t*>(m);
}
int HookLock(void* m) { return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)); }
int HookUnlock(void* m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

enum class Locks { kOwn, kHooks, kHandOver };
void PrintTo(Locks l, std::ostream* os) {
  *os << (l == Locks::kOwn ? "own mutexes" : l == Locks::kHooks ? "lock hooks" : "lock and hand-over hooks");
}

// A version-3 session bound as the administrator; with kHooks its locks come from the hooks
// (they are made by ldap_init from the defaults' lock-create slot); with kHandOver it also has
// the extra thread hooks, so that threads hand results over.
LDAP* SharedSession(Locks locks) {
  const Directory& d = Directory::Shared();
  if (locks == Locks::kHooks) {
    LDAPThreadFunctions fns{};
    fns.mutex_alloc = HookAlloc;
    fns.mutex_free = HookFree;
    fns.mutex_lock = HookLock;
    fns.mutex_unlock = HookUnlock;
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, &fns), 0);
  }
  LDAP* ld = locks == Locks::kHandOver ? ks::ldaptest::HookedSession(d.host.c_str(), d.port)
                                       : ldap_init(d.host.c_str(), d.port);
  if (locks == Locks::kHooks) ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, nullptr);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  return ld;
}

// Runs `a` and `b` in two threads, each repeatedly until `seconds` have
// passed. Two threads that deadlock never finish: the watchdog ends the
// test process with a message instead of letting it hang.
void RunPair(const std::function<void()>& a, const std::function<void()>& b, double seconds) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return done; })) {
      std::fprintf(stderr, "the two threads on one session did not finish: deadlock\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  auto loop = [&](const std::function<void()>& f) {
    while (Clock::now() < until) f();
  };
  std::thread ta(loop, std::cref(a));
  std::thread tb(loop, std::cref(b));
  ta.join();
  tb.join();
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

class LdapThreadPairs : public ::testing::TestWithParam<Locks> {
 protected:
  void SetUp() override { ld_ = SharedSession(GetParam()); }
  void TearDown() override { ldap_unbind(ld_); }

  // Reads the protocol version and sets it again (to the same value).
  void GetVersion() {
    int v = 0;
    if (ldap_get_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v) != 0 || v != 3) ++failures_;
    if (ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v) != 0) ++failures_;
  }
  void SearchOne(LDAPControl** ctrls) {
    const Directory& d = Directory::Shared();
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, ctrls, nullptr,
                               nullptr, -1, &res);
    const int count = res != nullptr ? ldap_count_entries(ld_, res) : -1;
    if (rc != LDAP_SUCCESS || count != 1) {
      ++failures_;
      std::fprintf(stderr, "search: %s, %d entries\n", ldap_err2string(rc), count);
    }
    ldap_msgfree(res);
    ++searches_;
  }
  // Sends a search and abandons it at once (its answer, if any comes, is
  // dropped by whichever thread reads it).
  // With `drain`, whatever has arrived is read (and the abandoned answers
  // dropped) so that the connection does not fill up when nobody else
  // reads.
  void SearchAndAbandon(bool drain) {
    const Directory& d = Directory::Shared();
    int id = ldap_search(ld_, d.suffix.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0);
    if (id < 0 || ldap_abandon(ld_, id) != 0) {
      ++failures_;
      std::fprintf(stderr, "search %d, error %d\n", id, ldap_get_lderrno(ld_, nullptr, nullptr));
    }
    ++abandons_;
    if (drain) {
      timeval zero{0, 0};
      LDAPMessage* m = nullptr;
      while (ldap_result(ld_, LDAP_MSGID_ANY, 0, &zero, &m) > 0) {
        ldap_msgfree(m);
        m = nullptr;
      }
    }
    // slapd closes a connection with too many requests pending (100 for an
    // anonymous one, 1000 when bound), and they pile up while its threads
    // are busy with other clients (a loaded machine): leave it time, and
    // every 50 rounds wait for an answer, which comes only after slapd has
    // taken every request sent before it.
    usleep(1000);
    if (++rounds_ % 50 == 0) {
      LDAPMessage* res = nullptr;
      int rc = ldap_search_s(ld_, d.suffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 1, &res);
      if (rc != LDAP_SUCCESS) {
        ++failures_;
        std::fprintf(stderr, "waiting for the server: %s\n", ldap_err2string(rc));
      }
      ldap_msgfree(res);
    }
  }

  LDAP* ld_ = nullptr;
  std::atomic<int> failures_{0}, searches_{0}, abandons_{0};
  int rounds_ = 0;  // SearchAndAbandon's, one thread's
};

constexpr double kPairSeconds = 2.0;

TEST_P(LdapThreadPairs, VersionOptionBesideSynchronousSearches) {
  RunPair([&] { GetVersion(); }, [&] { SearchOne(nullptr); }, kPairSeconds);
  EXPECT_EQ(failures_.load(), 0);
  EXPECT_GT(searches_.load(), 0);
}

TEST_P(LdapThreadPairs, VersionOptionBesideAbandon) {
  RunPair([&] { GetVersion(); }, [&] { SearchAndAbandon(true); }, kPairSeconds);
  EXPECT_EQ(failures_.load(), 0);
  EXPECT_GT(abandons_.load(), 0);
}

TEST_P(LdapThreadPairs, SearchWithAServerControlBesideAbandon) {
  // A non-critical control the server does not know: it is sent and ignored.
  char oid[] = "1.3.6.1.4.1.32473.99.1";
  char value[] = "x";
  LDAPControl ctrl{oid, {1, value}, 0};
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  RunPair([&] { SearchOne(ctrls); }, [&] { SearchAndAbandon(false); }, kPairSeconds);
  EXPECT_EQ(failures_.load(), 0);
  EXPECT_GT(searches_.load(), 0);
  EXPECT_GT(abandons_.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Locks, LdapThreadPairs, ::testing::Values(Locks::kOwn, Locks::kHooks, Locks::kHandOver),
                         [](const ::testing::TestParamInfo<Locks>& info) {
                           return info.param == Locks::kOwn     ? std::string("OwnMutexes")
                                  : info.param == Locks::kHooks ? std::string("LockHooks")
                                                                : std::string("HandOverHooks");
                         });

// ---------------------------------------------------------------------------
// Sixteen threads share one session; each sends searches and collects only
// its own message ids with ldap_result, in the reverse order of sending, half
// of them a whole search at a time and half message by message, and a
// quarter of them polling with a time-out of a few milliseconds. With the
// extra thread hooks one thread reads and hands the others their answers;
// without them the threads take turns reading. Either way every thread gets
// exactly its own answers: none lost, none duplicated, none of another's.

enum class Reading { kTakingTurns, kHandOver };
void PrintTo(Reading r, std::ostream* os) { *os << (r == Reading::kHandOver ? "hand-over hooks" : "taking turns"); }

class LdapSharedReading : public ::testing::TestWithParam<Reading> {};

TEST_P(LdapSharedReading, SixteenThreadsEachGetExactlyTheirOwnAnswers) {
  const Directory& d = Directory::Shared();
  ks::ldaptest::Stats().Reset();
  bool hand_over = GetParam() == Reading::kHandOver;
  LDAP* ld = hand_over ? ks::ldaptest::HookedSession(d.host.c_str(), d.port) : ldap_init(d.host.c_str(), d.port);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ksldapi_hand_over(ld), hand_over);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);

  const char* filters[] = {"(uid=jdoe)", "(objectClass=organizationalUnit)", "(uid=admin)", "(objectClass=*)"};
  int expected[4];
  for (int f = 0; f < 4; ++f) {
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, filters[f], nullptr, 0, &res), LDAP_SUCCESS);
    expected[f] = ldap_count_entries(ld, res);
    ldap_msgfree(res);
  }

  constexpr int kThreads = 16, kRounds = 12, kPerRound = 3;
  std::atomic<int> failures{0}, answers{0};
  {
    ks::ldaptest::Watchdog watchdog(300, "sixteen threads sharing one session");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        bool whole = t % 2 == 0;
        bool polling = t % 4 >= 2;
        for (int round = 0; round < kRounds; ++round) {
          int ids[kPerRound], which[kPerRound];
          for (int k = 0; k < kPerRound; ++k) {
            which[k] = (t + round + k) % 4;
            ids[k] = ldap_search(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, filters[which[k]], nullptr, 0);
            if (ids[k] < 0) ++failures;
          }
          for (int k = kPerRound - 1; k >= 0; --k) {
            if (ids[k] < 0) continue;
            int entries = 0;
            bool done = false;
            while (!done) {
              LDAPMessage* res = nullptr;
              timeval poll{0, 3000};
              int rc = ldap_result(ld, ids[k], whole ? 1 : 0, polling ? &poll : nullptr, &res);
              if (rc == 0 && polling) continue;  // timed out: ask again
              if (rc <= 0 || !res) {
                std::fprintf(stderr, "thread %d id %d: ldap_result %d, error %d\n", t, ids[k], rc,
                             ldap_get_lderrno(ld, nullptr, nullptr));
                ++failures;
                break;
              }
              for (LDAPMessage* m = res; m; m = ldap_next_message(ld, m)) {
                if (ldap_msgid(m) != ids[k]) ++failures;
                if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) ++entries;
                if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) done = true;
              }
              if (whole && !done) ++failures;  // a whole search ends with its result
              ldap_msgfree(res);
            }
            if (entries != expected[which[k]]) ++failures;
            ++answers;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0) << HowSearchesFailed();
  EXPECT_EQ(answers.load(), kThreads * kRounds * kPerRound);
  // Nothing left over: no queued answer, no sleeper.
  EXPECT_EQ(ks::ldap::QueuedResponses(ld, LDAP_MSGID_ANY), 0);
  EXPECT_EQ(ks::ldap::WaiterCount(ld), 0);
  timeval zero{0, 0};
  LDAPMessage* left = nullptr;
  EXPECT_EQ(ldap_result(ld, LDAP_MSGID_ANY, 1, &zero, &left), 0);
  ldap_msgfree(left);
  if (hand_over) {
    // Threads slept and were woken by the reader through the hooks.
    EXPECT_GT(ks::ldaptest::Stats().signals.load(), 0);
    EXPECT_GT(ks::ldaptest::Stats().waits.load(), 0);
    EXPECT_EQ(ks::ldaptest::Stats().conds_made.load(), ks::ldaptest::Stats().conds_freed.load());
  } else {
    EXPECT_EQ(ks::ldaptest::Stats().conds_made.load(), 0);
  }
  ldap_unbind(ld);
}

INSTANTIATE_TEST_SUITE_P(Reading, LdapSharedReading, ::testing::Values(Reading::kTakingTurns, Reading::kHandOver),
                         [](const ::testing::TestParamInfo<Reading>& info) {
                           return info.param == Reading::kHandOver ? std::string("HandOver")
                                                                  : std::string("TakingTurns");
                         });

}  // namespace
