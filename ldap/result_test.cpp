// The hand-over of results between threads, against a peer on loopback that
// answers exactly when the test says: one thread reads while others find
// their answers queued, sleep until the reader posts them, take over the
// reading, or fail cleanly when the condition hooks do.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ldap/ldap_internal.h"
#include "ldap/test_lock_order.h"
#include "ldap/test_thread_hooks.h"

namespace {

using ks::ldaptest::Stats;

// A listener on loopback whose one connection the test answers by hand.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(lfd_, 1);
    socklen_t len = sizeof addr;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptedPeer() {
    if (cfd_ >= 0) close(cfd_);
    close(lfd_);
  }
  int port() const { return port_; }
  void Accept() { cfd_ = accept(lfd_, nullptr, nullptr); }
  // Sends a successful search result for msgid.
  void Answer(int msgid) {
    BerElement* ber = ber_alloc_t(LBER_OPT_USE_DER);
    ASSERT_NE(ber_printf(ber, "{it{ess}}", msgid, static_cast<unsigned int>(LDAP_RES_SEARCH_RESULT), 0, "", ""), -1);
    berval* bv = nullptr;
    ASSERT_EQ(ber_flatten(ber, &bv), 0);
    ASSERT_EQ(write(cfd_, bv->bv_val, bv->bv_len), static_cast<ssize_t>(bv->bv_len));
    ber_bvfree(bv);
    ber_free(ber, 1);
  }

 private:
  int lfd_ = -1, cfd_ = -1, port_ = 0;
};

template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    Stats().Reset();
    ld_ = ks::ldaptest::HookedSession("127.0.0.1", peer_.port(), &first_mutex_);
    ASSERT_NE(ld_, nullptr);
    for (int i = 1; i <= kRequests; ++i) {
      ASSERT_EQ(ldap_search(ld_, "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0), i);
    }
    peer_.Accept();
  }
  void TearDown() override {
    ldap_unbind(ld_);
    EXPECT_EQ(Stats().conds_made.load(), Stats().conds_freed.load());
  }

  // Starts a thread that reads for request 1 and waits until it holds the
  // result lock (it is then blocked on the network).
  std::future<int> StartReader() {
    auto f = std::async(std::launch::async, [this] {
      LDAPMessage* res = nullptr;
      timeval tv{30, 0};
      int rc = ldap_result(ld_, 1, 1, &tv, &res);
      int id = ldap_msgid(res);
      ldap_msgfree(res);
      return rc == LDAP_RES_SEARCH_RESULT ? id : -100 - rc;
    });
    EXPECT_TRUE(Eventually([&] { return ks::ldaptest::HookLockHeld(first_mutex_, LDAP_RESULT_LOCK); }));
    return f;
  }

  // ldap_result for msgid with a time-out; the id of the answer, or
  // -100 - the return value when there is none.
  int Collect(int msgid, timeval tv = {10, 0}) {
    LDAPMessage* res = nullptr;
    int rc = ldap_result(ld_, msgid, 1, &tv, &res);
    int id = ldap_msgid(res);
    ldap_msgfree(res);
    return rc == LDAP_RES_SEARCH_RESULT ? id : -100 - rc;
  }

  static constexpr int kRequests = 5;
  ScriptedPeer peer_;
  LDAP* ld_ = nullptr;
  size_t first_mutex_ = 0;
};

// An answer the reader queued before its thread asked is taken from the
// queue at once: no condition is made, nobody sleeps.
TEST_F(HandOver, AnswerQueuedBeforeItsWaiterIsTakenAtOnce) {
  auto reader = StartReader();
  peer_.Answer(2);
  ASSERT_TRUE(Eventually([&] { return ks::ldap::QueuedResponses(ld_, 2) == 1; }));
  EXPECT_EQ(Collect(2), 2);
  EXPECT_EQ(Stats().conds_made.load(), 0);
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
}

