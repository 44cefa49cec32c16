// Locks, states and new files of database files several processes share
// (see shared_file.h).
#include "platform/db185/shared_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace ks::db185 {

namespace {

int Flock(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void StateOf(const struct stat& st, FileState* out) {
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = static_cast<unsigned long long>(st.st_size);
  out->mtimeNs = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec);
}


std::string BaseOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The prefix of every name a NewFile of `target` takes: "<target>.new-".
std::string TmpPrefix(const std::string& target) { return BaseOf(target) + ".new-"; }

// Flushes a directory's entries (a rename or link in it) to disk.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Gives the file open on fd the mode and owner of `like` where this process
// may. When its group cannot be the same, the group and other bits go: a
// group that could not read the file must not read the copy.
void MatchModeAndOwner(int fd, const struct stat& like) {
  (void)fchown(fd, like.st_uid, like.st_gid);  // EPERM unless root or our own
  mode_t mode = like.st_mode & 07777;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_gid != like.st_gid) mode &= ~static_cast<mode_t>(077);
  (void)fchmod(fd, mode);
}

// The 1.85 library's record of an open hash database, as far as CloseHash
// reads it (Debian's libdb1: the header, then the fields below). Checked
// against the handle before any field is trusted.
struct HashHeader185 {
  int magic, version;
  unsigned lorder;
  int bsize, bshift, dsize, ssize, sshift, ovflPoint, lastFreed, maxBucket, highMask, lowMask, ffactor, nkeys,
      hdrpages, hCharkey;
  int spares[32];
  unsigned short bitmaps[32];
};
struct Hash185 {
  HashHeader185 hdr;
  int nsegs, exsegs;
  unsigned (*hash)(const void*, size_t);
  int flags;
  int fp;
  char* tmpBuf;  // the last big value handed out
  char* tmpKey;  // the last big key handed out
};

// The library's record when it looks like one: a page size that is the
// power of two its shift says, and its file descriptor the handle's.
Hash185* HashRecord(DB* db) {
  if (db == nullptr || db->type != DB_HASH || db->internal == nullptr) return nullptr;
  auto* h = static_cast<Hash185*>(db->internal);
  if (h->hdr.bshift < 8 || h->hdr.bshift > 16 || h->hdr.bsize != (1 << h->hdr.bshift)) return nullptr;
  if (h->fp != db->fd(db)) return nullptr;
  return h;
}

}  // namespace

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string ResolvedPath(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  free(real);
  return out;
}

// ------------------------------------------------------------ FileLock

FileLock::FileLock(const std::string& path, Mode mode) : mode_(mode) {
  // Lock, then check that the path still names the locked file: a file
  // replaced while this process waited is locked again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (Flock(fd, mode == kExclusive ? LOCK_EX : LOCK_SH) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return;
    }
    struct stat locked {}, named {};
    if (fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    close(fd);  // releases the lock
  }
  errno = EAGAIN;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    // Released explicitly: a child forked meanwhile may still hold a copy
    // of the descriptor until it executes its program.
    (void)Flock(fd_, LOCK_UN);
    close(fd_);
  }
}

// ------------------------------------------------------------ FileState

