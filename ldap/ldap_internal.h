// The inside of the LDAP session layer: the session, connection, server,
// request and message records, the internal locks and the functions the
// parts of the library call in each other. Not for callers of the library.
#ifndef LDAP_LDAP_INTERNAL_H
#define LDAP_LDAP_INTERNAL_H

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "ldap/ber_internal.h"
#include "ldap/ldap.h"
#include "platform/base/thread_annotations.h"

struct LDAPMemoryCache;
struct LDAPFiltDesc;

// Internal lock numbers. Every lock is recursive: a thread may take a lock
// it already holds again.
//
// Lock order. A thread that holds several locks of one session took them in
// this order, outermost first; it never takes a lock that comes earlier in
// the list than one it already holds (unless it holds that one already):
//
//   11 result reading       held across a whole wait for results
//   12 waiter list          (hand-over of results) taken by the reader with
//                           no lock but 11 held; a sleeper holding it looks at
//                           the request list and the queue (3, 4) and may try
//                           11, which it never waits for
//    1 memory cache         then the cache's own lock, under which 9 (the
//                           bound DN of a cache key) and 4 (queueing a
//                           cached answer) may be taken
//    9 connections          also guards the default connection's version
//    3 request list
//    4 response queue
//    5 abandoned ids
//    0 external-cache hooks held only around a hook call
//    7 options
//    6 default server controls
//    2 message-id counter
//   10 select state
//   13 lock bookkeeping     not taken: each lock records its owner and
//                           depth itself (LockSlot)
//    8 error state          innermost: every path may set the error
//
// So whatever needs the protocol version (lock 9) reads it before taking
// the options or controls lock, and the result reader takes the request list
// before the response queue. ks::ldap::SetLockOrderHandler lets tests check
// every nesting against this order.
enum : int {
  LDAP_CACHE_LOCK = 0,
  LDAP_MEMCACHE_LOCK = 1,
  LDAP_MSGID_LOCK = 2,
  LDAP_REQ_LOCK = 3,
  LDAP_RESP_LOCK = 4,
  LDAP_ABANDON_LOCK = 5,
  LDAP_CTRL_LOCK = 6,
  LDAP_OPTION_LOCK = 7,
  LDAP_ERR_LOCK = 8,
  LDAP_CONN_LOCK = 9,
  LDAP_SELECT_LOCK = 10,
  LDAP_RESULT_LOCK = 11,
  LDAP_PEND_LOCK = 12,
  LDAP_THREADID_LOCK = 13,
  LDAP_MAX_LOCK = 14,
};

// Connection status.
enum : int { LDAP_CONNST_CONNECTING = 2, LDAP_CONNST_CONNECTED = 3, LDAP_CONNST_DEAD = 4 };
// Request status.
enum : int {
  LDAP_REQST_INPROGRESS = 1,
  LDAP_REQST_CHASINGREFS = 2,
  LDAP_REQST_WRITING = 4,
  LDAP_REQST_CONNDEAD = 5,
};

struct LDAPServer {
  char* lsrv_host;
  char* lsrv_dn;
  int lsrv_port;
  unsigned int lsrv_options;  // LDAP_SRV_OPT_SECURE
  LDAPServer* lsrv_next;
};
constexpr unsigned int LDAP_SRV_OPT_SECURE = 0x01;

struct LDAPConn {
  Sockbuf* lconn_sb;
  BerElement* lconn_ber;   // message being received
  ks::ber::MessageSlab* lconn_slab;  // where received messages are kept (ber_internal.h)
  int lconn_version;
  int lconn_refcnt;
  time_t lconn_lastused;
  int lconn_status;
  LDAPServer* lconn_server;
  char* lconn_binddn;
  int lconn_bound;
  LDAPConn* lconn_next;
};

struct LDAPRequest {
  int lr_msgid;
  int lr_status;
  int lr_outrefcnt;
  int lr_origid;
  int lr_parentcnt;  // hop count
  int lr_res_msgtype;
  int lr_res_errno;
  char* lr_res_error;
  char* lr_res_matched;
  // The controls of the request's own final response (top-level requests
  // only; null when it had none): kept for the result rebuilt after its
  // referrals have been followed, so a paging cookie is not lost.
  LDAPControl** lr_res_ctrls;
  BerElement* lr_ber;
  LDAPConn* lr_conn;
  char* lr_binddn;
  LDAPRequest* lr_parent;
  LDAPRequest* lr_child;  // spawned chain
  LDAPRequest* lr_prev;
  LDAPRequest* lr_next;
  int lr_merged;  // its outcome has reached the parent (the parent's count is lowered)
};

