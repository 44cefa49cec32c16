// The CPU one program start costs a threaded server, with few threads and
// with many: the server core's child_spawn (posix_spawn) against a fork of
// the whole process followed by exec, the way programs were started before,
// in one run; and a start under the program keeper (KeptSpawn: child_spawn
// of the keeper, which starts the program with child_spawn), the way the
// server starts its programs.
//
//   cgi_spawn_bench [STARTS] [ROUNDS]
//
// Each round the process first has 13 threads (the main one and 12 parked
// ones, what an idle ks-admin of the test server root has), then 500 (as a
// server after a crowd: its threads stay, parked, for IdleThreadTimeout). Every parked thread has
// touched 128 KiB of its stack and 256 KiB of heap, as a session thread
// that served requests has. Each start runs /bin/true with the descriptor
// set-up of a CGI run (two socket pairs' ends as descriptors 0 to 2, a pipe
// kept open, everything else closed) and is waited for. The CPU of a start
// is this process's user and system time plus that of the reaped child,
// divided by the starts; the last lines give, for each way, the CPU with
// 500 threads over the CPU with 13 (1.0: the start does not cost more in a
// bigger process), the median of the rounds, and the CPU of a start under
// the keeper over a bare child_spawn's. A start under the keeper counts the
// keeper too (it is the reaped child, the program's time in its own).
//
//   cgi_spawn_bench --lowered [STARTS] [ROUNDS] [NAME=KEEPER]...
//
// What an open program's start costs (one lowered by 19, the default of
// CgiOpenNice) against one at the server's priority, under this build's
// keeper and under each keeper given (another build's ks-cgi-keeper: this
// build's KeptSpawn starts it, the keeper's command line being the same),
// in one run, the rounds taking the keepers in turn. Each start runs
// `cat /proc/self/autogroup` (the priority of the program's session as the
// program's first reading sees it) with the descriptors of a CGI run, one
// after the other, each waited for; no threads are parked. Per start: the
// wall time, and the CPU of this process, the keeper and what it started.
// Run it as the account the server runs as (setpriv): the kernel takes
// the lowering of a session at once from root, and from others about ten
// times a second, machine-wide.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/servercore/keeper.h"
#include "platform/servercore/spawn.h"

namespace {

constexpr size_t kStackTouched = 128 * 1024;
constexpr size_t kHeapTouched = 256 * 1024;
constexpr int kFewThreads = 13;
constexpr int kManyThreads = 500;

// Threads that touch their memory and then wait until they are let go.
class ParkedThreads {
 public:
  ~ParkedThreads() { SetTo(0); }
  // Adds or ends threads until n are parked (the main thread not counted).
  void SetTo(int n) {
    {
      std::lock_guard<std::mutex> g(lock_);
      keep_ = n;
    }
    cv_.notify_all();
    while (static_cast<int>(threads_.size()) > n) {
      threads_.back().join();
      threads_.pop_back();
      std::free(heap_.back());
      heap_.pop_back();
    }
    while (static_cast<int>(threads_.size()) < n) {
      int index = static_cast<int>(threads_.size());
      char* heap = static_cast<char*>(std::malloc(kHeapTouched));
      std::memset(heap, 1, kHeapTouched);
      heap_.push_back(heap);
      threads_.emplace_back([this, index] {
        volatile char stack[kStackTouched];
        for (size_t i = 0; i < kStackTouched; i += 4096) stack[i] = 1;
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this, index] { return index >= keep_; });
        (void)stack[0];
      });
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int keep_ = 0;  // threads of a lower index stay
  std::vector<std::thread> threads_;
  std::vector<char*> heap_;
};

// The descriptors of one run: what becomes the program's 0, 1 and 2, and
// the kept pipe end.
struct RunFds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int keep[2] = {-1, -1};
  RunFds() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) {
      std::perror("socketpair/pipe");
      std::exit(1);
    }
  }
  ~RunFds() {
    for (int fd : {in[0], in[1], out[0], out[1], keep[0], keep[1]}) ::close(fd);
  }
};

char* const kArgv[] = {const_cast<char*>("true"), nullptr};
char* const kEnvp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
const char kProgram[] = "/bin/true";

