#include "lib/safs/logbuf.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"

namespace {

constexpr int kDefaultRingBuffers = 2;
constexpr int kDefaultRingSize = 65536;
constexpr int kDefaultThreadSize = 8192;
constexpr int kErrorReportSeconds = 60;

// The calling thread's chain of thread buffers lives in a holder that stays
// in the thread's slot for the thread's life (replacing a slot's value would
// run its destructor on the old one).
struct ThreadChain {
  log_thread_buf_t* head = nullptr;
};

std::atomic<int> g_tls{-1};  // logbuf_tls
CRITICAL g_list_lock = nullptr;
log_file_buf_t* g_list GUARDED_BY(g_list_lock) = nullptr;
std::atomic<int> g_flush_seconds{0};

// Owner of a thread buffer: written by a writer's destruction on another
// thread while the buffer's thread walks its chain.
log_file_buf_t* OwnerOf(log_thread_buf_t* tb) {
  return std::atomic_ref<log_file_buf_t*>(tb->owner).load(std::memory_order_acquire);
}
void SetOwner(log_thread_buf_t* tb, log_file_buf_t* lf) {
  std::atomic_ref<log_file_buf_t*>(tb->owner).store(lf, std::memory_order_release);
}

ThreadChain* Chain(bool create) {
  int key = g_tls.load(std::memory_order_acquire);
  if (key < 0) return nullptr;
  auto* chain = static_cast<ThreadChain*>(PR_GetThreadPrivate(static_cast<PRUintn>(key)));
  if (!chain && create) {
    chain = new (std::nothrow) ThreadChain;
    if (chain) PR_SetThreadPrivate(static_cast<PRUintn>(key), chain);
  }
  return chain;
}

int ParamInt(pblock* pb, const char* name, int dflt) {
  const char* v = pb ? pblock_findval(name, pb) : nullptr;
  if (!v) return dflt;
  int n = std::atoi(v);
  return n > 0 ? n : dflt;
}

// Reports a failed write of a log buffer, at most once a minute per file.
void ReportWriteError(log_file_buf_t* lf, int bytes, int err) {
  crit_enter(lf->state_lock);
  time_t now = std::time(nullptr);
  if (lf->last_error_report == 0 || now - lf->last_error_report >= kErrorReportSeconds) {
    int missed = lf->unreported_errors;
    lf->unreported_errors = 0;
    lf->last_error_report = now;
    crit_exit(lf->state_lock);
    if (missed > 0) {
      ereport(DEGREE_FAILURE, "log-buf: cannot write %d bytes to a log file (%s); %d earlier writes failed too",
              bytes, std::strerror(err), missed);
    } else {
      ereport(DEGREE_FAILURE, "log-buf: cannot write %d bytes to a log file (%s)", bytes, std::strerror(err));
    }
    return;
  }
  ++lf->unreported_errors;
  crit_exit(lf->state_lock);
}

int WriteDirect(log_file_buf_t* lf, const char* data, int len) {
  if (len <= 0) return IO_OKAY;
  int rv = system_fwrite_atomic(lf->fd, data, len);
  if (rv == IO_ERROR) ReportWriteError(lf, len, errno);
  return rv;
}

// Waits until the current ring buffer takes data.
void WaitCurrentFree(log_file_buf_t* lf) REQUIRES(lf->file_lock) {
  for (;;) {
    log_thread_buf_t* rb = &lf->ring[lf->ring_index];
    crit_enter(lf->state_lock);
    bool writing = rb->state == LOGBUF_WRITING;
    if (writing) condvar_wait(lf->cv);
    crit_exit(lf->state_lock);
    if (!writing) return;
  }
}

// Appends bytes to the current ring buffer, writing full ring buffers out
// first. The bytes must be fewer than a ring buffer holds.
void AppendToRing(log_file_buf_t* lf, const char* data, int len) REQUIRES(lf->file_lock) {
  for (;;) {
    WaitCurrentFree(lf);
    log_thread_buf_t* rb = &lf->ring[lf->ring_index];
    if (rb->used + len >= rb->size) {
      _logbuf_flush_disk(lf);
      continue;
    }
    std::memcpy(rb->data + rb->used, data, static_cast<size_t>(len));
    rb->used += len;
    return;
  }
}

// Releases the buffers of the calling thread's chain whose file was
// destroyed (their bytes went with it). Only the chain's own thread walks
// or changes the chain, and a buffer without a file never gets one again.
void ReleaseOrphans(ThreadChain* chain) {
  for (log_thread_buf_t** p = &chain->head; *p;) {
    log_thread_buf_t* tb = *p;
    if (OwnerOf(tb)) {
      p = &tb->thread_next;
      continue;
    }
    *p = tb->thread_next;
    _log_thread_buf_destroy(tb);
  }
}

// The calling thread's buffer for lf, made on first use; null when none
// can be made. Buffers of destroyed files are released on the way.
log_thread_buf_t* ThreadBuffer(log_file_buf_t* lf, bool create) {
  ThreadChain* chain = Chain(create);
  if (!chain) return nullptr;
  if (create) ReleaseOrphans(chain);
  for (log_thread_buf_t* tb = chain->head; tb; tb = tb->thread_next) {
    if (OwnerOf(tb) == lf) return tb;
  }
  if (!create) return nullptr;
  log_thread_buf_t* tb = _log_thread_buf_create(lf, lf->tbuf_size);
  if (tb) _log_thread_link(tb);
  return tb;
}

// Unlinks a thread buffer from its file's list.
void UnlinkFromFile(log_file_buf_t* lf, log_thread_buf_t* tb) REQUIRES(lf->file_lock) {
  for (log_thread_buf_t** p = &lf->thread_buffers; *p; p = &(*p)->file_next) {
    if (*p == tb) {
      *p = tb->file_next;
      tb->file_next = nullptr;
      return;
    }
  }
}

// Empties a chain of thread buffers into their rings and releases them.
void ReleaseChain(log_thread_buf_t* tb) {
  if (!tb) return;
  crit_enter(g_list_lock);  // no writer is destroyed meanwhile
  while (tb) {
    log_thread_buf_t* next = tb->thread_next;
    if (log_file_buf_t* lf = OwnerOf(tb)) {
      crit_enter(lf->file_lock);
      logbuf_flush(tb);
      UnlinkFromFile(lf, tb);
      crit_exit(lf->file_lock);
    }
    _log_thread_buf_destroy(tb);
    tb = next;
  }
  crit_exit(g_list_lock);
}

// A thread that ends hands its records on.
void ThreadExit(void* data) {
  auto* chain = static_cast<ThreadChain*>(data);
  if (!chain) return;
  ReleaseChain(chain->head);
  delete chain;
}

// The flusher threads and how they are told to stop. Never destroyed: the
// process may end while a flusher still sleeps on it.
struct Flushers {
  ks::base::Mutex lock;
  ks::base::CondVar wake;                      // notified when stop is set
  bool stop GUARDED_BY(lock) = false;
  std::vector<PRThread*> threads GUARDED_BY(lock);  // joinable, running
};

Flushers& TheFlushers() {
  static Flushers* flushers = new Flushers;
  return *flushers;
}

}  // namespace

