// Critical sections, condition variables and threads of the server core.
//
// A critical section may be entered again by the thread that holds it (each
// entry matched by an exit). condvar_wait releases every entry while it
// waits and restores them afterwards. Threads are the portable runtime's.
//
// The analysis knows a section as a lock: crit_enter takes it, crit_exit
// gives it back, and data may be GUARDED_BY a CRITICAL. It cannot count
// entries: a function enters a section once (a nested entry is made by a
// function it calls, which the analysis does not follow).
#ifndef PLATFORM_SERVERCORE_CRIT_H
#define PLATFORM_SERVERCORE_CRIT_H

#include "platform/base/thread_annotations.h"

struct CAPABILITY("critical section") CritSection;
struct CondVar;
struct PRThread;
typedef CritSection* CRITICAL;
typedef CondVar* CONDVAR;
typedef PRThread* SYS_THREAD;

CRITICAL crit_init();
void crit_enter(CRITICAL crit) ACQUIRE(crit);
void crit_exit(CRITICAL crit) RELEASE(crit);
void crit_terminate(CRITICAL crit);
// 1 when the calling thread holds the section.
int crit_owner_is_me(CRITICAL crit);

CONDVAR condvar_init(CRITICAL crit);
// The caller holds the section; waits until notified (wake-ups without a
// notification are possible: test the condition in a loop).
void condvar_wait(CONDVAR cv);
// The same with a limit in seconds; 0 when notified, 1 on time-out.
int condvar_timed_wait(CONDVAR cv, int seconds);
void condvar_notify(CONDVAR cv);
void condvar_notifyAll(CONDVAR cv);
void condvar_terminate(CONDVAR cv);

// Thread set-up of the process (names the main thread); returns 0.
int systhread_init(const char* name);
// Starts fn(arg) on a new unjoinable thread; stack 0 = the default size.
// Null when the thread cannot be made.
SYS_THREAD systhread_start(int prio, int stksz, void (*fn)(void* arg), void* arg);
SYS_THREAD systhread_current();
void systhread_sleep(int milliseconds);
// Thread-private slots: a new key, or -1.
int systhread_newkey();
void* systhread_getdata(int key);
void systhread_setdata(int key, void* data);

namespace ks::core {

// Takes a lock that guards only a few instructions' worth of work: tries
// for a little while before sleeping, since a holder on another processor
// is usually out sooner than a sleep and a wake-up would take.
// Written for any Lockable, annotated or not, so the analysis does not see
// the lock taken here: hold a ks::base::Mutex with BriefLock.
template <typename Lockable>
void lock_briefly(Lockable& m) NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

// A scope holding such a lock; the analysis sees m held for the scope
// (its own bodies are not analysed: they are written for any Lockable,
// annotated or not).
template <typename Lockable>
class SCOPED_CAPABILITY BriefLock {
 public:
  explicit BriefLock(Lockable& m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(m) { lock_briefly(m_); }
  ~BriefLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  Lockable& m_;
};

}  // namespace ks::core

#endif
