// SSL start-up of the administration programs: the names of the certificate
// and key databases under the server root, opening them as the process
// defaults, the security modules, the PIN callback, the export policy and
// the SSL versions of every later socket.
//
// Everything here is process-wide and meant for the single start-up thread,
// before other threads use the security library: nothing takes a lock.
// Every failure is a result; only ADMSSL_Init names a database it did not
// find on standard error.
#ifndef LIB_LIBADMSSLUTIL_SSL_INIT_H
#define LIB_LIBADMSSLUTIL_SSL_INIT_H

#include <cstddef>
#include <span>

#include "platform/adminutil/admldap.h"
#include "platform/runtime/types.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/key/key_database.h"

// --- Database names ----------------------------------------------------------
// Both are name callbacks of the database layer: `arg` is the database's
// short name (a const char*), `version` the file version asked for. They
// return a new text from PORT_Alloc (the database layer frees it), or null
// when out of memory or when `arg` is null.
//
// The short name is pasted into a path under the server root as it stands:
// it must be a trusted short name (a file name without '/'), never a value
// taken from a request without checking it.
//
// getKeyDBName: "<root>/alias/<name>-key<version>.db", root from
// $HALCYTE_ROOT (null when it is unset).
char* getKeyDBName(void* arg, int version);
// getCertDBName: "<root>/alias/<name>-cert<version>.db" when $HALCYTE_ROOT
// is set and the name is not a full path; otherwise a copy of the name (a
// full path, "<root>/..." or any other beginning with '/', is used
// unchanged).
char* getCertDBName(void* arg, int version);

// --- Opening the databases -----------------------------------------------------
// Opens the key database of the short name read-write through getKeyDBName
// and makes it the default key database (null when it cannot be opened).
// 0, or -1 with *handle null.
int cmgOpenKeyDB(const char* name, KeyDbHandle** handle);
// Opens a new certificate database handle read-write through getCertDBName.
// On failure the handle is freed and *handle is null. Either way *handle
// becomes the default certificate database. 0 or -1.
int cmgOpenCertDB(const char* name, CERTCertDBHandle** handle);
// Closes a handle cmgOpenCertDB opened, clears the default certificate
// database and frees the handle. Null accepted.
void cmgCloseCertDB(CERTCertDBHandle* handle);

// --- Modules, policy, start-up -------------------------------------------------
// Configures the built-in token (key-storage token label "internal
// (software)", a minimum PIN length of 8, a PIN required), builds the module
// list from the module database at `path` (the internal module first, then
// every external module it lists), then makes the file mode 0644: the file
// names libraries but holds no secret, and other programs of the
// installation read it. 0, or -1 when the module list could not be built
// (the mode is still set when the file exists).
int LQ_sslSecmodInit(const char* path);

// Applies the export policy table in order with SSL_SetPolicy: 0, or -1 at
// the first row that fails (the rows after it are not applied).
int SSLPLCY_Install();

// The SSL start-up of an administration program, for the configuration
// directory `confdir` whose adm.conf `info` was read from:
//  - when the configuration directory is not reached over SSL and the user
//    directory's URL is not an "ldaps://" one, 0 at once (nothing is opened);
//  - -1 when adm.conf names no certificate or key database file, or confdir
//    is null;
//  - -1 with a line on standard error naming the file when either database
//    does not exist: the start-up never makes a new, empty database in
//    place of the installation's. A short certificate database name (no
//    leading '/') is resolved as getCertDBName does, against $HALCYTE_ROOT
//    or, without it, the server root above confdir ("<root>/vevad-izav/
//    config"); a certificate database of an older version counts (it is
//    upgraded into the current one);
//  - opens the certificate database and the key database (read-write) as
//    the defaults, points the PIN callback at "<confdir>/custom.conf" and
//    installs it, turns SSL 2.0 off and SSL 3.0 on for all later sockets,
//    installs LQ_nlsConvertUCS4UTF8 and LQ_nlsConvertUCS2UTF8 as the
//    UCS-4/UTF-8 and UCS-2/UTF-8 conversion hooks,
//    loads the modules of "<confdir>/secmod.db" and installs the export
//    policy, then installs the LDAP-over-SSL opener of the administration
//    utility layer (ks::ssldap::OpenSecureLdap). 0 on success; on any
//    failure -1 with the databases it opened closed, the defaults cleared
//    and no opener installed.
// Once it has succeeded, later calls return 0 and change nothing.
int ADMSSL_Init(AdmldapInfo* info, const char* confdir);

// ADMSSL_Init for the administration server's own configuration directory
// ("$HALCYTE_ROOT/vevad-izav/config"): -1 when its adm.conf cannot be read,
// 0 when SSL is not needed (the configuration directory is not reached over
// SSL), else ADMSSL_Init's result.
int ADMSSL_InitSimple();

// Opens the configuration directory `info` names and binds simply as the
// server's instance entry ("sie:") with its password ("siepid:"): over SSL
// through the secure LDAP opener when the directory is an "ldaps://" one
// (never in the clear: without an opener it fails), else in the clear. 1
// with the bound session kept in the info (admldapSetLDAPHndl; released by
// destroyAdmldap), or 0 with *error 4 when the directory cannot be reached
// or the bind is refused. A missing instance entry or password fails rather
// than binding anonymously. A bind that gets no answer gives up after 30 s.
int admldapBuildInfoSSL(AdmldapInfo* info, int* error);

// The UCS-4 (big-endian, as DER UniversalString)/UTF-8 conversion hook of
// the security library (PORT_SetUCS4_UTF8ConversionFunction): to Unicode
// converts UTF-8 into UCS-4, otherwise UCS-4 into UTF-8, with
// NLS_ConvertBuffer. True only when the whole input was converted; the
// output length excludes any terminator the converter adds.
PRBool LQ_nlsConvertUCS4UTF8(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                             unsigned char* outBuf, unsigned int maxOutBufLen, unsigned int* outBufLen);
// The same for UCS-2 (big-endian, as DER BMPString) and UTF-8
// (PORT_SetUCS2_UTF8ConversionFunction).
PRBool LQ_nlsConvertUCS2UTF8(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                             unsigned char* outBuf, unsigned int maxOutBufLen, unsigned int* outBufLen);

namespace ks::admsslutil {

// One row of the export policy table: a cipher (SSL 2.0 kind or SSL 3.0
// suite code) and its policy (0 not allowed, 1 allowed, 2 restricted).
struct PolicyRow {
  long cipher;
  int policy;
};

// The administration programs' export policy, in the order it is applied.
std::span<const PolicyRow> PolicyTable();

// Replaces the table SSLPLCY_Install applies (an empty span restores the
// administration programs' own). For tests of the start-up's failure paths.
void UsePolicyTable(std::span<const PolicyRow> rows);

// Applies rows in order through `set` (SSL_SetPolicy's shape): 0, or -1 at
// the first row whose call does not return 0; later rows are not applied.
int InstallPolicy(std::span<const PolicyRow> rows, int (*set)(long which, int policy));

// Undoes a successful ADMSSL_Init: empties the client session cache (its
// sessions hold certificates of the database) and the built-in token's
// objects read from the databases, then closes the default
// certificate and key databases it opened, ends the module list, removes
// the PIN callback and the custom file name, so that a later ADMSSL_Init
// starts afresh. For the end of a process and for tests; no other thread
// may use the security library meanwhile.
void ShutdownSsl();

}  // namespace ks::admsslutil

#endif  // LIB_LIBADMSSLUTIL_SSL_INIT_H
