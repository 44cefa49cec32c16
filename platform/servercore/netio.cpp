// The socket calls of the core, over the portable runtime's descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/base/wait_hook.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/file.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/conn.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/net.h"

int net_listenqsize = kListenQueueDefault;
int net_enableAsyncDNS = 0;
int net_enabledns = 1;

namespace {

std::atomic<int> g_accept_texit{0};

// Carries the runtime's system error into errno for the callers, which
// test errno (EPIPE, ...) and print system_errmsg().
void take_os_error() {
  PRInt32 os = PR_GetOSError();
  if (os != 0) {
    errno = os;
  } else if (PR_GetError() == PR_CONNECT_RESET_ERROR) {
    errno = ECONNRESET;
  } else if (PR_GetError() == PR_IO_TIMEOUT_ERROR) {
    errno = ETIMEDOUT;
  } else {
    errno = EIO;
  }
}

PRIntervalTime seconds(int timeout) {
  return timeout > 0 ? PR_SecondsToInterval(static_cast<PRUint32>(timeout)) : PR_INTERVAL_NO_TIMEOUT;
}

// --- Slow clients (see net.h) -------------------------------------------------

// The settings that bound a transfer with a client, read for each transfer
// (the core's settings are kept per thread, so this is cheap).
struct ClientRules {
  PRIntervalTime timeout;  // ClientTimeout: the longest wait for progress
  long long min_rate;      // ClientMinRate: bytes per second (0: none)
  long long piece;         // the bytes one timed piece of a send holds
  long long body_due;      // the bytes a body must bring in each ClientTimeout of waiting (1 without a minimum)
};

constexpr long long kLeastPiece = 64 * 1024;
// The largest piece of a file a fast client is sent at once (client_sendfile).
constexpr long long kLargestPiece = 1024 * 1024;

ClientRules client_rules() {
  int timeout = conf_getint("ClientTimeout", 30);
  if (timeout <= 0) timeout = 30;
  int rate = conf_getint("ClientMinRate", 1024);
  if (rate < 0) rate = 1024;
  ClientRules r;
  r.timeout = PR_SecondsToInterval(static_cast<PRUint32>(timeout));
  r.min_rate = rate;
  r.piece = std::max(kLeastPiece, static_cast<long long>(rate) * timeout);
  if (r.piece > 0x40000000LL) r.piece = 0x40000000LL;
  r.body_due = std::max(1LL, static_cast<long long>(rate) * timeout);
  return r;
}

// --- Waits on clients ------------------------------------------------------------
//
// Every wait on a client is listed while it lasts, with how far its client
// is behind ClientMinRate: the client's clock runs while a thread waits on
// it, and the bytes that move pay the time back, 1/ClientMinRate seconds
// each, up to the present (a client cannot pay ahead). A client as fast as
// the rate or faster stays at the present; one that sends or takes nothing,
// or less than the rate, falls behind. A wait whose client is
// ClientBusyTimeout behind or more is stalled. While more waits are stalled
// than the share (ClientWaitShare per cent of RqThrottle), a sweeping thread
// ends the longest-stalled ones, so that slow clients cannot take every
// thread while the transfers that keep up go on.
//
// Bytes move inside a wait too (a piece of an answer leaves while the
// client reads, a record of a secure connection arrives in parts): the
// sweeper asks the kernel what the connection has moved the wait's way
// (TCP_INFO: the bytes the client acknowledged, for a send; the bytes it
// sent, for a read) and pays that.

// One wait on a client, in the waiting thread's frame while it is listed.
// Its fields other than the links are set before it is listed and read
// after it is unlisted by the waiting thread; in between, only under the
// list's lock.
struct ListedWait {
  int fd = -1;                  // the native socket waited on
  bool reading = false;         // a read (cut: its input is shut, so that an answer may still go out) or a send
                                // (cut: both ways)
  long long rate = 0;           // ClientMinRate when the wait began, bytes per second (0: no minimum)
  PRIntervalTime since = 0;     // the client has paid up to this instant: now - since is how far behind it is
  unsigned long long seen = 0;  // the bytes the connection has moved the wait's way, when last looked at
  bool looked = false;          // `seen` holds what an earlier sweep found, or the wait found when it began
  PRIntervalTime moved_at = 0;  // when `seen` last grew (or was first taken)
  PRIntervalTime looked_at = 0; // when `seen` was last taken
  long long paid = 0;           // bytes of this wait the sweeper has paid already (from `seen`)
  bool cut = false;             // the sweeper ended the wait: its connection is shut down
  ListedWait* prev = nullptr;
  ListedWait* next = nullptr;
};

// How far the client of w is behind at now (0 when its instant is later,
// which a clock read on another thread just before may give).
PRIntervalTime Behind(const ListedWait& w, PRIntervalTime now) {
  PRIntervalTime behind = now - w.since;
  return static_cast<PRInt32>(behind) < 0 ? 0 : behind;
}

// How far the client of w is from making progress at now, as last seen:
// how far it is behind, or for a send, how long it has taken nothing of
// the answer if that is longer.
PRIntervalTime ShortOfProgress(const ListedWait& w, PRIntervalTime now) {
  PRIntervalTime behind = Behind(w, now);
  if (w.reading || !w.looked) return behind;
  PRIntervalTime idle = now - w.moved_at;
  return static_cast<PRInt32>(idle) > static_cast<PRInt32>(behind) ? idle : behind;
}

// Pays `bytes` moved by the client of w at now.
void Pay(ListedWait* w, long long bytes, PRIntervalTime now) {
  if (bytes <= 0) return;
  long long behind_ms = PR_IntervalToMilliseconds(Behind(*w, now));
  long long paid_ms = w->rate > 0 ? bytes / w->rate * 1000 + bytes % w->rate * 1000 / w->rate : behind_ms;
  if (paid_ms >= behind_ms) {
    w->since = now;
  } else {
    w->since = now - PR_MillisecondsToInterval(static_cast<PRUint32>(behind_ms - paid_ms));
  }
}

// The bytes a TCP connection has moved so far one way: received from the
// peer (reading) or acknowledged by it; false for a socket that cannot say.
bool ConnectionBytes(int fd, bool reading, unsigned long long* bytes) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  *bytes = reading ? info.tcpi_bytes_received : info.tcpi_bytes_acked;
  return true;
}

