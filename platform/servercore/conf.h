// Process-wide settings of the server core.
//
// conf_globals holds what the administration server fills from its
// configuration; conf_findGlobal answers the daemon's tuning settings by
// name. Those come from the optional settings file "kscore.conf" in the
// configuration directory (the directory conf_read_settings was given, or
// the current directory, into which the server changes at start), one
// "Name value" line each, '#' starting a comment; names not in the file get
// the built-in defaults below, and names without a default answer null (the
// caller's own default applies):
//
//   AcceptTimeout 30, RequestHeadTimeout 30, KeepAliveTimeout 30, MaxKeepAliveConnections 200,
//   HeaderBufferSize 2048, LogFlushInterval 30, TerminateTimeout 3,
//   DaemonStats on, AdminLanguage en, DefaultLanguage en,
//   FileCacheEnable on, FileCacheMaxEntries 512, FileCacheMaxFileSize 131072,
//   FileCacheMaxSize 16777216.
//
// RqThrottle has no built-in default, because its callers default it
// differently (the statistics size and the thread limit).
#ifndef PLATFORM_SERVERCORE_CONF_H
#define PLATFORM_SERVERCORE_CONF_H

#include <pwd.h>

#include "platform/servercore/records.h"

struct conf_global_vars_s {
  int port;
  char* address;            // listen address, null = any
  struct passwd* userpw;    // run-as account (also owner of the log files), or null
  char* pidfile;
  int tunable;              // a numeric setting of the administration server (32)
  char* keyfile;
  char* certfile;
  int security;
  int ssl3;
  int ssl2;
  int client_auth;
  int ssl2_timeout;
  int ssl3_timeout;
  char* host_name;
  char* default_objname;    // "default"
  httpd_objset* objset;
  char* errorlog;
  char* server_root;
  int cgi_waitpid;
  int cgi_watch_timeout;
  int accept_language;      // 1: serve language variants of files
  char* server_id;          // identity in the Server header and of the ACL engine
  ACLListHandle_t* acl_root;   // the newer ACL list (never set in this system)
  void* acl_symtab;            // the older ACL symbol table (never set)
};

extern conf_global_vars_s conf_globals;
conf_global_vars_s* conf_getglobals();

// Core variables.
extern int port;
extern char* addr;
extern char* pidfn;
extern char* secure_keyfn;
extern char* secure_certfn;
extern int secure_auth;

// Resets conf_globals and the core variables to their defaults and forgets
// the settings read so far (they are read again on the next lookup).
void _conf_setdefaults();
// Releases what the settings hold.
void conf_terminate();

// Reads "kscore.conf" in dir now. 0, or -1 when a line is malformed (the
// error is logged and the line skipped); a missing file is not an error.
int conf_read_settings(const char* dir);
// A setting's value (valid for the life of the process), or null.
const char* conf_findGlobal(const char* name);
// Sets a setting; returns 0.
int conf_setGlobal(const char* name, const char* value);
// A decimal setting, or dflt when absent or not a number.
int conf_getint(const char* name, int dflt);

// The daemon's settings.
struct daemon_s {
  char* address;
  int port;
  struct passwd* runas;
  char* chroot_dir;
  void (*session_handler)(Session* sn);
  int (*restart_hook)(int signo);
  int security;
  int ssl3;
  int ssl2;
  int stats_threads;
  int single_accept;        // -1: probe
  const char* version;
  int detach;
  char* confdir;
  // The program's own work, for what the daemon does not know about: once
  // the process serves (after detaching; threads it needs, such as the
  // log-buffer thread; null: none), and at its end after the last request
  // (writing buffered logs; null: none). The stop hook runs when the
  // server stops taking connections, before it waits for the busy sessions:
  // it ends what keeps them busy (running programs; null: none).
  void (*start_hook)();
  void (*exit_hook)();
  void (*stop_hook)();
};

// Fills ds from the globals (the hooks, version and confdir stay unset,
// single_accept -1, detach 1).
void conf_vars2daemon(daemon_s* ds);

// Registers fn(data) to run at restart; daemon_dorestart runs every
// registered function once, newest first, and forgets them.
void daemon_atrestart(void (*fn)(void* data), void* data);
void daemon_dorestart();

// Program groups of the installed servers (storage for the administration
// server; the array ends with a record whose server id is null).
struct ProgramGroup {
  char* server_id;
  char** category_names;
  char** program_lists;
};
extern ProgramGroup* ADM_programGroups;

#endif
