#include "lib/httpdaemon/session.h"

#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/processor.h"
#include "platform/base/thread_annotations.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/crit.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/system.h"

int DaemonSession::sBuffer = 2048;
int DaemonSession::nbDataRaw = 2048 + 64;
PRIntervalTime DaemonSession::acceptTimeoutInterval = 0;
PRIntervalTime DaemonSession::keepAliveTimeoutInterval = 0;
int DaemonSession::idleThreadSeconds = 60;
KeepAliveList* DaemonSession::KAList = nullptr;
void (*DaemonSession::parkHook)() = nullptr;

namespace {

ks::base::Mutex g_list_lock;  // sessionListLock; also the sessions' list links
DaemonSession* g_free_head GUARDED_BY(g_list_lock) = nullptr;  // parked or thread-less sessions
DaemonSession* g_busy_head GUARDED_BY(g_list_lock) = nullptr;  // every other session, newest first
bool g_global_threads = false;             // KernelThreads
PRUint32 g_stack_size = 0;                 // StackSize
PRDescIdentity g_layer = PR_INVALID_IO_LAYER;
PRIOMethods g_layer_methods;

int Setting(const char* name, int dflt) {
  int v = conf_getint(name, dflt);
  return v;
}

// Accept errors that persist (no descriptors left, no memory) must not make
// the threads spin and flood the error log: each failing thread backs off,
// and the error is logged at most once every ten seconds with the number of
// repeats in between.
ks::base::Mutex g_accept_error_lock;
time_t g_accept_error_logged GUARDED_BY(g_accept_error_lock) = 0;
int g_accept_error_repeats GUARDED_BY(g_accept_error_lock) = 0;

void ReportAcceptError(PRErrorCode err) {
  int repeats;
  {
    ks::base::MutexLock g(g_accept_error_lock);
    time_t now = std::time(nullptr);
    if (g_accept_error_logged != 0 && now - g_accept_error_logged < 10) {
      ++g_accept_error_repeats;
      return;
    }
    repeats = g_accept_error_repeats;
    g_accept_error_repeats = 0;
    g_accept_error_logged = now;
  }
  if (repeats > 0) {
    ereport(DEGREE_FAILURE, "Error accepting connection (error code: %d (%s)); %d more since the last report", err,
            PR_ErrorToString(err, 0), repeats);
  } else {
    ereport(DEGREE_FAILURE, "Error accepting connection (error code: %d (%s))", err, PR_ErrorToString(err, 0));
  }
}

thread_local int t_accept_backoff_ms = 0;

// Session threads carry their state in their names (what ps and the /proc
// task list show): parked ones are not among the pool's active threads.
constexpr const char* kRunningName = "ks-session";
constexpr const char* kParkedName = "ks-parked";

void BackOffAfterAcceptError() {
  t_accept_backoff_ms = t_accept_backoff_ms == 0 ? 10 : std::min(t_accept_backoff_ms * 2, 1000);
  for (int slept = 0; slept < t_accept_backoff_ms && !DaemonProcessor::fTerminating.load(); slept += 10) {
    PR_Sleep(PR_MillisecondsToInterval(10));
  }
}

}  // namespace

