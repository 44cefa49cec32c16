// The CGI watcher: a thread that notices clients that went away while
// their CGI program runs and sends the program SIGHUP.
//
// Off until cgiwatch_internal_init starts the thread with a non-zero
// conf_globals.cgi_watch_timeout (milliseconds between polls); until then
// adding and removing runs does nothing. The administration server never
// starts it.
#ifndef LIB_SAFS_CGIWATCH_H
#define LIB_SAFS_CGIWATCH_H

#include <sys/types.h>

#include "platform/servercore/crit.h"
#include "platform/servercore/records.h"

// Starts the watcher thread; the thread, or null.
SYS_THREAD cgiwatch_internal_init();
// The thread body.
void cgiwatch_check_clients(void* unused);
// Registers and removes one run of a CGI program for a client.
void cgiwatch_add_client(Session* sn, Request* rq, pid_t pid);
void cgiwatch_remove_client(Session* sn, Request* rq, pid_t pid);

#endif
