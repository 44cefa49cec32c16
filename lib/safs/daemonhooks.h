// What a program serving the server functions through the HTTP daemon
// hands the daemon, which knows no server function itself: the log-buffer
// thread and the CGI watcher (when its time-out is set) started once the
// process serves, running CGI programs ended when it stops, the buffered
// logs written at its end, and the statistics page's view of the daemon's
// listen sockets and keep-alive list. Header-only: the program links both
// libraries.
#ifndef LIB_SAFS_DAEMONHOOKS_H
#define LIB_SAFS_DAEMONHOOKS_H

#include <vector>

#include "lib/httpdaemon/daemon.h"
#include "lib/safs/cgiwatch.h"
#include "lib/safs/logbuf.h"
#include "lib/safs/services.h"
#include "platform/servercore/ereport.h"

namespace ks::safs {

namespace daemon_hooks_detail {

inline bool ListenSockets(std::vector<ListenSocketStats>* out) {
  int count = 0;
  listenSocketInfo* info = nullptr;
  if (!GetListenSocketInfo(&count, &info)) return false;
  for (int i = 0; i < count; ++i) {
    const listenSocketInfo& l = info[i];
    out->push_back({l.address ? l.address : "", l.port, l.active, l.waiting, l.busy, l.idle, l.minimum,
                    l.maximum});
  }
  system_free(info);
  return true;
}

inline bool KeepAlive(KeepAliveStats* out) {
  keepAliveInfo ka{};
  if (!GetKeepAliveInfo(&ka)) return false;
  *out = {ka.count, ka.maximum, ka.hits, ka.flushes};
  return true;
}

inline void Start() {
  if (!logbufthread_init()) ereport(DEGREE_RESOURCE, "Logbuf Thread Init failed.\n");
  if (conf_globals.cgi_watch_timeout > 0 && !cgiwatch_internal_init()) {
    ereport(DEGREE_RESOURCE, "CGI watcher thread init failed");
  }
}

inline void Stop() { cgiwatch_end_all(); }

inline void End() {
  logbufthread_terminate();
  logbuf_cleanup_all();
}

}  // namespace daemon_hooks_detail

// Sets the program's hooks in the daemon settings and installs the
// statistics provider; call before daemon_run.
inline void SetDaemonHooks(daemon_s* settings) {
  settings->start_hook = daemon_hooks_detail::Start;
  settings->exit_hook = daemon_hooks_detail::End;
  settings->stop_hook = daemon_hooks_detail::Stop;
  SetDaemonStatsProvider({daemon_hooks_detail::ListenSockets, daemon_hooks_detail::KeepAlive});
}

}  // namespace ks::safs

#endif  // LIB_SAFS_DAEMONHOOKS_H
