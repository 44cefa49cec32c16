// Removal of a server instance from the configuration directory, and the
// user directories that administration domains, administration groups and
// server instances authenticate against.
//
// The configuration tree (see setup/setupdefs.h for its names):
//   o=KestraneRoot
//     ou=<domain>                         administration domain
//       ou=Global Preferences
//         cn=UserDirectory                the domain's user directory
//       cn=<host>                         host
//         cn=Server Group                 administration group (ksConfigRoot)
//           cn=<product>                  installed product (ISIE)
//             cn=<instance>               server instance (SIE)
//               cn=configuration
//
// A user-directory information entry (object class ksDirectoryInfo) holds
// "ksDirectoryURL" and optionally "ksBindDN" and "ksBindPassword"; other
// entries point at one through "ksDirectoryInfoRef".
//
// Domain arguments are a DN (a text holding "=" or ",") or a plain domain
// name, which stands for "ou=<name>, o=KestraneRoot".
//
// Results are 0, an LDAP result code or one of the library's own codes
// (setup/ldapconn.h). Texts handed out are new heap texts for ksSetupFree
// (setup/setuputil.h); outputs stay null unless the look-up succeeds.
#pragma once

#ifdef __cplusplus
class Ldap;
class LdapEntry;
extern "C" {
#else
typedef struct Ldap Ldap;
typedef struct LdapEntry LdapEntry;
#endif

// The pause between two checks of the waiting routines, in seconds. The
// default sleeps; tests install a recorder. Returns the previous function;
// null puts the default back.
typedef void (*ksSetupSleepFn)(unsigned seconds);
ksSetupSleepFn ksSetupSetSleep(ksSetupSleepFn fn);
// Calls the installed pause.
void ksSetupSleep(unsigned seconds);

// Removes a server instance: 150 when the entry does not exist, 154 when it
// is not a server instance (no object class kestraneServer; nothing is
// deleted then), else the entry goes with everything below it (a failed
// delete is returned). The product entry is the DN after the first RDN (159
// when there is none); with alsoISIE set it is removed with removeISIE.
// 144 for a null argument.
int removeSIE(Ldap* ldap, const char* sieDN, int alsoISIE);

// Removes an installed product with everything below it, then each
// ancestor in turn while it is left without children, stopping below
// "o=KestraneRoot". After each delete it waits for the entry to disappear
// (waitForEntryRemoval). The first failed delete ends the walk and is
// returned; a failure to read the product entry is returned too.
int removeISIE(Ldap* ldap, const char* isieDN);

// Checks up to 5 times, 5 seconds apart, whether the entry is gone: 1 as
// soon as it is (also for a null DN), 0 when the fifth check still finds it.
int waitForEntryRemoval(Ldap* ldap, const char* dn);

// Creates the domain's "cn=UserDirectory" entry below its Global
// Preferences unless it exists (an existing entry is left as it is). The
// bind DN and password are stored only when a bind DN is given. 0, 144 for
// a null connection, domain or URL, else the insert's code.
int addGlobalUserDirectory(Ldap* ldap, const char* domain, const char* url, const char* bindDN,
                           const char* bindPassword);

// The URL, bind DN and bind password of a domain's user directory. 144 for
// a null connection, domain or url; the read's code otherwise (153 when the
// domain has none). bindDN and bindPassword may be null when not wanted.
int getGlobalUserDirectory(Ldap* ldap, const char* domain, char** url, char** bindDN, char** bindPassword);

// The same for a server instance, resolved from its "cn=configuration"
// entry (resolveDirectoryInfo). 0 with a null URL when the chain of
// references was too long.
int getUserDirectory(Ldap* ldap, const char* sieDN, char** url, char** bindDN, char** bindPassword);

// The same for the administration group of a server root on a host: the
// group is searched below "cn=<host>" and the domain DN, and its
// "ksDirectoryInfoRef" followed.
int getLocalUserDirectory(Ldap* ldap, const char* domain, const char* host, const char* serverRoot,
                          char** url, char** bindDN, char** bindPassword);

// Follows "ksDirectoryInfoRef" from dn, reading at most 3 entries into
// entry (a failed read is tried once more on the same DN while tries are
// left). 0 when an entry with "ksDirectoryURL" was reached (entry holds
// it); 153 when an entry has neither; after the third read its code, so 0
// with an entry without URL when the URL lies further on. 144 for null.
int resolveDirectoryInfo(LdapEntry* entry, const char* dn);

#ifdef __cplusplus
}
#endif
