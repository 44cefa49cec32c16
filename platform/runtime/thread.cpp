/*
 * Runs threads on pthreads and keeps private values for them. A thread's data hangs from one
 * pthread key and is made on first use; ThreadEnded, the key's destructor, runs the value
 * destructors and frees that data when the thread ends. PR_CreateThread hands a heap record to
 * Trampoline, which attaches it to the new thread before calling the start function. PR_JoinThread
 * deletes the record of a joinable thread, while an unjoinable or foreign thread's record goes
 * when that thread ends.
 */
#include "platform/runtime/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/base/wait_hook.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/internal.h"

struct PRThread {
  pthread_t tid{};
  PRThreadType type = PR_USER_THREAD;
  PRThreadScope scope = PR_GLOBAL_THREAD;
  PRThreadState state = PR_UNJOINABLE_THREAD;
  PRThreadPriority priority = PR_PRIORITY_NORMAL;
  void (*start)(void*) = nullptr;
  void* arg = nullptr;
  bool foreign = false;  // not started by PR_CreateThread
};

namespace {

// What the runtime keeps per thread: its record and its private values.
struct PerThread {
  // Stays null in a thread not started by PR_CreateThread until it calls PR_GetCurrentThread.
  PRThread* self = nullptr;
  void* slots[PR_MAX_THREAD_PRIVATE_INDEXES] = {};
};

// Only ever grows: an index stays taken for the life of the process.
std::atomic<PRUintn> gIndexCount{0};
std::atomic<PRThreadPrivateDTOR> gDestructors[PR_MAX_THREAD_PRIVATE_INDEXES];

pthread_key_t gKey;
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;

void ThreadEnded(void* p) {
  PerThread* pt = static_cast<PerThread*>(p);
  // Destructors may use thread-private data again; keep the record reachable
  // while they run and repeat while they leave new values behind.
  pthread_setspecific(gKey, pt);
  PRUintn count = gIndexCount.load(std::memory_order_acquire);
  // At most four rounds, so destructors that keep storing new values cannot hold up the end of the
  // thread. Values still left after that are dropped.
  for (int round = 0; round < 4; ++round) {
    bool ran = false;
    for (PRUintn i = 0; i < count; ++i) {
      void* value = pt->slots[i];
      if (value == nullptr) continue;
      // Emptied before the destructor runs, so that a value it stores in the same slot is kept for
      // the next round.
      pt->slots[i] = nullptr;
      PRThreadPrivateDTOR dtor = gDestructors[i].load(std::memory_order_acquire);
      if (dtor != nullptr) {
        dtor(value);
        ran = true;
      }
    }
    if (!ran) break;
  }
  // pthreads calls the key's destructor again while the key holds a value, which would bring it
  // back here with freed memory.
  pthread_setspecific(gKey, nullptr);
  if (pt->self != nullptr && (pt->self->foreign || pt->self->state == PR_UNJOINABLE_THREAD)) delete pt->self;
  delete pt;
}

void MakeKey() { pthread_key_create(&gKey, ThreadEnded); }

// The calling thread's data, created on first use (null when out of memory).
PerThread* Current() {
  pthread_once(&gKeyOnce, MakeKey);
  PerThread* pt = static_cast<PerThread*>(pthread_getspecific(gKey));
  if (pt == nullptr) {
    pt = new (std::nothrow) PerThread;
    if (pt == nullptr) return nullptr;
    pthread_setspecific(gKey, pt);
  }
  return pt;
}

void* Trampoline(void* p) {
  PRThread* thread = static_cast<PRThread*>(p);
  PerThread* pt = Current();
  if (pt != nullptr) pt->self = thread;
  // A joinable thread's id is stored by its creator; an unjoinable one's
  // record belongs to the thread itself.
  if (thread->state == PR_UNJOINABLE_THREAD) thread->tid = pthread_self();
  thread->start(thread->arg);
  // Without per-thread data from the start, ThreadEnded has no link to this record, so an
  // unjoinable one is deleted here.
  if (pt == nullptr && thread->state == PR_UNJOINABLE_THREAD) delete thread;
  return nullptr;
}

}  // namespace

