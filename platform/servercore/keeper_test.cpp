// The program keeper (keeper.h), built beside ks-admin, with /bin/sh
// programs: how a start fails, how the keeper ends, what a signal to the
// program's group does, and what the end of the life pipe does.
#include "platform/servercore/keeper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/prochandle.h"
#include "tests/support/admin_server.h"
#include "tests/support/confined.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using ks::core::KeptChild;
using ks::core::KeptFailure;

const std::string& Keeper() {
  static const std::string path = ks::testing::AdminServer::KeeperBinary();
  return path;
}

// Whether the process has ended: gone, or a zombie.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ks::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0;
}

bool WaitFor(double seconds, const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The descriptors of one start: the program's input and output (a pipe
// each, the test keeping the other ends).
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Starts `sh -c script` under the keeper; its output is the test's to
  // read.
  int Start(const std::string& script, KeptChild* child, KeptFailure* why, const char* path = "/bin/sh") {
    script_ = script;
    argv_ = {const_cast<char*>("sh"), const_cast<char*>("-c"), script_.data(), nullptr};
    ks::core::ChildSpec spec;
    spec.path = path;
    spec.argv = argv_.data();
    spec.envp = environ;
    spec.stdin_fd = in_[0];
    spec.stdout_fd = out_[1];
    return ks::core::KeptSpawn(spec, Keeper().c_str(), 0, 20000, child, why);
  }
  // The program's output up to its first line end (or its end).
  std::string Line() {
    std::string line;
    char c;
    while (::read(out_[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Waits for the keeper to end: its status as waitpid gives it.
  static int Reap(pid_t keeper) {
    int status = -1;
    EXPECT_EQ(::waitpid(keeper, &status, 0), keeper);
    return status;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string script_;
  std::vector<char*> argv_;
};

TEST_F(KeeperTest, AStartThatFailsSaysWhichSideAndWhy) {
  std::string dir = ks::testing::MakeTempDir("keeper");
  std::string plain = dir + "/plain";
  ks::testing::RunCommand("printf 'not a program' > " + plain + " && chmod 644 " + plain);
  struct Case {
    const char* name;
    std::string path;     // the program
    std::string keeper;   // "" : the built one
    KeptFailure why;
    int error;
    int nice = 0;
  } cases[] = {
      {"missing program", dir + "/missing", "", KeptFailure::kProgram, ENOENT},
      {"program not executable", plain, "", KeptFailure::kProgram, EACCES},
      // A lowered program starts through the keeper's start stage, whose
      // exec fails instead.
      {"missing program, lowered", dir + "/missing", "", KeptFailure::kProgram, ENOENT, 19},
      {"program not executable, lowered", plain, "", KeptFailure::kProgram, EACCES, 19},
      {"missing keeper", "/bin/sh", dir + "/missing", KeptFailure::kKeeper, ENOENT},
      // A "keeper" that ends without a report.
      {"keeper that says nothing", "/bin/sh", "/bin/true", KeptFailure::kKeeper, ECHILD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptChild child;
    KeptFailure why = KeptFailure::kNone;
    std::vector<char*> argv = {const_cast<char*>("sh"), nullptr};
    ks::core::ChildSpec spec;
    spec.path = c.path.c_str();
    spec.argv = argv.data();
    spec.envp = environ;
    spec.stdin_fd = in_[0];
    spec.stdout_fd = out_[1];
    std::string keeper = c.keeper.empty() ? Keeper() : c.keeper;
    EXPECT_EQ(ks::core::KeptSpawn(spec, keeper.c_str(), c.nice, 20000, &child, &why), c.error);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(child.program, -1);
    EXPECT_EQ(child.report_fd, -1);
    if (child.keeper > 0) Reap(child.keeper);
  }
  ks::testing::RunCommand("rm -rf " + dir);
}

// The keeper ends as its program ended, and only once the server has
// released the run: until then the ended program's number stays its own.
TEST_F(KeeperTest, TheKeeperEndsAsItsProgramAfterTheRelease) {
  struct Case {
    const char* script;
    bool exited;
    int code;  // the exit status, or the signal
  } cases[] = {
      {"echo $$; exit 3", true, 3},
      {"echo $$; exit 0", true, 0},
      {"echo $$; kill -TERM $$", false, SIGTERM},
      // A signal that would leave a core file ends the keeper too, without one.
      {"ulimit -c 0; echo $$; kill -SEGV $$", false, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    KeptChild child;
    KeptFailure why;
    ASSERT_EQ(Start(c.script, &child, &why), 0);
    EXPECT_EQ(why, KeptFailure::kNone);
    EXPECT_EQ(Line(), std::to_string(child.program));
    ASSERT_TRUE(WaitFor(20, [&] { return Ended(child.program); }));
    // Ended, but neither reaped nor left to be reaped by someone else.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::waitpid(child.keeper, nullptr, WNOHANG), 0);
    EXPECT_EQ(::kill(child.program, 0), 0);
    ks::core::KeptRelease(&child);
    EXPECT_EQ(child.report_fd, -1);
    int status = Reap(child.keeper);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.code);
      EXPECT_FALSE(WCOREDUMP(status));
    }
  }
}

// Takes the kernel's turns for changing a session's priority away from
// unprivileged processes while it lives: the kernel takes one such change
// every 100 ms from them, machine-wide, and a privileged process's change
// counts as the turn of that moment. A root process in a session of its
// own that sets its session's priority to what it is every 20 ms.
class KernelTurnsTaken {
 public:
  KernelTurnsTaken() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ks::testing::ForkChild([&] {
      ::close(ready[0]);
      ::setsid();
      bool told = false;
      for (;;) {
        int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        bool set = fd >= 0 && ::write(fd, "0", 1) == 1;
        if (fd >= 0) ::close(fd);
        if (!set) return 1;
        if (!told) {
          told = true;
          ::close(ready[1]);
        }
        struct timespec ts {0, 20 * 1000000L};
        ::nanosleep(&ts, nullptr);
      }
    });
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  ~KernelTurnsTaken() { End(); }
  KernelTurnsTaken(const KernelTurnsTaken&) = delete;
  KernelTurnsTaken& operator=(const KernelTurnsTaken&) = delete;
  // Whether it holds the turns (it ends when a change of its fails).
  bool Holding() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The priority of the session of a process, as /proc shows it ("nice N").
std::string SessionNice(pid_t pid) {
  std::string line = ks::testing::ReadFile("/proc/" + std::to_string(pid) + "/autogroup");
  size_t at = line.find("nice ");
  return at == std::string::npos ? line : line.substr(at, line.find('\n', at) - at);
}

// Open programs start together at a lowered priority, from a server's side
// that runs as root or as an account without privilege (the server's own
// account drops root). Where the kernel weighs sessions against each other
// (autogroup), each program's new session is lowered too: from the
// program's first instruction when the kernel takes the change at once
// (always from root), else as soon as it takes it. A start never waits for
// the kernel's turn: while another process takes every turn, the programs
// start all the same (well within the report's time) at their own nice
// value, and their sessions are lowered once the turns come free. Nothing
// is left behind.
TEST_F(KeeperTest, LoweredProgramsStartAtOnceAndTheirSessionsAreLoweredAsSoonAsTheKernelAllows) {
  if (::access("/proc/self/autogroup", R_OK) != 0) GTEST_SKIP() << "no autogroup on this kernel";
  if (std::string why = ks::testing::CannotSwitchUsers(); !why.empty()) {
    GTEST_SKIP() << why << " and to take the kernel's turns";
  }
  ks::testing::SystemUser nobody;
  if (!ks::testing::FindUser("nobody", &nobody)) GTEST_SKIP() << "needs the user nobody";
  constexpr int kPrograms = 4;
  // The report's time. A start takes milliseconds; one that waited for
  // the kernel's turn, while the turns are taken for as long as the
  // programs take to show themselves, would not be reported within it.
  constexpr int kStartMs = 4000;
  struct Case {
    const char* name;
    bool root;
    bool turns_taken;    // another process takes the kernel's turns meanwhile
    const char* first;   // the session's priority at the program's first line
  } cases[] = {
      {"root", true, false, "nice 19"},
      {"nobody, the kernel's turns taken", false, true, "nice 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the pipes, which it must not hold.
    std::optional<KernelTurnsTaken> turns;
    if (c.turns_taken) {
      turns.emplace();
      ASSERT_TRUE(turns->Holding());
    }
    int lines[2], hold[2];
    ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    // The server's side: starts the programs together, releases the runs
    // and reaps the keepers once the programs have ended; its status is
    // the number of starts that failed.
    pid_t runner = ks::testing::ForkChild([&] {
      ::close(lines[0]);
      ::close(hold[1]);
      if (!c.root && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
                      ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0)) {
        return ks::testing::kNotConfined;
      }
      if (ks::core::KeeperLifeInit() != 0) return 100;
      // Each program shows its session's priority, then waits for the
      // end of its input.
      std::string script = "read line < /proc/$$/autogroup; echo \"$$ $line\"; read x";
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
      ks::core::ChildSpec spec;
      spec.path = "/bin/sh";
      spec.argv = argv;
      spec.envp = environ;
      spec.stdin_fd = hold[0];
      spec.stdout_fd = lines[1];
      std::vector<KeptChild> children(kPrograms);
      std::vector<std::thread> starts;
      std::atomic<int> failed{0};
      for (KeptChild& child : children) {
        starts.emplace_back([&] {
          KeptFailure why;
          if (ks::core::KeptSpawn(spec, Keeper().c_str(), 19, kStartMs, &child, &why) != 0) ++failed;
        });
      }
      for (std::thread& t : starts) t.join();
      ::close(lines[1]);
      for (KeptChild& child : children) {
        ks::core::KeptRelease(&child);
        if (child.keeper > 0) ::waitpid(child.keeper, nullptr, 0);
      }
      return failed.load();
    });
    ASSERT_GT(runner, 0);
    ::close(lines[1]);
    ::close(hold[0]);
    // Each program's first line, as they come (the end of the output when
    // a start failed).
    std::vector<pid_t> programs;
    std::string out;
    for (char ch; static_cast<int>(programs.size()) < kPrograms && ::read(lines[0], &ch, 1) == 1;) {
      if (ch != '\n') {
        out += ch;
        continue;
      }
      std::istringstream line(out);
      pid_t pid = 0;
      line >> pid;
      EXPECT_NE(out.find(c.first), std::string::npos) << out;
      if (pid > 0) programs.push_back(pid);
      out.clear();
    }
    if (turns) {
      EXPECT_TRUE(turns->Holding());
      turns->End();
    }
    // Every session is lowered, the programs still running.
    for (pid_t pid : programs) {
      EXPECT_TRUE(WaitFor(20, [&] { return SessionNice(pid) == "nice 19"; })) << pid << ": " << SessionNice(pid);
    }
    ::close(hold[1]);
    ::close(lines[0]);
    EXPECT_EQ(ks::testing::WaitChild(runner), 0);
    EXPECT_EQ(static_cast<int>(programs.size()), kPrograms);
    // The keepers reaped their programs, and were reaped.
    for (pid_t pid : programs) {
      errno = 0;
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
    }
  }
}

// What the server sends the program's process group (the watcher's SIGHUP,
// a failed run's SIGTERM) reaches the program and its children, not the
// keeper, which then ends the same way.
TEST_F(KeeperTest, ASignalToTheProgramsGroupEndsItsProcessesAndIsRelayed) {
  KeptChild child;
  KeptFailure why;
  ASSERT_EQ(Start("sleep 600 & echo $$ $!; wait", &child, &why), 0);
  pid_t program = 0, grandchild = 0;
  std::istringstream(Line()) >> program >> grandchild;
  ASSERT_EQ(program, child.program);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), program);
  EXPECT_EQ(::getsid(program), program);
  EXPECT_NE(::getpgid(child.keeper), program);
  ASSERT_EQ(::kill(-program, SIGHUP), 0);
  EXPECT_TRUE(WaitFor(20, [&] { return Ended(program) && Ended(grandchild); }));
  EXPECT_EQ(::waitpid(child.keeper, nullptr, WNOHANG), 0);
  ks::core::KeptRelease(&child);
  int status = Reap(child.keeper);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

// When the life pipe ends (the server process is gone, however it ended),
// the program's group gets SIGTERM, and SIGKILL after the grace period.
// The keeper runs here with a life pipe of the test's own.
TEST_F(KeeperTest, TheEndOfTheLifePipeEndsTheProgramAndItsChildren) {
  struct Case {
    const char* name;
    const char* script;
    double at_least;  // seconds
  } cases[] = {
      {"ending on SIGTERM", "sleep 600 & echo $$ $!; wait", 0},
      // The child inherits the ignored SIGTERM: SIGKILL ends both.
      {"ignoring SIGTERM", "trap '' TERM; sleep 600 & echo $$ $!; wait", ks::core::kKeeperGraceMs / 1000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int life[2], report[2];
    ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::string script = c.script;
    std::vector<std::string> args = {Keeper(), std::to_string(life[0]), std::to_string(report[1]), "0", "-",
                                      "/bin/sh", "sh", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ks::core::ChildSpec spec;
    spec.path = argv[0];
    spec.argv = argv.data();
    spec.envp = environ;
    spec.stdin_fd = in_[0];
    spec.stdout_fd = out_[1];
    spec.keep[0] = life[0];
    spec.keep[1] = report[1];
    pid_t keeper = -1;
    ASSERT_EQ(ks::core::child_spawn(spec, &keeper), 0);
    ::close(life[0]);
    ::close(report[1]);
    ks::core::KeeperReport r{};
    ASSERT_EQ(::read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    pid_t program = 0, grandchild = 0;
    std::istringstream(Line()) >> program >> grandchild;
    EXPECT_EQ(program, r.pid);
    ASSERT_GT(grandchild, 0);
    // The server is gone.
    ::close(life[1]);
    auto gone = Clock::now();
    EXPECT_TRUE(WaitFor(ks::core::kKeeperGraceMs / 1000.0 + 5, [&] { return Ended(program) && Ended(grandchild); }));
    double took = std::chrono::duration<double>(Clock::now() - gone).count();
    EXPECT_GE(took, c.at_least - 0.1);
    ::close(report[0]);
    Reap(keeper);
    if (!Ended(program)) ::kill(-program, SIGKILL);
    if (!Ended(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

}  // namespace
