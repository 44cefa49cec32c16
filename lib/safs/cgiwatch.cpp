// The CGI watcher thread (see cgiwatch.h).
//
// The list of runs and the poll array are guarded by one lock. The thread
// polls a copy of the array's native descriptors taken under the lock, so
// runs may come and go while it waits; what it finds is checked against the
// registrations again, under the lock, before any program is signalled.
#include "lib/safs/cgiwatch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"

namespace {

struct watch_client {
  pid_t pid;
  Session* sn;
  Request* rq;
  watch_client* next;
};

// One slot of the poll array; a free slot has no socket.
struct poll_slot {
  SYS_NETFD sd;
  short events;
};

std::atomic<int> watch_timeout{0};  // 0: the watcher does not run
std::mutex watch_lock;
watch_client* watch_list_head = nullptr;
std::vector<poll_slot> poll_desc;

void add_poll_desc(SYS_NETFD sd, std::vector<poll_slot>& a) {
  if (!sd) return;
  for (poll_slot& s : a) {
    if (!s.sd) {
      s = {sd, POLLIN};
      return;
    }
  }
  a.push_back({sd, POLLIN});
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

int exists_poll_desc(SYS_NETFD sd, const std::vector<poll_slot>& a) {
  if (!sd) return 0;
  for (const poll_slot& s : a) {
    if (s.sd == sd) return 1;
  }
  return 0;
}

void clear_poll_desc(std::vector<poll_slot>& a) {
  a.clear();
  a.shrink_to_fit();
}

}  // namespace

SYS_THREAD cgiwatch_internal_init() { return systhread_start(0, 0, cgiwatch_check_clients, nullptr); }

void cgiwatch_check_clients(void*) {
  int timeout = conf_globals.cgi_watch_timeout;
  if (timeout <= 0) return;
  {
    std::lock_guard<std::mutex> g(watch_lock);
    clear_poll_desc(poll_desc);
  }
  watch_timeout.store(timeout);
  for (;;) {
    std::vector<struct pollfd> fds;
    {
      std::lock_guard<std::mutex> g(watch_lock);
      for (const poll_slot& s : poll_desc) {
        if (s.sd) fds.push_back({net_native(s.sd), s.events, 0});
      }
    }
    int r = fds.empty() ? (::usleep(static_cast<useconds_t>(timeout) * 1000), 0)
                        : ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (r < 0) {
      if (errno == EBADF || errno == EINTR) continue;
      ereport(DEGREE_NOTICE, "cgi-watch-client: error occurred in select (%s)", system_errmsg());
      std::lock_guard<std::mutex> g(watch_lock);
      clear_poll_desc(poll_desc);
      continue;
    }
    if (r == 0) continue;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> g(watch_lock);
      for (watch_client* w = watch_list_head; w; w = w->next) {
        SYS_NETFD sd = w->sn ? w->sn->csd : nullptr;
        if (!exists_poll_desc(sd, poll_desc) || net_isalive(sd)) continue;
        log_error(DEGREE_PROGRESS, "cgi-watch-client", w->sn, w->rq, "client dropped connection, killing %d",
                  static_cast<int>(w->pid));
        ::kill(w->pid, SIGHUP);
        remove_poll_desc(sd, poll_desc);
        dropped = true;
      }
    }
    // A client that sent more bytes stays readable: do not spin on it.
    if (!dropped) ::usleep(static_cast<useconds_t>(timeout) * 1000);
  }
}

void cgiwatch_add_client(Session* sn, Request* rq, pid_t pid) {
  if (watch_timeout.load() == 0 || !sn) return;
  auto* w = new watch_client{pid, sn, rq, nullptr};
  std::lock_guard<std::mutex> g(watch_lock);
  w->next = watch_list_head;
  watch_list_head = w;
  add_poll_desc(sn->csd, poll_desc);
}

void cgiwatch_remove_client(Session* sn, Request* rq, pid_t pid) {
  if (watch_timeout.load() == 0) return;
  std::lock_guard<std::mutex> g(watch_lock);
  if (sn) remove_poll_desc(sn->csd, poll_desc);
  for (watch_client** p = &watch_list_head; *p; p = &(*p)->next) {
    if ((*p)->pid == pid) {
      watch_client* w = *p;
      *p = w->next;
      delete w;
      return;
    }
  }
  log_error(DEGREE_NOTICE, "cgiwatch-remove-client", sn, rq, "pid (%d) not found", static_cast<int>(pid));
}