namespace {

// The processors this process may run on (at least 1).
int ProcessorsToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace

namespace {

// How many of the oldest waiting connections the keep-alive list looks at
// when it must make room.
constexpr int kLookAt = 8;

// Whether the client has sent bytes that wait to be read (its next request,
// or part of it). A client that closed or reset its end has none.
bool InputWaiting(PRFileDesc* socket) {
  int fd = socket ? PR_FileDesc2NativeHandle(socket) : -1;
  if (fd < 0) return false;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

// --- Kept connections -----------------------------------------------------------
//
// The record of a connection that has been kept: its keep-alive item first
// (so that the item's address is the record's), the connection while it
// waits, and the number and generation that name it in poll reports. A
// record belongs to one connection from its first keep-alive to its close;
// records are reused, never freed, and all of this is read and changed
// under the keep-alive list's lock.
struct KeptConnection {
  KeepAliveList::keepAliveItem item;
  PRFileDesc* socket;
  PRNetAddr peer;
  int index;
  PRIntervalTime since;
  uint32_t slot;
  uint32_t generation;
  bool fired;       // a poll report came while it was not listed
  bool registered;  // in the poll set (once per connection; the owner's)
  bool room;        // holds room in the keep-alive list (MayKeep), until it is closed
  // Its first request has not been read yet: it waits among the new
  // connections (not the keep-alive list), since its accept, for at most
  // AcceptTimeout. Written by its owner while it is not listed.
  bool fresh;
  // It is being closed in stages (see CloseInStages): its answer is out,
  // its sending side shut, and it waits among the closing connections for
  // its client's close while its input is read off. began: when its close
  // began; drained: the input bytes read off since; unsent: the bytes of
  // the answer the kernel still held at the last look (since is when the
  // client last took some of them).
  bool closing;
  PRIntervalTime began;
  long drained;
  int unsent;
  KeptConnection* next_free;
};
static_assert(std::is_standard_layout_v<KeptConnection>);

namespace {

std::deque<KeptConnection>* g_kept GUARDED_BY(DaemonSession::KAList->lock()) = nullptr;  // made on first use, never freed
KeptConnection* g_kept_free GUARDED_BY(DaemonSession::KAList->lock()) = nullptr;
bool g_kept_ready = false;  // every listen socket has its poll set
// The accept places of each pool (the processors the process may run on).
// Read by the server core's thread as cMaxThreads is.
std::atomic<int> g_accept_places{1};

// The threads kept free for new work: a sixteenth of RqThrottle, at least
// the accept places. Threads run short when fewer are left (ThreadsShortBy):
// the waits of clients that make no progress are then ended. A thread
// given up takes a moment to end its request; with none free meanwhile,
// no new connection is taken, and a crowd of slow clients would be taken
// and given up one at a time.
int SpareThreads() {
  return std::max(g_accept_places.load(), static_cast<int>(DaemonProcessor::cMaxThreads.load() / 16));
}

// How many threads short of the spare ones the server is (0: none). Also
// the server core's count of client waits the server wants ended
// (client_wait_set_wanted): the waits of the clients furthest behind
// among those that make no progress are ended as they come to be so,
// whether or not a new request has come to take a thread meanwhile
// (before, a wait was ended only as another thread went busy: with every
// thread taken by clients too young to be judged, none went busy, and the
// crowd was given up only by the share rule, in bursts a second apart).
int ThreadsShortBy() {
  int short_by = DaemonProcessor::cTotalBusyThreads.load() + SpareThreads() -
                 static_cast<int>(DaemonProcessor::cMaxThreads);
  return short_by > 0 ? short_by : 0;
}
// New connections that have sent nothing yet, oldest first. Each costs a
// descriptor and a record, no thread. They may be as many as the
// descriptors allow: when fewer than the reserve are free, a connection
// that costs nothing to lose is closed before the next accept (ShedOne),
// the oldest of these whatever its age. (The kernel hands a connection
// over only once its first bytes have come, or after a second without:
// see InitializeKeptConnections.) Under KAList's lock.
KeepAliveList* g_fresh = nullptr;
// Connections being closed in stages (CloseInStages), oldest first. Each
// costs a descriptor and a record, no thread, for LingerTimeout after its
// client last took part of its answer, at most ClientTimeout from the start
// of its close, or until its client closes or has sent kLingerMaxBytes.
// Under KAList's lock.
KeepAliveList* g_closing = nullptr;
PRIntervalTime g_linger_interval = 0;  // LingerTimeout
PRIntervalTime g_linger_most = 0;      // the longest a close in stages lasts
// Input read off a connection closing in stages before it is closed all
// the same (a client that sends on and on is not waited for).
constexpr long kLingerMaxBytes = 256 * 1024;
// The session answering a request on this thread (DaemonSession::Respond),
// for the core's question whether its response keeps the connection.
thread_local DaemonSession* t_answering = nullptr;

// --- Descriptors ---------------------------------------------------------------------
//
// The process's limit (RLIMIT_NOFILE at start; kNoLimit: none), the reserve
// kept free for the requests' own work, the client connections open now
// (accepted through the session layer and not closed yet: answered, kept,
// new or closing in stages), and the process's other descriptors (files,
// pipes, directory connections, logs, poll sets) as last counted.
constexpr long kNoLimit = std::numeric_limits<int>::max();
long g_fd_limit = kNoLimit;
long g_fd_reserve = 0;
// The most connections kept for their next request (rooms in the keep-alive
// list) that the descriptors allow: half of those the client connections
// may use (the limit less the reserve and the process's own at start), so
// that new connections, answered ones and those closing in stages have the
// other half. Below MaxKeepAliveConnections only under a small limit (103
// at 256 descriptors, 439 at 1,024).
long g_keep_rooms = kNoLimit;
std::atomic<long> g_client_fds{0};
std::atomic<long> g_other_fds{0};
// New connections accepted since the other descriptors were last counted,
// and in the interval before. Each may have opened one of its own for its
// request by now (the file it asked for, a program's pipes) that the last
// count has not seen (one accepted just before a count opens its file just
// after): until two counts have passed, the decision to accept another
// takes each to hold two, so that a burst of clients whose answers each
// hold a file (a crowd asking for a large file and never reading it)
// cannot take the reserve between counts.
std::atomic<long> g_accepted_uncounted{0};
std::atomic<long> g_accepted_lately{0};
std::atomic<int64_t> g_fd_counted_ms{std::numeric_limits<int64_t>::min() / 2};  // steady clock
ks::base::Mutex g_fd_count_lock;  // one count at a time

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's open descriptors (/proc/self/fd, less the one reading it);
// the limit when none is left to read them with; -1 when they cannot be
// counted.
long CountOpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return errno == EMFILE || errno == ENFILE ? g_fd_limit : -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;
}

// Counts the other descriptors again.
void RecountDescriptors() {
  g_accepted_lately.store(g_accepted_uncounted.exchange(0));
  long clients = g_client_fds.load();
  long open = CountOpenDescriptors();
  if (open >= 0) g_other_fds.store(std::max(0L, open - clients));
  g_fd_counted_ms.store(SteadyMillis());
}

// The descriptors free now: the limit less the client connections and the
// others; for a new connection, less one more for each connection accepted
// since the count before the last (g_accepted_uncounted). The others are counted
// again when the last count is a second old, or 20 ms old while fewer than
// twice the reserve seem free to a new connection: a decision to close a
// connection for want of descriptors rests on a fresh count (the requests'
// own files, pipes and directory connections come and go).
long FreeDescriptors(bool for_new_connection = false) {
  if (g_fd_limit >= kNoLimit) return kNoLimit;
  long free = g_fd_limit - g_other_fds.load() - g_client_fds.load();
  long unseen = g_accepted_uncounted.load() + g_accepted_lately.load();
  int64_t due = free - unseen < 2 * g_fd_reserve ? 20 : 1000;
  if (SteadyMillis() - g_fd_counted_ms.load() >= due && g_fd_count_lock.TryLock()) {
    if (SteadyMillis() - g_fd_counted_ms.load() >= due) RecountDescriptors();
    g_fd_count_lock.Unlock();
    free = g_fd_limit - g_other_fds.load() - g_client_fds.load();
    unseen = g_accepted_uncounted.load() + g_accepted_lately.load();
  }
  return for_new_connection ? free - unseen : free;
}

// What is done for want of descriptors is logged once per burst: a line
// when it begins (and one the first time each other kind of connection is
// closed in it), one with the counts once ten seconds passed without.
constexpr int kShedBurstQuietSeconds = 10;
enum ShedKind {
  kShedClosing,
  kShedSilent,
  kShedIdle,
  kShedStalled,
  kShedSlow,
  kShedRefused,
  kShedPaused,
  kShedOpenFailed,
  kShedKinds
};
ks::base::Mutex g_shed_lock;
time_t g_shed_last GUARDED_BY(g_shed_lock) = 0;  // the last measure of the burst (0: none going on)
// Per kind, in the burst: the connections closed (closing in stages with
// their answer delivered, new ones that had sent nothing, kept ones idle
// between requests, closing ones whose client takes nothing, waits on
// clients that barely move), the answers
// that ended their connection instead of keeping it, the pauses of accepts
// (new clients left in the listen queue), or the fast path's files that
// could not be opened.
long g_shed_count[kShedKinds] GUARDED_BY(g_shed_lock) = {};

const char* ShedWhat(ShedKind kind) {
  switch (kind) {
    case kShedClosing:
      return "closing the oldest connections waiting for their client's close after their answer";
    case kShedSilent:
      return "closing the oldest connections that have sent no request";
    case kShedIdle:
      return "closing the oldest kept connections idle between requests";
    case kShedStalled:
      return "closing the oldest connections whose client takes nothing of its answer";
    case kShedSlow:
      return "ending the waits of the clients furthest behind the least rate (heads, bodies or answers that barely "
             "move)";
    case kShedRefused:
      return "answers end their connections instead of keeping them";
    case kShedPaused:
      return "new clients wait in the listen queue until a connection ends";
    default:
      return "files to send cannot be opened (Too many open files)";
  }
}

void NoteShed(ShedKind kind) {
  bool going_on;
  {
    ks::base::MutexLock g(g_shed_lock);
    going_on = g_shed_last != 0;
    bool first_of_kind = g_shed_count[kind]++ == 0;
    g_shed_last = std::time(nullptr);
    if (!first_of_kind) return;
  }
  long free = g_fd_limit - g_other_fds.load() - g_client_fds.load();
  ereport(DEGREE_RESOURCE, "descriptors %s (%ld of %ld free, %ld kept for the requests' own work): %s",
          going_on ? "still short" : "run short", free, g_fd_limit, g_fd_reserve, ShedWhat(kind));
}

// Threads ran short as a request took one (DaemonSession::CountBusy):
// logged once per ten seconds at most, with the number of such requests
// since the last line.
ks::base::Mutex g_thread_shed_lock;
time_t g_thread_shed_logged GUARDED_BY(g_thread_shed_lock) = 0;
long g_thread_shed_count GUARDED_BY(g_thread_shed_lock) = 0;

void NoteShedThreads() {
  long count;
  {
    ks::base::MutexLock g(g_thread_shed_lock);
    ++g_thread_shed_count;
    time_t now = std::time(nullptr);
    if (now - g_thread_shed_logged < kShedBurstQuietSeconds) return;
    g_thread_shed_logged = now;
    count = g_thread_shed_count;
    g_thread_shed_count = 0;
  }
  ereport(DEGREE_RESOURCE,
          "threads run short (%d busy of %u): ending the waits of the clients furthest behind among those that make "
          "no progress (%ld requests found threads short since the last such line)",
          DaemonProcessor::cTotalBusyThreads.load(), DaemonProcessor::cMaxThreads.load(), count);
}

// The end of a burst (looked at with the time-outs).
void EndShedBurst() {
  long count[kShedKinds];
  {
    ks::base::MutexLock g(g_shed_lock);
    if (g_shed_last == 0 || std::time(nullptr) - g_shed_last < kShedBurstQuietSeconds) return;
    std::copy(std::begin(g_shed_count), std::end(g_shed_count), count);
    g_shed_last = 0;
    std::fill(std::begin(g_shed_count), std::end(g_shed_count), 0);
  }
  ereport(DEGREE_RESOURCE,
          "descriptors were short: %ld connections waiting for their client's close after their answer, %ld that "
          "had sent no request, %ld kept ones idle between requests and %ld whose client took nothing of its "
          "answer were closed to make room, %ld waits on clients that barely moved were ended, %ld answers ended "
          "their connections instead of keeping them, accepts paused %ld times for new clients to wait in the "
          "listen queue, and %ld files to send could not be opened",
          count[kShedClosing], count[kShedSilent], count[kShedIdle], count[kShedStalled], count[kShedSlow],
          count[kShedRefused], count[kShedPaused], count[kShedOpenFailed]);
}

constexpr uint64_t kWakeReport = ~0ULL;
// In a listen socket's accept poll: the listen socket, its kept poll set.
constexpr uint64_t kListenReport = 1;
constexpr uint64_t kKeptReport = 2;
// ... and the timer that ends a pause of accepts (PauseAccepts).
constexpr uint64_t kResumeReport = 3;
// The longest the accepting thread waits without looking for connections
// whose time is up.
constexpr int kExpiryLookMs = 1000;

KeptConnection* NewKept() REQUIRES(DaemonSession::KAList->lock()) {
  if (KeptConnection* k = g_kept_free) {
    g_kept_free = k->next_free;
    uint32_t slot = k->slot;
    uint32_t generation = k->generation + 1;  // reports about its last connection no longer match
    *k = KeptConnection{};
    k->slot = slot;
    k->generation = generation;
    return k;
  }
  if (!g_kept) g_kept = new std::deque<KeptConnection>;
  KeptConnection& k = g_kept->emplace_back();
  k = KeptConnection{};
  k.slot = static_cast<uint32_t>(g_kept->size() - 1);
  k.generation = 1;
  return &k;
}

void FreeKept(KeptConnection* k) REQUIRES(DaemonSession::KAList->lock()) {
  if (k->room) DaemonSession::KAList->ReturnRoom();
  k->room = false;
  k->socket = nullptr;
  k->item = KeepAliveList::keepAliveItem{};
  k->fired = false;
  k->registered = false;
  k->fresh = false;
  k->closing = false;
  k->drained = 0;
  k->unsent = 0;
  k->next_free = g_kept_free;
  g_kept_free = k;
}

KeptConnection* KeptOf(KeepAliveList::keepAliveItem* item) { return reinterpret_cast<KeptConnection*>(item); }

uint64_t ReportOf(const KeptConnection* k) { return (static_cast<uint64_t>(k->slot) << 32) | k->generation; }

// The list a record waits in.
KeepAliveList* ListOf(const KeptConnection* k) {
  return k->closing ? g_closing : k->fresh ? g_fresh : DaemonSession::KAList;
}

// How long a connection may wait in a list: kept ones KeepAliveTimeout, new
// ones AcceptTimeout (from their accept), closing ones LingerTimeout (from
// when their client last took part of the answer).
PRIntervalTime WaitLimitOf(const KeepAliveList* list) {
  if (list == g_fresh) return DaemonSession::acceptTimeoutInterval;
  if (list == g_closing) return g_linger_interval;
  return DaemonSession::keepAliveTimeoutInterval;
}

// The bytes of its answer the kernel still holds for a connection (sent
// and not acknowledged, or not sent yet).
int UnsentBytes(PRFileDesc* socket) {
  int fd = socket ? PR_FileDesc2NativeHandle(socket) : -1;
  int n = 0;
  if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &n) != 0) return 0;
  return n;
}

// Whether a connection's client has stopped taking its answer: its receive
// window has stayed shut while the kernel probed it twice (three
// retransmission time-outs, at least 0.6 s). The kernel alone may take a
// little more of the answer for a client that never reads (it packs its
// receive buffer, within the first tens of milliseconds): that is no
// progress of the client's.
bool ClientStoppedTaking(PRFileDesc* socket) {
  int fd = socket ? PR_FileDesc2NativeHandle(socket) : -1;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_backoff >= 2;
}

// Reads off, without waiting, what the client of a connection closing in
// stages has sent: true when the close may end now (the client closed or
// reset its end, or has sent more than kLingerMaxBytes in all), false when
// it is still to wait for the client.
bool ReadOffInput(int fd, long* drained) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      *drained += n;
      if (*drained > kLingerMaxBytes) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Unlinks a listed record and returns its socket.
PRFileDesc* Unlist(KeptConnection* k) REQUIRES(DaemonSession::KAList->lock()) {
  ListOf(k)->RemoveKeepAliveItem(&k->item, 0);
  --DaemonProcessor::vpSocketListen[k->index].kept;
  return k->socket;
}

// Takes a listed connection off the list to close it (its flush, its
// time-out, the termination): its socket; the record is released.
PRFileDesc* TakeToClose(KeptConnection* k) REQUIRES(DaemonSession::KAList->lock()) {
  PRFileDesc* socket = Unlist(k);
  FreeKept(k);
  return socket;
}

// Closes the kept connections that have waited KeepAliveTimeout and the new
// ones that have sent nothing for AcceptTimeout.
void ExpireKeptConnections() {
  PRFileDesc* expired[64];
  for (;;) {
    int n = 0;
    {
      ks::core::BriefLock<ks::base::Mutex> g(DaemonSession::KAList->lock());
      PRIntervalTime now = PR_IntervalNow();
      for (KeepAliveList* list : {DaemonSession::KAList, g_fresh, g_closing}) {
        PRIntervalTime limit = WaitLimitOf(list);
        while (list && n < 64) {
          KeepAliveList::keepAliveItem* oldest = list->Oldest();
          if (!oldest) break;
          KeptConnection* k = KeptOf(oldest);
          if (static_cast<PRIntervalTime>(now - k->since) < limit) break;
          if (k->closing) {
            // A client still taking its answer is waited for, from now on,
            // as long again (at most g_linger_most from the start).
            int unsent = UnsentBytes(k->socket);
            if (unsent > 0 && unsent < k->unsent && !ClientStoppedTaking(k->socket) &&
                static_cast<PRIntervalTime>(now - k->began) < g_linger_most) {
              k->unsent = unsent;
              k->since = now;
              list->RemoveKeepAliveItem(&k->item, 0);
              list->AddDetachedItem(&k->item);  // the newest now
              continue;
            }
          }
          expired[n++] = TakeToClose(k);
        }
      }
    }
    for (int i = 0; i < n; ++i) PR_Close(expired[i]);
    if (n < 64) break;
  }
  EndShedBurst();
}

// A connection closing in stages whose client has taken nothing of its
// answer for this long since the close began (or since it last took some),
// or has stopped taking it (ClientStoppedTaking), takes nothing: when
// descriptors run short it may be closed before its time. A client that
// reads takes some of what the kernel holds within a round trip.
constexpr PRUint32 kStalledAfterMs = 250;

// Closes a connection, or ends a client's wait, to free a descriptor (or
// a thread), the cheapest first, whatever its age: the oldest closing in
// stages whose answer is all with the client (the kernel holds none of
// it), else the oldest new one that has sent nothing, else the oldest kept
// one that has waited IdleAfter for its next request, else the oldest
// closing one whose client takes nothing of its answer (kStalledAfterMs),
// else the wait of the client furthest behind among those a quarter second
// behind ClientMinRate or that have taken nothing of their answer for as
// long (a head, body or answer that barely moves; its thread closes the
// connection, client_wait_end_stalled). Never a
// connection whose bytes have come or whose client keeps the rate, nor one
// whose client is between two requests or still taking its answer; only
// the oldest few of each list are looked at. What a closing one has sent
// is read off before its close, so that the close is no reset. What was
// done, or -1 when nothing could be.
int ShedOne() {
  PRFileDesc* socket = nullptr;
  ShedKind kind = kShedClosing;
  {
    ks::core::BriefLock<ks::base::Mutex> g(DaemonSession::KAList->lock());
    const PRIntervalTime now = PR_IntervalNow();
    // The oldest of a list that the rule takes, among the first few.
    auto first = [&](KeepAliveList* list, auto takes) -> KeptConnection* {
      int looked = 0;
      for (KeepAliveList::keepAliveItem* item = list ? list->Oldest() : nullptr; item && looked < kLookAt;
           item = item->next, ++looked) {
        KeptConnection* k = KeptOf(item);
        if (takes(k)) return k;
      }
      return nullptr;
    };
    KeptConnection* victim = first(g_closing, [](KeptConnection* k) { return UnsentBytes(k->socket) == 0; });
    if (!victim) {
      kind = kShedSilent;
      victim = first(g_fresh, [](KeptConnection* k) { return !InputWaiting(k->socket); });
    }
    if (!victim && g_kept_ready) {
      kind = kShedIdle;
      const PRIntervalTime idle_after = DaemonSession::IdleAfter();
      victim = first(DaemonSession::KAList, [&](KeptConnection* k) {
        return static_cast<PRIntervalTime>(now - k->since) >= idle_after && !InputWaiting(k->socket);
      });
    }
    if (!victim) {
      kind = kShedStalled;
      const PRIntervalTime stalled_after = PR_MillisecondsToInterval(kStalledAfterMs);
      victim = first(g_closing, [&](KeptConnection* k) {
        return static_cast<PRIntervalTime>(now - k->since) >= stalled_after &&
               (UnsentBytes(k->socket) >= k->unsent || ClientStoppedTaking(k->socket));
      });
    }
    if (victim) {
      if (victim->closing) {
        int fd = PR_FileDesc2NativeHandle(victim->socket);
        if (fd >= 0) ReadOffInput(fd, &victim->drained);
      }
      socket = TakeToClose(victim);
    }
  }
  if (socket) {
    PR_Close(socket);
  } else if (ks::core::client_wait_end_stalled()) {
    kind = kShedSlow;
  } else {
    return -1;
  }
  NoteShed(kind);
  return kind;
}

// Before a new connection takes a descriptor: when fewer than the reserve
// are free, one that costs nothing to lose is closed (ShedOne). Whether
// the descriptors are not short, or one was closed. A client's wait that
// was ended frees its descriptor only once its thread has closed the
// connection: the new one takes its descriptor meanwhile only while half
// the reserve is free (else a fast crowd would take the whole reserve
// ahead of the threads that free them).
bool RoomForAConnection() {
  if (FreeDescriptors(/*for_new_connection=*/true) >= g_fd_reserve) return true;
  int kind = ShedOne();
  return kind >= 0 && (kind != kShedSlow || FreeDescriptors() >= g_fd_reserve / 2);
}

// How long an open that found no descriptor left waits for a connection
// that costs nothing to lose, when there is none yet: a client that stops
// is known as one a quarter second later (client_wait_end_stalled), and a
// program's pipes or a file that fail fail the request.
constexpr int kReliefWaitMs = 300;

// For the server core's opens that found no descriptor left
// (system_set_descriptor_relief): a connection that costs nothing to lose
// is closed, on a fresh count of the descriptors, and when there is none,
// the open waits up to kReliefWaitMs for one. When a client's wait was
// ended instead, its thread closes the connection (and the file it sent):
// the open is tried again once that is done, or after a tenth of a second.
bool ReliefForOpen() {
  if (g_fd_limit >= kNoLimit) return false;
  const int64_t give_up = SteadyMillis() + kReliefWaitMs;
  for (;;) {
    g_fd_counted_ms.store(std::numeric_limits<int64_t>::min() / 2);
    const long clients = g_client_fds.load();
    int kind = ShedOne();
    if (kind == kShedSlow) {
      for (int waited = 0; waited < 100 && g_client_fds.load() >= clients; waited += 5) {
        PR_Sleep(PR_MillisecondsToInterval(5));
      }
    }
    if (kind >= 0) return true;
    if (SteadyMillis() >= give_up || DaemonProcessor::fTerminating.load()) return false;
    PR_Sleep(PR_MillisecondsToInterval(20));
  }
}

// How long accepts pause when descriptors are short and no connection may
// be closed (AcceptNew); a waiting thread ends the pause sooner when it
// finds descriptors free again, a sixteenth of the reserve beyond it: the
// accepts after the pause then take several connections before the next
// look for one to close (which looks at a few connections of each kind,
// with a system call for each, under the keep-alive list's lock), not one.
constexpr int kAcceptPauseMs = 10;
long ResumeAbove() { return g_fd_reserve + std::max(1L, g_fd_reserve / 16); }

// Sets the pool's resume timer to report in ms milliseconds (0: never).
void ArmResumeTimer(listenSocketState& pool, int ms) REQUIRES(pool.accept_pause_lock) {
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  ::timerfd_settime(pool.accept_resume_timer, 0, &when, nullptr);
}

// Takes the listen socket's reports out of its accept poll for
// kAcceptPauseMs (again, when paused already); the resume timer's report
// wakes a waiting thread then, whichever it is.
void PauseAccepts(listenSocketState& pool) {
  {
    ks::base::MutexLock g(pool.accept_pause_lock);
    pool.accept_resume_ms = SteadyMillis() + kAcceptPauseMs;
    ArmResumeTimer(pool, kAcceptPauseMs);
    if (pool.accept_paused_set) return;
    epoll_event ev{};  // no events: the listen socket is not reported
    ev.data.u64 = kListenReport;
    if (::epoll_ctl(pool.accept_poll, EPOLL_CTL_MOD, PR_FileDesc2NativeHandle(pool.socket), &ev) != 0) return;
    pool.accept_paused_set = true;
    pool.accept_paused.store(true);
  }
  NoteShed(kShedPaused);
}

// Ends a pause of accepts that is over, or that is no longer needed
// (descriptors are free again). Looked at by every waiting thread before
// it waits.
void ResumeAccepts(listenSocketState& pool) {
  if (!pool.accept_paused.load()) return;
  const bool free_again = FreeDescriptors(/*for_new_connection=*/true) >= ResumeAbove();
  ks::base::MutexLock g(pool.accept_pause_lock);
  if (!pool.accept_paused_set || (pool.accept_resume_ms > SteadyMillis() && !free_again)) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenReport;
  if (::epoll_ctl(pool.accept_poll, EPOLL_CTL_MOD, PR_FileDesc2NativeHandle(pool.socket), &ev) != 0) {
    ereport(DEGREE_FAILURE, "cannot watch the listen socket again (%s)", system_errmsg());
    pool.accept_resume_ms = SteadyMillis() + kAcceptPauseMs;  // tried again then
    ArmResumeTimer(pool, kAcceptPauseMs);
    return;
  }
  ArmResumeTimer(pool, 0);
  pool.accept_paused_set = false;
  pool.accept_paused.store(false);
}

// Lists a connection closing in stages (not listed, its record filled) among
// the closing ones of its listen socket and (re)arms its poll report: a
// report comes at once when input is there already, and with every arrival
// of input (or the client's close) after that. False when it cannot be
// waited for (the termination has come, or the poll set refused it): the
// caller closes it.
bool ListClosing(KeptConnection* k) REQUIRES(DaemonSession::KAList->lock()) {
  if (DaemonProcessor::fTerminating.load()) return false;  // the termination's sweep may be over
  listenSocketState& pool = DaemonProcessor::vpSocketListen[k->index];
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = ReportOf(k);
  int fd = PR_FileDesc2NativeHandle(k->socket);
  k->fired = false;
  k->item.socket = k->socket;
  ++pool.kept;
  g_closing->AddDetachedItem(&k->item);
  // After the listing, under the lock: a report taken meanwhile finds it
  // listed.
  if (::epoll_ctl(pool.kept_poll, k->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    Unlist(k);
    return false;
  }
  k->registered = true;
  return true;
}

// A connection closing in stages that was reported (taken off its list):
// its input is read off; it is closed when its client has closed its end,
// sent too much or waited its time, else it waits again.
void ContinueClosing(KeptConnection* k) {
  int fd = PR_FileDesc2NativeHandle(k->socket);
  bool ended = fd < 0 || ReadOffInput(fd, &k->drained);
  PRFileDesc* close_now = nullptr;
  {
    ks::core::BriefLock<ks::base::Mutex> g(DaemonSession::KAList->lock());
    // Back at the end of the list with the time it had: one whose time is
    // up is not waited for again.
    if (!ended && static_cast<PRIntervalTime>(PR_IntervalNow() - k->since) >= g_linger_interval) ended = true;
    if (ended || !ListClosing(k)) {
      close_now = k->socket;
      FreeKept(k);
    }
  }
  if (close_now) PR_Close(close_now);
}

// Milliseconds until the first waiting connection's time is up (0 when it
// is up now), or -1 when none waits.
int MillisUntilFirstExpiry() REQUIRES(DaemonSession::KAList->lock()) {
  int best = -1;
  PRIntervalTime now = PR_IntervalNow();
  for (KeepAliveList* list : {DaemonSession::KAList, g_fresh, g_closing}) {
    KeepAliveList::keepAliveItem* oldest = list ? list->Oldest() : nullptr;
    if (!oldest) continue;
    PRIntervalTime limit = WaitLimitOf(list);
    PRIntervalTime waited = now - KeptOf(oldest)->since;
    PRIntervalTime left = waited < limit ? limit - waited : 0;
    int ms = left == 0 ? 0 : static_cast<int>(PR_IntervalToMilliseconds(left)) + 1;
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace

// The close of a client connection's session layer: the session forgets the
// socket (under its socket lock) before the descriptor is closed.
PRStatus SessionSocketClose(PRFileDesc* fd) {
  auto* s = reinterpret_cast<DaemonSession*>(fd->secret);
  if (s) {
    ks::base::MutexLock g(s->sock_lock_);
    if (s->client_socket_ == fd) s->client_socket_ = nullptr;
  }
  fd->secret = nullptr;
  g_client_fds.fetch_sub(1);
  return PR_GetDefaultIOMethods()->close(fd);
}

// --- The keep-alive list -----------------------------------------------------------

KeepAliveList::keepAliveItem* KeepAliveList::Append(keepAliveItem* item) {
  item->state = 1;
  item->next = nullptr;
  item->prev = newest_;
  if (newest_) newest_->next = item;
  newest_ = item;
  if (!oldest_) oldest_ = item;
  ++count_;
  if (count_ < max_) return nullptr;
  keepAliveItem* old = oldest_;
  if (spare_busy_) {
    // A connection whose next request has come is answered, not closed:
    // the oldest without one goes, and none while each of the oldest few
    // has one (their requests are taken at once, and the list is back
    // within its maximum).
    for (int looked = 0; old && InputWaiting(old->socket); old = old->next) {
      if (++looked == kLookAt) return nullptr;
    }
    if (!old) return nullptr;
  }
  if (old->prev) old->prev->next = old->next;
  else oldest_ = old->next;
  if (old->next) old->next->prev = old->prev;
  else newest_ = old->prev;
  old->next = old->prev = nullptr;
  --count_;
  ++flushes_;
  old->state = -1;
  return old;
}

bool KeepAliveList::TakeRoom(bool over) {
  if (!over && rooms_ + 1 >= max_) return false;
  ++rooms_;
  return true;
}

void KeepAliveList::AddKeepAliveItem(keepAliveItem* item) {
  ks::base::MutexLock g(lock_);
  keepAliveItem* old = Append(item);
  // The waiting thread still owns the connection: end its wait, and let it
  // close the socket. The item is still in that thread's frame, since the
  // thread takes this lock before it leaves the wait.
  if (old && old->socket) PR_Shutdown(old->socket, PR_SHUTDOWN_BOTH);
}

KeepAliveList::keepAliveItem* KeepAliveList::AddDetachedItem(keepAliveItem* item) { return Append(item); }

void KeepAliveList::RemoveKeepAliveItem(keepAliveItem* item, int count_hit) {
  if (item->state == 1) {
    if (item->prev) item->prev->next = item->next;
    else oldest_ = item->next;
    if (item->next) item->next->prev = item->prev;
    else newest_ = item->prev;
    item->next = item->prev = nullptr;
    item->state = 0;
    --count_;
  }
  if (count_hit) hits_.fetch_add(1, std::memory_order_relaxed);
}

void KeepAliveList::DelKeepAliveItem(keepAliveItem* item, int count_hit) {
  ks::base::MutexLock g(lock_);
  RemoveKeepAliveItem(item, count_hit);
}

int KeepAliveList::GetKeepAliveInfo(keepAliveInfo* info) {
  if (!info) return 0;
  ks::base::MutexLock g(lock_);
  info->count = count_;
  info->maximum = max_;
  info->hits = hits_.load(std::memory_order_relaxed);
  info->flushes = flushes_;
  return 1;
}

// --- Sessions ----------------------------------------------------------------------

DaemonSession::DaemonSession() = default;
DaemonSession::~DaemonSession() { std::free(data_); }

int DaemonSession::Initialize() {
  sBuffer = Setting("HeaderBufferSize", 2048);
  if (sBuffer <= 0) sBuffer = 2048;
  nbDataRaw = sBuffer + 64;
  g_global_threads = Setting("KernelThreads", 0) != 0;
  if (g_layer == PR_INVALID_IO_LAYER) {
    g_layer = PR_GetUniqueIdentity("ks-daemon-session");
    if (g_layer == PR_INVALID_IO_LAYER) {
      ereport(DEGREE_FAILURE, "Unable to create sessionListLock");
      return 0;
    }
    g_layer_methods = *PR_GetDefaultIOMethods();
    g_layer_methods.close = SessionSocketClose;
  }
  int accept = Setting("AcceptTimeout", 30);
  if (accept <= 0) accept = 30;
  int keep = Setting("KeepAliveTimeout", 30);
  if (keep <= 0) keep = 30;
  ereport(DEGREE_PROGRESS, "KeepAliveTimeout set to %ds", keep);
  acceptTimeoutInterval = PR_SecondsToInterval(static_cast<PRUint32>(accept));
  keepAliveTimeoutInterval = PR_SecondsToInterval(static_cast<PRUint32>(keep));
  idleThreadSeconds = Setting("IdleThreadTimeout", 60);
  if (idleThreadSeconds <= 0) idleThreadSeconds = 60;
  int stack = Setting("StackSize", 0);
  g_stack_size = stack > 0 ? static_cast<PRUint32>(stack) : 0;
  int max_keep = Setting("MaxKeepAliveConnections", 200);
  delete KAList;
  KAList = new KeepAliveList(max_keep);
  http_set_keep_judge(&DaemonSession::JudgeForCore);
  net_set_staged_close(&DaemonSession::StagedCloseForCore);
  int linger = Setting("LingerTimeout", 2);
  if (linger <= 0) linger = 2;
  int client_timeout = Setting("ClientTimeout", 30);
  if (client_timeout <= 0) client_timeout = 30;
  g_linger_interval = PR_SecondsToInterval(static_cast<PRUint32>(linger));
  g_linger_most = PR_SecondsToInterval(static_cast<PRUint32>(std::max(linger, client_timeout)));
  // Neither list makes room by itself (see ShedOne).
  delete g_fresh;
  g_fresh = new KeepAliveList(std::numeric_limits<int>::max(), /*spare_busy=*/false);
  delete g_closing;
  g_closing = new KeepAliveList(std::numeric_limits<int>::max(), /*spare_busy=*/false);
  rlimit files{};
  g_fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                       files.rlim_cur < static_cast<rlim_t>(kNoLimit)
                   ? static_cast<long>(files.rlim_cur)
                   : kNoLimit;
  g_fd_reserve = ks::httpdaemon::DescriptorReserve(g_fd_limit);
  if (g_fd_limit < kNoLimit) {
    ereport(DEGREE_PROGRESS,
            "%ld descriptors, %ld kept for the requests' own work: new connections wait for their first request "
            "while more are free",
            g_fd_limit, g_fd_reserve);
  }
  ereport(DEGREE_PROGRESS, "MaxKeepAliveConnections set to %d", max_keep);
  return 1;
}

long ks::httpdaemon::DescriptorReserve(long descriptor_limit) {
  if (descriptor_limit >= kNoLimit) return 0;
  return std::clamp(descriptor_limit / 8, 32L, 1024L);
}

const MultihomeDomain* DaemonSession::domain() const { return &GetMultihomeDomains()[index_]; }

void DaemonSession::Bind(int index, DaemonProcessor* processor) {
  request_.set_processor(processor);
  processor_ = processor;
  keep_alive_ = 0;
  index_ = index;
}

DaemonSession* DaemonSession::MoveToSessionBusyList() {
  ks::base::MutexLock g(g_list_lock);
  DaemonSession* s = g_free_head;
  if (!s) return nullptr;
  g_free_head = s->free_next_;
  s->free_next_ = nullptr;
  s->busy_prev_ = nullptr;
  s->busy_next_ = g_busy_head;
  if (g_busy_head) g_busy_head->busy_prev_ = s;
  g_busy_head = s;
  s->on_busy_list_ = true;
  return s;
}

void DaemonSession::MoveToSessionFreeList(DaemonSession* s) {
  ks::base::MutexLock g(g_list_lock);
  if (!s->on_busy_list_) return;
  if (s->busy_prev_) s->busy_prev_->busy_next_ = s->busy_next_;
  else g_busy_head = s->busy_next_;
  if (s->busy_next_) s->busy_next_->busy_prev_ = s->busy_prev_;
  s->busy_next_ = s->busy_prev_ = nullptr;
  s->on_busy_list_ = false;
  s->free_next_ = g_free_head;
  g_free_head = s;
}

bool DaemonSession::Adopt(DaemonSession* s) {
  s->data_ = static_cast<char*>(std::malloc(static_cast<size_t>(nbDataRaw) + 128));
  if (!s->data_) return false;
  s->buffer_size_ = sBuffer;
  {
    ks::base::MutexLock pg(s->park_lock_);  // no thread yet: only for the analysis
    s->park_state_ = 0;
  }
  ks::base::MutexLock g(g_list_lock);
  s->busy_next_ = g_busy_head;
  if (g_busy_head) g_busy_head->busy_prev_ = s;
  g_busy_head = s;
  s->on_busy_list_ = true;
  return true;
}

DaemonSession* DaemonSessionUX::Obtain() {
  if (DaemonSession* s = MoveToSessionBusyList()) return s;
  auto* s = new (std::nothrow) DaemonSessionUX;
  if (!s) return nullptr;
  if (!Adopt(s)) {
    delete s;
    return nullptr;
  }
  return s;
}

void DaemonSession::KillOpenSessionSockets() {
  ks::base::MutexLock g(g_list_lock);
  for (DaemonSession* s = g_busy_head; s; s = s->busy_next_) {
    ks::base::MutexLock sg(s->sock_lock_);
    if (s->client_socket_) PR_Shutdown(s->client_socket_, PR_SHUTDOWN_BOTH);
  }
}

void DaemonSession::WakeParkedSessions() {
  ks::base::MutexLock g(g_list_lock);
  for (DaemonSession* s = g_free_head; s; s = s->free_next_) {
    ks::base::MutexLock pg(s->park_lock_);
    if (s->thread_ && s->park_state_ == 0) {
      s->park_state_ = 2;
      s->park_cv_.NotifyOne();
    }
  }
}

int DaemonSession::SessionsInProgress() { return DaemonProcessor::cSessionInProgress.load(); }

namespace {
// Every session thread started and not joined yet; no more once the exit
// joins them.
ks::base::Mutex g_threads_lock;
std::vector<PRThread*> g_threads GUARDED_BY(g_threads_lock);
bool g_threads_closed GUARDED_BY(g_threads_lock) = false;
bool g_threads_unnoted GUARDED_BY(g_threads_lock) = false;  // one could not be listed
// Threads that ended after a long park and are not joined yet: each is
// joined by the next thread that ends so, by StartThread, or at the exit.
std::vector<PRThread*> g_retired GUARDED_BY(g_threads_lock);

// Joins the threads that have ended after a long park (they are on their
// way out, so this waits briefly at most).
void JoinRetired() {
  std::vector<PRThread*> retired;
  {
    ks::base::MutexLock g(g_threads_lock);
    if (g_threads_closed) return;  // the exit joins them
    retired.swap(g_retired);
  }
  for (PRThread* t : retired) PR_JoinThread(t);
}

// The calling thread is about to end after a long park: it leaves the
// list of threads the exit joins for the retired ones, which the next
// joiner joins (a thread cannot join itself).
void Retire(PRThread* self) {
  JoinRetired();
  ks::base::MutexLock g(g_threads_lock);
  if (g_threads_closed) return;  // the exit has taken the list: it joins this one
  auto it = std::find(g_threads.begin(), g_threads.end(), self);
  if (it == g_threads.end()) return;  // never listed: nobody joins it
  g_threads.erase(it);
  try {
    g_retired.push_back(self);
  } catch (const std::bad_alloc&) {
    g_threads_unnoted = true;
  }
}
}  // namespace

bool DaemonSession::JoinSessionThreads() {
  if (DaemonProcessor::cSessionInProgress.load() != 0) return false;
  std::vector<PRThread*> threads;
  {
    ks::base::MutexLock g(g_threads_lock);
    g_threads_closed = true;
    threads.swap(g_threads);
    threads.insert(threads.end(), g_retired.begin(), g_retired.end());
    g_retired.clear();
  }
  // A thread started just before the close sees the termination as it
  // begins and ends.
  for (PRThread* t : threads) PR_JoinThread(t);
  ks::base::MutexLock g(g_threads_lock);
  return !g_threads_unnoted;
}

int DaemonSession::StartThread() {
  JoinRetired();
  {
    ks::base::MutexLock g(park_lock_);
    if (thread_) {
      park_state_ = 2;
      park_cv_.NotifyOne();
      return 1;
    }
    park_state_ = 1;
  }
  // Joinable, so that the exit can wait until the thread is really gone.
  // Made under the registry's lock: the exit joins either this thread or
  // none started after it closed the registry.
  ks::base::MutexLock g(g_threads_lock);
  PRThread* t = g_threads_closed ? nullptr
                                 : PR_CreateThread(PR_USER_THREAD, CThreadMain, this, PR_PRIORITY_NORMAL,
                                                   g_global_threads ? PR_GLOBAL_THREAD : PR_LOCAL_THREAD,
                                                   PR_JOINABLE_THREAD, g_stack_size);
  if (!t) {
    if (!g_threads_closed) ereport(DEGREE_FAILURE, "StartThread failed to create thread");
    return 0;
  }
  try {
    g_threads.push_back(t);
  } catch (const std::bad_alloc&) {
    // Not joined at the exit; the exit then keeps the process's state.
    g_threads_unnoted = true;
    ereport(DEGREE_RESOURCE, "a session thread cannot be noted for the exit");
  }
  return 1;
}

void DaemonSession::CThreadMain(void* arg) {
  auto* s = static_cast<DaemonSession*>(arg);
  ::pthread_setname_np(::pthread_self(), kRunningName);
  {
    ks::base::MutexLock g(s->park_lock_);
    s->thread_ = PR_GetCurrentThread();
  }
  // Back to the free list, without a thread (a thread that ended after a
  // long park left it there, and may no longer touch it).
  if (!s->ThreadMain()) MoveToSessionFreeList(s);
}

bool DaemonSession::Park() {
  // The list lock is never taken under the park lock (the termination's
  // wake-up takes them the other way round). The state is parked before
  // the session is on the free list, where alone a wake-up finds it.
  {
    ks::base::MutexLock g(park_lock_);
    park_state_ = 0;
  }
  if (parkHook) parkHook();
  MoveToSessionFreeList(this);
  // A termination whose wake-up walked the free list before this session
  // reached it set the flag first (the wake-up takes the list lock after
  // setting it, and this session took that lock after the wake-up), so the
  // flag is seen here and the thread does not sleep through the shutdown.
  ::pthread_setname_np(::pthread_self(), kParkedName);
  PRThread* self = nullptr;
  {
    ks::base::MutexLock g(park_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(idleThreadSeconds);
    while (park_state_ == 0 && DaemonProcessor::fTerminating.load() == 0) {
      if (!park_cv_.WaitUntil(park_lock_, deadline) && park_state_ == 0 &&
          DaemonProcessor::fTerminating.load() == 0) {
        // Parked long enough: the thread ends. From here on a StartThread
        // finds no thread and starts a new one for this session.
        self = thread_;
        thread_ = nullptr;
        break;
      }
    }
    if (!self) park_state_ = 1;
  }
  if (self) {
    Retire(self);
    return false;
  }
  ::pthread_setname_np(::pthread_self(), kRunningName);
  return true;
}

bool DaemonSession::AttachClient(PRFileDesc* csd) {
  PRFileDesc* layer = PR_CreateIOLayerStub(g_layer, &g_layer_methods);
  if (!layer) return false;
  layer->secret = reinterpret_cast<PRFilePrivate*>(this);
  if (PR_PushIOLayer(csd, PR_TOP_IO_LAYER, layer) != PR_SUCCESS) {
    layer->dtor(layer);
    return false;
  }
  g_client_fds.fetch_add(1);  // until the layer's close
  ks::base::MutexLock g(sock_lock_);
  client_socket_ = csd;
  return true;
}

void DaemonSession::CloseClient() {
  if (client_socket_) PR_Close(client_socket_);  // the layer clears the field
  if (kept_) {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    FreeKept(kept_);
    kept_ = nullptr;
  }
}

void DaemonSession::CloseInStages() {
  PRFileDesc* csd = client_socket_;
  const bool plain = index_ < static_cast<int>(DaemonProcessor::cSocketListen) ? domain()->secure == 0
                                                                              : conf_globals.security == 0;
  if (!csd || !plain) {
    // The SSL layer ends its connections itself.
    CloseClient();
    return;
  }
  if (!g_kept_ready) {
    // Without the poll sets this thread reads the input off itself.
    HandBack();
    net_drain_input(csd);
    CloseClient();
    return;
  }
  // The client sees the end of the answer. What it has sent already, or
  // its close, is reported by the poll set as soon as the connection is
  // listed there. It keeps the descriptor it has, however few are free:
  // the reserve is kept where connections take descriptors (AcceptNew),
  // and a closing connection whose client takes nothing of its answer is
  // among those closed when one is wanted (ShedOne).
  int fd = PR_FileDesc2NativeHandle(csd);
  if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0 || DaemonProcessor::fTerminating.load()) {
    CloseClient();
    return;
  }
  KeptConnection* k = kept_;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    try {
      if (!k) k = NewKept();
    } catch (const std::bad_alloc&) {
      k = nullptr;
    }
  }
  if (!k) {
    CloseClient();
    return;
  }
  // The connection leaves this session, which no longer closes it (nor
  // reaches it at the termination: the closing list does).
  {
    ks::base::MutexLock g(sock_lock_);
    csd->secret = nullptr;
    client_socket_ = nullptr;
  }
  kept_ = nullptr;
  bool listed;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    if (k->room) KAList->ReturnRoom();  // it is no longer kept
    k->room = false;
    k->fresh = false;
    k->closing = true;
    k->socket = csd;
    k->peer = peer_;
    k->index = index_;
    k->began = k->since = PR_IntervalNow();
    k->drained = 0;
    // What the kernel holds of the answer now: a client that takes none of
    // it is closed LingerTimeout from here.
    k->unsent = UnsentBytes(csd);
    listed = ListClosing(k);
    if (!listed) FreeKept(k);
  }
  if (!listed) PR_Close(csd);
}

void DaemonSession::StagedCloseForCore(PRFileDesc* sd) {
  DaemonSession* s = t_answering;
  if (s && sd && sd == s->client_socket_) {
    s->CloseInStages();
    return;
  }
  net_drain_input(sd);
  PR_Close(sd);
}

int DaemonSession::GetConnection() {
  listen_socket_ = DaemonProcessor::vpSocketListen[index_].socket;
  const MultihomeDomain* d = domain();
  domain_address_ = d->address;
  domain_port_ = d->port;
  if (g_kept_ready) {
    if (DaemonProcessor::single_accept == 1 && !EnterAcceptGate()) return 0;
    return WaitForRequest();
  }
  PRLock* lock = DaemonProcessor::single_accept == 1 ? d->accept_lock : nullptr;
  if (lock) PR_Lock(lock);
  if (DaemonProcessor::fTerminating.load()) {
    if (lock) PR_Unlock(lock);
    return 0;
  }
  PRFileDesc* csd = nullptr;
  for (;;) {
    csd = PR_Accept(listen_socket_, &peer_, PR_INTERVAL_NO_TIMEOUT);
    if (csd) break;
    if (DaemonProcessor::fTerminating.load()) {
      if (lock) PR_Unlock(lock);
      return 0;
    }
    PRErrorCode err = PR_GetError();
    if (err == PR_IO_TIMEOUT_ERROR || err == PR_UNKNOWN_ERROR || PR_GetOSError() == EPROTO) continue;
    if (lock) PR_Unlock(lock);
    ReportAcceptError(err);
    BackOffAfterAcceptError();
    return 0;
  }
  if (lock) PR_Unlock(lock);
  t_accept_backoff_ms = 0;
  if (DaemonProcessor::fTerminating.load() || !AttachClient(csd)) {
    PR_Close(csd);
    return 0;
  }
  // CGI children do not inherit the connection: the runtime accepts it
  // close-on-exec.
  CountBusy();
  for (;;) {
    PRInt32 n = PR_Recv(client_socket_, data_, sBuffer, 0, acceptTimeoutInterval);
    if (n >= 0) {
      bytes_read_ = n;
      return 1;
    }
    PRErrorCode err = PR_GetError();
    if (err == PR_WOULD_BLOCK_ERROR) {
      ereport(DEGREE_FAILURE, "PR_WOULD_BLOCK_ERROR");
      continue;
    }
    if (err != PR_IO_TIMEOUT_ERROR && err != PR_CONNECT_RESET_ERROR) {
      ereport(DEGREE_FAILURE, "Error receiving connection (%s)", PR_ErrorToString(err, 0));
    }
    CloseClient();
    return 0;
  }
}

int DaemonSession::WaitForRequest() {
  listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  for (;;) {
    if (DaemonProcessor::fTerminating.load()) {
      LeaveAcceptGate();
      return 0;
    }
    int timeout_ms;
    {
      ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
      timeout_ms = MillisUntilFirstExpiry();
    }
    if (timeout_ms == 0) {
      // Due now: also on a server too busy for its poll ever to time out.
      ExpireKeptConnections();
      continue;
    }
    // Connections listed by other threads meanwhile are not seen here: a
    // look at least every second keeps their time-outs within a second.
    if (timeout_ms < 0 || timeout_ms > kExpiryLookMs) timeout_ms = kExpiryLookMs;
    ResumeAccepts(pool);
    epoll_event evs[3];
    ++pool.accept_pollers;
    int n = ::epoll_wait(pool.accept_poll, evs, 3, timeout_ms);
    --pool.accept_pollers;
    if (n < 0) {
      if (errno == EINTR) continue;
      ereport(DEGREE_FAILURE, "Error waiting for connections (%s)", system_errmsg());
      LeaveAcceptGate();
      BackOffAfterAcceptError();
      return 0;
    }
    if (n == 0) {
      ExpireKeptConnections();
      if (Surplus()) {
        LeaveAcceptGate();
        return 0;  // the caller parks this thread
      }
      continue;
    }
    bool listen_ready = false;
    bool kept_ready = false;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kListenReport) listen_ready = true;
      if (evs[i].data.u64 == kKeptReport) kept_ready = true;
      if (evs[i].data.u64 == kResumeReport) {
        uint64_t expirations;  // read off, so that the report ends (the pause ends above)
        while (::read(pool.accept_resume_timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
        }
      }
    }
    // New connections and requests on waiting ones take turns while both
    // are there, so that neither a crowd that keeps its connections nor one
    // that makes new ones holds up the other side's clients (a login on a
    // new connection among them) for more than a request in turn.
    bool new_first = listen_ready && (!kept_ready || new_first_);
    if (listen_ready && kept_ready) new_first_ = !new_first_;
    if (new_first) {
      int r = AcceptNew();
      if (r != 0) return r > 0 ? 1 : 0;
    }
    if (kept_ready && TakeKeptConnection(false)) return 1;
    if (listen_ready && !new_first) {
      int r = AcceptNew();
      if (r != 0) return r > 0 ? 1 : 0;
    }
  }
}

int DaemonSession::AcceptNew() {
  if (DaemonProcessor::fTerminating.load()) return 0;
  // Client connections may use every descriptor but the reserve, so that
  // the requests' own files, pipes and directory connections find
  // descriptors free: past it, a connection that makes no progress is
  // closed first, whatever its age (ShedOne: one that has sent nothing, a
  // kept one idle, a closing one whose client is done or takes nothing, a
  // client that barely moves). Only when every connection makes progress
  // do accepts pause: the clients wait in the listen queue, with the
  // requests they send meanwhile, until a connection ends (a closing one's
  // client closes, a kept one is told to close, JudgeKeep) or one falls
  // behind. A new connection is handed over by the kernel with its first
  // bytes (or after a second without, InitializeKeptConnections), so one
  // that has sent nothing is no client whose request is on its way.
  if (!RoomForAConnection()) {
    PauseAccepts(DaemonProcessor::vpSocketListen[index_]);
    return 0;
  }
  PRFileDesc* csd = PR_Accept(listen_socket_, &peer_, PR_INTERVAL_NO_WAIT);
  if (!csd) {
    PRErrorCode err = PR_GetError();
    if (err == PR_IO_TIMEOUT_ERROR || err == PR_WOULD_BLOCK_ERROR || err == PR_UNKNOWN_ERROR ||
        PR_GetOSError() == EPROTO) {
      return 0;  // taken by another thread, or gone
    }
    if (DaemonProcessor::fTerminating.load()) return 0;
    // Out of descriptors all the same (the requests' own work took the
    // reserve): one that costs nothing to lose is closed (the client
    // waiting in the backlog may have a request).
    if (err == PR_PROC_DESC_TABLE_FULL_ERROR || err == PR_SYS_DESC_TABLE_FULL_ERROR) {
      g_fd_counted_ms.store(std::numeric_limits<int64_t>::min() / 2);  // the count was stale
      if (ShedOne() < 0) PauseAccepts(DaemonProcessor::vpSocketListen[index_]);
      return 0;
    }
    LeaveAcceptGate();
    ReportAcceptError(err);
    BackOffAfterAcceptError();
    return -1;
  }
  t_accept_backoff_ms = 0;
  if (!AttachClient(csd)) {
    PR_Close(csd);
    return 0;
  }
  ++g_accepted_uncounted;
  // CGI children do not inherit the connection: the runtime accepts it
  // close-on-exec.
  // Most clients send their request with the connection: it is answered
  // at once. A client that has sent nothing waits in the poll set, as a
  // kept connection does, and holds no thread meanwhile.
  PRInt32 got = PR_Recv(client_socket_, data_, sBuffer, 0, PR_INTERVAL_NO_WAIT);
  if (got > 0) {
    bytes_read_ = got;
    return 1;
  }
  if (got == 0 || (PR_GetError() != PR_IO_TIMEOUT_ERROR && PR_GetError() != PR_WOULD_BLOCK_ERROR)) {
    CloseClient();  // closed at once, or reset: nothing to answer
    return 0;
  }
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    if (kept_) FreeKept(kept_);  // left from a connection closed elsewhere (not listed)
    try {
      kept_ = NewKept();
      kept_->fresh = true;
      kept_->since = PR_IntervalNow();
    } catch (const std::bad_alloc&) {
      kept_ = nullptr;
    }
  }
  if (!kept_) {
    CloseClient();
    return 0;
  }
  // 1 when its request arrived while it was being listed.
  if (KeepClient() == 2) return 1;
  return 0;
}