bool StatFileState(const std::string& path, FileState* out) {
  *out = FileState{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  StateOf(st, out);
  return true;
}

bool StatFileState(int fd, FileState* out) {
  *out = FileState{};
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  StateOf(st, out);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ------------------------------------------------------------ FileWatch

namespace {

// The cache of every file opened: a 64 KB record over its pages, with room
// for the bucket and overflow pages around it (and for files of 8 KB
// pages).
constexpr unsigned kHashCacheBytes = 256 * 1024;

constexpr size_t kWatchedBytes = kReplacedMark + 1;

long long CoarseNowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

bool FileWatch::Watch(int fd) {
  watching_.store(false, std::memory_order_release);
  lookedNs_.store(0, std::memory_order_relaxed);
  if (!StatFileState(fd, &state_)) {
    Clear();
    return false;
  }
  const volatile unsigned char* at = map_.load(std::memory_order_relaxed);
  if (state_.size < kWatchedBytes && at != nullptr) {
    // Too short to carry the mark: nothing is watched (Due looks at the
    // path), and the file mapped before is let go.
    (void)mmap(const_cast<unsigned char*>(at), kWatchedBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0);
  }
  if (state_.size >= kWatchedBytes) {
    // Over the mapping a reader may be reading (MAP_FIXED replaces it in
    // one step), or a new one at the first watch.
    void* m = mmap(const_cast<unsigned char*>(at), kWatchedBytes, PROT_READ, MAP_SHARED | (at != nullptr ? MAP_FIXED : 0),
                   fd, 0);
    if (m != MAP_FAILED) {
      map_.store(static_cast<const volatile unsigned char*>(m), std::memory_order_release);
      watching_.store(true, std::memory_order_release);
    } else if (at != nullptr) {
      // Whatever the failed call left there, a page of zeros now (nothing
      // is watched, so Due looks at the path).
      (void)mmap(const_cast<unsigned char*>(at), kWatchedBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0);
    }
  }
  lookedNs_.store(CoarseNowNs(), std::memory_order_relaxed);
  return true;
}

void FileWatch::Clear() {
  watching_.store(false, std::memory_order_release);
  // The old file is let go (its pages, and its blocks once it is removed);
  // the address stays readable for a racing Due.
  if (const volatile unsigned char* at = map_.load(std::memory_order_relaxed)) {
    (void)mmap(const_cast<unsigned char*>(at), kWatchedBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0);
  }
  state_ = FileState{};
  lookedNs_.store(0, std::memory_order_relaxed);
}

FileWatch::~FileWatch() {
  if (const volatile unsigned char* at = map_.load(std::memory_order_relaxed)) {
    munmap(const_cast<unsigned char*>(at), kWatchedBytes);
  }
}

// The byte is written by other processes (and by this one through write(2),
// never through memory), and the page under it is replaced by mmap while
// Due runs without the owner's lock: the thread sanitizer takes that for a
// race with the mapping it imitates as a write. It is not one: the kernel
// replaces the page whole, and any byte read is the mark of a file.
__attribute__((no_sanitize("thread"))) bool FileWatch::Marked() const {
  const volatile unsigned char* at = map_.load(std::memory_order_acquire);
  return at == nullptr || at[kReplacedMark] != 0;
}

bool FileWatch::Due() const {
  if (!watching_.load(std::memory_order_acquire) || Marked()) return true;
  return CoarseNowNs() - lookedNs_.load(std::memory_order_relaxed) >= 1000000000LL;
}

bool FileWatch::Changed(const std::string& path, FileState* now) {
  if (!StatFileState(path, now)) return false;
  if (*now != state_) return true;
  lookedNs_.store(CoarseNowNs(), std::memory_order_relaxed);
  return false;
}

// ------------------------------------------------------------ opening and closing

DB* OpenHashFile(const std::string& name, int flags) {
  HASHINFO info{};
  info.cachesize = kHashCacheBytes;
  return dbopen(name.c_str(), flags, 0600, DB_HASH, &info);
}

int CloseHash(DB* db) {
  if (db == nullptr) return 0;
  // The buffers are taken from the library before it closes: a library
  // that frees them itself then finds none.
  char* buf = nullptr;
  char* key = nullptr;
  if (Hash185* h = HashRecord(db)) {
    std::swap(buf, h->tmpBuf);
    std::swap(key, h->tmpKey);
  }
  const int rc = db->close(db);
  free(buf);
  free(key);
  return rc;
}

// ------------------------------------------------------------ NewFile

NewFile::NewFile(std::string target, FaultHook fault) : target_(ResolvedPath(target)), fault_(fault) {}

NewFile::~NewFile() { Abandon(); }

int NewFile::CreateUnique() {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = target_ + ".new-" + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      // No random bytes: the process and a counter still make the name
      // unique, and O_EXCL refuses a name taken.
      const unsigned v = counter.fetch_add(1);
      for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(v >> (8 * (i % 4)));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = prefix;
    for (unsigned char c : r) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmp_ = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool NewFile::Create() {
  Abandon();
  // The name is taken first (O_EXCL), then the database made in it.
  const int fd = CreateUnique();
  if (fd < 0) return false;
  close(fd);
  db_ = OpenHashFile(tmp_, O_RDWR | O_CREAT | O_TRUNC);
  if (db_ == nullptr) {
    Abandon();
    return false;
  }
  return true;
}

namespace {

// Every record of the file open on `source` (itself, not whatever its path
// names now) put into `to`, read with a cache of `cache` bytes. 1: done;
// 0: the source could not be read whole; -1: `to` failed.
int CopyRecords(int source, unsigned cache, DB* to) {
  HASHINFO info{};
  info.cachesize = cache;
  const std::string self = "/proc/self/fd/" + std::to_string(source);
  DB* from = dbopen(self.c_str(), O_RDONLY, 0600, DB_HASH, &info);
  if (from == nullptr) return 0;
  DBT key{}, value{};
  int rc, put = 0;
  for (rc = from->seq(from, &key, &value, R_FIRST); rc == 0 && put == 0; rc = from->seq(from, &key, &value, R_NEXT)) {
    put = to->put(to, &key, &value, 0);
  }
  CloseHash(from);
  if (put != 0) return -1;
  return rc == 1 ? 1 : 0;
}

}  // namespace

bool NewFile::CreateCopy(int source) {
  Abandon();
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A file made by this build reads with the usual cache. One the library
  // let grow with the pages of replaced records can scatter a record over
  // more pages than that holds: it is read again with a cache for all of
  // it.
  int copied = -1;
  if (Create()) copied = CopyRecords(source, kHashCacheBytes, db_);
  if (copied == 0 && Create()) {
    copied = CopyRecords(source, static_cast<unsigned>(std::min<off_t>(st.st_size, off_t{1} << 30)) + kHashCacheBytes,
                         db_);
  }
  const int fd = copied == 1 ? open(tmp_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    Abandon();
    return false;
  }
  MatchModeAndOwner(fd, st);
  close(fd);
  copied_ = true;
  return true;
}

bool NewFile::Put(const DBT& key, const DBT& value) {
  if (db_ == nullptr || Fault(Step::kPut, puts_++)) return false;
  DBT k = key;
  return db_->put(db_, &k, &value, R_NOOVERWRITE) == 0;
}

bool NewFile::Install(bool replace, DB** view) {
  if (view != nullptr) *view = nullptr;
  if (db_ == nullptr) return false;
  if (Fault(Step::kSync, 0) || db_->sync(db_, 0) != 0) return false;
  const int closed = CloseHash(db_);
  db_ = nullptr;
  if (closed != 0) return false;
  const int fd = open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat like {};
  if (replace && !copied_ && stat(target_.c_str(), &like) == 0) MatchModeAndOwner(fd, like);
  const int synced = fsync(fd);
  close(fd);
  if (synced != 0) return false;
  DB* opened = view != nullptr ? OpenHashFile(tmp_, O_RDONLY) : nullptr;
  // The file replaced, to be marked once it is (readers have it mapped).
  const int replaced = replace ? open(target_.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  bool moved;
  if (Fault(Step::kRename, 0)) {
    moved = false;
  } else if (replace) {
    moved = rename(tmp_.c_str(), target_.c_str()) == 0;
  } else if (link(tmp_.c_str(), target_.c_str()) == 0) {
    // link() refuses to replace a file another process created meanwhile.
    unlink(tmp_.c_str());
    moved = true;
  } else {
    // A file system without hard links gets a rename, the target checked
    // missing under the writers' lock.
    moved = errno != EEXIST && access(target_.c_str(), F_OK) != 0 && errno == ENOENT &&
            rename(tmp_.c_str(), target_.c_str()) == 0;
  }
  if (!moved) {
    if (replaced >= 0) close(replaced);
    if (opened != nullptr) CloseHash(opened);
    return false;
  }
  tmp_.clear();
  if (replaced >= 0) {
    struct stat old {};
    static const unsigned char kMark = 1;
    if (fstat(replaced, &old) == 0 && old.st_size >= kReplacedMark + 1) {
      (void)pwrite(replaced, &kMark, 1, kReplacedMark);
    }
    close(replaced);
  }
  SyncDirectory(DirectoryOf(target_));
  if (view != nullptr) *view = opened;
  return true;
}

void NewFile::Abandon() {
  if (db_ != nullptr) {
    CloseHash(db_);
    db_ = nullptr;
  }
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  copied_ = false;
  puts_ = 0;
}

void NewFile::RemoveStaleFiles(const std::string& target) {
  const std::string real = ResolvedPath(target);
  const std::string dirName = DirectoryOf(real);
  const std::string prefix = TmpPrefix(real);
  DIR* dir = opendir(dirName.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<prefix><pid>-<random>": only names of this form, and only when
    // that process is gone (a writer of another build names its files
    // otherwise, and may be making one now).
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || errno != 0 || pid <= 0 || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(dirName + "/" + name);
  }
  closedir(dir);
  for (const std::string& path : stale) unlink(path.c_str());
}

}  // namespace ks::db185
