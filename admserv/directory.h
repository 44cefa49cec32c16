// The administration server's two directory servers as the running
// server's record holds them (admserv/server.h: config_directory, bound as
// the server's own instance entry, and user_directory): the sessions opened
// to them, binds and rebinds, the default port and the time-out.
//
// The directories are read from adm.conf at start-up (admin_init,
// task_eval_init) and on a re-read; a request takes them from the record's
// snapshot (ks::admserv::Server()) and never reads the file. Every session
// is opened, used and closed within one request with its snapshot.
//
// Every directory operation waits at most LdapTimeout() seconds; a
// directory that does not answer in time counts as unreachable
// (Unreachable), as one that is down does.
#ifndef ADMSERV_DIRECTORY_H
#define ADMSERV_DIRECTORY_H

#include <chrono>
#include <memory>
#include <string>

#include "admserv/server.h"

struct LDAP;
struct LDAPMessage;

// One directory server: host, port (resolved: the URL's or adm.conf's
// port, else 389, 636 over SSL), security, base DN, and the identity the
// server binds as there. A value of the record's snapshot.
using LdapServerInfo = ks::admserv::Directory;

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
// anonymous bind. The answer is waited for timeout_seconds, or
// LdapTimeout() when that is 0.
int admin40_ldap_auth_userdn_password(LDAP* ld, const char* dn, const char* pw, int* expire,
                                      int timeout_seconds = 0);
// Binds as the record's own identity (0 without binding when it has none).
int admin40_ldap_auth_server(LDAP* ld, const LdapServerInfo* server, int timeout_seconds = 0);
// "ldap://host:port/base" or "ldaps://...", the base DN escaped for the
// URL (ks::adminutil::FormatLdapUrl).
std::string formLdapURL(const LdapServerInfo* server);
// Puts the user directory of the running server's record in use (adm.conf
// as the start-up read it; the file is not read again) once it is usable:
// it has a base DN, and a configuration directory over SSL accepts the
// instance entry through the secure layer. 1, or 0 with *errtext set (the
// user directory then stays out of use).
int buildUGInfo(const char** errtext);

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
// guards that keep a directory outage from holding the server and a flood
// of logins from locking real ones out:
//
// - A directory that did not answer in time (LDAP_TIMEOUT) is marked down
//   for kDirectoryDownSeconds: logins bound for it are not admitted, and
//   the caller answers them at once as it would for an unreachable
//   directory (the login cache, then the superuser file, then 503). When
//   the interval is over, one login (the probe) is admitted again while
//   the others are still answered at once; its answer clears the mark or
//   renews it. The mark and its end are logged once each.
// - At most kMaxDirectoryWaiters visits are under way at once, over all
//   directories. A login beyond them waits its turn (first come, first
//   served) while the directory answers: it gives up, refused as busy
//   (busy()), when its wait reaches the time-out (LdapTimeout()), or when
//   its directory has visits under way but has answered none of them for
//   kDirectoryStallMilliseconds (a directory that stopped answering does
//   not hold the waiting threads for its time-out: threads for static
//   files and cached logins are left), and as marked down once its
//   directory is marked down.
//
// A visit may be given a budget shorter than the time-out (the local
// superuser's login, which must be answered within moments whatever the
// directory does): the wait for a turn and every operation stop at it
// (OperationSeconds, BudgetSpent), and a visit on such a budget never marks
// the directory down nor probes a marked one, since its running out says
// nothing of the directory.
//
// A directory is named by its host and port.
inline constexpr int kDirectoryDownSeconds = 10;
inline constexpr int kMaxDirectoryWaiters = 16;
inline constexpr int kDirectoryStallMilliseconds = 500;

class DirectoryVisit {
 public:
  // budget zero: the time-out (each operation waits LdapTimeout(), and a
  // turn is waited for as long).
  explicit DirectoryVisit(const LdapServerInfo& server,
                          std::chrono::milliseconds budget = std::chrono::milliseconds::zero());
  ~DirectoryVisit();
  DirectoryVisit(const DirectoryVisit&) = delete;
  DirectoryVisit& operator=(const DirectoryVisit&) = delete;

  // False: do not contact the directory. It is marked down (or being
  // probed), or (busy()) no turn came in time.
  bool admitted() const { return admitted_; }
  // Not admitted because the directories were busy with other logins, not
  // because this one is marked down.
  bool busy() const { return busy_; }
  // Seconds the next operation may wait for an answer: LdapTimeout(), or
  // on a short budget what is left of it, rounded up to a whole second.
  int OperationSeconds() const;
  // Milliseconds a connect may take (the same bound as OperationSeconds).
  int ConnectMilliseconds() const;
  // A short budget is used up: make no further operation, and take the
  // directory as not answering in time (without marking it down).
  bool BudgetSpent() const;
  // The result of an operation of the visit: LDAP_TIMEOUT marks the
  // directory down (but on a short budget); any other answer proves it
  // answers.
  void Answered(int ldap_result);

 private:
  std::string key_;
  std::chrono::steady_clock::time_point deadline_;  // the end of a short budget
  bool hurried_ = false;   // on a budget shorter than the time-out
  bool admitted_ = false;
  bool busy_ = false;
  bool probe_ = false;
  bool counted_ = false;   // holds one of the kMaxDirectoryWaiters turns
};

// Forgets every mark (a new reading, ResetDirectories).
void ResetDirectoryMarks();

// The directories of <server root>/vevad-izav/config/adm.conf in the
// running server's record: the file is read (LoadAdmConf) unless the record
// already holds that reading (admin_init read it before the SSL start-up);
// the user directory is out of use until buildUGInfo puts it in use, and
// the directories' marks are forgotten. False with *why when adm.conf
// cannot be used; the record is then left as it was.
bool LoadRegistryServer(const char* server_root, std::string* why);

// Forgets the running server's record and the directories' marks (tests,
// restart).
void ResetDirectories();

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