bool DaemonSession::Surplus() const {
  const listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  return pool.waiting.load() > pool.minimum;
}

namespace {

void UnlinkStep(listenSocketState* pool, placeStep* step) REQUIRES(pool->accept_gate_lock) {
  if (step->prev) step->prev->next = step->next;
  else pool->steps_oldest = step->next;
  if (step->next) step->next->prev = step->prev;
  else pool->steps_newest = step->prev;
  step->prev = step->next = nullptr;
}

}  // namespace

bool DaemonSession::EnterAcceptGate() {
  using SteadyClock = std::chrono::steady_clock;
  listenSocketState* pool = &DaemonProcessor::vpSocketListen[index_];
  if (accept_place_ == pool) return !DaemonProcessor::fTerminating.load();
  LeaveAcceptGate();  // a place at another socket's pool
  bool stood_in = false;
  {
    ks::base::MutexLock g(pool->accept_gate_lock);
    bool got = false;
    auto look_until = SteadyClock::now() + std::chrono::milliseconds(kExpiryLookMs);
    while (!DaemonProcessor::fTerminating.load()) {
      if (pool->accept_places > 0) {
        --pool->accept_places;
        got = true;
        break;
      }
      auto now = SteadyClock::now();
      if (now >= look_until) {
        if (Surplus()) break;  // the caller parks this thread
        look_until = now + std::chrono::milliseconds(kExpiryLookMs);
      }
      if (!pool->standby) pool->standby = this;
      if (pool->standby != this) {
        ++pool->gate_waiters;
        pool->accept_gate_cv.WaitUntil(pool->accept_gate_lock, look_until);
        --pool->gate_waiters;
        continue;
      }
      // The standby: a step that has kept its place too long gives it to
      // this thread, which accepts in its stead.
      auto until = look_until;
      if (placeStep* oldest = pool->steps_oldest) {
        auto due = oldest->since + kStandInAfter;
        if (now >= due) {
          UnlinkStep(pool, oldest);
          oldest->state = 2;
          got = stood_in = true;
          break;
        }
        until = std::min(until, due);
      }
      pool->standby_until = until;
      pool->standby_cv.WaitUntil(pool->accept_gate_lock, until);
    }
    if (pool->standby == this) {
      pool->standby = nullptr;
      // Another waiting thread stands by from now on.
      if (pool->gate_waiters > 0) pool->accept_gate_cv.NotifyOne();
    }
    if (!got) return false;
    if (stood_in) {
      // The step's thread counts as busy from now on, as if it had handed
      // its place back (it learns so in SettleStep).
      ks::base::MutexLock l(DaemonProcessor::socketListenLock);
      --pool->waiting;
      ++pool->busy;
      ++DaemonProcessor::cTotalBusyThreads;
    }
  }
  if (stood_in) DaemonProcessor::PostMinThreads(index_);
  accept_place_ = pool;
  return true;
}

