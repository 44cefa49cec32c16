// Sessions: one thread paired with one listen socket at a time.
//
// A session's thread accepts a connection, reads the first bytes, lets its
// request object answer, keeps the connection for further requests while
// keep-alive applies, and then accepts again or parks itself when its pool
// has threads enough. Session objects are reused, never destroyed while
// the process runs: parked sessions wait on a free list and are handed out
// again, re-bound to whichever listen socket needs a thread. A thread parked
// for IdleThreadTimeout seconds (60) ends, so that the threads made for a
// burst are given back; its session stays on the free list and gets a new
// thread when it is handed out again.
//
// The client socket carries a thin layer of the session's own, whose close
// clears the session's socket field under the session's socket lock. So a
// thread that wants to wake a session blocked on its connection (shutdown,
// the keep-alive list) shuts the connection down under that lock and never
// touches a descriptor that has been closed and reused meanwhile; only the
// owning thread closes its connection.
//
// Connections kept for their next request are bounded by the keep-alive
// list's maximum: a connection takes room in the list with the answer that
// keeps it (MayKeep) and holds it, waiting or being answered, until it is
// closed. When there is no room, the oldest kept connection that has waited
// IdleAfter for its next request, and has not sent it, is closed to make
// room; when there is none, the answer about to be sent says
// "Connection: close" (its client comes again on a new connection) and its
// connection is closed after it. So no connection whose next request has
// come is closed, nor one whose client is between two requests. Each of
// these counts as a flush.
//
// A kept connection has no thread of its own while it waits: the session
// thread that answered it puts it in its listen socket's poll set, which
// the accepting threads watch, and goes back to them (a client whose next
// request is there already is answered at once, a few times in a row, by a
// thread that holds an accept place; see HandleKeepAlive). Neither has a new
// connection whose first bytes have not come: the accepting thread lists
// it among the waiting connections ("first request", closed after
// AcceptTimeout from its accept; not counted in the keep-alive list) and
// accepts on. The accepting thread (one at a time, under the listen
// socket's accept lock) waits for both a new connection and a request on
// a waiting one, and closes those whose time is up (looking at least
// every second). So idle clients, however many, hold no thread; a busy
// server answers request after request without a thread switch for each.
// Whoever takes an item off the list (the thread that takes the
// connection over, the one whose addition flushed it, the one that found
// its time up, the termination) owns the connection from then on; a poll
// report about a connection no longer listed is ignored. A connection
// closed in stages after its answer (CloseInStages) waits in the same poll
// set, among the closing connections, until its client closes: a report
// about it has its input read off by the thread that takes the report.
//
// Session threads are named by their state, "ks-session" while they take
// part and "ks-parked" while parked, as ps and /proc show them.
//
// The accepting thread takes up to eight connections with a request waiting
// in one poll and answers them in turn. Before anything that may take time (a
// request for the pipeline, access rules, hooks, a name lookup for the log,
// a send that would block, a file read) it hands those it has not answered
// yet back to the poll set, which reports them anew to the other threads;
// so a slow request or reader holds up no other connection. After such a
// request the thread takes one connection per poll until the fast path
// answers one at once again.
//
// A step that may wait or not (the pipeline, access rules: DaemonSession::
// Work) keeps the thread's accept place until the thread first waits (the
// wait hook of platform/base/wait_hook.h, set for the step, hands the place
// back there), so that a request answered without waiting costs no thread
// switch and wakes no other thread, wherever it is answered: under a crowd
// the threads that run are about as many as the processors, and each
// connection is answered in the order it came. A step that keeps its place
// for kStandInAfter without coming back (it computes, or waits where no hook
// says so) has it taken by the pool's standby, a thread waiting for a place
// that looks at the oldest such step: the standby accepts in its stead and
// counts the step's thread busy, as HandBack would have.
#ifndef LIB_HTTPDAEMON_SESSION_H
#define LIB_HTTPDAEMON_SESSION_H

#include <atomic>
#include <chrono>

#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/request.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/wait_hook.h"

struct MultihomeDomain;
struct keepAliveInfo;
struct KeptConnection;
struct listenSocketState;