struct LDAPMessage {
  int lm_msgid;
  int lm_msgtype;
  BerElement* lm_ber;
  LDAPMessage* lm_chain;
  LDAPMessage* lm_next;
  int lm_fromcache;
  LDAPMessage* lm_runtail;  // on a queued chain's head: last entry or reference of its leading run
};

// Descriptor interest of a session: fd_set bits when the select hook is
// installed, a poll table otherwise.
struct SelectInfo {
  fd_set si_readfds;
  fd_set si_writefds;
  fd_set si_use_readfds;
  fd_set si_use_writefds;
  std::vector<pollfd> si_pollfds;
};

// One internal lock: the caller's mutex (from the lock-create hook) or our
// own, made recursive by tracking the owning thread. Only the owner writes
// `depth`; `owner` is read by any thread, but only the thread it names can
// find its own identity there, so no lock is needed to keep the two.
struct LockSlot {
  void* handle = nullptr;
  std::mutex own;
  std::atomic<const void*> owner{nullptr};  // identity of the holder, null when free
  int depth = 0;                            // times the holder has taken it
};

// A thread sleeping in ldap_result while another reads (the hand-over of
// results). It lives on the sleeping thread's stack and is linked into the
// session's waiter list, guarded by lock 12, only while that thread sleeps.
struct LDAPWaiter {
  void* lw_cond;       // from the cond_alloc hook; freed before the record goes
  int lw_msgid;        // the id waited for, or LDAP_MSGID_ANY
  int lw_all;          // the all flag of the call: woken only by a final response
  int lw_posted;       // set by the reader: an answer for lw_msgid was queued
  int lw_baton;        // set on release of the result lock: come and read
  LDAPWaiter* lw_prev;
  LDAPWaiter* lw_next;
};

// A session lock as clang's thread-safety analysis knows it. It has no
// state: the lock itself is the session's LockSlot of the same number, taken
// and released by ksldapi_lock/ksldapi_unlock (application hooks, recursion
// and the rank check included). The session keeps one per lock number that
// code takes by name; SessionLockOf<n> takes lock n and tells the analysis
// it holds that member.
struct CAPABILITY("session lock") SessionCap {};