void DaemonSession::LeaveAcceptGate() {
  listenSocketState* pool = accept_place_;
  if (!pool) return;
  accept_place_ = nullptr;
  bool waiters, standby;
  {
    ks::base::MutexLock g(pool->accept_gate_lock);
    ++pool->accept_places;
    waiters = pool->gate_waiters > 0;
    standby = pool->standby != nullptr;
  }
  // After the count: a thread that stops watching counts itself out before
  // it gets here, so the last one to stop always sees none and wakes one.
  if (pool->accept_pollers.load() == 0) {
    if (waiters) pool->accept_gate_cv.NotifyOne();
    else if (standby) pool->standby_cv.NotifyOne();
  }
}

DaemonSession::Work::Work(DaemonSession* session)
    : session_(session), hook_([](void* s) { static_cast<DaemonSession*>(s)->HandBack(); }, session) {
  session->ReturnQueued();
  listenSocketState* pool = session->accept_place_;
  placeStep& step = session->step_;
  if (!pool || session->in_step_) return;
  // A thread that holds a place is among the accepting ones, not the busy.
  assert(!session->counted_busy_);
  session->in_step_ = true;
  ks::base::MutexLock g(pool->accept_gate_lock);
  step.pool = pool;
  step.since = std::chrono::steady_clock::now();
  step.state = 1;
  step.prev = pool->steps_newest;
  step.next = nullptr;
  if (step.prev) step.prev->next = &step;
  else pool->steps_oldest = &step;
  pool->steps_newest = &step;
  // The standby must look at this step in time (it sleeps longer only when
  // no older step is running).
  if (pool->standby) {
    if (pool->standby_until > step.since + kStandInAfter) pool->standby_cv.NotifyOne();
  } else if (pool->gate_waiters > 0) {
    pool->accept_gate_cv.NotifyOne();  // one of them becomes the standby
  }
}

