/*
 * Builds an administration server's root through the shell script, then runs ks-admin as a child
 * process and follows it to its end. Start forks the child, the two polling methods watch for an
 * answer, and Stop ends it. They share pid_, positive only while a child has not been reaped, and
 * status_, the last exit status. Wait is where the child is reaped and both are updated, so the
 * other methods ask it whether the process has ended.
 */
#include "tests/support/admin_server.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::testing {
namespace {

using Clock = std::chrono::steady_clock;

int OpenOutput(const std::string& path) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

}  // namespace

std::string ServerRootScript() { return ShellQuote(SourceDir() + "/tests/fixtures/serverroot/make-serverroot.sh"); }

void MakeServerRootLdif(const std::string& root, int port, const std::string& ldif) {
  RunCommand(ServerRootScript() + " ldif " + ShellQuote(root) + " " + std::to_string(port) + " " + ShellQuote(ldif));
}

int MakeServerRoot(const std::string& root, int port, const std::string& env, const std::string& admpw,
                   const std::string& environment, std::string* output) {
  int status = -1;
  std::string out = RunCommand((environment.empty() ? "" : environment + " ") + ServerRootScript() + " root " +
                                   ShellQuote(root) + " " + std::to_string(port) + " " + ShellQuote(env) +
                                   (admpw.empty() ? "" : " " + admpw) + " 2>&1",
                               &status);
  if (output) *output = out;
  return status;
}

std::string AdminServer::Binary() { return std::string(KS_BINARY_DIR) + "/admserv/ks-admin"; }
std::string AdminServer::KeeperBinary() { return std::string(KS_BINARY_DIR) + "/admserv/ks-cgi-keeper"; }

std::vector<std::string> AdminServer::DefaultArgs(const std::string& root) {
  return {"-n", "-d", root + "/vevad-izav/config"};
}

void AdminServer::Start(const Options& options) {
  // Stopping first reaps an earlier child before pid_ is overwritten. status_ then goes back to
  // -1, so that Wait cannot report the earlier run's status if the fork fails.
  Stop();
  status_ = -1;
  std::string cwd = options.root + "/vevad-izav";
  std::vector<std::string> argv = {Binary()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Everything the child needs is made before the fork.
  std::vector<char*> v;
  // The pointers lead into argv's own strings, so argv must not change from here to the execve.
  for (auto& a : argv) v.push_back(a.data());
  v.push_back(nullptr);
  // The server spools large request bodies in $TMPDIR after it has taken
  // its own user ("nobody"), so it gets a directory of the root that every
  // user may write, whatever the machine's /tmp allows.
  const std::string spool = options.root + "/tmp";
  (void)::mkdir(spool.c_str(), 01777);
  (void)::chmod(spool.c_str(), 01777);
  // The child's environment: this one, with leak detection added when asked.
  std::vector<std::string> env;
  // An inherited entry is left out where a new one is pushed below, so the child does not get two
  // of one name. With leak detection, an old value a=1 becomes a=1:detect_leaks=1.
  for (char** e = environ; *e != nullptr; ++e) {
    if (options.detect_leaks && std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;
    if (std::strncmp(*e, "TMPDIR=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + spool);
  if (options.detect_leaks) {
    const char* was = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + (was && *was ? std::string(was) + ":" : std::string()) + "detect_leaks=1");
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : options.cpus) CPU_SET(cpu, &cpus);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Setup that fails ends the child with 126, a failed execve with 127. _exit keeps the test's
    // exit handlers and buffered output from running a second time in the child.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (!options.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
    if (options.descriptor_limit > 0) {
      const rlimit files{options.descriptor_limit, options.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
    }
    int o = OpenOutput(options.stdout_path);
    int e = OpenOutput(options.stderr_path);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(v[0], v.data(), envp.data());
    ::_exit(127);
  }
}

bool AdminServer::WaitAnswers(int port, const std::string& path, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  while (Clock::now() < deadline) {
    // curl prints 000 when it got no HTTP response; a 404 or 500 counts as an answer. The deadline
    // is checked only between tries, so one begun just before it may add up to 20 seconds.
    std::string code = RunCommand("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + ShellQuote(url));
    if (!code.empty() && code != "000") return true;
    if (pid_ <= 0 || Wait(0) >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool AdminServer::WaitAccepts(int port, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (pid_ <= 0 || Wait(0) >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int AdminServer::Wait(double seconds) {
  if (pid_ <= 0) return status_;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st;
    // Tried before the deadline is looked at, so Wait(0) still reaps a child that has ended.
    // Clearing pid_ keeps Signal and Stop from reaching another process given the same ID. An end
    // by SIGTERM (15) gives 143.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void AdminServer::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int AdminServer::Stop(double grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  // A negative result means the child is still running after the grace time. The second Wait reaps
  // it once killed.
  if (Wait(grace) < 0) {
    ::kill(pid_, SIGKILL);
    Wait(30);
  }
  return status_;
}

}  // namespace ks::testing