// A client this far behind ClientMinRate, or one that has taken nothing of
// its answer for this long, makes no progress: a server short of
// descriptors or threads may end its wait before it is a ClientBusyTimeout
// behind (EndFurthestBehind). A client that keeps the rate stays at the
// present, and one that reads takes some of what the kernel holds within a
// round trip.
const PRIntervalTime kShortOfProgress = PR_MillisecondsToInterval(250);

// How often a send is looked at while the waits are judged for a server
// short of descriptors or threads: when its client last took some of the
// answer is known within this (what the client's kernel alone takes for a
// client that never reads, in the first tens of milliseconds, is seen as
// soon as it is taken, and the quarter second runs from then).
const PRIntervalTime kLookEvery = PR_MillisecondsToInterval(50);

// How long a sweeping thread with nothing to do stays before it ends.
constexpr auto kSweeperRest = std::chrono::seconds(5);

// How often the sweeping thread looks while the server wants waits ended
// (client_wait_set_wanted): a client that stops is known as one
// kShortOfProgress later, and should be ended soon after.
constexpr long long kWantedLookMs = 50;

// The server's count of waits it wants ended now (client_wait_set_wanted).
std::atomic<int (*)()> g_waits_wanted{nullptr};

int WaitsWanted() {
  int (*wanted)() = g_waits_wanted.load();
  return wanted ? wanted() : 0;
}

// The listed waits, and the thread that ends the longest-stalled ones while
// more than the share are stalled, and those the server wants ended. It
// starts when more waits than the share are listed, or when the server
// wants one ended that cannot be yet, and ends after kSweeperRest with
// nothing to do.
class WaitList {
 public:
  // Whether the sweeping thread runs: a wait that begins then says what its
  // connection has moved so far, so that the first look can judge it.
  bool Sweeping() const { return sweeping_.load(std::memory_order_relaxed); }

  // Lists w, whose fields are set; share and stall are the settings of now.
  void Add(ListedWait* w, int share, PRIntervalTime stall) EXCLUDES(mu_) {
    ks::base::MutexLock g(mu_);
    w->prev = nullptr;
    w->next = head_;
    if (head_) head_->prev = w;
    else tail_ = w;
    head_ = w;
    ++live_;
    share_ = share;
    stall_ = stall;
    if (live_ <= share_) return;
    if (!StartSweeping() && live_ == share_ + 1) {
      wake_.NotifyOne();  // the first look at the waits comes at once
    }
  }

  // Unlists w after it moved `moved` bytes, paying what the sweeper has
  // not paid yet: whether it was cut, and in *behind how far its client is
  // behind at now.
  bool Remove(ListedWait* w, long long moved, PRIntervalTime now, PRIntervalTime* behind) EXCLUDES(mu_) {
    ks::base::MutexLock g(mu_);
    if (w->prev) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    if (!w->cut) --live_;
    if (w->cut) --cut_listed_;
    Pay(w, moved - w->paid, now);
    *behind = Behind(*w, now);
    return w->cut;
  }

  // Ends the wait of the client furthest behind among the oldest waits
  // that make no progress, whatever the share (client_wait_end_stalled):
  // whether one was ended. A read makes none while its client is
  // kShortOfProgress behind ClientMinRate and none of its bytes have come
  // (they wait in the kernel for the thread to wake); a send, while its
  // client is that far behind on what it has taken, or has taken nothing
  // for that long. The walk goes from the oldest wait and ends kLookAfter
  // waits after the first that makes no progress (a crowd's waits are many,
  // each in another thread's stack). Each wait is first judged on what was
  // last seen of it, which a fresh look can only bring nearer the present:
  // the kernel is asked only about a wait that may be further behind than
  // the worst found so far.
  bool EndFurthestBehind(PRIntervalTime now) EXCLUDES(mu_) {
    ks::base::MutexLock g(mu_);
    if (EndFurthestBehindLocked(now)) return true;
    // None yet: the sweeping thread ends one as soon as the server's count
    // of waits it wants ended allows (client_wait_set_wanted).
    if (!StartSweeping()) wake_.NotifyOne();
    return false;
  }

