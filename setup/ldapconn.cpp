/*
 * Opens, authenticates and closes one LDAP connection and turns result codes into LdapError
 * values. The constructor runs verifyUrl() for the handle and URL, reads the root DSE, then calls
 * authenticate() when credentials are given. A user id takes the longer path: bind for the
 * look-up, search for the uid, try the password on each match or, when nothing matches below the
 * configuration root, turn to the administration domains' user directories. ld_ and url_ are set
 * together and cleared together by close(), which authenticate() also calls when a bind or look-up
 * fails.
 */
#include "setup/ldapconn.h"

#include <cstring>
#include <string>
#include <vector>

#include "setup/internal.h"
#include "setup/ldapapi.h"
#include "setup/ldapentry.h"
#include "setup/removal.h"
#include "setup/setuputil.h"

// ---------------------------------------------------------------------------
// LdapError

LdapError::LdapError() = default;

LdapError::LdapError(int code, const char* detail) : code_(code) {
  std::string text = ldap_err2string(code);
  text += '.';
  if (detail != nullptr) text += detail;
  message_ = text.c_str();
}

// Replaces the message along with the code, so no text of an earlier error survives.
LdapError& LdapError::operator=(int code) {
  code_ = code;
  message_ = ldap_err2string(code);
  return *this;
}

void LdapError::print(std::ostream& out) const {
  if (code_ == 0) return;
  out << "-------- Ldap Error Information --------\n"
      << " Error Code:       " << code_ << "\n"
      << " Error Message:    " << (message_.data() ? message_.data() : "") << "\n";
}

// ---------------------------------------------------------------------------
// Ldap

Ldap::Ldap(LdapError& error, const char* url, const char* user, const char* password,
           const char* bindDN, const char* bindPassword)
    : Ldap(error, url, user, password, bindDN, bindPassword, true) {}

// The bind identity starts out as the rebind identity too, so the callback offers it during the
// look-up of a user id, until authenticate() puts a candidate's DN in its place.
Ldap::Ldap(LdapError& error, const char* url, const char* user, const char* password, const char* bindDN,
           const char* bindPassword, bool followUserDirectories)
    : bindDN_(bindDN),
      bindPassword_(bindPassword),
      rebindDN_(bindDN),
      rebindPassword_(bindPassword),
      followUserDirectories_(followUserDirectories) {
  error = verifyUrl(url);
  if (error.code() != 0) return;
  // The server generation: a "kestranemdsuffix" in the root DSE marks the
  // newer configuration layout. A root DSE that cannot be read is no error.
  {
    // The block ends this entry's life before authenticate() runs, which may close the handle.
    LdapEntry root(this);
    version_ = (root.retrieve("(objectclass=*)", LDAP_SCOPE_BASE, "").code() == 0 &&
                root.attributes().numListItems("kestranemdsuffix") > 0)
                   ? "4"
                   : "3";
  }
  if (user != nullptr && *user != '\0' && password != nullptr) {
    error = authenticate(user, password);
  }
}

Ldap::~Ldap() { close(); }

// Nulling each pointer after its release makes a second call do nothing, which matters because a
// failed authenticate() closes and the destructor closes again.
void Ldap::close() {
  if (url_ != nullptr) {
    ldap_free_urldesc(url_);
    url_ = nullptr;
  }
  if (ld_ != nullptr) {
    ldap_unbind(ld_);
    ld_ = nullptr;
  }
}

LdapError Ldap::mapLdapError(int code) {
  switch (code) {
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INSUFFICIENT_ACCESS:
      return LdapError(kLdapErrAuthRefused, "");
    case LDAP_NO_SUCH_OBJECT:
      return LdapError(kLdapErrAuthNoObject, "");
    case LDAP_PARTIAL_RESULTS:
      return LdapError(kLdapErrReferral, "");
    default:
      break;
  }
  // 0x50 to 0x5f is 80 to 95, so LDAP_SERVER_DOWN (81) becomes 151. The library's own codes start
  // at 144, so mapping one again leaves it as it is: 153 stays 153.
  if (code >= 0x50 && code <= 0x5f) return LdapError(kLdapErrClient, "");
  return LdapError(code, "");
}

LdapError Ldap::verifyUrl(const char* url) {
  close();
  if (url == nullptr || !ldap_is_ldap_url(url)) return mapLdapError(kLdapErrBadUrl);
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(url, &desc) != 0 || desc == nullptr) {
    if (desc != nullptr) ldap_free_urldesc(desc);
    return mapLdapError(kLdapErrBadUrl);
  }
  if (desc->lud_port == 0) {
    ldap_free_urldesc(desc);
    return mapLdapError(kLdapErrBadUrl);
  }
  LDAP* ld = ldap_init(desc->lud_host, desc->lud_port);
  if (ld == nullptr) {
    ldap_free_urldesc(desc);
    return mapLdapError(kLdapErrClient);
  }
  // ldap_init only makes the handle; this anonymous bind is the first exchange with the server and
  // so shows whether it can be reached.
  const int rc = ldap_simple_bind_s(ld, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    ldap_unbind(ld);
    ldap_free_urldesc(desc);
    return mapLdapError(rc);
  }
  // Ownership moves to the members only now; each earlier exit released the locals itself, leaving
  // the object closed.
  ld_ = ld;
  url_ = desc;
  return mapLdapError(rc);
}

