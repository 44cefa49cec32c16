/*
 * Finds a JDK, gets SslPeer's classes ready once per process and runs the peer as a child whose
 * output tests read while it is still running. Starting a peer yields a child with two pipes and a
 * reader thread that appends to shared buffers under one mutex and signals a condition variable.
 * The waiting calls sleep on that variable until the text they want appears, both pipes close or a
 * deadline passes. Ending a peer collects the child first and joins the reader afterwards, so the
 * object outlives its thread.
 */
#include "tests/support/java_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/support/directory.h"

extern char** environ;

namespace ks::testing {
namespace {

constexpr char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";
// Applies to each wait separately, not to a peer's whole life; Wait() allows twice this.
constexpr auto kWaitLimit = std::chrono::seconds(60);

std::string PeerSourceDir() { return std::string(KS_SOURCE_DIR) + "/tests/ssl/java"; }

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The compiled classes, removed at normal process exit.
struct Classes {
  std::string dir;
  std::string error;
  // Set together with dir when the build's classes are used, so the destructor leaves them for
  // other test processes.
  bool keep = false;  // the build's own directory: not ours to remove
  ~Classes() {
    if (!dir.empty() && !keep) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// Only lines ended by a newline count: "port=80" without one yields nothing yet, so a port read
// halfway through its digits is never parsed.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // A last line without its newline is still being written.
  if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::string Java17Home() {
  const std::string home = kJdkHome;
  return Executable(home + "/bin/java") && Executable(home + "/bin/javac") ? home : std::string();
}

// The outcome of the first call is kept, failure included: later calls give the same directory or
// the same error without trying again. The returns inside the lambda leave only the lambda, so
// *error is still filled in below.
const std::string& SslPeerClasses(std::string* error) {
  static Classes classes;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string home = Java17Home();
    if (home.empty()) {
      classes.error = std::string("no Java 17 JDK in ") + kJdkHome + " (package openjdk-17-jdk-headless)";
      return;
    }
#ifdef KS_SSLPEER_CLASSES
    // The build compiles the peer once; each test process compiling it
    // again cost a second or two of CPU per test. The classes are used only
    // when they are at least as new as the source (a peer edited after the
    // last build is compiled here).
    {
      // Two error codes, so that a missing class file or a missing source leads to compiling here
      // instead of to an exception.
      std::error_code ec1, ec2;
      const auto built = std::filesystem::last_write_time(std::string(KS_SSLPEER_CLASSES) + "/SslPeer.class", ec1);
      const auto source = std::filesystem::last_write_time(PeerSourceDir() + "/SslPeer.java", ec2);
      if (!ec1 && !ec2 && built >= source) {
        classes.dir = KS_SSLPEER_CLASSES;
        classes.keep = true;
        return;
      }
    }
#endif
    char pattern[] = "/tmp/ks-sslpeer-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      classes.error = "cannot make a directory under /tmp";
      return;
    }
    int status = -1;
    // 2>&1 puts javac's messages into the captured output, which becomes the error text; with
    // -Werror a mere warning fails the compilation too.
    const std::string out = RunCommand(ShellQuote(home + "/bin/javac") + " --release 17 -Xlint:all -Werror -d " +
                                           ShellQuote(pattern) + " " + ShellQuote(PeerSourceDir() + "/SslPeer.java") +
                                           " 2>&1",
                                       &status);
    // classes.dir is still empty here, so the destructor would not remove the directory; it has to
    // go now.
    if (status != 0) {
      classes.error = "javac failed: " + out;
      std::error_code ec;
      std::filesystem::remove_all(pattern, ec);
      return;
    }
    classes.dir = pattern;
  });
  if (error != nullptr) *error = classes.error;
  return classes.dir;
}

// Order matters to java: what stands before the class name configures the JVM, and what follows
// it, the caller's args, reaches SslPeer's main.
std::vector<std::string> SslPeerCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      Java17Home() + "/bin/java",
      // A test peer lives for seconds: the first compiler tier, one GC
      // thread and no performance-data file start it fastest and spend the
      // least CPU beside the other tests. (The benchmarks start Java their
      // own way, with its defaults.)
      "-XX:TieredStopAtLevel=1",
      "-XX:+UseSerialGC",
      "-XX:-UsePerfData",
      "-Djava.security.properties=" + PeerSourceDir() + "/sslv3.security",
      "-Djdk.tls.useExtendedMasterSecret=false",
      "-cp",
      SslPeerClasses(),
      "SslPeer",
  };
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// For "bytes=5 echo=ok" the first '=' is at 5 and the blank at 7, so the value is the one
// character at 6 and the next key starts at 8. Only peer and error run to the end of the line, as
// their values may hold blanks. A rest without '=' is dropped, and a repeated key keeps its last
// value.
std::map<std::string, std::string> ParseStatusLine(const std::string& line) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t eq = line.find('=', pos);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(pos, eq - pos);
    size_t end = key == "peer" || key == "error" ? line.size() : line.find(' ', eq);
    if (end == std::string::npos) end = line.size();
    fields[key] = line.substr(eq + 1, end - eq - 1);
    pos = end + 1;
  }
  return fields;
}

