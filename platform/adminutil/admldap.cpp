/*
 * Turns the lines of an adm.conf into checked connection data and hands it out as C strings or as
 * directory endpoints. admldapBuildInfo reads the file and passes it to BuildAdmldapInfo, which
 * validates ports, switches and URLs before it gives the caller an object to release with
 * destroyAdmldap. The getters copy single values, while the endpoint functions also fill in
 * default ports. Failures of the two build functions leave their reason in a per-thread text that
 * each of them clears on entry.
 */
#include "platform/adminutil/admldap.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ldap/ldap.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap_internal.h"
#include "platform/base/ascii.h"

namespace ks::adminutil {

namespace {

// One per thread, so a failure elsewhere cannot replace the reason between a failed build and the
// caller's LastAdmldapError.
thread_local std::string last_error;

// A non-secret value: blanks around it do not count, and an empty value is
// the same as no line.
std::optional<std::string> Plain(const AdmConf& conf, const char* name) {
  auto v = conf.Get(name);
  if (!v) return std::nullopt;
  std::string t = std::string(ks::base::TrimBlanks(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A secret is taken exactly as written after "name: ".
std::optional<std::string> Secret(const AdmConf& conf, const char* name) {
  auto v = conf.Get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool ParsePort(const std::string& text, int* port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow an int. "70000" passes
  // here and is refused by the range check below, and *port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool ParseSwitch(const std::string& text, bool* on) {
  static const char* const kOn[] = {"on", "true", "yes", "1"};
  static const char* const kOff[] = {"off", "false", "no", "0"};
  for (const char* w : kOn)
    if (EqualsIgnoreCase(text, w)) return *on = true, true;
  for (const char* w : kOff)
    if (EqualsIgnoreCase(text, w)) return *on = false, true;
  return false;
}

AdmldapInfo* Fail(int code, const std::string& why, int* error) {
  last_error = why;
  if (error) *error = code;
  return nullptr;
}

}  // namespace

char* CopyText(const std::string& s) {
  // malloc, not new, because callers release the copy with free(). The extra byte holds the
  // terminating NUL.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

char* CopyOrNull(const std::optional<std::string>& s) { return s ? CopyText(*s) : nullptr; }

const char* AdmldapErrorText(int code) {
  switch (code) {
    case ADMLDAP_OK: return "no error";
    case ADMLDAP_ERR_ARGUMENT: return "no configuration directory given";
    case ADMLDAP_ERR_OPEN: return "adm.conf cannot be read";
    case ADMLDAP_ERR_SYNTAX: return "adm.conf holds a malformed line";
    case ADMLDAP_ERR_VALUE: return "adm.conf holds a value that cannot be used";
    case ADMLDAP_ERR_NO_USER_DIRECTORY: return "no user directory is configured";
    default: return "unknown error";
  }
}

std::string LastAdmldapError() { return last_error; }

std::string FormatLdapUrl(const std::string& host, int port, bool secure, const std::string& dn) {
  std::string url = std::string(secure ? "ldaps://" : "ldap://") + host + ":" + std::to_string(port) + "/";
  for (char ch : dn) {
    // Without the cast, bytes above 0x7f would be negative where char is signed, fall under the
    // 0x20 test and be escaped. As it is, UTF-8 text passes through unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '?' || c < 0x20 || c == 0x7f) {
      // The high four bits come first, then the low four: '%' is 0x25 and becomes "%25", so the DN
      // "o=%41" is written "o=%2541" and does not read back as "o=A".
      url += '%';
      url += ks::base::HexDigitUpper(c >> 4);
      url += ks::base::HexDigitUpper(c);
    } else {
      url += ch;
    }
  }
  return url;
}

int LdapPortOrDefault(int port, bool secure) {
  // Both 0 and the -1 that marks an unset port in AdmldapInfo fall through to the default.
  if (port > 0 && port <= 65535) return port;
  return secure ? 636 : 389;
}

std::optional<DirectoryEndpoint> DirectoryEndpointFromUrl(const std::string& url, bool* port_given) {
  if (port_given) *port_given = false;
  // Only the plain form: adm.conf never holds "<URL:...>".
  std::string_view text(url);
  // substr shortens itself to the text, so a URL of fewer than 7 characters just fails both
  // comparisons.
  if (!ks::base::EqualsIgnoreCaseAscii(text.substr(0, 7), "ldap://") &&
      !ks::base::EqualsIgnoreCaseAscii(text.substr(0, 8), "ldaps://"))
    return std::nullopt;
  LDAPURLDesc* raw = nullptr;
  int rc = ldap_url_parse(url.c_str(), &raw);
  if (rc == 2) {
    // No DN part at all ("ldap://host:389"): the same as an empty one.
    rc = ldap_url_parse((url + "/").c_str(), &raw);
  }
  if (rc != 0 || !raw) return std::nullopt;
  // Owns the parsed URL from here on, so each return below releases it with the library's own
  // function.
  std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> lud(raw, ldap_free_urldesc);
  if (!lud->lud_host || !*lud->lud_host) return std::nullopt;
  DirectoryEndpoint e;
  e.host = lud->lud_host;
  e.secure = (lud->lud_options & LDAP_URL_OPT_SECURE) != 0;
  e.port = LdapPortOrDefault(lud->lud_port, e.secure);
  if (port_given) *port_given = lud->lud_port > 0;
  if (lud->lud_dn) e.base_dn = lud->lud_dn;
  return e;
}

std::string FormatLdapUrl(const DirectoryEndpoint& endpoint) {
  return FormatLdapUrl(endpoint.host, endpoint.port, endpoint.secure, endpoint.base_dn);
}

std::optional<DirectoryEndpoint> ConfigDirectoryEndpoint(const AdmldapInfo* info) {
  if (!info || !info->host || info->host->empty()) return std::nullopt;
  DirectoryEndpoint e;
  e.host = *info->host;
  e.secure = info->secure;
  e.port = LdapPortOrDefault(info->port, info->secure);
  e.base_dn = info->base_dn.value_or("");
  return e;
}

std::optional<DirectoryEndpoint> UserDirectoryEndpoint(const AdmldapInfo* info) {
  if (!info) return std::nullopt;
  // A configured URL decides alone, with no fallback to the configuration directory if it does not
  // parse. BuildAdmldapInfo has already refused such a URL.
  if (info->user_directory) return DirectoryEndpointFromUrl(*info->user_directory);
  return ConfigDirectoryEndpoint(info);
}

}  // namespace ks::adminutil

using ks::adminutil::CopyOrNull;
using ks::adminutil::CopyText;

AdmldapInfo::~AdmldapInfo() {
  // The session is unbound only when both the handle and its release function are set; the object
  // owns it.
  if (ld && release_ld) release_ld(ld);
  for (auto* s : {&sie_password, &user_bind_password})
    if (*s) ks::adminutil::Wipe(**s);
}

AdmldapInfo* admldapBuildInfo(const char* configdir, int* error) {
  using namespace ks::adminutil;
  if (error) *error = ADMLDAP_OK;
  last_error.clear();
  if (!configdir || !*configdir)
    return Fail(ADMLDAP_ERR_ARGUMENT, "no configuration directory given", error);
  std::string path = std::string(configdir) + "/adm.conf";
  AdmConf conf;
  std::string why;
  if (!conf.ReadFile(path, &why)) {
    bool syntax = why.find(": line ") != std::string::npos;
    return Fail(syntax ? ADMLDAP_ERR_SYNTAX : ADMLDAP_ERR_OPEN, why, error);
  }
  return BuildAdmldapInfo(conf, configdir, error);
}

AdmldapInfo* ks::adminutil::BuildAdmldapInfo(const AdmConf& conf, const std::string& configdir, int* error) {
  using namespace ks::adminutil;
  if (error) *error = ADMLDAP_OK;
  last_error.clear();
  std::string path = configdir + "/adm.conf";
  auto bad = [&](const std::string& what) {
    return Fail(ADMLDAP_ERR_VALUE, path + ": " + what, error);
  };

  // Held by a unique_ptr until the end, so an early return through bad() destroys the half-filled
  // object and wipes any password in it.
  auto info = std::make_unique<AdmldapInfo>();
  info->configdir = configdir;
  if (auto url = Plain(conf, "ldapurl")) {
    bool port_given = false;
    auto endpoint = DirectoryEndpointFromUrl(*url, &port_given);
    if (!endpoint) return bad("ldapurl is not an ldap:// or ldaps:// URL naming a host");
    info->host = endpoint->host;
    // A port the URL leaves out follows its scheme: 636 for "ldaps://".
    info->port = port_given ? endpoint->port : -1;
    // An empty DN counts as not given, so admldapGetBaseDN answers null and not "".
    if (!endpoint->base_dn.empty()) info->base_dn = endpoint->base_dn;
    info->secure = endpoint->secure;
  }
  if (auto host = Plain(conf, "ldapHost")) info->host = *host;
  if (auto port = Plain(conf, "ldapPort")) {
    if (!ParsePort(*port, &info->port)) return bad("ldapPort must be a number from 1 to 65535");
  }
  if (auto base = Plain(conf, "baseDN")) info->base_dn = *base;
  // "security" is the administration server's HTTPS switch, kept in step
  // with its configuration entry; it says nothing about how the directory
  // is reached. A malformed value is still a malformed file.
  if (auto security = Plain(conf, "security")) {
    bool on;
    if (!ParseSwitch(*security, &on)) return bad("security must be on or off");
  }
  info->sie_dn = Plain(conf, "sie");
  info->sie_password = Secret(conf, "siepid");
  info->isie_dn = Plain(conf, "isie");
  info->user_directory = Plain(conf, "userDirectory");
  // Checked now, though the text is kept as written, so that a bad URL fails the build and not a
  // later lookup.
  if (info->user_directory && !DirectoryEndpointFromUrl(*info->user_directory))
    return bad("userDirectory is not an ldap:// or ldaps:// URL naming a host");
  info->user_bind_dn = Plain(conf, "userDirectoryBindDN");
  info->user_bind_password = Secret(conf, "userDirectoryBindPassword");
  info->cert_db = Plain(conf, "certDBFile");
  info->key_db = Plain(conf, "keyDBFile");
  return info.release();
}

void destroyAdmldap(AdmldapInfo* info) { delete info; }

char* admldapGetHost(AdmldapInfo* info) { return info ? CopyOrNull(info->host) : nullptr; }
int admldapGetPort(AdmldapInfo* info) { return info ? info->port : -1; }
int admldapGetSecurity(AdmldapInfo* info) { return info && info->secure ? 1 : 0; }
char* admldapGetBaseDN(AdmldapInfo* info) { return info ? CopyOrNull(info->base_dn) : nullptr; }
char* admldapGetSIEDN(AdmldapInfo* info) { return info ? CopyOrNull(info->sie_dn) : nullptr; }
char* admldapGetSIEPWD(AdmldapInfo* info) { return info ? CopyOrNull(info->sie_password) : nullptr; }
char* admldapGetISIEDN(AdmldapInfo* info) { return info ? CopyOrNull(info->isie_dn) : nullptr; }
char* admldapGetCertDBFile(AdmldapInfo* info) { return info ? CopyOrNull(info->cert_db) : nullptr; }
char* admldapGetKeyDBFile(AdmldapInfo* info) { return info ? CopyOrNull(info->key_db) : nullptr; }

int admldapGetLocalUserDirectory(AdmldapInfo* info, char** url, char** binddn, char** bindpw,
                                 char** basedn, int* error) {
  // Cleared before anything can fail, so the caller may free every requested output whatever code
  // comes back. Outputs passed as null are skipped.
  for (char** out : {url, binddn, bindpw, basedn})
    if (out) *out = nullptr;
  // Also reports success at the end: it stores the code and returns it, whichever it is.
  auto fail = [&](int code) {
    if (error) *error = code;
    return code;
  };
  if (!info) return fail(ADMLDAP_ERR_ARGUMENT);
  auto endpoint = ks::adminutil::UserDirectoryEndpoint(info);
  if (!endpoint) return fail(ADMLDAP_ERR_NO_USER_DIRECTORY);
  if (url) *url = CopyText(info->user_directory ? *info->user_directory : ks::adminutil::FormatLdapUrl(*endpoint));
  if (binddn) *binddn = CopyOrNull(info->user_bind_dn);
  if (bindpw) *bindpw = CopyOrNull(info->user_bind_password);
  if (basedn && !endpoint->base_dn.empty()) *basedn = CopyText(endpoint->base_dn);
  return fail(ADMLDAP_OK);
}
