// Helpers of this library's tests.
#ifndef PLATFORM_ADMINUTIL_TESTUTIL_H
#define PLATFORM_ADMINUTIL_TESTUTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace ks::adminutil::testing {

struct ChildResult {
  std::string out;  // what the child wrote on standard output
  int status = -1;  // its exit status, -1 when it did not exit normally
};

// Runs fn in a child process with standard output captured; the child ends
// with status 0 when fn returns.
inline ChildResult RunInChild(const std::function<void()>& fn) {
  ChildResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace ks::adminutil::testing

#endif  // PLATFORM_ADMINUTIL_TESTUTIL_H