struct LDAP {
  // The analysis' names of the session locks (see SessionCap).
  SessionCap ld_cap_cache;     // 0  LDAP_CACHE_LOCK
  SessionCap ld_cap_memcache;  // 1  LDAP_MEMCACHE_LOCK
  SessionCap ld_cap_msgid;     // 2  LDAP_MSGID_LOCK
  SessionCap ld_cap_req;       // 3  LDAP_REQ_LOCK
  SessionCap ld_cap_resp;      // 4  LDAP_RESP_LOCK
  SessionCap ld_cap_abandon;   // 5  LDAP_ABANDON_LOCK
  SessionCap ld_cap_ctrl;      // 6  LDAP_CTRL_LOCK
  SessionCap ld_cap_option;    // 7  LDAP_OPTION_LOCK
  SessionCap ld_cap_err;       // 8  LDAP_ERR_LOCK
  SessionCap ld_cap_conn;      // 9  LDAP_CONN_LOCK
  SessionCap ld_cap_select;    // 10 LDAP_SELECT_LOCK
  SessionCap ld_cap_result;    // 11 LDAP_RESULT_LOCK
  SessionCap ld_cap_pend;      // 12 LDAP_PEND_LOCK
  Sockbuf* ld_sbp;
  int ld_version;
  char ld_lberoptions;
  int ld_deref;
  int ld_timelimit;
  int ld_sizelimit;
  LDAPFiltDesc* ld_filtd;
  int ld_errno GUARDED_BY(ld_cap_err);
  char* ld_error GUARDED_BY(ld_cap_err);
  char* ld_matched GUARDED_BY(ld_cap_err);
  int ld_msgid GUARDED_BY(ld_cap_msgid);
  LDAPRequest* ld_requests GUARDED_BY(ld_cap_req);  // and every request's lr_prev/lr_next
  LDAPMessage* ld_responses GUARDED_BY(ld_cap_resp);
  int* ld_abandoned GUARDED_BY(ld_cap_abandon);
  int ld_refhoplimit;
  unsigned int ld_options;
  char* ld_defhost;
  int ld_defport;
  LDAPConn* ld_defconn GUARDED_BY(ld_cap_conn);
  LDAPConn* ld_conns GUARDED_BY(ld_cap_conn);
  SelectInfo* ld_selectinfo;
  int ld_selectreadcnt;
  int ld_selectwritecnt;
  LDAP_REBINDPROC_CALLBACK ld_rebind_fn;
  void* ld_rebind_arg;
  LDAPIOFunctions ld_io;
  bool ld_io_installed;
  LDAPDNSFunctions ld_dns;
  LDAPThreadFunctions ld_thread;
  LockSlot* ld_locks;  // array of LDAP_MAX_LOCK
  int ld_cache_on;
  int ld_cache_strategy;
  LDAPCacheFunctions ld_cache;
  LDAPControl** ld_servercontrols GUARDED_BY(ld_cap_ctrl);
  LDAPControl** ld_clientcontrols GUARDED_BY(ld_cap_ctrl);
  LDAPMemoryCache* ld_memcache;
  LDAPExtraThreadFunctions ld_extra_thread;
  LDAPWaiter* ld_waiters GUARDED_BY(ld_cap_pend);  // sleeping threads, oldest first (lock 12)
  LDAPWaiter* ld_waiters_tail GUARDED_BY(ld_cap_pend);
  bool ld_wake_all;        // the reader queued answers it could not post yet (lock 11)
  int ld_connect_timeout_ms;
  ber_len_t ld_max_incoming;
  int ld_reserved0f;
};

// ---------------------------------------------------------------------------
// Session-layer allocator.
void* ksldapi_malloc(size_t size);
void* ksldapi_calloc(size_t count, size_t size);
void* ksldapi_realloc(void* block, size_t size);
void ksldapi_free(void* block);
char* ksldapi_strdup(const char* s);

// ber_scanf whose texts, values and arrays (letters a, O, o, B, v, V) come
// from the session-layer allocator: everything the session layer hands to
// its callers or keeps is read this way, so that ldap_memfree,
// ldap_value_free(_len), ldap_control_free and the session itself free it
// through the hooks that made it.
ber_tag_t ksldapi_scanf(BerElement* ber, const char* fmt, ...);

// Defaults and sessions.
void ksldapi_initialize_defaults();
int ksldapi_alloc_ber_with_options(LDAP* ld, BerElement** berp);
void ksldapi_set_ber_options(LDAP* ld, BerElement* ber);
void ksldapi_lock(LDAP* ld, int n);
void ksldapi_unlock(LDAP* ld, int n);
// Takes lock n if no other thread holds it; true when taken. Without a
// try-lock hook on a hooked lock it waits like ksldapi_lock.
bool ksldapi_trylock(LDAP* ld, int n);
// Sleeps on cond through the cond_wait hook, releasing lock n (held once by
// the caller) meanwhile; returns the hook's result. Lock n is held again on
// return either way.
int ksldapi_cond_wait(LDAP* ld, void* cond, int n, const struct timeval* timeout);
// The calling thread's identity as the locks record it.
const void* ksldapi_thread_key(LDAP* ld);
// Whether results are handed over between threads (see ldap.h).
bool ksldapi_hand_over(LDAP* ld);
int ksldapi_get_errno(LDAP* ld);
void ksldapi_set_errno(LDAP* ld, int err);
int ksldapi_version(LDAP* ld);  // protocol version of the default connection or session
int ksldapi_next_msgid(LDAP* ld);

