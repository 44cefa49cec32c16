// The daemon processor: listen sockets, per-socket pools of session
// threads, and the Unix process model around them.
//
// DaemonProcessor reads the thread and socket settings, opens one listen
// socket per listen domain, keeps every socket's pool of waiting session
// threads topped up to a minimum and below a maximum, and drains everything
// at termination. DaemonProcessorUX adds what running as a Unix daemon
// needs: the accept-mode probe, the account the server runs as (rights are
// dropped after the listen sockets are open), detaching, the pid file,
// signals, the core's service threads, and the final shutdown. A watchdog
// parent (environment variable WD_PIPE_FD) may own the listen sockets (handed
// down as descriptors 10, 11, ...) and the pid file.
//
// Settings (the core's conf_findGlobal, decimal): RqThrottle (512),
// RqThrottleMaxPerSocket (RqThrottle), RqThrottleMinPerSocket (48, at most
// RqThrottle shared among the sockets), IoProcessorAffinity, IoProcessor,
// Concurrency, RecycleThreshold (256), SndBufSize, RcvBufSize,
// TerminateTimeout (3).
#ifndef LIB_HTTPDAEMON_PROCESSOR_H
#define LIB_HTTPDAEMON_PROCESSOR_H

#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"

class DaemonSession;
struct PRFileDesc;
struct listenSocketInfo;
struct listenSocketState;

// A step of a request whose thread keeps its accept place while it runs
// (DaemonSession::Work): on its pool's list while it runs, oldest first.
// Read and written under the pool's accept_gate_lock.
struct placeStep {
  listenSocketState* pool = nullptr;            // whose place it keeps
  std::chrono::steady_clock::time_point since;  // when it began
  // 0 not running; 1 it keeps the place; 2 the standby took the place and
  // counted the thread busy (the thread learns it when the step ends or
  // first waits).
  int state = 0;
  placeStep* prev = nullptr;
  placeStep* next = nullptr;
};

// The pool of one listen socket. Counters change under socketListenLock and
// are read without it where a stale value only delays a decision.
struct listenSocketState {
  PRFileDesc* socket = nullptr;
  std::atomic<int> active{0};   // threads bound to the socket and not parked
  std::atomic<int> waiting{0};  // threads idle or in accept
  std::atomic<int> busy{0};     // threads serving a connection
  int minimum = 0;
  int maximum = 0;
  // The socket's kept connections (keep-alive) wait for their next request
  // here, without a thread of their own (see session.h): the poll set they
  // are in, the descriptor that wakes its waiters at termination, and how
  // many wait (changed under the keep-alive list's lock).
  int kept_poll = -1;
  int kept_wake = -1;
  std::atomic<int> kept{0};
  // What the accepting thread waits on: the listen socket and the poll set
  // above, so that one thread both accepts and takes the connections whose
  // request has arrived; a new connection waits in the poll set (a "first
  // request" one, closed after AcceptTimeout) until it sends something.
  int accept_poll = -1;
  // Accepts paused for want of descriptors (see DaemonSession::AcceptNew):
  // while accept_paused_set, the listen socket is in accept_poll without
  // events, and its clients wait in the listen queue (with the requests
  // they send meanwhile) until accept_resume_ms (steady clock,
  // milliseconds), when the timer accept_resume_timer (a timerfd in
  // accept_poll) wakes a waiting thread, or until a waiting thread finds
  // descriptors free again. accept_paused mirrors accept_paused_set for a
  // look without the lock.
  int accept_resume_timer = -1;
  ks::base::Mutex accept_pause_lock;
  bool accept_paused_set GUARDED_BY(accept_pause_lock) = false;
  int64_t accept_resume_ms GUARDED_BY(accept_pause_lock) = 0;
  std::atomic<bool> accept_paused{false};
  // With accepts serialised and the poll sets: the places for threads
  // waiting in accept_poll at once, one per processor the process may run
  // on. A thread keeps its place while it answers what it took without
  // waiting (no thread switch for each connection) and gives it up before
  // anything that may take time (DaemonSession::HandBack), or when it
  // leaves the accepting threads.
  ks::base::Mutex accept_gate_lock;
  ks::base::CondVar accept_gate_cv;
  int accept_places GUARDED_BY(accept_gate_lock) = 0;  // free places
  // Threads in accept_poll's wait now. A thread giving up its place wakes a
  // waiting one only when none is there: some thread must always watch
  // for connections, but while one does, the place is left for the next
  // thread to come, often the same one back from its request.
  std::atomic<int> accept_pollers{0};
  // Threads waiting for a place on accept_gate_cv.
  int gate_waiters GUARDED_BY(accept_gate_lock) = 0;
  // The steps whose threads keep their places (oldest first), and the
  // standby: one thread waiting for a place that also watches them, on a
  // condition of its own, until the oldest has run for
  // DaemonSession::kStandInAfter; it then takes that step's place.
  // standby_until is when it looks next.
  placeStep* steps_oldest GUARDED_BY(accept_gate_lock) = nullptr;
  placeStep* steps_newest GUARDED_BY(accept_gate_lock) = nullptr;
  DaemonSession* standby GUARDED_BY(accept_gate_lock) = nullptr;
  std::chrono::steady_clock::time_point standby_until GUARDED_BY(accept_gate_lock);
  ks::base::CondVar standby_cv;
};

