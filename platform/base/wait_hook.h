// The calling thread is about to wait: a hook of the thread's own, run once.
//
// A server thread that watches for connections keeps doing so while it
// answers a request that needs only the processor; before its first wait
// (for a peer, a program, a turn, a timer) it gives the watching up, so that
// another thread takes the next connections. Code that may wait for longer
// than a moment calls BeforeWait() first; the thread's hook, when one is
// set, runs there and is cleared (it runs at most once per setting).
//
// The hook runs on the calling thread, outside any lock of the caller's
// where the caller can arrange it: it takes the server's own locks, which
// are taken under no lock of the code that waits.
#ifndef PLATFORM_BASE_WAIT_HOOK_H
#define PLATFORM_BASE_WAIT_HOOK_H

namespace ks::base {

struct WaitHook {
  void (*run)(void* arg) = nullptr;
  void* arg = nullptr;
};

inline thread_local WaitHook t_wait_hook;

// Runs and clears the calling thread's hook, if it has one.
inline void BeforeWait() {
  WaitHook& hook = t_wait_hook;
  if (!hook.run) return;
  void (*run)(void*) = hook.run;
  hook.run = nullptr;
  run(hook.arg);
}

// Sets the calling thread's hook for the object's lifetime (the one before
// comes back at the end).
class ScopedWaitHook {
 public:
  ScopedWaitHook(void (*run)(void*), void* arg) : saved_(t_wait_hook) { t_wait_hook = WaitHook{run, arg}; }
  ~ScopedWaitHook() { t_wait_hook = saved_; }
  ScopedWaitHook(const ScopedWaitHook&) = delete;
  ScopedWaitHook& operator=(const ScopedWaitHook&) = delete;

 private:
  WaitHook saved_;
};

}  // namespace ks::base

#endif  // PLATFORM_BASE_WAIT_HOOK_H
