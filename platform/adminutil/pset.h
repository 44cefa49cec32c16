// Property sets: the attributes of a directory entry and of the entries
// below it, with a local cache file that serves them when the directory
// cannot be reached.
//
// Names. A plain name "attr" is attribute attr of the set's entry; a dotted
// name "a.b.attr" is attribute attr of the entry "cn=b, cn=a, <entry DN>".
// Names are compared without regard to case.
//
// Reading. A set made with a bound session reads its entry's subtree from
// the directory (when it is made if it has a cache file, else on the first
// read) and writes the cache file from it; a set without a usable session
// reads the cache file instead.
//
// Cache file: one "dotted.name: value" line per value (a value that is not
// plain printable text is written "dotted.name:: <base64>"), mode 0600.
// Attributes whose name holds "password", "passwd" or ends in "pwd" are never
// written to it.
//
// Writing goes to the directory first and then to the memory of the set and
// its cache file; without a directory connection a write is refused
// (PSET_NO_DIRECTORY), so nothing changes only locally.
//
// Texts returned are new copies (malloc) the caller frees with free(); lists
// are freed with ks::adminutil::FreeStringList.
#ifndef PLATFORM_ADMINUTIL_PSET_H
#define PLATFORM_ADMINUTIL_PSET_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "ldap/ldap.h"
#include "platform/adminutil/admldap.h"
#include "platform/adminutil/util.h"

struct PsetRecord;
typedef PsetRecord* psetHandle;

// Error codes.
inline constexpr int PSET_OP_OK = 0;
inline constexpr int PSET_SYSTEM_ERR = 1;           // out of memory or an unexpected failure
inline constexpr int PSET_LOCAL_OPEN_FAIL = 2;      // no directory and the cache file cannot be read
inline constexpr int PSET_DIRECTORY_ERR = 3;        // the directory refused the operation
inline constexpr int PSET_ILLEGAL_ARGUMENT = 4;     // a missing or malformed argument
inline constexpr int PSET_ATTR_NOT_FOUND = 5;       // the entry has no such attribute
inline constexpr int PSET_NO_DIRECTORY = 6;         // a change needs the directory, which is not connected
inline constexpr int PSET_ATTR_EXISTS = 7;          // the attribute or value is there already
inline constexpr int PSET_ACCESS_FAIL = 8;          // credentials refused or not enough rights
inline constexpr int PSET_SERVER_DOWN = 9;          // the directory cannot be reached
inline constexpr int PSET_ENTRY_NOT_EXIST = 10;     // no such entry (or a malformed DN)
inline constexpr int PSET_SSL_NOT_AVAILABLE = 11;   // LDAP over SSL is not available

// A set over entry dn. ld (may be null) is taken over: psetDelete unbinds
// it. usable says whether ld is bound and may be used. cachefile (may be
// null) is the local cache. Null with *error set on failure:
// PSET_ENTRY_NOT_EXIST, PSET_ACCESS_FAIL, PSET_ILLEGAL_ARGUMENT, or
// PSET_LOCAL_OPEN_FAIL when neither the directory nor the cache serves.
psetHandle psetFullCreate(LDAP* ld, const char* dn, const char* cachefile, int usable, int* error);

// The identity used on connections opened to follow referrals.
int psetSetLDAPReferalInfo(psetHandle set, const char* binddn, const char* bindpw);

char* psetGetAttrSingleValue(psetHandle set, const char* name, int* error);
// The full dotted names of the entries right below the entry that name
// ("" or null: the set's entry) stands for: name as given, ".", the child's
// RDN value ("configuration.Encryption" gives "configuration.Encryption.RSA";
// null gives "configuration"). A null-terminated list of malloc'd texts.
char** psetGetChildren(psetHandle set, const char* name, int* error);
// 1 when the attribute is absent, 0 when present.
int psetCheckAttribute(psetHandle set, const char* name);

int psetSetSingleValueAttr(psetHandle set, const char* name, const char* value);
int psetAddSingleValueAttribute(psetHandle set, const char* name, const char* value);
// Replaces each attribute of the list (up to its first empty slot) with its
// values; one directory change per entry.
int psetSetAttrList(psetHandle set, AttributeList list);
int psetAddAttribute(psetHandle set, const char* name, char** values);

// The text of an error code; the second argument is not used.
const char* psetErrorString(int code, const char* lang);

void psetDelete(psetHandle set);

// DNs of the server-instance entries (object class kestraneServer) in the
// subtree below parent, in directory order; null on failure.
char** retrieveSIEs(psetHandle set, const char* parent);
// One record per installed-server entry (object class ksApplication) right
// below parent: its server id (its ksServerID, else its cn) and its DN
// followed by the DNs of the server instances below it. Freed with
// deleteAttributeList; null on failure.
AttributeList retrieveISIEs(psetHandle set, const char* parent);

// The connection data keeps a bound session, which destroyAdmldap unbinds.
void admldapSetLDAPHndl(AdmldapInfo* info, LDAP* ld);
LDAP* admldapGetLDAPHndl(AdmldapInfo* info);

// Property sets and server lists as the server makes them at start-up, over
// LDAP, or over LDAP with SSL when the connection data asks for it (which
// needs the secure opener below).
psetHandle psetRealCreateSSL(const char* host, int port, int secure, const char* dn,
                             const char* binddn, const char* bindpw, const char* cachefile,
                             int* error);
psetHandle psetCreateSSL(const char* serverid, const char* configdir, const char* binddn,
                         const char* bindpw, int* error);
char** getServerDNListSSL(AdmldapInfo* info);
AttributeList getInstalledServerDNListSSL(AdmldapInfo* info);

namespace ks::adminutil {

// The function that opens an LDAP session over SSL (host, port) -> session
// or null. The SSL layer installs it at start-up; until then a secure
// connection is refused with PSET_SSL_NOT_AVAILABLE and never made in the
// clear.
using SecureLdapOpener = LDAP* (*)(const char* host, int port);
void SetSecureLdapOpener(SecureLdapOpener opener);
// The installed opener, or null.
SecureLdapOpener GetSecureLdapOpener();

// How long a directory operation of a property set may take (default 30 s).
void SetPsetTimeout(int seconds);

// The error code of an LDAP result code.
int PsetErrorFromLdap(int ldap_result);

// Splits a DN into its RDNs (escapes and quotes respected, blanks around
// them dropped); false for a malformed DN.
bool SplitDn(const std::string& dn, std::vector<std::string>* rdns);
// The value of an RDN ("cn=a\,b" -> "a,b").
std::string RdnValue(const std::string& rdn);

// The local cache file that psetCreateSSL gives the property set of a
// configuration directory.
std::string LocalCacheFile(const std::string& configdir);

// Hands the cache file at path to the account (uid, gid), so that a server
// that has left the superuser's rights can still read it when the directory
// is down (the cache never holds a password). The file keeps mode 0600; a
// symbolic link or anything but a regular file is left alone. True when the
// file belongs to the account afterwards or does not exist.
bool GiveCacheFile(const std::string& path, uid_t uid, gid_t gid);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_PSET_H
