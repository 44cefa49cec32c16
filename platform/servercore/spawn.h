// Starting a program from the threaded server at a cost that does not grow
// with the server.
//
// A fork copies the page tables of the whole process (every thread's stack,
// every heap and, in a sanitizer build, the shadow memory), so its cost
// grows with the server's threads and memory, and the copy-on-write faults
// that follow land on whichever side touches a page first. child_spawn
// starts the program through the C library's posix_spawn, which on Linux
// (glibc 2.24 and later) makes the child with clone(CLONE_VM | CLONE_VFORK):
// the child borrows the server's memory on a stack of its own, the calling
// thread waits until the program is running (or has failed to start), and
// nothing is copied but the descriptor table. Between the clone and the
// exec only the C library's own spawn code runs, which makes nothing but
// async-signal-safe system calls; no code of this system runs in the child,
// so nothing in it can take a lock another thread holds.
//
// The child is set up as the forked children of this server always were:
//   - a process session of its own (setsid);
//   - every signal unblocked, and every signal at its default action (the
//     ones the server ignores, or catches, included; also the two the C
//     library keeps for itself, which its spawn code would otherwise leave
//     ignored);
//   - the working directory `dir` (skipped when null);
//   - descriptor 0 from `stdin_fd`, 1 from `stdout_fd`, 2 the same as 1;
//     or, with both -1, the caller's own 0, 1 and 2;
//   - the `keep` descriptors (at most kMaxKeep), each open at its own
//     number (without close-on-exec), and no other descriptor above 2:
//     whatever else the caller holds, close-on-exec or not, inherited from
//     whoever started it or opened by a library, is closed in the child;
//   - resource limits, user and group as the caller's (inherited).
// Descriptors 0, 1 and 2 of the caller must exist (cgi_grabstds), so that
// the descriptors given are above 2.
//
// This file is also compiled into the program keeper (keeper.h), which
// starts the program itself the same way: it uses nothing but the C
// library.
//
// What no step of posix_spawn expresses: a directory that cannot be entered
// fails the start instead of leaving the program where the server is. The
// caller checks the directory first (DirectoryUsable) and leaves `dir` null
// when it cannot be used, so the program runs all the same, as it did.
#ifndef PLATFORM_SERVERCORE_SPAWN_H
#define PLATFORM_SERVERCORE_SPAWN_H

#include <sys/types.h>

namespace ks::core {

inline constexpr int kMaxKeep = 4;

struct ChildSpec {
  const char* path = nullptr;           // absolute path of the program
  char* const* argv = nullptr;          // NULL-terminated
  char* const* envp = nullptr;          // NULL-terminated
  const char* dir = nullptr;            // working directory, or null: the caller's
  int stdin_fd = -1;                    // becomes descriptor 0 (above 2); -1 with stdout_fd -1: 0-2 as they are
  int stdout_fd = -1;                   // becomes descriptors 1 and 2 (above 2)
  int keep[kMaxKeep] = {-1, -1, -1, -1};  // stay open at their numbers (above 2, distinct); -1: none
};

// Starts the program. 0 with *pid set, or an error number: EINVAL for a
// spec that breaks the rules above, EAGAIN or ENOMEM when no process could
// be made, otherwise why the program could not be started (that of exec:
// ENOENT, EACCES, ENOEXEC, ...; the child has then ended and been reaped).
int child_spawn(const ChildSpec& spec, pid_t* pid);

// Whether the directory can be the working directory of a program started
// by this process (a directory it may search): 0, or the error number that
// entering it would give.
int DirectoryUsable(const char* dir);

}  // namespace ks::core

#endif
