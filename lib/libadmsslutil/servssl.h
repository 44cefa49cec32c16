// The administration server's SSL configuration: from the encryption
// attributes of its directory entry, the certificate and key databases, the
// PIN callback, the security modules, the export policy, the enabled
// ciphers, one server certificate and key per active cipher family on the
// listen socket, and the server session cache; and the security setting of
// the local adm.conf kept in step with the directory.
//
// Everything here runs once in the start-up thread, before connections are
// accepted. Every start-up failure ends the process: the message (which
// begins "Security Initialization") and a line end go to standard error and
// the status is 1. A server never serves without its key.
#ifndef LIB_LIBADMSSLUTIL_SERVSSL_H
#define LIB_LIBADMSSLUTIL_SERVSSL_H

#include <span>

#include "platform/adminutil/pset.h"
#include "platform/runtime/descriptor.h"

// Configures SSL for the listen socket `sock` (an SSL-layered descriptor, or
// null to set up everything but the per-socket certificates) of the server
// whose configuration directory is `configdir` ("<root>/vevad-izav/config").
// Returns only on success. The session cache lives in "<configdir>/sslcache",
// made mode 0700 by the SSL engine when missing.
void servssl_init(psetHandle pset, PRFileDesc* sock, const char* configdir);

// Applies a cipher string: items separated by ",", each optional white
// space, then "+" (enable) or "-" (disable), then a cipher name or "all".
// All named ciphers are first switched off. Null switches every cipher on
// except "rsa_null_md5". Returns null on success, else a new text (free())
// "invalid ciphers: format is +cipher1,-cipher2..." or "unknown cipher
// <name>"; the items before the fault stay applied.
char* _conf_setciphers(const char* ciphers);

// Switches every named cipher on (non-zero; "rsa_null_md5" then stays as it
// is) or off (zero; all of them).
void _conf_setallciphers(int on);

// Formats into at most 1023 characters, writes the text and a line end to
// standard error and ends the process with status 1.
[[noreturn]] void servssl_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same without ending the process.
void servssl_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the server's security: with a pset and a non-empty `security`, the
// directory attribute "configuration.ksServerSecurity" is added or replaced;
// then "<root>/vevad-izav/config/adm.conf" gets "security: <security>",
// "certDBFile: <root>/<certfile>" and "keyDBFile: <root>/<keyfile>" for each
// non-empty value (the existing line replaced, or one appended), every other
// line kept in order, written as a new file of mode 0600 renamed into place.
// Any failure ends the process like servssl_error ("PSET attribute creation
// failed!", "PSET attribute modification failed!", "Can not open adm.conf
// for reading", "Can not open adm.conf for writing").
void set_security(psetHandle pset, const char* sroot, const char* security, const char* certfile,
                  const char* keyfile);

namespace ks::admsslutil {

// One row of the cipher-name table: the name used in cipher strings and the
// cipher code of SSL_EnableCipher (0xFF00 + kind for SSL 2.0).
struct CipherName {
  const char* name;
  long cipher;
};

// The 18 names cipher strings may use, in table order.
std::span<const CipherName> CipherNames();

// Undoes what a returned servssl_init set up for the process: what holds
// certificates of its databases (ks::ssldap::ReleaseDatabaseHolders), the
// module list, the PIN callback and custom file name, the conversion hook,
// and the default certificate and key databases it opened (the sockets it
// configured must be closed first). For tests; no other thread may use the
// security library meanwhile.
void ShutdownServerSsl();

// The session cache directory of a configuration directory.
std::string SessionCacheDir(const char* configdir);

}  // namespace ks::admsslutil

#endif  // LIB_LIBADMSSLUTIL_SERVSSL_H
