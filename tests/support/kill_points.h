// Kills a writer at every point of its work where it writes to a file, to
// show that what it leaves behind is whole: strace's fault injection sends
// a signal on entry to the K-th call of one system call (that call is never
// made), for K = 1, 2, ... until the writer gets through without meeting
// it, for each call that writes, flushes, copies or moves a file. After
// each kill the caller looks at what was left.
//
// Two ways to run the writer: a function run in a child of the test process
// (forked, then traced once strace has attached), or a program run under
// strace from its start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

// Runs `writer` in a child process traced by strace, killed before its
// K-th call of `call`. The child leaves by _exit with the function's result.
inline KillRun RunKilledAt(const std::function<int()>& writer, const std::string& call, int k, int sig = SIGKILL) {
  KillRun run{call, k};
  int go[2];
  if (pipe(go) != 0) return run;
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
  const std::string command = "strace " + StraceInject(call, k, sig) + " -p " + std::to_string(child);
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
  run.killed = WIFSIGNALED(st) && WTERMSIG(st) == sig;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return run;
}

// Runs `writer` killed at every point, once per point, each time on a fresh
// setting made by `prepare`, and hands each run to `check`. The number of
// points the writer was killed at.
inline int KillAtEveryWrite(const std::function<void()>& prepare, const std::function<int()>& writer,
                            const std::function<void(const KillRun&)>& check, int sig = SIGKILL) {
  int points = 0;
  for (const std::string& call : FileWriteCalls()) {
    for (int k = 1;; ++k) {
      prepare();
      const KillRun run = RunKilledAt(writer, call, k, sig);
      check(run);
      if (!run.killed) break;
      ++points;
    }
  }
  return points;
}

// The same for a program: `command` (a shell command line whose program is
// run by strace: "strace <options> -- <command>") after `prepare`.
inline int KillProgramAtEveryWrite(const std::function<void()>& prepare, const std::string& env,
                                   const std::string& command, const std::function<void(const KillRun&)>& check,
                                   int sig = SIGKILL) {
  int points = 0;
  for (const std::string& call : FileWriteCalls()) {
    for (int k = 1;; ++k) {
      prepare();
      KillRun run{call, k};
      // strace ends as its tracee did (a signal that killed it is 128 + the
      // signal in the shell's status).
      const std::string out = RunCommand(env + " strace " + StraceInject(call, k, sig) + " -- " + command +
                                         " >/dev/null 2>&1; echo \"status=$?\"");
      const size_t at = out.rfind("status=");
      run.status = at == std::string::npos ? -1 : std::stoi(out.substr(at + 7));
      run.killed = run.status == 128 + sig;
      check(run);
      if (!run.killed) break;
      ++points;
    }
  }
  return points;
}

}  // namespace ks::testing
