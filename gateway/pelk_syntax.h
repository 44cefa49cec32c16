// Attribute syntax handlers: how the values of one syntax are shown on a
// page, turned into form fields and compared. This header holds the value
// conversions the handlers share.
#ifndef GATEWAY_PELK_SYNTAX_H
#define GATEWAY_PELK_SYNTAX_H

#include <ctime>
#include <string>
#include <vector>

#include "ldap/ldap.h"

struct pelkattrinfo;

// One row of the syntax table: how the values of a syntax are shown on a
// display page, turned into form fields on an edit or add page, and
// compared (for sorting and for finding the checked value of a toggle).
struct pelkattrhandler {
  const char* ph_syntax;                        // syntax name ("cis", "dn", ...)
  void (*ph_display)(pelkattrinfo* info);       // writes the values for reading
  void (*ph_edit)(pelkattrinfo* info);          // writes the form fields
  LDAP_VALCMP_CALLBACK ph_compare;              // value order, ldap_sort_values' form
};

// The syntax table: cis, dn, mail, mls, tel, url, ces, bool, time,
// ntdomain, ava.
extern const pelkattrhandler attrhandlers[11];

// The row of a syntax name (case ignored), or null.
const pelkattrhandler* pelk_syntax2handler(const char* name);

// Seconds since 1970-01-01 00:00 UTC of a broken-down time whose tm_year is
// the full year (a year below 100 counts from 1900) and tm_mon 0-11. Only
// tm_sec 0-59, tm_min 0-59, tm_hour 0-24 (24 is hour 0 of the next day),
// tm_mday 1-31 and tm_mon 0-11 are accepted, otherwise -1. A day past the
// month's end runs on into the next month.
time_t pelk_gm_mktime(const struct tm* tm);

// The text (malloc; the caller frees it) of an LDAP time value, in the
// host's local time and the C library's ctime layout ("Thu Jan  1 00:00:00
// 1970"). Forms read: YYMMDDHHMMSS plus a zone character (two-digit years
// 50-99 are 19YY, 00-49 20YY), and YYYYMMDDHHMMSS plus a zone character,
// where a fraction of a second (".s" or ",s") is ignored and a "+hhmm" or
// "-hhmm" offset is applied. Text after those lengths is ignored. The line
// end of the ctime text is dropped after "Z" (and after an offset) and
// replaced by any other zone character. With dateonly the time of day is
// left out ("Thu Jan  1 1970"). A value that is none of these forms, or
// whose fields are out of range, is returned as written. Null for null.
char* pelk_time2text(const char* value, int dateonly);

// Template arguments "href" and "within" take over the writing of a value:
// with "href" a link (pelk_html_href without URL prefix) to the "href" text,
// with text as its link text and "hrefextra" inside the element; with
// "within" the "within" text. In both, "--value--" stands for the
// URL-escaped value. 1 when the value was written so, else 0 (nothing
// written).
int pelk_href_or_within(int argc, char** argv, const char* text, const char* value);

// A multi-line value as text (malloc; the caller frees it): every "$"
// becomes sep, a backslash and two hexadecimal digits the byte they name (a
// backslash before anything else, or before "00", stays as written), and a
// backslash with fewer than two characters after it ends the text. *count
// (when given) is the number of "$". The value's own bytes are not escaped:
// a page that shows the text escapes it. Null for null.
char* pelk_mls2text(const char* value, const char* sep, int* count);

// Value comparisons for ldap_sort_values: byte order (case-sensitive
// syntaxes).
int pelk_strcmp_values(const char** a, const char** b);

namespace ks::gateway {
// The lines of a multi-line value, decoded as pelk_mls2text decodes them
// ("$" ends a line, "\hh" is a byte); *count (when given) is the number of
// "$". A page escapes each line and writes its own separator between them.
std::vector<std::string> MlsLines(const char* value, int* count);
}  // namespace ks::gateway

#endif  // GATEWAY_PELK_SYNTAX_H