namespace ks::httpdaemon {
// The descriptors kept free for the requests' own work (files, pipes to
// programs, directory connections) out of a process's limit
// (RLIMIT_NOFILE): an eighth, at least 32 and at most 1024 (0 without a
// limit). Client connections of every kind may use the others: past them,
// the oldest connection that makes no progress, whatever its age, is
// closed before a new one is accepted (one closing in stages whose answer
// is out, a new one that has sent nothing, a kept one idle between
// requests, a closing one whose client takes nothing, a client stalled
// behind ClientMinRate: a trickling head, a slow body, an answer it does
// not take; never one whose bytes have come), and only when every
// connection makes progress do the new clients wait in the listen queue;
// answers end their connections instead of keeping them. So clients, however many,
// never use up the descriptors that answering them needs.
long DescriptorReserve(long descriptor_limit);
}  // namespace ks::httpdaemon

// The list of connections waiting for their next request.

class KeepAliveList {
 public:
  // Lives in the waiting session's stack frame.
  struct keepAliveItem {
    PRFileDesc* socket = nullptr;
    int state = 0;  // 1 listed, 0 not listed, -1 flushed (its connection was shut down)
    keepAliveItem* prev = nullptr;
    keepAliveItem* next = nullptr;
  };

  // A list whose own flush spares items with input waiting (spare_busy:
  // the oldest item without is flushed, none while every one of the oldest
  // few has some) or not.
  explicit KeepAliveList(int maximum, bool spare_busy = true) : max_(maximum), spare_busy_(spare_busy) {}
  void AddKeepAliveItem(keepAliveItem* item) EXCLUDES(lock_);
  // Caller holds the lock that guards the list (see lock()).
  void RemoveKeepAliveItem(keepAliveItem* item, int count_hit);
  void DelKeepAliveItem(keepAliveItem* item, int count_hit) EXCLUDES(lock_);
  int GetKeepAliveInfo(keepAliveInfo* info) EXCLUDES(lock_);

  // For items without a thread waiting on them (caller holds the lock): as
  // AddKeepAliveItem, but when the list is full the oldest item is handed
  // back (state -1, unlinked, counted as flushed) for the caller to close
  // instead of being shut down; null when nothing was flushed.
  keepAliveItem* AddDetachedItem(keepAliveItem* item);
  // The oldest listed item, or null (caller holds the lock).
  keepAliveItem* Oldest() const { return oldest_; }
  // Room for the connections kept with the poll sets (caller holds the
  // lock): each holds room from the answer that keeps it until it is
  // closed, listed or not; at most maximum - 1 at once. TakeRoom is false
  // when there is none; with over it takes room all the same.
  bool TakeRoom(bool over = false) REQUIRES(lock_);
  void ReturnRoom() REQUIRES(lock_) { --rooms_; }
  int rooms() const REQUIRES(lock_) { return rooms_; }
  int maximum() const { return max_; }
  // The list ended a kept connection, or refused to keep one, to stay
  // within its maximum (caller holds the lock).
  void CountFlush() { ++flushes_; }
  // A next request arrived on a connection taken off the list.
  void CountHit() { hits_.fetch_add(1, std::memory_order_relaxed); }
  // The list's own lock. The lists of the daemon's sessions (the kept
  // connections and the new ones) are both guarded by the keep-alive
  // list's lock, so the members that expect the lock held name no lock of
  // their own to the analysis: the daemon's functions say REQUIRES of
  // DaemonSession::KAList->lock().
  ks::base::Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

 private:
  keepAliveItem* Append(keepAliveItem* item);
  keepAliveItem* oldest_ = nullptr;
  keepAliveItem* newest_ = nullptr;
  int max_;
  bool spare_busy_;
  int count_ = 0;
  int rooms_ GUARDED_BY(lock_) = 0;
  std::atomic<int> hits_{0};
  int flushes_ = 0;
  ks::base::Mutex lock_;
};

class DaemonSession {
 public:
  // How long a step that keeps the accept place (Work) may stay away from
  // the poll before the standby takes the place.
  static constexpr std::chrono::milliseconds kStandInAfter{20};
  // A kept connection that has waited this long for its next request (a
  // twentieth of KeepAliveTimeout, 1.5 s by default) is idle: it may be
  // closed when a full keep-alive list must make room. One that has waited
  // less is between two requests of its client.
  static PRIntervalTime IdleAfter();

