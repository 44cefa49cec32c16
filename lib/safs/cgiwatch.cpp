// The CGI watcher thread (see cgiwatch.h).
//
// The list of runs and the poll array are guarded by one lock. The thread
// polls a copy of the array's native descriptors taken under the lock,
// together with an event descriptor that adding a run signals, so runs may
// come and go while it waits; what it finds is checked against the
// registrations again, under the lock, before any program is signalled.
#include "lib/safs/cgiwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/runtime/prochandle.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"

namespace {

using Clock = std::chrono::steady_clock;

struct watch_client {
  pid_t pid;
  Session* sn;   // null once removed (waiting for its SIGKILL deadline)
  Request* rq;
  int pidfd;     // the program's process handle, owned here
  bool kill_pending;
  Clock::time_point kill_at;
  watch_client* next;
};

// One slot of the poll array; a free slot has no socket. A slot whose
// client hung up its sending side but still has bytes to read is no
// longer polled for the hang-up (events 0): it would wake the thread for
// ever.
struct poll_slot {
  SYS_NETFD sd;
  short events;
};

constexpr short kHangUp = POLLRDHUP;

// Session threads may still add and remove runs while the process exits:
// the state is never destroyed.
std::atomic<int> watch_timeout{0};  // 0: the watcher does not run
ks::base::Mutex& watch_lock = *new ks::base::Mutex;
ks::base::CondVar& watch_stopped = *new ks::base::CondVar;
watch_client* watch_list_head GUARDED_BY(watch_lock) = nullptr;
// Removed runs waiting for their SIGKILL.
std::vector<watch_client*>& doomed GUARDED_BY(watch_lock) = *new std::vector<watch_client*>;
std::vector<poll_slot>& poll_desc GUARDED_BY(watch_lock) = *new std::vector<poll_slot>;
int wake_fd GUARDED_BY(watch_lock) = -1;  // eventfd signalled when a run is added or removed
bool stop_requested GUARDED_BY(watch_lock) = false;
bool thread_running GUARDED_BY(watch_lock) = false;

void add_poll_desc(SYS_NETFD sd, std::vector<poll_slot>& a) {
  if (!sd) return;
  for (poll_slot& s : a) {
    if (!s.sd) {
      s = {sd, kHangUp};
      return;
    }
  }
  a.push_back({sd, kHangUp});
}

void remove_poll_desc(SYS_NETFD sd, std::vector<poll_slot>& a) {
  if (!sd) return;
  for (poll_slot& s : a) {
    if (s.sd == sd) {
      s = {nullptr, 0};
      return;
    }
  }
}

poll_slot* find_poll_desc(SYS_NETFD sd, std::vector<poll_slot>& a) {
  if (!sd) return nullptr;
  for (poll_slot& s : a) {
    if (s.sd == sd) return &s;
  }
  return nullptr;
}

void clear_poll_desc(std::vector<poll_slot>& a) {
  a.clear();
  a.shrink_to_fit();
}

void wake() REQUIRES(watch_lock) {
  if (wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

// Whether the process behind the handle is still running (the handle
// becomes readable when it ends).
bool program_alive(int pidfd) {
  if (pidfd < 0) return false;
  struct pollfd p {pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Sends sig to the process group the program leads (its own children with
// it) and to the program through its handle. false when the program had
// already ended: then nothing is signalled, since its number may belong to
// another process by now. Called under the lock: a registered program is
// not reaped before its run is removed, so its number is still its own.
bool signal_program(int pidfd, pid_t pid, int sig) {
  if (!program_alive(pidfd)) return false;
  if (::getpgid(pid) == pid) ::kill(-pid, sig);
  ks::ProcessHandleSignal(pidfd, sig);
  return true;
}

void release(watch_client* w) {
  if (w->pidfd >= 0) ::close(w->pidfd);
  delete w;
}

// SIGKILL for the programs whose grace period ended; removed runs whose
// deadline passed are released.
void kill_overdue(Clock::time_point now) REQUIRES(watch_lock) {
  for (watch_client* w = watch_list_head; w; w = w->next) {
    if (w->kill_pending && now >= w->kill_at) {
      signal_program(w->pidfd, w->pid, SIGKILL);
      w->kill_pending = false;
    }
  }
  auto overdue = [&](watch_client* w) {
    if (now < w->kill_at) return false;
    signal_program(w->pidfd, w->pid, SIGKILL);
    release(w);
    return true;
  };
  doomed.erase(std::remove_if(doomed.begin(), doomed.end(), overdue), doomed.end());
}

// Milliseconds until the earliest SIGKILL deadline, at most timeout.
int next_wait(int timeout, Clock::time_point now) REQUIRES(watch_lock) {
  Clock::time_point first = now + std::chrono::milliseconds(timeout);
  for (watch_client* w = watch_list_head; w; w = w->next) {
    if (w->kill_pending) first = std::min(first, w->kill_at);
  }
  for (watch_client* w : doomed) first = std::min(first, w->kill_at);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

// The runs whose client woke the poll (revents of the socket's copy) are
// checked; a client gone ends its program.
void check_woken(const std::vector<struct pollfd>& fds, const std::vector<SYS_NETFD>& sds)
    REQUIRES(watch_lock) {
  for (watch_client* w = watch_list_head; w; w = w->next) {
    SYS_NETFD sd = w->sn ? w->sn->csd : nullptr;
    poll_slot* slot = find_poll_desc(sd, poll_desc);
    if (!slot) continue;
    bool woken = false;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (sds[i] == sd && fds[i].revents) woken = true;
    }
    if (!woken) continue;
    if (net_isalive(sd)) {
      // Hung up its sending side with bytes still unread: not gone, but
      // the hang-up would wake the poll at once every time.
      slot->events = 0;
      continue;
    }
    remove_poll_desc(sd, poll_desc);
    if (!program_alive(w->pidfd)) continue;  // ended already: nothing to do
    log_error(DEGREE_PROGRESS, "cgi-watch-client", w->sn, w->rq, "client dropped connection, killing %d",
              static_cast<int>(w->pid));
    if (signal_program(w->pidfd, w->pid, SIGHUP)) {
      w->kill_pending = true;
      w->kill_at = Clock::now() + std::chrono::milliseconds(CGIWATCH_KILL_GRACE_MS);
    }
  }
}

}  // namespace

SYS_THREAD cgiwatch_internal_init() {
  int timeout = conf_globals.cgi_watch_timeout;
  if (timeout > 0) {
    // Everything the thread needs is made here, so that runs started as
    // soon as this returns are watched.
    ks::base::MutexLock g(watch_lock);
    if (thread_running) return nullptr;  // one watcher per process
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      ereport(DEGREE_NOTICE, "cgi-watch-client: cannot make its wake-up descriptor (%s)", system_errmsg());
      return nullptr;
    }
    clear_poll_desc(poll_desc);
    wake_fd = fd;
    stop_requested = false;
    thread_running = true;
    watch_timeout.store(timeout);
  }
  SYS_THREAD t = systhread_start(0, 0, cgiwatch_check_clients, nullptr);
  if (!t && timeout > 0) {
    ks::base::MutexLock g(watch_lock);
    watch_timeout.store(0);
    thread_running = false;
    ::close(wake_fd);
    wake_fd = -1;
  }
  return t;
}

void cgiwatch_check_clients(void*) {
  int timeout = watch_timeout.load();
  if (timeout <= 0) return;
  ::pthread_setname_np(::pthread_self(), "cgiwatch");
  std::vector<struct pollfd> fds;
  std::vector<SYS_NETFD> sds;
  for (;;) {
    int wait;
    {
      ks::base::MutexLock g(watch_lock);
      if (stop_requested) break;
      fds.assign(1, {wake_fd, POLLIN, 0});
      sds.assign(1, nullptr);
      for (const poll_slot& s : poll_desc) {
        if (!s.sd) continue;
        fds.push_back({net_native(s.sd), s.events, 0});
        sds.push_back(s.sd);
      }
      wait = next_wait(timeout, Clock::now());
    }
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    ks::base::MutexLock g(watch_lock);
    if (stop_requested) break;
    if (r < 0) {
      if (errno == EBADF || errno == EINTR) continue;
      ereport(DEGREE_NOTICE, "cgi-watch-client: error occurred in select (%s)", system_errmsg());
      clear_poll_desc(poll_desc);
      continue;
    }
    if (fds[0].revents) {
      uint64_t n;
      while (::read(wake_fd, &n, sizeof n) > 0) {
      }
    }
    if (r > (fds[0].revents ? 1 : 0)) check_woken(fds, sds);
    kill_overdue(Clock::now());
  }
  ks::base::MutexLock g(watch_lock);
  thread_running = false;
  watch_stopped.NotifyAll();
}

int cgiwatch_add_client(Session* sn, Request* rq, pid_t pid, int pidfd) {
  if (watch_timeout.load() == 0 || !sn || pidfd < 0) {
    if (pidfd >= 0) ::close(pidfd);
    return 0;
  }
  ks::base::MutexLock g(watch_lock);
  if (!thread_running || stop_requested) {
    ::close(pidfd);
    return 0;
  }
  auto* w = new watch_client{pid, sn, rq, pidfd, false, {}, watch_list_head};
  watch_list_head = w;
  add_poll_desc(sn->csd, poll_desc);
  wake();
  return 1;
}

void cgiwatch_remove_client(Session* sn, Request* rq, pid_t pid) {
  if (watch_timeout.load() == 0) return;
  ks::base::MutexLock g(watch_lock);
  if (sn) remove_poll_desc(sn->csd, poll_desc);
  for (watch_client** p = &watch_list_head; *p; p = &(*p)->next) {
    if ((*p)->pid == pid) {
      watch_client* w = *p;
      *p = w->next;
      if (w->kill_pending && program_alive(w->pidfd)) {
        // Signalled and still there: its SIGKILL stays due.
        w->sn = nullptr;
        w->rq = nullptr;
        w->next = nullptr;
        doomed.push_back(w);
      } else {
        release(w);
      }
      wake();  // the thread's copy may hold the socket being closed
      return;
    }
  }
  log_error(DEGREE_NOTICE, "cgiwatch-remove-client", sn, rq, "pid (%d) not found", static_cast<int>(pid));
}

void cgiwatch_end_all() {
  // Copies of the handles: the runs may be removed meanwhile.
  std::vector<std::pair<int, pid_t>> programs;
  {
    ks::base::MutexLock g(watch_lock);
    auto end = [&](const watch_client* w) {
      int fd = ::fcntl(w->pidfd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return;
      if (signal_program(fd, w->pid, SIGHUP)) {
        programs.emplace_back(fd, w->pid);
      } else {
        ::close(fd);
      }
    };
    for (const watch_client* w = watch_list_head; w; w = w->next) end(w);
    for (const watch_client* w : doomed) end(w);
  }
  if (programs.empty()) return;
  ereport(DEGREE_INFO, "ending %d running CGI programs", static_cast<int>(programs.size()));
  auto deadline = Clock::now() + std::chrono::milliseconds(CGIWATCH_KILL_GRACE_MS);
  auto any_alive = [&] {
    return std::any_of(programs.begin(), programs.end(), [](const auto& p) { return program_alive(p.first); });
  };
  while (any_alive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ks::base::MutexLock g(watch_lock);
  for (const auto& [fd, pid] : programs) {
    signal_program(fd, pid, SIGKILL);
    ::close(fd);
  }
}

void cgiwatch_terminate() {
  ks::base::MutexLock g(watch_lock);
  if (!thread_running) return;
  stop_requested = true;
  wake();
  while (thread_running) watch_stopped.Wait(watch_lock);
  watch_timeout.store(0);
  while (watch_list_head) {
    watch_client* w = watch_list_head;
    watch_list_head = w->next;
    release(w);
  }
  for (watch_client* w : doomed) release(w);
  doomed.clear();
  clear_poll_desc(poll_desc);
  ::close(wake_fd);
  wake_fd = -1;
}
