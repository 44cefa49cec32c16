// Locks, condition variables, monitors and one-time initialisation.
//
// PRLock is a plain mutual-exclusion lock and NOT re-entrant: a thread that
// locks a lock it already holds is a programming error and the process is
// aborted with a message rather than left deadlocked.
//
// PRCondVar is a condition variable bound at creation to one PRLock; the
// caller holds that lock around PR_WaitCondVar and the notifications.
//
// PRMonitor is a re-entrant lock with its own condition: the owner may enter
// again (each entry is matched by an exit), and PR_Wait releases every entry
// of the caller while it waits, then restores the count.
//
// Every wait takes an interval time-out (interval.h): PR_INTERVAL_NO_TIMEOUT
// waits without limit. A wait that times out still returns PR_SUCCESS (the
// caller re-checks its condition); waits may also wake spuriously.
#pragma once

#include "platform/runtime/interval.h"
#include "platform/runtime/types.h"

struct PRLock;
struct PRCondVar;
struct PRMonitor;

// Null (with PR_OUT_OF_MEMORY_ERROR) on failure.
PRLock* PR_NewLock();
void PR_DestroyLock(PRLock* lock);
void PR_Lock(PRLock* lock);
// PR_FAILURE when the calling thread does not hold the lock.
PRStatus PR_Unlock(PRLock* lock);
// True when the calling thread holds the lock (for assertions).
PRBool PR_LockIsHeldByCurrentThread(PRLock* lock);

PRCondVar* PR_NewCondVar(PRLock* lock);
void PR_DestroyCondVar(PRCondVar* cvar);
// Releases the lock while waiting; PR_FAILURE when it is not held.
PRStatus PR_WaitCondVar(PRCondVar* cvar, PRIntervalTime timeout);
PRStatus PR_NotifyCondVar(PRCondVar* cvar);
PRStatus PR_NotifyAllCondVar(PRCondVar* cvar);

PRMonitor* PR_NewMonitor();
void PR_DestroyMonitor(PRMonitor* mon);
void PR_EnterMonitor(PRMonitor* mon);
// PR_FAILURE when the calling thread does not own the monitor.
PRStatus PR_ExitMonitor(PRMonitor* mon);
// Entry count of the calling thread (0 when it does not own the monitor).
PRIntn PR_GetMonitorEntryCount(PRMonitor* mon);
// Releases all the caller's entries, waits for a notification or the
// time-out, re-acquires the monitor and restores the entry count.
// PR_FAILURE when the caller does not own the monitor.
PRStatus PR_Wait(PRMonitor* mon, PRIntervalTime timeout);
PRStatus PR_Notify(PRMonitor* mon);
PRStatus PR_NotifyAll(PRMonitor* mon);

// One-time initialisation. A PRCallOnceType must start zeroed (a static or
// value-initialised record); the first caller runs the function while other
// callers wait, and every caller gets the function's result.
struct PRCallOnceType {
  PRIntn initialized;
  PRInt32 inProgress;
  PRStatus status;
};
using PRCallOnceFN = PRStatus (*)();
using PRCallOnceWithArgFN = PRStatus (*)(void* arg);
PRStatus PR_CallOnce(PRCallOnceType* once, PRCallOnceFN func);
PRStatus PR_CallOnceWithArg(PRCallOnceType* once, PRCallOnceWithArgFN func, void* arg);
