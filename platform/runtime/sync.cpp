/*
 * Builds locks, condition variables, re-entrant monitors and one-time calls on pthreads. The
 * holder of a lock or monitor is recorded as the address of a thread-local byte, so unlocking,
 * waiting or notifying by any other thread is refused with PR_ILLEGAL_ACCESS_ERROR. A PRLock keeps
 * its pthread mutex locked while it is held. A PRMonitor locks its mutex only to look at or change
 * its state, and threads wanting to enter wait on a condition until the owner is null. Time-outs
 * become absolute monotonic deadlines, so setting the wall clock does not stretch or cut a wait.
 */
#include "platform/runtime/sync.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/runtime/errors.h"

namespace {

// A token unique to the calling thread while it lives.
const void* Self() {
  // Only the address is used; the byte itself is never read or written.
  thread_local char token;
  return &token;
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "runtime: %s\n", what);
  std::abort();
}

// Absolute CLOCK_MONOTONIC deadline for a time-out in interval ticks.
timespec Deadline(PRIntervalTime timeout) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  PRUint64 ms = PR_IntervalToMilliseconds(timeout);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  // Carries into the seconds, because pthread_cond_timedwait rejects a tv_nsec of one second or
  // more. At 10.7 s with a time-out of 1500 ms the sums are 11 s and 1200000000 ns, which become
  // 12 s and 200000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must name the clock that Deadline reads. Conditions use CLOCK_REALTIME by default, against
  // which a monotonic deadline would normally lie far in the past and expire at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// Waits on cond (mutex held) for at most timeout; a wait without limit when
// timeout is PR_INTERVAL_NO_TIMEOUT, none when PR_INTERVAL_NO_WAIT.
void TimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, PRIntervalTime timeout) {
  if (timeout == PR_INTERVAL_NO_TIMEOUT) {
    pthread_cond_wait(cond, mutex);
  } else if (timeout != PR_INTERVAL_NO_WAIT) {
    timespec deadline = Deadline(timeout);
    pthread_cond_timedwait(cond, mutex, &deadline);
  }
}

}  // namespace

struct PRLock {
  pthread_mutex_t mutex;
  // Atomic because threads that do not hold the mutex read it too. Relaxed order is enough: a
  // thread only asks whether the value is its own token, which no other living thread stores.
  std::atomic<const void*> owner{nullptr};
};

struct PRCondVar {
  PRLock* lock;
  pthread_cond_t cond;
};

struct PRMonitor {
  pthread_mutex_t mutex;       // guards owner and entries; held only briefly
  pthread_cond_t entryCond;    // signalled when the monitor becomes free
  pthread_cond_t waitCond;     // PR_Wait / PR_Notify
  const void* owner = nullptr;
  PRIntn entries = 0;
};

