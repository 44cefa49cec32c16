// Registration of servers in the configuration directory: the helpers the
// installer routines and the removal routines (setup/removal.h) share.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The search filter of the administration group that holds a server root:
// "(&(objectclass=ksAdminGroup)(ksConfigRoot=<server root>))", the server
// root escaped as a filter value (RFC 4515) so that "(", ")", "*" and "\"
// in a path match themselves. A new text (ksSetupFree); null for null.
char* configRootGroupFilter(const char* serverRoot);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
class Ldap;
class LdapEntry;
extern "C" {
#else
typedef struct Ldap Ldap;
typedef struct LdapEntry LdapEntry;
#endif

// Registers a server instance below the configuration root (see
// setup/removal.h for the tree): the domain's Global Preferences, the
// host, the administration group of serverRoot on that host, the product
// (ISIE) and the instance (SIE), each with its access instructions and
// group members. sie and isie are working copies the caller filled; sie is
// written through its own connection, everything else through isie's.
// Registration adds its own ACIs and members (add-value modifications, so
// installers running at once keep each other's) and never removes an
// administrator's. 0, 144 (null argument), 148 (an entry without
// attributes, or an ISIE without object classes, name or
// "ksProductVersion"), 149 (no configuration root), 154 (sie is not a
// server instance), 155 (no domain, or its Global Preferences cannot be
// written), or the LDAP code of a failed write. Nothing is rolled back.
int createSIE(LdapEntry* sie, LdapEntry* isie, const char* host, const char* serverRoot, const char* domain);

// Refreshes the version attributes of an installed product from a new
// working copy and writes it: 0, 144, 148, 155 or a read's or the write's
// code.
int updateISIEVersionInfo(Ldap* ldap, LdapEntry* newIsie, const char* product, const char* host,
                          const char* serverRoot, const char* domain);

// Adds the configuration ACI for groupDN to the entry's working copy; 0, or
// 144 for a null argument or an entry without connection.
int createACIForConfigEntry(LdapEntry* entry, const char* groupDN);

// Creates the domain's "ou=Global Preferences" with its ACI and
// description, or adds the ACI to an existing one (removing the old
// anyone-reads-everything rule registration once wrote) and sets the
// description. 0 or the failing write's code.
int createGlobalPreferences(Ldap* ldap, const char* domain);

// Writes the entries of an LDIF file below baseDN (an entry's "dn" is
// joined to the base; one without "dn" is written at the base). Values of
// "ksClassname" get "@<suffix>" when a suffix is given. An existing entry
// is updated, a new one inserted. The code of the last write (earlier
// failures do not stop the loop); 144 without connection or readable file.
int insertLdifEntries(Ldap* ldap, const char* baseDN, const char* ldifPath, const char* classSuffix);

// 0 when the administration domain's entry exists; 149 without
// configuration root, 144 for a null domain, else the read's code.
int checkAdminDomain(Ldap* ldap, const char* domain);

// Checks that the domain (or, for null, the server container found below
// the root) exists (149, 155), that it is writable (isSubTreeWritable) and
// creates its Global Preferences.
int setupInstallFramework(Ldap* ldap, const char* domain);

// 0 when an entry can be created below dn: a probe "cn=Delete Me" is
// inserted and deleted again (a probe left from an earlier run is deleted
// and the insert tried once more); else the insert's code (50 when the
// access rules refuse).
int isSubTreeWritable(Ldap* ldap, const char* dn);

// The name of the first administration domain below the configuration
// root, a new text; null when none or the connection fails.
char* guessAdminDomainName(const char* url, const char* user, const char* password);

// Waits (5 checks, 5 seconds apart, through ksSetupSleep) until dn exists
// and, when attribute and value are given, holds that value (case
// ignored). 1 when it did (at once for a null connection or DN), else 0.
int waitForEntry(Ldap* ldap, const char* dn, const char* attribute, const char* value);

#ifdef __cplusplus
}
#endif
