// ks-cgi-keeper: starts one program for the server and ends it when the
// server is gone (see keeper.h for the whole contract).
//
// It writes nothing to descriptors 0-2: they are the program's, and its
// output goes to a client. What went wrong before the report is told by
// its absence (the server sees the pipe end without one); after it, there
// is no one to tell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/servercore/keeper.h"
#include "platform/servercore/spawn.h"

namespace {

using ks::core::kKeeperArgv0;
using ks::core::kKeeperGraceMs;
using ks::core::KeeperReport;
using ks::core::kMaxKeep;

// A descriptor number above 2 (the whole text), or -1.
int ParseFd(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 3 || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

// "-", or descriptors joined by ',' (at most max): their number, or -1.
int ParseKeep(const char* s, int* keep, int max) {
  if (std::strcmp(s, "-") == 0) return 0;
  int n = 0;
  char buf[64];
  if (std::strlen(s) >= sizeof buf) return -1;
  std::strcpy(buf, s);
  for (char* save = nullptr, *part = strtok_r(buf, ",", &save); part; part = strtok_r(nullptr, ",", &save)) {
    int fd = ParseFd(part);
    if (fd < 0 || n == max) return -1;
    keep[n++] = fd;
  }
  return n > 0 ? n : -1;
}

// The increment of the priority (0 to 39), or -1.
int ParseNice(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 0 || v > 39) return -1;
  return static_cast<int>(v);
}

// SIGCHLD only wakes ppoll: it stays blocked everywhere else.
void OnChild(int) {}

// Whether the program has ended (it is not reaped).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits for descriptors (may be none), a SIGCHLD, or the time (-1: none).
int Wait(struct pollfd* fds, nfds_t n, int ms, const sigset_t* mask) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  return ::ppoll(fds, n, ms < 0 ? nullptr : &ts, mask);
}

long NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The server is gone: SIGTERM to the program's process group, SIGKILL to
// it when the program has not ended within the grace period. The program
// is not reaped yet, so the group's number is still its own.
void EndGroup(pid_t pid, const sigset_t* mask) {
  ::kill(-pid, SIGTERM);
  long deadline = NowMs() + kKeeperGraceMs;
  for (long left; !Ended(pid) && (left = deadline - NowMs()) > 0;) Wait(nullptr, 0, static_cast<int>(left), mask);
  // Whatever of the group is left (the program, or children it left).
  ::kill(-pid, SIGKILL);
}

// Reaps the program and ends as it ended: with its exit status, or by the
// same signal (without a core file of its own).
[[noreturn]] void EndAs(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  int sig = info.si_status;
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

bool WriteReport(int fd, int32_t pid, int32_t error) {
  KeeperReport r{pid, error};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof r);
}

// Lowers the priority of the program's new session as a whole. Where the
// kernel groups processes by session for scheduling (autogroup), every
// session weighs as much as any other whatever the nice values inside it,
// so the program's own nice value alone would not make it yield. false
// when the kernel asks to be asked again later (it takes about ten such
// changes a second from unprivileged processes, machine-wide); true when
// done, or when it cannot be done here (no such file: the program runs
// at its own nice value all the same).
bool LowerSession(pid_t pid, int prio) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/autogroup", static_cast<int>(pid));
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[16];
  int len = std::snprintf(text, sizeof text, "%d", prio);
  ssize_t n = ::write(fd, text, static_cast<size_t>(len));
  int e = errno;
  ::close(fd);
  return n == len || e != EAGAIN;
}

// How often a session not lowered yet is tried again.
constexpr int kLowerRetryMs = 100;

// What the start stage writes on its status pipe before the exec.
constexpr char kStageLowered = 'L';    // the session is lowered
constexpr char kStageUnlowered = 'U';  // the kernel asked to be asked later: the keeper does

// The start stage of a program whose priority is lowered:
//   ks-cgi-keeper -s STATUS PRIO PATH ARGV0 [ARG...]
// The keeper starts it with child_spawn in the program's place, so that it
// is the leader of the program's new session; it asks once for that
// session to be lowered to PRIO, then replaces itself with the program.
// Where the kernel takes the change at once (always from a privileged
// process), the program's first instruction runs at the session's lowered
// weight. Where it does not (it takes about ten such changes a second from
// unprivileged processes, machine-wide), the program starts all the same,
// at its own nice value, and the keeper asks again every kLowerRetryMs:
// a start never waits for the kernel's turn. On STATUS (close-on-exec
// here) it writes kStageLowered or kStageUnlowered before the exec, and the
// exec's error number after a failed one.
constexpr int kStageArgv0 = 5;

[[noreturn]] void StageMain(int argc, char** argv) {
  if (argc < kStageArgv0 + 1) ::_exit(127);
  const int status = ParseFd(argv[2]);
  const int prio = ParseNice(argv[3]);
  if (status < 0 || prio < 0 || prio > 19) ::_exit(127);
  ::fcntl(status, F_SETFD, FD_CLOEXEC);
  char said = LowerSession(::getpid(), prio) ? kStageLowered : kStageUnlowered;
  if (::write(status, &said, 1) != 1) ::_exit(127);
  ::execve(argv[4], argv + kStageArgv0, environ);
  int32_t e = errno;
  (void)!::write(status, &e, sizeof e);
  ::_exit(127);
}

