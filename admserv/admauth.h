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

#include <chrono>

#include "admserv/directory.h"
#include "admserv/login_cache.h"
#include "platform/servercore/records.h"

namespace ks::admserv {
// The request variable that marks a login a directory could not check.
inline constexpr char kDirectoryUnreachable[] = "ADM_DirectoryUnreachable";
// The request variable that marks a login no directory could take in time
// because it was busy with other logins (the directory is not marked down).
inline constexpr char kDirectoryBusy[] = "ADM_DirectoryBusy";

// What became of a login nothing proved, for the error log.
enum class LoginTrouble {
  kUnreachable,  // refused (503): a directory it needed cannot be reached
  kBusy,         // refused (503): the directories were busy with other logins
  kFailed,       // refused (401): wrong credentials, the directories up
};
// The error log hears of each kind of trouble at most once per
// kLoginLogSeconds: the first at once, with the client and the request;
// the ones that follow within the interval are counted, and their number
// is given with the next line. A flood of bad logins thus adds a few lines,
// not one per login.
inline constexpr int kLoginLogSeconds = 10;
void LogLoginTrouble(LoginTrouble what, Session* sn, Request* rq);
// Forgets the counts (tests).
void ResetLoginTroubleLog();
}  // namespace ks::admserv

// "admin40-authenticate" (AuthTrans): 0 authenticated; -1 abort (a 401
// prompt when no credentials came); -2 not authenticated by the
// directories (the local superuser file is tried next).
// When a directory could not be reached and no cached login stood in, the
// request's vars get kDirectoryUnreachable ("true"); when it was too busy
// with other logins to take this one in time, kDirectoryBusy.
// A login the local superuser file proves gives the directories only a
// short while (half a second, and the operation then under way) to decide
// it: when they decide in time the rule is unchanged (a directory user of
// the same name wins), else the superuser file decides, so the superuser is
// answered within two seconds whatever the directories do.
int admin40_authenticate(pblock* pb, Session* sn, Request* rq);
// One directory's check of a login (DirectoryVisit, directory.h); budget as
// the visit's (zero: the time-out).
int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq, std::chrono::milliseconds budget = std::chrono::milliseconds::zero());
int admin40_error_auth();

#endif  // ADMSERV_ADMAUTH_H
