// Finding a user's entry by user id in an LDAP directory, and the
// access-control engine's getters for LDAP databases.
//
// Built as its own target (ks_servercore_ldapu) because it calls the LDAP
// client library, which stands above the platform layer; the server
// functions (ks_safs, which register the getters) and the administration
// server link it.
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

// The access-control engine's getters for LDAP databases. The database is
// the authentication information's "dbname" (see ACL_DatabaseFind): its
// property list holds "url" (ldap://host:port/base), and optionally
// "binddn" and "bindpw", the identity that searches for users (none: an
// anonymous search). Every directory operation has the time-out of
// ks::core::ldap_getter_timeout (30 seconds by default); one not answered
// in time, a directory that cannot be reached, a database without a usable
// URL, or one reached over "ldaps" while no secure opener is installed
// (ks::core::set_secure_ldap_opener) is a failure: ACL_ATTR_FAIL with the
// reason in the frame. An "ldaps" database is never reached in the clear;
// its host is the URL's (default "localhost", port 636), and the secure
// layer checks the directory's certificate against that name.
//
// "isvalid-password" (method "basic"): the raw user and password of the
// request (through the engine), the user's entry found under the URL's base
// by user id, then a bind as that entry with the password. Found: subject
// "isvalid-password" (28) holds the user's name and "userdn" (9) the entry's
// DN. A wrong or empty password, an unknown user or an ambiguous one:
// ACL_ATTR_FALSE.
int get_is_valid_password_basic_ldap(KSErr_s* errp, PList_t subject, PList_t resource,
                                     PList_t auth_info, PList_t global_auth, void* arg);
// "user-exists": the subject's "user" has an entry; the subject's
// "user-exists" holds the name.
int get_user_exists_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                         PList_t global_auth, void* arg);
// "user-ismember": a group entry under the base named by cn = the
// authentication information's "group" lists the user's DN (the subject's
// "userdn", or the entry of its "user") in member or uniqueMember; the
// subject's "user-ismember" holds the group's name.
int get_user_ismember_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                           PList_t global_auth, void* arg);

namespace ks::core {
// Opens an LDAP session over SSL (host, port) -> session or null. The
// server installs the one of its SSL layer at start-up, before requests are
// served; null removes it.
using SecureLdapOpener = LDAP* (*)(const char* host, int port);
void set_secure_ldap_opener(SecureLdapOpener opener);
SecureLdapOpener secure_ldap_opener();

// Seconds every directory operation of the getters may take (> 0; the
// default is 30). Set before requests are served.
void set_ldap_getter_timeout(int seconds);
int ldap_getter_timeout();

// The value escaped for an LDAP filter: '*', '(', ')', '\' and NUL become
// "\2a", "\28", "\29", "\5c" and "\00".
std::string ldap_filter_escape(const std::string& value);
}  // namespace ks::core

#endif