 private:
  // Starts the sweeping thread when it does not run: whether it was started
  // (with no thread now, the next wait past the share, or the next call
  // that ends none, tries again). A runtime thread: it is mostly started
  // when descriptors are short, where the sanitizers' look at a
  // std::thread's state object (a pipe) would fail and be reported as a
  // bad object.
  bool StartSweeping() REQUIRES(mu_) {
    if (sweeping_.load(std::memory_order_relaxed)) return false;
    if (!PR_CreateThread(
            PR_SYSTEM_THREAD, [](void* list) { static_cast<WaitList*>(list)->Run(); }, this, PR_PRIORITY_NORMAL,
            PR_GLOBAL_THREAD, PR_UNJOINABLE_THREAD, 0)) {
      return false;
    }
    sweeping_.store(true, std::memory_order_relaxed);
    return true;
  }

  bool EndFurthestBehindLocked(PRIntervalTime now) REQUIRES(mu_) {
    constexpr int kLookAfter = 16;
    ListedWait* worst = nullptr;
    PRIntervalTime worst_behind = 0;
    int after = 0;
    for (ListedWait* w = tail_; w && (!worst || after++ < kLookAfter); w = w->prev) {
      if (w->cut) continue;
      // A send not looked at lately is looked at first, so that when its
      // client last took some of the answer is known within kLookEvery.
      if (!w->reading && static_cast<PRIntervalTime>(now - w->looked_at) >= kLookEvery && !LookAt(w, now)) continue;
      if (ShortOfProgress(*w, now) < std::max(kShortOfProgress, worst_behind + 1)) continue;
      if (w->reading) {
        int pending = 0;
        if (::ioctl(w->fd, FIONREAD, &pending) == 0 && pending > 0) continue;
      } else if (w->looked_at != now && !LookAt(w, now)) {
        continue;
      }
      PRIntervalTime behind = ShortOfProgress(*w, now);
      if (behind >= std::max(kShortOfProgress, worst_behind + 1)) {
        worst = w;
        worst_behind = behind;
      }
    }
    if (!worst) return false;
    Cut(worst);
    return true;
  }

  void Run() EXCLUDES(mu_) {
    ::pthread_setname_np(::pthread_self(), "ks-client-waits");
    ks::base::MutexLock g(mu_);
    auto busy = std::chrono::steady_clock::now();
    while (true) {
      // The waits the server wants ended, less those ended already whose
      // threads have not seen it yet.
      const int wanted = WaitsWanted() - cut_listed_;
      if (live_ > share_ || wanted > 0) {
        PRIntervalTime now = PR_IntervalNow();
        if (live_ > share_) Sweep(now);
        for (int ended = 0; ended < wanted && EndFurthestBehindLocked(now); ++ended) {
        }
        busy = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - busy >= kSweeperRest) {
        sweeping_.store(false, std::memory_order_relaxed);
        return;
      }
      // A few looks for each ClientBusyTimeout, so that a wait is ended
      // soon after it counts as stalled; more while the server wants waits
      // ended.
      long long period_ms = wanted > 0 ? kWantedLookMs
                                       : std::clamp<long long>(PR_IntervalToMilliseconds(stall_) / 4, 50, 250);
      wake_.WaitFor(mu_, std::chrono::milliseconds(period_ms));
    }
  }

  // Pays what w's connection moved its way since the last look: false when
  // w cannot be judged yet (its connection can say what it moved, and this
  // is the first look).
  bool LookAt(ListedWait* w, PRIntervalTime now) REQUIRES(mu_) {
    unsigned long long moved = 0;
    if (!ConnectionBytes(w->fd, w->reading, &moved)) return true;
    bool judged = w->looked;
    if (judged && moved > w->seen) {
      auto bytes = static_cast<long long>(std::min<unsigned long long>(moved - w->seen, 1ULL << 50));
      Pay(w, bytes, now);
      w->paid += bytes;
    }
    if (!judged || moved > w->seen) w->moved_at = now;
    w->seen = moved;
    w->looked = true;
    w->looked_at = now;
    return judged;
  }

  // Ends w: wakes the waiting thread, whose call fails; only that thread
  // closes the socket, after it has unlisted the wait.
  void Cut(ListedWait* w) REQUIRES(mu_) {
    w->cut = true;
    --live_;
    ++cut_listed_;
    ::shutdown(w->fd, w->reading ? SHUT_RD : SHUT_RDWR);
  }

