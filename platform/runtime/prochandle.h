// Process handles: a descriptor that names one process for as long as the
// descriptor is open, so that a signal sent through it can never reach
// another process that was given the same number after the first ended.
//
// The system calls are made through syscall(2). glibc 2.36's own wrapper
// header declares its pidfd functions without C linkage, so a C++ file that
// includes it refers to mangled names that no library defines and links only
// on machines whose header differs. Every caller in the tree goes through
// this header instead of including the system one.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace ks {

// A close-on-exec handle for the running process pid (the kernel sets the
// flag), or -1 with errno set (ESRCH: no such process; ENOSYS: a kernel
// older than 5.3).
inline int ProcessHandleOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// Sends sig to the process behind the handle; sig 0 only checks that it still
// runs. 0, or -1 with errno set (ESRCH once the process has ended, even when
// it has not been reaped yet).
inline int ProcessHandleSignal(int handle, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, sig, static_cast<siginfo_t*>(nullptr), 0u));
}

}  // namespace ks
