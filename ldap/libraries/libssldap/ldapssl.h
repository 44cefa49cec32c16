// LDAP over SSL: I/O hooks for the LDAP client library (ldap/ldap.h) that
// run every connection of a session over an SSL socket of the security
// library, the check of the directory's certificate, an optional client
// certificate, and the once-per-process client start-up.
//
// Sockets. The LDAP library sees small positive socket numbers. Each stands
// for a runtime TCP descriptor with the SSL layer pushed on it, kept in one
// process-wide list guarded by a lock; the I/O itself runs outside the lock,
// so several sessions on several threads share the list. A number is the
// highest in use plus one (numbers still listed are skipped), so closing the
// highest makes it free again.
//
// Errors reach the LDAP library as -1 with the runtime's operating-system
// error set (read back through ldapssl_get_errno): EBADF for a number that
// is not listed, EAGAIN, EINPROGRESS and EINTR as the runtime reports them.
//
// Certificate check. ssl_strength 2 (the default) verifies the server's
// certificate chain and that the certificate names the host the session
// was opened for, exactly as the caller wrote it (the LDAP library
// publishes it through ldap_get_connecting_info; nothing is looked up in
// reverse). A directory named by an IP address therefore fails the check.
// 1 verifies the chain only (any trusted certificate passes for any host);
// 0 checks nothing. Both are for callers that ask for them knowingly.
//
// Time-out. The connect keeps to the session's LDAP_OPT_KS_CONNECT_TIMEOUT
// (no limit when it is not set), and so does the SSL handshake, which the
// connect hook runs at once: a refused certificate or a peer that never
// answers fails the connect, before any request is written.
#ifndef LDAP_LIBRARIES_LIBSSLDAP_LDAPSSL_H
#define LDAP_LIBRARIES_LIBSSLDAP_LDAPSSL_H

#include <string>

#include "ldap/ldap.h"
#include "platform/runtime/descriptor.h"
#include "security/lib/util/types.h"

struct CERTCertDBHandle;
struct CERTCertificateStr;
struct CERTDistNames;
struct KeyDbHandle;
struct PK11SlotInfo;
struct SECKEYPrivateKey;

// --- Sessions -------------------------------------------------------------

// A new session for host (a host list as ldap_init takes it) and port (0:
// 636) with these hooks installed and LDAP_OPT_SSL set to `secure` (1 or
// 0), or null; a session made and then failed is unbound.
LDAP* ldapssl_init(const char* defhost, int defport, int defsecure);
// Installs the I/O hooks (option 11) and the errno hooks (option 5) on a
// session: 0, or -1 with the session's error set.
int ldapssl_install_routines(LDAP* ld);

// --- Certificate-check strength ---------------------------------------------

enum : int {
  LDAPSSL_AUTH_WEAK = 0,  // no check at all
  LDAPSSL_AUTH_CERT = 1,  // the certificate chain only
  LDAPSSL_AUTH_CNCHECK = 2,  // the chain and the host name (the default)
};
int get_ssl_strength();
// 0, or LDAP_PARAM_ERROR (89) for anything but 0, 1, 2 (nothing changes).
// Process-wide; set at start-up, before connections are made.
int set_ssl_strength(int strength);

// --- Client authentication -------------------------------------------------

// The client certificate and key offered when a server asks for one. The
// texts are copies; the password is zeroed when it is replaced.
struct LDAPSSLClientAuthInfo {
  char* keynickname;   // the key's nickname (kept for callers; the key is found from the certificate)
  char* keypasswd;     // the key database password
  char* certnickname;  // the certificate's nickname ("token:name" or "name")
};

// Makes the session present the certificate `certnickname` with its key.
// All three texts are needed. The certificate and key are looked up at once
// with the password; the session's ssl-enable slot must still be this
// library's. Failures give -1 with the session's error LDAP_PARAM_ERROR and
// the text "unable to find certificate" or "bad key or key password" (or
// none for the other causes).
int ldapssl_enable_clientauth(LDAP* ld, char* keynickname, char* keypasswd, char* certnickname);

// --- The hooks, as the LDAP library calls them ----------------------------------

int ldapssl_socket(int domain, int type, int protocol);
int ldapssl_connect(int s, const struct sockaddr* name, int namelen);
int ldapssl_read(int s, void* buf, int len);
int ldapssl_write(int s, const void* buf, int len);
// select(2) over the listed numbers. A number in several sets is polled for
// all of them once; each of its bits stays set only when its own event
// occurred (an error or hang-up counts for reading and writing, so that the
// next call reports it). A number in a set that is not listed: -1, EBADF.
int ldapssl_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
int ldapssl_close(int s);
// Always -1: the sockets stay blocking (the connect is bounded by the
// session's connect time-out instead).
int ldapssl_ioctl(int s, unsigned long request, void* arg);
// The ssl-enable slot: turns SSL on for the socket as a client and installs
// the client-certificate hook without (sslenable) or with
// (sslenable_clientauth) the client-authentication information.
int sslenable(int s);
int sslenable_clientauth(int s);
int ldapssl_get_errno();
void ldapssl_set_errno(int err);