  // Pays what each wait's connection moved since the last look, and ends
  // the longest-stalled waits past the share. A wait on a connection that
  // can say what it moved is judged once it has been looked at before (or
  // said what it had moved when it began): a wait listed before the
  // sweeping began may have been moving bytes all along.
  void Sweep(PRIntervalTime now) REQUIRES(mu_) {
    stalled_.clear();
    for (ListedWait* w = head_; w; w = w->next) {
      if (w->cut || !LookAt(w, now)) continue;
      if (Behind(*w, now) >= stall_) stalled_.push_back(w);
    }
    if (static_cast<long long>(stalled_.size()) <= share_) return;
    size_t ended = stalled_.size() - static_cast<size_t>(share_);
    std::partial_sort(stalled_.begin(), stalled_.begin() + static_cast<std::ptrdiff_t>(ended), stalled_.end(),
                      [now](const ListedWait* a, const ListedWait* b) { return Behind(*a, now) > Behind(*b, now); });
    for (size_t i = 0; i < ended; ++i) Cut(stalled_[i]);
  }

  ks::base::Mutex mu_;
  ks::base::CondVar wake_;
  ListedWait* head_ GUARDED_BY(mu_) = nullptr;  // the newest wait
  ListedWait* tail_ GUARDED_BY(mu_) = nullptr;  // the oldest
  int live_ GUARDED_BY(mu_) = 0;        // listed and not cut
  int cut_listed_ GUARDED_BY(mu_) = 0;  // cut and still listed (their threads have not woken yet)
  int share_ GUARDED_BY(mu_) = 1;
  PRIntervalTime stall_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> sweeping_{false};  // the sweeping thread runs (changed under mu_)
  std::vector<ListedWait*> stalled_ GUARDED_BY(mu_);
};

// Never destroyed: a sweeping thread may outlive the static destructors.
WaitList& Waits() {
  static WaitList* list = new WaitList;
  return *list;
}

// How far the client of this thread's request is behind between its waits.
thread_local PRIntervalTime t_behind = 0;

// How many stalled waits may go on: ClientWaitShare per cent of
// RqThrottle, at least one.
int crowd_limit() {
  int threads = conf_getint("RqThrottle", 512);
  if (threads <= 0) threads = 512;
  int share = conf_getint("ClientWaitShare", 50);
  if (share <= 0) share = 50;
  long long limit = static_cast<long long>(threads) * share / 100;
  return limit < 1 ? 1 : limit > 0x7fffffff ? 0x7fffffff : static_cast<int>(limit);
}

// One wait on a client on the native socket fd, listed while it lasts (a
// socket without a native descriptor is not). The caller waits no longer
// than its own limit, and then calls End.
class ClientWait {
 public:
  enum Kind { kReading, kSending };
  // A send of this many bytes or more says what its connection had moved
  // when it began (a client that takes nothing is then known soon,
  // EndFurthestBehind); a smaller one goes into the kernel's buffers at
  // once unless its client has stopped already, and is judged from its
  // first look, so that the many small answers ask the kernel nothing.
  static constexpr long long kLookFirstFrom = 16384;

  // A wait on fd; bytes: what a send is to move (kLookFirstFrom).
  ClientWait(int fd, Kind kind, long long bytes = 0) {
    if (fd < 0) return;
    int rate = conf_getint("ClientMinRate", 1024);
    if (rate < 0) rate = 1024;
    int stall = conf_getint("ClientBusyTimeout", 1);
    if (stall <= 0) stall = 1;
    w_.fd = fd;
    w_.reading = kind == kReading;
    w_.rate = rate;
    w_.since = PR_IntervalNow() - t_behind;
    // A large send says what its connection had moved when it began; a
    // read, or a small send, only while the sweep runs.
    if ((!w_.reading && bytes >= kLookFirstFrom) || Waits().Sweeping()) {
      w_.looked = ConnectionBytes(fd, w_.reading, &w_.seen);
    }
    w_.moved_at = w_.looked_at = w_.since + t_behind;
    Waits().Add(&w_, crowd_limit(), PR_SecondsToInterval(static_cast<PRUint32>(stall)));
    listed_ = true;
  }
  ~ClientWait() { End(0); }
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;

  // The wait is over, having moved `moved` bytes: true when it was cut
  // short among too many stalled ones (its connection is shut down, and the
  // caller fails with a time-out).
  bool End(long long moved) {
    if (!listed_) return false;
    listed_ = false;
    PRIntervalTime behind = 0;
    bool cut = Waits().Remove(&w_, moved, PR_IntervalNow(), &behind);
    // A wait that was cut has been answered for: what the request does
    // next (its answer, the close) starts even.
    t_behind = cut ? 0 : behind;
    return cut;
  }

 private:
  ListedWait w_;
  bool listed_ = false;
};

// A wait that was cut fails as one that ran out of time.
void set_cut_error() {
  PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
  errno = ETIMEDOUT;
}

// The body being read on this thread (ClientClock::BodyBegins): its socket
// and its window. A body is judged on its recent bytes, window by window:
// a window lasts until its reads bring ClientRules::body_due bytes, and
// ends the body when its reads have waited ClientTimeout in all before
// that. Only the time spent waiting on the client counts, so that the
// server's own work between reads (the stages before the body is read, a
// write of what came) is never charged to the client; and what came
// before the window counts for nothing, so that a body that came fast at
// first cannot trickle on for as long as its average stays above the rate.
// (The reads stop at the body's end: the last window needs only what is
// left.)
thread_local SYS_NETFD t_body_sd = nullptr;
thread_local PRIntervalTime t_window_waited = 0;  // reads of this window have waited this long
thread_local long long t_window_bytes = 0;        // and brought this many bytes

}  // namespace

