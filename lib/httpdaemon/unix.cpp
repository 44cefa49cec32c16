// The Unix process model of the daemon.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/session.h"
#include "platform/base/version.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"

int DaemonProcessorUX::detach = 1;

namespace {

using ks::base::kDaemonVersion;
using ks::base::kServerVersion;

int (*g_rcb)(int) = nullptr;               // _global_rcb
void (*g_start_hook)() = nullptr;          // the program's work once serving
void (*g_exit_hook)() = nullptr;           // and at the end
void (*g_stop_hook)() = nullptr;           // when it stops taking connections
char* g_pidfn = nullptr;                   // _global_pidfn
volatile sig_atomic_t g_main_terminating = 0;  // _global_main_terminating
int g_term_pipe[2] = {-1, -1};             // SIGTERM wakes the main thread through it
std::atomic<bool> g_cleaned{false};

void SetDisposition(int signo, void (*handler)(int), int extra_flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | extra_flags;
  ::sigaction(signo, &sa, nullptr);
}

void AtExit() { ks::httpdaemon::FinalCleanup(); }

}  // namespace

namespace ks::httpdaemon {

bool UnderWatchdog() { return std::getenv("WD_PIPE_FD") != nullptr; }

int MainTerminating() { return g_main_terminating ? 1 : 0; }

void RequestTermination() { _daemon_signal_exit(SIGTERM); }

void WaitForTermination() {
  while (!g_main_terminating) {
    if (g_term_pipe[0] < 0) {
      ::poll(nullptr, 0, 1000);
      continue;
    }
    struct pollfd p {};
    p.fd = g_term_pipe[0];
    p.events = POLLIN;
    ::poll(&p, 1, 1000);
  }
}

void ExitIfTerminatedDuringStartUp() {
  if (!net_accept_texit_called()) return;
  ereport(DEGREE_NOTICE, "terminated, shutting down");
  server_hard_exit(1);
}

void FinalCleanup() {
  if (g_cleaned.exchange(true)) return;
  if (g_exit_hook) g_exit_hook();
  if (!UnderWatchdog() && g_pidfn) ::unlink(g_pidfn);
}

}  // namespace ks::httpdaemon

void server_hard_exit(int status) { std::exit(status); }

void _daemon_signal_exit(int) {
  int saved = errno;
  g_main_terminating = 1;
  if (g_term_pipe[1] >= 0) {
    char c = 1;
    ssize_t n = ::write(g_term_pipe[1], &c, 1);
    (void)n;
  }
  errno = saved;
}

int _daemon_solaris_single_accept() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  int set = -static_cast<int>(::getpgrp());
  int got = 0;
  int answer = 1;
  if (::ioctl(fd, SIOCSPGRP, &set) == 0 && ::ioctl(fd, SIOCGPGRP, &got) == 0) answer = got == set ? 0 : 1;
  ::close(fd);
  return answer;
}

int _daemon_accept_mode(int configured, int probe) {
  if (probe != 0) return 1;
  // Accepting one thread at a time per listen socket wakes one thread per
  // connection instead of every waiting one (see the HTTP benchmark).
  return configured == -1 ? 1 : configured;
}

int _daemon_setup(daemon_s* settings) {
  uid_t euid = ::geteuid();
  if (euid != 0 || !settings->runas) {
    // Without superuser rights the server runs as whoever started it.
    ::setpwent();
    struct passwd* pw = ::getpwuid(euid);
    if (!pw) {
      ks::httpdaemon::PrintText(17);
      server_hard_exit(1);
    }
    auto* copy = static_cast<struct passwd*>(system_calloc_perm(sizeof(struct passwd)));
    copy->pw_name = system_strdup_perm(pw->pw_name);
    copy->pw_uid = pw->pw_uid;
    copy->pw_gid = pw->pw_gid;
    copy->pw_dir = system_strdup_perm(pw->pw_dir ? pw->pw_dir : "/");
    copy->pw_shell = system_strdup_perm(pw->pw_shell ? pw->pw_shell : "");
    copy->pw_passwd = system_strdup_perm("");
    copy->pw_gecos = system_strdup_perm("");
    ::endpwent();
    settings->runas = copy;
  }
  if (settings->chroot_dir && *settings->chroot_dir) {
    if (::chroot(settings->chroot_dir) != 0) {
      ks::httpdaemon::PrintText(18, settings->chroot_dir, system_errmsg());
      server_hard_exit(1);
    }
  }
  return 1;
}

