// The CGI watcher with CGI programs run by "send-cgi" in the test server:
// which program is signalled when a client leaves, and when none is.
#include "lib/safs/cgiwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "lib/safs/cgi.h"
#include "lib/safs/safs_fixture.h"
#include "platform/runtime/prochandle.h"
#include "platform/servercore/ereport.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using namespace safs_fixture;
using Clock = std::chrono::steady_clock;

const FuncStruct kFuncs[] = {
    {"send-cgi", cgi_send, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

std::string g_errlog;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits up to seconds for the condition.
bool WaitFor(const std::function<bool()>& cond, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The CPU time (user and system, in clock ticks) of this process's thread
// named name, or -1.
long ThreadTicks(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  long ticks = -1;
  while (dirent* e = ::readdir(d)) {
    std::string task = std::string("/proc/self/task/") + e->d_name;
    if (ReadFile(task + "/comm") != name + "\n") continue;
    std::string stat = ReadFile(task + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ticks = utime + stime;
  }
  ::closedir(d);
  return ticks;
}

class CgiWatchTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    cgi_grabstds();
    MakeRoot("safs-cgiwatch");
    g_errlog = g_root + "/errors";
    ASSERT_EQ(ereport_init(g_errlog.c_str(), nullptr, nullptr, nullptr), nullptr);
    // A program that notes its pid, answers at once, then runs ten seconds;
    // SIGHUP leaves a marker (and does not end it).
    WriteFile(g_root + "/cgi/trap.cgi",
              "#!/bin/sh\nid=$QUERY_STRING\ntrap 'echo hup > " + g_root + "/hup.$id' HUP\n"
              "echo $$ > " + g_root + "/pid.$id\nprintf 'Content-type: text/plain\\n\\nstart\\n'\n"
              "i=0\nwhile [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\necho done\n",
              0755);
    // A program that ends at once, leaving a child that keeps the output
    // open for two seconds and then notes that nothing killed it.
    WriteFile(g_root + "/cgi/ended.cgi",
              "#!/bin/sh\nid=$QUERY_STRING\nprintf 'Content-type: text/plain\\n\\nstart\\n'\n"
              "(sleep 2; echo late > " + g_root + "/late.$id) &\necho $$ > " + g_root + "/pid.$id\nexit 0\n",
              0755);
  }
  static void TearDownTestSuite() {
    ereport_terminate();
    RemoveRoot();
  }

  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    conf_globals.cgi_waitpid = 1;
    conf_globals.host_name = const_cast<char*>("localhost");
    add(obj, "AuthTrans", {"fn", "t-auth"});
    AddDocroot(obj);
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-cgi", "type", "tessel-internal/cgi"});
  }

  // Starts the watcher with the given time-out.
  void Watch(int timeout_ms) {
    conf_globals.cgi_watch_timeout = timeout_ms;
    cgiwatch_internal_init();
    watching_ = true;
  }
  void TearDown() override {
    SafsServer::TearDown();  // waits for the runs still being served
    if (watching_) cgiwatch_terminate();
  }

  // The pid the program of run id noted, once it has started (0: none).
  pid_t Started(const std::string& id) {
    pid_t pid = 0;
    WaitFor([&] { return (pid = std::atoi(ReadFile(g_root + "/pid." + id).c_str())) > 0; }, 20);
    return pid;
  }

  // A curl in the background for run id, leaving after max_time seconds.
  std::thread Client(const std::string& script, const std::string& id, const std::string& max_time) {
    return std::thread([this, script, id, max_time] {
      ks::testing::RunCommand("curl -s -o /dev/null --max-time " + max_time + " '" + Url("/cgi/" + script + "?" + id) +
                              "'");
    });
  }

  bool watching_ = false;
};

TEST_F(CgiWatchTest, OnlyTheProgramWhoseClientLeftIsSignalledThenKilled) {
  Watch(200);
  std::thread a = Client("trap.cgi", "a", "1");
  // b's client stays until a's program has been signalled and checked,
  // also on a loaded machine where starting the programs takes seconds.
  std::thread b = Client("trap.cgi", "b", "6");
  pid_t pa = Started("a"), pb = Started("b");
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  a.join();  // its client has left
  EXPECT_TRUE(WaitFor([] { return Exists(g_root + "/hup.a"); }, 3.0)) << ReadFile(g_errlog);
  EXPECT_FALSE(Exists(g_root + "/hup.b"));
  EXPECT_FALSE(Gone(pb));
  EXPECT_NE(ReadFile(g_errlog).find("client dropped connection, killing " + std::to_string(pa)), std::string::npos);
  EXPECT_EQ(ReadFile(g_errlog).find("killing " + std::to_string(pb)), std::string::npos);
  // The program outlives SIGHUP: SIGKILL follows after the grace period.
  EXPECT_TRUE(WaitFor([&] { return Gone(pa); }, CGIWATCH_KILL_GRACE_MS / 1000.0 + 5)) << "program " << pa;
  b.join();
  EXPECT_TRUE(WaitFor([] { return Exists(g_root + "/hup.b"); }, 2.0));
  EXPECT_TRUE(WaitFor([&] { return Gone(pb); }, CGIWATCH_KILL_GRACE_MS / 1000.0 + 5)) << "program " << pb;
}

TEST_F(CgiWatchTest, AClientSendingMoreBytesLeavesTheWatcherAsleep) {
  Watch(200);
  int fd = ks::testing::ConnectLoopback(port_, 20);
  ASSERT_GE(fd, 0);
  std::string req = "GET /cgi/trap.cgi?c HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  pid_t pc = Started("c");
  ASSERT_GT(pc, 0);
  ASSERT_EQ(::send(fd, "X-More: 1\r\n", 11, 0), 11);  // more bytes during the run
  long before = ThreadTicks("cgiwatch");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long used = ThreadTicks("cgiwatch") - before;
  EXPECT_LT(static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)), 0.1) << used << " ticks";
  EXPECT_FALSE(Exists(g_root + "/hup.c"));
  EXPECT_FALSE(Gone(pc));
  // Leaving without reading what came back resets the connection: seen.
  ::close(fd);
  EXPECT_TRUE(WaitFor([] { return Exists(g_root + "/hup.c"); }, 2.0)) << ReadFile(g_errlog);
}

