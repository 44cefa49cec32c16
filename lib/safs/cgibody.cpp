// The request body of a program run, received whole (see cgibody.h).
#include "lib/safs/cgibody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/safs/cgiturn.h"
#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/system.h"

namespace ks::safs {

namespace {

// The largest number a Content-Length may give before it is refused as not
// a number: far above any CgiMaxBody, far below overflow.
constexpr long long kLengthCeiling = 1LL << 50;

long long Setting(const char* name, long long fallback) {
  int v = conf_getint(name, static_cast<int>(fallback));
  return v > 0 ? v : fallback;
}

// The bounds of one body and of the bodies held at once (cgibody.h).
struct Bounds {
  long long body;  // bytes of this body: CgiMaxBody, or CgiOpenMaxBody without a login
  long long all;   // CgiBodyBytes
  long long open;  // of them, for requests without a login
};

Bounds ReadBounds(bool open) {
  Bounds b;
  long long max_body = Setting("CgiMaxBody", kCgiDefaultMaxBody);
  long long open_max_body = std::min(Setting("CgiOpenMaxBody", kCgiDefaultOpenMaxBody), max_body);
  b.body = open ? open_max_body : max_body;
  b.all = std::max(Setting("CgiBodyBytes", kCgiDefaultBodyBytes), max_body);
  b.open = std::max(b.all * CgiOpenSharePercent() / 100, open_max_body);
  return b;
}

// The bytes of the bodies held at once.
ks::base::Mutex g_held_lock;
HeldBodies g_held GUARDED_BY(g_held_lock);

// Reserves the bytes of a body of a request with (open false) or without
// a login within the bounds: false, with what is held in *now, when they
// would pass them.
bool Reserve(long long bytes, bool open, const Bounds& b, HeldBodies* now) EXCLUDES(g_held_lock) {
  ks::base::MutexLock g(g_held_lock);
  *now = g_held;
  if (g_held.bytes + bytes > b.all || (open && g_held.open_bytes + bytes > b.open)) return false;
  g_held.bytes += bytes;
  if (open) g_held.open_bytes += bytes;
  return true;
}

void Unreserve(long long bytes, bool open) EXCLUDES(g_held_lock) {
  ks::base::MutexLock g(g_held_lock);
  assert(g_held.bytes >= bytes && (!open || g_held.open_bytes >= bytes));
  g_held.bytes -= bytes;
  if (open) g_held.open_bytes -= bytes;
}

// The directory for bodies kept in files.
const char* SpoolDirectory() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t == '/' ? t : "/tmp");
  }();
  return dir.c_str();
}

// A new temporary file, readable and writable by this process alone and
// never reachable by a name: the descriptor, or -1 with errno set.
int OpenSpoolFile() {
  const char* dir = SpoolDirectory();
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = std::string(dir) + "/ks-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

HeldBodies CurrentHeldBodies() {
  ks::base::MutexLock g(g_held_lock);
  return g_held;
}

CgiBody::~CgiBody() { Drop(); }

void CgiBody::Drop() {
  std::fill(memory_.begin(), memory_.end(), '\0');
  std::string().swap(memory_);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  if (held_ > 0) Unreserve(held_, open_);
  held_ = 0;
}

CgiBody::Outcome CgiBody::Receive(Session* sn, Request* rq) {
  char* length = nullptr;
  if (request_header("content-length", &length, sn, rq) == -1) {
    error_ = "the request headers cannot be read";
    return Outcome::kFailed;
  }
  // A body needs no type (a program may take bytes of any kind): its
  // length alone says there is one.
  if (!length) return Outcome::kWhole;
  const char* p = length;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = p;
  long long n = 0;
  for (; *p && !std::isspace(static_cast<unsigned char>(*p)); ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p)) || n > kLengthCeiling) {
      error_ = "bad content-length";
      return Outcome::kBadLength;
    }
    n = n * 10 + (*p - '0');
  }
  if (p == digits) {
    error_ = "bad content-length";
    return Outcome::kBadLength;
  }
  size_ = n;
  open_ = !RequestHasLogin(rq);
  const Bounds bounds = ReadBounds(open_);
  if (size_ > bounds.body) {
    error_ = "a body of " + std::to_string(size_) + " bytes, above " +
             (open_ ? "CgiOpenMaxBody for a request without a login (" : "CgiMaxBody (") +
             std::to_string(bounds.body) + ")";
    return Outcome::kTooLarge;
  }
  if (size_ > 0) {
    HeldBodies now;
    if (!Reserve(size_, open_, bounds, &now)) {
      error_ = "a body of " + std::to_string(size_) + " bytes would pass the bodies held at once (" +
               std::to_string(now.bytes) + " of CgiBodyBytes " + std::to_string(bounds.all) + " bytes held, " +
               std::to_string(now.open_bytes) + " of the " + std::to_string(bounds.open) +
               " for requests without a login)";
      return Outcome::kBusy;
    }
    held_ = size_;
  }
  if (size_ > static_cast<long long>(kCgiBodyInMemory)) {
    file_ = OpenSpoolFile();
    if (file_ < 0) {
      error_ = std::string("cannot make a temporary file in ") + SpoolDirectory() + " (" + std::strerror(errno) + ")";
      return Outcome::kFailed;
    }
  } else {
    // Room for all of it at once: no copy of it is left behind by a growth.
    memory_.reserve(static_cast<size_t>(size_));
  }

  netbuf* in = sn->inbuf;
  while (received_ < size_) {
    if (!in || in->pos >= in->cursize) {
      int got = in ? ks::core::netbuf_fill(in) : 0;
      if (got <= 0) {
        std::string why = got == 0 ? std::string("the client closed the connection")
                                   : std::string(in->errmsg ? in->errmsg : "the client cannot be read");
        error_ = why + " after " + std::to_string(received_) + " of " + std::to_string(size_) + " bytes";
        return got == -2 ? Outcome::kTimedOut : Outcome::kCut;
      }
    }
    long long take = std::min<long long>(in->cursize - in->pos, size_ - received_);
    if (!Store(in->inbuf + in->pos, static_cast<size_t>(take))) {
      error_ = std::string("cannot write the body to a temporary file (") + std::strerror(errno) + ")";
      return Outcome::kFailed;
    }
    in->pos += static_cast<int>(take);
    received_ += take;
  }
  return Outcome::kWhole;
}

bool CgiBody::Store(const unsigned char* data, size_t len) {
  if (file_ < 0) {
    memory_.append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  return system_fwrite(file_, data, static_cast<int>(len)) == IO_OKAY;
}

long CgiBody::Read(char* buf, size_t len) {
  long long left = received_ - read_;
  if (left <= 0) {
    // Handed out whole: the body need not be kept any longer.
    Drop();
    return 0;
  }
  if (len == 0) return 0;
  size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(len)));
  if (file_ < 0) {
    std::memcpy(buf, memory_.data() + read_, want);
    read_ += static_cast<long long>(want);
    return static_cast<long>(want);
  }
  ssize_t n;
  do {
    n = ::pread(file_, buf, want, static_cast<off_t>(read_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) {
    errno = EIO;  // the file is shorter than what was written to it
    return -1;
  }
  read_ += n;
  return static_cast<long>(n);
}

}  // namespace ks::safs
