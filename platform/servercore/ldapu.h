// LDAP user utilities of the access-control engine.
//
// ldaputil_init records its settings; certificate mapping is a least form
// that answers failure. The engine's LDAP getters and ldapu_find_userdn are
// declared in ldapu_find.h: they need the LDAP client library.
#ifndef PLATFORM_SERVERCORE_LDAPU_H
#define PLATFORM_SERVERCORE_LDAPU_H

#include "platform/servercore/acl.h"

// Result codes of the LDAP utilities (LDAP result codes pass through as
// themselves, so these are negative).
constexpr int LDAPU_SUCCESS = 0;
constexpr int LDAPU_FAILED = -1;
constexpr int LDAPU_ERR_OUT_OF_MEMORY = -110;
constexpr int LDAPU_ERR_NO_USER = -201;          // no entry for the user id
constexpr int LDAPU_ERR_MULTIPLE_MATCHES = -194; // more than one entry
constexpr int LDAPU_ERR_WRONG_ARGS = -202;
constexpr int LDAPU_ERR_NOT_SUPPORTED = -203;

int ldaputil_init(const char* certmap_file, const char* dllname, const char* server_root,
                  const char* server_type, const char* identity);
// Text of a result code (an LDAP result code gives a generic text).
const char* ldapu_err2string(int err);
// Least: no certificate mapping (LDAPU_ERR_NOT_SUPPORTED).
int acl_map_cert_to_user(KSErr_s* errp, const char* dbname, void* db, void* cert,
                         PList_t resource, pool_handle_t* pool, char** user, char** userdn);
#endif
