// Threads, critical sections and the shared tables under concurrency (also
// run under ThreadSanitizer).
#include "platform/servercore/crit.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/servercore/acl.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/plist.h"

namespace {

// A nested entry and its exit: the analysis counts one entry per function,
// so the tests of re-entry make the inner one here.
void EnterAgain(CRITICAL c) NO_THREAD_SAFETY_ANALYSIS { crit_enter(c); }
void ExitInner(CRITICAL c) NO_THREAD_SAFETY_ANALYSIS { crit_exit(c); }

TEST(Crit, ReentrantForTheHolderExclusiveForOthers) {
  CRITICAL c = crit_init();
  crit_enter(c);
  EnterAgain(c);  // the holder enters again without blocking
  EXPECT_TRUE(crit_owner_is_me(c));
  std::atomic<bool> other_in{false};
  std::thread t([&] {
    crit_enter(c);
    other_in = true;
    crit_exit(c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_in.load());
  ExitInner(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_in.load());  // still held once
  crit_exit(c);
  t.join();
  EXPECT_TRUE(other_in.load());
  EXPECT_FALSE(crit_owner_is_me(c));
  crit_terminate(c);
}

TEST(Crit, CondvarReleasesEveryEntryWhileWaiting) {
  CRITICAL c = crit_init();
  CONDVAR cv = condvar_init(c);
  bool ready = false;
  int counter = 0;
  std::thread waiter([&] {
    crit_enter(c);
    EnterAgain(c);
    while (!ready) condvar_wait(cv);
    ++counter;  // the section is held again, twice
    ExitInner(c);
    crit_exit(c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  crit_enter(c);  // possible only because the waiter released both entries
  ready = true;
  condvar_notify(cv);
  crit_exit(c);
  waiter.join();
  EXPECT_EQ(counter, 1);
  crit_enter(c);
  EXPECT_EQ(condvar_timed_wait(cv, 0), 1);
  crit_exit(c);
  condvar_terminate(cv);
  crit_terminate(c);
}

TEST(Crit, ManyThreadsCountUnderTheSection) {
  CRITICAL c = crit_init();
  long total = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        crit_enter(c);
        EnterAgain(c);
        ++total;
        ExitInner(c);
        crit_exit(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 16000);
  crit_terminate(c);
}

struct StartArg {
  std::atomic<int>* done;
  int key;
};

void thread_body(void* arg) {
  auto* a = static_cast<StartArg*>(arg);
  systhread_setdata(a->key, a);
  if (systhread_getdata(a->key) == a) a->done->fetch_add(1);
}

TEST(Systhread, StartAndPrivateData) {
  EXPECT_EQ(systhread_init("test"), 0);
  int key = systhread_newkey();
  ASSERT_GE(key, 0);
  std::atomic<int> done{0};
  StartArg args[4];
  for (auto& a : args) {
    a = {&done, key};
    ASSERT_NE(systhread_start(0, 0, thread_body, &a), nullptr);
  }
  for (int i = 0; i < 200 && done.load() < 4; ++i) systhread_sleep(10);
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(systhread_getdata(key), nullptr);
  EXPECT_NE(systhread_current(), nullptr);
}

// Threads of this process named name (/proc/self/task/*/comm).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

// The count of threads named name once it reaches want (each thread names
// itself as it starts), or after ten seconds.
int ThreadsNamedAfterStart(const std::string& name, int want) {
  for (int i = 0; i < 1000 && ThreadsNamed(name) < want; ++i) systhread_sleep(10);
  return ThreadsNamed(name);
}

// The clock thread is gone once its termination returns (the exit relies
// on it: no service thread runs while the process's state is destroyed),
// the time still reads, and the clock starts again.
TEST(Clock, TheClockThreadIsGoneWhenItsTerminationReturns) {
  ASSERT_NE(ft_init(), 0);
  EXPECT_EQ(ThreadsNamedAfterStart("ks-clock", 1), 1);
  for (int round = 0; round < 2; ++round) {
    ft_terminate();
    EXPECT_EQ(ThreadsNamed("ks-clock"), 0) << round;
    time_t before = std::time(nullptr);
    EXPECT_GE(ft_time(), before);
    ft_terminate();  // none runs: nothing happens
    ASSERT_NE(ft_init(), 0);
    EXPECT_EQ(ThreadsNamedAfterStart("ks-clock", 1), 1) << round;
    EXPECT_NE(ft_init(), 0);  // runs already: no second one
    EXPECT_EQ(ThreadsNamed("ks-clock"), 1) << round;
  }
}

TEST(Shared, SettingsAndRegistriesUnderThreads) {
  EXPECT_NE(ft_init(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        if (conf_findGlobal("KeepAliveTimeout")) ok.fetch_add(1);
        conf_setGlobal(("T" + std::to_string(i)).c_str(), "x");
        ACLMethod_t m;
        ACL_MethodRegister(nullptr, "basic", &m);
        ACL_MethodFind(nullptr, "basic", &m);
        PList_t pl = PListCreate(nullptr, 44, 0, 0);
        PListInitProp(pl, 7, "user", "u", nullptr);
        PListDestroy(pl);
        (void)ft_time();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1200);
}

}  // namespace
