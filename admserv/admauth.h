// Administrator authentication ("admin40-authenticate") and what it shares
// with the task-access check: the string-keyed tables, the two directory
// server records and their connections, binds and URLs, and the start-up
// of both (task_eval_init).
//
// Credentials are HTTP Basic, split at the first ':' (so passwords may hold
// ':'). A login is proved by a simple bind: first against the configuration
// directory (a user id is looked up under "o=KestraneRoot", escaped for the
// filter), then against the user directory. A successful login is cached
// per user name: the cache keeps the DN, a salted HMAC-SHA-1 of the
// password (never the password) compared in constant time, the directory's
// URL and the time. A cached login counts while it is younger than the
// cache lifetime ("configuration.ksAdminCacheLifetime"); while the
// directory is unreachable, likewise only within the lifetime.
//
// One lock guards the tables, the cache and the two server records; it is
// never held across an LDAP operation.
#ifndef ADMSERV_ADMAUTH_H
#define ADMSERV_ADMAUTH_H

#include <ctime>
#include <mutex>

#include "platform/servercore/plist.h"
#include "platform/servercore/records.h"

struct LDAP;

// --- String-keyed tables ------------------------------------------------------------

// Keys are copied; values are the caller's. Entries are never removed.
struct HashTable {
  PList_t plist;
};
HashTable* HashTableCreate();
// Replaces the value of an existing key or adds the key: 1, or 0.
int HashTableInsert(HashTable* table, const char* key, void* value);
void* HashTableFind(HashTable* table, const char* key);
void HashTableEnumerate(HashTable* table, void (*fn)(char* key, const void* value, void* arg), void* arg);
// Frees the table, each value through free_value (null: values are not
// pointers to release). Null is accepted.
void HashTableDestroy(HashTable* table, void (*free_value)(void* value));

// --- Directory servers --------------------------------------------------------------

struct LdapServerInfo {
  char* host;
  int port;
  int secure;      // 1: LDAP over SSL
  char* baseDN;
  char* bindDN;    // the server's own identity there, or null
  char* bindPW;
};

// The configuration directory (bound as the server's instance entry) and the
// user directory (not built while its host is null).
extern LdapServerInfo registryServer;
extern LdapServerInfo userGroupServer;

// A new session to the server (null after logging); every session is opened
// and closed within one request.
LDAP* openLDAPConnection(const LdapServerInfo* server);
int closeLDAPConnection(LDAP* ld);
// Referrals are followed with the same identity (the LDAP library gives it
// only to the server the session was opened to, never from a secure session
// to a plain one).
void setLDAPRebindProc(LDAP* ld, const char* dn, const char* pw);
// Binds as dn with LDAP v3 and reads the password-expiry controls: the LDAP
// result code; *expire = -1, 0 (expired) or the seconds left. An empty
// password never makes an anonymous bind.
int admin40_ldap_auth_userdn_password(LDAP* ld, const char* dn, const char* pw, int* expire);
// Binds as the record's own identity (0 without binding when it has none).
int admin40_ldap_auth_server(LDAP* ld, const LdapServerInfo* server);
// "ldap://host:port/base" or "ldaps://..." (a new text), the base DN
// escaped for the URL (ks::adminutil::FormatLdapUrl).
char* formLdapURL(const LdapServerInfo* server);
// Fills host, port, secure and base DN from an LDAP URL: 1, or 0 after
// logging.
int extractLdapServerData(LdapServerInfo* server, const char* url);
// Builds userGroupServer from the installation's user directory: 1, or 0
// with *errtext set.
int buildUGInfo(const char** errtext);
// Replaces the registry record's bind password (takes the text over).
void task_update_registry_server_bindpw(char* pw);

// --- Authentication -----------------------------------------------------------------

// "admin40-authenticate" (AuthTrans): 0 authenticated; -1 abort (a 401
// prompt when no credentials came); -2 not authenticated by the
// directories (the local superuser file is tried next).
int admin40_authenticate(pblock* pb, Session* sn, Request* rq);
int authenticate_user(const LdapServerInfo* server, const char* base, const char* user, const char* pw,
                      Session* sn, Request* rq);
// 0 with the request variables set from the cache, or -2. now 0: any age.
int check_auth_users_cache(const char* user, const char* pw, Request* rq, time_t now);
int create_auth_users_cache_entry(const char* user, const char* userdn, const char* pw, const char* url);
int admin40_error_auth();

// Reads the installation at start: the two server records, the tables, the
// cache lifetime, and the local superuser's tasks. 1, or 0.
int task_eval_init(const char* server_root, long cache_lifetime);

namespace ks::admserv {

// The lock of the tables and records.
std::mutex& AuthLock();
// The cache lifetime in seconds.
long CacheLifetime();
// The server root given to task_eval_init.
const char* ServerRoot();

// Opens an LDAP session over SSL (host, port) -> session or null; installed
// by the SSL layer. Without one a secure directory is never reached in the
// clear.
using SecureLdapOpener = LDAP* (*)(const char* host, int port);
void SetSecureLdapOpener(SecureLdapOpener opener);

// How long a directory operation may take before the directory counts as
// unreachable (seconds; default 30).
void SetLdapTimeout(int seconds);
int LdapTimeout();

// Copies a record (under the lock) so that it can be used without it.
struct ServerCopy {
  LdapServerInfo info{};
  ServerCopy() = default;
  explicit ServerCopy(const LdapServerInfo& src);
  ServerCopy(const ServerCopy&) = delete;
  ServerCopy& operator=(const ServerCopy&) = delete;
  ~ServerCopy();
};

// True for the results that mean the directory could not be reached.
bool Unreachable(int ldap_result);

// Forgets every table, record and cache entry (tests, restart).
void ResetAuthState();

}  // namespace ks::admserv

#endif
