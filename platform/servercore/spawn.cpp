// Program start through posix_spawn (see spawn.h).
#include "platform/servercore/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // The steps run in this order in the child.
    int rc = 0;
    if (spec.dir) rc = ::posix_spawn_file_actions_addchdir_np(&actions_, spec.dir);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, spec.stdout_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, spec.stdin_fd, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0 && spec.keep_fd < 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && spec.keep_fd >= 0) {
      // The kept descriptor waits at the lowest free number above 2 while
      // every descriptor above that one is closed, then goes back to its
      // own number (a dup2 target is never close-on-exec).
      int parked = spec.keep_fd == 3 ? 4 : 3;
      rc = ::posix_spawn_file_actions_adddup2(&actions_, spec.keep_fd, parked);
      if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, parked + 1);
      if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, parked, spec.keep_fd);
      if (rc == 0) rc = ::posix_spawn_file_actions_addclose(&actions_, parked);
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

}  // namespace

int child_spawn(const ChildSpec& spec, pid_t* pid) {
  if (!spec.path || !spec.argv || !spec.envp || spec.stdin_fd < 3 || spec.stdout_fd < 3 ||
      (spec.keep_fd >= 0 && spec.keep_fd < 3)) {
    return EINVAL;
  }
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
