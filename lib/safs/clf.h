// The common access log.
//
// One line per request in the common log format, extended by the SSL cipher
// and the client certificate's user DN:
//
//   host - user [dd/Mon/yyyy:hh:mm:ss +hhmm] "request line" status length cipher { user DN }
//
// A missing user, status, length, cipher or DN is written "-". In the
// quoted request line a quote, a backslash and a control byte are written
// as \xHH (hex digits in upper case), so that a parser of this format
// finds the field's end where it is; the other fields show a control byte
// as '?'. Lines go
// through the buffered writer (logbuf.h), except those of record_useragent
// and record_keysize, which are written directly.
#ifndef LIB_SAFS_CLF_H
#define LIB_SAFS_CLF_H

#include <string>
#include <string_view>

#include "lib/safs/logbuf.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/records.h"

// One open log.
struct clf_log {
  SYS_FILE fd;
  char* name;            // the parameter name it was configured under ("global")
  char* path;
  log_file_buf_t* writer;
  clf_log* next;
};

// Init: every parameter name=path of pb except "fn", "server-version" and the
// buffer parameters opens one log (appending). 0, or -1 with pb "error" set.
int clf_init(pblock* pb, Session* sn, Request* rq);
// AddLog: one line to the log named by "name" (default "global"); "iponly"
// logs the client's address even when a host name is known. 0; -2 without a
// request line or without any open log; -1 when the named log does not exist.
int clf_record(pblock* pb, Session* sn, Request* rq);
// Formats and writes one line. request, host and logname must be given; the
// others may be null. 0 or -1.
int _clf_record(const char* request, const char* user, const char* length, const char* status,
                const char* host, const char* logname, const char* cipher, const char* userdn);
// The line of an answer given on the daemon's fast path (no cipher, no DN).
int clf_record_accel(const char* logname, const char* host, const char* request, const char* user,
                     const char* length, const char* status);
// The same from the fast path's values, with the connection's cipher.
int clf_record_accel_values(const char* logname, const accel_log_values_t* values);
// "ip user-agent" lines, written directly.
int record_useragent(pblock* pb, Session* sn, Request* rq);
// "ip: [date zone] using keysize N" lines, written directly; -2 when security
// is off.
int record_keysize(pblock* pb, Session* sn, Request* rq);
// Closes and releases every log.
void clf_terminate(void* unused);

namespace ks::safs {
// The date and zone fields of a log line for time t: "dd/Mon/yyyy:hh:mm:ss"
// into date (room for 32 bytes), the zone as sign, hours and minutes.
void ClfDate(time_t t, char* date, char* sign, int* hours, int* minutes);
// Appends a value as it goes between the quotes of a log line: '"', '\\'
// and the control bytes (below 0x20, and 0x7f) become \xHH; every other
// byte is written as it is. The access logs write every quoted field
// through it.
void AppendLogQuoted(std::string& line, std::string_view value);
}  // namespace ks::safs

#endif  // LIB_SAFS_CLF_H