// --- Hooks given to the SSL engine -------------------------------------------------

// The server-certificate check at ssl_strength; `arg` is the certificate
// database. 0 accepts; -1 refuses with the error set (-12276 for a host
// name that does not match).
int ldapssl_AuthCertificate(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer);
// Hands the client certificate and key of `arg` (an LDAPSSLClientAuthInfo)
// to the handshake: 0, or -1 when there is none.
int get_clientauth_data(void* arg, PRFileDesc* fd, CERTDistNames* caNames, CERTCertificateStr** pRetCert,
                        SECKEYPrivateKey** pRetKey);
// The password callback while client authentication is in use: a new copy
// of the stored key password on the first try, null on a retry.
char* get_keypassword(PK11SlotInfo* slot, PRBool retry, void* arg);

// --- Client start-up ----------------------------------------------------------
//
// Once per process, under a lock: start the runtime and the random
// generator, open the certificate database (and for client authentication
// the key database) read-only as the defaults, load the security modules,
// turn SSL 2.0 off and SSL 3.0 on, install the client export policy, and
// install ks::ssldap::OpenSecureLdap as the administration utility layer's
// secure opener. Results: 0 (also for every call after a success), a
// negative security error code, or -1. A failure closes what the call
// opened, so a later call starts clean.
//
// Certificate database path: null -> "cert7.db" in the working directory;
// a path of more than 3 characters ending in ".db" (any case) is the file
// itself; anything else is a directory holding "cert7.db" (and, as a
// fall-back, "cert5.db"). The module database is "secmod.db" beside the
// certificate database file. A handle area, when given, is cleared and used
// for the certificate database (it must stay valid for the process).
int ldapssl_client_init(const char* certdbpath, void* certdbhandle);
int ldapssl_clientauth_init(const char* certdbpath, void* certdbhandle, int needkeydb, const char* keydbpath,
                            void* keydbhandle);
// As ldapssl_clientauth_init, with the module database named by
// `secmodpath` when `needsecmoddb` (null path: "secmod.db"), and the
// certificate-check strength set to `sslstrength` (an invalid value leaves
// it as it was).
int ldapssl_advclientauth_init(const char* certdbpath, void* certdbhandle, int needkeydb, const char* keydbpath,
                               void* keydbhandle, int needsecmoddb, const char* secmodpath, int sslstrength);

// Applies the client export policy table: with `all` every suite is
// allowed, else each row's flag decides allowed or restricted. 0, or -1 at
// the first row that fails.
int local_SSLPLCY_Install(PRBool all);

// --- Database names (new texts, released with PORT_Free) --------------------------

// dir + '/' (unless dir already ends with one) + file; a copy of file when
// dir is null or empty.
char* GetDBName(const char* dbname, const char* path);
// A dir of more than 3 characters ending in ".db" (any case) is a database
// file and is copied; otherwise dir + '/' (unless it ends with '/' or '\')
// + file.
char* buildDBName(const char* dir, const char* dbname);
// The certificate database name callback: buildDBName(arg or "", "cert<N>.db").
char* GetCertDBName(void* arg, int dbVersion);

namespace ks::ssldap {

// The administration utility layer's secure opener: ldapssl_init(host,
// port, 1).
LDAP* OpenSecureLdap(const char* host, int port);

// The name of the module database derived from the certificate database
// file name: "secmod.db" in that file's directory, or alone when the name
// has no directory part; for a name not ending in ".db", in that directory.
std::string ModuleDbNameFor(const std::string& certdb_file);

// The check of ldapssl_AuthCertificate on a certificate in hand: `host` is
// the name the connection was opened for (null: none).
int CheckPeerCertificate(CERTCertDBHandle* db, CERTCertificateStr* cert, PRBool checkSig, PRBool isServer,
                         const char* host, void* pinArg);

// local_SSLPLCY_Install with the policy setter given (SSL_SetPolicy there).
int InstallPolicyWith(PRBool all, int (*set)(long which, int policy));

// Lets go of every reference into the process's certificate and key
// databases that outlives the connections: the client session cache (its
// sessions hold the peers' certificates) and what the built-in token read
// from the databases (ks::pkcs11::ReleaseDatabaseObjects: sessions closed,
// slots logged out). Before the databases are closed: a certificate
// released after its database is freed reaches into freed memory. No other
// thread may use the security library meanwhile.
void ReleaseDatabaseHolders();

// Undoes a successful client start-up (lets go of what holds certificates
// of its databases, ends the module list it built, closes the databases it
// opened, clears the defaults and the opener) so that the next call starts
// afresh. For tests and the end of a process; no other thread may use the
// security library meanwhile.
void ResetClientInit();

// The certificate and module database files the last successful start-up
// opened ("" before one).
std::string OpenedCertDbName();
std::string OpenedModuleDbName();

}  // namespace ks::ssldap

#endif  // LDAP_LIBRARIES_LIBSSLDAP_LDAPSSL_H