class DaemonProcessor {
 public:
  DaemonProcessor();
  virtual ~DaemonProcessor() = default;
  virtual DaemonSession* NewAcceptSession(int index) = 0;

  // Class-wide start-up, before the processor object exists: 1 or 0.
  static int Initialize(daemon_s* settings);
  static DaemonProcessor* NewDaemonProcessor();

  // Serves until termination; ends the process.
  [[noreturn]] void Run();
  int Terminate();
  static void NotifySessionInProgressWaiter();
  static int PostMinThreads(int index);
  static int InitializeListenSockets(daemon_s* settings);
  static void TerminateListenSockets();
  static void SetListenSocketsNonInheritable();
  static int GetListenSocketInfo(int* count, listenSocketInfo** info);
  static int CountBits(uint32_t mask);
  // The minimum of waiting threads per socket, shared out so that all
  // sockets' minimums fit the thread limit (at least 1).
  static unsigned MinThreadsPerSocket(unsigned minimum, unsigned sockets, unsigned max_threads);
  // The process's, the I/O processor's and the default affinity masks and
  // the concurrency, from the process's mask and the settings
  // IoProcessorAffinity and IoProcessor.
  static void SetAffinity(uint32_t process, uint32_t io_affinity, int io_processor);

  // Thread and socket settings (Initialize).
  static void ReadThreadSettings();

  static listenSocketState* vpSocketListen;
  static unsigned cSocketListen;
  static ks::base::Mutex socketListenLock;
  // RqThrottle. Also read by the server core's thread that ends the waits
  // of clients behind (ThreadsShortBy), which outlives a stop of the
  // server in the process and so reads beside the next start.
  static std::atomic<unsigned> cMaxThreads;
  static unsigned cMaxThreadsPerSocket;
  static unsigned cMinThreadsPerSocket;
  static std::atomic<int> cTotalBusyThreads;
  // Threads answering a connection, busy or not yet (one answering at once
  // is not counted busy): the exit waits for them as for the busy ones.
  static std::atomic<int> cAnswering;
  static std::atomic<int> cSessionInProgress;
  static ks::base::Mutex sessionInProgressLock;
  static ks::base::CondVar sessionInProgressCvar;
  static ks::base::Mutex lockPostMinThreads;
  static std::atomic<int> fTerminating;
  static uint32_t mAffinityProcess;
  static uint32_t mAffinityProcessorIo;
  static uint32_t mAffinityDefault;
  static int iProcessorIo;
  static int cConcurrency;
  static int cRecycleThreshold;
  static int nSocketSndBufSize;
  static int nSocketRcvBufSize;
  static int single_accept;

 protected:
  uint32_t affinity_mask_;
};

class DaemonProcessorUX : public DaemonProcessor {
 public:
  // The process set-up: detach, pid file, signals, service threads.
  DaemonProcessorUX();
  DaemonSession* NewAcceptSession(int index) override;

  static int Initialize(daemon_s* settings);
  static int LateInitialize(daemon_s* settings);

  static int detach;
};

// Unix process steps, in the order the daemon takes them.
int _daemon_setup(daemon_s* settings);
// Whether threads of one listen socket cannot accept at once here: 0 they
// can, 1 they cannot (or the probe failed).
int _daemon_solaris_single_accept();
// The accept mode the daemon runs with (DaemonProcessor::single_accept),
// from the settings' mode (-1: none named) and the probe's answer above.
// Threads that cannot accept at once accept one at a time whatever the
// settings say. Otherwise the settings' mode holds, and without one accepts
// are one at a time too: a thread waits for connections in poll(2), which
// wakes every waiting thread for each one, and one waiter per listen socket
// serves several times faster.
int _daemon_accept_mode(int configured, int probe);
void _daemon_set_uid(uid_t euid, struct passwd* account);
void _daemon_detach();
void _daemon_log_pid(const char* path);
void _daemon_signal_exit(int signo);
[[noreturn]] void _daemon_exit();
[[noreturn]] void server_hard_exit(int status);

namespace ks::httpdaemon {
// The daemon's own texts (string database, library "httpdaemon", "en").
const char* Text(int number);
// Prints a numbered text with its arguments to standard error.
void PrintText(int number, ...);
// 1 once SIGTERM asked the daemon to stop.
int MainTerminating();
// Asks the daemon to stop, as SIGTERM does.
void RequestTermination();
// True when a watchdog parent started the server.
bool UnderWatchdog();
// Blocks until termination is asked for (SIGTERM or RequestTermination).
void WaitForTermination();
// A SIGTERM that arrived before the daemon's own handler (the start-up
// handler called net_accept_texit) ends the start-up here: "terminated,
// shutting down" in the error log and status 1, before any listen socket is
// opened or, called later, before detaching and the pid file. Otherwise
// returns.
void ExitIfTerminatedDuringStartUp();
// Writes the buffered logs and removes the pid file (once; also run at
// exit, whatever ends the process after the pid file was written).
void FinalCleanup();
}  // namespace ks::httpdaemon

#endif  // LIB_HTTPDAEMON_PROCESSOR_H
