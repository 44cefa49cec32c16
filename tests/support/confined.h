// Runs a test's function in a child process, as it is or confined as a
// deployment may confine the programs: as another user (with the groups it
// is given), or in a mount namespace whose /proc is an empty file system (a
// changed root without /proc). The child leaves by _exit with the
// function's result; nothing of the test framework runs in it.
//
// What the machine does not allow (not root; no namespaces for this
// process) is told as a reason, for GTEST_SKIP: such a test says it did
// not run, never that it passed.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

namespace ks::testing {

// The status a confined child leaves with when it could not be confined.
inline constexpr int kNotConfined = 125;

// The exit status of a child (128 + the signal that ended it).
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process; its process ID. The child leaves by
// _exit with the body's result; an exception that leaves the body ends it
// as it ends a program (abort, status 134), never in the test framework.
inline pid_t ForkChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      _exit(body());
    } catch (...) {
      _exit(128 + SIGABRT);
    }
  }
  return pid;
}

// A user of the system: its name, user and primary group.
struct SystemUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The user of that name; false when the system has none.
inline bool FindUser(const std::string& name, SystemUser* out) {
  const struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return false;
  *out = SystemUser{pw->pw_name, pw->pw_uid, pw->pw_gid};
  return true;
}

// Why this process cannot switch to other users, or empty when it can.
inline std::string CannotSwitchUsers() {
  if (geteuid() != 0) return "needs root to run as other users";
  return {};
}

// The users the tests of shared files switch among: the files' owner, whose
// primary group is the files' group (daemon); a writer that is given that
// group as a supplementary one (bin); one outside the group (nobody). Each
// has a primary group of its own.
struct FileUsers {
  SystemUser owner, writer, outsider;
};
// Why they cannot be had (not root, a user missing), or empty.
inline std::string FindFileUsers(FileUsers* out) {
  if (std::string why = CannotSwitchUsers(); !why.empty()) return why;
  if (!FindUser("daemon", &out->owner) || !FindUser("bin", &out->writer) || !FindUser("nobody", &out->outsider) ||
      out->owner.gid == out->writer.gid || out->outsider.gid == out->owner.gid) {
    return "needs the users daemon, bin and nobody with groups of their own";
  }
  return {};
}

// Runs `body` in a child as uid/gid with the supplementary groups given;
// the child's status (kNotConfined when it could not switch).
inline int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  return WaitChild(ForkChild([&] {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      return kNotConfined;
    }
    return body();
  }));
}

// Runs `body` in a child in a mount namespace of its own whose mounts are
// private (with a user namespace of its own when this process is not
// root): what the body mounts is seen by nobody else and goes with the
// child. With `hideProc` its /proc is an empty file system. The child's
// status; kNotConfined when the machine does not allow it (*why says what
// failed).
inline int RunInOwnMounts(const std::function<int()>& body, std::string* why, bool hideProc = false) {
  int report[2];
  if (pipe(report) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    auto fail = [&](const char* what) {
      const std::string text = std::string(what) + ": " + std::strerror(errno);
      (void)!write(report[1], text.data(), text.size());
      _exit(kNotConfined);
    };
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    } else {
      const uid_t uid = geteuid();
      const gid_t gid = getegid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
      auto put = [&](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        if (!ok) fail(file);
      };
      put("/proc/self/setgroups", "deny");
      put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
    if (hideProc) {
      if (mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) fail("hiding /proc");
      struct stat st {};
      if (stat("/proc/self", &st) == 0) {
        errno = EEXIST;
        fail("/proc/self still there");
      }
    }
    close(report[1]);
    _exit(body());
  }
  close(report[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  const int status = WaitChild(pid);
  if (status == kNotConfined && why != nullptr) *why = text;
  return status;
}

// Runs `body` in a child whose /proc is an empty file system (a changed
// root without /proc), in a mount namespace of its own as above.
inline int RunWithoutProc(const std::function<int()>& body, std::string* why) {
  std::string text;
  const int status = RunInOwnMounts(body, &text, true);
  if (status == kNotConfined && why != nullptr) *why = "this machine gives no mount namespace without /proc (" + text + ")";
  return status;
}

}  // namespace ks::testing
