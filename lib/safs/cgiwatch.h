// The CGI watcher: a thread that notices clients that went away while
// their CGI program runs, and ends the program: SIGHUP first, then SIGKILL
// when the program is still there after a short grace period, each sent to
// the program's process group while the program (its leader) lives.
//
// Off until cgiwatch_internal_init starts the thread with a non-zero
// conf_globals.cgi_watch_timeout (milliseconds, the longest the thread
// sleeps between checks); until then adding and removing runs does nothing.
// The administration server never starts it.
//
// The watcher waits for the client's hang-up only (more bytes from a client
// do not wake it) and for a wake-up from cgiwatch_add_client, so a run
// added while it waits is watched at once. Programs are signalled through
// the process handle taken right after their fork (pidfd_open), never by
// process number alone: a program that has ended, and been reaped, is
// dropped without a signal.
#ifndef LIB_SAFS_CGIWATCH_H
#define LIB_SAFS_CGIWATCH_H

#include <sys/types.h>

#include "platform/servercore/crit.h"
#include "platform/servercore/records.h"

// How long a program has after SIGHUP before it gets SIGKILL.
constexpr int CGIWATCH_KILL_GRACE_MS = 2000;

// Starts the watcher thread; the thread, or null. With a zero time-out the
// thread ends at once and the watcher stays off.
SYS_THREAD cgiwatch_internal_init();
// The thread body.
void cgiwatch_check_clients(void* unused);
// Registers one run of a CGI program for the session's client. pidfd is
// the program's process handle; the watcher owns it from here (it is closed
// when the run is removed, or at once when the run is not watched). 1 when
// the run is watched; 0 when the watcher is off or there is no handle.
int cgiwatch_add_client(Session* sn, Request* rq, pid_t pid, int pidfd);
// Removes a watched run ("pid (%d) not found" in the error log for a pid
// not registered); nothing while the watcher is off. A run whose program
// was sent SIGHUP keeps its SIGKILL deadline after removal.
void cgiwatch_remove_client(Session* sn, Request* rq, pid_t pid);
// Ends every watched program as if its client had left (SIGHUP, then
// SIGKILL after the grace period to what is still there); returns when none
// is left or the SIGKILLs are sent. For the server's shutdown.
void cgiwatch_end_all();
// Stops the watcher thread and forgets every run; adding and removing do
// nothing again until cgiwatch_internal_init.
void cgiwatch_terminate();

#endif