DaemonSession::Work::~Work() { session_->EndWork(); }

void DaemonSession::EndWork() {
  if (in_step_) SettleStep();
}

bool DaemonSession::SettleStep() {
  listenSocketState* pool = step_.pool;
  in_step_ = false;
  bool kept;
  {
    ks::base::MutexLock g(pool->accept_gate_lock);
    kept = step_.state == 1;
    if (kept) UnlinkStep(pool, &step_);
    step_.state = 0;
  }
  if (!kept) {
    // The standby holds the place now, and counted this thread busy.
    assert(accept_place_ == pool);
    accept_place_ = nullptr;
    counted_busy_ = true;
  }
  return kept;
}

void DaemonSession::CountBusy() {
  // A session used outside the listen sockets' pools counts nowhere.
  if (!DaemonProcessor::vpSocketListen || index_ >= static_cast<int>(DaemonProcessor::cSocketListen)) return;
  listenSocketState* pool = &DaemonProcessor::vpSocketListen[index_];
  {
    ks::base::MutexLock g(DaemonProcessor::socketListenLock);
    --pool->waiting;
    ++pool->busy;
    ++DaemonProcessor::cTotalBusyThreads;
  }
  counted_busy_ = true;
  // Threads run short (fewer than the spare ones are left for new work):
  // the thread of a client that makes no progress (a head or body slower
  // than ClientMinRate, an answer it does not take) is given up, at once
  // or as soon as one is such (ThreadsShortBy), so that the threads go to
  // clients that make progress (whatever ClientWaitShare allows such
  // clients otherwise).
  if (DaemonProcessor::cTotalBusyThreads.load() + SpareThreads() >= static_cast<int>(DaemonProcessor::cMaxThreads)) {
    ks::core::client_wait_end_stalled();
    NoteShedThreads();
  }
  DaemonProcessor::PostMinThreads(index_);
}