pid_t StartSpawn(const RunFds& f) {
  ks::core::ChildSpec spec;
  spec.path = kProgram;
  spec.argv = kArgv;
  spec.envp = kEnvp;
  spec.dir = "/";
  spec.stdin_fd = f.in[0];
  spec.stdout_fd = f.out[1];
  spec.keep[0] = f.keep[0];
  pid_t pid = -1;
  int rc = ks::core::child_spawn(spec, &pid);
  if (rc != 0) {
    std::fprintf(stderr, "child_spawn: %s\n", std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// The server's way: the program under the keeper, lowered by nice, the
// run released at once (the keeper then ends as soon as the program has).
pid_t StartKeptWith(const RunFds& f, const char* keeper, const char* path, char* const* argv, int nice) {
  ks::core::ChildSpec spec;
  spec.path = path;
  spec.argv = argv;
  spec.envp = kEnvp;
  spec.dir = "/";
  spec.stdin_fd = f.in[0];
  spec.stdout_fd = f.out[1];
  spec.keep[0] = f.keep[0];
  ks::core::KeptChild child;
  ks::core::KeptFailure why;
  int rc = ks::core::KeptSpawn(spec, keeper, nice, 30000, &child, &why);
  if (rc != 0) {
    std::fprintf(stderr, "KeptSpawn (%s): %s\n", keeper, std::strerror(rc));
    std::exit(1);
  }
  ks::core::KeptRelease(&child);
  return child.keeper;
}

pid_t StartKept(const RunFds& f) { return StartKeptWith(f, KS_CGI_KEEPER, kProgram, kArgv, 0); }

// The earlier way: a fork of the whole process, the child setting itself
// up with async-signal-safe calls before exec.
pid_t StartFork(const RunFds& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) ::_exit(126);
    ::setsid();
    ::dup2(f.out[1], 1);
    ::dup2(f.in[0], 0);
    ::dup2(1, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(f.keep[0], F_SETFD, 0);
    ::execve(kProgram, kArgv, kEnvp);
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  return pid;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double Cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

struct Figures {
  double cpu_ms;   // per start: this process and the child
  double own_ms;   // per start: this process alone
  double wall_ms;  // per start
};

// Runs the starts, each waited for; after each, after(fds) when given.
Figures Measure(const std::function<pid_t(const RunFds&)>& start, int starts,
                const std::function<void(const RunFds&)>& after = nullptr) {
  RunFds fds;
  // One start before the clock: the program's pages are in the cache.
  ::waitpid(start(fds), nullptr, 0);
  if (after) after(fds);
  double self0 = Cpu(RUSAGE_SELF), kids0 = Cpu(RUSAGE_CHILDREN);
  auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < starts; ++i) {
    pid_t pid = start(fds);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the program did not run\n");
      std::exit(1);
    }
    if (after) after(fds);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double self = Cpu(RUSAGE_SELF) - self0, kids = Cpu(RUSAGE_CHILDREN) - kids0;
  return Figures{(self + kids) * 1000 / starts, self * 1000 / starts, wall * 1000 / starts};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

char* const kCatArgv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/autogroup"), nullptr};
const char kCat[] = "/bin/cat";

// cgi_spawn_bench --lowered [STARTS] [ROUNDS] [NAME=KEEPER]...
int Lowered(int argc, char** argv) {
  int starts = 100, rounds = 3;
  std::vector<std::pair<std::string, std::string>> keepers = {{"this build", KS_CGI_KEEPER}};
  int numbers = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      keepers.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else if (numbers++ == 0) {
      starts = std::max(1, std::atoi(argv[i]));
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const bool autogroup = ::access("/proc/self/autogroup", R_OK) == 0;
  std::printf("Starts under the keeper, one after the other, each waited for: %d per row, uid %d, %s.\n"
              "The program: cat /proc/self/autogroup (its session's priority at its first reading), the\n"
              "descriptors of a CGI run. CPU = this process, the keeper and what it started, per start.\n"
              "\"first\": the starts whose program found its session lowered already.\n\n",
              starts, static_cast<int>(::getuid()), autogroup ? "the kernel weighs sessions (autogroup)" : "no autogroup");
  std::printf("%-6s %-14s %5s %10s %10s %8s\n", "round", "keeper", "nice", "CPU ms", "wall ms", "first");
  const int nk = static_cast<int>(keepers.size());
  // [keeper][nice 0, nice 19] per round
  std::vector<std::vector<double>> cpu(nk * 2), wall(nk * 2), first(nk * 2);
  for (int r = 1; r <= rounds; ++r) {
    for (int k = 0; k < nk; ++k) {
      for (int lowered = 0; lowered < 2; ++lowered) {
        const int nice = lowered ? 19 : 0;
        const char* keeper = keepers[k].second.c_str();
        int seen = 0, counted = -1;  // the start before the clock is not counted
        Figures f = Measure(
            [&](const RunFds& fds) { return StartKeptWith(fds, keeper, kCat, kCatArgv, nice); }, starts,
            [&](const RunFds& fds) {
              char buf[256];
              ssize_t n = ::recv(fds.out[0], buf, sizeof buf - 1, MSG_DONTWAIT);
              buf[n > 0 ? n : 0] = '\0';
              if (counted++ >= 0 && std::strstr(buf, " nice 19")) ++seen;
            });
        double share = 100.0 * seen / counted;
        std::printf("%-6d %-14s %5d %10.3f %10.3f %7.0f%%\n", r, keepers[k].first.c_str(), nice, f.cpu_ms, f.wall_ms,
                    share);
        cpu[k * 2 + lowered].push_back(f.cpu_ms);
        wall[k * 2 + lowered].push_back(f.wall_ms);
        first[k * 2 + lowered].push_back(share);
      }
    }
  }
  std::printf("\nMedians of %d rounds:\n%-14s %10s %10s %10s %10s %9s %9s %8s\n", rounds, "keeper", "CPU 0", "CPU 19",
              "wall 0", "wall 19", "CPU 19/0", "wall 19/0", "first 19");
  for (int k = 0; k < nk; ++k) {
    double c0 = Median(cpu[k * 2]), c19 = Median(cpu[k * 2 + 1]);
    double w0 = Median(wall[k * 2]), w19 = Median(wall[k * 2 + 1]);
    std::printf("%-14s %10.3f %10.3f %10.3f %10.3f %9.2f %9.2f %7.0f%%\n", keepers[k].first.c_str(), c0, c19, w0, w19,
                c19 / c0, w19 / w0, Median(first[k * 2 + 1]));
  }
  for (int k = 1; k < nk; ++k) {
    std::printf("%s / this build, lowered: CPU %.2f, wall %.2f\n", keepers[k].first.c_str(),
                Median(cpu[k * 2 + 1]) / Median(cpu[1]), Median(wall[k * 2 + 1]) / Median(wall[1]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--lowered") == 0) return Lowered(argc, argv);
  int starts = argc > 1 ? std::atoi(argv[1]) : 300;
  if (starts <= 0) starts = 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds <= 0) rounds = 3;
  std::printf("One program start (/bin/true, the descriptors of a CGI run), %d starts per row, each waited for;\n"
              "CPU = this process's user + system time and the child's, per start. Parked threads touched\n"
              "%zu KiB of stack and %zu KiB of heap each. The rounds alternate %d and %d threads.\n\n",
              starts, kStackTouched / 1024, kHeapTouched / 1024, kFewThreads, kManyThreads);
  std::printf("%-6s %-28s %8s %12s %14s %10s\n", "round", "way", "threads", "CPU ms", "own CPU ms", "wall ms");
  ParkedThreads parked;
  constexpr int kWays = 3;
  const char* names[kWays] = {"child_spawn (posix_spawn)", "fork + exec", "keeper + child_spawn"};
  pid_t (*ways[kWays])(const RunFds&) = {StartSpawn, StartFork, StartKept};
  int counts[2] = {kFewThreads, kManyThreads};
  std::vector<double> growth[kWays];  // per way: CPU with many threads / with few, per round
  std::vector<double> versus;         // fork / spawn with many threads, per round
  std::vector<double> kept;           // keeper / spawn with few threads, per round
  for (int r = 1; r <= rounds; ++r) {
    Figures f[kWays][2];  // [way][few, many]
    for (int t = 0; t < 2; ++t) {
      parked.SetTo(counts[t] - 1);
      for (int w = 0; w < kWays; ++w) {
        f[w][t] = Measure(ways[w], starts);
        std::printf("%-6d %-28s %8d %12.3f %14.3f %10.3f\n", r, names[w], counts[t], f[w][t].cpu_ms,
                    f[w][t].own_ms, f[w][t].wall_ms);
      }
    }
    for (int w = 0; w < kWays; ++w) growth[w].push_back(f[w][1].cpu_ms / f[w][0].cpu_ms);
    versus.push_back(f[1][1].cpu_ms / f[0][1].cpu_ms);
    kept.push_back(f[2][0].cpu_ms / f[0][0].cpu_ms);
  }
  std::printf("\nCPU of a start with %d threads / with %d, median of %d rounds (1.0: no growth):\n", kManyThreads,
              kFewThreads, rounds);
  for (int w = 0; w < kWays; ++w) std::printf("  %-28s %.2f\n", names[w], Median(growth[w]));
  std::printf("fork + exec / child_spawn with %d threads: %.2f\n", kManyThreads, Median(versus));
  std::printf("keeper + child_spawn / child_spawn with %d threads: %.2f\n", kFewThreads, Median(kept));
  return 0;
}