void _daemon_set_uid(uid_t euid, struct passwd* account) {
  if (euid != 0 || !account) return;
  // Started by the superuser: serve as the configured account, or not at all.
  if (account->pw_uid == 0) {
    ks::httpdaemon::PrintText(16);
    server_hard_exit(1);
  }
  if (::setgid(account->pw_gid) != 0) {
    ks::httpdaemon::PrintText(14, static_cast<int>(account->pw_gid), system_errmsg());
    server_hard_exit(1);
  }
  if (::initgroups(account->pw_name, account->pw_gid) != 0) {
    ks::httpdaemon::PrintText(14, static_cast<int>(account->pw_gid), system_errmsg());
    server_hard_exit(1);
  }
  if (::setuid(account->pw_uid) != 0 || ::geteuid() != account->pw_uid) {
    ks::httpdaemon::PrintText(15, static_cast<int>(account->pw_uid), system_errmsg());
    server_hard_exit(1);
  }
}

void _daemon_detach() {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ks::httpdaemon::PrintText(11, system_errmsg());
    server_hard_exit(1);
  }
  if (pid > 0) ::_exit(0);
  if (::setsid() < 0) {
    ks::httpdaemon::PrintText(12, system_errmsg());
    server_hard_exit(1);
  }
  // The standard streams go nowhere from now on; they stay open on
  // /dev/null so that no later descriptor (a log, a client) takes their
  // numbers and receives stray output.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  } else {
    ::close(0);
    ::close(1);
    ::close(2);
  }
}

void _daemon_log_pid(const char* path) {
  if (!path) return;
  SYS_FILE fd = system_fopenRW(path);
  if (fd == SYS_ERROR_FD) {
    ks::httpdaemon::PrintText(13, path, system_errmsg());
    server_hard_exit(1);
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(::getpid()));
  system_fwrite(fd, buf, n);
  system_fclose(fd);
}

int DaemonProcessorUX::Initialize(daemon_s* settings) {
  detach = settings->detach ? 1 : 0;
  g_rcb = settings->restart_hook;
  g_start_hook = settings->start_hook;
  g_exit_hook = settings->exit_hook;
  g_stop_hook = settings->stop_hook;
  single_accept = _daemon_accept_mode(settings->single_accept, _daemon_solaris_single_accept());
  if (single_accept == 0) ereport(DEGREE_PROGRESS, "%s", ks::httpdaemon::Text(24));
  else if (single_accept == 1) ereport(DEGREE_PROGRESS, "%s", ks::httpdaemon::Text(23));
  else if (single_accept == 2) ereport(DEGREE_PROGRESS, "%s", ks::httpdaemon::Text(25));
  _daemon_setup(settings);
  std::fprintf(stderr, "%s B%s\n", kServerVersion, kDaemonVersion);
  std::fflush(stderr);
  if (!settings->version || std::strcmp(settings->version, kDaemonVersion) != 0) ks::httpdaemon::PrintText(19);
  return 1;
}

int DaemonProcessorUX::LateInitialize(daemon_s* settings) {
  // A watchdog parent learns that the listen sockets are ready (before the
  // rights change, which may take the right to signal it).
  if (ks::httpdaemon::UnderWatchdog()) ::kill(::getppid(), SIGUSR1);
  // The listen sockets are open: the superuser's rights are no longer needed.
  _daemon_set_uid(::geteuid(), settings->runas);
  return 1;
}