  // A step of a request that may wait or not, for the object's lifetime:
  // the connections queued with this one go back to the poll set at once;
  // the accept place stays with the thread until its first wait, which
  // hands it back (HandBack) through the thread's wait hook, or until the
  // standby takes it (see the comment at the top).
  class Work {
   public:
    explicit Work(DaemonSession* session);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    DaemonSession* session_;
    ks::base::ScopedWaitHook hook_;
  };

  DaemonSession();
  virtual ~DaemonSession();
  // Sends a cached file (the fast path). *result is the bytes written, or
  // -1. 1 when the connection stays open for another request, 0 when it
  // has been closed.
  virtual int HandleCachedResponse(PRFileDesc* csd, accel_file_cache_entry_t* entry, int keep,
                                   long long* result) = 0;

  // Reads the settings and creates the lists (class-wide): 1 or 0.
  static int Initialize();

  // A parked session from the free list (now on the busy list), or null.
  static DaemonSession* MoveToSessionBusyList();
  static void MoveToSessionFreeList(DaemonSession* session);
  // Wakes every session blocked on a connection (shutdown).
  static void KillOpenSessionSockets();
  // Makes the listen sockets' poll sets for kept connections (after the
  // listen sockets are open). Without them every kept connection keeps its
  // own thread waiting on it.
  static void InitializeKeptConnections();
  // Closes every kept connection and wakes the threads waiting for one
  // (termination, after fTerminating is set).
  static void CloseKeptConnections();
  // Wakes every parked session at termination, so that its thread ends.
  static void WakeParkedSessions();
  // Sessions whose thread has not ended.
  static int SessionsInProgress();
  // At the exit, once no session is in progress: no session thread is
  // started any more, and every one started is joined (it has left the
  // session's work and ends promptly), so that nothing of the process's
  // state is destroyed under a thread still on its way out. True when all
  // were joined; false (nothing joined) while sessions are in progress.
  static bool JoinSessionThreads();

  // Binds the session to a listen socket and a processor (what a fresh
  // construction does; the thread, the buffer and the park state stay).
  void Bind(int index, DaemonProcessor* processor);
  // Wakes the parked thread or starts one: 1 or 0.
  int StartThread();
  static void CThreadMain(void* arg);
  // Serves until the thread is to end: true when it ends because it was
  // parked for IdleThreadTimeout (the session stays on the free list,
  // thread-less, and is no longer this thread's to touch).
  bool ThreadMain();
  // Takes a connection with its first bytes read: 1 with them, 0 without a
  // connection. With the poll sets (WaitForRequest) the connection is a new
  // one whose bytes came with it or a waiting one whose bytes arrived; the
  // thread stays among the accepting ones while it answers without waiting
  // and counts as busy from its first HandBack (the first step that may
  // take time). Without them the thread accepts, counts as busy from the
  // accept (counted_busy_) and waits for the first bytes; the accepting
  // threads are topped up either way, so a client slow to send never holds
  // an accepting place.
  int GetConnection();
  // The thread's move from the accepting threads to the busy ones.
  void CountBusy();
  // Takes a place among the threads waiting for connections (see
  // listenSocketState::accept_places), waiting for one; false at
  // termination, or when it waited a second while its pool has more
  // waiting threads than its minimum (the thread is to park).
  bool EnterAcceptGate();
  // The pool of this session's listen socket has more waiting threads
  // than its minimum.
  bool Surplus() const;
  // Gives the place up (when this thread holds one); wakes a thread
  // waiting for one when no thread watches for connections now.
  void LeaveAcceptGate();
  int Respond();
  int HandleKeepAlive();
  // Whether the answer about to be sent keeps the client connection (its
  // client asked for it): false when the keep-alive list has no room for
  // it (see the comment at the top); the answer then says
  // "Connection: close" and the connection is closed after it. Decided
  // once per request: asking again gives the same answer.
  bool MayKeep();
  // Whether MayKeep may be false for this request (the connection holds no
  // room and the list is full), without deciding.
  bool MayBeRefused();
  // MayKeep for the core's responses (http_set_keep_judge): the session
  // answering on this thread, when sn is its connection.
  static bool JudgeForCore(Session* sn);
  // The step's end (Work): the place stays, or, when the standby took it,
  // the thread no longer holds it and counts as busy.
  void EndWork();

