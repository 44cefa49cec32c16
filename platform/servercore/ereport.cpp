/*
 * Builds each error-log line in a fixed stack buffer and hands it to the descriptor in g_log_fd,
 * or to standard error while that is -1. The printf-style entry points go through ereport_v to
 * ereport_write, which does all the formatting: a timestamp built with current_offset, the
 * optional request parts, then the message. ereport_init and ereport_terminate swap the descriptor
 * atomically and close the one they take out.
 */
#include "platform/servercore/ereport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/servercore/util.h"

namespace {

std::atomic<int> g_log_fd{-1};
// The local time offset is cached so that writing a line never calls into
// the time-zone code of the C library (which takes a lock a forked child
// could inherit taken). It is refreshed once a minute by the process that
// opened the log, never in a forked child.
std::atomic<long> g_gmtoff{0};
// Time from which the owner recomputes g_gmtoff; 0 forces that on the next line.
std::atomic<long> g_gmtoff_until{0};
// The one process allowed to call localtime_r, or 0 while none has been recorded.
std::atomic<pid_t> g_owner_pid{0};

const char* const kDegreeNames[] = {"notice", "config", "security", "failure",
                                    "resource", "info", "progress"};

long current_offset(time_t now) {
  pid_t me = ::getpid();
  pid_t owner = g_owner_pid.load(std::memory_order_relaxed);
  // Without ereport_init the first process to log claims ownership. A child forked after that
  // inherits its parent's pid here, fails the comparison below and goes on using the last offset
  // stored.
  if (owner == 0) {
    g_owner_pid.compare_exchange_strong(owner, me);
    owner = g_owner_pid.load(std::memory_order_relaxed);
  }
  if (owner == me && now >= g_gmtoff_until.load(std::memory_order_relaxed)) {
    struct tm lt;
    if (localtime_r(&now, &lt)) g_gmtoff.store(lt.tm_gmtoff, std::memory_order_relaxed);
    // Moved on even when localtime_r fails, so the old offset serves for another minute before the
    // next try.
    g_gmtoff_until.store(now + 60, std::memory_order_relaxed);
  }
  return g_gmtoff.load(std::memory_order_relaxed);
}

__attribute__((format(printf, 4, 5))) void appendf(char* line, size_t cap, size_t* len,
                                                    const char* f, ...) {
  // Keeps *len at most cap - 1, the place of the terminating NUL, so further parts of a full line
  // are dropped.
  if (*len >= cap - 1) return;
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(line + *len, cap - *len, f, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needed, not what fitted: with cap 4096, *len 4000
  // and n 200, *len becomes 4095.
  if (n > 0) *len = std::min(*len + static_cast<size_t>(n), cap - 1);
}

}  // namespace

const char* ereport_degree_name(int degree) {
  if (degree < 0 || degree > 6) return "unknown";
  return kDegreeNames[degree];
}

const char* ereport_init(const char* path, const char*, struct passwd* pw, const char* version) {
  thread_local char err[512];
  if (!path || !*path) {
    std::snprintf(err, sizeof err, "no error log file given");
    return err;
  }
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::snprintf(err, sizeof err, "can't open %s (%s)", path, std::strerror(errno));
    return err;
  }
  // Only root can give the file away. On failure the new descriptor is closed and the log already
  // in use stays in place.
  if (pw && ::geteuid() == 0 && ::fchown(fd, pw->pw_uid, pw->pw_gid) != 0) {
    std::snprintf(err, sizeof err, "can't give %s to %s (%s)", path,
                  pw->pw_name ? pw->pw_name : "the run-as user", std::strerror(errno));
    ::close(fd);
    return err;
  }
  // Set before the "starting" line below, so that line already refreshes the offset on behalf of
  // this process.
  g_owner_pid.store(::getpid(), std::memory_order_relaxed);
  g_gmtoff_until.store(0, std::memory_order_relaxed);
  int old = g_log_fd.exchange(fd);
  if (old >= 0) ::close(old);
  if (version) ereport(DEGREE_INFO, "%s starting", version);
  return nullptr;
}

void ereport_terminate() {
  int old = g_log_fd.exchange(-1);
  if (old >= 0) ::close(old);
}

namespace ks::core {

int ereport_write(int degree, const char* function, const char* client, const char* method,
                  const char* uri, const char* fmt, va_list args) {
  char line[4096];
  size_t len = 0;
  time_t now = std::time(nullptr);
  long off = current_offset(now);
  // Shifting the time by the offset and splitting it as UTC gives local fields without the C
  // library's time-zone code.
  time_t local = now + off;
  struct tm tm;
  util_gmtime(&local, &tm);
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sign is printed apart from the digits: an offset of -12600 seconds gives 12600, written as
  // -0330.
  long aoff = off < 0 ? -off : off;
  appendf(line, sizeof line, &len, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld] %s (%d): ", tm.tm_mday, kMonths[tm.tm_mon],
         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', aoff / 3600,
         aoff % 3600 / 60, ereport_degree_name(degree), static_cast<int>(::getpid()));
  // Trimming and replacing control characters start here, so they cover the function, client and
  // URI as well as the message.
  size_t message_start = len;
  if (function && *function) appendf(line, sizeof line, &len, "%s: ", function);
  if (client || uri) {
    appendf(line, sizeof line, &len, "for host %s", client ? client : "-");
    if (uri) appendf(line, sizeof line, &len, " trying to %s %s", method ? method : "-", uri);
    appendf(line, sizeof line, &len, ", ");
  }
  if (fmt && len < sizeof line - 1) {
    int n = std::vsnprintf(line + len, sizeof line - len, fmt, args);
    if (n > 0) len = std::min(len + static_cast<size_t>(n), sizeof line - 1);
  }
  // Trailing line ends of the message are dropped; the line gets one.
  while (len > message_start && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  for (size_t i = message_start; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // A tab becomes a space; bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
    if (c < 0x20 || c == 0x7f) line[i] = c == '\t' ? ' ' : '?';
  }
  // len is at most 4095 here, so the line feed fits, taking the place of the NUL; write() goes by
  // len.
  line[len++] = '\n';
  int fd = g_log_fd.load(std::memory_order_relaxed);
  if (fd < 0) fd = STDERR_FILENO;
  ssize_t n;
  do {
    n = ::write(fd, line, len);
  } while (n < 0 && errno == EINTR);
  // A partial write counts as a failure and the rest of the line is not sent.
  return n == static_cast<ssize_t>(len) ? 1 : -1;
}

}  // namespace ks::core

int ereport_v(int degree, const char* fmt, va_list args) {
  return ks::core::ereport_write(degree, nullptr, nullptr, nullptr, nullptr, fmt, args);
}

int ereport(int degree, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = ereport_v(degree, fmt, ap);
  va_end(ap);
  return r;
}

int log_ereport(int degree, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = ereport_v(degree, fmt, ap);
  va_end(ap);
  return r;
}
