// LDAP user utilities of the access-control engine.
//
// ldaputil_init records its settings; certificate mapping and the LDAP
// getters of the engine are least forms (ACL evaluation never runs in this
// server): they answer failure. ldapu_find_userdn, which the administration
// server's authentication uses, is declared in ldapu_find.h (it needs the
// LDAP client library).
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
// Least getters: ACL_ATTR_FAIL with a text in the frame.
int get_user_ismember_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                           PList_t global_auth, void* arg);
int get_user_exists_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                         PList_t global_auth, void* arg);
int get_is_valid_password_basic_ldap(KSErr_s* errp, PList_t subject, PList_t resource,
                                     PList_t auth_info, PList_t global_auth, void* arg);

#endif