  // Closes the client connection (when it is still open).
  void CloseClient();
  // Closes the client connection after its answer in stages, for a client
  // that may still be sending (it asked to keep the connection, or sent
  // more): its sending side is shut at once (the client sees the end of the
  // answer), and it waits among the closing connections of its listen
  // socket, without a thread, while its input is read off and dropped,
  // until the client closes, has sent 256 KiB, or LingerTimeout passes
  // after the client last took part of the answer still in the kernel (at
  // most ClientTimeout in all); then it is closed. A plain close would reset
  // the connection when more input comes, and the reset destroys what the
  // kernel still holds of the answer. Closed at once when the client has
  // closed already, when too few descriptors are free (see
  // DescriptorReserve) and on secure connections (the SSL layer ends them);
  // without the poll sets this thread reads the input off itself
  // (net_drain_input).
  void CloseInStages();
  // The core's staged closer (net_set_staged_close): CloseInStages for the
  // connection of the session answering on this thread; another socket is
  // drained and closed on the calling thread.
  static void StagedCloseForCore(PRFileDesc* sd);
  // The client of the request being answered asked to keep its connection:
  // set by the fast path, which then closes in stages what it does not
  // keep. Cleared for each request.
  void set_client_may_send(bool may) { client_may_send_ = may; }
  // Gives the kept connections this thread took from the poll set along
  // with the current one, and has not answered yet, back to the poll set,
  // where other threads take them. Called before anything that may take
  // time (hooks, a send that would block, a name lookup) and, within a step
  // (Work), at its first wait, so that a slow request or reader never holds
  // up the others; the thread counts as busy from then on (the accepting
  // threads are topped up).
  void HandBack();
  PRFileDesc* client_socket() const { return client_socket_; }
  const PRNetAddr& peer() const { return peer_; }
  char* data() { return data_; }
  int bytes_read() const { return bytes_read_; }
  int index() const { return index_; }
  const MultihomeDomain* domain() const;
  void set_keep_alive(int keep) { keep_alive_ = keep; }
  int keep_alive() const { return keep_alive_; }
  // The connection stays open and these bytes, read with the request just
  // answered, begin its next request (pipelining): they become the
  // session's data, and the next request is answered without waiting for
  // the connection. Line ends alone are dropped (some clients send one
  // after a body). bytes may lie in the session's buffer.
  void KeepUnread(const char* bytes, int n);

  // For tests: called by a thread that is about to park, before it is on
  // the free list (null in the daemon).
  static void (*parkHook)();

  static int sBuffer;     // HeaderBufferSize
  static int nbDataRaw;   // sBuffer + 64
  static PRIntervalTime acceptTimeoutInterval;
  static PRIntervalTime keepAliveTimeoutInterval;
  static int idleThreadSeconds;  // IdleThreadTimeout
  static KeepAliveList* KAList;

 protected:
  friend PRStatus SessionSocketClose(PRFileDesc* fd);
  bool AttachClient(PRFileDesc* csd);
  // A new session: its buffer, and a place on the busy list (every live
  // session is on the busy list until it parks, so that a shutdown reaches
  // the connections of sessions that never parked). False when out of memory.
  static bool Adopt(DaemonSession* s);
  // Waits on the free list until the session is wanted again: true. False
  // when it waited IdleThreadTimeout seconds (a pool that grew for a burst
  // gives its threads back): the thread is then to end at once, and the
  // session is left thread-less on the free list.
  bool Park();
  // Hands the client connection over to the kept connections of its listen
  // socket: 1; 2 when its next request has arrived already and take_now
  // (it stays with this session, its first bytes read; without take_now it
  // is listed and the poll set reports it again); 0 when it could not be
  // kept or the client closed it (it is then closed).
  int KeepClient(bool take_now = true);
  // Reads, without waiting, the first bytes of the next request of the
  // connection this session has taken over: 1, -1 when none are there yet,
  // 0 when the client closed or the read failed (the connection is then
  // closed).
  int ReadKeptRequest();
  // Takes over a kept connection of this session's listen socket whose
  // next request has arrived and reads its first bytes: 1, or 0 when there
  // is none (when wait is set, after waiting for one while the socket keeps
  // any; expired connections are closed meanwhile). One poll takes up to
  // kBatch such connections; the others wait in this session's queue and
  // are taken first. Without poll only the queue is looked at.
  int TakeKeptConnection(bool wait, bool poll = true);
  // Closes the queued connections (termination).
  void CloseQueued();
  // Gives the queued connections back to the poll set (HandBack's first
  // part); the next poll takes one connection.
  void ReturnQueued();
  // Ends this thread's step (its record off the pool's list): true when the
  // thread still holds its place, false when the standby took it (the
  // thread then holds none and counts as busy).
  bool SettleStep();
  // The keep-alive wait on the client socket itself (no poll sets).
  int WaitOnClient();
  // MayKeep's decision (see the comment at the top).
  bool JudgeKeep();
  // The accepting thread's wait, with the poll sets (called holding an
  // accept place, when accepts are serialised): waits for a new connection
  // or for a request on a waiting connection, takes the request (1, the
  // place still held) or 0 at termination, after an accept error, or
  // after a wait of a second without work while the pool has more waiting
  // threads than its minimum (the place given up). A new connection whose request is not there yet is
  // listed among the waiting ones, "first request", and holds no thread
  // until its bytes arrive or AcceptTimeout ends it.
  int WaitForRequest();
  // WaitForRequest's accept of one new connection (reported ready): 1 with
  // its first bytes read, 0 when there is nothing to answer now (none was
  // there, it closed, it waits for its first request in the poll set, or
  // descriptors are short, every connection makes progress and accepts
  // pause, see DescriptorReserve), -1
  // after an accept error (the place given up, the thread backed off).
  int AcceptNew();

