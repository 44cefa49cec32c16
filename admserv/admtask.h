// Task access and runtime commands.
//
// A task request names a server and a task in its URI:
// "/<server id>/tasks/<a>/<b>/<c>" is the task entry
// "cn=c, cn=b, cn=a, cn=tasks, <the server's DN>". The entry is read with
// the administrator's own identity, so the directory's access control
// decides who may run which task; its ksExecRef names the program (and,
// after a '?', fixed arguments) and ksLogSuppress keeps its requests out of
// the access log. Grants are cached per task and per user for the cache
// lifetime (also while the directory is unreachable: no longer). URI parts
// holding DN special or control characters are refused.
//
// Runtime commands are functions the server runs in its own process for
// "/<server id>/commands/<name>" requests and at start.
#ifndef ADMSERV_ADMTASK_H
#define ADMSERV_ADMTASK_H

#include <ctime>
#include <string>

#include "admserv/directory.h"
#include "admserv/hashtable.h"
#include "platform/servercore/records.h"

struct LDAP;

struct TaskCacheEntry {
  char* execRef;      // the program
  char* execRefArgs;  // its fixed arguments, or null
  int logSuppress;
  HashTable* users;   // user (userdn or "LocalSuper") -> time of the last grant (time_t in the pointer)
};

// (command name, query or null, data, request or null) -> non-zero on
// success.
typedef int (*RuntimeCommandFn)(const char* name, const char* query, void* data, Request* rq);

struct RuntimeCommand {
  RuntimeCommandFn fn;
  void* data;
};

// 0 allowed: out gets execRef (and execRefArgs), reqpb logSuppress = "true"
// when the task says so; -1 refused (a status may have been set).
int admin40_task_access_eval(pblock* out, Session* sn, Request* rq);
// 0 with the values handed back from the cache, or -1. now 0: any age.
int check_auth_tasks_cache(const char* dn, const char* user, pblock* out, pblock* reqpb, time_t now);
// Fills the task cache for user from every registered server through a
// bound session.
void populate_task_cache_entries(const char* user, LDAP* ld);
// The DN with every run of blanks after a comma removed, into out (room for
// strlen(dn) + 1); returns out.
char* adm_normalize_dn(const char* dn, char* out);
void convert_to_lower_case(char* s);
// Adds or replaces a server: 1.
int task_register_server(const char* server_id, const char* server_dn);

// The start-up of authentication and task access: new tables and login
// cache (with the lifetime), the directory records from the server root's
// adm.conf, this server registered, the local superuser's task grants read.
// 1, or 0 when adm.conf or the user directory cannot be used.
int task_eval_init(const char* server_root, long cache_lifetime);

int admin40_runtime_command_init();
// 1, or 0 for a name already registered (the first registration stays).
int admin40_register_runtime_command(const char* name, RuntimeCommandFn fn, void* data);
// 1 when the command exists and succeeded, else 0.
int admin40_runtime_command_exec(const char* name, const char* query, Request* rq);

// Sets the status and returns -1.
int admin40_error(Session* sn, Request* rq, int status, const char* reason);
int admin40_error_std(Session* sn, Request* rq, const char* reason);

namespace ks::admserv {

// The task DN of a URI rest ("tasks/a/b") under a server DN, lower-cased:
// false when a part is unfit for a DN (special or control characters) or
// the DN would exceed 1023 characters.
bool BuildTaskDn(const std::string& rest, const std::string& server_dn, std::string* dn);
// The cache key of a DN: blanks after commas dropped, lower-cased.
std::string TaskKey(const std::string& dn);

// Forgets every table, the login cache and both directory records (tests,
// restart).
void ResetAuthState();

}  // namespace ks::admserv

#endif
