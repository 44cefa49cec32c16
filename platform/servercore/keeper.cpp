// The server's side of the program keeper (see keeper.h).
#include "platform/servercore/keeper.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/wait_hook.h"
#include "platform/servercore/conf.h"

namespace ks::core {

namespace {

// The life pipe; made once, never closed: its write end closes with the
// process.
int g_life[2] = {-1, -1};
// Keeps the result of the single pipe2 attempt: a failed one is not tried again, and later calls
// return the same error.
int g_life_error = 0;
std::once_flag g_life_once;

// The directory of the running executable, with its '/'; "" when unknown.
const std::string& ExecutableDir() {
  // Built on first use and never freed, so the reference stays valid until the process ends.
  static const std::string* dir = [] {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    size_t slash = path.rfind('/');
    return new std::string(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
  }();
  return *dir;
}

// Reads the report within timeout_ms: 1 with *report, 0 when the pipe
// ended without one, -1 when the time ran out or the read failed (errno).
int ReadReport(int fd, int timeout_ms, KeeperReport* report) {
  // One deadline for the whole report: interrupted polls and partial reads do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char* into = reinterpret_cast<char*>(report);
  size_t got = 0;
  if (timeout_ms != 0) ks::base::BeforeWait();
  while (got < sizeof *report) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    // Once the time is up this still polls with 0, so a report already in the pipe is taken even
    // with timeout_ms 0.
    int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n = ::read(fd, into + got, sizeof *report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // An end in the middle of a report counts as no report too.
    if (n == 0) return 0;
    got += static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace

int KeeperLifeInit() {
  std::call_once(g_life_once, [] {
    if (::pipe2(g_life, O_CLOEXEC) != 0) {
      g_life_error = errno;
      g_life[0] = g_life[1] = -1;
    }
  });
  return g_life_error;
}

std::string KeeperPath() {
  const char* set = conf_findGlobal("CgiKeeper");
  if (set && *set) {
    if (set[0] == '/') return set;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return "";
    // Made absolute because the keeper uses its start stage only when its argv[0] begins with '/':
    // "bin/k" in /srv gives "/srv/bin/k".
    return std::string(cwd) + "/" + set;
  }
  const std::string& dir = ExecutableDir();
  return dir.empty() ? std::string() : dir + kKeeperName;
}

int KeeperUsable(const std::string& path) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // AT_EACCESS checks with the effective ids, as exec does; the default would use the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

int KeptSpawn(const ChildSpec& spec, const char* keeper, int nice, int timeout_ms, KeptChild* out,
              KeptFailure* why) {
  *out = KeptChild{};
  *why = KeptFailure::kResources;
  // The last two keep slots must be empty, since the life and report pipes take two places in the
  // keeper's own list.
  if (!spec.path || !spec.argv || !spec.argv[0] || !keeper || nice < 0 || nice > 39 ||
      spec.keep[kMaxKeep - 1] >= 0 || spec.keep[kMaxKeep - 2] >= 0) {
    return EINVAL;
  }
  if (int e = KeeperLifeInit(); e != 0) return e;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;

  // The keeper's command line (keeper.h).
  std::string keep;
  // Negative slots are empty: {7, -1, 9} gives "7,9".
  for (int fd : spec.keep) {
    if (fd < 0) continue;
    if (!keep.empty()) keep += ',';
    keep += std::to_string(fd);
  }
  std::vector<std::string> fixed = {keeper, std::to_string(g_life[0]), std::to_string(report[1]),
                                    std::to_string(nice), keep.empty() ? "-" : keep, spec.path};
  std::vector<char*> argv;
  // These pointers lead into the strings of fixed, which must stay unchanged until child_spawn
  // returns.
  for (std::string& a : fixed) argv.push_back(a.data());
  for (char* const* a = spec.argv; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);

  ChildSpec k = spec;
  k.path = keeper;
  k.argv = argv.data();
  k.keep[0] = g_life[0];
  k.keep[1] = report[1];
  int n = 2;
  // Packs the program's descriptors behind the two pipe ends; the check above leaves at most
  // kMaxKeep - 2 of them, so n stays within the array.
  for (int fd : spec.keep) {
    if (fd >= 0) k.keep[n++] = fd;
  }
  for (; n < kMaxKeep; ++n) k.keep[n] = -1;
  pid_t pid = -1;
  int rc = child_spawn(k, &pid);
  ::close(report[1]);
  if (rc != 0) {
    ::close(report[0]);
    // EAGAIN and ENOMEM stay kResources, as they concern the server's means and not the keeper's
    // file.
    if (rc != EAGAIN && rc != ENOMEM) *why = KeptFailure::kKeeper;
    return rc;
  }
  // Set before the report is read, so that the caller can reap the keeper after a failure as well.
  out->keeper = pid;

  KeeperReport got{};
  // The server's copy of the write end is closed by now, so a keeper that dies silently ends the
  // pipe and is noticed before the timeout.
  int r = ReadReport(report[0], timeout_ms, &got);
  if (r == 1 && got.pid > 0 && got.error == 0) {
    out->program = got.pid;
    // Holding this end open is what keeps the keeper from reaping the program.
    out->report_fd = report[0];
    *why = KeptFailure::kNone;
    return 0;
  }
  ::close(report[0]);
  // No kill is needed here: the keeper exits by itself after reporting a failed start.
  if (r == 1 && got.pid == 0 && got.error > 0) {
    *why = KeptFailure::kProgram;
    return got.error;
  }
  // Said nothing, or nothing sensible: it is not left running. It is the
  // server's own child, not reaped yet, so the number is still its own.
  int e = r < 0 && errno == ETIMEDOUT ? ETIMEDOUT : ECHILD;
  ::kill(pid, SIGKILL);
  *why = KeptFailure::kKeeper;
  return e;
}

void KeptRelease(KeptChild* child) {
  if (child->report_fd < 0) return;
  ::close(child->report_fd);
  // Makes a second release do nothing, where it could otherwise close an unrelated descriptor that
  // got the same number.
  child->report_fd = -1;
}

}  // namespace ks::core
