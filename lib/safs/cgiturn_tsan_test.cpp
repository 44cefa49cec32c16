// Turns to run a program, taken by threads at once: the bound over all
// requests, the share of the requests without a login, the waits and who
// gets a turn that comes free.
#include "lib/safs/cgiturn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/pblock.h"

namespace {

using Clock = std::chrono::steady_clock;
using ks::safs::CurrentProgramCounts;
using ks::safs::ProgramTurn;

struct RequestFree {
  void operator()(Request* rq) const { request_free(rq); }
};
using RequestPtr = std::unique_ptr<Request, RequestFree>;

RequestPtr MakeRequest(const char* login_var) {
  RequestPtr rq(request_create());
  if (login_var) pblock_nvinsert(login_var, "someone", rq->vars);
  return rq;
}

template <typename Cond>
bool WaitUntil(Cond cond) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A thread that asks for a turn for its request and holds it until told to
// let go.
class Asker {
 public:
  explicit Asker(const char* login_var) : rq_(MakeRequest(login_var)) {
    thread_ = std::thread([this] {
      auto start = Clock::now();
      ProgramTurn turn(rq_.get());
      seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
      admitted_ = turn.admitted();
      at_once_ = turn.refused_at_once();
      answered_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ~Asker() { Join(); }
  bool answered() const { return answered_; }
  bool admitted() const { return admitted_; }
  bool at_once() const { return at_once_; }
  double seconds() const { return seconds_; }
  void Join() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  RequestPtr rq_;
  std::atomic<bool> answered_{false}, admitted_{false}, at_once_{false}, release_{false};
  std::atomic<double> seconds_{0};
  std::thread thread_;
};

class ProgramTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four programs at once, two of them without a login.
    conf_setGlobal("CgiMaxPrograms", "4");
    conf_setGlobal("CgiOpenShare", "50");
    conf_setGlobal("CgiWaitTimeout", "1");
  }
  void TearDown() override {
    for (const char* name : {"CgiMaxPrograms", "CgiOpenShare", "CgiWaitTimeout"}) conf_setGlobal(name, "");
  }
};

TEST_F(ProgramTurnTest, RequestsWithoutALoginRunTheirShareAndWaitForItOnly) {
  EXPECT_FALSE(ks::safs::RequestHasLogin(MakeRequest(nullptr).get()));
  EXPECT_TRUE(ks::safs::RequestHasLogin(MakeRequest("auth-user").get()));
  EXPECT_TRUE(ks::safs::RequestHasLogin(MakeRequest("userdn").get()));  // a login by DN

  std::vector<std::unique_ptr<Asker>> open;
  for (int i = 0; i < 2; ++i) open.push_back(std::make_unique<Asker>(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return open[0]->answered() && open[1]->answered(); }));
  EXPECT_TRUE(open[0]->admitted() && open[1]->admitted());
  // Past the share: as many wait as the share, the next is refused at once.
  Asker third(nullptr), fourth(nullptr);
  ASSERT_TRUE(WaitUntil([] { return CurrentProgramCounts().waiting_open == 2; }));
  Asker fifth(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return fifth.answered(); }));
  EXPECT_FALSE(fifth.admitted());
  EXPECT_TRUE(fifth.at_once());
  // The two waiting ones give up after CgiWaitTimeout.
  ASSERT_TRUE(WaitUntil([&] { return third.answered() && fourth.answered(); }));
  for (const Asker* a : {&third, &fourth}) {
    EXPECT_FALSE(a->admitted());
    EXPECT_FALSE(a->at_once());
    EXPECT_GE(a->seconds(), 0.9);
  }
  // Logins still find the two turns the open area may not take.
  Asker login1("auth-user"), login2("userdn");
  ASSERT_TRUE(WaitUntil([&] { return login1.answered() && login2.answered(); }));
  EXPECT_TRUE(login1.admitted() && login2.admitted());
  ks::safs::ProgramCounts c = CurrentProgramCounts();
  EXPECT_EQ(c.running, 4);
  EXPECT_EQ(c.running_open, 2);
  for (auto& a : open) a->Join();
  login1.Join();
  login2.Join();
  EXPECT_EQ(CurrentProgramCounts().running, 0);
}

TEST_F(ProgramTurnTest, ATurnThatComesFreeGoesToALoginFirst) {
  conf_setGlobal("CgiWaitTimeout", "5");
  // Every turn taken: one without a login, three with one.
  auto open = std::make_unique<Asker>(nullptr);
  std::vector<std::unique_ptr<Asker>> logins;
  for (int i = 0; i < 3; ++i) logins.push_back(std::make_unique<Asker>("auth-user"));
  ASSERT_TRUE(WaitUntil([] { return CurrentProgramCounts().running == 4; }));
  // An open request waits first, a login after it.
  Asker open_waiting(nullptr);
  ASSERT_TRUE(WaitUntil([] { return CurrentProgramCounts().waiting_open == 1; }));
  Asker login_waiting("auth-user");
  ASSERT_TRUE(WaitUntil([] { return CurrentProgramCounts().waiting == 2; }));
  // The open request's turn ends: the login takes it, although the open
  // share would allow the open request to run.
  open->Join();
  ASSERT_TRUE(WaitUntil([&] { return login_waiting.answered(); }));
  EXPECT_TRUE(login_waiting.admitted());
  EXPECT_FALSE(open_waiting.answered());
  // A login's turn ends: now the open request runs.
  logins[0]->Join();
  ASSERT_TRUE(WaitUntil([&] { return open_waiting.answered(); }));
  EXPECT_TRUE(open_waiting.admitted());
}

}  // namespace
