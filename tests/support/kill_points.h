// Kills a writer at every point of its work where it writes to a file, to
// show that what it leaves behind is whole: strace's fault injection sends
// a signal on entry to the K-th call of one system call (that call is never
// made), for every K up to the number of such calls the writer makes (a
// first run counts them), for each call that writes, flushes, copies or
// moves a file. After each kill, and after a last run to the end, the
// caller looks at what was left.
//
// Two ways to run the writer: a function run in a child of the test process
// (forked, then traced once strace has attached), or a program run under
// strace from its start.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"

namespace ks::testing {

// The calls through which a writer changes a file. Each is counted on its
// own (strace counts per call and per process).
inline const std::vector<std::string>& FileWriteCalls() {
  static const std::vector<std::string> calls = {"write",    "pwrite64",        "writev",    "copy_file_range",
                                                 "fsync",    "fdatasync",       "ftruncate", "rename",
                                                 "renameat", "renameat2",       "link",      "linkat",
                                                 "unlink",   "unlinkat"};
  return calls;
}

// One run of the writer: killed (by the signal) before the K-th call, or
// ended on its own with `status` (its exit code, or 128 + another signal).
struct KillRun {
  std::string call;
  int k = 0;
  bool killed = false;
  int status = 0;
};

inline std::string StraceInject(const std::string& call, int k, int sig) {
  return "-qq -o /dev/null -e trace=" + call + " -e signal=none -e inject=" + call +
         ":signal=" + std::to_string(sig) + ":when=" + std::to_string(k);
}

// Runs `writer` in a child process traced by strace with `options`; the
// child's status. The child leaves by _exit with the function's result.
inline int RunTraced(const std::function<int()>& writer, const std::string& options) {
  int go[2];
  if (pipe(go) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    char c = 0;
    while (read(go[0], &c, 1) < 0) {
    }
    close(go[0]);
    _exit(writer());
  }
  close(go[0]);
  const std::string command = "strace " + options + " -p " + std::to_string(child);
  std::thread tracer([&] { (void)RunCommand(command + " >/dev/null 2>&1"); });
  // The child goes once strace is attached to it.
  const std::string status = "/proc/" + std::to_string(child) + "/status";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(status);
    std::string line;
    bool traced = false;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
    }
    if (traced) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)!write(go[1], "g", 1);
  close(go[1]);
  int st = 0;
  waitpid(child, &st, 0);
  tracer.join();
  return st;
}

// Runs `writer` in a child process traced by strace, killed before its
// K-th call of `call`.
inline KillRun RunKilledAt(const std::function<int()>& writer, const std::string& call, int k, int sig = SIGKILL) {
  KillRun run{call, k};
  const int st = RunTraced(writer, StraceInject(call, k, sig));
  run.killed = WIFSIGNALED(st) && WTERMSIG(st) == sig;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return run;
}

// How often each of the calls is made, from strace's count in `file`.
inline std::map<std::string, int> ReadCallCounts(const std::string& file) {
  std::map<std::string, int> counts;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    std::istringstream row(line);
    std::vector<std::string> cols;
    for (std::string col; row >> col;) cols.push_back(col);
    if (cols.size() < 5 || cols[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    for (const std::string& call : FileWriteCalls()) {
      if (cols.back() == call) counts[call] = std::stoi(cols[3]);
    }
  }
  return counts;
}

// How many times a run makes each call of FileWriteCalls: `traced` runs it
// under strace with the options given, which count them into a file.
inline std::map<std::string, int> CountWriteCalls(const std::function<void(const std::string& options)>& traced) {
  char counted[] = "/tmp/ks-kill-points-XXXXXX";
  const int fd = mkstemp(counted);
  if (fd >= 0) close(fd);
  std::string calls;
  for (const std::string& call : FileWriteCalls()) calls += (calls.empty() ? "" : ",") + call;
  traced("-f -qq -c -o " + std::string(counted) + " -e trace=" + calls);
  std::map<std::string, int> counts = ReadCallCounts(counted);
  unlink(counted);
  return counts;
}

// Runs `writer` killed at every point, once per point, each time on a fresh
// setting made by `prepare`, and hands each run to `check`; then once more
// to its end. The calls it makes are counted first, in a run of their own.
// The number of points the writer was killed at.
inline int KillAtEveryWrite(const std::function<void()>& prepare, const std::function<int()>& writer,
                            const std::function<void(const KillRun&)>& check, int sig = SIGKILL) {
  prepare();
  const std::map<std::string, int> counts =
      CountWriteCalls([&](const std::string& options) { (void)RunTraced(writer, options); });
  int points = 0;
  for (const auto& [call, count] : counts) {
    for (int k = 1; k <= count; ++k) {
      prepare();
      const KillRun run = RunKilledAt(writer, call, k, sig);
      check(run);
      if (run.killed) ++points;
    }
  }
  prepare();
  check(RunKilledAt(writer, "write", 65535, sig));
  return points;
}

// The same for a program: `command` (a shell command line whose program is
// run by strace: "<env> strace <options> -- <command>") after `prepare`.
inline int KillProgramAtEveryWrite(const std::function<void()>& prepare, const std::string& env,
                                   const std::string& command, const std::function<void(const KillRun&)>& check,
                                   int sig = SIGKILL) {
  // strace ends as its tracee did (a signal that killed it is 128 + the
  // signal in the shell's status).
  auto run = [&](const std::string& options) {
    const std::string out =
        RunCommand(env + " strace " + options + " -- " + command + " >/dev/null 2>&1; echo \"status=$?\"");
    const size_t at = out.rfind("status=");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 7));
  };
  prepare();
  const std::map<std::string, int> counts =
      CountWriteCalls([&](const std::string& options) { (void)run(options); });
  int points = 0;
  auto one = [&](const std::string& call, int k) {
    prepare();
    KillRun r{call, k};
    r.status = run(StraceInject(call, k, sig));
    r.killed = r.status == 128 + sig;
    check(r);
    if (r.killed) ++points;
  };
  for (const auto& [call, count] : counts) {
    for (int k = 1; k <= count; ++k) one(call, k);
  }
  one("write", 65535);
  return points;
}

}  // namespace ks::testing