namespace ks::safs {
int LogFlushIntervalSeconds() { return g_flush_seconds.load(); }
}  // namespace ks::safs

int logbuf_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_list_lock = crit_init();
    PRUintn index;
    if (PR_NewThreadPrivateIndex(&index, ThreadExit) == PR_SUCCESS) {
      g_tls.store(static_cast<int>(index), std::memory_order_release);
    }
  });
  return 0;
}

log_thread_buf_t* _log_thread_buf_create(log_file_buf_t* owner, int size) {
  auto* tb = static_cast<log_thread_buf_t*>(system_calloc_perm(sizeof(log_thread_buf_t)));
  char* data = tb ? static_cast<char*>(system_malloc_perm(static_cast<size_t>(size))) : nullptr;
  if (!data) {
    system_free_perm(tb);
    ereport(DEGREE_FAILURE, "log-thread-buf-create: out of memory");
    return nullptr;
  }
  tb->data = data;
  tb->size = size;
  tb->state = LOGBUF_FREE;
  tb->owner = owner;
  if (owner) {
    crit_enter(owner->file_lock);
    tb->file_next = owner->thread_buffers;
    owner->thread_buffers = tb;
    crit_exit(owner->file_lock);
  }
  return tb;
}

void _log_thread_buf_destroy(log_thread_buf_t* tb) {
  if (!tb) return;
  system_free_perm(tb->data);
  system_free_perm(tb);
}

