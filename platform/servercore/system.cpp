/*
 * Wraps the system calls for files and locks and the C heap, and adds pools that free many blocks
 * at once. The open functions share one retry loop, which may call a process-wide relief function
 * to win back descriptors. Failures leave their reason in errno, so system_errmsg and
 * file_notfound must be called before anything else changes it. A pool records the blocks it hands
 * out in a locked set, from which pool_free takes single blocks and pool_destroy the rest.
 */
#include "platform/servercore/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/base/thread_annotations.h"

namespace {

std::atomic<bool (*)()> g_descriptor_relief{nullptr};

// How many descriptors one open may have the relief close.
constexpr int kReliefTries = 3;

// At most four rounds of opening are made, with up to three reliefs between them. Interrupted
// opens are repeated without counting.
SYS_FILE open_retry(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return SYS_ERROR_FD;
  }
  int fd;
  for (int relieved = 0;; ++relieved) {
    do {
      fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || relieved == kReliefTries) return fd;
    // The relief may change errno, but the caller has to see why the open failed.
    const int err = errno;
    if (!system_relieve_descriptors()) {
      errno = err;
      return fd;
    }
  }
}

}  // namespace

void system_set_descriptor_relief(bool (*relief)()) { g_descriptor_relief.store(relief); }

bool system_relieve_descriptors() {
  // Loaded once, so that the null check and the call see the same pointer.
  bool (*relief)() = g_descriptor_relief.load();
  return relief && relief();
}

SYS_FILE system_fopenRO(const char* path) { return open_retry(path, O_RDONLY, 0); }
SYS_FILE system_fopenRW(const char* path) {
  return open_retry(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
}
SYS_FILE system_fopenWA(const char* path) {
  return open_retry(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}
SYS_FILE system_fopen_secret(const char* path) {
  SYS_FILE fd = open_retry(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // An existing file keeps its mode on open; narrow it.
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return SYS_ERROR_FD;
  }
  return fd;
}

// Not repeated on EINTR: Linux has already released the number by then, and a second close could
// hit a descriptor another thread just got.
int system_fclose(SYS_FILE fd) { return fd < 0 ? -1 : ::close(fd); }

int system_fread(SYS_FILE fd, void* buf, int sz) {
  if (sz < 0) return IO_ERROR;
  ssize_t n;
  do {
    n = ::read(fd, buf, static_cast<size_t>(sz));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? IO_ERROR : static_cast<int>(n);
}

int system_fwrite(SYS_FILE fd, const void* buf, int sz) {
  const char* p = static_cast<const char*>(buf);
  // A negative size counts as nothing to write and gives IO_OKAY, whereas system_fwrite_atomic
  // refuses it.
  size_t left = sz < 0 ? 0 : static_cast<size_t>(sz);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IO_ERROR;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return IO_OKAY;
}

int system_fwrite_atomic(SYS_FILE fd, const void* buf, int sz) {
  if (sz < 0) return IO_ERROR;
  ssize_t n;
  do {
    n = ::write(fd, buf, static_cast<size_t>(sz));
  } while (n < 0 && errno == EINTR);
  if (n == sz) return IO_OKAY;
  if (n < 0) return IO_ERROR;
  // A short write (full disk, signal): finish the rest.
  return system_fwrite(fd, static_cast<const char*>(buf) + n, sz - static_cast<int>(n));
}

off_t system_lseek(SYS_FILE fd, off_t off, int whence) { return ::lseek(fd, off, whence); }

int system_stat(const char* path, struct stat* st) {
  if (!path || !st) {
    errno = EINVAL;
    return -1;
  }
  return ::stat(path, st);
}

// The lock belongs to the open file, not to the process: a second open of the same path has to
// wait too, even within one process.
int system_flock(SYS_FILE fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r < 0 && errno == EINTR);
  return r;
}

int system_ulock(SYS_FILE fd) { return ::flock(fd, LOCK_UN); }

// Size 0 asks for 1 byte, so null means only that the allocation failed; realloc with 0 might
// otherwise free the block.
void* system_malloc(size_t size) { return std::malloc(size ? size : 1); }
void* system_calloc(size_t size) { return std::calloc(1, size ? size : 1); }
void* system_realloc(void* ptr, size_t size) { return std::realloc(ptr, size ? size : 1); }
void system_free(void* ptr) { std::free(ptr); }
char* system_strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}
// These share the heap of the plain versions, so either free function takes a block from either
// family.
void* system_malloc_perm(size_t size) { return system_malloc(size); }
void* system_calloc_perm(size_t size) { return system_calloc(size); }
void* system_realloc_perm(void* ptr, size_t size) { return system_realloc(ptr, size); }
void system_free_perm(void* ptr) { system_free(ptr); }
char* system_strdup_perm(const char* s) { return system_strdup(s); }

const char* system_errmsg() {
  // One buffer per thread: the text lasts until the thread's next call.
  thread_local char buf[256];
  int e = errno;
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  if (s != buf) {
    std::strncpy(buf, s, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
  }
  errno = e;
  return buf;
}

void system_errmsg_init() {}

int file_notfound() { return errno == ENOENT || errno == ENOTDIR; }

int file_setinherit(SYS_FILE fd, int value) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  flags = value ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return ::fcntl(fd, F_SETFD, flags) < 0 ? -1 : 0;
}

struct pool_handle_t {
  ks::base::Mutex lock;
  std::unordered_set<void*> blocks GUARDED_BY(lock);
};

pool_handle_t* pool_create() { return new pool_handle_t; }

void pool_destroy(pool_handle_t* pool) {
  if (!pool) return;
  {
    // The inner scope releases the lock before delete destroys it.
    ks::base::MutexLock g(pool->lock);
    for (void* p : pool->blocks) std::free(p);
    pool->blocks.clear();
  }
  delete pool;
}

void* pool_malloc(pool_handle_t* pool, size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p && pool) {
    ks::base::MutexLock g(pool->lock);
    pool->blocks.insert(p);
  }
  return p;
}

void* pool_calloc(pool_handle_t* pool, size_t size) {
  void* p = pool_malloc(pool, size);
  if (p) std::memset(p, 0, size);
  return p;
}

char* pool_strdup(pool_handle_t* pool, const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(pool_malloc(pool, n));
  if (p) std::memcpy(p, s, n);
  return p;
}

void pool_free(pool_handle_t* pool, void* ptr) {
  if (!ptr) return;
  if (pool) {
    ks::base::MutexLock g(pool->lock);
    // Taken out before the free: afterwards another thread could be given the same address, and
    // this erase would remove its entry.
    pool->blocks.erase(ptr);
  }
  std::free(ptr);
}

void setThreadMallocKey(int) {}
int pool_internal_init() { return 0; }
