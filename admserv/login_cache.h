// The cache of administrators' logins (`auth_users`) and the lifetime it
// shares with the task grants.
//
// A successful login is cached per user name exactly as received: the DN,
// a salted HMAC-SHA-1 of the password (never the password) compared in
// constant time, the directory's URL and the time. A cached login counts
// while it is younger than the cache lifetime
// ("configuration.ksAdminCacheLifetime"); equal is still young enough.
//
// The cache has a lock of its own, held only while an entry is read or
// written, never across a directory operation, and never together with
// another lock.
#ifndef ADMSERV_LOGIN_CACHE_H
#define ADMSERV_LOGIN_CACHE_H

#include <ctime>

#include "platform/servercore/records.h"

// 0 with the request variables set from the cache (userdn, auth-type,
// auth-password, auth-user, AuthenticationLdapURL), or -2. now 0: any age.
int check_auth_users_cache(const char* user, const char* pw, Request* rq, time_t now);
// Records a login (replaces the user's entry): 1.
int create_auth_users_cache_entry(const char* user, const char* userdn, const char* pw, const char* url);

namespace ks::admserv {

// A new, empty cache with the lifetime in seconds (start-up, re-read).
void ResetLoginCache(long lifetime);
// No cache at all: every look-up answers -2 (tests, restart).
void ForgetLoginCache();
// The cache lifetime in seconds.
long CacheLifetime();

// The request variables of a proved login: userdn, auth-type "basic",
// auth-password, auth-user (only for a user name that is not a DN) and
// AuthenticationLdapURL (when url is given).
void SetLoginVars(Request* rq, const char* user, const char* dn, const char* pw, const char* url);

}  // namespace ks::admserv

#endif  // ADMSERV_LOGIN_CACHE_H