PRThread* PR_CreateThread(PRThreadType type, void (*start)(void* arg), void* arg, PRThreadPriority priority,
                          PRThreadScope scope, PRThreadState state, PRUint32 stackSize) {
  if (start == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  PRThread* thread = new (std::nothrow) PRThread;
  if (thread == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  thread->type = type;
  thread->scope = scope;
  thread->state = state;
  thread->priority = priority;
  thread->start = start;
  thread->arg = arg;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) {
    PRUint32 min = PTHREAD_STACK_MIN;
    // pthread_attr_setstacksize refuses sizes below the minimum, so small requests are raised to
    // it. A stackSize of 0 keeps the system default.
    pthread_attr_setstacksize(&attr, stackSize < min ? min : stackSize);
  }
  pthread_attr_setdetachstate(&attr, state == PR_JOINABLE_THREAD ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  // An unjoinable thread may end (and free its record) before pthread_create
  // returns, so the record is not touched after a successful create.
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, Trampoline, thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete thread;
    ks::runtime::SetErrorFromErrno(rc == EAGAIN ? ENOMEM : rc);
    // EAGAIN from pthread_create means a lack of resources or a thread limit, so it gets an error
    // code of its own with EAGAIN as the system error.
    if (rc == EAGAIN) PR_SetError(PR_INSUFFICIENT_RESOURCES_ERROR, rc);
    return nullptr;
  }
  // The new thread may already be running at this point, so it cannot count on tid being set;
  // TidOf allows for that.
  if (state == PR_JOINABLE_THREAD) thread->tid = tid;
  return thread;
}

PRStatus PR_JoinThread(PRThread* thread) {
  if (thread == nullptr || thread->state != PR_JOINABLE_THREAD || thread->foreign) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (pthread_equal(thread->tid, pthread_self())) {
    PR_SetError(PR_DEADLOCK_ERROR, EDEADLK);
    return PR_FAILURE;
  }
  int rc = pthread_join(thread->tid, nullptr);
  if (rc != 0) {
    ks::runtime::SetErrorFromErrno(rc);
    return PR_FAILURE;
  }
  // The thread has ended, including its ThreadEnded call, so nothing there uses the record any
  // more. The caller's pointer is invalid from here on.
  delete thread;
  return PR_SUCCESS;
}

PRThread* PR_GetCurrentThread() {
  PerThread* pt = Current();
  if (pt == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  if (pt->self == nullptr) {
    PRThread* thread = new (std::nothrow) PRThread;
    if (thread == nullptr) {
      PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
      return nullptr;
    }
    // Makes ThreadEnded free the record and PR_JoinThread refuse it.
    thread->foreign = true;
    thread->tid = pthread_self();
    pt->self = thread;
  }
  return pt->self;
}

PRThreadType PR_GetThreadType(const PRThread* thread) { return thread->type; }
PRThreadScope PR_GetThreadScope(const PRThread* thread) { return thread->scope; }
PRThreadState PR_GetThreadState(const PRThread* thread) { return thread->state; }
PRThreadPriority PR_GetThreadPriority(const PRThread* thread) { return thread->priority; }
// Changes only the recorded value; the priority is not passed to the scheduler here or in
// PR_CreateThread.
void PR_SetThreadPriority(PRThread* thread, PRThreadPriority priority) { thread->priority = priority; }

PRStatus PR_Sleep(PRIntervalTime ticks) {
  if (ticks == PR_INTERVAL_NO_WAIT) {
    sched_yield();
    return PR_SUCCESS;
  }
  ks::base::BeforeWait();
  for (;;) {
    // An endless sleep is made of one-hour naps, repeated by the outer loop.
    PRUint32 ms = ticks == PR_INTERVAL_NO_TIMEOUT ? 3600u * 1000u : PR_IntervalToMilliseconds(ticks);
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    // nanosleep writes the time left back into req, so after a signal only the remainder is slept.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    if (ticks != PR_INTERVAL_NO_TIMEOUT) return PR_SUCCESS;
  }
}

void PR_SetConcurrency(PRUintn) {}

void PR_SetThreadRecycleMode(PRUint32) {}

namespace {

pthread_t TidOf(PRThread* thread) {
  if (thread == nullptr) return pthread_self();
  pthread_once(&gKeyOnce, MakeKey);
  PerThread* pt = static_cast<PerThread*>(pthread_getspecific(gKey));
  // The calling thread is recognised by its record, because a joinable thread can get here before
  // its creator has stored tid. The lookup creates no per-thread data.
  if (pt != nullptr && pt->self == thread) return pthread_self();
  return thread->tid;
}

}  // namespace

PRInt32 PR_GetThreadAffinityMask(PRThread* thread, PRUint32* mask) {
  if (mask == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int rc = pthread_getaffinity_np(TidOf(thread), sizeof(set), &set);
  if (rc != 0) {
    ks::runtime::SetErrorFromErrno(rc);
    return -1;
  }
  PRUint32 m = 0;
  for (int cpu = 0; cpu < 32; ++cpu) {
    // Bit n stands for CPU n, so CPUs 0 and 2 give 5. CPUs from 32 up do not fit the mask and are
    // left out.
    if (CPU_ISSET(cpu, &set)) m |= 1u << cpu;
  }
  *mask = m;
  return 0;
}

PRInt32 PR_SetThreadAffinityMask(PRThread* thread, PRUint32 mask) {
  if (mask == 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (mask & (1u << cpu)) CPU_SET(cpu, &set);
  }
  // Replaces the whole set, so a mask of 5 allows CPUs 0 and 2 and rules out all others, including
  // those from 32 up.
  int rc = pthread_setaffinity_np(TidOf(thread), sizeof(set), &set);
  if (rc != 0) {
    ks::runtime::SetErrorFromErrno(rc);
    return -1;
  }
  return 0;
}

PRInt32 PR_SetCPUAffinityMask(PRUint32 mask) { return PR_SetThreadAffinityMask(nullptr, mask); }

PRStatus PR_NewThreadPrivateIndex(PRUintn* index, PRThreadPrivateDTOR destructor) {
  PRUintn i = gIndexCount.load(std::memory_order_relaxed);
  // A failed exchange reloads i, so the limit is tested again for each new value and two threads
  // cannot get the same index.
  do {
    if (i >= PR_MAX_THREAD_PRIVATE_INDEXES) {
      PR_SetError(PR_TPD_RANGE_ERROR, 0);
      return PR_FAILURE;
    }
  } while (!gIndexCount.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel));
  // Stored before the caller learns the index, so the destructor is in place by the time a value
  // is set under it.
  gDestructors[i].store(destructor, std::memory_order_release);
  *index = i;
  return PR_SUCCESS;
}

PRStatus PR_SetThreadPrivate(PRUintn index, void* priv) {
  if (index >= gIndexCount.load(std::memory_order_acquire)) {
    PR_SetError(PR_TPD_RANGE_ERROR, 0);
    return PR_FAILURE;
  }
  PerThread* pt = Current();
  if (pt == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return PR_FAILURE;
  }
  void* old = pt->slots[index];
  pt->slots[index] = priv;
  // The new value is already in the slot when the old one's destructor runs. Setting the same
  // pointer again must not destroy it, as it is still in use.
  if (old != nullptr && old != priv) {
    PRThreadPrivateDTOR dtor = gDestructors[index].load(std::memory_order_acquire);
    if (dtor != nullptr) dtor(old);
  }
  return PR_SUCCESS;
}

void* PR_GetThreadPrivate(PRUintn index) {
  // Tests the array bound only; an index not yet handed out reads as null, as does any index in a
  // thread without data.
  if (index >= PR_MAX_THREAD_PRIVATE_INDEXES) return nullptr;
  pthread_once(&gKeyOnce, MakeKey);
  PerThread* pt = static_cast<PerThread*>(pthread_getspecific(gKey));
  return pt == nullptr ? nullptr : pt->slots[index];
}