void DaemonSession::KeepUnread(const char* bytes, int n) {
  int skip = 0;
  while (skip < n && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
  if (skip == n || n > sBuffer) return;
  std::memmove(data_, bytes + skip, static_cast<size_t>(n - skip));
  bytes_read_ = n - skip;
  pipelined_ = true;
}

int DaemonSession::Respond() {
  keep_alive_ = 0;
  keep_judged_ = 0;
  pipelined_ = false;
  client_may_send_ = false;
  if (bytes_read_ == 0) {
    CloseClient();
    return 0;
  }
  data_[bytes_read_] = '\0';
  t_answering = this;
  int answered = request_.Respond(data_, bytes_read_);
  t_answering = nullptr;
  if (answered == 0) {
    // Also when the pipeline closed the connection: its kept record goes.
    CloseClient();
    return 0;
  }
  if (!keep_alive_) {
    // A client that asked to keep the connection may send its next request
    // at any time.
    if (client_may_send_) {
      CloseInStages();
    } else {
      CloseClient();
    }
    return 0;
  }
  return 1;
}

PRIntervalTime DaemonSession::IdleAfter() { return keepAliveTimeoutInterval / 20; }

bool DaemonSession::MayBeRefused() {
  if (!g_kept_ready) return false;
  ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
  return !(kept_ && kept_->room) && KAList->rooms() + 1 >= KAList->maximum();
}

bool DaemonSession::MayKeep() {
  if (keep_judged_ == 0) keep_judged_ = JudgeKeep() ? 1 : -1;
  return keep_judged_ > 0;
}

bool DaemonSession::JudgeForCore(Session* sn) {
  DaemonSession* s = t_answering;
  if (!s || !sn || !sn->csd || sn->csd != s->client_socket_) return true;
  return s->MayKeep();
}

bool DaemonSession::JudgeKeep() {
  // Without the poll sets every kept connection has its thread waiting on
  // it, and the list makes room as it is added to (AddKeepAliveItem).
  if (!g_kept_ready) return true;
  if (!client_socket_) return false;
  // Kept connections count against the descriptors the requests' own work
  // needs: at most g_keep_rooms are kept, and while the requests' own work
  // has taken half the reserve (fewer than half of it free), answers end
  // their connections (in stages) instead of keeping them, also those kept
  // since an earlier answer, so that their descriptors come free (for the
  // work, since new connections wait in the listen queue meanwhile,
  // AcceptNew). Otherwise a crowd that keeps its connections busy would
  // hold them for ever. Not while fewer than the whole reserve are free:
  // under a crowd of new connections that is most of the time (accepts
  // stop at the reserve), and each kept client would then make a new
  // connection for every request.
  if (FreeDescriptors() < g_fd_reserve / 2) {
    {
      ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
      KAList->CountFlush();
    }
    NoteShed(kShedRefused);
    return false;
  }
  PRFileDesc* flushed = nullptr;
  bool kept = true;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    if (kept_ && kept_->room) return true;  // kept since an earlier answer
    if (KAList->rooms() >= g_keep_rooms || !KAList->TakeRoom()) {
      // The oldest kept connection that has waited IdleAfter without
      // sending its next request makes room (the list is in the order the
      // connections began to wait); none: this answer ends its connection.
      const PRIntervalTime now = PR_IntervalNow();
      const PRIntervalTime idle_after = IdleAfter();
      KeptConnection* victim = nullptr;
      int looked = 0;
      for (KeepAliveList::keepAliveItem* item = KAList->Oldest(); item && looked < kLookAt;
           item = item->next, ++looked) {
        KeptConnection* k = KeptOf(item);
        if (static_cast<PRIntervalTime>(now - k->since) < idle_after) break;  // the rest waited less still
        if (!InputWaiting(k->socket)) {
          victim = k;
          break;
        }
      }
      KAList->CountFlush();
      if (victim) {
        flushed = TakeToClose(victim);  // its room is this connection's now
        KAList->TakeRoom(/*over=*/true);
      } else {
        kept = false;
      }
    }
    if (kept) {
      try {
        if (!kept_) kept_ = NewKept();
        kept_->room = true;
      } catch (const std::bad_alloc&) {
        KAList->ReturnRoom();
        kept = false;
      }
    }
  }
  if (flushed) PR_Close(flushed);
  return kept;
}

