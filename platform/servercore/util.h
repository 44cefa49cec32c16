// String, URI, environment, process and time helpers of the server core.
#ifndef PLATFORM_SERVERCORE_UTIL_H
#define PLATFORM_SERVERCORE_UTIL_H

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <ctime>

// 1 when a path climbs out of the tree or hides in it: one of its
// '/'-separated components is "." or "..". 0 otherwise (null: 1).
int util_uri_is_evil(const char* path);
// Normalises a URI path in place: "//" becomes "/", "/./" is dropped and
// "/seg/../" removes seg (never above the root).
void util_uri_parse(char* uri);
// Decodes %XX escapes in place; an escape that is not two hex digits stays
// as it is.
void util_uri_unescape(char* s);
// The strict form used on request URIs: 1 when every '%' starts a valid
// escape and none decodes to a NUL byte (the text is then decoded in place);
// 0 otherwise (the text is left unchanged).
int util_uri_unescape_strict(char* s);
// A new copy with every shell metacharacter preceded by a backslash.
char* util_sh_escape(const char* s);
// 1 when the text starts with a URL scheme ("http:", "ldap:", ...).
int util_is_url(const char* url);

// Environment arrays ("name=value" texts, null-terminated). util_env_create
// makes room for n more entries in env (null: a new array) and sets *pos to
// the index of the first free entry.
char** util_env_create(char** env, int n, int* pos);
char* util_env_str(const char* name, const char* value);
void util_env_free(char** env);
// Value of name in env, or null.
char* util_env_find(char** env, const char* name);

// 1 when a file with this status may be executed by uid/gid.
int util_can_exec(const struct stat* st, uid_t uid, gid_t gid);
// Changes into the directory part of path; 0 or -1.
int util_chdir2path(const char* path);
// waitpid that is not interrupted by signals.
pid_t util_waitpid(pid_t pid, int* status, int options);
// Writes "\r\n--" followed by a fresh boundary into sep (room for 80 bytes)
// and returns its length.
int util_mime_separator(char* sep);

// HTTP dates. The three forms (RFC 1123, RFC 850, asctime) are read; dates
// are written in the RFC 1123 form.
// 0 and *t set when the text (up to an optional ';') is a valid date.
int util_http_date_parse(const char* text, time_t* t);
// Writes the RFC 1123 form of t into buf (room for 30 bytes); returns buf.
char* util_http_date(time_t t, char* buf);
// 0 when both texts are valid dates naming the same second, else -1.
int util_str_time_equal(const char* t1, const char* t2);
// 0 when the date text ims (at most ims_len bytes; -1: up to the NUL)
// names the same second as lms (a broken-down UTC time), else -1.
int util_time_equal(const struct tm* lms, const char* ims, int ims_len);

// Broken-down UTC time; lock-free (usable in a forked child).
struct tm* util_gmtime(const time_t* t, struct tm* res);
struct tm* util_localtime(const time_t* t, struct tm* res);
// strftime into buf of size bytes; returns the length (0 when it does not fit).
int util_strftime(char* buf, size_t size, const char* format, const struct tm* tm);
// snprintf that returns the number of characters actually written.
int util_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int util_vsnprintf(char* buf, size_t size, const char* format, va_list args);
// Decimal text of i into buf (room for 12 bytes); returns its length.
int util_itoa(int i, char* buf);

// The machine's fully qualified host name (new text), or null.
char* util_hostname();
// Thread-safe password lookup into the caller's buffer.
struct passwd* util_getpwnam(const char* name, struct passwd* result, char* buf, int buflen);
// 1 when the user agent is the maker's browser ("Brindle/x.y") at version
// major.minor or later.
int util_is_brindle(const char* user_agent, const char* major, const char* minor);

#endif
