// Threads, thread-private data and sleeping.
//
// Every thread is a kernel thread of its own (POSIX threads). Types, scopes
// and priorities are accepted for the callers' sake; Linux schedules all
// threads of the process alike, so scope and priority change nothing.
#pragma once

#include "platform/runtime/interval.h"
#include "platform/runtime/types.h"

struct PRThread;

enum PRThreadType { PR_USER_THREAD, PR_SYSTEM_THREAD };
enum PRThreadScope { PR_LOCAL_THREAD, PR_GLOBAL_THREAD, PR_GLOBAL_BOUND_THREAD };
// A joinable thread's record lives until PR_JoinThread; an unjoinable one's
// until the thread ends.
enum PRThreadState { PR_JOINABLE_THREAD, PR_UNJOINABLE_THREAD };
enum PRThreadPriority {
  PR_PRIORITY_FIRST = 0,
  PR_PRIORITY_LOW = 0,
  PR_PRIORITY_NORMAL = 1,
  PR_PRIORITY_HIGH = 2,
  PR_PRIORITY_URGENT = 3,
  PR_PRIORITY_LAST = 3
};

// Starts start(arg) on a new thread; stackSize 0 takes the default. Null with
// the error set when the thread cannot be created.
PRThread* PR_CreateThread(PRThreadType type, void (*start)(void* arg), void* arg, PRThreadPriority priority,
                          PRThreadScope scope, PRThreadState state, PRUint32 stackSize);
// Waits for a joinable thread to end and frees its record. PR_FAILURE for an
// unjoinable thread or the calling thread itself.
PRStatus PR_JoinThread(PRThread* thread);
// The calling thread's record; threads not started by PR_CreateThread get
// one on first use, freed when they end.
PRThread* PR_GetCurrentThread();
PRThreadType PR_GetThreadType(const PRThread* thread);
PRThreadScope PR_GetThreadScope(const PRThread* thread);
PRThreadState PR_GetThreadState(const PRThread* thread);
PRThreadPriority PR_GetThreadPriority(const PRThread* thread);
void PR_SetThreadPriority(PRThread* thread, PRThreadPriority priority);

// Sleeps for the interval; PR_INTERVAL_NO_WAIT only yields the processor.
PRStatus PR_Sleep(PRIntervalTime ticks);

// Hints about scheduling. Every thread is already a kernel thread, so the
// concurrency level has nothing to tune and there are no user-level threads
// to recycle: both calls are accepted and do nothing.
void PR_SetConcurrency(PRUintn numCPUs);
void PR_SetThreadRecycleMode(PRUint32 flag);

// Processor affinity of a thread (null: the calling thread) as a bit mask of
// the first 32 processors, through sched_getaffinity/sched_setaffinity.
// 0 on success, -1 on failure.
PRInt32 PR_GetThreadAffinityMask(PRThread* thread, PRUint32* mask);
PRInt32 PR_SetThreadAffinityMask(PRThread* thread, PRUint32 mask);
// Sets the calling thread's affinity (new threads inherit it).
PRInt32 PR_SetCPUAffinityMask(PRUint32 mask);

// Thread-private data: process-wide indexes, each naming one pointer per
// thread (null until set). When a thread ends, the destructor of each index
// runs on that thread's non-null value. At most PR_MAX_THREAD_PRIVATE_INDEXES
// indexes exist; more fail with PR_TPD_RANGE_ERROR.
using PRThreadPrivateDTOR = void (*)(void* priv);
inline constexpr PRUintn PR_MAX_THREAD_PRIVATE_INDEXES = 128;
PRStatus PR_NewThreadPrivateIndex(PRUintn* index, PRThreadPrivateDTOR destructor);
// Replacing a non-null value runs the index's destructor on the old value.
PRStatus PR_SetThreadPrivate(PRUintn index, void* priv);
void* PR_GetThreadPrivate(PRUintn index);
