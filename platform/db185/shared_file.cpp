// Locks, states and new files of database files several processes share
// (see shared_file.h).
#include "platform/db185/shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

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

void ReadHeader(int fd, FileState* out) {
  out->header.fill(0);
  if (pread(fd, out->header.data(), out->header.size(), 0) < 0) out->header.fill(0);
}

DB* OpenHash(const std::string& name, int flags) { return dbopen(name.c_str(), flags, 0600, DB_HASH, nullptr); }

}  // namespace

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// ------------------------------------------------------------ FileLock

FileLock::FileLock(const std::string& path, Mode mode) : mode_(mode) {
  // Lock, then check that the path still names the locked file: a file
  // replaced while this process waited is locked again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (Flock(fd, mode == kExclusive ? LOCK_EX : LOCK_SH) != 0) {
      close(fd);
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
}

FileLock::FileLock(OnDescriptor open, Mode mode) : mode_(mode) {
  const int fd = open.fd < 0 ? -1 : fcntl(open.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  if (Flock(fd, mode == kExclusive ? LOCK_EX : LOCK_SH) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    // Released explicitly: a child forked meanwhile may still hold a copy
    // of the descriptor until it executes its program.
    (void)Flock(fd_, LOCK_UN);
    close(fd_);
  }
}

bool FileLock::MakeExclusive() {
  if (fd_ < 0) return false;
  if (mode_ == kExclusive) return true;
  if (Flock(fd_, LOCK_EX) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  mode_ = kExclusive;
  return true;
}

bool FileLock::SyncDir() const { return fd_ >= 0 && fsync(fd_) == 0; }

// ------------------------------------------------------------ FileState

bool ReadFileState(const std::string& path, FileState* out) {
  *out = FileState{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StatFileState(path, out);  // not readable: identity and times only
  const bool ok = ReadFileState(fd, out);
  close(fd);
  return ok;
}

bool ReadFileState(int fd, FileState* out) {
  *out = FileState{};
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  StateOf(st, out);
  ReadHeader(fd, out);
  return true;
}

bool StatFileState(const std::string& path, FileState* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  StateOf(st, out);
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool AdvanceModificationTime(int fd, const FileState& before) {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  unsigned long long ns =
      static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
  if (ns <= before.mtimeNs) ns = before.mtimeNs + 1;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time as it is
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000ULL);
  return futimens(fd, times) == 0;
}

// ------------------------------------------------------------ NewFile

NewFile::NewFile(std::string target, FaultHook fault) : target_(std::move(target)), fault_(fault) {}

NewFile::~NewFile() { Abandon(); }

bool NewFile::Create() {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16 && db_ == nullptr; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      // No random bytes: the process and a counter still make the name
      // unique, and O_EXCL refuses a name taken.
      const unsigned long long v = static_cast<unsigned long long>(getpid()) << 16 | counter.fetch_add(1);
      for (size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = target_ + ".new-";
    for (unsigned char c : r) {
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
    db_ = OpenHash(name, O_RDWR | O_CREAT | O_EXCL);
    if (db_ != nullptr) {
      tmp_ = name;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return db_ != nullptr;
}

bool NewFile::Put(const DBT& key, const DBT& value) {
  if (db_ == nullptr || Fault(Step::kPut, puts_++)) return false;
  DBT k = key;
  return db_->put(db_, &k, &value, R_NOOVERWRITE) == 0;
}

bool NewFile::Install(bool replace, const FileLock& dir) {
  if (db_ == nullptr) return false;
  if (Fault(Step::kSync, 0) || db_->sync(db_, 0) != 0) return false;
  const int closed = db_->close(db_);
  db_ = nullptr;
  if (closed != 0) return false;
  const int fd = open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int synced = fsync(fd);
  close(fd);
  if (synced != 0) return false;
  if (Fault(Step::kRename, 0)) return false;
  if (replace) {
    if (rename(tmp_.c_str(), target_.c_str()) != 0) return false;
  } else {
    // link() refuses to replace a file another process created meanwhile.
    // A file system without hard links gets a rename, the target checked
    // missing under the directory lock.
    if (link(tmp_.c_str(), target_.c_str()) == 0) {
      unlink(tmp_.c_str());
    } else if (errno == EEXIST || access(target_.c_str(), F_OK) == 0 || errno != ENOENT ||
               rename(tmp_.c_str(), target_.c_str()) != 0) {
      return false;
    }
  }
  tmp_.clear();
  dir.SyncDir();
  return true;
}

void NewFile::Abandon() {
  if (db_ != nullptr) {
    db_->close(db_);
    db_ = nullptr;
  }
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace ks::db185
