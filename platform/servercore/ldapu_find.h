// Finding a user's entry by user id in an LDAP directory.
//
// Built as its own target (ks_servercore_ldapu) because it calls the LDAP
// client library, which stands above the platform layer; only programs that
// link the LDAP library anyway (the administration server) link it.
#ifndef PLATFORM_SERVERCORE_LDAPU_FIND_H
#define PLATFORM_SERVERCORE_LDAPU_FIND_H

#include <string>

#include "platform/servercore/ldapu.h"

struct LDAP;

// Searches the subtree under base for (uid=<uid>), the user id escaped as
// RFC 4515 asks so that it can only ever be a value. Exactly one entry:
// LDAPU_SUCCESS with *dn = its DN (a new text; release with free). No entry:
// LDAPU_ERR_NO_USER; several: LDAPU_ERR_MULTIPLE_MATCHES; a failed search:
// its LDAP result code (for example 81 server down, 91 connect error).
// The directory has timeout_seconds to answer (<= 0: the default of 30);
// a search not answered in time is abandoned and gives LDAP_TIMEOUT (85),
// so a directory that accepts the bind and then stays silent never holds
// the caller.
int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn, int timeout_seconds);
// The same with the default time-out of 30 seconds.
int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn);

namespace ks::core {
// The value escaped for an LDAP filter: '*', '(', ')', '\' and NUL become
// "\2a", "\28", "\29", "\5c" and "\00".
std::string ldap_filter_escape(const std::string& value);
}  // namespace ks::core

#endif
