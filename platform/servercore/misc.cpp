#include "platform/servercore/misc.h"

#include <atomic>

#include "platform/servercore/crit.h"

namespace {

std::atomic<int> g_dstat_slots{0};
std::atomic<int> g_dstat_next{0};
std::atomic<time_t> g_now{0};
std::atomic<bool> g_clock_running{false};

thread_local int t_status = 0;
thread_local int t_last_code = 0;
thread_local long long t_bytes = 0;

void clock_main(void*) {
  while (true) {
    g_now.store(std::time(nullptr), std::memory_order_relaxed);
    systhread_sleep(1000);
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
  return g_dstat_next.fetch_add(1) % slots;
}

void dstat_destroy() { g_dstat_slots.store(0); }

int ft_init() {
  bool expected = false;
  if (!g_clock_running.compare_exchange_strong(expected, true)) return 1;
  g_now.store(std::time(nullptr));
  if (!systhread_start(0, 0, clock_main, nullptr)) {
    g_clock_running.store(false);
    return 0;
  }
  return 1;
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
