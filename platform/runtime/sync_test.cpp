// Locks, condition variables, monitors, once and atomics under contention.
// Built into the ThreadSanitizer test binary as well.
#include "platform/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/atomic.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/thread.h"

namespace {

// Must stay even: the atomic test gives half of the threads one kind of work and half the other.
constexpr int kThreads = 4;
constexpr int kRounds = 2000;

// Starts n threads, passing each its index, and returns only when all have ended. Bodies may
// therefore capture the caller's locals by reference, and the caller can read plain results
// afterwards.
template <typename F>
void RunThreads(int n, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

TEST(Lock, MutualExclusionAndOwnership) {
  PRLock* lock = PR_NewLock();
  ASSERT_NE(lock, nullptr);
  long counter = 0;  // plain: the lock is what protects it
  RunThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      PR_Lock(lock);
      ++counter;
      EXPECT_TRUE(PR_LockIsHeldByCurrentThread(lock));
      EXPECT_EQ(PR_Unlock(lock), PR_SUCCESS);
    }
  });
  // 4 threads of 2000 rounds give 8000; an update lost through a broken lock would leave less.
  EXPECT_EQ(counter, kThreads * kRounds);
  // Unlocking a lock one does not hold fails.
  EXPECT_EQ(PR_Unlock(lock), PR_FAILURE);
  PR_Lock(lock);
  // The lock is held, but by the main thread, so this covers a wrong owner where the check above
  // covers no owner.
  std::thread([&] { EXPECT_EQ(PR_Unlock(lock), PR_FAILURE); }).join();
  EXPECT_EQ(PR_Unlock(lock), PR_SUCCESS);
  PR_DestroyLock(lock);
}

TEST(LockDeathTest, RelockingAbortsInsteadOfDeadlocking) {
  // The threadsafe style runs the test binary afresh for the child process instead of going on
  // from a bare fork, which matters once other tests have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lock is made inside the statement, so it exists only in the child that aborts. The pattern
  // is matched against what Fatal prints to stderr.
  EXPECT_DEATH(
      {
        PRLock* lock = PR_NewLock();
        PR_Lock(lock);
        PR_Lock(lock);
      },
      "already held");
}

TEST(CondVar, ProducerConsumer) {
  PRLock* lock = PR_NewLock();
  PRCondVar* cv = PR_NewCondVar(lock);
  ASSERT_NE(cv, nullptr);
  int queued = 0;
  int consumed = 0;
  std::thread consumer([&] {
    PR_Lock(lock);
    while (consumed < kRounds) {
      while (queued == 0) PR_WaitCondVar(cv, PR_INTERVAL_NO_TIMEOUT);
      --queued;
      ++consumed;
    }
    PR_Unlock(lock);
  });
  for (int i = 0; i < kRounds; ++i) {
    PR_Lock(lock);
    // The count remembers the item, so a notification sent while the consumer is not waiting does
    // no harm: it finds queued above zero and skips the wait.
    ++queued;
    PR_NotifyCondVar(cv);
    PR_Unlock(lock);
  }
  consumer.join();
  EXPECT_EQ(consumed, kRounds);
  // Waiting or notifying without the lock fails.
  EXPECT_EQ(PR_WaitCondVar(cv, 1), PR_FAILURE);
  // Neither call needs clean-up afterwards, as both are refused before they touch the pthread
  // condition.
  EXPECT_EQ(PR_NotifyAllCondVar(cv), PR_FAILURE);
  PR_DestroyCondVar(cv);
  PR_DestroyLock(lock);
}

TEST(CondVar, WaitTimesOut) {
  PRLock* lock = PR_NewLock();
  PRCondVar* cv = PR_NewCondVar(lock);
  PR_Lock(lock);
  PRIntervalTime start = PR_IntervalNow();
  EXPECT_EQ(PR_WaitCondVar(cv, PR_MillisecondsToInterval(50)), PR_SUCCESS);
  PRIntervalTime elapsed = PR_IntervalNow() - start;
  // Nobody notifies, so only the time-out ends the wait. The bound is 5 ms below the 50 ms asked
  // for, to allow for rounding in the clock and the tick conversions.
  EXPECT_GE(elapsed, PR_MillisecondsToInterval(45));
  EXPECT_TRUE(PR_LockIsHeldByCurrentThread(lock));
  EXPECT_EQ(PR_WaitCondVar(cv, PR_INTERVAL_NO_WAIT), PR_SUCCESS);
  PR_Unlock(lock);
  PR_DestroyCondVar(cv);
  PR_DestroyLock(lock);
}

TEST(Monitor, ReentryAndExclusion) {
  PRMonitor* mon = PR_NewMonitor();
  ASSERT_NE(mon, nullptr);
  long counter = 0;
  RunThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds / 2; ++i) {
      PR_EnterMonitor(mon);
      PR_EnterMonitor(mon);
      EXPECT_EQ(PR_GetMonitorEntryCount(mon), 2);
      ++counter;
      EXPECT_EQ(PR_ExitMonitor(mon), PR_SUCCESS);
      ++counter;  // still owned after the first exit
      EXPECT_EQ(PR_ExitMonitor(mon), PR_SUCCESS);
    }
  });
  // Half the rounds with two increments in each: 4 * 1000 * 2 is again 8000.
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(PR_ExitMonitor(mon), PR_FAILURE);
  EXPECT_EQ(PR_Notify(mon), PR_FAILURE);
  EXPECT_EQ(PR_Wait(mon, 1), PR_FAILURE);
  PR_DestroyMonitor(mon);
}

