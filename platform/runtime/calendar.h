// Wall-clock time: the current time, splitting a time into calendar fields
// and back, and strftime-style formatting.
//
// PRTime is signed microseconds since 1970-01-01 00:00:00 UTC. The calendar
// is the proleptic Gregorian one over the whole 64-bit range (years about
// -292000 to +296000); year 0 exists (it is 1 BC).
#pragma once

#include "platform/runtime/types.h"

// Offsets of a time zone, in seconds east of UTC: the standard offset and the
// daylight-saving offset in force. An exploded time's local time is UTC plus
// both.
struct PRTimeParameters {
  PRInt32 tp_gmt_offset;
  PRInt32 tp_dst_offset;
};

// A time split into calendar fields.
struct PRExplodedTime {
  PRInt32 tm_usec;  // microseconds 0-999999
  PRInt32 tm_sec;   // seconds 0-59 (60 is accepted when imploding)
  PRInt32 tm_min;   // minutes 0-59
  PRInt32 tm_hour;  // hours 0-23
  PRInt32 tm_mday;  // day of month 1-31
  PRInt32 tm_month; // month 0-11 (0 is January)
  PRInt32 tm_year;  // full year, e.g. 2038 (not an offset from 1900)
  PRInt32 tm_wday;  // day of week 0-6 (0 is Sunday)
  PRInt32 tm_yday;  // day of year 0-365 (0 is January 1)
  PRTimeParameters tm_params;
};

// Computes the zone offsets that apply at a moment given in GMT.
using PRTimeParamFn = PRTimeParameters (*)(const PRExplodedTime* gmt);

PRTime PR_Now();
// Tests only: PR_Now answers `now` (microseconds since 1970) from now on;
// 0 goes back to the real clock.
void PR_SetNowForTesting(PRTime now);

// Both offsets 0.
PRTimeParameters PR_GMTParameters(const PRExplodedTime* gmt);
// The process's local zone (TZ) through localtime_r.
PRTimeParameters PR_LocalTimeParameters(const PRExplodedTime* gmt);

// Splits usecs into fields in the zone params gives (PR_GMTParameters for UTC).
void PR_ExplodeTime(PRTime usecs, PRTimeParamFn params, PRExplodedTime* exploded);
// The inverse: fields (which may lie outside their ranges: 32 days of
// month 0 is February 1) minus the record's offsets. tm_wday and tm_yday are
// ignored. Saturates at the ends of the 64-bit range.
PRTime PR_ImplodeTime(const PRExplodedTime* exploded);
// Brings out-of-range fields back into range and re-expresses the time in
// the zone params gives.
void PR_NormalizeTime(PRExplodedTime* time, PRTimeParamFn params);

// strftime-style formatting with the C locale's English names, independent
// of the process's locale and time zone: the fields are printed as they
// stand. Conversions: %a %A %b %B %c %C %d %D %e %F %g %G %h %H %I %j %k %l
// %m %M %n %p %P %r %R %s %S %t %T %u %U %V %w %W %x %X %y %Y %z %Z %%; %E
// and %O modifiers are ignored. %z is the record's total offset as +hhmm;
// %Z is "UTC" when that offset is 0 and the same as %z otherwise; %c is
// "%a %b %e %H:%M:%S %Y" (with the year unpadded), %x "%m/%d/%y", %X "%H:%M:%S". An unknown
// conversion is copied as it stands. %Y and %G have at least four digits.
// Returns the length written (without the NUL); 0 with an empty buffer when
// the text does not fit in buflen bytes including the NUL.
PRUint32 PR_FormatTime(char* buf, PRIntn buflen, const char* fmt, const PRExplodedTime* time);