namespace ks::core {

namespace {
// The key of the connection state among a descriptor's private data.
const char g_conn_key = 0;

void destroy_conn_state(void* data) {
  auto* cs = static_cast<ConnState*>(data);
  clauth_set_cert(&cs->clauth, nullptr, nullptr);
  clauth_set_user(&cs->clauth, nullptr);
  pblock_free(cs->vars);
  netbuf_close(cs->spare_inbuf);
  delete cs;
}

// The client socket of the request running on this thread.
bool is_client(SYS_NETFD sd) {
  Session* sn = current_session();
  return sd && sn && sn->csd == sd;
}
}  // namespace

ConnState* conn_state(SYS_NETFD sd) {
  if (!sd) return nullptr;
  if (void* v = PR_GetFDPrivateData(sd, &g_conn_key)) return static_cast<ConnState*>(v);
  auto* cs = new ConnState;
  if (PR_SetFDPrivateData(sd, &g_conn_key, cs, destroy_conn_state) != PR_SUCCESS) {
    destroy_conn_state(cs);
    return nullptr;
  }
  return cs;
}

ClAuth_s* conn_clauth(ConnState* cs) { return cs ? &cs->clauth : nullptr; }
pblock* conn_vars(ConnState* cs) { return cs ? cs->vars : nullptr; }

int write_head_and(Request* rq, SYS_NETFD sd, const void* buf, int len) {
  char* head = rq->pending_head;
  int head_len = rq->pending_head_len;
  rq->pending_head = nullptr;
  rq->pending_head_len = 0;
  if (!sd || len < 0 || (len > 0 && !buf)) {
    std::free(head);
    rq->keep_alive = 0;
    errno = EBADF;
    return IO_ERROR;
  }
  PRIOVec iov[2];
  iov[0].iov_base = head;
  iov[0].iov_len = head_len;
  iov[1].iov_base = static_cast<char*>(const_cast<void*>(buf));
  iov[1].iov_len = len;
  PRInt32 n = client_writev(sd, iov, len > 0 ? 2 : 1);
  std::free(head);
  if (n != head_len + len) {
    take_os_error();
    if (n >= 0) errno = EPIPE;
    rq->keep_alive = 0;
    return IO_ERROR;
  }
  return len;
}

int flush_pending_head() {
  Request* rq = current_request();
  Session* sn = current_session();
  if (!rq || !rq->pending_head) return 0;
  if (!sn) {
    // Not the pipeline's request after all: nothing to write it to.
    std::free(rq->pending_head);
    rq->pending_head = nullptr;
    rq->pending_head_len = 0;
    rq->keep_alive = 0;
    return -1;
  }
  return write_head_and(rq, sn->csd, nullptr, 0) == IO_ERROR ? -1 : 0;
}

bool client_wait_end_stalled() { return Waits().EndFurthestBehind(PR_IntervalNow()); }

void client_wait_set_wanted(int (*wanted)()) { g_waits_wanted.store(wanted); }

ClientClock::ClientClock() {
  t_behind = 0;
  t_body_sd = nullptr;
  t_window_waited = 0;
  t_window_bytes = 0;
}

ClientClock::~ClientClock() {
  t_behind = 0;
  t_body_sd = nullptr;
}

void ClientClock::BodyBegins(SYS_NETFD sd) {
  t_body_sd = sd;
  t_window_waited = 0;
  t_window_bytes = 0;
}

int io_recv(SYS_NETFD sd, void* buf, int sz, int timeout) {
  if (!sd || sz <= 0) return 0;
  // Whatever is read now may take its time: a waiting response head goes
  // out first.
  flush_pending_head();
  PRIntervalTime limit = seconds(timeout);
  bool body = t_body_sd == sd;
  ClientRules rules{};
  PRIntervalTime began = 0;
  if (body) {
    // What is left of the window's ClientTimeout.
    rules = client_rules();
    if (t_window_waited >= rules.timeout) {
      PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
      errno = ETIMEDOUT;
      return -2;
    }
    limit = std::min(limit, rules.timeout - t_window_waited);
    began = PR_IntervalNow();
  }
  PRInt32 n;
  if (body || is_client(sd)) {
    ClientWait wait(net_native(sd), ClientWait::kReading);
    n = PR_Recv(sd, buf, sz, 0, limit);
    if (wait.End(n > 0 ? n : 0)) {
      set_cut_error();
      return -2;
    }
  } else {
    n = PR_Recv(sd, buf, sz, 0, limit);
  }
  if (body) {
    t_window_waited += PR_IntervalNow() - began;
    if (n > 0) t_window_bytes += n;
    if (t_window_bytes >= rules.body_due) {
      // The window brought its due: the next begins now.
      t_window_waited = 0;
      t_window_bytes = 0;
    }
  }
  if (n >= 0) return n;
  if (PR_GetError() == PR_IO_TIMEOUT_ERROR) {
    errno = ETIMEDOUT;
    return -2;
  }
  take_os_error();
  return -1;
}

int client_send(SYS_NETFD sd, const void* buf, int len) {
  if (!sd || len < 0 || (len > 0 && !buf)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  ClientRules rules = client_rules();
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    int piece = left < rules.piece ? left : static_cast<int>(rules.piece);
    ClientWait wait(net_native(sd), ClientWait::kSending, piece);
    PRInt32 n = PR_Send(sd, p, piece, 0, rules.timeout);
    if (wait.End(n > 0 ? n : 0)) {
      set_cut_error();
      return -1;
    }
    // A piece cut short ran out of time or met an error (the runtime's
    // error says which).
    if (n != piece) {
      if (n == 0) PR_SetError(PR_CONNECT_RESET_ERROR, EPIPE);
      return -1;
    }
    p += n;
    left -= n;
  }
  return len;
}

PRInt32 client_writev(SYS_NETFD sd, const PRIOVec* iov, int count) {
  if (!sd || count < 0 || count > PR_MAX_IOVECTOR_SIZE || (count > 0 && !iov)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len < 0 || (iov[i].iov_len > 0 && !iov[i].iov_base)) {
      PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
      return -1;
    }
    total += iov[i].iov_len;
  }
  if (total > 0x7fffffffLL) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  ClientRules rules = client_rules();
  long long done = 0;
  while (done < total) {
    long long piece = std::min(total - done, rules.piece);
    // The vectors of the bytes [done, done + piece).
    PRIOVec part[PR_MAX_IOVECTOR_SIZE];
    int parts = 0;
    long long at = 0;
    for (int i = 0; i < count && at < done + piece; ++i) {
      long long from = std::max(done - at, 0LL);
      long long to = std::min<long long>(iov[i].iov_len, done + piece - at);
      if (to > from) {
        part[parts].iov_base = iov[i].iov_base + from;
        part[parts].iov_len = static_cast<int>(to - from);
        ++parts;
      }
      at += iov[i].iov_len;
    }
    ClientWait wait(net_native(sd), ClientWait::kSending, piece);
    PRInt32 n = PR_Writev(sd, part, parts, rules.timeout);
    if (wait.End(n > 0 ? n : 0)) {
      set_cut_error();
      return -1;
    }
    if (n != piece) {
      if (n == 0) PR_SetError(PR_CONNECT_RESET_ERROR, EPIPE);
      return -1;
    }
    done += piece;
  }
  return static_cast<PRInt32>(total);
}

