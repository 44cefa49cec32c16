// A simple bind that gives up after a time-out: what the library's callers
// (the administration programs, the server's LDAP lookups, set-up) do when
// they open a connection to a directory that may not answer.
#ifndef LDAP_TIMED_BIND_H
#define LDAP_TIMED_BIND_H

#include "ldap/ldap.h"

namespace ks::ldap {

// Sends a simple bind on `ld` as `dn` with `password` (a null DN or password
// is the empty text, as ldap_simple_bind has it) and waits at most `seconds`
// for the server's answer; a time-out of 0 or less waits for nothing and
// takes only an answer already received.
//
// Returns the LDAP result code:
// - the bind's own result (LDAP_SUCCESS, LDAP_INVALID_CREDENTIALS, ...) when
//   the server answered;
// - LDAP_TIMEOUT when no answer came in time. The pending bind is then
//   abandoned, so an answer that comes later is dropped and never mistaken
//   for the answer to another request;
// - when the bind could not be sent or the wait failed (the server is down,
//   the connection was lost), the session's error code (ldap_get_lderrno),
//   or LDAP_OTHER should the session hold none: a failure never reads as
//   LDAP_SUCCESS.
//
// With `result` null the answer is freed. With `result` given, *result is
// the server's answer whenever there was one (the caller frees it with
// ldap_msgfree; its controls can be read with ldap_parse_result), else null.
int SimpleBindWithTimeout(LDAP* ld, const char* dn, const char* password, int seconds,
                          LDAPMessage** result = nullptr);

}  // namespace ks::ldap

#endif  // LDAP_TIMED_BIND_H