void _log_thread_link(log_thread_buf_t* tb) {
  ThreadChain* chain = Chain(true);
  if (!chain || !tb) return;
  tb->thread_next = chain->head;
  chain->head = tb;
}

log_file_buf_t* logbuf_new(pblock* pb, SYS_FILE fd) {
  logbuf_init();
  int nbufs = ParamInt(pb, "num-buffers", kDefaultRingBuffers);
  int ring_size = ParamInt(pb, "buffer-size", kDefaultRingSize);
  int tbuf_size = ParamInt(pb, "thread-buffer-size", kDefaultThreadSize);
  if (ring_size < 2) ring_size = 2;
  // A thread buffer must fit into an empty ring buffer.
  if (tbuf_size >= ring_size) tbuf_size = ring_size / 2 > 0 ? ring_size / 2 : 1;

  auto* lf = static_cast<log_file_buf_t*>(system_calloc_perm(sizeof(log_file_buf_t)));
  auto* ring = lf ? static_cast<log_thread_buf_t*>(
                        system_calloc_perm(sizeof(log_thread_buf_t) * static_cast<size_t>(nbufs)))
                  : nullptr;
  bool ok = ring != nullptr;
  for (int i = 0; ok && i < nbufs; ++i) {
    ring[i].data = static_cast<char*>(system_malloc_perm(static_cast<size_t>(ring_size)));
    ring[i].size = ring_size;
    ring[i].state = LOGBUF_FREE;
    ok = ring[i].data != nullptr;
  }
  if (!ok) {
    for (int i = 0; ring && i < nbufs; ++i) system_free_perm(ring[i].data);
    system_free_perm(ring);
    system_free_perm(lf);
    ereport(DEGREE_FAILURE, "log-buf-create: out of memory");
    return nullptr;
  }
  lf->fd = fd;
  lf->tbuf_size = tbuf_size;
  lf->nbufs = nbufs;
  lf->ring = ring;  // ring_index 0, the first (zeroed by the allocation)
  lf->file_lock = crit_init();
  lf->state_lock = crit_init();
  lf->cv = condvar_init(lf->state_lock);
  crit_enter(g_list_lock);
  lf->next = g_list;
  g_list = lf;
  crit_exit(g_list_lock);
  return lf;
}

int logbuf_write(log_file_buf_t* lf, const char* data, int length) {
  if (!lf || !data || length <= 0) return 0;
  log_thread_buf_t* tb = ThreadBuffer(lf, true);
  crit_enter(lf->file_lock);
  if (lf->closed || !tb) {
    // At exit, or without a buffer of our own: straight to the file.
    int rv = WriteDirect(lf, data, length);
    crit_exit(lf->file_lock);
    return rv;
  }
  if (length >= tb->size) {
    // Longer than a thread buffer: our earlier records go first, then this
    // one whole, through the ring when it fits there.
    logbuf_flush(tb);
    if (length < lf->ring[0].size) {
      AppendToRing(lf, data, length);
    } else {
      _logbuf_flush_disk(lf);
      WriteDirect(lf, data, length);
    }
    crit_exit(lf->file_lock);
    return 0;
  }
  if (tb->used + length >= tb->size) logbuf_flush(tb);
  std::memcpy(tb->data + tb->used, data, static_cast<size_t>(length));
  tb->used += length;
  crit_exit(lf->file_lock);
  return 0;
}