// Scoped lock of one session lock chosen at run time. The analysis does
// not see it: code that takes a lock it names uses SessionLockOf below.
class SessionLock {
 public:
  SessionLock(LDAP* ld, int n) : ld_(ld), n_(n) { ksldapi_lock(ld_, n_); }
  ~SessionLock() { ksldapi_unlock(ld_, n_); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  LDAP* ld_;
  int n_;
};

// SessionLockOf<n>: session lock n for the rest of the scope, known to the
// analysis as the session's SessionCap member for n. It calls
// ksldapi_lock/ksldapi_unlock, so it behaves exactly as SessionLock(ld, n)
// (a null ld takes nothing). Lock, Unlock and TryLock do the same for code
// that cannot hold it for a scope.
template <int N>
class SessionLockOf;

#define KSLDAPI_SESSION_LOCK_OF(N, cap)                                                           \
  template <>                                                                                   \
  class SCOPED_CAPABILITY SessionLockOf<N> {                                                    \
   public:                                                                                      \
    explicit SessionLockOf(LDAP* ld) ACQUIRE(ld->cap) NO_THREAD_SAFETY_ANALYSIS : ld_(ld) { ksldapi_lock(ld, N); }        \
    ~SessionLockOf() RELEASE() NO_THREAD_SAFETY_ANALYSIS { ksldapi_unlock(ld_, N); }                                      \
    SessionLockOf(const SessionLockOf&) = delete;                                               \
    SessionLockOf& operator=(const SessionLockOf&) = delete;                                    \
    static void Lock(LDAP* ld) ACQUIRE(ld->cap) NO_THREAD_SAFETY_ANALYSIS { ksldapi_lock(ld, N); }                        \
    static void Unlock(LDAP* ld) RELEASE(ld->cap) NO_THREAD_SAFETY_ANALYSIS { ksldapi_unlock(ld, N); }                    \
    static bool TryLock(LDAP* ld) TRY_ACQUIRE(true, ld->cap) NO_THREAD_SAFETY_ANALYSIS { return ksldapi_trylock(ld, N); } \
    /* Tells the analysis that the lock is held: taken where it cannot see. */                  \
    static void AssertHeld(LDAP* ld) ASSERT_CAPABILITY(ld->cap) { (void)ld; }                             \
                                                                                                \
   private:                                                                                     \
    LDAP* ld_;                                                                                  \
  }

KSLDAPI_SESSION_LOCK_OF(LDAP_CACHE_LOCK, ld_cap_cache);
KSLDAPI_SESSION_LOCK_OF(LDAP_MEMCACHE_LOCK, ld_cap_memcache);
KSLDAPI_SESSION_LOCK_OF(LDAP_MSGID_LOCK, ld_cap_msgid);
KSLDAPI_SESSION_LOCK_OF(LDAP_REQ_LOCK, ld_cap_req);
KSLDAPI_SESSION_LOCK_OF(LDAP_RESP_LOCK, ld_cap_resp);
KSLDAPI_SESSION_LOCK_OF(LDAP_ABANDON_LOCK, ld_cap_abandon);
KSLDAPI_SESSION_LOCK_OF(LDAP_CTRL_LOCK, ld_cap_ctrl);
KSLDAPI_SESSION_LOCK_OF(LDAP_OPTION_LOCK, ld_cap_option);
KSLDAPI_SESSION_LOCK_OF(LDAP_ERR_LOCK, ld_cap_err);
KSLDAPI_SESSION_LOCK_OF(LDAP_CONN_LOCK, ld_cap_conn);
KSLDAPI_SESSION_LOCK_OF(LDAP_SELECT_LOCK, ld_cap_select);
KSLDAPI_SESSION_LOCK_OF(LDAP_RESULT_LOCK, ld_cap_result);
KSLDAPI_SESSION_LOCK_OF(LDAP_PEND_LOCK, ld_cap_pend);
#undef KSLDAPI_SESSION_LOCK_OF

// Tells the analysis that no other thread can reach the session (it is being
// made or freed, or it is the defaults, which are set before sessions are
// used and read without a lock): its guarded fields may be touched freely.
inline void ksldapi_session_unshared(LDAP* ld)
    ASSERT_CAPABILITY(ld->ld_cap_err, ld->ld_cap_msgid, ld->ld_cap_req, ld->ld_cap_resp, ld->ld_cap_abandon,
                      ld->ld_cap_conn, ld->ld_cap_ctrl, ld->ld_cap_pend) {
  (void)ld;
}

// Errors and controls.
int ksldapi_set_error(LDAP* ld, int err, const char* matched = nullptr, const char* errmsg = nullptr);
int ksldapi_parse_result(LDAP* ld, int msgtype, BerElement* rber, int* errcodep, char** matchednp,
                         char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp);
int ksldapi_put_controls(LDAP* ld, LDAPControl** ctrls, int closeseq, BerElement* ber);
// Writes the list (not empty) as the [0] Controls of a version 3 message;
// takes no lock. False when the element cannot take it.
bool ksldapi_encode_controls(LDAPControl* const* ctrls, BerElement* ber);
int ksldapi_get_controls(BerElement* ber, LDAPControl*** controlsp);
int ksldapi_dup_controls(LDAP* ld, LDAPControl*** ldctrls, LDAPControl** newctrls);
int ksldapi_build_control(const char* oid, BerElement* ber, int freeber, char iscritical,
                          LDAPControl** ctrlp);
int ksldapi_parse_reference(LDAP* ld, BerElement* rber, char*** referralsp, LDAPControl*** serverctrlsp);

// Connections and select.
int ksldapi_open_ldap_connection(LDAP* ld, Sockbuf* sb, const char* host, int defport,
                                 char** krbinstancep, int async, int secure);
int ksldapi_connect_to_host(LDAP* ld, Sockbuf* sb, const char* host, unsigned long address,
                            int port, int async, int secure);
void ksldapi_close_connection(LDAP* ld, Sockbuf* sb);
int ksldapi_open_ldap_defconn(LDAP* ld) REQUIRES(ld->ld_cap_conn);
LDAPConn* ksldapi_new_connection(LDAP* ld, LDAPServer** srvlistp, int use_ldsb, int connect, int bind)
    REQUIRES(ld->ld_cap_conn);
LDAPConn* ksldapi_find_connection(LDAP* ld, LDAPServer* srv, int any) REQUIRES(ld->ld_cap_conn);
void ksldapi_free_connection(LDAP* ld, LDAPConn* lc, int force, int unbind) REQUIRES(ld->ld_cap_conn);
// Marks the connections of sb (all when sb is null) and their requests dead;
// takes the request list's lock for its walk.
void ksldapi_connection_lost(LDAP* ld, Sockbuf* sb) REQUIRES(ld->ld_cap_conn);
int ksldapi_ber_flush(LDAP* ld, Sockbuf* sb, BerElement* ber, int freeit, int async) REQUIRES(ld->ld_cap_conn);
SelectInfo* ksldapi_new_select_info();
void ksldapi_free_select_info(SelectInfo* si);
void ksldapi_mark_select_read(LDAP* ld, Sockbuf* sb);
void ksldapi_mark_select_write(LDAP* ld, Sockbuf* sb);
void ksldapi_mark_select_clear(LDAP* ld, Sockbuf* sb);
int ksldapi_is_read_ready(LDAP* ld, Sockbuf* sb);
int ksldapi_is_write_ready(LDAP* ld, Sockbuf* sb);
int ksldapi_do_ldap_select(LDAP* ld, struct timeval* timeout);
void ksldapi_free_servers(LDAPServer* srv);

// Requests and referrals.
int ksldapi_send_initial_request(LDAP* ld, int msgid, unsigned long msgtype, const char* dn,
                                 BerElement* ber);
int ksldapi_send_server_request(LDAP* ld, BerElement* ber, int msgid, LDAPRequest* parentreq,
                                LDAPServer* srvlist, LDAPConn* lc, const char* bindreqdn, int bind);
LDAPRequest* ksldapi_find_request_by_msgid(LDAP* ld, int msgid);
// free_conn (also free the request's connection) only with lock 9 held.
void ksldapi_free_request(LDAP* ld, LDAPRequest* lr, int free_conn);
int ksldapi_chase_v2_referrals(LDAP* ld, LDAPRequest* lr, char** errstrp, int* totalcountp,
                               int* chasingcountp);
int ksldapi_chase_v3_refs(LDAP* ld, LDAPRequest* lr, char** refs, int is_reference,
                          int* totalcountp, int* chasingcountp);
int ksldapi_append_referral(LDAP* ld, char** referralsp, const char* s);
// A copy, made under the connection lock, of the DN the default connection
// is bound as ("" for an anonymous bind), or nothing when it is not
// connected and bound. A copy, because a bind on another thread replaces
// (and frees) the connection's own as soon as the lock is released.
std::optional<std::string> ksldapi_get_binddn(LDAP* ld);
int ksldapi_send_unbind(LDAP* ld, Sockbuf* sb, LDAPControl** serverctrls) REQUIRES(ld->ld_cap_conn);

// Results.
// ldap_result for a caller that holds the result lock: it releases it.
int ksldapi_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result)
    RELEASE(ld->ld_cap_result);
