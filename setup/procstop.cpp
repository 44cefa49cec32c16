#include "setup/procstop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/runtime/prochandle.h"

namespace ks::setup {

namespace {

// The largest pid the kernel hands out on 64-bit systems.
constexpr long kPidMaxLimit = 4194304;
// How long a process has to end after SIGKILL before the stop counts as
// failed (a process in uninterruptible sleep).
constexpr std::chrono::milliseconds kKillWait{5000};
// A pid file is short; more than this is not a pid file.
constexpr std::size_t kMaxPidFileSize = 64;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// True when the process behind pidfd ended within the time.
bool WaitExit(int pidfd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The canonical form of an existing path; empty when it cannot be resolved.
std::string Canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Real and effective user ids from /proc/<pid>/status.
bool ProcessUids(pid_t pid, uid_t* real, uid_t* effective) {
  std::istringstream status(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long r = 0, e = 0;
      if (!(fields >> r >> e)) return false;
      *real = static_cast<uid_t>(r);
      *effective = static_cast<uid_t>(e);
      return true;
    }
  }
  return false;
}

// The -d value of a ks-admin command line, read as its option parser
// does ("d:p:a:nv"): the last one wins, "." when there is none.
std::string ConfigDirArgument(const std::vector<std::string>& argv) {
  std::string dir = ".";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'd' || c == 'p' || c == 'a') {
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        }
        if (c == 'd') dir = value;
        break;
      }
    }
  }
  return dir;
}

// Why the process is not this installation's server; empty when it is.
std::string CheckServerProcess(pid_t pid, uid_t owner, const std::string& serverRoot) {
  const std::string proc = "/proc/" + std::to_string(pid);
  uid_t real = 0, effective = 0;
  if (!ProcessUids(pid, &real, &effective)) return "its owner cannot be read";
  if (real != owner || effective != owner) return "it does not run as the owner of the pid file";

  const std::string root = Canonical(serverRoot);
  if (root.empty()) return "the server root cannot be resolved";
  const std::string exe = ReadLink(proc + "/exe");
  if (!exe.empty() && exe.size() > root.size() + 1 && exe.compare(0, root.size(), root) == 0 &&
      (root == "/" || exe[root.size()] == '/')) {
    return {};
  }

  const std::string cmdline = ReadFileText(proc + "/cmdline");
  std::vector<std::string> argv;
  for (std::size_t start = 0; start < cmdline.size();) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty() || (BaseName(argv[0]) != "ks-admin" && BaseName(exe) != "ks-admin")) {
    return "it is not a program of this server root";
  }
  const std::string config = Canonical(serverRoot + "/vevad-izav/config");
  const std::string cwd = ReadLink(proc + "/cwd");
  const std::string dir = ConfigDirArgument(argv);
  if (config.empty() || cwd.empty()) return "its configuration directory cannot be resolved";
  const std::string named = Canonical(dir.empty() || dir[0] == '/' ? dir : cwd + "/" + dir);
  // ks-admin changes into its -d directory, so a relative -d value may
  // already be its working directory.
  if (named == config || (!dir.empty() && dir[0] != '/' && Canonical(cwd) == config)) return {};
  return "it is not the server of this server root";
}

StopResult Refused(pid_t pid, const std::string& path, const std::string& why) {
  StopResult r;
  r.outcome = StopOutcome::kRefused;
  r.pid = pid;
  r.message = "[Admin] " + path + ": not signalled: " + why;
  return r;
}

StopResult Failed(pid_t pid, const std::string& path, const std::string& why) {
  StopResult r;
  r.outcome = StopOutcome::kFailed;
  r.pid = pid;
  r.message = "[Admin] " + path + ": process " + std::to_string(pid) + " " + why;
  return r;
}

// Signals the process as described in the header.
StopResult Stop(pid_t pid, uid_t owner, const std::string& serverRoot, const std::string& path,
                std::chrono::milliseconds grace) {
  Fd pidfd(ks::ProcessHandleOpen(pid));
  if (!pidfd.ok()) {
    if (errno == ESRCH) {
      StopResult r;
      r.outcome = StopOutcome::kNoProcess;
      r.pid = pid;
      return r;
    }
    return Refused(pid, path, std::string("the process cannot be opened: ") + std::strerror(errno));
  }
  const std::string why = CheckServerProcess(pid, owner, serverRoot);
  // The checks read /proc by number: they describe the process behind the
  // pidfd only when that process still runs now (its number cannot have
  // been reused while it runs).
  if (ks::ProcessHandleSignal(pidfd.get(), 0) != 0) {
    StopResult r;
    r.outcome = StopOutcome::kNoProcess;
    r.pid = pid;
    return r;
  }
  if (!why.empty()) return Refused(pid, path, "process " + std::to_string(pid) + ": " + why);

  if (ks::ProcessHandleSignal(pidfd.get(), SIGTERM) != 0) {
    return Failed(pid, path, std::string("could not be sent SIGTERM: ") + std::strerror(errno));
  }
  StopResult r;
  r.pid = pid;
  if (WaitExit(pidfd.get(), grace)) {
    r.outcome = StopOutcome::kStopped;
    return r;
  }
  if (ks::ProcessHandleSignal(pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
    return Failed(pid, path, std::string("could not be sent SIGKILL: ") + std::strerror(errno));
  }
  if (!WaitExit(pidfd.get(), kKillWait)) return Failed(pid, path, "did not end after SIGKILL");
  r.outcome = StopOutcome::kKilled;
  return r;
}

}  // namespace

pid_t ParsePidText(std::string_view text, long pidMax) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  // Ten digits hold every pid; longer texts would only wrap.
  if (text.empty() || text.size() > 10) return -1;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 2 || value > static_cast<unsigned long long>(pidMax)) return -1;
  return static_cast<pid_t>(value);
}

long SystemPidMax() {
  const std::string text = ReadFileText("/proc/sys/kernel/pid_max");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 2 || value > kPidMaxLimit) return kPidMaxLimit;
  return value;
}

StopResult StopServerFromPidFile(const std::string& serverRoot, const std::string& relativePath,
                                 std::chrono::milliseconds grace) {
  const std::string path = serverRoot + "/" + relativePath;
  // Walk down from the server root without following a symbolic link, so
  // that a link the run-as account planted cannot make the file read or
  // deleted lie elsewhere.
  Fd dir(::open(serverRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return {};
  std::string rest = relativePath;
  for (std::size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    const std::string part = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    if (part.empty()) continue;
    dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return {};
  }
  const std::string name = rest;

  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) {
    if (errno != ELOOP) return {};
    ::unlinkat(dir.get(), name.c_str(), 0);
    return Refused(-1, path, "it is a symbolic link");
  }
  struct stat st {};
  StopResult result;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result = Refused(-1, path, "it is not a regular file");
  } else {
    std::string text;
    char buffer[kMaxPidFileSize + 1];
    ssize_t n;
    while (text.size() <= kMaxPidFileSize && (n = ::read(file.get(), buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const pid_t pid = ParsePidText(text, SystemPidMax());
    if (pid < 0) {
      result = Refused(-1, path, "it does not hold a process id");
    } else {
      result = Stop(pid, st.st_uid, serverRoot, path, grace);
    }
  }
  // The server's own shutdown may have removed it already.
  ::unlinkat(dir.get(), name.c_str(), 0);
  return result;
}

}  // namespace ks::setup
