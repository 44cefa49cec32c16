// Program start through posix_spawn (see spawn.h). Only the C library:
// the program keeper is built from this file too.
#include "platform/servercore/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ks::core {

namespace {

// The spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or an error number.
  int Prepare(const ChildSpec& spec) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    int keep[kMaxKeep];
    int n = 0;
    for (int fd : spec.keep) {
      if (fd >= 0) keep[n++] = fd;
    }
    auto kept = [&](int fd) { return std::find(keep, keep + n, fd) != keep + n; };
    // The steps run in this order in the child.
    int rc = 0;
    if (spec.dir) rc = ::posix_spawn_file_actions_addchdir_np(&actions_, spec.dir);
    if (spec.stdout_fd >= 0) {
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, spec.stdout_fd, 1);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, spec.stdin_fd, 0);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    if (rc == 0 && n == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && n > 0) {
      // Each kept descriptor waits at a free number of [3, top) that is
      // none of the kept ones while every descriptor from top on is
      // closed, then goes back to its own number (a dup2 target is never
      // close-on-exec); every other number of [3, top) is closed last.
      // 2n numbers always hold n free ones.
      const int top = 3 + 2 * n;
      int parked[kMaxKeep];
      for (int i = 0, next = 3; i < n; ++i, ++next) {
        while (kept(next)) ++next;
        parked[i] = next;
      }
      for (int i = 0; i < n && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(&actions_, keep[i], parked[i]);
      if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, top);
      for (int i = 0; i < n && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(&actions_, parked[i], keep[i]);
      for (int fd = 3; fd < top && rc == 0; ++fd) {
        if (!kept(fd)) rc = ::posix_spawn_file_actions_addclose(&actions_, fd);
      }
    }
    if (rc != 0) return rc;

    sigset_t none;
    sigemptyset(&none);
    // Every signal back to its default action. sigfillset leaves out the
    // two signals the C library keeps for itself, and its spawn code would
    // leave those ignored in the child (and, through exec, in the program
    // and its children); a set with every bit on names them too.
    sigset_t every;
    std::memset(&every, 0xff, sizeof every);
    rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &every);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(
          &attr_, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Whether the spec keeps the rules of spawn.h.
bool Valid(const ChildSpec& spec) {
  if (!spec.path || !spec.argv || !spec.envp) return false;
  bool own_stdio = spec.stdin_fd == -1 && spec.stdout_fd == -1;
  if (!own_stdio && (spec.stdin_fd < 3 || spec.stdout_fd < 3)) return false;
  for (int i = 0; i < kMaxKeep; ++i) {
    int fd = spec.keep[i];
    if (fd < 0) continue;
    if (fd < 3 || fd == spec.stdin_fd || fd == spec.stdout_fd) return false;
    for (int j = 0; j < i; ++j) {
      if (spec.keep[j] == fd) return false;
    }
  }
  return true;
}

}  // namespace

int child_spawn(const ChildSpec& spec, pid_t* pid) {
  if (!Valid(spec)) return EINVAL;
  SpawnSetup setup;
  int rc = setup.Prepare(spec);
  if (rc != 0) return rc;
  pid_t child = -1;
  rc = ::posix_spawn(&child, spec.path, setup.actions(), setup.attr(), spec.argv, spec.envp);
  if (rc != 0) return rc;
  *pid = child;
  return 0;
}

int DirectoryUsable(const char* dir) {
  struct stat st;
  if (::stat(dir, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // What chdir checks: search permission for the effective user.
  if (::faccessat(AT_FDCWD, dir, X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace ks::core
