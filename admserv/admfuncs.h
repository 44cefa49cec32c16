// The administration request functions: the client host and address check,
// the open areas, the local superuser fallback, the URI map, the file types,
// runtime-command requests, the error page, and the administration
// variables of every task program's environment.
//
// Open areas need no login: "/", and "/pelk/", "/java/", "/manual/" and
// "/dist/" with what lies below them. The URI map:
//   /robots.txt...        the robots text (200)
//   /                     redirect to /dist/download
//   /java/x, /manual/x    files of the server root (the help programs run)
//   /dist/x               files of the server root; /dist/download runs
//   /pelk/x               the gateway's files and programs (unless switched off)
//   /user, /bin/user/admin/...  the end-user area (unless switched off)
//   /<id>/authenticate    the user-authentication program
//   /<id>/commands/<name> a runtime command, after the task-access check
//   /<id>/tasks/<path>    the task's program under bin/<product>/admin/bin,
//                         after the task-access check
// Texts are string-database entries under "admserv" (1-8).
#ifndef ADMSERV_ADMFUNCS_H
#define ADMSERV_ADMFUNCS_H

#include <string>

#include "admserv/functions.h"
#include "platform/servercore/records.h"

struct PRFileDesc;

// Runs "redirect" with from and url; its result.
int admin40_redirect(Session* sn, Request* rq, const char* from, const char* url);
// The environment env with the administration variables added.
char** admin_cgivars(Session* sn, Request* rq, int ppid, PRFileDesc* credential_pipe, char** env);

// Exported values that nothing in this server sets; ADMIN_LOG and BACKUPS
// are passed to task programs when something does.
extern char* admlog;
extern char* backups;

namespace ks::admserv {
// The product directory of a server id: "admin" for the administration
// server itself, else the id up to its first '-'.
std::string ProductOf(const std::string& server_id);
// PROGRAM_PERMISSIONS from "|a|b|c" ("(a|b|c)", or "a" for one name).
std::string ProgramPermissions(const char* adm_programs);
}  // namespace ks::admserv

#endif