PRInt32 client_sendfile(SYS_NETFD sd, PRSendFileData* sfd) {
  if (!sd || !sfd || !sfd->fd || sfd->file_offset < 0 || sfd->file_nbytes < 0 || sfd->hlen < 0 || sfd->tlen < 0 ||
      (sfd->hlen > 0 && !sfd->header) || (sfd->tlen > 0 && !sfd->trailer)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, EINVAL);
    return -1;
  }
  long long left = sfd->file_nbytes;
  if (left == 0) {
    // To the end of the file.
    PRFileInfo64 info{};
    if (PR_GetOpenFileInfo64(sfd->fd, &info) != PR_SUCCESS) return -1;
    left = info.size > sfd->file_offset ? info.size - sfd->file_offset : 0;
  }
  ClientRules rules = client_rules();
  const long long largest = std::max(kLargestPiece, rules.piece);
  long long piece = rules.piece;
  long long offset = sfd->file_offset;
  long long total = 0;
  bool first = true;
  do {
    long long part = std::min(left, piece);
    bool last = part == left;
    PRSendFileData data{sfd->fd,
                        offset,
                        part,
                        first ? sfd->header : nullptr,
                        first ? sfd->hlen : 0,
                        last ? sfd->trailer : nullptr,
                        last ? sfd->tlen : 0};
    ClientWait wait(net_native(sd), ClientWait::kSending, data.hlen + data.tlen + part);
    PRIntervalTime began = PR_IntervalNow();
    PRInt32 n = PR_SendFile(sd, &data, PR_TRANSMITFILE_KEEP_OPEN, rules.timeout);
    if (wait.End(n > 0 ? n : 0)) {
      set_cut_error();
      return -1;
    }
    if (n < 0) return -1;
    // Each call costs the same whatever its size: a client that takes its
    // pieces quickly gets larger ones, one that slows down the least again.
    PRIntervalTime took = PR_IntervalNow() - began;
    if (took < rules.timeout / 8) {
      piece = std::min(piece * 2, largest);
    } else if (took > rules.timeout / 4) {
      piece = rules.piece;
    }
    total += n;
    offset += part;
    left -= part;
    first = false;
  } while (left > 0);
  return total > 0x7fffffffLL ? 0x7fffffff : static_cast<PRInt32>(total);
}

int net_write_raw(SYS_NETFD sd, const void* buf, int len) {
  if (!sd || len < 0) {
    errno = EBADF;
    return IO_ERROR;
  }
  // The client's connection: a client that does not take it must not hold
  // the thread (see client_send).
  if (is_client(sd)) {
    if (client_send(sd, buf, len) != len) {
      take_os_error();
      return IO_ERROR;
    }
    return len;
  }
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    PRInt32 n = PR_Send(sd, p, left, 0, PR_INTERVAL_NO_TIMEOUT);
    if (n <= 0) {
      take_os_error();
      if (n == 0) errno = EPIPE;
      return IO_ERROR;
    }
    p += n;
    left -= n;
  }
  return len;
}

}  // namespace ks::core