void ksldapi_add_result_to_cache(LDAP* ld, LDAPMessage* m);
// Hand-over of results. ksldapi_wait_result is called by a thread that found
// the result lock busy: it returns what ldap_result returns, or -2 to try the
// lock again, or -3 when it took the result lock itself (the caller then
// reads). deadline is null for no time-out. ksldapi_post_result tells the
// waiter of msgid (or a waiter for any id) that an answer was queued; final
// is false for a search entry or reference. Called by the result-lock holder.
int ksldapi_wait_result(LDAP* ld, int msgid, int all, const std::chrono::steady_clock::time_point* deadline,
                        LDAPMessage** result);
void ksldapi_post_result(LDAP* ld, int msgid, bool final);
// After the result lock is released: with wake_all every sleeper is told
// to look at the queue again; then the oldest sleeper is woken to read.
void ksldapi_pass_reading(LDAP* ld, bool wake_all);
// Applies the referral decision to a final response of a request; returns
// the number of referrals being chased.
int ksldapi_check_for_refs(LDAP* ld, LDAPRequest* lr, BerElement* ber, int ldapversion,
                           int* totalcountp, int* chasingcountp);

// URLs.
int ksldapi_url_parse(const char* url, LDAPURLDesc** ludpp, int dn_required);
void ksldapi_hex_unescape(char* s);