void DaemonSession::InitializeKeptConnections() {
  bool ready = DaemonProcessor::cSocketListen > 0;
  for (unsigned i = 0; i < DaemonProcessor::cSocketListen; ++i) {
    listenSocketState& pool = DaemonProcessor::vpSocketListen[i];
    if (pool.kept_poll < 0) pool.kept_poll = ::epoll_create1(EPOLL_CLOEXEC);
    if (pool.kept_wake < 0) pool.kept_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = pool.kept_poll >= 0 && pool.kept_wake >= 0;
    if (ok) {
      // Level-triggered and never read: once written, every waiter sees it.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeReport;
      ok = ::epoll_ctl(pool.kept_poll, EPOLL_CTL_ADD, pool.kept_wake, &ev) == 0 || errno == EEXIST;
    }
    if (ok && pool.accept_poll < 0 && pool.socket) {
      // Level-triggered both: whichever thread waits next sees what is
      // still there.
      pool.accept_poll = ::epoll_create1(EPOLL_CLOEXEC);
      ok = pool.accept_poll >= 0;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenReport;
      ok = ok && ::epoll_ctl(pool.accept_poll, EPOLL_CTL_ADD, PR_FileDesc2NativeHandle(pool.socket), &ev) == 0;
      ev.data.u64 = kKeptReport;
      ok = ok && ::epoll_ctl(pool.accept_poll, EPOLL_CTL_ADD, pool.kept_poll, &ev) == 0;
    }
    if (ok && pool.accept_resume_timer < 0 && pool.accept_poll >= 0) {
      pool.accept_resume_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kResumeReport;
      ok = pool.accept_resume_timer >= 0 &&
           ::epoll_ctl(pool.accept_poll, EPOLL_CTL_ADD, pool.accept_resume_timer, &ev) == 0;
    }
    if (!ok) {
      ereport(DEGREE_FAILURE, "cannot make the poll set for kept connections (%s)", system_errmsg());
      ready = false;
    }
    {
      ks::base::MutexLock g(pool.accept_gate_lock);
      pool.accept_places = ProcessorsToRunOn();
      g_accept_places.store(pool.accept_places);
    }
    // The kernel hands a new connection over with its first bytes, or when
    // a second has passed without any: a client whose request is on its
    // way takes no descriptor and no place among the connections that wait
    // for their first request (where, short of descriptors, the oldest is
    // closed whatever its age, ShedOne), and one that sends nothing waits
    // in the kernel without a descriptor meanwhile.
    int defer_seconds = 1;
    if (ok && pool.socket &&
        ::setsockopt(PR_FileDesc2NativeHandle(pool.socket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                     sizeof defer_seconds) != 0) {
      ereport(DEGREE_PROGRESS, "new connections are handed over before their first bytes (%s)", system_errmsg());
    }
  }
  g_kept_ready = ready;
  ks::core::client_wait_set_wanted(&ThreadsShortBy);
  RecountDescriptors();  // the listen sockets and the poll sets are open
  if (g_fd_limit < kNoLimit) {
    // Under a limit so small that the reserve would leave connections less
    // than it keeps (the process's own descriptors taken), the reserve is
    // half of what is left: new connections wait while fewer than the
    // reserve are free (AcceptNew), and would otherwise never be accepted.
    const long left = g_fd_limit - g_other_fds.load();
    if (g_fd_reserve > left / 2) {
      g_fd_reserve = std::max(0L, left / 2);
      ereport(DEGREE_PROGRESS, "%ld descriptors left after the server's own: %ld kept for the requests' own work",
              left, g_fd_reserve);
    }
    g_keep_rooms = std::max(0L, (g_fd_limit - g_fd_reserve - g_other_fds.load()) / 2);
    if (ready && g_keep_rooms < KAList->maximum() - 1) {
      ereport(DEGREE_PROGRESS, "at most %ld kept connections (half of the %ld descriptors connections may use)",
              g_keep_rooms, g_fd_limit - g_fd_reserve - g_other_fds.load());
    }
    system_set_descriptor_relief(&ReliefForOpen);
  }
}

void DaemonSession::CloseKeptConnections() {
  if (!KAList) return;
  std::vector<PRFileDesc*> sockets;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    if (g_kept) {
      for (KeptConnection& k : *g_kept) {
        if (k.item.state == 1) sockets.push_back(TakeToClose(&k));
      }
    }
  }
  for (PRFileDesc* sd : sockets) PR_Close(sd);
  for (unsigned i = 0; i < DaemonProcessor::cSocketListen; ++i) {
    listenSocketState& pool = DaemonProcessor::vpSocketListen[i];
    {
      // Threads waiting for an accept place see the termination.
      ks::base::MutexLock g(pool.accept_gate_lock);
    }
    pool.accept_gate_cv.NotifyAll();
    pool.standby_cv.NotifyAll();
    if (pool.kept_wake >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(pool.kept_wake, &one, sizeof one);
      (void)n;
    }
  }
}

int DaemonSession::ReadKeptRequest() {
  PRInt32 got = PR_Recv(client_socket_, data_, sBuffer, 0, PR_INTERVAL_NO_WAIT);
  if (got > 0) {
    bytes_read_ = got;
    // A new connection's first request is no keep-alive hit; from now on
    // the connection waits as a kept one.
    if (kept_ && kept_->fresh) kept_->fresh = false;
    else KAList->CountHit();
    return 1;
  }
  if (got < 0 && (PR_GetError() == PR_IO_TIMEOUT_ERROR || PR_GetError() == PR_WOULD_BLOCK_ERROR)) return -1;
  bytes_read_ = got;
  CloseClient();
  return 0;
}

int DaemonSession::KeepClient(bool take_now) {
  PRFileDesc* csd = client_socket_;
  listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  int osfd = csd ? PR_FileDesc2NativeHandle(csd) : -1;
  if (osfd >= 0 && !kept_) {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    try {
      kept_ = NewKept();
    } catch (const std::bad_alloc&) {
      kept_ = nullptr;
    }
  }
  if (!kept_) {
    CloseClient();
    return 0;
  }
  KeptConnection* k = kept_;
  if (!k->fresh && !k->room) {
    // Kept by an answer that did not ask MayKeep: it holds room all the
    // same (the list may be over its maximum until it is closed).
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    KAList->TakeRoom(/*over=*/true);
    k->room = true;
  }
  if (!k->registered) {
    // Once per connection, before it is first listed (nobody else touches
    // a connection that is not listed). Edge-triggered: every arrival of
    // bytes is reported once, to one waiter.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = ReportOf(k);
    if (::epoll_ctl(pool.kept_poll, EPOLL_CTL_ADD, osfd, &ev) != 0) {
      ereport(DEGREE_FAILURE, "cannot wait for the next request of a connection (%s)", system_errmsg());
      CloseClient();
      return 0;
    }
    k->registered = true;
  }
  for (;;) {
    // The connection leaves this session: a shutdown no longer reaches it
    // through the session, and closing it no longer touches the session.
    {
      ks::base::MutexLock g(sock_lock_);
      csd->secret = nullptr;
      client_socket_ = nullptr;
    }
    PRFileDesc* flushed = nullptr;
    bool reported = false;
    {
      ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
      // Bytes arrived while it was here: maybe its next request, which this
      // thread takes now, or which the poll set reports anew once it is
      // listed.
      bool report_anew = k->fired && !take_now;
      if (k->fired && take_now) {
        k->fired = false;
        reported = true;
      } else {
        k->fired = false;
        k->socket = csd;
        k->peer = peer_;
        k->index = index_;
        // A new connection's time runs from its accept.
        if (!k->fresh) k->since = PR_IntervalNow();
        k->item.socket = csd;
        ++pool.kept;
        kept_ = nullptr;
        if (KeepAliveList::keepAliveItem* old = ListOf(k)->AddDetachedItem(&k->item)) {
          KeptConnection* o = KeptOf(old);
          --DaemonProcessor::vpSocketListen[o->index].kept;
          flushed = o->socket;
          FreeKept(o);
        }
        // Modifying the registration of a descriptor whose bytes wait makes
        // the poll set report it again (see HandBack); under the lock, so
        // that the listed connection is not closed meanwhile.
        if (report_anew && k->item.state == 1) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.u64 = ReportOf(k);
          if (::epoll_ctl(pool.kept_poll, EPOLL_CTL_MOD, osfd, &ev) != 0) {
            ereport(DEGREE_FAILURE, "cannot hand back a kept connection (%s)", system_errmsg());
          }
        }
      }
    }
    if (reported) {
      {
        ks::base::MutexLock g(sock_lock_);
        csd->secret = reinterpret_cast<PRFilePrivate*>(this);
        client_socket_ = csd;
      }
      int r = ReadKeptRequest();
      if (r >= 0) return r == 1 ? 2 : 0;
      continue;  // bytes already read with the request before: keep it
    }
    if (flushed) PR_Close(flushed);
    if (flushed == csd) return 0;  // a list of room for none flushes at once
    // At termination every kept connection is closed; one kept after that
    // sweep (which comes after the flag is set) is taken back here.
    if (!DaemonProcessor::fTerminating.load()) return 1;
    PRFileDesc* back = nullptr;
    {
      ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
      if (k->item.state == 1 && k->socket == csd) back = TakeToClose(k);
    }
    if (back) PR_Close(back);
    return 0;
  }
}

int DaemonSession::TakeKeptConnection(bool wait, bool poll) {
  listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  for (;;) {
    if (DaemonProcessor::fTerminating.load()) {
      CloseQueued();
      return 0;
    }
    KeptConnection* taken = queued_head_ < queued_count_ ? queued_[queued_head_++] : nullptr;
    if (!taken) {
      queued_head_ = queued_count_ = 0;
      if (!poll) return 0;
      int timeout_ms = 0;
      if (wait) {
        ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
        if (pool.kept.load() <= 0) return 0;
        timeout_ms = MillisUntilFirstExpiry();
      }
      epoll_event evs[kBatch];
      int n = ::epoll_wait(pool.kept_poll, evs, batch_, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        ereport(DEGREE_FAILURE, "Error waiting for kept connections (%s)", system_errmsg());
        return 0;
      }
      if (n == 0) {
        if (!wait) return 0;
        ExpireKeptConnections();
        continue;
      }
      KeptConnection* closing[kBatch];
      int nclosing = 0;
      {
        ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
        for (int i = 0; i < n; ++i) {
          if (evs[i].data.u64 == kWakeReport) continue;  // termination: see the top
          uint32_t slot = static_cast<uint32_t>(evs[i].data.u64 >> 32);
          if (!g_kept || slot >= g_kept->size()) continue;
          KeptConnection* k = &(*g_kept)[slot];
          if (k->generation != static_cast<uint32_t>(evs[i].data.u64)) continue;
          if (k->item.state == 1) {
            Unlist(k);
            k->item = KeepAliveList::keepAliveItem{};
            // A connection closing in stages has input to read off (or its
            // client closed): no request to answer.
            if (k->closing) {
              closing[nclosing++] = k;
            } else {
              queued_[queued_count_++] = k;
            }
          } else {
            // Its thread has it (or is about to list it): it looks at
            // this mark before it lists the connection again. Not listed
            // also means closed by its flush, time-out or the termination
            // (then the generation no longer matches).
            k->fired = true;
          }
        }
        // A record left from a connection the pipeline closed.
        if (queued_count_ > 0 && kept_) {
          FreeKept(kept_);
          kept_ = nullptr;
        }
      }
      for (int i = 0; i < nclosing; ++i) ContinueClosing(closing[i]);
      if (queued_count_ == 0) continue;
      taken = queued_[queued_head_++];
    }
    PRFileDesc* csd = taken->socket;
    peer_ = taken->peer;
    if (kept_) {
      // A record left from a connection closed elsewhere (not listed).
      ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
      FreeKept(kept_);
    }
    kept_ = taken;
    {
      ks::base::MutexLock g(sock_lock_);
      csd->secret = reinterpret_cast<PRFilePrivate*>(this);
      client_socket_ = csd;
    }
    int r = ReadKeptRequest();
    if (r == 1) return 1;
    if (r == 0) continue;  // the client closed it: the next one
    // Reported for bytes its last request had read: keep it again.
    if (KeepClient() == 2) return 1;
  }
}

void DaemonSession::HandBack() {
  // From here on the thread may take time: it leaves the accepting threads,
  // which are topped up.
  if (in_step_) SettleStep();
  if (!counted_busy_) CountBusy();
  LeaveAcceptGate();
  ReturnQueued();
}

void DaemonSession::ReturnQueued() {
  batch_ = 1;
  if (queued_head_ >= queued_count_) return;
  listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  PRFileDesc* flushed[kBatch];
  int nflushed = 0;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    PRIntervalTime now = PR_IntervalNow();
    for (int i = queued_head_; i < queued_count_; ++i) {
      KeptConnection* k = queued_[i];
      k->fired = false;
      if (!k->fresh) k->since = now;  // a new connection's time runs from its accept
      k->item.socket = k->socket;
      ++pool.kept;
      if (KeepAliveList::keepAliveItem* old = ListOf(k)->AddDetachedItem(&k->item)) {
        KeptConnection* o = KeptOf(old);
        --DaemonProcessor::vpSocketListen[o->index].kept;
        flushed[nflushed++] = o->socket;
        FreeKept(o);
      }
    }
    // Listed first, then reported again: modifying the registration of a
    // descriptor whose bytes wait makes the poll set report it anew, to
    // one waiter, who takes it once this lock is released. Under the lock,
    // so that no listed connection is closed (and its number reused)
    // meanwhile.
    for (int i = queued_head_; i < queued_count_; ++i) {
      KeptConnection* k = queued_[i];
      if (k->item.state != 1) continue;  // flushed by the ones after it
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = ReportOf(k);
      if (::epoll_ctl(pool.kept_poll, EPOLL_CTL_MOD, PR_FileDesc2NativeHandle(k->socket), &ev) != 0) {
        ereport(DEGREE_FAILURE, "cannot hand back a kept connection (%s)", system_errmsg());
      }
    }
  }
  queued_head_ = queued_count_ = 0;
  for (int i = 0; i < nflushed; ++i) PR_Close(flushed[i]);
}