namespace {
// Parts up to this size are read and written (see net_sendfile).
constexpr long long kSmallPart = 16384;
}  // namespace

int net_sendfile(SYS_NETFD sd, sendfiledata* sfd) {
  using namespace ks::core;
  Request* rq = current_request();
  Session* sn = current_session();
  bool ours = rq && sn && sn->csd == sd;
  auto failed = [&](int err) {
    if (err) errno = err;
    if (ours) rq->keep_alive = 0;
    return IO_ERROR;
  };
  if (!sd || !sfd || sfd->fd < 0 || sfd->offset < 0 || sfd->len < 0 || sfd->hlen < 0 || sfd->tlen < 0 ||
      (sfd->hlen > 0 && !sfd->header) || (sfd->tlen > 0 && !sfd->trailer)) {
    if (ours && rq->pending_head) {
      std::free(rq->pending_head);
      rq->pending_head = nullptr;
      rq->pending_head_len = 0;
    }
    return failed(EBADF);
  }
  if (sfd->len > 0 && sfd->len <= kSmallPart) {
    // A small part costs less read and sent in one piece than handed to
    // the kernel through a descriptor of its own.
    char buf[kSmallPart];
    size_t got = 0;
    while (got < static_cast<size_t>(sfd->len)) {
      ssize_t r = ::pread(sfd->fd, buf + got, static_cast<size_t>(sfd->len) - got,
                          static_cast<off_t>(sfd->offset + static_cast<long long>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r == 0 ? EIO : errno;
        if (ours && rq->pending_head) {
          std::free(rq->pending_head);
          rq->pending_head = nullptr;
          rq->pending_head_len = 0;
        }
        return failed(err);
      }
      got += static_cast<size_t>(r);
    }
    int len = static_cast<int>(got);
    if ((sfd->hlen > 0 && net_write(sd, sfd->header, sfd->hlen) != sfd->hlen) || net_write(sd, buf, len) != len ||
        (sfd->tlen > 0 && net_write(sd, sfd->trailer, sfd->tlen) != sfd->tlen)) {
      return failed(0);
    }
    return sfd->hlen + len + sfd->tlen;
  }
  // The response head waiting for its body leaves first: as the header, or
  // with the caller's header in one gathered write.
  const void* header = sfd->header;
  int hlen = sfd->hlen;
  char* head = nullptr;
  int head_len = 0;
  long long sent_before = 0;
  if (ours && rq->pending_head) {
    if (hlen > 0) {
      if (net_write(sd, header, hlen) != hlen) return failed(0);
      sent_before = hlen;
      header = nullptr;
      hlen = 0;
    } else {
      head = rq->pending_head;
      head_len = rq->pending_head_len;
      rq->pending_head = nullptr;
      rq->pending_head_len = 0;
      header = head;
      hlen = head_len;
    }
  }
  // The runtime's view of the file owns a descriptor of its own.
  int dupfd = ::fcntl(sfd->fd, F_DUPFD_CLOEXEC, 0);
  PRFileDesc* file = dupfd < 0 ? nullptr : PR_ImportFile(dupfd);
  if (!file) {
    int err = errno ? errno : ENOMEM;
    if (dupfd >= 0) ::close(dupfd);
    std::free(head);
    return failed(err);
  }
  PRSendFileData data{file, sfd->offset, sfd->len, header, hlen, sfd->trailer, sfd->tlen};
  PRInt32 n = ks::core::client_sendfile(sd, &data);
  int err = 0;
  if (n < 0) {
    take_os_error();
    err = errno;
  }
  PR_Close(file);
  std::free(head);
  if (n < 0) return failed(err);
  long long body = static_cast<long long>(n) - head_len;
  note_bytes_sent(sd, body);
  body += sent_before;
  return body > 0x7fffffff ? 0x7fffffff : static_cast<int>(body);
}

int net_init(int) {
  int q = conf_getint("ListenQ", kListenQueueDefault);
  net_listenqsize = q > 0 ? q : kListenQueueDefault;
  return 0;
}

int net_socket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

SYS_NETFD net_create_listener(const char* address, int port) {
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  PRNetAddr na;
  std::memset(&na, 0, sizeof na);
  na.inet.family = PR_AF_INET;
  na.inet.port = htons(static_cast<uint16_t>(port));
  if (address && *address) {
    struct in_addr in;
    if (::inet_pton(AF_INET, address, &in) == 1) {
      na.inet.ip = in.s_addr;
    } else {
      struct addrinfo hints {};
      hints.ai_family = AF_INET;
      struct addrinfo* res = nullptr;
      if (::getaddrinfo(address, nullptr, &hints, &res) != 0 || !res) {
        errno = EADDRNOTAVAIL;
        return nullptr;
      }
      na.inet.ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
      ::freeaddrinfo(res);
    }
  }
  PRFileDesc* sd = PR_NewTCPSocket();
  if (!sd) {
    take_os_error();
    return nullptr;
  }
  PRSocketOptionData opt;
  opt.option = PR_SockOpt_Reuseaddr;
  opt.value.reuse_addr = PR_TRUE;
  PR_SetSocketOption(sd, &opt);
  if (PR_Bind(sd, &na) != PR_SUCCESS || PR_Listen(sd, net_listenqsize) != PR_SUCCESS) {
    take_os_error();
    int e = errno;
    PR_Close(sd);
    errno = e;
    return nullptr;
  }
  return sd;
}

int net_listen(SYS_NETFD sd, int qsize) {
  if (!sd) return -1;
  if (PR_Listen(sd, qsize > 0 ? qsize : net_listenqsize) != PR_SUCCESS) {
    take_os_error();
    return -1;
  }
  return 0;
}

int net_read(SYS_NETFD sd, void* buf, int sz, int timeout) {
  int n = ks::core::io_recv(sd, buf, sz, timeout);
  return n < 0 ? IO_ERROR : n;
}

int net_isalive(SYS_NETFD sd) {
  int fd = net_native(sd);
  if (fd < 0) return 0;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r = ::poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 1 : 0;
  if (r == 0) return 1;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
  return 1;
}

namespace {

using ks::core::NameLookup;

// The system's resolver: kFailed when it could not answer now.
NameLookup SystemResolver(const sockaddr_in& sa, bool verify, std::string* name) {
  ks::base::BeforeWait();
  char host[NI_MAXHOST];
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
  if (rc == EAI_NONAME) return NameLookup::kNoName;
  if (rc != 0) return NameLookup::kFailed;
  if (verify) {
    // The name must lead back to the address.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA) return NameLookup::kNoName;
    if (rc != 0) return NameLookup::kFailed;
    bool found = false;
    for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
      found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == sa.sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    if (!found) return NameLookup::kNoName;
  }
  name->assign(host);
  return NameLookup::kName;
}

std::atomic<ks::core::NameResolver> g_resolver{SystemResolver};

}  // namespace

namespace ks::core {
NameResolver SetNameResolver(NameResolver resolver) {
  return g_resolver.exchange(resolver ? resolver : SystemResolver);
}
}  // namespace ks::core

int net_ip2host_cached(const char* ip, int verify, char** host) {
  *host = nullptr;
  if (!ip) return 1;
  std::string name;
  switch (ks::core::DnsCacheFind(ip, verify != 0, &name)) {
    case ks::core::DnsCached::kName:
      *host = system_strdup(name.c_str());
      return 1;
    case ks::core::DnsCached::kNoName:
      return 1;
    case ks::core::DnsCached::kUnknown:
      break;
  }
  return 0;
}

char* net_ip2host(const char* ip, int verify) {
  if (!ip) return nullptr;
  char* host = nullptr;
  if (net_ip2host_cached(ip, verify, &host)) return host;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return nullptr;
  std::string name;
  NameLookup found = g_resolver.load()(sa, verify != 0, &name);
  if (found == NameLookup::kFailed) {
    // Kept for a short while: a resolver that is slow or down is not asked
    // again by every request in the meantime.
    ks::core::DnsCachePutFailure(ip, verify != 0);
    return nullptr;
  }
  ks::core::DnsCachePut(ip, verify != 0, name);
  return found == NameLookup::kName ? system_strdup(name.c_str()) : nullptr;
}

int net_close(SYS_NETFD sd) {
  if (!sd) return -1;
  return PR_Close(sd) == PR_SUCCESS ? 0 : -1;
}

void net_drain_input(SYS_NETFD sd) {
  if (!sd || conf_globals.security) return;
  int fd = net_native(sd);
  if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) return;
  ks::base::BeforeWait();
  constexpr long kMaxBytes = 256 * 1024;
  // A wait on the client like any other: among too many stalled ones it is
  // cut short.
  ClientWait wait(fd, ClientWait::kReading);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  long drained = 0;
  char buf[4096];
  while (drained < kMaxBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += n;
  }
  wait.End(drained);
}

namespace {
std::atomic<void (*)(SYS_NETFD)> g_staged_closer{nullptr};
}  // namespace

void net_set_staged_close(void (*closer)(SYS_NETFD sd)) { g_staged_closer.store(closer); }

int net_close_staged(SYS_NETFD sd) {
  if (!sd) return -1;
  if (auto closer = g_staged_closer.load()) {
    closer(sd);
    return 0;
  }
  net_drain_input(sd);
  return net_close(sd);
}

int net_native(SYS_NETFD sd) { return sd ? PR_FileDesc2NativeHandle(sd) : -1; }

void net_accept_texit() { g_accept_texit.store(1); }
int net_accept_texit_called() { return g_accept_texit.load(); }

int file_setinherit(SYS_NETFD sd, int value) {
  if (!sd) return -1;
  return PR_SetFDInheritable(sd, value ? PR_TRUE : PR_FALSE) == PR_SUCCESS ? 0 : -1;
}
