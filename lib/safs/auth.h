// HTTP Basic authentication: the generic function over pluggable user and
// group functions, "basic-auth" over password and group files, the user
// functions for a password file ("simple-userdb") and the local user
// database ("dbm-userdb"), the group function "simple-groupdb", and the
// access-control engine's getters of the "basic" method.
//
// Password files hold "user:encoded-password" lines (the encoding is the
// core's pw_enc; pw_cmp checks it); group files "group: member member ...".
// Basic credentials split at the FIRST ':' so that passwords may hold ':'.
//
// None of these functions marks its directive cacheable: a file answered
// after a login must never be answered again from the fast path's cache
// without one.
#ifndef LIB_SAFS_AUTH_H
#define LIB_SAFS_AUTH_H

#include "platform/servercore/acl.h"
#include "platform/servercore/records.h"

// Generic Basic authentication (parameters auth-type, userdb, userfn,
// groupdb, groupfn): 0 authenticated (request variables auth-type,
// auth-user, auth-db, auth-password, and auth-group after a group match),
// -2 no or wrong credentials, -1 error (status set).
int auth_basic(pblock* pb, Session* sn, Request* rq);
// "basic-auth" (parameters auth-type, userfile, grpfile, dbm).
int auth_basic1(pblock* pb, Session* sn, Request* rq);
// "simple-userdb" (parameters userdb, user, pw): 0 match, -2 no match, -1
// error.
int simple_user(pblock* pb, Session* sn, Request* rq);
// "simple-groupdb" (parameters groupdb, user): 0 member, -2 not, -1 error.
int simple_group(pblock* pb, Session* sn, Request* rq);
// "dbm-userdb" (parameters userdb, user, pw): the local user database.
int dbm_user(pblock* pb, Session* sn, Request* rq);
int check_password(const char* user, const char* pw, const char* dbname, Session* sn, Request* rq);

// Getters of the "basic" method (results -1 found, -2 absent, -4 failure,
// -6 prompt for credentials).
int get_auth_user_basic(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                        PList_t global_auth, void* arg);
int get_user_login_basic(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                         PList_t global_auth, void* arg);
int get_authorization_basic(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                            PList_t global_auth, void* arg);
// Parses an Authorization value: -1 with *user (the decoded text, release
// with free) and *pw (inside it), or -4 when it is not Basic credentials.
int parse_basic_user_login(const char* auth, char** user, char** pw);

// Exported for a server core that keeps SSL session ids; always -2.
int auth_get_sslid(pblock* pb, Session* sn, Request* rq);

// 0 when the clear password matches the stored encoded one.
int _cmpCryptPasswd(const char* stored, const char* clear);
// Creates the lock password comparisons run under.
void auth_init_crits();

// Base64 (RFC 1521 alphabet) up to the first character outside it; a new
// NUL-terminated text of exactly the decoded bytes (release with free).
char* _uudecode(const char* text);

namespace ks::safs {

// Fixed property indexes of the access-control engine's evaluation lists
// and the names they are kept under.
struct AclProp {
  int index;
  const char* name;
};
inline constexpr AclProp kPropUser{7, "user"};
inline constexpr AclProp kPropUserDn{9, "userdn"};
inline constexpr AclProp kPropRawUser{10, "raw-user"};
inline constexpr AclProp kPropRawPw{11, "raw-pw"};
inline constexpr AclProp kPropAuthorization{19, "authorization"};
inline constexpr AclProp kPropIp{23, "ip"};
inline constexpr AclProp kPropIsValidPassword{28, "isvalid-password"};
inline constexpr AclProp kPropCert{30, "cert"};
inline constexpr AclProp kPropRealm{31, "realm"};
inline constexpr AclProp kPropSession{34, "session"};
inline constexpr AclProp kPropRequest{35, "request"};
inline constexpr AclProp kPropAccelAuthorization{38, "accel-authorization"};
inline constexpr AclProp kPropWwwAuthPrompt{39, "www-auth-prompt"};
inline constexpr AclProp kPropAuthUser{42, "auth-user"};

// Reads and sets a property (defining it at its index when needed).
void* GetProp(PList_t list, const AclProp& p);
void SetProp(PList_t list, const AclProp& p, const void* value);

// Zeroes and frees a text that held a secret.
void FreeSecret(char* s);

}  // namespace ks::safs

#endif
