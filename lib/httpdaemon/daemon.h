// The HTTP daemon's entry, its exit variable and its statistics accessors.
//
// daemon_run takes the completed daemon settings and serves until SIGTERM:
// it sets up statistics, the network layer and the per-thread allocator key,
// initialises the daemon processor (listen sockets, rights, pools), creates
// the one processor object (detach, pid file, signals, service threads, the
// program's start hook) and runs it. The process ends inside: status 0
// after an orderly shutdown, 1 on a fatal start-up error of the process
// model, 255 when the processor cannot be initialised (a port in use, for
// one). The daemon knows no server function: the program hands it what
// those need through the settings' hooks (lib/safs/daemonhooks.h).
//
// Shutdown order: SIGTERM; the processor stops taking connections, wakes
// every session blocked on a connection and lets busy sessions finish (at
// most TerminateTimeout seconds, after the program's stop hook has ended
// what keeps them busy); the restart hook runs once no session is
// left (it reads the configuration once more); the program's exit hook
// runs (the buffered logs are written); the pid file is removed; exit
// status 0.
#ifndef LIB_HTTPDAEMON_DAEMON_H
#define LIB_HTTPDAEMON_DAEMON_H

#include "platform/servercore/conf.h"

class DaemonProcessor;

// The session handler from the settings (the core's http_handle_session):
// runs every request that leaves the fast path.
extern void (*chcb)(Session* sn);
// The one processor object.
extern DaemonProcessor* globalDaemonProcessor;

[[noreturn]] void daemon_run(daemon_s* settings);
// Stop entry for an embedding program: terminates the processor, waits for
// the exit variable, runs the restart functions.
void daemon_terminate();

void InitializeExitVariable();
void WaitForExitVariable();
void NotifyExitVariable();

// Statistics of one listen socket (for the statistics page).
struct listenSocketInfo {
  int port;
  char* address;  // null: any address
  int secure;
  int active;
  int waiting;
  int busy;
  int idle;       // always 0
  int minimum;
  int maximum;
};

struct keepAliveInfo {
  int count;
  int maximum;
  int hits;
  int flushes;
};

// 1 with *count records in a new array (system_free), or 0 before the
// processor exists.
int GetListenSocketInfo(int* count, listenSocketInfo** info);
// 1 with the keep-alive list's counters, or 0 before the list exists.
int GetKeepAliveInfo(keepAliveInfo* info);

namespace ks::httpdaemon {
// The key of the per-thread allocator (set by daemon_run).
int ThreadMallocKey();
}  // namespace ks::httpdaemon

#endif  // LIB_HTTPDAEMON_DAEMON_H
