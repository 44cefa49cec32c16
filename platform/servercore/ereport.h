// The error log.
//
// Every line is written with one write() of a preformatted text on a
// descriptor opened for appending, without taking any lock, so logging is
// safe from any thread and from a child process forked from a threaded
// server. Lines look like
//
//   [24/Mar/2024:10:15:02 +0100] failure (4711): send-file: for host
//   127.0.0.1 trying to GET /x, cannot find /srv/x (No such file or directory)
//
// (one line in the file): the local time, the degree's name, the process id,
// then where known the function, the client and the request's method and URI
// (never its query), and the message. Control characters in the message are
// written as '?', so request data cannot forge lines. Before ereport_init,
// and in programs that never call it (the CGIs), lines go to standard error.
#ifndef PLATFORM_SERVERCORE_EREPORT_H
#define PLATFORM_SERVERCORE_EREPORT_H

#include <pwd.h>

#include <cstdarg>

// Degrees, with the names written in the log.
constexpr int DEGREE_NOTICE = 0;       // "notice"
constexpr int DEGREE_CONFIG = 1;       // "config": configuration warnings
constexpr int DEGREE_SECURITY = 2;     // "security": access and authentication warnings
constexpr int DEGREE_FAILURE = 3;      // "failure"
constexpr int DEGREE_RESOURCE = 4;     // "resource": a process or thread could not be made
constexpr int DEGREE_INFO = 5;         // "info"
constexpr int DEGREE_PROGRESS = 6;     // "progress": daemon progress

// Name of a degree ("unknown" outside 0-6).
const char* ereport_degree_name(int degree);

// Opens the error log at path for appending (created mode 0644, not
// inherited by children). When pw is given and the process runs as root the
// file is given to that account. Returns null, or an error text (static
// storage of the calling thread) when the file cannot be opened. version is
// written in a first "info" line when given. The second argument is unused.
const char* ereport_init(const char* path, const char* unused, struct passwd* pw,
                         const char* version);
// Closes the log; later lines go to standard error.
void ereport_terminate();

// Writes one line; returns 1 (written) or -1.
int ereport(int degree, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int log_ereport(int degree, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ereport_v(int degree, const char* fmt, va_list args);

namespace ks::core {
// Writes one line with the optional parts (function, client address, method
// and URI; each may be null). Used by log_error.
int ereport_write(int degree, const char* function, const char* client, const char* method,
                  const char* uri, const char* fmt, va_list args);
}  // namespace ks::core

#endif
