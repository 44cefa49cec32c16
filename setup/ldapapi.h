// The directory classes of the setup library (setup/ldapconn.h,
// setup/ldapentry.h) as plain functions over opaque pointers, for installer
// programs written without classes, and the rebind callback a connection
// installs on its handle.
//
// Every function checks its pointer arguments: a missing one gives 144 (or
// a null, zero or empty result, as listed), otherwise the class operation
// of the same meaning runs and only the code of its LdapError is returned.
#pragma once

#include "ldap/ldap.h"

#ifdef __cplusplus
class Ldap;
class LdapEntry;
extern "C" {
#else
typedef struct Ldap Ldap;
typedef struct LdapEntry LdapEntry;
#endif

// Connections.
// 144 when out or url is null (out untouched). Otherwise opens a connection
// and returns its code: on success *out receives it, on failure *out is null.
int createLdap(Ldap** out, const char* url, const char* user, const char* password,
               const char* bindDN, const char* bindPassword);
void destroyLdap(Ldap* ldap);                 // nothing for null
const char* userDN(Ldap* ldap);               // null for null
const char* ldapServerVersion(Ldap* ldap);    // "3" or "4"; null for null
// Open a connection, close it again, return the opening's code.
int verifyLdapUrl(const char* url, const char* user, const char* password);
int authLdapUser(const char* url, const char* user, const char* password, const char* bindDN,
                 const char* bindPassword);

// Entries.
LdapEntry* createLdapEntry(Ldap* ldap);       // null for null
void destroyLdapEntry(LdapEntry* entry);      // nothing for null
const char* entryDN(LdapEntry* entry);        // null for null
int entryExists(LdapEntry* entry, const char* dn);  // 0 when either is null
int retrieveLdapEntry(LdapEntry* entry, const char* dn);
int retrieveLdapEntries(LdapEntry* entry, const char* filter, int scope, const char* base);
int nextLdapEntry(LdapEntry* entry);
char** getLdapAttributeNames(LdapEntry* entry);            // null for null
void freeLdapAttributeNames(LdapEntry* entry, char** names);
char** getLdapAttributes(LdapEntry* entry, const char* name);  // null when either is null
void freeLdapAttributes(LdapEntry* entry, char** values);
void setLdapAttribute(LdapEntry* entry, const char* name, const char* value);
void addLdapAttribute(LdapEntry* entry, const char* name, const char* value);
// Adds the values of a null-terminated array, at most 500.
void addLdapAttributes(LdapEntry* entry, const char* name, char** values);
int renameLdapEntry(LdapEntry* entry, const char* dn, const char* newRDN);
int replaceLdapEntry(LdapEntry* entry, const char* dn);
int insertLdapEntry(LdapEntry* entry, const char* dn);
int updateLdapEntry(LdapEntry* entry, const char* dn);
int dropLdapEntry(Ldap* ldap, const char* dn);
int dropAllLdapEntries(Ldap* ldap, const char* dn);
void printLdapEntry(LdapEntry* entry, const char* path);  // nothing for null

// The rebind callback (arg: the Ldap). With freeit set it touches nothing;
// otherwise it hands out the connection's rebind DN and password (still
// owned by the connection) and simple authentication. The client library
// asks it only for referrals back to the session's own server, so these
// credentials never reach a server a referral names.
int ldapRebindProc(LDAP* ld, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg);

#ifdef __cplusplus
}
#endif
