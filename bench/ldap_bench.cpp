// Our LDAP client on the server's per-request cycle, on a bulk search and
// with eight threads sharing one session.
// The directory comes from the environment (bench/ldap_bench.py sets it).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ldap/ldap.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// init, bind as the administrator, read its entry, unbind: what the server
// does for each authenticated request.
void BM_RequestCycle(benchmark::State& state) {
  std::string host = Env("KS_LDAP_HOST");
  int port = std::atoi(Env("KS_LDAP_PORT").c_str());
  std::string dn = Env("KS_LDAP_ADMIN_DN"), pw = Env("KS_LDAP_ADMIN_PASSWORD");
  for (auto _ : state) {
    LDAP* ld = ldap_init(host.c_str(), port);
    int v3 = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    if (ldap_simple_bind_s(ld, dn.c_str(), pw.c_str()) != LDAP_SUCCESS) state.SkipWithError("bind failed");
    LDAPMessage* res = nullptr;
    if (ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res) != LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    benchmark::DoNotOptimize(ldap_count_entries(ld, res));
    ldap_msgfree(res);
    ldap_unbind(ld);
  }
}
BENCHMARK(BM_RequestCycle)->UseRealTime();

// A one-level search returning 10 or 10,000 entries, every value read;
// items are entries, so the rate gives the cost per entry.
// The one-level search base holding `entries` entries (10 or 10,000).
std::string Base(int64_t entries) { return (entries == 10 ? "ou=Small," : "ou=Bulk,") + Env("KS_LDAP_SUFFIX"); }

void BM_BulkSearch(benchmark::State& state) {
  std::string host = Env("KS_LDAP_HOST");
  int port = std::atoi(Env("KS_LDAP_PORT").c_str());
  std::string base = Base(state.range(0));
  LDAP* ld = ldap_init(host.c_str(), port);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ldap_simple_bind_s(ld, nullptr, nullptr);
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    if (ldap_search_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr, 0, &res) !=
        LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    long values = 0;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        berval** v = ldap_get_values_len(ld, e, a);
        values += ldap_count_values_len(v);
        ldap_value_free_len(v);
        ldap_memfree(a);
      }
      ldap_ber_free(ber, 0);
    }
    if (ldap_count_entries(ld, res) != state.range(0)) state.SkipWithError("unexpected number of entries");
    benchmark::DoNotOptimize(values);
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ldap_unbind(ld);
}
BENCHMARK(BM_BulkSearch)->Arg(10)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Lock and extra thread hooks over POSIX mutexes and conditions, as a
// multi-threaded caller installs them.
void* MutexAlloc() {
  auto* m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  return m;
}
void MutexFree(void* m) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
  delete static_cast<pthread_mutex_t*>(m);
}
int MutexLock(void* m) { return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)); }
int MutexUnlock(void* m) { return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }
int MutexTryLock(void* m) { return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(m)); }
void* CondAlloc() {
  auto* c = new pthread_cond_t;
  pthread_cond_init(c, nullptr);
  return c;
}
void CondFree(void* c) {
  pthread_cond_destroy(static_cast<pthread_cond_t*>(c));
  delete static_cast<pthread_cond_t*>(c);
}
int CondWait(void* c, void* m, const struct timeval* timeout) {
  auto* cond = static_cast<pthread_cond_t*>(c);
  auto* mutex = static_cast<pthread_mutex_t*>(m);
  if (!timeout) return pthread_cond_wait(cond, mutex);
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout->tv_sec;
  until.tv_nsec += timeout->tv_usec * 1000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int rc = pthread_cond_timedwait(cond, mutex, &until);
  return rc == ETIMEDOUT ? 0 : rc;
}
int CondSignal(void* c) { return pthread_cond_signal(static_cast<pthread_cond_t*>(c)); }
void* ThreadId() { return reinterpret_cast<void*>(pthread_self()); }

// The session the threads of one benchmark run share; made and ended by
// thread 0 (the framework lines the threads up before and after the loop).
LDAP* g_shared = nullptr;

// Eight threads on one session, each sending a base search for the
// administrator's entry and collecting its own answer with ldap_result:
// searches per second with the hand-over hooks installed and without them
// (the threads then take turns reading).
void SharedSession(benchmark::State& state, bool hand_over) {
  std::string dn = Env("KS_LDAP_ADMIN_DN");
  if (state.thread_index() == 0) {
    std::string host = Env("KS_LDAP_HOST");
    int port = std::atoi(Env("KS_LDAP_PORT").c_str());
    if (hand_over) {
      LDAPThreadFunctions fns{};
      fns.mutex_alloc = MutexAlloc;
      fns.mutex_free = MutexFree;
      fns.mutex_lock = MutexLock;
      fns.mutex_unlock = MutexUnlock;
      ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, &fns);
      g_shared = ldap_init(host.c_str(), port);
      ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, nullptr);
      LDAPExtraThreadFunctions x{MutexTryLock, CondAlloc, CondFree, CondWait, CondSignal, ThreadId};
      ldap_set_option(g_shared, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &x);
    } else {
      g_shared = ldap_init(host.c_str(), port);
    }
    int v3 = 3;
    ldap_set_option(g_shared, LDAP_OPT_PROTOCOL_VERSION, &v3);
    if (ldap_simple_bind_s(g_shared, dn.c_str(), Env("KS_LDAP_ADMIN_PASSWORD").c_str()) != LDAP_SUCCESS) {
      state.SkipWithError("bind failed");
    }
  }
  for (auto _ : state) {
    int id = ldap_search(g_shared, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    LDAPMessage* res = nullptr;
    if (id < 0 || ldap_result(g_shared, id, 1, nullptr, &res) != LDAP_RES_SEARCH_RESULT ||
        ldap_count_entries(g_shared, res) != 1) {
      state.SkipWithError("search failed");
    }
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ldap_unbind(g_shared);
    g_shared = nullptr;
  }
}
void BM_SharedSession_TakingTurns(benchmark::State& state) { SharedSession(state, false); }
void BM_SharedSession_HandOver(benchmark::State& state) { SharedSession(state, true); }
BENCHMARK(BM_SharedSession_TakingTurns)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedSession_HandOver)->Threads(8)->UseRealTime();

// The bulk search again once the threads above have run in this process:
// the cost per entry must not grow with what other threads left behind.
void BM_BulkSearchAfterThreads(benchmark::State& state) { BM_BulkSearch(state); }
BENCHMARK(BM_BulkSearchAfterThreads)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
