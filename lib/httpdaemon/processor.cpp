/*
 * Opens the listen sockets, keeps a pool of accepting threads filled for each, and drains them
 * when the process stops. Initialize runs first: it reads the settings, opens one socket per
 * listen domain and works out the processor masks, which the constructor then applies through
 * NSPR. Run fills the pools through PostMinThreads, blocks until termination is asked for, waits a
 * limited time for threads still answering, and ends the process. Pools, counters and settings are
 * static, so they exist before the processor object does. A pool's index is also its domain's
 * index.
 */
#include "lib/httpdaemon/processor.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/request.h"
#include "lib/httpdaemon/secure.h"
#include "lib/httpdaemon/session.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"

listenSocketState* DaemonProcessor::vpSocketListen = nullptr;
unsigned DaemonProcessor::cSocketListen = 0;
ks::base::Mutex DaemonProcessor::socketListenLock;
std::atomic<unsigned> DaemonProcessor::cMaxThreads{512};
unsigned DaemonProcessor::cMaxThreadsPerSocket = 512;
unsigned DaemonProcessor::cMinThreadsPerSocket = 48;
std::atomic<int> DaemonProcessor::cTotalBusyThreads{0};
std::atomic<int> DaemonProcessor::cAnswering{0};
std::atomic<int> DaemonProcessor::cSessionInProgress{0};
ks::base::Mutex DaemonProcessor::sessionInProgressLock;
ks::base::CondVar DaemonProcessor::sessionInProgressCvar;
ks::base::Mutex DaemonProcessor::lockPostMinThreads;
std::atomic<int> DaemonProcessor::fTerminating{0};
uint32_t DaemonProcessor::mAffinityProcess = 0;
uint32_t DaemonProcessor::mAffinityProcessorIo = 0;
uint32_t DaemonProcessor::mAffinityDefault = 0;
// -1 means no I/O processor is chosen by number; SetAffinity stores the setting here only when no
// I/O mask was given.
int DaemonProcessor::iProcessorIo = -1;
int DaemonProcessor::cConcurrency = 0;
int DaemonProcessor::cRecycleThreshold = 256;
int DaemonProcessor::nSocketSndBufSize = 0;
int DaemonProcessor::nSocketRcvBufSize = 0;
int DaemonProcessor::single_accept = 1;