void DaemonSession::CloseQueued() {
  if (queued_head_ >= queued_count_) return;
  PRFileDesc* sockets[kBatch];
  int n = 0;
  {
    ks::core::BriefLock<ks::base::Mutex> g(KAList->lock());
    for (int i = queued_head_; i < queued_count_; ++i) {
      sockets[n++] = queued_[i]->socket;
      FreeKept(queued_[i]);
    }
  }
  queued_head_ = queued_count_ = 0;
  for (int i = 0; i < n; ++i) PR_Close(sockets[i]);
}

int DaemonSession::WaitOnClient() {
  KeepAliveList::keepAliveItem item;
  item.socket = client_socket_;
  KAList->AddKeepAliveItem(&item);
  listenSocketState& pool = DaemonProcessor::vpSocketListen[index_];
  {
    ks::base::MutexLock g(DaemonProcessor::socketListenLock);
    --pool.busy;
    --pool.active;
    --DaemonProcessor::cTotalBusyThreads;
  }
  PRInt32 n = PR_Recv(client_socket_, data_, sBuffer, 0, keepAliveTimeoutInterval);
  bytes_read_ = n;
  {
    ks::base::MutexLock g(DaemonProcessor::socketListenLock);
    ++pool.busy;
    ++pool.active;
    ++DaemonProcessor::cTotalBusyThreads;
  }
  KAList->DelKeepAliveItem(&item, n > 0 ? 1 : 0);
  if (item.state == -1) {
    // The list flushed the connection: it is ours to close.
    CloseClient();
    return 0;
  }
  if (n > 0) return 1;
  CloseClient();
  return 0;
}

int DaemonSession::HandleKeepAlive() {
  if (pipelined_) {
    // The next request is in the buffer already: this thread answers it
    // (however it holds its place, the bytes are its own).
    ++same_client_;
    return 1;
  }
  if (!g_kept_ready) return WaitOnClient();
  // A client whose next request is here already is answered at once by a
  // thread that holds an accept place, kBatch requests in a row at most;
  // after that, and by a thread that waited during the request (it holds
  // no place), the request goes back to the poll set, where the threads
  // that accept take it in its turn. So a thread answers only while it
  // holds a place or for the one request it waited for, and the threads at
  // work stay about as many as the places, however many clients keep
  // asking at once.
  int kept = KeepClient(accept_place_ && same_client_ < kBatch);
  if (kept == 2) {
    ++same_client_;
    return 1;
  }
  same_client_ = 0;
  // The connections taken along with this one are still this thread's;
  // then it waits in the accepting threads' poll again (a thread without a
  // place first waits for one), which reports new connections as well as
  // waiting requests.
  return TakeKeptConnection(false, false);
}

bool DaemonSession::ThreadMain() {
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    DaemonProcessor::cSessionInProgress.fetch_add(1);
  }
  int key = ks::httpdaemon::ThreadMallocKey();
  if (key >= 0) PR_SetThreadPrivate(static_cast<PRUintn>(key), nullptr);
  dstat_get_thread_slot();
  child_status(255);
  bool retired = false;

  for (;;) {
    // Join the pool of the (possibly new) listen socket.
    if (DaemonProcessor::fTerminating.load()) break;
    listenSocketState* pool = &DaemonProcessor::vpSocketListen[index_];
    {
      ks::base::MutexLock g(DaemonProcessor::socketListenLock);
      ++pool->active;
    }
    bool park = false;
    for (;;) {
      // Check: room for one more thread at work? The active count includes
      // this thread already, so a maximum of one still lets one work.
      if (!(DaemonProcessor::cTotalBusyThreads.load() < static_cast<int>(DaemonProcessor::cMaxThreads) &&
            pool->active.load() <= pool->maximum)) {
        ks::base::MutexLock g(DaemonProcessor::socketListenLock);
        if (!(DaemonProcessor::cTotalBusyThreads.load() < static_cast<int>(DaemonProcessor::cMaxThreads) &&
              pool->active.load() <= pool->maximum)) {
          --pool->active;
          --pool->waiting;
          park = true;
          break;
        }
      }
      // Accept.
      if (!GetConnection()) {
        {
          ks::base::MutexLock g(DaemonProcessor::socketListenLock);
          if (counted_busy_) {
            // A connection that closed or sent nothing in time.
            counted_busy_ = false;
            ++pool->waiting;
            --pool->busy;
            --DaemonProcessor::cTotalBusyThreads;
          }
          if (pool->waiting.load() > pool->minimum) {
            --pool->active;
            --pool->waiting;
            park = true;
          }
        }
        if (park || DaemonProcessor::fTerminating.load()) break;
        continue;
      }
      // Serve. Without the poll sets the thread counts as busy since the
      // accept; with them only once a request may take time (HandBack):
      // answering at once it stays among the accepting threads, so that
      // the pool wakes and parks no thread for it.
      DaemonProcessor::cAnswering.fetch_add(1);
      int keep;
      same_client_ = 0;
      do {
        request_.InitializeRequest();
        if (Respond()) {
          DaemonProcessor::PostMinThreads(index_);
          keep = HandleKeepAlive();
        } else {
          same_client_ = 0;
          keep = TakeKeptConnection(false, false);  // the queued ones are still waiting
        }
      } while (keep);
      DaemonProcessor::cAnswering.fetch_sub(1);
      if (counted_busy_) {
        counted_busy_ = false;
        ks::base::MutexLock g(DaemonProcessor::socketListenLock);
        ++pool->waiting;
        --pool->busy;
        --DaemonProcessor::cTotalBusyThreads;
        // A thread added while the others were busy goes when it is no
        // longer needed: the accepting threads come back to their minimum.
        // With the poll sets it goes once it has waited a while without
        // work (WaitForRequest, EnterAcceptGate), so that threads going
        // busy for one request each do not wake and park another each time.
        if (!g_kept_ready && pool->waiting.load() > pool->minimum) {
          --pool->active;
          --pool->waiting;
          park = true;
        }
      }
      if (park) break;
      DaemonProcessor::PostMinThreads(index_);
    }
    LeaveAcceptGate();
    if (!park || DaemonProcessor::fTerminating.load()) break;
    if (!Park()) {
      retired = true;
      break;
    }
  }

  if (!retired) {
    ks::base::MutexLock g(park_lock_);
    thread_ = nullptr;
  }
  ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
  if (DaemonProcessor::cSessionInProgress.fetch_sub(1) == 1) {
    DaemonProcessor::sessionInProgressCvar.NotifyAll();
  }
  return retired;
}

// --- The fast path's sending ----------------------------------------------------------
//
// Every send that may wait goes through the core's client_writev,
// client_send or client_sendfile (net.h): a client that stops taking its
// answer, or takes it too slowly, ends the connection instead of holding
// the thread.

int DaemonSessionUX::HandleCachedResponse(PRFileDesc* csd, accel_file_cache_entry_t* entry, int keep,
                                          long long* result) {
  const accel_file_info_t& fi = entry->finfo;
  const char* head = keep ? fi.head_keepalive : fi.head;
  int head_len = keep ? fi.head_keepalive_len : fi.head_len;
  long long total = -1;
  bool complete = false;
  long long content_length = entry->content ? entry->content->length : -1;

  if (entry->content && entry->content->mapped) {
    long long length = head_len + entry->content->length;
    // First without waiting: a small file goes out in one call. Only when
    // the client does not take it all at once may this thread wait, and
    // then the connections queued behind this one go to other threads.
    // Through the connection's descriptor, so that every layer pushed on it
    // sees the bytes.
    PRIOVec vec[2];
    vec[0].iov_base = const_cast<char*>(head);
    vec[0].iov_len = head_len;
    vec[1].iov_base = const_cast<char*>(entry->content->mapped);
    vec[1].iov_len = static_cast<int>(entry->content->length);
    PRInt32 first = PR_Writev(csd, vec, 2, PR_INTERVAL_NO_WAIT);
    PRErrorCode first_error = first < 0 ? PR_GetError() : 0;
    if (first < 0 && first_error != PR_IO_TIMEOUT_ERROR && first_error != PR_WOULD_BLOCK_ERROR) {
      ereport(DEGREE_FAILURE, "Error sending to client (%s)", system_errmsg());
    } else {
      long long sent = first > 0 ? first : 0;
      if (sent == length) batch_ = kBatch;
      if (sent < length) {
        HandBack();
        PRIOVec iov[2];
        int count = 0;
        if (sent < head_len) {
          iov[count].iov_base = const_cast<char*>(head) + sent;
          iov[count].iov_len = static_cast<int>(head_len - sent);
          ++count;
        }
        long long body_from = sent > head_len ? sent - head_len : 0;
        iov[count].iov_base = const_cast<char*>(entry->content->mapped) + body_from;
        iov[count].iov_len = static_cast<int>(entry->content->length - body_from);
        ++count;
        PRInt32 n = ks::core::client_writev(csd, iov, count);
        if (n < 0) {
          ereport(DEGREE_FAILURE, "Error sending to client (%s)", system_errmsg());
        } else {
          sent += n;
        }
      }
      total = sent;
      complete = sent == length;
    }
  } else {
    HandBack();  // sending the file may take time
    PRFileDesc* fd = PR_Open(fi.path, PR_RDONLY, 0);
    // No descriptor left: one that costs nothing to lose is closed for it.
    for (int relieved = 0; !fd && relieved < 3 && (PR_GetError() == PR_PROC_DESC_TABLE_FULL_ERROR ||
                                                   PR_GetError() == PR_SYS_DESC_TABLE_FULL_ERROR);
         ++relieved) {
      if (!ReliefForOpen()) {
        PR_SetError(PR_PROC_DESC_TABLE_FULL_ERROR, EMFILE);
        break;
      }
      fd = PR_Open(fi.path, PR_RDONLY, 0);
    }
    if (!fd && (PR_GetError() == PR_PROC_DESC_TABLE_FULL_ERROR || PR_GetError() == PR_SYS_DESC_TABLE_FULL_ERROR)) {
      NoteShed(kShedOpenFailed);  // once per burst, not once per request
    } else if (!fd) {
      ereport(DEGREE_FAILURE, "HandleResponse(): Error opening file %s (%s)", fi.path, system_errmsg());
    } else {
      // The head and the announced part of the file through the
      // connection's file slot: on a plain connection the kernel copies the
      // file (sendfile(2)), never this process; a layer that must see every
      // byte (SSL) reads and sends it itself. A file shorter than announced
      // fails the send, and the connection is not kept. An unknown length
      // (0 to the slot) sends the whole file, and the connection is not
      // kept either. A client that stops taking it ends the connection (the
      // client send rules of the server core).
      PRSendFileData data{fd, 0, content_length > 0 ? content_length : 0, head, head_len, nullptr, 0};
      PRInt32 n = ks::core::client_sendfile(csd, &data);
      if (n < 0) {
        ereport(DEGREE_FAILURE, "HandleResponse(): Error sending file %s (%s)", fi.path, system_errmsg());
      } else if (content_length > 0) {
        total = head_len + content_length;  // all of it went (n stops at 2 GiB)
        complete = true;
      } else {
        total = n;
        complete = content_length == 0 && n == head_len;
      }
      PR_Close(fd);
    }
  }
  *result = total;
  // The connection stays only when the keep-alive head went out and the
  // whole announced body followed it.
  if (keep && complete) return 1;
  if (complete && client_may_send_) {
    // Its client asked to keep it (refused room in the keep-alive list, or
    // keep-alive is off): its next request may come while the answer is
    // on its way, and a plain close would then reset the answer.
    CloseInStages();
  } else {
    CloseClient();
  }
  return 0;
}
