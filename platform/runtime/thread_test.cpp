// Threads, thread-private data, sleeping and affinity. Built into the
// ThreadSanitizer test binary as well.
#include "platform/runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/sync.h"

namespace {

// Sum of the values destroyed, not a count of calls: the test stores 1, 10 and 100, so the total
// shows which of them are gone. Atomic because the destructor also runs on other threads as they
// end.
std::atomic<int> gDestroyed{0};

// Takes ownership of p, which must come from new int; the value is added before the delete frees
// it.
void CountDestroy(void* p) {
  gDestroyed += *static_cast<int*>(p);
  delete static_cast<int*>(p);
}

// The plain int needs no lock: the join orders the thread's write before the read here.
TEST(Thread, JoinableThreadRunsAndJoins) {
  int value = 0;
  PRThread* t = PR_CreateThread(
      PR_USER_THREAD, [](void* arg) { *static_cast<int*>(arg) = 42; }, &value, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD,
      PR_JOINABLE_THREAD, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(PR_GetThreadState(t), PR_JOINABLE_THREAD);
  EXPECT_EQ(PR_JoinThread(t), PR_SUCCESS);
  EXPECT_EQ(value, 42);
}

// The lock is declared before cv because members initialise in that order and cv is built on it;
// the destructor goes the other way.
struct Handshake {
  PRLock* lock = PR_NewLock();
  PRCondVar* cv = PR_NewCondVar(lock);
  bool done = false;
  PRThread* self = nullptr;
  ~Handshake() {
    PR_DestroyCondVar(cv);
    PR_DestroyLock(lock);
  }
};

// With no join possible, the done flag under the lock is what keeps h on this stack until the
// thread has filled it in.
TEST(Thread, UnjoinableThreadOwnsItsRecord) {
  Handshake h;
  PRThread* t = PR_CreateThread(
      PR_SYSTEM_THREAD,
      [](void* arg) {
        auto* h = static_cast<Handshake*>(arg);
        PRThread* me = PR_GetCurrentThread();
        EXPECT_EQ(PR_GetThreadType(me), PR_SYSTEM_THREAD);
        PR_Lock(h->lock);
        h->self = me;
        h->done = true;
        PR_NotifyCondVar(h->cv);
        PR_Unlock(h->lock);
      },
      &h, PR_PRIORITY_HIGH, PR_GLOBAL_BOUND_THREAD, PR_UNJOINABLE_THREAD, 64 * 1024);
  ASSERT_NE(t, nullptr);
  // Testing done under the lock means a notification sent before the wait begins is not missed.
  PR_Lock(h.lock);
  while (!h.done) PR_WaitCondVar(h.cv, PR_INTERVAL_NO_TIMEOUT);
  PR_Unlock(h.lock);
  // Compares the pointers only: the thread may have ended by now and its record with it.
  EXPECT_EQ(h.self, t);
  EXPECT_EQ(PR_JoinThread(PR_GetCurrentThread()), PR_FAILURE);
}

TEST(ThreadPrivate, DestructorsRunAtThreadEndAndOnReplace) {
  PRUintn index;
  ASSERT_EQ(PR_NewThreadPrivateIndex(&index, CountDestroy), PR_SUCCESS);
  PRUintn plain;
  ASSERT_EQ(PR_NewThreadPrivateIndex(&plain, nullptr), PR_SUCCESS);
  EXPECT_NE(index, plain);
  gDestroyed = 0;

  PR_SetThreadPrivate(index, new int(1));
  EXPECT_EQ(*static_cast<int*>(PR_GetThreadPrivate(index)), 1);
  PR_SetThreadPrivate(index, new int(10));  // replaces: destroys the 1
  EXPECT_EQ(gDestroyed.load(), 1);

  struct Arg {
    PRUintn index;
    PRUintn plain;
  } arg{index, plain};
  auto body = [](void* a) {
    auto* arg = static_cast<Arg*>(a);
    EXPECT_EQ(PR_GetThreadPrivate(arg->index), nullptr);  // values are per thread
    PR_SetThreadPrivate(arg->index, new int(100));
    // Static, so the stored pointer stays valid after body returns; plain has no destructor, so
    // the total is unaffected.
    static int stack = 5;
    PR_SetThreadPrivate(arg->plain, &stack);
  };
  PRThread* t = PR_CreateThread(PR_USER_THREAD, body, &arg, PR_PRIORITY_NORMAL, PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, 0);
  ASSERT_EQ(PR_JoinThread(t), PR_SUCCESS);
  // 1 from the replacement plus 100 from the ended thread; this thread's 10 is still held.
  EXPECT_EQ(gDestroyed.load(), 101);
  // Threads not made by the runtime get the same treatment.
  std::thread([&] { body(&arg); }).join();
  EXPECT_EQ(gDestroyed.load(), 201);
  EXPECT_EQ(*static_cast<int*>(PR_GetThreadPrivate(index)), 10);
  // Storing null also destroys the old value: 201 + 10 = 211.
  PR_SetThreadPrivate(index, nullptr);
  EXPECT_EQ(gDestroyed.load(), 211);

  // Clears the error first, so the code read below must come from the failed call.
  PR_SetError(0, 0);
  EXPECT_EQ(PR_SetThreadPrivate(PR_MAX_THREAD_PRIVATE_INDEXES + 5, nullptr), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_TPD_RANGE_ERROR);
  EXPECT_EQ(PR_GetThreadPrivate(PR_MAX_THREAD_PRIVATE_INDEXES + 5), nullptr);
}

TEST(Thread, SleepAndHints) {
  PRIntervalTime start = PR_IntervalNow();
  EXPECT_EQ(PR_Sleep(PR_MillisecondsToInterval(30)), PR_SUCCESS);
  EXPECT_GE(static_cast<PRIntervalTime>(PR_IntervalNow() - start), PR_MillisecondsToInterval(30));
  EXPECT_EQ(PR_Sleep(PR_INTERVAL_NO_WAIT), PR_SUCCESS);
  PR_SetConcurrency(4);
  PR_SetThreadRecycleMode(10);
}

TEST(Thread, AffinityMaskRoundTrips) {
  PRUint32 mask = 0;
  ASSERT_EQ(PR_GetThreadAffinityMask(nullptr, &mask), 0);
  // A zero mask would make lowest zero too. For mask 0b1100, ~mask + 1 ends in 0100, and the AND
  // leaves 0b0100.
  EXPECT_NE(mask, 0u);
  // Restrict a fresh thread to the lowest allowed processor and read it back.
  PRUint32 lowest = mask & (~mask + 1);
  std::thread([&] {
    // Done on a thread of its own, so the test thread keeps its full mask.
    EXPECT_EQ(PR_SetThreadAffinityMask(PR_GetCurrentThread(), lowest), 0);
    PRUint32 now = 0;
    EXPECT_EQ(PR_GetThreadAffinityMask(PR_GetCurrentThread(), &now), 0);
    EXPECT_EQ(now, lowest);
  }).join();
  EXPECT_EQ(PR_SetThreadAffinityMask(nullptr, 0), -1);
}

TEST(Interval, ConversionsAndClock) {
  EXPECT_EQ(PR_TicksPerSecond(), 1000u);
  EXPECT_EQ(PR_SecondsToInterval(3), 3000u);
  EXPECT_EQ(PR_IntervalToSeconds(PR_SecondsToInterval(77)), 77u);
  EXPECT_EQ(PR_IntervalToMicroseconds(5), 5000u);
  // Rounds up: a thousandth of a tick becomes 1, not 0, which would mean no wait.
  EXPECT_EQ(PR_MicrosecondsToInterval(1), 1u);
  EXPECT_EQ(PR_MillisecondsToInterval(250), 250u);
  // Huge finite values never become "no time-out".
  EXPECT_NE(PR_SecondsToInterval(0xffffffffu), PR_INTERVAL_NO_TIMEOUT);
  EXPECT_EQ(PR_INTERVAL_NO_TIMEOUT, 0xffffffffu);
  EXPECT_EQ(PR_INTERVAL_NO_WAIT, 0u);
  // Elapsed time is right across the 32-bit wrap.
  PRIntervalTime before = 0xfffffff0u;
  PRIntervalTime after = 0x10u;
  // 16 ticks up to the wrap and 16 after it make 0x20, by unsigned arithmetic modulo 2^32.
  EXPECT_EQ(static_cast<PRIntervalTime>(after - before), 0x20u);
}

}  // namespace