// Starts the program through the start stage (above), as the leader of a
// session lowered to prio before the program runs where the kernel allows
// it at once. 0 with *pid and *lowered set, or the error number of the
// failed start.
int StartLowered(char** argv, const ks::core::ChildSpec& program, int prio, pid_t* pid, bool* lowered);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-s") == 0) StageMain(argc, argv);
  if (argc < kKeeperArgv0 + 1) return 2;
  const int life = ParseFd(argv[1]);
  const int report = ParseFd(argv[2]);
  const int nice = ParseNice(argv[3]);
  int keep[kMaxKeep - 2];
  const int nkeep = ParseKeep(argv[4], keep, kMaxKeep - 2);
  if (life < 0 || report < 0 || life == report || nice < 0 || nkeep < 0) return 2;
  // Neither pipe reaches the program (child_spawn closes them anyway).
  ::fcntl(life, F_SETFD, FD_CLOEXEC);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  // A server that has given up on the report must not end the keeper with
  // SIGPIPE: the program would be left without it.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t child, wait_mask;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, &wait_mask);
  sigdelset(&wait_mask, SIGCHLD);
  struct sigaction sa {};
  sa.sa_handler = OnChild;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);

  // The program inherits the priority.
  int prio = 0;
  if (nice > 0) {
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, 0);
    if (now == -1 && errno != 0) now = 0;
    prio = now + nice > 19 ? 19 : now + nice;
    ::setpriority(PRIO_PROCESS, 0, prio);
  }

  ks::core::ChildSpec spec;
  spec.path = argv[5];
  spec.argv = argv + kKeeperArgv0;
  spec.envp = environ;
  for (int i = 0; i < nkeep; ++i) spec.keep[i] = keep[i];
  pid_t pid = -1;
  bool lowered = nice == 0;
  // A lowered program starts through the stage where the kernel weighs
  // sessions (and this process may change its own session's weight).
  bool staged = nice > 0 && argv[0][0] == '/' && ::access("/proc/self/autogroup", W_OK) == 0;
  int rc = staged ? StartLowered(argv, spec, prio, &pid, &lowered) : ks::core::child_spawn(spec, &pid);
  if (rc != 0) {
    WriteReport(report, 0, rc);
    return 127;
  }
  if (!lowered && !staged) lowered = LowerSession(pid, prio);
  // The program's descriptors are its own: the server sees the end of its
  // output when the program (and whatever it started) has closed it, not
  // when the keeper does.
  for (int i = 0; i < nkeep; ++i) ::close(keep[i]);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
  if (!WriteReport(report, pid, 0)) {
    // The server gave up on this run (or is gone): the program goes too.
    EndGroup(pid, &wait_mask);
    EndAs(pid);
  }

  // Until the server has released the run, the program is not reaped, so
  // that its number stays its own while the server may signal it.
  bool released = false;
  for (;;) {
    bool ended = Ended(pid);
    if (ended && released) EndAs(pid);
    if (!lowered && !ended) lowered = LowerSession(pid, prio);
    struct pollfd fds[2] = {{life, POLLIN, 0}, {report, 0, 0}};
    int r = Wait(fds, released ? 1 : 2, lowered || ended ? -1 : kLowerRetryMs, &wait_mask);
    if (r <= 0) continue;  // SIGCHLD (EINTR) or the retry's time; nothing else can fail here
    if (fds[0].revents) {
      // The life pipe ended: the server process is gone.
      EndGroup(pid, &wait_mask);
      EndAs(pid);
    }
    // The server closed the report pipe's read end (POLLERR).
    if (!released && fds[1].revents) released = true;
  }
}

namespace {

int StartLowered(char** argv, const ks::core::ChildSpec& program, int prio, pid_t* pid, bool* lowered) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return errno;
  char status_fd[16], prio_text[16];
  std::snprintf(status_fd, sizeof status_fd, "%d", status[1]);
  std::snprintf(prio_text, sizeof prio_text, "%d", prio);
  // The stage's argument vector: its own words, then the program's.
  int n = 0;
  while (program.argv[n]) ++n;
  char** stage = static_cast<char**>(std::calloc(static_cast<size_t>(n) + kStageArgv0 + 1, sizeof(char*)));
  if (!stage) {
    ::close(status[0]);
    ::close(status[1]);
    return ENOMEM;
  }
  char dash_s[] = "-s";
  stage[0] = argv[0];
  stage[1] = dash_s;
  stage[2] = status_fd;
  stage[3] = prio_text;
  stage[4] = const_cast<char*>(program.path);
  for (int i = 0; i < n; ++i) stage[kStageArgv0 + i] = program.argv[i];
  ks::core::ChildSpec spec = program;
  spec.path = argv[0];
  spec.argv = stage;
  int k = 0;
  while (k < ks::core::kMaxKeep && spec.keep[k] >= 0) ++k;
  int rc = k < ks::core::kMaxKeep ? 0 : EINVAL;
  if (rc == 0) {
    spec.keep[k] = status[1];
    rc = ks::core::child_spawn(spec, pid);
  }
  std::free(stage);
  ::close(status[1]);
  if (rc != 0) {
    ::close(status[0]);
    return rc;
  }
  // Until the stage has replaced itself (the pipe's end) or said why not;
  // it waits for nothing.
  char got[1 + sizeof(int32_t)];
  size_t have = 0;
  for (ssize_t m; have < sizeof got && (m = ::read(status[0], got + have, sizeof got - have)) != 0;) {
    if (m > 0) {
      have += static_cast<size_t>(m);
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(status[0]);
  if (have == sizeof got) {
    // The exec failed: the stage has ended, and its number is nobody's now.
    int32_t e;
    std::memcpy(&e, got + 1, sizeof e);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    *pid = -1;
    return e > 0 ? e : EIO;
  }
  // The program runs (or the stage ended before it could start it: the
  // program is then seen to have ended, like one ended at once).
  *lowered = have == 1 && got[0] == kStageLowered;
  return 0;
}

}  // namespace