  int index_ = 0;
  PRFileDesc* listen_socket_ = nullptr;
  PRFileDesc* client_socket_ = nullptr;  // written under sock_lock_
  PRNetAddr peer_{};
  int buffer_size_ = 0;
  char* data_ = nullptr;
  int bytes_read_ = 0;
  const char* domain_address_ = nullptr;
  int domain_port_ = 0;
  DaemonProcessor* processor_ = nullptr;
  PRThread* thread_ GUARDED_BY(park_lock_) = nullptr;
  int keep_alive_ = 0;
  int keep_judged_ = 0;     // MayKeep for this request: 0 not asked yet, 1 kept, -1 not kept
  bool pipelined_ = false;  // data_ holds the next request already (KeepUnread)
  bool client_may_send_ = false;  // see set_client_may_send
  HttpRequest request_{nullptr, this};
  ks::base::Mutex park_lock_;
  int park_state_ GUARDED_BY(park_lock_) = 1;  // 0 parked, 1 running, 2 wake-up requested
  ks::base::CondVar park_cv_;
  ks::base::Mutex sock_lock_;
  DaemonSession* free_next_ = nullptr;
  DaemonSession* busy_next_ = nullptr;
  DaemonSession* busy_prev_ = nullptr;
  bool on_busy_list_ = false;
  // The record the client connection waits in while it is kept (made when
  // it is first kept, released when it is closed), or null.
  KeptConnection* kept_ = nullptr;
  // Kept connections with a request waiting, taken from the poll set with
  // the current one: queued_[queued_head_, queued_count_) are this
  // session's to answer next (unlisted, their records owned by it).
  static constexpr int kBatch = 8;
  KeptConnection* queued_[kBatch] = {};
  int queued_head_ = 0;
  int queued_count_ = 0;
  // How many ready connections the next poll takes: kBatch at first and
  // after a request the fast path answered at once, 1 after one that had
  // to hand back (so that requests for the pipeline are not taken only to
  // be handed back).
  int batch_ = kBatch;
  // Counted among the busy threads (CountBusy) for the connections taken
  // since the last GetConnection; reset when the thread is back among the
  // accepting ones.
  bool counted_busy_ = false;
  // The pool whose accept place this thread holds, or null.
  listenSocketState* accept_place_ = nullptr;
  // Whether WaitForRequest takes a new connection before a waiting one's
  // request the next time both are there (they take turns).
  bool new_first_ = false;
  // Requests of the current client answered in a row (HandleKeepAlive).
  int same_client_ = 0;
  // This thread's step that keeps the place (Work): whether one runs (this
  // thread's own), and its record, whose fields are its pool's
  // (accept_gate_lock).
  bool in_step_ = false;
  placeStep step_;
};

class DaemonSessionUX : public DaemonSession {
 public:
  int HandleCachedResponse(PRFileDesc* csd, accel_file_cache_entry_t* entry, int keep,
                           long long* result) override;
  // A session for a listen socket: a parked one or a new one; null when
  // none can be had.
  static DaemonSession* Obtain();
};

#endif  // LIB_HTTPDAEMON_SESSION_H
