// The administration server's two directory servers: the configuration
// directory (`registryServer`, bound as the server's own instance entry)
// and the user directory (`userGroupServer`), their records, the sessions
// opened to them, binds and rebinds, the default port, the time-out, and
// the one lock that guards the records.
//
// The records are made at start-up (task_eval_init) and on a re-read, from
// adm.conf; a request only copies them (CopyRegistryServer,
// CopyUserGroupServer) and never reads the file. The lock is never held
// across a directory operation: every session is opened, used and closed
// within one request with a copy of its record.
//
// Every directory operation waits at most LdapTimeout() seconds; a
// directory that does not answer in time counts as unreachable
// (Unreachable), as one that is down does.
#ifndef ADMSERV_DIRECTORY_H
#define ADMSERV_DIRECTORY_H

#include <memory>
#include <string>

#include "platform/base/thread_annotations.h"

struct LDAP;
struct LDAPMessage;

struct LdapServerInfo {
  char* host;
  int port;        // resolved: the URL's or adm.conf's port, else 389 (636 over SSL)
  int secure;      // 1: LDAP over SSL
  char* baseDN;
  char* bindDN;    // the server's own identity there, or null
  char* bindPW;    // its password, or null; wiped before release
};

namespace ks::admserv {
// Guards registryServer, userGroupServer and the server root they were read
// from.
extern ks::base::Mutex directory_lock;
}  // namespace ks::admserv

// The configuration directory and the user directory (not built while its
// host is null).
extern LdapServerInfo registryServer GUARDED_BY(ks::admserv::directory_lock);
extern LdapServerInfo userGroupServer GUARDED_BY(ks::admserv::directory_lock);

// A new session to the server (null after logging), with the connect
// time-out set; every session is opened and closed within one request.
LDAP* openLDAPConnection(const LdapServerInfo* server);
int closeLDAPConnection(LDAP* ld);
// Referrals are followed with the same identity (the LDAP library gives it
// only to the server the session was opened to, never from a secure session
// to a plain one).
void setLDAPRebindProc(LDAP* ld, const char* dn, const char* pw);
// Binds as dn with LDAP v3 and reads the password-expiry controls: the LDAP
// result code (LDAP_TIMEOUT when no answer came in time); *expire = -1, 0
// (expired) or the seconds left. An empty password never makes an
// anonymous bind.
int admin40_ldap_auth_userdn_password(LDAP* ld, const char* dn, const char* pw, int* expire);
// Binds as the record's own identity (0 without binding when it has none).
int admin40_ldap_auth_server(LDAP* ld, const LdapServerInfo* server);
// "ldap://host:port/base" or "ldaps://..." (a new text), the base DN
// escaped for the URL (ks::adminutil::FormatLdapUrl).
char* formLdapURL(const LdapServerInfo* server);
// Fills host, port (the scheme's default when the URL has none), secure and
// base DN from an LDAP URL and forgets the bind identity: 1, or 0 after
// logging.
int extractLdapServerData(LdapServerInfo* server, const char* url);
// Builds userGroupServer from the user directory of the running server's
// record (adm.conf as the start-up read it; the file is not read again): 1,
// or 0 with *errtext set.
int buildUGInfo(const char** errtext) EXCLUDES(ks::admserv::directory_lock);
// Replaces the registry record's bind password (takes the text over).
void task_update_registry_server_bindpw(char* pw) EXCLUDES(ks::admserv::directory_lock);

namespace ks::admserv {

// Opens an LDAP session over SSL (host, port) -> session or null; installed
// by the SSL layer. Without one a secure directory is never reached in the
// clear.
using SecureLdapOpener = LDAP* (*)(const char* host, int port);
void SetSecureLdapOpener(SecureLdapOpener opener);

// How long a directory operation may take before the directory counts as
// unreachable (seconds; default 30).
void SetLdapTimeout(int seconds);
int LdapTimeout();

// True for the results that mean the directory could not be reached: server
// down, connect error, time-out.
bool Unreachable(int ldap_result);

// One session thread's use of a directory while it proves a login, under
// two guards that keep a directory outage from holding the server:
//
// - A directory that did not answer in time (LDAP_TIMEOUT) is marked down
//   for kDirectoryDownSeconds: logins bound for it are not admitted, and
//   the caller answers them at once as it would for an unreachable
//   directory (the login cache, then the superuser file, then 503). When
//   the interval is over, one login (the probe) is admitted again while
//   the others are still answered at once; its answer clears the mark or
//   renews it. The mark and its end are logged once each.
// - At most kMaxDirectoryWaiters visits are under way at once, over all
//   directories; a login beyond them is not admitted either, so threads
//   held by a slow directory never leave none for static files and cached
//   logins.
//
// A directory is named by its host and port.
inline constexpr int kDirectoryDownSeconds = 10;
inline constexpr int kMaxDirectoryWaiters = 16;

class DirectoryVisit {
 public:
  explicit DirectoryVisit(const LdapServerInfo& server);
  ~DirectoryVisit();
  DirectoryVisit(const DirectoryVisit&) = delete;
  DirectoryVisit& operator=(const DirectoryVisit&) = delete;

  // False: the directory is marked down (or being probed), or too many
  // threads wait on directories; do not contact it.
  bool admitted() const { return admitted_; }
  // The result of an operation of the visit: LDAP_TIMEOUT marks the
  // directory down; any other answer proves it answers.
  void Answered(int ldap_result);

 private:
  std::string key_;
  bool admitted_ = false;
  bool probe_ = false;
  bool counted_ = false;
};

// Forgets every mark (a new reading, ResetDirectories).
void ResetDirectoryMarks();

// A private copy of a record, usable without the lock; wipes its password.
struct ServerCopy {
  LdapServerInfo info{};
  ServerCopy() = default;
  explicit ServerCopy(const LdapServerInfo& src);
  ServerCopy(const ServerCopy&) = delete;
  ServerCopy& operator=(const ServerCopy&) = delete;
  ~ServerCopy();
};

// Copies of the records. The user directory's: false while it is not built.
void CopyRegistryServer(ServerCopy* out) EXCLUDES(directory_lock);
bool CopyUserGroupServer(ServerCopy* out) EXCLUDES(directory_lock);

// Reads <server root>/vevad-izav/config/adm.conf into the running server's
// record (LoadAdmConf), makes the configuration directory's record from it
// and forgets the user directory's (buildUGInfo makes it again) and the
// directories' marks. False with *why when adm.conf cannot be used; the
// records are then left as they were.
bool LoadRegistryServer(const char* server_root, std::string* why) EXCLUDES(directory_lock);

// Forgets both records, the running server's record and the directories'
// marks (tests, restart).
void ResetDirectories() EXCLUDES(directory_lock);

// An LDAP session closed (and its rebind identity wiped) when it goes.
struct LdapCloser {
  void operator()(LDAP* ld) const { closeLDAPConnection(ld); }
};
using LdapSession = std::unique_ptr<LDAP, LdapCloser>;

// A chain of LDAP answers freed when the handle goes.
struct LdapMessageFree {
  void operator()(LDAPMessage* res) const;
};
using LdapResult = std::unique_ptr<LDAPMessage, LdapMessageFree>;

}  // namespace ks::admserv

#endif  // ADMSERV_DIRECTORY_H