PRLock* PR_NewLock() {
  PRLock* lock = new (std::nothrow) PRLock;
  if (lock == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  pthread_mutex_init(&lock->mutex, nullptr);
  return lock;
}

void PR_DestroyLock(PRLock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

void PR_Lock(PRLock* lock) {
  // The check has to precede the mutex call, which would block for good on a relock.
  if (lock->owner.load(std::memory_order_relaxed) == Self()) Fatal("PR_Lock: lock already held by this thread");
  pthread_mutex_lock(&lock->mutex);
  lock->owner.store(Self(), std::memory_order_relaxed);
}

PRStatus PR_Unlock(PRLock* lock) {
  if (lock->owner.load(std::memory_order_relaxed) != Self()) {
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  // Cleared while the mutex is still locked; a later store could wipe out the token of the next
  // holder.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&lock->mutex);
  return PR_SUCCESS;
}

PRBool PR_LockIsHeldByCurrentThread(PRLock* lock) {
  return lock->owner.load(std::memory_order_relaxed) == Self() ? PR_TRUE : PR_FALSE;
}

PRCondVar* PR_NewCondVar(PRLock* lock) {
  if (lock == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  PRCondVar* cv = new (std::nothrow) PRCondVar;
  if (cv == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  // Only the pointer is kept, so the lock must stay alive for as long as the condition variable is
  // used.
  cv->lock = lock;
  InitMonotonicCond(&cv->cond);
  return cv;
}

void PR_DestroyCondVar(PRCondVar* cvar) {
  if (cvar == nullptr) return;
  pthread_cond_destroy(&cvar->cond);
  delete cvar;
}

PRStatus PR_WaitCondVar(PRCondVar* cvar, PRIntervalTime timeout) {
  PRLock* lock = cvar->lock;
  if (lock->owner.load(std::memory_order_relaxed) != Self()) {
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  // Waiting unlocks the mutex, so ownership is given up first and taken back once the mutex is
  // locked again. With PR_INTERVAL_NO_WAIT the mutex stays locked throughout and no other thread
  // gets a turn.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  TimedWait(&cvar->cond, &lock->mutex, timeout);
  lock->owner.store(Self(), std::memory_order_relaxed);
  return PR_SUCCESS;
}

namespace {

// Wakes one waiter on cvar, or all of them; only the holder of its lock may.
PRStatus NotifyCondVar(PRCondVar* cvar, bool all) {
  if (cvar->lock->owner.load(std::memory_order_relaxed) != Self()) {
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  if (all) {
    pthread_cond_broadcast(&cvar->cond);
  } else {
    pthread_cond_signal(&cvar->cond);
  }
  return PR_SUCCESS;
}

}  // namespace

PRStatus PR_NotifyCondVar(PRCondVar* cvar) { return NotifyCondVar(cvar, false); }

PRStatus PR_NotifyAllCondVar(PRCondVar* cvar) { return NotifyCondVar(cvar, true); }

PRMonitor* PR_NewMonitor() {
  PRMonitor* mon = new (std::nothrow) PRMonitor;
  if (mon == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  pthread_mutex_init(&mon->mutex, nullptr);
  InitMonotonicCond(&mon->entryCond);
  InitMonotonicCond(&mon->waitCond);
  return mon;
}

void PR_DestroyMonitor(PRMonitor* mon) {
  if (mon == nullptr) return;
  pthread_cond_destroy(&mon->waitCond);
  pthread_cond_destroy(&mon->entryCond);
  pthread_mutex_destroy(&mon->mutex);
  delete mon;
}

void PR_EnterMonitor(PRMonitor* mon) {
  const void* self = Self();
  pthread_mutex_lock(&mon->mutex);
  if (mon->owner == self) {
    ++mon->entries;
  } else {
    while (mon->owner != nullptr) pthread_cond_wait(&mon->entryCond, &mon->mutex);
    // The mutex has been held since owner was seen to be null, so no other thread can claim the
    // monitor in between.
    mon->owner = self;
    mon->entries = 1;
  }
  pthread_mutex_unlock(&mon->mutex);
}

PRStatus PR_ExitMonitor(PRMonitor* mon) {
  pthread_mutex_lock(&mon->mutex);
  if (mon->owner != Self()) {
    pthread_mutex_unlock(&mon->mutex);
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  if (--mon->entries == 0) {
    mon->owner = nullptr;
    // One wake-up will do, since only one thread can enter. A newcomer may still get in ahead of
    // the woken thread, which is why entering re-checks owner in a loop.
    pthread_cond_signal(&mon->entryCond);
  }
  pthread_mutex_unlock(&mon->mutex);
  return PR_SUCCESS;
}

PRIntn PR_GetMonitorEntryCount(PRMonitor* mon) {
  pthread_mutex_lock(&mon->mutex);
  PRIntn n = mon->owner == Self() ? mon->entries : 0;
  pthread_mutex_unlock(&mon->mutex);
  return n;
}

PRStatus PR_Wait(PRMonitor* mon, PRIntervalTime timeout) {
  const void* self = Self();
  pthread_mutex_lock(&mon->mutex);
  if (mon->owner != self) {
    pthread_mutex_unlock(&mon->mutex);
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  PRIntn saved = mon->entries;
  mon->owner = nullptr;
  mon->entries = 0;
  pthread_cond_signal(&mon->entryCond);
  // The internal mutex is held from giving up ownership until the wait
  // starts, so a notifier (who must own the monitor, hence take the mutex
  // first) cannot slip its notification in between.
  TimedWait(&mon->waitCond, &mon->mutex, timeout);
  while (mon->owner != nullptr) pthread_cond_wait(&mon->entryCond, &mon->mutex);
  // A notified or timed-out thread gets here only after finding the monitor free, so PR_Wait can
  // last longer than its time-out while another thread owns the monitor.
  mon->owner = self;
  mon->entries = saved;
  pthread_mutex_unlock(&mon->mutex);
  return PR_SUCCESS;
}

namespace {

// Wakes one thread waiting in the monitor, or all of them; only its owner may.
PRStatus NotifyMonitor(PRMonitor* mon, bool all) {
  pthread_mutex_lock(&mon->mutex);
  // Compared under the mutex, because owner is a plain field here, unlike the atomic one in
  // PRLock.
  bool owned = mon->owner == Self();
  if (owned) {
    if (all) {
      pthread_cond_broadcast(&mon->waitCond);
    } else {
      pthread_cond_signal(&mon->waitCond);
    }
  }
  pthread_mutex_unlock(&mon->mutex);
  if (!owned) {
    PR_SetError(PR_ILLEGAL_ACCESS_ERROR, 0);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

}  // namespace

PRStatus PR_Notify(PRMonitor* mon) { return NotifyMonitor(mon, false); }

PRStatus PR_NotifyAll(PRMonitor* mon) { return NotifyMonitor(mon, true); }

namespace {

// One mutex and one condition serve all PRCallOnceType records, so a waiter may be woken by the
// end of some other record's call and has to check its own again.
pthread_mutex_t gOnceMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gOnceCond = PTHREAD_COND_INITIALIZER;

template <typename Run>
PRStatus CallOnce(PRCallOnceType* once, Run run) {
  // Fast path without the mutex. The acquire load pairs with the release store below, so a caller
  // that sees initialized set also sees the final status.
  if (__atomic_load_n(&once->initialized, __ATOMIC_ACQUIRE)) return once->status;
  pthread_mutex_lock(&gOnceMutex);
  while (once->inProgress && !once->initialized) pthread_cond_wait(&gOnceCond, &gOnceMutex);
  if (once->initialized) {
    pthread_mutex_unlock(&gOnceMutex);
    return once->status;
  }
  // Claims the call, then drops the mutex so that run() can make one-time calls on other records.
  // It must not use the same record, as it would wait for itself to finish.
  once->inProgress = 1;
  pthread_mutex_unlock(&gOnceMutex);

  PRStatus status = run();

  pthread_mutex_lock(&gOnceMutex);
  // Has to be written before initialized, or a caller on the fast path could return a stale
  // status.
  once->status = status;
  __atomic_store_n(&once->initialized, 1, __ATOMIC_RELEASE);
  once->inProgress = 0;
  // Wakes everyone, since a single signal might reach a thread that waits for a different record.
  pthread_cond_broadcast(&gOnceCond);
  pthread_mutex_unlock(&gOnceMutex);
  return status;
}

}  // namespace

PRStatus PR_CallOnce(PRCallOnceType* once, PRCallOnceFN func) {
  return CallOnce(once, [func] { return func(); });
}

PRStatus PR_CallOnceWithArg(PRCallOnceType* once, PRCallOnceWithArgFN func, void* arg) {
  return CallOnce(once, [func, arg] { return func(arg); });
}