// ------------------------------------------------------------- JavaPeer

std::unique_ptr<JavaPeer> JavaPeer::Start(const std::vector<std::string>& args, std::string* error) {
  std::string why;
  if (SslPeerClasses(&why).empty()) {
    *error = why;
    return nullptr;
  }
  const std::vector<std::string> command = SslPeerCommand(args);
  // These pointers lead into command's strings, so command must stay unchanged until the spawn
  // returns. No shell is involved, hence no quoting.
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
  // on descriptors 1 and 2 stay open there.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::unique_ptr<JavaPeer> peer(new JavaPeer);
  const int rc = posix_spawn(&peer->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reader would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    close(out[0]);
    close(err[0]);
    // A failed spawn may leave any value in the pid; -1 keeps the destructor's Stop() from
    // signalling it.
    peer->pid_ = -1;
    return nullptr;
  }
  // From here on the reader thread owns both read ends and closes them.
  peer->reader_ = std::thread(&JavaPeer::Collect, peer.get(), out[0], err[0]);
  return peer;
}

JavaPeer::~JavaPeer() { Stop(); }

// Runs on the reader thread. It drains both pipes together, since a child blocked on a full
// standard error pipe would stop writing standard output as well. The mutex is taken only to
// append, not while polling or reading.
void JavaPeer::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: read then hands over what is left and
      // finally returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// done runs with mu_ held, so it must read out_ directly: calling Output() or Lines() from it
// would lock the mutex twice. It is checked again at the end because closed_ alone also ends the
// wait, and a peer that exited without the wanted output must give false.
bool JavaPeer::WaitUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kWaitLimit, [&] { return done() || closed_; }) && done();
}

int JavaPeer::WaitForPort(std::string* error) {
  int port = 0;
  auto found = [&] {
    for (const std::string& line : SplitLines(out_)) {
      if (line.rfind("port=", 0) == 0) {
        port = std::atoi(line.c_str() + 5);
        return true;
      }
    }
    return false;
  };
  // The lock is released once WaitUntil returns, so Output() and Errors() may take it here.
  if (!WaitUntil(found)) {
    if (error != nullptr) *error = "no port from SslPeer; output: " + Output() + " errors: " + Errors();
    return 0;
  }
  return port;
}

// The result can hold fewer than n lines, after a timeout or an early exit, or more than n;
// callers check the size.
std::vector<std::string> JavaPeer::WaitForLines(size_t n) {
  auto enough = [&] {
    size_t count = 0;
    for (const std::string& line : SplitLines(out_)) count += line.rfind("port=", 0) == 0 ? 0 : 1;
    return count >= n;
  };
  WaitUntil(enough);
  return Lines();
}

std::vector<std::string> JavaPeer::Lines() const {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string& line : SplitLines(out_)) {
    if (line.rfind("port=", 0) != 0) lines.push_back(std::move(line));
  }
  return lines;
}

std::string JavaPeer::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string JavaPeer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// Collects the child at most once. After that its pid may belong to another process, so reaped_
// also guards the kill calls in Stop(). An exit by signal leaves status_ at -1.
void JavaPeer::Reap(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

int JavaPeer::Wait() {
  // The pipes close when the process ends; past the limit it is ended.
  std::unique_lock<std::mutex> lock(mu_);
  const bool ended = cv_.wait_for(lock, 2 * kWaitLimit, [&] { return closed_; });
  // Stop() joins the reader, which needs mu_ to finish; holding the lock here would deadlock.
  lock.unlock();
  if (!ended) {
    Stop();
    return -1;
  }
  Reap(true);
  if (reader_.joinable()) reader_.join();
  return status_;
}

void JavaPeer::Stop() {
  // The pid check matters: kill with -1 would signal every process the user may signal. After a
  // completed Wait() this block is skipped and the exit status is kept.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGTERM);
    // A JVM ends on SIGTERM within moments; one that does not is killed.
    for (int i = 0; i < 100 && !reaped_; ++i) {
      Reap(false);
      if (!reaped_) usleep(50000);
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
    status_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

JavaRun RunJavaPeer(const std::vector<std::string>& args) {
  JavaRun run;
  std::unique_ptr<JavaPeer> peer = JavaPeer::Start(args, &run.errors);
  if (peer == nullptr) return run;
  run.status = peer->Wait();
  run.output = peer->Output();
  run.errors = peer->Errors();
  // Unlike Lines(), this keeps "port=" lines; an unterminated last line appears only in output.
  run.lines = SplitLines(run.output);
  return run;
}

}  // namespace ks::testing
