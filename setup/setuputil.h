// Service functions of the setup library for installer programs: naming of
// administration domains and the release of the texts the library hands
// out.
//
// Every text returned is a new heap text; release it with ksSetupFree,
// which wipes it first (some of them are passwords).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Frees a text returned by the setup library; nothing for null.
void ksSetupFree(void* pointer);

// The DN of an administration domain: a copy of domain when it already is a
// DN (holds "=" or ","), else "ou=<domain>, o=KestraneRoot". Null for null.
char* formAdminDomainDN(const char* domain);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The default directory settings of a server root, each output a new text
// or null: the URL from the first line of "shared/config/dbswitch.conf"
// ("directory default <LDAP URL>", %XX escapes decoded), the administrator
// id ("admnm" of "shared/config/ldap.conf", else of "ldap.info") and the
// administration domain ("AdminDomain" of "shared/config/ds.conf", as a
// plain name). Null outputs are skipped.
void getDefaultLdapInfo(const char* serverRoot, char** url, char** adminId, char** adminDomain);

// Decodes "%XX" escapes of text in place, as the directory library reads
// the DN of an LDAP URL: a "%" not followed by two hexadecimal digits, and
// "%00", stay as written. Nothing for null.
void unescape_ldap_basedn(char* text);

// "<scheme>://<host>:<port>/o=KestraneRoot" from a URL; "" when it has no
// "//" or no host part; null for null.
char* formConfigLdapURL(const char* url);
// The URL up to and including the "/" after host and port (added when
// missing); "" without "//"; null for null.
char* stripConfigLdapURL(const char* url);

// 1 when host:port accepts the bind (anonymous for a null bind DN) and a
// base search of baseDN, each step within 10 seconds; else 0.
int IsValidLdapServer(const char* host, int port, const char* baseDN, const char* bindDN,
                      const char* bindPassword);
// 1 when "ldap://<host>:<port>/<base DN, percent-encoded>" authenticates
// *user with password (a DN, or a user id looked up as setup/ldapconn.h
// says). With replaceUser set, *user is then released (ksSetupFree: it
// must be a heap text) and replaced by a new copy of the user's DN.
int IsValidLdapUser(const char* host, int port, const char* baseDN, char** user, const char* password,
                    int replaceUser);
// 1 and the parts (new texts; port 0 when the URL names none; base DN null
// when it has none) of an LDAP URL with a host; else 0 with null outputs.
int ParseLdapUrl(const char* url, char** host, int* port, char** baseDN);

// The domain name of an administration-domain DN: the text between the
// first "=" or "," and the next; a copy of the whole text when there are
// not two such characters. Null for null.
char* stripAdminDomainDN(const char* dn);

// Opens a connection (no bind DN) and loads an LDIF file through
// insertLdifEntries (setup/registration.h) with no class-name suffix; the
// connection's failure code, else that result.
int insertPluginLdifEntries(const char* url, const char* baseDN, const char* user, const char* password,
                            const char* ldifPath);

// One key of a ".inf" file (the key=value layout). Section "General" (any
// case) is the top of the file, another name the last section of that name.
// The value, or a copy of the default (null for null) when the file,
// section or key is missing.
char* setupGetInfString(const char* section, const char* key, const char* defaultValue, const char* path);
// The value read as a decimal number, or the default when there is none.
int setupGetInfInt(const char* section, const char* key, int defaultValue, const char* path);
// Sets the key and writes the whole file back (setup/installinfo.h: a safe
// replace). A missing or empty file gets the section; in a non-empty file
// the section must exist. 1 when written; 0 when the section is missing or
// the file could not be written (the old file stays).
int setupWriteInfString(const char* section, const char* key, const char* value, const char* path);
int setupWriteInfInt(const char* section, const char* key, int value, const char* path);

#ifdef __cplusplus
}
#endif