DaemonProcessorUX::DaemonProcessorUX() {
  bool watchdog = ks::httpdaemon::UnderWatchdog();
  // The starter must not see a start that a SIGTERM has already ended.
  ks::httpdaemon::ExitIfTerminatedDuringStartUp();
  if (!watchdog && detach) _daemon_detach();
  g_pidfn = conf_globals.pidfile ? system_strdup_perm(conf_globals.pidfile) : nullptr;
  if (!watchdog) _daemon_log_pid(g_pidfn);
  // From here on, every way out writes the buffered logs and removes the
  // pid file.
  std::atexit(AtExit);

  if (::pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_term_pipe[0] = g_term_pipe[1] = -1;
  g_main_terminating = 0;
  SetDisposition(SIGHUP, SIG_IGN, 0);
  SetDisposition(SIGTERM, _daemon_signal_exit, 0);
  // Ctrl-C or Ctrl-\ on a server in the foreground ends it as SIGTERM
  // does: the buffered logs are written and the pid file removed.
  SetDisposition(SIGINT, _daemon_signal_exit, 0);
  SetDisposition(SIGQUIT, _daemon_signal_exit, 0);
  SetDisposition(SIGPIPE, SIG_IGN, 0);
  if (conf_globals.cgi_waitpid) {
    SetDisposition(SIGCHLD, SIG_DFL, 0);
  } else {
    SetDisposition(SIGCHLD, SIG_IGN, SA_NOCLDSTOP | SA_NOCLDWAIT);
  }
  // A SIGTERM between the check above and this handler came too late to
  // undo the detaching: it stops the server as any later one does.
  if (net_accept_texit_called()) _daemon_signal_exit(SIGTERM);

  if (!ft_init()) ereport(DEGREE_FAILURE, "Clock Thread Init failed.\n");
  if (net_enableAsyncDNS && net_enabledns) {
    // No asynchronous resolver is part of this server; lookups stay synchronous.
    ereport(DEGREE_FAILURE, "failed to enable asynchronous DNS");
  }
  if (g_start_hook) g_start_hook();
  SetListenSocketsNonInheritable();
}

DaemonSession* DaemonProcessorUX::NewAcceptSession(int index) {
  DaemonSession* s = DaemonSessionUX::Obtain();
  if (!s) return nullptr;
  s->Bind(index, this);
  if (!s->StartThread()) {
    DaemonSession::MoveToSessionFreeList(s);
    return nullptr;
  }
  return s;
}

DaemonProcessor* DaemonProcessor::NewDaemonProcessor() { return new DaemonProcessorUX; }

void _daemon_exit() {
  ereport(DEGREE_INFO, "Received SHUTDOWN command!\n");
  // Stop taking connections and wake every session first, so that no
  // session runs a request while the restart hook drops the configuration.
  if (globalDaemonProcessor) globalDaemonProcessor->Terminate();
  // Sessions relaying a program's output would wait for it: the programs
  // are ended first.
  if (g_stop_hook) g_stop_hook();
  int timeout = conf_getint("TerminateTimeout", 3);
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock,
                                                   std::chrono::seconds(timeout > 0 ? timeout : 0),
                                                   [] { return DaemonProcessor::cSessionInProgress.load() == 0; });
  }
  // Every session thread is waited for until it is gone, not only until
  // it has left its session: the process's state is destroyed only under
  // no session thread.
  bool joined = DaemonSession::JoinSessionThreads();
  if (joined) {
    if (g_rcb) g_rcb(SIGTERM);
  } else {
    ereport(DEGREE_PROGRESS, "%d sessions still busy after %d seconds: the configuration is not read again",
            DaemonProcessor::cSessionInProgress.load(), timeout);
  }
  ks::httpdaemon::FinalCleanup();  // stops the log flushers too (exit hook)
  // And the clock: no service thread is left to run while the process's
  // state (the security databases among it) is destroyed.
  ft_terminate();
  if (!joined) {
    // Threads still at work may use anything the process holds: it ends
    // without destroying any of it (no restart functions, no caches freed,
    // no static destructors), its streams written out.
    std::fflush(nullptr);
    ::_exit(0);
  }
  daemon_dorestart();
  accel_file_cache_destroy(0);
  dstat_destroy();
  std::exit(0);
}