void logbuf_flush(log_thread_buf_t* tb) {
  if (!tb) return;
  log_file_buf_t* lf = OwnerOf(tb);
  if (!lf) return;
  crit_enter(lf->file_lock);
  if (tb->used > 0) {
    AppendToRing(lf, tb->data, tb->used);
    tb->used = 0;
  }
  crit_exit(lf->file_lock);
}

void _logbuf_flush_disk(log_file_buf_t* lf) {
  if (!lf) return;
  crit_enter(lf->file_lock);
  WaitCurrentFree(lf);
  log_thread_buf_t* rb = &lf->ring[lf->ring_index];
  if (rb->used == 0) {
    crit_exit(lf->file_lock);
    return;
  }
  crit_enter(lf->state_lock);
  rb->state = LOGBUF_WRITING;
  crit_exit(lf->state_lock);
  lf->ring_index = (lf->ring_index + 1) % lf->nbufs;
  crit_exit(lf->file_lock);

  // Outside the file lock: the other ring buffers take data meanwhile.
  WriteDirect(lf, rb->data, rb->used);
  rb->used = 0;

  crit_enter(lf->state_lock);
  rb->state = LOGBUF_FREE;
  condvar_notifyAll(lf->cv);
  crit_exit(lf->state_lock);
}

void logbuf_flush_all() {
  ThreadChain* chain = Chain(false);
  if (!chain) return;
  for (log_thread_buf_t* tb = chain->head; tb; tb = tb->thread_next) {
    log_file_buf_t* lf = OwnerOf(tb);
    if (!lf) continue;
    logbuf_flush(tb);
    _logbuf_flush_disk(lf);
  }
}

void logbuf_cleanup_thread() {
  ThreadChain* chain = Chain(false);
  if (!chain) return;
  log_thread_buf_t* head = chain->head;
  chain->head = nullptr;
  ReleaseChain(head);
}

// Writes everything the writer holds: its thread buffers into the ring, then
// the ring buffers in ring order.
static void DrainWriter(log_file_buf_t* lf) REQUIRES(lf->file_lock) {
  for (log_thread_buf_t* tb = lf->thread_buffers; tb; tb = tb->file_next) logbuf_flush(tb);
  for (int i = 0; i < lf->nbufs; ++i) _logbuf_flush_disk(lf);
}

void logbuf_cleanup_all() {
  if (g_tls.load(std::memory_order_acquire) < 0) return;
  crit_enter(g_list_lock);
  for (log_file_buf_t* lf = g_list; lf; lf = lf->next) {
    crit_enter(lf->file_lock);
    DrainWriter(lf);
    lf->closed = 1;
    crit_exit(lf->file_lock);
  }
  crit_exit(g_list_lock);
}

void logbuf_close(log_file_buf_t* lf) {
  if (!lf) return;
  crit_enter(lf->file_lock);
  DrainWriter(lf);
  crit_exit(lf->file_lock);
  logbuf_destroy(lf);
}

