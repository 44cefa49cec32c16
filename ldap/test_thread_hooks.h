// Lock hooks and extra thread hooks as a multi-threaded caller writes them,
// over std::mutex and std::condition_variable, counting what the library
// asks of them; and a watchdog that ends a test process that hangs.
#ifndef LDAP_TEST_THREAD_HOOKS_H
#define LDAP_TEST_THREAD_HOOKS_H

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ldap/ldap.h"

namespace ks::ldaptest {

struct HookMutex {
  std::mutex m;
  std::atomic<bool> held{false};
};

struct HookStats {
  std::atomic<int> conds_made{0}, conds_freed{0}, signals{0}, waits{0}, busy{0};
  std::atomic<bool> fail_cond_alloc{false}, fail_cond_wait{false};
  std::mutex mu;
  std::vector<HookMutex*> mutexes;  // in the order they were made; null once freed

  void Reset() {
    conds_made = conds_freed = signals = waits = busy = 0;
    fail_cond_alloc = fail_cond_wait = false;
  }
};

inline HookStats& Stats() {
  static HookStats s;
  return s;
}

inline void* HookMutexAlloc() {
  auto* m = new HookMutex;
  std::lock_guard<std::mutex> l(Stats().mu);
  Stats().mutexes.push_back(m);
  return m;
}
inline void HookMutexFree(void* p) {
  {
    std::lock_guard<std::mutex> l(Stats().mu);
    for (auto*& m : Stats().mutexes) {
      if (m == p) m = nullptr;
    }
  }
  delete static_cast<HookMutex*>(p);
}
inline int HookMutexLock(void* p) {
  auto* m = static_cast<HookMutex*>(p);
  m->m.lock();
  m->held = true;
  return 0;
}
inline int HookMutexUnlock(void* p) {
  auto* m = static_cast<HookMutex*>(p);
  m->held = false;
  m->m.unlock();
  return 0;
}
inline int HookMutexTryLock(void* p) {
  auto* m = static_cast<HookMutex*>(p);
  if (!m->m.try_lock()) {
    ++Stats().busy;
    return 1;
  }
  m->held = true;
  return 0;
}
inline void* HookCondAlloc() {
  if (Stats().fail_cond_alloc) return nullptr;
  ++Stats().conds_made;
  return new std::condition_variable;
}
inline void HookCondFree(void* c) {
  ++Stats().conds_freed;
  delete static_cast<std::condition_variable*>(c);
}
inline int HookCondWait(void* c, void* mu, const struct timeval* timeout) {
  if (Stats().fail_cond_wait) return -1;
  ++Stats().waits;
  auto* m = static_cast<HookMutex*>(mu);
  auto* cv = static_cast<std::condition_variable*>(c);
  std::unique_lock<std::mutex> lk(m->m, std::adopt_lock);
  m->held = false;
  if (timeout) {
    cv->wait_for(lk, std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec));
  } else {
    cv->wait(lk);
  }
  m->held = true;
  lk.release();
  return 0;
}
inline int HookCondSignal(void* c) {
  ++Stats().signals;
  static_cast<std::condition_variable*>(c)->notify_one();
  return 0;
}
inline void* HookThreadId() { return reinterpret_cast<void*>(pthread_self()); }

inline LDAPThreadFunctions LockHooks() {
  LDAPThreadFunctions fns{};
  fns.mutex_alloc = HookMutexAlloc;
  fns.mutex_free = HookMutexFree;
  fns.mutex_lock = HookMutexLock;
  fns.mutex_unlock = HookMutexUnlock;
  return fns;
}

inline LDAPExtraThreadFunctions ExtraHooks() {
  LDAPExtraThreadFunctions x{};
  x.mutex_trylock = HookMutexTryLock;
  x.cond_alloc = HookCondAlloc;
  x.cond_free = HookCondFree;
  x.cond_wait = HookCondWait;
  x.cond_signal = HookCondSignal;
  x.thread_id = HookThreadId;
  return x;
}

// A session whose locks come from the lock hooks (they are made by ldap_init
// from the defaults) and which has the extra hooks installed. *first_mutex
// gets the index in Stats().mutexes of its lock 0.
inline LDAP* HookedSession(const char* host, int port, size_t* first_mutex = nullptr) {
  LDAPThreadFunctions fns = LockHooks();
  ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, &fns);
  size_t first;
  {
    std::lock_guard<std::mutex> l(Stats().mu);
    first = Stats().mutexes.size();
  }
  LDAP* ld = ldap_init(host, port);
  ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, nullptr);
  if (!ld) return nullptr;
  LDAPExtraThreadFunctions x = ExtraHooks();
  ldap_set_option(ld, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &x);
  if (first_mutex) *first_mutex = first;
  return ld;
}

// Whether the session's lock n (a hooked session made by HookedSession) is
// held by some thread.
inline bool HookLockHeld(size_t first_mutex, int n) {
  std::lock_guard<std::mutex> l(Stats().mu);
  HookMutex* m = Stats().mutexes[first_mutex + static_cast<size_t>(n)];
  return m && m->held.load();
}

// Ends the process with a message when the scope is not left in time: a
// test whose threads hang fails instead of stalling the run.
class Watchdog {
 public:
  explicit Watchdog(int seconds, const char* what)
      : thread_([this, seconds, what] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "%s did not finish in %d seconds\n", what, seconds);
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace ks::ldaptest

#endif  // LDAP_TEST_THREAD_HOOKS_H
