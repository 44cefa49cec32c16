// Runs one command so that no process it starts outlives it: the fuzz
// runner (fuzz/run_target.sh) runs every fuzz target through it.
//
//   ks_fuzz_reaper COMMAND [ARG...]
//
// The reaper is the child subreaper of everything below it, so a process
// the command starts stays its descendant even when it leaves the command's
// session or process group (setsid) or loses its parent. When the command has
// ended, processes below it get a short grace to end on their own (a helper
// such as the sanitizers' symbolizer ends when its pipe closes); those still
// running after it are killed, each named on standard error.
//
// SIGTERM, SIGINT, SIGHUP and SIGQUIT are passed on to the command; whatever
// remains when it has ended is then killed without grace.
//
// Exit status: the command's (128+N when signal N ended it); kLeftStatus
// when the command succeeded but left processes running; 125 when the
// reaper cannot do its work (the command is then not run).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Known to fuzz/run_target.sh.
constexpr int kLeftStatus = 3;
constexpr int kFailStatus = 125;
// How long processes left below the command may take to end by themselves.
constexpr int kGraceMillis = 2000;

struct Child {
  pid_t pid;
  bool running;  // not yet a zombie
  std::string command;
};

// The reaper's children, from /proc (after the command has ended, the
// processes it left are reparented here).
std::vector<Child> Children() {
  std::vector<Child> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (command) state ppid ...": the command may hold blanks and ')'.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open) continue;
    char state = '?';
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    out.push_back({static_cast<pid_t>(pid), state != 'Z', std::string(open + 1, close)});
  }
  ::closedir(proc);
  return out;
}

// Reaps what has ended; false when no child is left at all.
bool ReapEnded() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD
  }
}

void SleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Ends every process left below the reaper; the number that were still
// running.
int EndTheRest(bool grace) {
  for (int waited = 0; grace && waited < kGraceMillis && ReapEnded(); waited += 20) SleepMillis(20);
  std::set<pid_t> killed;
  while (ReapEnded()) {
    const std::vector<Child> children = Children();
    for (const Child& c : children) {
      if (c.running && killed.insert(c.pid).second)
        std::fprintf(stderr, "ks_fuzz_reaper: process %d (%s) outlived the command; killed\n", c.pid,
                     c.command.c_str());
      ::kill(c.pid, SIGKILL);
    }
    // Those killed come back as zombies; what they started comes here.
    if (!children.empty()) {
      int status = 0;
      (void)::waitpid(-1, &status, 0);
    } else {
      SleepMillis(5);
    }
  }
  return static_cast<int>(killed.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return kFailStatus;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "ks_fuzz_reaper: cannot become a subreaper: %s\n", std::strerror(errno));
    return kFailStatus;
  }
  sigset_t handled, old;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
  if (::sigprocmask(SIG_BLOCK, &handled, &old) != 0) return kFailStatus;

  const pid_t command = ::fork();
  if (command < 0) {
    std::fprintf(stderr, "ks_fuzz_reaper: fork: %s\n", std::strerror(errno));
    return kFailStatus;
  }
  if (command == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "ks_fuzz_reaper: %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(errno == ENOENT ? 127 : 126);
  }
  // A closed standard error (the reader of the log stopped) must not end the
  // reaper before it has ended the rest.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  int stopped_by = 0;
  bool command_running = true;
  while (command_running) {
    siginfo_t info{};
    if (::sigwaitinfo(&handled, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      stopped_by = info.si_signo;
      ::kill(command, info.si_signo);
      continue;
    }
    for (;;) {
      int st = 0;
      const pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid <= 0) break;
      if (pid == command) {
        status = st;
        command_running = false;
      }
    }
  }
  const int left = EndTheRest(stopped_by == 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  if (code == 0 && left > 0) return kLeftStatus;
  return code;
}