void logbuf_destroy(log_file_buf_t* lf) {
  if (!lf) return;
  crit_enter(g_list_lock);
  bool found = false;
  for (log_file_buf_t** p = &g_list; *p; p = &(*p)->next) {
    if (*p == lf) {
      *p = lf->next;
      found = true;
      break;
    }
  }
  if (!found) ereport(DEGREE_NOTICE, "logbuf_destroy: log buffer list is corrupt");
  // Each thread buffer's bytes go now. What is left of it (a few words)
  // stays in its thread's chain without a file, because only that thread
  // may change its chain: the calling thread's go at once, another
  // thread's when it next writes, cleans up or ends. So a log closed and
  // opened again leaves no buffer behind in any thread that writes.
  crit_enter(lf->file_lock);
  for (log_thread_buf_t* tb = lf->thread_buffers; tb;) {
    log_thread_buf_t* next = tb->file_next;
    system_free_perm(tb->data);
    tb->data = nullptr;
    tb->size = 0;
    tb->used = 0;
    tb->file_next = nullptr;
    SetOwner(tb, nullptr);
    tb = next;
  }
  lf->thread_buffers = nullptr;
  crit_exit(lf->file_lock);
  crit_exit(g_list_lock);
  if (ThreadChain* chain = Chain(false)) ReleaseOrphans(chain);

  for (int i = 0; i < lf->nbufs; ++i) system_free_perm(lf->ring[i].data);
  system_free_perm(lf->ring);
  condvar_terminate(lf->cv);
  crit_terminate(lf->state_lock);
  crit_terminate(lf->file_lock);
  system_free_perm(lf);
}

int logbuf_isempty(log_file_buf_t* lf) {
  log_thread_buf_t* tb = lf ? ThreadBuffer(lf, false) : nullptr;
  if (!tb) return 1;
  crit_enter(lf->file_lock);
  int empty = tb->used == 0;
  crit_exit(lf->file_lock);
  return empty;
}

int logbuf_allempty() {
  ThreadChain* chain = Chain(false);
  if (!chain) return 1;
  for (log_thread_buf_t* tb = chain->head; tb; tb = tb->thread_next) {
    if (OwnerOf(tb) && !logbuf_isempty(OwnerOf(tb))) return 0;
  }
  return 1;
}

int logbufthread_init() {
  // The flusher needs the buffers' thread slot: made here when no log has
  // been opened yet, or the thread would find none and end at once.
  logbuf_init();
  const char* v = conf_findGlobal("LogFlushInterval");
  int seconds = v ? std::atoi(v) : 0;
  if (seconds <= 0) seconds = 30;
  g_flush_seconds.store(seconds);
  Flushers& f = TheFlushers();
  ks::base::MutexLock g(f.lock);
  if (f.stop) return 0;  // the flushers are being stopped
  try {
    f.threads.reserve(f.threads.size() + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  PRThread* t = PR_CreateThread(PR_SYSTEM_THREAD, logbufthread_main, nullptr, PR_PRIORITY_NORMAL,
                                PR_GLOBAL_THREAD, PR_JOINABLE_THREAD, 0);
  if (!t) return 0;
  f.threads.push_back(t);
  return 1;
}

void logbufthread_terminate() {
  Flushers& f = TheFlushers();
  std::vector<PRThread*> threads;
  {
    ks::base::MutexLock g(f.lock);
    if (f.stop) return;  // another call is stopping them
    f.stop = true;
    threads.swap(f.threads);
  }
  f.wake.NotifyAll();
  for (PRThread* t : threads) PR_JoinThread(t);
  ks::base::MutexLock g(f.lock);
  f.stop = false;
}

void logbufthread_main(void*) {
  if (g_tls.load(std::memory_order_acquire) < 0) return;
  ::pthread_setname_np(::pthread_self(), "ks-logflush");
  Flushers& f = TheFlushers();
  const auto interval = std::chrono::seconds(g_flush_seconds.load());
  for (;;) {
    {
      // One interval, or until the flushers are stopped.
      ks::base::MutexLock g(f.lock);
      const auto deadline = std::chrono::steady_clock::now() + interval;
      while (!f.stop && f.wake.WaitUntil(f.lock, deadline)) {
      }
      if (f.stop) return;
    }
    crit_enter(g_list_lock);
    for (log_file_buf_t* lf = g_list; lf; lf = lf->next) {
      crit_enter(lf->file_lock);
      for (log_thread_buf_t* tb = lf->thread_buffers; tb; tb = tb->file_next) logbuf_flush(tb);
      crit_exit(lf->file_lock);
      _logbuf_flush_disk(lf);
    }
    crit_exit(g_list_lock);
  }
}