// Synchronous wait shared by the `_s` forms.
int ksldapi_sync_wait(LDAP* ld, int msgid);
// Synchronous wait for a whole search result, kept in *res for the caller.
// A search that runs out of time is abandoned and gives LDAP_TIMEOUT.
int ksldapi_search_wait(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** res);

// Filters.
int ksldapi_put_filter(BerElement* ber, char* str);


// Memory cache calls made by the search, result and abandon code.
int ldap_memcache_createkey(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                            int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                            unsigned long* keyp);
int ldap_memcache_result(LDAP* ld, int msgid, unsigned long key);
int ldap_memcache_new(LDAP* ld, int msgid, unsigned long key, const char* basedn);
int ldap_memcache_append(LDAP* ld, int msgid, int bLast, LDAPMessage* result);
int ldap_memcache_abandon(LDAP* ld, int msgid);
// The same with the whole key text, which the cache compares besides the
// checksum.
int ldap_memcache_createkey(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                            int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                            unsigned long* keyp, std::string* keytext);
int ldap_memcache_result(LDAP* ld, int msgid, unsigned long key, const std::string* keytext);
int ldap_memcache_new(LDAP* ld, int msgid, unsigned long key, const char* basedn, const std::string* keytext);

namespace ks::ldap {

// Position of each lock (by number) in the lock order above; lower is outer.
inline constexpr int kLockRank[LDAP_MAX_LOCK] = {
    /*0*/ 7, /*1*/ 2, /*2*/ 10, /*3*/ 4,  /*4*/ 5,  /*5*/ 6,  /*6*/ 9,
    /*7*/ 8, /*8*/ 13, /*9*/ 3, /*10*/ 11, /*11*/ 0, /*12*/ 1, /*13*/ 12,
};

// Lock-order checking, for tests: while a handler is set, a thread that
// takes lock `taken` of a session while holding lock `held` of the same
// session ranked after it calls handler(held, taken) first. Set it before
// sessions are used concurrently; null turns the check off.
void SetLockOrderHandler(void (*handler)(int held, int taken));

// For tests: how many threads sleep in the session's waiter list, and how
// many response chains for msgid (LDAP_MSGID_ANY: any) are queued.
int WaiterCount(LDAP* ld);
int QueuedResponses(LDAP* ld, int msgid);

void MemcacheStats(LDAPMemoryCache* c, unsigned long* lookups, unsigned long* hits, unsigned long* used);
}  // namespace ks::ldap

#endif  // LDAP_LDAP_INTERNAL_H
