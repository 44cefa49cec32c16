/*
 * Keeps a once-a-second clock on a background thread, deals out statistics slots, and gives fixed
 * answers for content management. ft_init and ft_terminate share the thread's handle and stop flag
 * under one lock, while ft_time takes no lock and reads two atomics.
 */
#include "platform/servercore/misc.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "platform/base/thread_annotations.h"
#include "platform/runtime/runtime.h"

namespace {

std::atomic<int> g_dstat_slots{0};
std::atomic<int> g_dstat_next{0};
std::atomic<time_t> g_now{0};
std::atomic<bool> g_clock_running{false};

thread_local int t_status = 0;
thread_local int t_last_code = 0;
thread_local long long t_bytes = 0;

// The clock thread and how it is told to stop. Never destroyed: the
// process may end while the thread still sleeps on it.
struct ClockThread {
  ks::base::Mutex lock;
  ks::base::CondVar wake;                // notified when stop is set
  bool stop GUARDED_BY(lock) = false;
  PRThread* thread GUARDED_BY(lock) = nullptr;  // joinable; null when none runs
};

ClockThread& Clock() {
  static ClockThread* clock = new ClockThread;
  return *clock;
}

void clock_main(void*) {
  ::pthread_setname_np(::pthread_self(), "ks-clock");
  ClockThread& c = Clock();
  // The lock is held except while WaitFor sleeps, so the loop cannot start before ft_init has
  // stored the handle and released it.
  ks::base::MutexLock g(c.lock);
  while (!c.stop) {
    g_now.store(std::time(nullptr), std::memory_order_relaxed);
    c.wake.WaitFor(c.lock, std::chrono::seconds(1));
  }
}

}  // namespace

int dstat_init(int, const char*, int threads, struct passwd*) {
  g_dstat_slots.store(threads > 0 ? threads : 0);
  g_dstat_next.store(0);
  return 0;
}

int dstat_get_thread_slot() {
  int slots = g_dstat_slots.load();
  if (slots <= 0) return 0;
  // Slots go round in turn: with 3 slots, successive calls get 0, 1, 2, 0. A thread that asks
  // twice takes two turns.
  return g_dstat_next.fetch_add(1) % slots;
}

void dstat_destroy() { g_dstat_slots.store(0); }

int ft_init() {
  ClockThread& c = Clock();
  ks::base::MutexLock g(c.lock);
  if (c.thread) return 1;
  // Stored here because the new thread's first update may come after ft_init has returned.
  g_now.store(std::time(nullptr));
  c.stop = false;
  c.thread = PR_CreateThread(PR_SYSTEM_THREAD, clock_main, nullptr, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
                             PR_JOINABLE_THREAD, 0);
  if (!c.thread) return 0;
  g_clock_running.store(true);
  return 1;
}

void ft_terminate() {
  ClockThread& c = Clock();
  PRThread* t;
  {
    ks::base::MutexLock g(c.lock);
    t = c.thread;
    if (!t || c.stop) return;  // none runs, or another call is stopping it
    c.stop = true;
    g_clock_running.store(false);
  }
  c.wake.NotifyAll();
  // Joined without the lock: the clock thread must take it again to leave WaitFor and see stop, so
  // holding it here would deadlock. The handle stays set until the join is done.
  PR_JoinThread(t);
  ks::base::MutexLock g(c.lock);
  c.thread = nullptr;
  c.stop = false;
}

time_t ft_time() {
  if (!g_clock_running.load(std::memory_order_relaxed)) return std::time(nullptr);
  return g_now.load(std::memory_order_relaxed);
}

int CM_get_status() { return 0; }
int CM_is_cm_query(const char*) { return 0; }
int CM_get_link_header(const char*, char* buf, int len) {
  if (buf && len > 0) buf[0] = '\0';
  return 0;
}

void child_status(int code) { t_status = code; }

void child_status2(int code, long long bytes) {
  t_last_code = code;
  t_bytes += bytes;
  (void)t_status;
}
