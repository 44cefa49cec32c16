/*
 * Builds re-entrant critical sections, condition variables tied to them, and thin wrappers for
 * threads and per-thread data. A section pairs a mutex with its owner and an entry count, so the
 * owner can enter again without blocking. A wait sets that record aside while the mutex is free
 * and restores it afterwards.
 */
#include "platform/servercore/crit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"

struct CritSection {
  std::mutex m;
  // Relaxed order is enough: a thread compares this only with its own id, which no other thread
  // stores. The mutex orders the guarded data.
  std::atomic<std::thread::id> owner{};
  int count = 0;  // entries of the owner; touched only by the owner
};

struct CondVar {
  CritSection* crit;
  std::condition_variable cv;
};

CRITICAL crit_init() { return new CritSection; }

// The bodies keep the entry count, which the analysis cannot follow.
void crit_enter(CRITICAL c) NO_THREAD_SAFETY_ANALYSIS {
  std::thread::id me = std::this_thread::get_id();
  if (c->owner.load(std::memory_order_relaxed) == me) {
    ++c->count;
    return;
  }
  // Sections guard short work (a log record, a list link).
  ks::core::lock_briefly(c->m);
  c->owner.store(me, std::memory_order_relaxed);
  c->count = 1;
}

void crit_exit(CRITICAL c) NO_THREAD_SAFETY_ANALYSIS {
  // A call from a thread that does not hold the section is ignored.
  if (c->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  // After two entries the first exit leaves count at 1 and keeps the mutex; the second unlocks it.
  if (--c->count > 0) return;
  c->owner.store(std::thread::id(), std::memory_order_relaxed);
  c->m.unlock();
}

void crit_terminate(CRITICAL c) { delete c; }

int crit_owner_is_me(CRITICAL c) {
  return c && c->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

CONDVAR condvar_init(CRITICAL crit) {
  if (!crit) return nullptr;
  auto* cv = new CondVar;
  // Borrowed: condvar_terminate leaves the section alone, and the section must outlive the
  // condition variable.
  cv->crit = crit;
  return cv;
}

namespace {

// Gives up every entry of the section while waiting.
template <typename Wait>
void wait_released(CondVar* cv, Wait wait) {
  CritSection* c = cv->crit;
  int saved = c->count;
  // Cleared while the mutex is still held, because another thread may enter as soon as the wait
  // unlocks it.
  c->count = 0;
  c->owner.store(std::thread::id(), std::memory_order_relaxed);
  // Takes over the lock the caller already holds, so the caller must be inside the section.
  std::unique_lock<std::mutex> lk(c->m, std::adopt_lock);
  wait(lk);
  // Keeps the mutex locked when lk goes away; the caller is still inside, with its earlier number
  // of entries.
  lk.release();
  c->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  c->count = saved;
}

}  // namespace

void condvar_wait(CONDVAR cv) {
  // The wait can end without a notification, so callers must test their condition again.
  wait_released(cv, [cv](std::unique_lock<std::mutex>& lk) { cv->cv.wait(lk); });
}

int condvar_timed_wait(CONDVAR cv, int seconds) {
  bool timed_out = false;
  wait_released(cv, [&](std::unique_lock<std::mutex>& lk) {
    timed_out = cv->cv.wait_for(lk, std::chrono::seconds(seconds)) == std::cv_status::timeout;
  });
  return timed_out ? 1 : 0;
}

void condvar_notify(CONDVAR cv) { cv->cv.notify_one(); }
void condvar_notifyAll(CONDVAR cv) { cv->cv.notify_all(); }
void condvar_terminate(CONDVAR cv) { delete cv; }

int systhread_init(const char*) {
  PR_GetCurrentThread();
  return 0;
}

SYS_THREAD systhread_start(int prio, int stksz, void (*fn)(void*), void* arg) {
  if (!fn) return nullptr;
  // Zero and below become normal, 3 and above urgent; 1 and 2 are passed on by number.
  PRThreadPriority p = prio <= 0 ? PR_PRIORITY_NORMAL
                                 : prio >= 3 ? PR_PRIORITY_URGENT : static_cast<PRThreadPriority>(prio);
  return PR_CreateThread(PR_USER_THREAD, fn, arg, p, PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD,
                         stksz > 0 ? static_cast<PRUint32>(stksz) : 0);
}

SYS_THREAD systhread_current() { return PR_GetCurrentThread(); }

void systhread_sleep(int milliseconds) {
  PR_Sleep(PR_MillisecondsToInterval(milliseconds > 0 ? static_cast<PRUint32>(milliseconds) : 0));
}

int systhread_newkey() {
  PRUintn index;
  // A failure gives -1, for which systhread_getdata answers null and systhread_setdata does
  // nothing.
  if (PR_NewThreadPrivateIndex(&index, nullptr) != PR_SUCCESS) return -1;
  return static_cast<int>(index);
}

void* systhread_getdata(int key) {
  return key < 0 ? nullptr : PR_GetThreadPrivate(static_cast<PRUintn>(key));
}

void systhread_setdata(int key, void* data) {
  if (key >= 0) PR_SetThreadPrivate(static_cast<PRUintn>(key), data);
}
