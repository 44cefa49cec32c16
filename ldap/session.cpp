// Sessions: the process-wide defaults, session creation, options, the
// internal locks and the session-layer allocator.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "ldap/ldap_internal.h"

namespace {

// Null members mean the C library. Each function is looked up on its own, so hooks have to be
// installed as a complete set, and a block must be freed under the hooks it was allocated with.
LDAPMemoryHooks g_mem_hooks{};
// The template for new sessions: ldap_init copies it byte by byte, and the setters write to it
// when called with a null session. Sessions that already exist do not follow later changes.
LDAP g_defaults{};
std::once_flag g_defaults_once;

// Uses the hook's mutex when the slot has a handle and the hook is set, and the slot's own mutex
// otherwise. ldap_init makes the handles.
void LockThreadId(LDAP* ld, int n, bool lock) {
  LockSlot& s = ld->ld_locks[n];
  if (lock) {
    if (s.handle && ld->ld_thread.mutex_lock) {
      ld->ld_thread.mutex_lock(s.handle);
    } else {
      s.own.lock();
    }
  } else {
    if (s.handle && ld->ld_thread.mutex_unlock) {
      ld->ld_thread.mutex_unlock(s.handle);
    } else {
      s.own.unlock();
    }
  }
}

void FreeControlArray(LDAPControl** ctrls) { ldap_controls_free(ctrls); }

}  // namespace

void* ksldapi_malloc(size_t size) {
  if (g_mem_hooks.ldapmem_malloc) return g_mem_hooks.ldapmem_malloc(size);
  return std::malloc(size);
}

void* ksldapi_calloc(size_t count, size_t size) {
  if (g_mem_hooks.ldapmem_calloc) return g_mem_hooks.ldapmem_calloc(count, size);
  return std::calloc(count, size);
}

void* ksldapi_realloc(void* block, size_t size) {
  if (g_mem_hooks.ldapmem_realloc) return g_mem_hooks.ldapmem_realloc(block, size);
  return std::realloc(block, size);
}

// Counterpart of the three allocators above; blocks from them must not go to free() directly,
// since a hook may have made them.
void ksldapi_free(void* block) {
  if (g_mem_hooks.ldapmem_free) {
    g_mem_hooks.ldapmem_free(block);
    return;
  }
  std::free(block);
}

