// Connection data of a server's configuration directory, read from the file
// "adm.conf" of the server's configuration directory (names and meanings in
// platform/adminutil/README.md).
//
// Every text getter returns a new copy (malloc) that stays valid after
// destroyAdmldap; the caller releases it with free(), and zero-fills
// password copies first. A getter answers null when the file does not give
// the value.
#ifndef PLATFORM_ADMINUTIL_ADMLDAP_H
#define PLATFORM_ADMINUTIL_ADMLDAP_H

#include <optional>
#include <string>

struct AdmldapInfo;  // opaque

// Error codes of admldapBuildInfo and admldapGetLocalUserDirectory.
inline constexpr int ADMLDAP_OK = 0;
inline constexpr int ADMLDAP_ERR_ARGUMENT = 1;          // no configuration directory given
inline constexpr int ADMLDAP_ERR_OPEN = 2;              // adm.conf cannot be opened or read
inline constexpr int ADMLDAP_ERR_SYNTAX = 3;            // a malformed line
inline constexpr int ADMLDAP_ERR_VALUE = 4;             // a value that cannot be used (port, switch, URL)
inline constexpr int ADMLDAP_ERR_NO_USER_DIRECTORY = 5; // no user directory known

// Reads "<configdir>/adm.conf". Null with *error set on failure; the reason
// in words is ks::adminutil::LastAdmldapError().
AdmldapInfo* admldapBuildInfo(const char* configdir, int* error);
void destroyAdmldap(AdmldapInfo* info);

char* admldapGetHost(AdmldapInfo* info);
int admldapGetPort(AdmldapInfo* info);      // -1 when unset (see ks::adminutil::LdapPortOrDefault)
int admldapGetSecurity(AdmldapInfo* info);  // non-zero: the directory is reached over SSL
char* admldapGetBaseDN(AdmldapInfo* info);
char* admldapGetSIEDN(AdmldapInfo* info);   // the server's own instance entry
char* admldapGetSIEPWD(AdmldapInfo* info);  // its password
char* admldapGetISIEDN(AdmldapInfo* info);  // the installed-server (product) entry
char* admldapGetCertDBFile(AdmldapInfo* info);
char* admldapGetKeyDBFile(AdmldapInfo* info);

// The user directory: *url becomes "ldap://host:port/base" (or "ldaps://"),
// *binddn and *bindpw the identity to bind with (null when none is
// configured), *basedn the base DN of the URL (null when it has none); all
// new copies. Without a "userDirectory" line the configuration directory is
// the user directory. Returns the error code, also stored in *error:
// ADMLDAP_OK, or ADMLDAP_ERR_NO_USER_DIRECTORY with every output null.
int admldapGetLocalUserDirectory(AdmldapInfo* info, char** url, char** binddn, char** bindpw,
                                 char** basedn, int* error);

namespace ks::adminutil {

// The directory's port: the one given (1-65535), else the default, 636 for
// LDAP over SSL and 389 in the clear. The one rule for a port that adm.conf
// or a directory URL leaves out.
int LdapPortOrDefault(int port, bool secure);

// "ldap://host:port/dn" (or "ldaps://"), the DN escaped so that an LDAP URL
// parser reads back exactly that DN: '%', '?' (which ends the DN part) and
// control characters become %XX. The one place a directory URL is made.
std::string FormatLdapUrl(const std::string& host, int port, bool secure, const std::string& dn);

class AdmConf;

// admldapBuildInfo for adm.conf already read (the administration server
// keeps the file as read at start-up): the connection data of conf, which
// was read from <configdir>/adm.conf.
AdmldapInfo* BuildAdmldapInfo(const AdmConf& conf, const std::string& configdir, int* error);

// Text of an admldap error code.
const char* AdmldapErrorText(int code);

// The reason for the calling thread's last admldapBuildInfo failure, naming
// the file and the line ("" after a success).
std::string LastAdmldapError();

// A directory server as the administration programs reach it.
struct DirectoryEndpoint {
  std::string host;     // never empty
  int port = 389;       // resolved, 1-65535 (LdapPortOrDefault when the URL gives none)
  std::string base_dn;  // the DN part of the URL, decoded; may be empty
  bool secure = false;  // reached through the secure layer ("ldaps://")
};

// The endpoint an "ldap://host[:port][/dn]" or "ldaps://..." URL names,
// read by the LDAP library's own URL parser (ldap_url_parse), which refuses
// a bad port or escape. Null for anything else, and for a URL without a
// host. *port_given, when asked, tells whether the URL named the port.
std::optional<DirectoryEndpoint> DirectoryEndpointFromUrl(const std::string& url, bool* port_given = nullptr);

// The URL of an endpoint (FormatLdapUrl).
std::string FormatLdapUrl(const DirectoryEndpoint& endpoint);

// The configuration directory adm.conf names (host, port or its default,
// base DN, security as admldapGetSecurity answers it); null without a host.
std::optional<DirectoryEndpoint> ConfigDirectoryEndpoint(const AdmldapInfo* info);

// The user directory: the "userDirectory" URL, else the configuration
// directory; null when neither is known.
std::optional<DirectoryEndpoint> UserDirectoryEndpoint(const AdmldapInfo* info);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_ADMLDAP_H