// A thread that finds the reader busy sleeps; the reader posts its answer
// to it when it arrives, and goes on waiting for its own.
TEST_F(HandOver, SleeperIsHandedItsAnswerByTheReader) {
  auto reader = StartReader();
  auto sleeper = std::async(std::launch::async, [&] { return Collect(3); });
  ASSERT_TRUE(Eventually([&] { return ks::ldap::WaiterCount(ld_) == 1; }));
  peer_.Answer(3);
  EXPECT_EQ(sleeper.get(), 3);
  EXPECT_GE(Stats().signals.load(), 1);
  EXPECT_EQ(ks::ldap::WaiterCount(ld_), 0);
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
}

// When the reader has its own answer, a sleeper takes over the reading:
// its answer comes only after the first reader is gone.
TEST_F(HandOver, ReadingPassesToASleeperWhenTheReaderIsDone) {
  auto reader = StartReader();
  auto sleeper = std::async(std::launch::async, [&] { return Collect(4); });
  ASSERT_TRUE(Eventually([&] { return ks::ldap::WaiterCount(ld_) == 1; }));
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
  ASSERT_TRUE(Eventually([&] { return ks::ldap::WaiterCount(ld_) == 0; }));
  peer_.Answer(4);
  EXPECT_EQ(sleeper.get(), 4);
}

// A sleeper keeps its own time-out; an unknown id is refused without
// sleeping.
TEST_F(HandOver, SleeperTimesOutAndUnknownIdsAreRefused) {
  auto reader = StartReader();
  EXPECT_EQ(Collect(5, {0, 200000}), -100);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_TIMEOUT);
  EXPECT_EQ(Collect(99), -99);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ks::ldap::WaiterCount(ld_), 0);
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
}

// Condition hooks that fail: the call that would sleep gets LDAP_NO_MEMORY
// and -1; no waiter is left behind and every condition made is freed
// (TearDown). The answer is still there for a later call.
TEST_F(HandOver, FailingConditionHooksGiveNoMemoryAndLeaveNoWaiter) {
  auto reader = StartReader();
  struct Case {
    const char* what;
    std::atomic<bool>* flag;
  } cases[] = {
      {"condition create fails", &Stats().fail_cond_alloc},
      {"condition wait fails", &Stats().fail_cond_wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *c.flag = true;
    EXPECT_EQ(Collect(2, {5, 0}), -100 - -1);
    EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_NO_MEMORY);
    EXPECT_EQ(ks::ldap::WaiterCount(ld_), 0);
    *c.flag = false;
  }
  peer_.Answer(2);
  EXPECT_EQ(Collect(2), 2);
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
}

// A try-lock without condition hooks: the same failure when a thread would
// have to sleep; a thread that finds nobody reading reads as usual.
TEST_F(HandOver, MissingConditionHooksGiveNoMemory) {
  LDAPExtraThreadFunctions x{};
  x.mutex_trylock = ks::ldaptest::HookMutexTryLock;
  x.thread_id = ks::ldaptest::HookThreadId;
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &x), 0);
  auto reader = StartReader();
  EXPECT_EQ(Collect(2, {5, 0}), -100 - -1);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_NO_MEMORY);
  EXPECT_EQ(ks::ldap::WaiterCount(ld_), 0);
  peer_.Answer(1);
  EXPECT_EQ(reader.get(), 1);
  peer_.Answer(2);
  EXPECT_EQ(Collect(2), 2);
}

TEST(ExtraThreadHooks, OptionIsCopiedInAndOut) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  LDAPExtraThreadFunctions x = ks::ldaptest::ExtraHooks();
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &x), 0);
  LDAPExtraThreadFunctions out{};
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &out), 0);
  EXPECT_EQ(out.mutex_trylock, x.mutex_trylock);
  EXPECT_EQ(out.cond_wait, x.cond_wait);
  EXPECT_EQ(out.thread_id, x.thread_id);
  // Without lock hooks the session keeps its own mutexes and does not hand
  // results over.
  EXPECT_FALSE(ksldapi_hand_over(ld));
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_EXTRA_THREAD_FN_PTRS, nullptr), 0);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_EXTRA_THREAD_FN_PTRS, &out), 0);
  EXPECT_EQ(out.cond_alloc, nullptr);
  ldap_unbind(ld);
}

}  // namespace
