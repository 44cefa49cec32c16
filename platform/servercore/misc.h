// Daemon statistics slots, the clock thread, content management and the
// per-thread status notes.
#ifndef PLATFORM_SERVERCORE_MISC_H
#define PLATFORM_SERVERCORE_MISC_H

#include <pwd.h>

#include <ctime>

// Statistics slots (least: counted, nothing is published). 0 on success.
int dstat_init(int port, const char* address, int threads, struct passwd* runas);
// A slot index for the calling thread (0 when statistics are off).
int dstat_get_thread_slot();
void dstat_destroy();

// Starts the clock thread ("ks-clock") that keeps ft_time current once a
// second; non-zero on success (also when it already runs).
int ft_init();
// Stops the clock thread and waits until it is gone (nothing when it does
// not run); ft_time reads the system's clock from then on. The exit calls
// it, so that no service thread runs while the process's state is
// destroyed. ft_init may start it again.
void ft_terminate();
// The current time (the clock thread's when it runs, else time()).
time_t ft_time();

// Content management is off in this server.
int CM_get_status();
int CM_is_cm_query(const char* query);
// 0: no link header.
int CM_get_link_header(const char* uri, char* buf, int len);

// Per-thread status notes of the daemon (least: kept, not published).
void child_status(int code);
void child_status2(int code, long long bytes);

#endif