namespace ks::httpdaemon {

const char* Text(int number) { return XP_GetStringFromDatabase("httpdaemon", "en", number); }

namespace {
// The database text is itself the printf format, so the arguments at each call must match that
// text in number, type and order.
void FormatText(char* buf, size_t size, int number, va_list args) {
  std::vsnprintf(buf, size, Text(number), args);
}
}  // namespace

void PrintText(int number, ...) {
  // vsnprintf cuts a longer text at 2047 characters and still ends it with a null.
  char buf[2048];
  va_list args;
  va_start(args, number);
  FormatText(buf, sizeof buf, number, args);
  va_end(args);
  std::fputs(buf, stderr);
  size_t n = std::strlen(buf);
  // An empty text also gets its newline; testing n first keeps buf[n - 1] inside the buffer.
  if (n == 0 || buf[n - 1] != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The same text in the error log.
static void LogText(int degree, int number, ...) {
  char buf[2048];
  va_list args;
  va_start(args, number);
  FormatText(buf, sizeof buf, number, args);
  va_end(args);
  // Passed through "%s" because the finished text may hold percent signs, from an error message
  // for instance, which must not be read as formats again.
  ereport(degree, "%s", buf);
}

}  // namespace ks::httpdaemon

namespace {

// A zero or negative setting counts as unset, so the thread limits built from this are at least 1
// as long as the default is.
int Positive(const char* name, int dflt) {
  int v = conf_getint(name, dflt);
  return v > 0 ? v : dflt;
}

}  // namespace

// The affinity mask, concurrency and recycle threshold are taken from the statics here, so
// Initialize has to have set them before an object is made.
DaemonProcessor::DaemonProcessor() : affinity_mask_(mAffinityDefault) {
  fTerminating.store(0);
  child_status(255);
  // The concurrency is 0 when the affinity mask was empty; NSPR is then given 1.
  PR_SetConcurrency(static_cast<PRUintn>(cConcurrency > 0 ? cConcurrency : 1));
  PR_SetThreadRecycleMode(static_cast<PRUint32>(cRecycleThreshold));
  cSessionInProgress.store(0);
}

// With 48 wanted, 4 sockets and a limit of 128, 192 would not fit, so each socket gets 32. With 2
// sockets, 96 fits a limit of 512 and 48 stands. More sockets than threads would divide to 0,
// which is raised to 1. Zero sockets returns early and avoids the division.
unsigned DaemonProcessor::MinThreadsPerSocket(unsigned minimum, unsigned sockets, unsigned max_threads) {
  if (sockets == 0 || minimum * sockets <= max_threads) return minimum;
  unsigned m = max_threads / sockets;
  return m < 1 ? 1 : m;
}

// A mask given outright wins over a processor number. For process mask 0xF, no I/O mask and
// processor 3, the I/O mask is 0x8, the default mask 0x7 and the concurrency 3.
void DaemonProcessor::SetAffinity(uint32_t process, uint32_t io_affinity, int io_processor) {
  mAffinityProcess = process;
  mAffinityProcessorIo = io_affinity;
  if (mAffinityProcessorIo == 0) {
    iProcessorIo = io_processor;
    // Only 0 to 31 can be shifted within a 32-bit mask; other numbers select no I/O processor.
    mAffinityProcessorIo = iProcessorIo < 0 || iProcessorIo > 31 ? 0 : (1u << iProcessorIo);
    // An I/O processor that would take every processor is none.
    if (mAffinityProcessorIo == mAffinityProcess) mAffinityProcessorIo = 0;
  }
  mAffinityDefault = mAffinityProcess & ~mAffinityProcessorIo;
  cConcurrency = CountBits(mAffinityDefault);
}

int DaemonProcessor::CountBits(uint32_t mask) {
  int n = 0;
  // Each round clears the lowest set bit, so the loop runs once per set bit: 1011, 1010, 1000, 0
  // gives 3.
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

void DaemonProcessor::ReadThreadSettings() {
  cMaxThreads.store(static_cast<unsigned>(Positive("RqThrottle", 512)));
  // Read after cMaxThreads, which is its default: with only RqThrottle set, one socket may use the
  // whole limit.
  cMaxThreadsPerSocket = static_cast<unsigned>(Positive("RqThrottleMaxPerSocket", static_cast<int>(cMaxThreads)));
  cMinThreadsPerSocket = static_cast<unsigned>(Positive("RqThrottleMinPerSocket", 48));
  // The buffer sizes apply to the listen sockets, which are opened next.
  nSocketSndBufSize = conf_getint("SndBufSize", 0);
  nSocketRcvBufSize = conf_getint("RcvBufSize", 0);
}

int DaemonProcessor::Initialize(daemon_s* settings) {
  if (!DaemonProcessorUX::Initialize(settings)) {
    ereport(DEGREE_FAILURE, "Failure initializing MD DaemonProcessor");
    return 0;
  }
  if (!DaemonRequest::Initialize()) {
    ereport(DEGREE_FAILURE, "Failure initializing DaemonRequest");
    return 0;
  }
  if (!HttpRequest::Initialize()) {
    ereport(DEGREE_FAILURE, "Failure initializing HttpRequest");
    return 0;
  }
  if (!DaemonSession::Initialize()) {
    ereport(DEGREE_FAILURE, "Failure initializing DaemonSession");
    return 0;
  }
  // Must come before the listen sockets are opened, since that step copies the thread limits into
  // the pools and applies the buffer sizes.
  ReadThreadSettings();
  ks::httpdaemon::ExitIfTerminatedDuringStartUp();
  if (!InitializeListenSockets(settings)) {
    ereport(DEGREE_FAILURE, "Failure initializing Listen Sockets");
    return 0;
  }
  // The number of sockets is known only now, so the minimums stored while opening them are
  // replaced by the shared-out value.
  cMinThreadsPerSocket = MinThreadsPerSocket(cMinThreadsPerSocket, cSocketListen, cMaxThreads);
  for (unsigned i = 0; i < cSocketListen; ++i) vpSocketListen[i].minimum = static_cast<int>(cMinThreadsPerSocket);
  if (!DaemonProcessorUX::LateInitialize(settings)) {
    ereport(DEGREE_FAILURE, "Failure in late UX initialization");
    return 0;
  }
  PRUint32 mask = 0;
  PR_GetThreadAffinityMask(nullptr, &mask);
  SetAffinity(mask, static_cast<uint32_t>(conf_getint("IoProcessorAffinity", 0)), conf_getint("IoProcessor", -1));
  // An empty mask would leave no processor to run on, and one equal to the process's mask changes
  // nothing, so both skip the call.
  if (mAffinityDefault != 0 && mAffinityDefault != mAffinityProcess) PR_SetThreadAffinityMask(nullptr, mAffinityDefault);
  // Has to follow SetAffinity, which sets the concurrency to the number of processors left; a
  // configured value replaces that count.
  if (conf_findGlobal("Concurrency")) cConcurrency = conf_getint("Concurrency", 1);
  cRecycleThreshold = conf_getint("RecycleThreshold", 256);
  return 1;
}

int DaemonProcessor::InitializeListenSockets(daemon_s* settings) {
  // The server's main address and port join the domain list first, so they get a socket and pool
  // like any other domain.
  if (!AddMultihomeDomain(conf_globals.address, nullptr, conf_globals.port, conf_globals.security,
                          conf_globals.client_auth, conf_globals.ssl3, conf_globals.ssl2)) {
    return 0;
  }
  cSocketListen = static_cast<unsigned>(GetCountMultihomeDomains());
  if (cSocketListen == 0) return 0;
  vpSocketListen = new listenSocketState[cSocketListen];
  for (unsigned i = 0; i < cSocketListen; ++i) {
    vpSocketListen[i].minimum = static_cast<int>(cMinThreadsPerSocket);
    vpSocketListen[i].maximum = static_cast<int>(cMaxThreadsPerSocket);
  }
  const char* runas = settings->runas ? settings->runas->pw_name : "unknown";
  bool watchdog = ks::httpdaemon::UnderWatchdog();
  for (unsigned i = 0; i < cSocketListen; ++i) {
    MultihomeDomain* d = &GetMultihomeDomains()[i];
    PRFileDesc* sd = nullptr;
    if (watchdog) {
      // Descriptors follow the order of the domains, so domain 2 takes descriptor 12. Parent and
      // server must therefore list the domains alike.
      sd = PR_ImportTCPSocket(static_cast<PRInt32>(10 + i));
      // The secured handle replaces the imported one, so the listen and close calls below act on
      // it.
      if (sd && d->secure) sd = ks::httpdaemon::SecureInheritedSocket(sd, d);
      if (sd && net_listen(sd, net_listenqsize) != 0) {
        PR_Close(sd);
        sd = nullptr;
      }
    } else {
      sd = net_create_listener(d->address, d->port);
    }
    d->socket = sd;
    vpSocketListen[i].socket = sd;
    // One socket that cannot be had fails the whole start-up. Text 35 names the address and text
    // 34 is for a domain without one, hence the different arguments.
    if (!sd) {
      const char* err = system_errmsg();
      if (d->address) {
        ks::httpdaemon::PrintText(35, d->port, d->address, err);
        ks::httpdaemon::LogText(DEGREE_FAILURE, 35, d->port, d->address, err);
      } else {
        ks::httpdaemon::PrintText(34, d->port, err);
        ks::httpdaemon::LogText(DEGREE_FAILURE, 34, d->port, err);
      }
      return 0;
    }
    // Zero or less leaves the system's own buffer size in place.
    if (nSocketSndBufSize > 0) {
      PRSocketOptionData opt;
      opt.option = PR_SockOpt_SendBufferSize;
      opt.value.send_buffer_size = static_cast<PRSize>(nSocketSndBufSize);
      PR_SetSocketOption(sd, &opt);
    }
    if (nSocketRcvBufSize > 0) {
      PRSocketOptionData opt;
      opt.option = PR_SockOpt_RecvBufferSize;
      opt.value.recv_buffer_size = static_cast<PRSize>(nSocketRcvBufSize);
      PR_SetSocketOption(sd, &opt);
    }
    if (d->secure) ks::httpdaemon::SecureListenSocket(d, settings);
    const char* scheme = d->secure ? "https" : "http";
    if (d->address) {
      // The reverse lookup serves only the start-up message; if it fails, the address is printed
      // as configured.
      std::string host = d->address;
      PRNetAddr na;
      if (PR_StringToNetAddr(d->address, &na) == PR_SUCCESS) {
        char buf[1024];
        PRHostEnt he;
        if (PR_GetHostByAddr(&na, buf, sizeof buf, &he) == PR_SUCCESS && he.h_name) host = he.h_name;
      }
      ks::httpdaemon::PrintText(20, scheme, host.c_str(), d->port, runas);
    } else {
      char* name = util_hostname();
      ks::httpdaemon::PrintText(21, scheme, name ? name : "unknown", d->port, runas);
      std::free(name);
    }
  }
  DaemonSession::InitializeKeptConnections();
  return 1;
}

// Unlike Terminate, this really closes the descriptors. With the count at 0, later loops over the
// sockets do nothing.
void DaemonProcessor::TerminateListenSockets() {
  for (unsigned i = 0; i < cSocketListen; ++i) {
    if (vpSocketListen[i].socket) {
      PR_Close(vpSocketListen[i].socket);
      vpSocketListen[i].socket = nullptr;
    }
  }
  cSocketListen = 0;
}

void DaemonProcessor::SetListenSocketsNonInheritable() {
  for (unsigned i = 0; i < cSocketListen; ++i) {
    if (vpSocketListen[i].socket) file_setinherit(vpSocketListen[i].socket, 0);
  }
}

// Tops the pool up to the minimum. With 48 wanted and 45 waiting, 3 threads are started and the
// counter goes to 48 at once; if one cannot be started it drops back to 47.
int DaemonProcessor::PostMinThreads(int index) {
  listenSocketState& pool = vpSocketListen[index];
  int min = static_cast<int>(cMinThreadsPerSocket);
  // A look without the lock spares the common case; the test is repeated under the lock before
  // anything is changed.
  if (pool.waiting.load() >= min) return 0;
  int add = 0;
  {
    ks::base::MutexLock g(socketListenLock);
    if (cTotalBusyThreads.load() < static_cast<int>(cMaxThreads) && pool.active.load() < pool.maximum &&
        pool.waiting.load() < min) {
      add = min - pool.waiting.load();
      // The new threads are counted as waiting before they exist, so a second caller arriving
      // meanwhile does not start the same ones again.
      pool.waiting.store(min);
    }
  }
  int failed = 0;
  // Threads are created outside the lock, which all pools share, so a slow creation does not hold
  // up the others' counters.
  for (int i = 0; i < add; ++i) {
    if (fTerminating.load() || !globalDaemonProcessor || !globalDaemonProcessor->NewAcceptSession(index)) ++failed;
  }
  if (failed > 0) {
    // Threads that could not be had do not wait.
    ks::base::MutexLock g(socketListenLock);
    pool.waiting -= failed;
  }
  return 0;
}

void DaemonProcessor::NotifySessionInProgressWaiter() {
  // Holding the lock while notifying means a waiter between its check and its wait cannot miss the
  // wake-up.
  ks::base::MutexLock g(sessionInProgressLock);
  sessionInProgressCvar.NotifyAll();
}

int DaemonProcessor::Terminate() {
  // Set before anything is woken, so that PostMinThreads starts no replacements for the threads
  // that leave.
  fTerminating.store(1);
  ereport(DEGREE_PROGRESS, "DaemonProcessor::Terminate set fTerminating flag");
  ereport(DEGREE_PROGRESS, "DaemonProcessor::Terminate calling TerminateListenSock");
  // Threads blocked in accept wake up and leave; the sockets themselves
  // stay open until the process ends, so no descriptor number is reused
  // under a waiting thread.
  for (unsigned i = 0; i < cSocketListen; ++i) {
    if (vpSocketListen[i].socket) PR_Shutdown(vpSocketListen[i].socket, PR_SHUTDOWN_BOTH);
  }
  ereport(DEGREE_PROGRESS, "DaemonProcessor::Terminated Listen Sockets");
  DaemonSession::KillOpenSessionSockets();
  DaemonSession::CloseKeptConnections();
  DaemonSession::WakeParkedSessions();
  ereport(DEGREE_PROGRESS, "DaemonProcessor::Terminated Open Session Sockets");
  NotifySessionInProgressWaiter();
  return 1;
}

// On success the caller owns the array, which comes from system_malloc. If that fails, 0 is
// returned and both outputs stay untouched. The counters are read one by one without the lock, so
// they may not agree with each other.
int DaemonProcessor::GetListenSocketInfo(int* count, listenSocketInfo** info) {
  int n = static_cast<int>(cSocketListen);
  // Room for at least one entry is requested, so having no sockets is not mistaken for a failed
  // allocation.
  auto* arr = static_cast<listenSocketInfo*>(system_malloc(sizeof(listenSocketInfo) * static_cast<size_t>(n > 0 ? n : 1)));
  if (!arr) return 0;
  MultihomeDomain* domains = GetMultihomeDomains();
  for (int i = 0; i < n; ++i) {
    arr[i].port = domains[i].port;
    arr[i].address = domains[i].address;
    arr[i].secure = domains[i].secure;
    arr[i].active = vpSocketListen[i].active.load();
    arr[i].waiting = vpSocketListen[i].waiting.load();
    arr[i].busy = vpSocketListen[i].busy.load();
    arr[i].idle = 0;
    arr[i].minimum = vpSocketListen[i].minimum;
    arr[i].maximum = vpSocketListen[i].maximum;
  }
  *count = n;
  *info = arr;
  return 1;
}

void DaemonProcessor::Run() {
  for (int i = static_cast<int>(cSocketListen) - 1; i >= 0; --i) PostMinThreads(i);
  ks::httpdaemon::WaitForTermination();
  int timeout = conf_getint("TerminateTimeout", 3);
  // A timeout of zero or less puts the deadline at now, and the loop below ends without waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
  // Looks again every 50 ms, about 60 times with the default 3 seconds, and leaves early once both
  // counters reach 0. Requests still running at the deadline are not waited for.
  while ((cTotalBusyThreads.load() > 0 || cAnswering.load() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  _daemon_exit();
}
