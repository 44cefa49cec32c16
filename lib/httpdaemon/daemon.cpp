/*
 * Start-up, the stop entry and the statistics accessors, tied together by two globals: the session
 * handler and the processor pointer, which stays null until initialisation has succeeded. The
 * start-up thread sets both before it enters the processor's run loop. A stopping thread meets the
 * daemon through a flag guarded by a mutex and a condition variable.
 */
#include "lib/httpdaemon/daemon.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/session.h"
#include "platform/base/thread_annotations.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "security/lib/hash/hash_objects.h"

void (*chcb)(Session* sn) = nullptr;
DaemonProcessor* globalDaemonProcessor = nullptr;

namespace {

ks::base::Mutex* g_exit_lock = nullptr;
ks::base::CondVar* g_exit_cv = nullptr;
// Goes from false to true once and is not reset, so a notification sent before the wait begins is
// not lost.
bool g_daemon_dead GUARDED_BY(g_exit_lock) = false;
int g_malloc_key = -1;

}  // namespace

namespace ks::httpdaemon {
int ThreadMallocKey() { return g_malloc_key; }
}  // namespace ks::httpdaemon

void InitializeExitVariable() {
  if (!g_exit_lock) {
    g_exit_lock = new ks::base::Mutex;
    g_exit_cv = new ks::base::CondVar;
  }
}

void WaitForExitVariable() {
  InitializeExitVariable();
  int seconds = conf_getint("TerminateTimeout", 3);
  ks::base::MutexLock g(*g_exit_lock);
  // A zero or negative TerminateTimeout makes this a wait of no length; the flag is then read
  // again to tell a notification from a time-out.
  if (!g_daemon_dead) g_exit_cv->WaitFor(*g_exit_lock, std::chrono::seconds(seconds > 0 ? seconds : 0));
  if (!g_daemon_dead) ereport(DEGREE_PROGRESS, "Daemon not dead after %d seconds", seconds);
}

void NotifyExitVariable() {
  InitializeExitVariable();
  ks::base::MutexLock g(*g_exit_lock);
  g_daemon_dead = true;
  g_exit_cv->NotifyAll();
}

void daemon_terminate() {
  if (globalDaemonProcessor) globalDaemonProcessor->Terminate();
  WaitForExitVariable();
  daemon_dorestart();
}

int GetListenSocketInfo(int* count, listenSocketInfo** info) {
  if (!globalDaemonProcessor || !count || !info) return 0;
  return DaemonProcessor::GetListenSocketInfo(count, info);
}

int GetKeepAliveInfo(keepAliveInfo* info) {
  if (!DaemonSession::KAList) return 0;
  return DaemonSession::KAList->GetKeepAliveInfo(info);
}

void daemon_run(daemon_s* settings) {
  chcb = settings->session_handler;

  int throttle = conf_getint("RqThrottle", 256);
  if (throttle <= 0) throttle = 256;
  int stats_max = conf_getint("DaemonStatsMaxThreads", 0);
  const char* stats = conf_findGlobal("DaemonStats");
  if (!stats || strcasecmp(stats, "off") != 0) {
    // Without a positive DaemonStatsMaxThreads there are two slots per throttled request:
    // RqThrottle 20 gives 40, and the fallback of 256 gives 512.
    settings->stats_threads = stats_max > 0 ? stats_max : 2 * throttle;
    dstat_init(settings->port, settings->address, settings->stats_threads, settings->runas);
  }
  dstat_get_thread_slot();
  net_init(settings->security);
  SEC_Init();
  PRUintn index;
  if (PR_NewThreadPrivateIndex(&index, nullptr) == PR_SUCCESS) {
    // The key stays -1 if no index could be had, and the allocator is then not given one.
    g_malloc_key = static_cast<int>(index);
    setThreadMallocKey(g_malloc_key);
  }
  system_errmsg_init();

  if (!DaemonProcessor::Initialize(settings)) std::exit(-1);
  globalDaemonProcessor = DaemonProcessor::NewDaemonProcessor();
  globalDaemonProcessor->Run();
}