namespace {

// Binds with a password, never sending a DN with an empty one: that is an
// unauthenticated bind some servers answer with success.
int BindWithPassword(LDAP* ld, const char* dn, const char* password) {
  if (password == nullptr || *password == '\0') return LDAP_INVALID_CREDENTIALS;
  return ldap_simple_bind_s(ld, dn, password);
}

// "(uid=<id>)" with the filter's special characters of the id escaped, so
// that the id matches literally.
std::string UidFilter(const char* uid) { return "(uid=" + ks::setup::EscapeFilterValue(uid) + ")"; }

}  // namespace

LdapError Ldap::authenticate(const char* user, const char* password) {
  // Unlike the failures further down, this one leaves the connection open.
  if (user == nullptr || password == nullptr) return LdapError(kLdapErrMissingArgument, "");
  if (ld_ == nullptr) return mapLdapError(LDAP_SERVER_DOWN);
  ldap_set_rebind_proc(ld_, ldapRebindProc, this);

  int rc = LDAP_SUCCESS;
  if (*password == '\0') {
    rc = LDAP_INVALID_CREDENTIALS;
  } else if (std::strchr(user, '=') != nullptr || std::strchr(user, ',') != nullptr) {
    rebindDN_ = user;
    rebindPassword_ = password;
    rc = BindWithPassword(ld_, user, password);
    if (rc == LDAP_SUCCESS) userDN_ = user;
  } else {
    // A user id: look it up as the bind identity (anonymously when no
    // password goes with it), then try each matching entry's DN.
    if (bindDN_.length() > 0 && bindPassword_.length() > 0) {
      rc = ldap_simple_bind_s(ld_, bindDN_.data(), bindPassword_.data());
    } else {
      rc = ldap_simple_bind_s(ld_, nullptr, nullptr);
    }
    if (rc == LDAP_SUCCESS) {
      LdapEntry found(this);
      const std::string filter = UidFilter(user);
      if (found.retrieve(filter.c_str(), LDAP_SCOPE_SUBTREE, baseSuffix()).code() == 0) {
        // The first entry that takes the password wins; with none, 50
        // (refused).
        rc = LDAP_INSUFFICIENT_ACCESS;
        do {
          // Set before the bind so that the callback offers the identity now being tried; each
          // further candidate overwrites it.
          rebindDN_ = found.entryDN();
          rebindPassword_ = password;
          if (BindWithPassword(ld_, found.entryDN(), password) == LDAP_SUCCESS) {
            userDN_ = found.entryDN();
            rc = LDAP_SUCCESS;
            break;
          }
        } while (found.next().code() == 0);
      } else if (followUserDirectories_ && ks::setup::EqualIgnoreCase(baseSuffix(), kConfigRootDN)) {
        // Success here fills userDN_ from the other directory, while this handle stays bound as
        // the look-up identity and the rebind pair is unchanged.
        rc = authenticateInUserDirectories(user, password);
      } else {
        rc = kLdapErrNotFound;
      }
    }
  }

  if (rc == LDAP_SUCCESS) {
    userPassword_ = password;
  } else {
    close();
  }
  return mapLdapError(rc);
}

int Ldap::authenticateInUserDirectories(const char* user, const char* password) {
  // The DNs are copied and the search entry is gone before getGlobalUserDirectory() uses the same
  // connection.
  std::vector<std::string> domains;
  {
    LdapEntry found(this);
    const LdapError search = found.retrieve("(objectclass=ksAdminDomain)", LDAP_SCOPE_ONELEVEL, baseSuffix());
    if (search.code() != 0) return search.code();
    do {
      domains.emplace_back(found.entryDN());
    } while (found.next().code() == 0);
  }
  int rc = kLdapErrNotFound;
  for (const std::string& domain : domains) {
    char* url = nullptr;
    char* bindDN = nullptr;
    char* bindPassword = nullptr;
    // rc is overwritten for each domain, so when none succeeds the last one's code is returned:
    // 146 from the first and 153 from the second gives 153.
    rc = getGlobalUserDirectory(this, domain.c_str(), &url, &bindDN, &bindPassword);
    if (rc == 0) {
      LdapError error;
      Ldap directory(error, url, user, password, bindDN, bindPassword, false);
      rc = error.code();
      // Success without a user DN would be an anonymous connection: the
      // user was not authenticated there.
      if (rc == 0 && directory.userDN() == nullptr) rc = kLdapErrNotFound;
      // Taken over while directory still exists; its own connection closes at the end of this
      // block.
      if (rc == 0) userDN_ = directory.userDN();
    }
    ksSetupFree(url);
    ksSetupFree(bindDN);
    ksSetupFree(bindPassword);
    if (rc == 0) return LDAP_SUCCESS;
  }
  return rc;
}

const char* Ldap::host() const { return url_ != nullptr ? url_->lud_host : nullptr; }

int Ldap::port() const { return url_ != nullptr ? url_->lud_port : LDAP_PORT; }

const char* Ldap::baseSuffix() const { return url_ != nullptr ? url_->lud_dn : nullptr; }
