// Administrator authentication ("admin40-authenticate").
//
// Credentials are HTTP Basic, split at the first ':' (so passwords may hold
// ':'). A login is proved by a simple bind: first against the configuration
// directory (a user id is looked up under "o=KestraneRoot", escaped for the
// filter), then against the user directory (directory.h). A login cached
// within its lifetime (login_cache.h) makes no bind; while a directory is
// unreachable (down, or silent past the time-out) likewise only a login
// cached within the lifetime counts.
#ifndef ADMSERV_ADMAUTH_H
#define ADMSERV_ADMAUTH_H

#include "admserv/directory.h"
#include "admserv/login_cache.h"
#include "platform/servercore/records.h"

namespace ks::admserv {
// The request variable that marks a login a directory could not check.
inline constexpr char kDirectoryUnreachable[] = "ADM_DirectoryUnreachable";
}  // namespace ks::admserv

// "admin40-authenticate" (AuthTrans): 0 authenticated; -1 abort (a 401
// prompt when no credentials came); -2 not authenticated by the
// directories (the local superuser file is tried next).
// When a directory could not be reached and no cached login stood in, the
// request's vars get kDirectoryUnreachable ("true").
int admin40_authenticate(pblock* pb, Session* sn, Request* rq);
int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq);
int admin40_error_auth();

#endif  // ADMSERV_ADMAUTH_H