// Null gives null. For any other input null means out of memory, which is how ldap_init and
// ldap_set_option read it.
char* ksldapi_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(ksldapi_malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

namespace {
// Makes scanned values come from the session layer's allocator, so that ksldapi_free is the right
// way to release them.
const ks::ber::Allocator kSessionAllocator = {ksldapi_malloc, ksldapi_realloc, ksldapi_free};
}  // namespace

ber_tag_t ksldapi_scanf(BerElement* ber, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ber_tag_t rc = ks::ber::VScanf(kSessionAllocator, ber, fmt, ap);
  va_end(ap);
  return rc;
}

// The entry points that touch the defaults call this first. Later calls change nothing, so options
// already set on the defaults survive.
void ksldapi_initialize_defaults() {
  std::call_once(g_defaults_once, [] {
    // Clears the hooks too, so this must have run before ldap_set_option stores any; run
    // afterwards it would wipe them out.
    g_mem_hooks = LDAPMemoryHooks{};
    // Everything not set below starts as zero or null.
    std::memset(static_cast<void*>(&g_defaults), 0, sizeof g_defaults);
    g_defaults.ld_options = LDAP_BITOPT_REFERRALS;
    g_defaults.ld_version = LDAP_VERSION2;
    g_defaults.ld_lberoptions = LBER_OPT_USE_DER;
    g_defaults.ld_refhoplimit = LDAP_DEFAULT_REFHOPLIMIT;
    g_defaults.ld_max_incoming = LBER_DEFAULT_MAX_INCOMING;
  });
}

namespace {

// Null switches the check off. Atomic, since it may be changed while other threads are taking
// locks.
std::atomic<void (*)(int, int)> g_lock_order_handler{nullptr};

// Tells threads apart when no thread-identity hook is installed: each live
// thread has its own address.
thread_local char tl_thread_key;

// Reports every lock of the session this thread holds that the lock order
// puts after lock n.
void CheckLockOrder(LDAP* ld, int n, const void* me, void (*handler)(int, int)) {
  for (int m = 0; m < LDAP_MAX_LOCK; ++m) {
    // Reads the owners without holding their locks. That works for this question, because a
    // thread's own key is stored in a slot only by that thread. Locks of equal rank are not
    // reported.
    if (m != n && ks::ldap::kLockRank[m] > ks::ldap::kLockRank[n] &&
        ld->ld_locks[m].owner.load(std::memory_order_acquire) == me) {
      // Reports the held lock first and the wanted one second; the wanted lock is still taken
      // afterwards.
      handler(m, n);
    }
  }
}

}  // namespace

namespace ks::ldap {
void SetLockOrderHandler(void (*handler)(int held, int taken)) { g_lock_order_handler.store(handler); }
}  // namespace ks::ldap

const void* ksldapi_thread_key(LDAP* ld) {
  // The hook has to give each thread its own steady value, and not null: null marks a free lock,
  // which the thread would then take for one it holds.
  if (ld->ld_extra_thread.thread_id) return ld->ld_extra_thread.thread_id();
  return &tl_thread_key;
}

// Handing over needs hook mutexes on both locks and a hook to try them with. With any of these
// absent, ksldapi_unlock just releases.
bool ksldapi_hand_over(LDAP* ld) {
  return ld->ld_locks && ld->ld_locks[LDAP_RESULT_LOCK].handle && ld->ld_locks[LDAP_PEND_LOCK].handle &&
         ld->ld_thread.mutex_lock && ld->ld_thread.mutex_unlock && ld->ld_extra_thread.mutex_trylock;
}

void ksldapi_lock(LDAP* ld, int n) {
  // A null session or one without slots needs no locking. Calls that work on the defaults pass a
  // null session and rely on this.
  if (!ld || !ld->ld_locks) return;
  LockSlot& s = ld->ld_locks[n];
  const void* me = ksldapi_thread_key(ld);
  // Locks are recursive. The owner equals me only if this thread stored it, so the depth can be
  // changed without further protection.
  if (s.owner.load(std::memory_order_acquire) == me) {
    ++s.depth;
    return;
  }
  // Checked before waiting, so that a wrong order is reported even if the wait would never end.
  if (auto* handler = g_lock_order_handler.load(std::memory_order_relaxed)) CheckLockOrder(ld, n, me, handler);
  LockThreadId(ld, n, true);
  // Set once the mutex is held, so only the holder writes the owner and the depth.
  s.owner.store(me, std::memory_order_release);
  s.depth = 1;
}

// True means the caller has to call ksldapi_unlock, also when this thread already held the lock or
// there was nothing to lock.
bool ksldapi_trylock(LDAP* ld, int n) {
  if (!ld || !ld->ld_locks) return true;
  LockSlot& s = ld->ld_locks[n];
  const void* me = ksldapi_thread_key(ld);
  if (s.owner.load(std::memory_order_acquire) == me) {
    ++s.depth;
    return true;
  }
  // A lock taken only if free cannot wait on anyone, so it is exempt from
  // the lock order.
  bool taken;
  if (s.handle && ld->ld_thread.mutex_lock) {
    if (ld->ld_extra_thread.mutex_trylock) {
      // The hook reports success as 0, like pthread_mutex_trylock.
      taken = ld->ld_extra_thread.mutex_trylock(s.handle) == 0;
    } else {
      ld->ld_thread.mutex_lock(s.handle);
      taken = true;
    }
  } else {
    taken = s.own.try_lock();
  }
  if (!taken) return false;
  s.owner.store(me, std::memory_order_release);
  s.depth = 1;
  return true;
}

void ksldapi_unlock(LDAP* ld, int n) {
  if (!ld || !ld->ld_locks) return;
  LockSlot& s = ld->ld_locks[n];
  // A call from a thread that does not hold the lock is ignored.
  if (s.owner.load(std::memory_order_acquire) != ksldapi_thread_key(ld)) return;
  // Only the outermost unlock releases. After two locks the depth is 2: the first unlock leaves 1
  // and returns, the second reaches 0 and goes on.
  if (--s.depth > 0) return;
  // Releasing the result lock hands the reading over to a sleeping thread,
  // and wakes those whose answers the reader queued while it could not take
  // the waiter list.
  bool hand_over = n == LDAP_RESULT_LOCK && ksldapi_hand_over(ld);
  bool wake_all = false;
  if (hand_over) {
    // Read and cleared while the result lock is still held, so that one release takes each request
    // to wake everybody.
    wake_all = ld->ld_wake_all;
    ld->ld_wake_all = false;
  }
  // Cleared before the mutex is released. Done after, it could erase the key of the thread that
  // took the lock next.
  s.owner.store(nullptr, std::memory_order_release);
  LockThreadId(ld, n, false);
  // Comes after the release, so that the thread it wakes can take the result lock.
  if (hand_over) ksldapi_pass_reading(ld, wake_all);
}

// The caller must hold lock n through a hook mutex, and the wait hook must be installed; none of
// that is checked here.
int ksldapi_cond_wait(LDAP* ld, void* cond, int n, const struct timeval* timeout) {
  LockSlot& s = ld->ld_locks[n];
  const void* me = s.owner.load(std::memory_order_relaxed);
  // Other holders overwrite the depth during the sleep, so it is kept here. The mutex is locked
  // once whatever the depth, so the hook's single release frees it even at depth 2.
  int depth = s.depth;
  // The hook releases the mutex while it sleeps: the lock is free meanwhile.
  s.owner.store(nullptr, std::memory_order_release);
  int rc = ld->ld_extra_thread.cond_wait(cond, s.handle, timeout);
  // The hook returns with the mutex held again, so owner and depth can be put back, also after a
  // timeout.
  s.owner.store(me, std::memory_order_release);
  s.depth = depth;
  return rc;
}

// A program with its own error number per thread can install hooks for it; otherwise the C
// library's errno is used.
int ksldapi_get_errno(LDAP* ld) {
  if (ld && ld->ld_thread.get_errno) return ld->ld_thread.get_errno();
  return errno;
}

void ksldapi_set_errno(LDAP* ld, int err) {
  if (ld && ld->ld_thread.set_errno) {
    ld->ld_thread.set_errno(err);
    return;
  }
  errno = err;
}

// The version of the default connection goes before that of the session. This takes the
// connections lock, so do not call it with the options lock held.
int ksldapi_version(LDAP* ld) {
  SessionLockOf<LDAP_CONN_LOCK> conn(ld);
  if (ld->ld_defconn) return ld->ld_defconn->lconn_version;
  return ld->ld_version;
}

int ksldapi_next_msgid(LDAP* ld) {
  SessionLockOf<LDAP_MSGID_LOCK> l(ld);
  // Counts up before use: with the counter starting at zero the first id is 1. LDAP keeps id 0 for
  // messages the server sends unasked.
  return ++ld->ld_msgid;
}

int ksldapi_alloc_ber_with_options(LDAP* ld, BerElement** berp) {
  char options;
  {
    SessionLockOf<LDAP_OPTION_LOCK> l(ld);
    // Copied out so that the lock is already released when the element is allocated and an error
    // is recorded.
    options = ld->ld_lberoptions;
  }
  *berp = ber_alloc_t(options);
  if (!*berp) {
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return LDAP_NO_MEMORY;
  }
  return LDAP_SUCCESS;
}

void ksldapi_set_ber_options(LDAP* ld, BerElement* ber) {
  SessionLockOf<LDAP_OPTION_LOCK> l(ld);
  // Gives an element made elsewhere the encoding options the session has now.
  ber->ber_options = ld->ld_lberoptions;
}

namespace {

// Points the session's socket buffer at its I/O hooks: the library reads and
// writes only through socket buffers.
void InstallIoHooks(LDAP* ld) {
  // With an emptied ld_io this passes null for both functions, which is how ldap_set_option takes
  // the hooks out again.
  ber_sockbuf_set_option(ld->ld_sbp, LBER_SOCKBUF_OPT_READ_FN, reinterpret_cast<void*>(ld->ld_io.io_read));
  ber_sockbuf_set_option(ld->ld_sbp, LBER_SOCKBUF_OPT_WRITE_FN, reinterpret_cast<void*>(ld->ld_io.io_write));
}

// Frees everything a session owns apart from connections, requests and
// responses (used by ldap_init failures and by unbind).
void FreeSessionShell(LDAP* ld) {
  ksldapi_session_unshared(ld);
  ber_sockbuf_free(ld->ld_sbp);
  ksldapi_free_select_info(ld->ld_selectinfo);
  ksldapi_free(ld->ld_defhost);
  FreeControlArray(ld->ld_servercontrols);
  FreeControlArray(ld->ld_clientcontrols);
  if (ld->ld_locks) {
    for (int i = 0; i < LDAP_MAX_LOCK; ++i) {
      // The hook's mutexes go first, as their handles are stored in the array deleted below. No
      // session lock may be held at this point.
      if (ld->ld_locks[i].handle && ld->ld_thread.mutex_free) ld->ld_thread.mutex_free(ld->ld_locks[i].handle);
    }
    delete[] ld->ld_locks;
  }
  // The record came from calloc and not from new, so it is released as a plain block and its
  // destructor does not run.
  ksldapi_free(ld);
}

}  // namespace

namespace ks::ldap {
// Gives the other files access to FreeSessionShell, which is local to this one.
void FreeSessionRecord(LDAP* ld) { FreeSessionShell(ld); }
}  // namespace ks::ldap

LDAP* ldap_init(const char* defhost, int defport) {
  ksldapi_initialize_defaults();
  // 0 is accepted and becomes LDAP_PORT at the end. There is no session to hold an error yet, so
  // the reason goes into errno.
  if (defport < 0 || defport > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  auto* ld = static_cast<LDAP*>(ksldapi_calloc(1, sizeof(LDAP)));
  if (!ld) return nullptr;
  ksldapi_session_unshared(ld);
  ksldapi_session_unshared(&g_defaults);
  // Copy the defaults; owned fields get copies of their own below.
  std::memcpy(static_cast<void*>(ld), &g_defaults, sizeof(LDAP));
  // Each pointer cleared here would otherwise be shared with the template, and FreeSessionShell
  // would free the template's data. A new owned field in LDAP needs a line here too.
  ld->ld_sbp = nullptr;
  ld->ld_selectinfo = nullptr;
  ld->ld_defhost = nullptr;
  ld->ld_servercontrols = nullptr;
  ld->ld_clientcontrols = nullptr;
  ld->ld_locks = nullptr;
  ld->ld_filtd = nullptr;
  ld->ld_error = ld->ld_matched = nullptr;
  ld->ld_requests = nullptr;
  ld->ld_responses = nullptr;
  ld->ld_abandoned = nullptr;
  ld->ld_defconn = ld->ld_conns = nullptr;
  ld->ld_memcache = nullptr;
  ld->ld_waiters = ld->ld_waiters_tail = nullptr;
  ld->ld_wake_all = false;

  // From here on each step runs only if those before it worked, and a single exit below frees
  // whatever was made.
  bool ok = true;
  ld->ld_selectinfo = ksldapi_new_select_info();
  ok = ok && ld->ld_selectinfo;
  if (ok) {
    ld->ld_sbp = ber_sockbuf_alloc();
    ok = ld->ld_sbp != nullptr;
  }
  if (ok && g_defaults.ld_defhost) {
    ld->ld_defhost = ksldapi_strdup(g_defaults.ld_defhost);
    ok = ld->ld_defhost != nullptr;
  }
  if (ok && defhost) {
    // The argument goes before the default host, whose copy was made just above and is dropped
    // here.
    ksldapi_free(ld->ld_defhost);
    ld->ld_defhost = ksldapi_strdup(defhost);
    ok = ld->ld_defhost != nullptr;
  }
  if (ok && g_defaults.ld_servercontrols) ok = ksldapi_dup_controls(nullptr, &ld->ld_servercontrols, g_defaults.ld_servercontrols) == 0;
  if (ok && g_defaults.ld_clientcontrols) ok = ksldapi_dup_controls(nullptr, &ld->ld_clientcontrols, g_defaults.ld_clientcontrols) == 0;
  if (ok) {
    // Uses new and not the session allocator, because the slots hold objects that need their
    // constructors run; nothrow turns a failure into the common exit.
    ld->ld_locks = new (std::nothrow) LockSlot[LDAP_MAX_LOCK];
    ok = ld->ld_locks != nullptr;
    if (ok && ld->ld_thread.mutex_alloc) {
      // A null handle is not an error: that slot falls back to its own mutex.
      for (int i = 0; i < LDAP_MAX_LOCK; ++i) ld->ld_locks[i].handle = ld->ld_thread.mutex_alloc();
    }
  }
  if (!ok) {
    FreeSessionShell(ld);
    return nullptr;
  }
  // Hooks set on the defaults reach the session here, now that its socket buffer exists.
  if (ld->ld_io_installed) InstallIoHooks(ld);
  // The option takes a pointer to an int, and a limit of 0 is handed on as null. ldap_set_option
  // does the same for a live session.
  if (ld->ld_max_incoming) {
    int max = static_cast<int>(ld->ld_max_incoming);
    ber_sockbuf_set_option(ld->ld_sbp, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, &max);
  } else {
    ber_sockbuf_set_option(ld->ld_sbp, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, nullptr);
  }
  ld->ld_defport = defport == 0 ? LDAP_PORT : defport;
  return ld;
}

// Unlike ldap_init this connects at once, and a failed connection frees the whole session again.
LDAP* ldap_open(const char* host, int port) {
  LDAP* ld = ldap_init(host, port);
  if (!ld) return nullptr;
  int rc;
  {
    // The inner block releases this lock before the session may be torn down.
    SessionLockOf<LDAP_CONN_LOCK> l(ld);
    rc = ksldapi_open_ldap_defconn(ld);
  }
  if (rc < 0) {
    // Free without sending unbind requests: nothing is connected.
    SessionLockOf<LDAP_CONN_LOCK>::Lock(ld);
    while (ld->ld_conns) ksldapi_free_connection(ld, ld->ld_conns, 1, 0);
    // Unlocked by hand because FreeSessionShell deletes the slots; a guard would still touch its
    // slot when the function ends.
    SessionLockOf<LDAP_CONN_LOCK>::Unlock(ld);
    FreeSessionShell(ld);
    return nullptr;
  }
  return ld;
}

int ldap_version(LDAPVersion* ver) {
  if (ver) {
    std::memset(ver, 0, sizeof *ver);
    ver->sdk_version = 310;
    ver->protocol_version = 300;
    ver->SSL_version = 300;
    ver->security_level = 0;
  }
  // The same number as sdk_version above, so the two have to be changed together. A null ver is
  // allowed when only this number is wanted.
  return 310;
}

void ldap_set_rebind_proc(LDAP* ld, LDAP_REBINDPROC_CALLBACK rebindproc, void* arg) {
  ksldapi_initialize_defaults();
  // A null session sets the default that later ldap_init calls copy.
  if (!ld) {
    g_defaults.ld_rebind_fn = rebindproc;
    g_defaults.ld_rebind_arg = arg;
    return;
  }
  // Function and argument change under one lock, so a reader that takes it sees a matching pair.
  SessionLockOf<LDAP_OPTION_LOCK> l(ld);
  ld->ld_rebind_fn = rebindproc;
  ld->ld_rebind_arg = arg;
}

namespace {

// The options that are a plain int of the session record: where each lives,
// or null for any other option. Setting one needs a value to read.
int* IntOption(LDAP* ld, int option) {
  switch (option) {
    case LDAP_OPT_DEREF: return &ld->ld_deref;
    case LDAP_OPT_SIZELIMIT: return &ld->ld_sizelimit;
    case LDAP_OPT_TIMELIMIT: return &ld->ld_timelimit;
    case LDAP_OPT_CACHE_STRATEGY: return &ld->ld_cache_strategy;
    case LDAP_OPT_CACHE_ENABLE: return &ld->ld_cache_on;
    case LDAP_OPT_REFERRAL_HOP_LIMIT: return &ld->ld_refhoplimit;
    case LDAP_OPT_KS_CONNECT_TIMEOUT: return &ld->ld_connect_timeout_ms;
    default: return nullptr;
  }
}

// The on/off options kept as one bit of ld_options.
struct BitOption {
  unsigned int bit;  // the LDAP_BITOPT_* bit
  bool inverted;     // the bit is set when the option is off
};

// Also serves both directions. The defaults leave every bit but referrals clear, which makes
// reconnecting, the inverted one, on by default.
std::optional<BitOption> FindBitOption(int option) {
  switch (option) {
    case LDAP_OPT_REFERRALS: return BitOption{LDAP_BITOPT_REFERRALS, false};
    case LDAP_OPT_RESTART: return BitOption{LDAP_BITOPT_RESTART, false};
    case LDAP_OPT_SSL: return BitOption{LDAP_BITOPT_SSL, false};
    case LDAP_OPT_KS_ASYNC_CONNECT: return BitOption{LDAP_BITOPT_ASYNC, false};
    // Reconnect on: a lost default connection is reopened (bit off).
    case LDAP_OPT_KS_RECONNECT: return BitOption{LDAP_BITOPT_NORECONNECT, true};
    default: return std::nullopt;
  }
}

void SetBitOption(LDAP* ld, BitOption opt, bool on) {
  // Switching reconnect on gives true != true, so its bit is cleared; switching it off sets the
  // bit. For the options that are not inverted, on simply sets the bit.
  if (on != opt.inverted) {
    ld->ld_options |= opt.bit;
  } else {
    ld->ld_options &= ~opt.bit;
  }
}

// The reverse of SetBitOption: a clear reconnect bit gives false != true and reads as on.
bool BitOptionOn(const LDAP* ld, BitOption opt) { return ((ld->ld_options & opt.bit) != 0) != opt.inverted; }

}  // namespace

int ldap_set_option(LDAP* ld, int option, const void* optdata) {
  ksldapi_initialize_defaults();
  // Process-wide hooks first: they do not belong to a session.
  if (option == LDAP_OPT_KS_MEMALLOC_FN_PTRS) {
    // Null goes back to the C library. This applies to all sessions and takes no lock, so install
    // the hooks before other threads use the library and before blocks are allocated.
    g_mem_hooks = optdata ? *static_cast<const LDAPMemoryHooks*>(optdata) : LDAPMemoryHooks{};
    return 0;
  }
  if (option == LDAP_OPT_KS_MEMCACHE) {
    // A memory cache belongs to one session, so there is no default to set.
    if (!ld) return -1;
    return ldap_memcache_set(ld, const_cast<LDAPMemoryCache*>(static_cast<const LDAPMemoryCache*>(optdata))) == 0 ? 0 : -1;
  }
  // The options below are written to the session, or to the template when there is none.
  LDAP* target = ld ? ld : &g_defaults;
  auto bad_param = [&] {
    if (ld) ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return -1;
  };
  if (option == LDAP_OPT_EXTRA_THREAD_FN_PTRS) {
    // Not under a session lock: the thread-identity slot decides who owns a
    // lock, so it must not change while this thread holds one.
    target->ld_extra_thread =
        optdata ? *static_cast<const LDAPExtraThreadFunctions*>(optdata) : LDAPExtraThreadFunctions{};
    return 0;
  }
  if (option == LDAP_OPT_PROTOCOL_VERSION) {
    // The version is read under the connections lock (it is the default
    // connection's when one exists), which comes before the options lock.
    int v = optdata ? *static_cast<const int*>(optdata) : 0;
    // A null value was read as 0 and is refused here along with other versions out of range.
    if (v < LDAP_VERSION2 || v > LDAP_VERSION3) return bad_param();
    if (!ld) {
      g_defaults.ld_version = v;
      return 0;
    }
    SessionLockOf<LDAP_CONN_LOCK> conn(ld);
    // A default connection that is already open keeps its own version, and ksldapi_version prefers
    // that one.
    ld->ld_version = v;
    return 0;
  }
  // Inside the locked part -2 stands for a bad parameter and -3 for no memory. Both are turned
  // into session errors after the unlock.
  int rc = 0;
  SessionLockOf<LDAP_OPTION_LOCK>::Lock(ld);
  int* int_field = IntOption(target, option);
  std::optional<BitOption> bit_option = FindBitOption(option);
  if (int_field) {
    if (optdata) {
      *int_field = *static_cast<const int*>(optdata);
    } else {
      rc = -2;
    }
  } else if (bit_option) {
    // The pointer itself is the value: null is off and anything else is on. What it points to is
    // not read, so a pointer to an int of 0 switches the option on.
    SetBitOption(target, *bit_option, optdata != nullptr);
  } else switch (option) {
    case LDAP_OPT_THREAD_FN_PTRS:
      target->ld_thread = optdata ? *static_cast<const LDAPThreadFunctions*>(optdata) : LDAPThreadFunctions{};
      break;
    case LDAP_OPT_REBIND_FN:
      // Here the pointer is the callback itself, not the address of a variable that holds it.
      target->ld_rebind_fn = reinterpret_cast<LDAP_REBINDPROC_CALLBACK>(const_cast<void*>(optdata));
      break;
    case LDAP_OPT_REBIND_ARG:
      target->ld_rebind_arg = const_cast<void*>(optdata);
      break;
    case LDAP_OPT_IO_FN_PTRS:
      if (optdata) {
        // Hook tables are copied whole, so the caller's structure need not outlive the call.
        target->ld_io = *static_cast<const LDAPIOFunctions*>(optdata);
        target->ld_io_installed = true;
      } else {
        target->ld_io = LDAPIOFunctions{};
        target->ld_io_installed = false;
      }
      // The template has no socket buffer; ldap_init installs the hooks for sessions made from it.
      if (ld) InstallIoHooks(ld);
      break;
    case LDAP_OPT_KS_DNS_FN_PTRS:
      target->ld_dns = optdata ? *static_cast<const LDAPDNSFunctions*>(optdata) : LDAPDNSFunctions{};
      break;
    case LDAP_OPT_CACHE_FN_PTRS:
      target->ld_cache = optdata ? *static_cast<const LDAPCacheFunctions*>(optdata) : LDAPCacheFunctions{};
      break;
    case LDAP_OPT_RESERVED_0F:
      if (optdata) target->ld_reserved0f = *static_cast<const int*>(optdata);
      break;
    case LDAP_OPT_SERVER_CONTROLS:
    case LDAP_OPT_CLIENT_CONTROLS: {
      LDAPControl*** where = option == LDAP_OPT_SERVER_CONTROLS ? &target->ld_servercontrols : &target->ld_clientcontrols;
      // Taken inside the options lock, as in ldap_get_option; keep that nesting the same in both.
      SessionLockOf<LDAP_CTRL_LOCK>::Lock(ld);
      rc = ksldapi_dup_controls(ld, where, const_cast<LDAPControl**>(static_cast<LDAPControl* const*>(optdata)));
      SessionLockOf<LDAP_CTRL_LOCK>::Unlock(ld);
      break;
    }
    case LDAP_OPT_HOST_NAME: {
      char* copy = nullptr;
      if (optdata) {
        copy = ksldapi_strdup(static_cast<const char*>(optdata));
        // The copy is made before the old name is freed, so running out of memory leaves the host
        // as it was. A null value clears it.
        if (!copy) { rc = -3; break; }
      }
      ksldapi_free(target->ld_defhost);
      target->ld_defhost = copy;
      break;
    }
    case LDAP_OPT_ERROR_NUMBER:
      // Errors belong to a session, so the defaults have none to set.
      if (!ld || !optdata) { rc = -2; break; }
      ksldapi_set_error(ld, *static_cast<const int*>(optdata));
      break;
    case LDAP_OPT_ERROR_STRING:
    case LDAP_OPT_MATCHED_DN: {
      if (!ld) { rc = -2; break; }
      char* matched = nullptr;
      char* error = nullptr;
      // Reads all three parts of the error, so that replacing one text keeps the code and the
      // other text.
      int err = ldap_get_lderrno(ld, &matched, &error);
      if (option == LDAP_OPT_ERROR_STRING) {
        ksldapi_set_error(ld, err, matched, static_cast<const char*>(optdata));
      } else {
        ksldapi_set_error(ld, err, static_cast<const char*>(optdata), error);
      }
      break;
    }
    case LDAP_OPT_KS_MAX_INCOMING: {
      if (!optdata) { rc = -2; break; }
      int max = *static_cast<const int*>(optdata);
      // A negative number would become a huge limit in the unsigned ber_len_t.
      if (max < 0) { rc = -2; break; }
      target->ld_max_incoming = static_cast<ber_len_t>(max);
      // Applies the limit to the live socket buffer too; on the defaults it waits for ldap_init.
      if (ld) ber_sockbuf_set_option(ld->ld_sbp, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, max ? &max : nullptr);
      break;
    }
    default:
      rc = -2;
      break;
  }
  SessionLockOf<LDAP_OPTION_LOCK>::Unlock(ld);
  // Reported here and not in the switch, so that the options lock is free by then.
  if (rc == -2) return bad_param();
  if (rc == -3) {
    if (ld) ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  // Any other failure comes from a called function and is passed on as -1.
  return rc == 0 ? 0 : -1;
}

// optdata must point to a variable of the option's own type, as nothing here can check it. Strings
// and control arrays come back as copies that the caller has to free.
int ldap_get_option(LDAP* ld, int option, void* optdata) {
  ksldapi_initialize_defaults();
  if (!optdata) {
    if (ld) ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  if (option == LDAP_OPT_KS_MEMALLOC_FN_PTRS) {
    *static_cast<LDAPMemoryHooks*>(optdata) = g_mem_hooks;
    return 0;
  }
  if (option == LDAP_OPT_KS_MEMCACHE) {
    // No default cache exists, so asking without a session fails.
    if (!ld) return -1;
    SessionLockOf<LDAP_MEMCACHE_LOCK> l(ld);
    *static_cast<LDAPMemoryCache**>(optdata) = ld->ld_memcache;
    return 0;
  }
  LDAP* src = ld ? ld : &g_defaults;
  // The version lives with the connections (lock 9), which come before the
  // options lock: read it before taking that.
  int version = 0;
  // ksldapi_version gives the default connection's version if there is one; the defaults have just
  // their own field.
  if (option == LDAP_OPT_PROTOCOL_VERSION) version = ld ? ksldapi_version(ld) : src->ld_version;
  int rc = 0;
  SessionLockOf<LDAP_OPTION_LOCK>::Lock(ld);
  const int* int_field = IntOption(src, option);
  std::optional<BitOption> bit_option = FindBitOption(option);
  if (int_field) {
    *static_cast<int*>(optdata) = *int_field;
  } else if (bit_option) {
    *static_cast<int*>(optdata) = BitOptionOn(src, *bit_option);
  } else switch (option) {
    case LDAP_OPT_DESC: {
      // Stays -1 when there is no session to ask.
      int fd = -1;
      if (ld) ber_sockbuf_get_option(ld->ld_sbp, LBER_SOCKBUF_OPT_DESC, &fd);
      *static_cast<int*>(optdata) = fd;
      break;
    }
    case LDAP_OPT_THREAD_FN_PTRS: *static_cast<LDAPThreadFunctions*>(optdata) = src->ld_thread; break;
    case LDAP_OPT_EXTRA_THREAD_FN_PTRS: *static_cast<LDAPExtraThreadFunctions*>(optdata) = src->ld_extra_thread; break;
    case LDAP_OPT_REBIND_FN: *static_cast<LDAP_REBINDPROC_CALLBACK*>(optdata) = src->ld_rebind_fn; break;
    case LDAP_OPT_REBIND_ARG: *static_cast<void**>(optdata) = src->ld_rebind_arg; break;
    case LDAP_OPT_IO_FN_PTRS: *static_cast<LDAPIOFunctions*>(optdata) = src->ld_io; break;
    case LDAP_OPT_KS_DNS_FN_PTRS: *static_cast<LDAPDNSFunctions*>(optdata) = src->ld_dns; break;
    case LDAP_OPT_CACHE_FN_PTRS: *static_cast<LDAPCacheFunctions*>(optdata) = src->ld_cache; break;
    case LDAP_OPT_RESERVED_0F: *static_cast<int*>(optdata) = src->ld_reserved0f; break;
    case LDAP_OPT_PROTOCOL_VERSION: *static_cast<int*>(optdata) = version; break;
    case LDAP_OPT_SERVER_CONTROLS:
    case LDAP_OPT_CLIENT_CONTROLS: {
      // Starts as null, so the caller does not get an uninitialised pointer if the copy fails.
      LDAPControl** out = nullptr;
      SessionLockOf<LDAP_CTRL_LOCK>::Lock(ld);
      rc = ksldapi_dup_controls(ld, &out, option == LDAP_OPT_SERVER_CONTROLS ? src->ld_servercontrols : src->ld_clientcontrols);
      SessionLockOf<LDAP_CTRL_LOCK>::Unlock(ld);
      *static_cast<LDAPControl***>(optdata) = out;
      break;
    }
    // A session without a host gives null, since ksldapi_strdup passes null through.
    case LDAP_OPT_HOST_NAME:
      *static_cast<char**>(optdata) = ksldapi_strdup(src->ld_defhost);
      break;
    case LDAP_OPT_ERROR_NUMBER:
      if (!ld) { rc = -2; break; }
      *static_cast<int*>(optdata) = ldap_get_lderrno(ld, nullptr, nullptr);
      break;
    case LDAP_OPT_ERROR_STRING:
    case LDAP_OPT_MATCHED_DN: {
      if (!ld) { rc = -2; break; }
      char* matched = nullptr;
      char* error = nullptr;
      // These pointers still belong to the session, so the caller gets a copy of the one asked
      // for.
      ldap_get_lderrno(ld, &matched, &error);
      *static_cast<char**>(optdata) = ksldapi_strdup(option == LDAP_OPT_ERROR_STRING ? error : matched);
      break;
    }
    // This is the session's own buffer and not a copy: the caller must not free it or use it after
    // the session is gone.
    case LDAP_OPT_KS_SOCKBUF: *static_cast<Sockbuf**>(optdata) = ld ? ld->ld_sbp : nullptr; break;
    case LDAP_OPT_KS_MAX_INCOMING: *static_cast<int*>(optdata) = static_cast<int>(src->ld_max_incoming); break;
    default:
      rc = -2;
      break;
  }
  SessionLockOf<LDAP_OPTION_LOCK>::Unlock(ld);
  // As in ldap_set_option, the error is recorded after the options lock is released.
  if (rc == -2) {
    if (ld) ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  return rc == 0 ? 0 : -1;
}