TEST(Monitor, WaitReleasesEveryEntryAndRestoresTheCount) {
  PRMonitor* mon = PR_NewMonitor();
  bool ready = false;
  bool done = false;
  std::thread waiter([&] {
    PR_EnterMonitor(mon);
    PR_EnterMonitor(mon);
    PR_EnterMonitor(mon);
    // ready and done are plain variables guarded by the monitor. Either thread may enter first,
    // and the loops around PR_Wait cover both orders.
    ready = true;
    PR_NotifyAll(mon);
    while (!done) PR_Wait(mon, PR_INTERVAL_NO_TIMEOUT);
    EXPECT_EQ(PR_GetMonitorEntryCount(mon), 3);
    PR_ExitMonitor(mon);
    PR_ExitMonitor(mon);
    PR_ExitMonitor(mon);
  });
  // This thread can enter only because the waiter's three entries were
  // released by PR_Wait.
  PR_EnterMonitor(mon);
  while (!ready) PR_Wait(mon, PR_INTERVAL_NO_TIMEOUT);
  done = true;
  // One notification is enough: ready was seen inside the monitor, so the waiter has already let
  // go of it in PR_Wait and is the only thread waiting there.
  PR_Notify(mon);
  PR_ExitMonitor(mon);
  waiter.join();
  EXPECT_EQ(PR_GetMonitorEntryCount(mon), 0);
  PR_DestroyMonitor(mon);
}

TEST(Monitor, WaitWithTimeOutReturnsOwningTheMonitor) {
  PRMonitor* mon = PR_NewMonitor();
  PR_EnterMonitor(mon);
  PR_EnterMonitor(mon);
  PRIntervalTime start = PR_IntervalNow();
  EXPECT_EQ(PR_Wait(mon, PR_MillisecondsToInterval(40)), PR_SUCCESS);
  EXPECT_GE(static_cast<PRIntervalTime>(PR_IntervalNow() - start), PR_MillisecondsToInterval(35));
  // The count was 2 before the wait, so a wait that gave back a single entry would show here.
  EXPECT_EQ(PR_GetMonitorEntryCount(mon), 2);
  // Another thread cannot enter while we own it.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    PR_EnterMonitor(mon);
    entered = true;
    PR_ExitMonitor(mon);
  });
  PR_Sleep(PR_MillisecondsToInterval(20));
  // The monitor is still owned twice, so a late start of the other thread cannot make this check
  // fail.
  EXPECT_FALSE(entered.load());
  PR_ExitMonitor(mon);
  PR_ExitMonitor(mon);
  other.join();
  EXPECT_TRUE(entered.load());
  PR_DestroyMonitor(mon);
}

// Static storage starts zeroed, as PR_CallOnce requires.
PRCallOnceType gOnce;
std::atomic<int> gOnceRuns{0};

PRStatus InitOnce() {
  ++gOnceRuns;
  PR_Sleep(PR_MillisecondsToInterval(10));  // let the others pile up
  return PR_SUCCESS;
}

TEST(CallOnce, RunsOnceAndEveryCallerSeesTheResult) {
  // The sleep in InitOnce makes it likely that several of the eight threads arrive during the call
  // and take the waiting path, not just the fast one.
  RunThreads(8, [](int) { EXPECT_EQ(PR_CallOnce(&gOnce, InitOnce), PR_SUCCESS); });
  EXPECT_EQ(gOnceRuns.load(), 1);
  PRCallOnceType failing{};
  int arg = 0;
  auto fail = [](void* a) -> PRStatus {
    ++*static_cast<int*>(a);
    return PR_FAILURE;
  };
  EXPECT_EQ(PR_CallOnceWithArg(&failing, fail, &arg), PR_FAILURE);
  // A failure is final too: the second call returns the stored status without running the
  // function, so arg stays at 1.
  EXPECT_EQ(PR_CallOnceWithArg(&failing, fail, &arg), PR_FAILURE);
  EXPECT_EQ(arg, 1);
}

TEST(Atomic, CountersReturnTheNewValue) {
  PRInt32 value = 0;
  EXPECT_EQ(PR_AtomicIncrement(&value), 1);
  EXPECT_EQ(PR_AtomicDecrement(&value), 0);
  EXPECT_EQ(PR_AtomicAdd(&value, 10), 10);
  // Unlike the three calls above, PR_AtomicSet returns the value it replaced.
  EXPECT_EQ(PR_AtomicSet(&value, 3), 10);
  EXPECT_EQ(value, 3);
  PRInt32 shared = 0;
  RunThreads(kThreads, [&](int i) {
    for (int r = 0; r < kRounds; ++r) {
      if (i % 2 == 0) {
        PR_AtomicIncrement(&shared);
      } else {
        PR_AtomicAdd(&shared, 2);
      }
    }
  });
  // Two threads add 1 and two add 2 in each round: 2000 * 2 * 3 = 12000.
  EXPECT_EQ(shared, kRounds * (kThreads / 2) * 3);
}

}  // namespace