TEST_F(CgiWatchTest, ARunAddedWhileTheWatcherWaitsIsWatchedAtOnce) {
  Watch(60000);  // the watcher would not look again on its own for a minute
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it wait
  std::thread d = Client("trap.cgi", "d", "1");
  ASSERT_GT(Started("d"), 0);
  d.join();
  EXPECT_TRUE(WaitFor([] { return Exists(g_root + "/hup.d"); }, 1.0)) << ReadFile(g_errlog);
}

TEST_F(CgiWatchTest, AProgramAlreadyEndedIsNotSignalled) {
  Watch(200);
  conf_globals.cgi_waitpid = 0;
  std::thread e = Client("ended.cgi", "e", "1");
  pid_t pe = Started("e");
  ASSERT_GT(pe, 0);
  // The program ends (its keeper reaps it once the server is done with the
  // run, so until then its number is its own).
  int handle = ks::ProcessHandleOpen(pe);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(WaitFor([&] {
    struct pollfd p {handle, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }, 10));
  ::close(handle);
  e.join();  // the client leaves while the program's child holds the run open
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFile(g_errlog).find("killing " + std::to_string(pe)), std::string::npos) << ReadFile(g_errlog);
  // Nothing was sent to the group the ended program led.
  EXPECT_TRUE(WaitFor([] { return Exists(g_root + "/late.e"); }, 10));
}

TEST_F(CgiWatchTest, RemovingAnUnknownRunIsLogged) {
  Watch(200);
  cgiwatch_remove_client(nullptr, nullptr, 987654);
  EXPECT_NE(ReadFile(g_errlog).find("pid (987654) not found"), std::string::npos);
}

TEST_F(CgiWatchTest, WithoutTheWatcherAddingAndRemovingDoNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The handle given is closed at once; no run is kept, none is missed.
  EXPECT_EQ(cgiwatch_add_client(nullptr, nullptr, 12345, fds[0]), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  cgiwatch_remove_client(nullptr, nullptr, 12345);
  EXPECT_EQ(ReadFile(g_errlog).find("pid (12345) not found"), std::string::npos);
  // A zero time-out leaves it off even when started.
  conf_globals.cgi_watch_timeout = 0;
  cgiwatch_internal_init();
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_EQ(cgiwatch_add_client(nullptr, nullptr, 12346, fds[0]), 0);
  std::string out = Curl("'" + Url("/cgi/ended.cgi?f") + "'");
  EXPECT_EQ(out, "start\n");
}

}  // namespace
