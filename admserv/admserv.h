// The administration server: start-up, configuration, and the table of
// named server functions it registers with the server core.
#ifndef ADMSERV_ADMSERV_H
#define ADMSERV_ADMSERV_H

#include <ctime>
#include <string>

#include "lib/libadmsslutil/ssl_init.h"  // ADMSSL_Init: SSL for the configuration directory
#include "platform/adminutil/admldap.h"
#include "platform/servercore/func.h"

struct PRLock;

// --- Start-up and command line -------------------------------------------------------

namespace ks::admserv {
// The program: command line, start-up in its fixed order, then the daemon.
// Returns only for -v (0); every other end is an exit.
int Main(int argc, char** argv);
}  // namespace ks::admserv

// The start-up SIGTERM handler: stops new connections and asks the start-up
// thread to end the process (status 1).
int oops(int signo);
// The restart hook the daemon runs at shutdown: reads the configuration
// once more. Returns signo.
int tessel_restart(int signo);
// Registers fn(data) to run at restart.
void INTtessel_atrestart(void (*fn)(void* data), void* data);
[[noreturn]] void server_exit(int status);
void _initialize_crits();

// The named server functions, ended by a row whose name is null.
extern const FuncStruct func_standard[];

// --- Configuration --------------------------------------------------------------------

// Views of the running server's record (admserv/server.h), set by the
// reading of the configuration: the configuration dir (where adm.conf
// lives), the server root and the local superuser file, the installed
// servers. The directories themselves are only in the record.
extern char* admroot;
extern char* ksroot;
extern char* admusers;
extern PRLock* serverListLock;
extern char** installed;
extern int num_installed;
extern time_t slist_changed;
extern int numProgramGroups;

// Reads all configuration and builds the object set; ends the process with
// status 1 on every fatal configuration error.
void admin_init(const char* confdir);
int admin_is_full_path(const char* path);
void admin_getadmroot(char** dir);
void admin_setadmroot(const char* dir);
// A TCP port that was free a moment ago (1024-65534), or 29876.
int _getport();
// 1 when "servers.lst" was read, 0 when it is missing or unchanged.
int admin_readServersList(int read_groups);
// Reads the program groups of the server's "index.lst" into the table: a
// new entry for a server read the first time, a replacement of its entry
// for one read before (a second reading of the configuration); 0.
int getProgramGroups(const char* server_id);
// The runtime command "sync-task-sie-data": registers the servers of the
// configuration directory with the task-access check, from adm.conf as the
// start-up read it (ks::admserv::Server(); data is not used). 1 or 0.
int sync_task_sie_data(const char* name, const char* query, void* data, Request* rq);

// --- What the configuration calls of the task-access check ---------------------------

// A runtime command: (command name, query or null, data, request or null),
// non-zero on success.
typedef int (*RuntimeCommandFn)(const char* name, const char* query, void* data, Request* rq);
int task_eval_init(const char* server_root, long cache_lifetime);
int task_register_server(const char* server_id, const char* server_dn);
int admin40_runtime_command_init();
int admin40_register_runtime_command(const char* name, RuntimeCommandFn fn, void* data);
int admin40_runtime_command_exec(const char* name, const char* query, Request* rq);
int change_sie_password(const char* name, const char* query, void* data, Request* rq);

// --- Administration request functions -------------------------------------------------

// AddLog "common-log": the common log, unless the task asked for its
// requests to stay out of it.
int admin40_log_record(pblock* pb, Session* sn, Request* rq);

namespace ks::admserv {
// The object set as text, one directive per line:
//   <object name> <stage> name=value name=value ...
std::string DumpObjectSet(const httpd_objset* os);
}  // namespace ks::admserv

#endif  // ADMSERV_ADMSERV_H
