// LdapError and Ldap: the setup library's connection to a configuration or
// user directory and the error value every directory operation of the
// library returns.
//
// Codes: 0 is success; LDAP result codes pass through; the library's own
// codes are below (kLdapErr*). Only the opening and authentication of a
// connection map LDAP results onto 146, 147, 150 and 151 (mapLdapError);
// entry operations (setup/ldapentry.h) return LDAP results as they are,
// except that a search of a missing base entry gives 153.
//
// The connection speaks the client library's default protocol (LDAP v2).
// Passwords are held in KSStrings, whose buffers are zeroed when released;
// nothing here prints or logs them.
//
// Not thread-safe: a connection belongs to one thread at a time.
#pragma once

#include <ostream>

#include "ldap/ldap.h"
#include "setup/ksstring.h"
#include "setup/setupdefs.h"

// The library's own codes.
enum {
  kLdapErrMissingArgument = 144,  // a required argument is null
  kLdapErrBadUrl = 145,           // not an LDAP URL, unparsable, or no port
  kLdapErrAuthRefused = 146,      // LDAP 8, 48, 49 or 50 while authenticating; empty password
  kLdapErrAuthNoObject = 147,     // LDAP 32 while authenticating
  kLdapErrNoAttributes = 148,     // an entry to write has no attributes
  kLdapErrNoConfigRoot = 149,     // "o=KestraneRoot" does not exist
  kLdapErrReferral = 150,         // LDAP 9 while authenticating
  kLdapErrClient = 151,           // LDAP 80-95, or no handle could be made
  kLdapErrNotFound = 153,         // nothing found / no further entry / unknown user id
  kLdapErrNotServerInstance = 154,
  kLdapErrNoAdminDomain = 155,
  kLdapErrNoParent = 159,         // a DN with no comma
};

class LdapError {
 public:
  LdapError();  // code 0, empty message
  // message = ldap_err2string(code) + "." + detail (a null detail counts as
  // empty). Own codes read "Unknown error." through ldap_err2string.
  LdapError(int code, const char* detail);
  LdapError(const LdapError& other) = default;
  LdapError& operator=(const LdapError& other) = default;
  // code, and message = ldap_err2string(code) without a full stop.
  LdapError& operator=(int code);

  int code() const { return code_; }
  const KSString& message() const { return message_; }
  operator int() const { return code_; }

  // Nothing for code 0; otherwise three lines: a rule, the code in decimal
  // and the message.
  void print(std::ostream& out) const;

 private:
  int code_ = 0;      // 0, an LDAP result code or an own code
  KSString message_;  // the message text
};

// Root entry of the configuration tree: a user id that is not found below
// it is looked up in the administration domains' user directories.
inline constexpr const char* kConfigRootDN = DEFAULT_ROOT_DN;

class Ldap {
 public:
  // Opens the connection (verifyUrl), reads the server generation from the
  // root DSE and, when both user and password are given (non-null, user
  // non-empty), authenticates. The outcome is left in error; on failure the
  // connection is closed. bindDN/bindPassword serve the look-up of a user id.
  Ldap(LdapError& error, const char* url, const char* user, const char* password,
       const char* bindDN = nullptr, const char* bindPassword = nullptr);
  ~Ldap();  // frees the URL description and unbinds
  Ldap(const Ldap&) = delete;
  Ldap& operator=(const Ldap&) = delete;

  // Checks the URL (145 for a non-LDAP URL or one without a port), creates
  // the handle (151) and binds anonymously. On failure the connection is
  // closed. Result mapped by mapLdapError.
  LdapError verifyUrl(const char* url);
  // Authenticates a DN (a text holding "=" or ",") or a user id looked up
  // below the URL's base DN. A user id found nowhere below a base DN of
  // "o=KestraneRoot" is tried in each administration domain's user
  // directory (setup/removal.h) through a second connection opened with
  // that directory's URL, bind DN and password; the first that
  // authenticates gives the user DN, and this connection keeps the
  // identity it is bound as. The second connection does not look into user
  // directories itself, so a user directory that names this tree again
  // cannot recurse. An empty (non-null) password is refused with
  // 146 without a bind: a DN with an empty password would be an
  // unauthenticated bind that some servers take as success. On failure the
  // connection is closed.
  LdapError authenticate(const char* user, const char* password);
  // LDAP 8, 48, 49, 50 -> 146; 32 -> 147; 9 -> 150; 80-95 -> 151; others
  // unchanged; empty detail.
  static LdapError mapLdapError(int code);

  // From the URL; with no URL: null, 389, null.
  const char* host() const;
  int port() const;
  const char* baseSuffix() const;
  // Texts, null when empty.
  const char* userDN() const { return userDN_.data(); }
  const char* userPassword() const { return userPassword_.data(); }
  const char* version() const { return version_.data(); }
  const char* rebindDN() const { return rebindDN_.data(); }
  const char* rebindPwd() const { return rebindPassword_.data(); }

  // The client library's handle; null when not connected.
  LDAP* handle() const { return ld_; }

 private:
  // A connection that does not look into user directories (the second
  // connection of the look-up).
  Ldap(LdapError& error, const char* url, const char* user, const char* password, const char* bindDN,
       const char* bindPassword, bool followUserDirectories);
  void close();  // unbinds and frees the URL: the connection is unusable
  // The look-up of a user id in the administration domains' user
  // directories; an LDAP result or own code.
  int authenticateInUserDirectories(const char* user, const char* password);

  KSString userDN_;          // authenticated user's DN; empty until then
  KSString userPassword_;    // that user's password
  KSString bindDN_;          // identity for looking up a user id
  KSString bindPassword_;    // its password
  KSString rebindDN_;        // identity handed to referrals back to this server
  KSString rebindPassword_;  // its password
  KSString version_;         // "4" or "3"
  LDAP* ld_ = nullptr;       // owned; null when not connected
  LDAPURLDesc* url_ = nullptr;  // owned; null when not connected
  bool followUserDirectories_ = true;  // false for the look-up's second connection
};
