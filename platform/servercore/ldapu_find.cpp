/*
 * Answers access-control questions from an LDAP directory: whether a password is right, whether a
 * user exists or belongs to a group, and which entry a client certificate stands for. Each
 * question opens its own DbConnection, which binds as the database's search identity and closes on
 * return. The password, existence and group getters read attributes from the engine and, on
 * success, store their answer in the subject list, where the group check can pick up the DN left
 * by the password check. The certificate path gets its database directly and returns new texts
 * instead. The time-out and the SSL opener are process-wide atomics.
 */
#include "platform/servercore/ldapu_find.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ldap/ldap.h"
#include "ldap/timed_bind.h"
#include "platform/servercore/plist.h"
#include "platform/servercore/system.h"

namespace ks::core {

// Makes a value stand for itself inside a search filter, where these characters are syntax. "a*(b"
// becomes "a\2a\28b". One pass over the input means the backslashes it adds are not escaped again.
std::string ldap_filter_escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ks::core

namespace {
constexpr int kDefaultTimeoutSeconds = 30;
// Null until a server part installs an opener. Until then OpenDb refuses databases with a secure
// URL instead of falling back to plain LDAP.
std::atomic<ks::core::SecureLdapOpener> secure_opener{nullptr};
}  // namespace

namespace ks::core {
void set_secure_ldap_opener(SecureLdapOpener opener) { secure_opener.store(opener); }
SecureLdapOpener secure_ldap_opener() { return secure_opener.load(); }
}  // namespace ks::core

int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn) {
  return ldapu_find_userdn(ld, uid, base, dn, kDefaultTimeoutSeconds);
}

// Succeeds for exactly one entry with the uid under base. *dn is cleared before the other checks,
// so callers may free it after any failure. The result mixes two ranges: codes of the LDAP library
// pass through, and this layer's own codes are negative.
int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn, int timeout_seconds) {
  if (!dn) return LDAPU_ERR_WRONG_ARGS;
  *dn = nullptr;
  if (!ld || !uid || !*uid || !base) return LDAPU_ERR_WRONG_ARGS;
  std::string filter = "(uid=" + ks::core::ldap_filter_escape(uid) + ")";
  // "1.1" is LDAP's way to ask for no attributes: the DN comes with each entry anyway. The array
  // is writable because the search call takes char pointers that are not const.
  char no_attrs[] = "1.1";
  char* attrs[] = {no_attrs, nullptr};
  LDAPMessage* res = nullptr;
  // A time-out of zero or less becomes the default of 30 seconds, so the wait for the search stays
  // bounded.
  struct timeval limit {timeout_seconds > 0 ? timeout_seconds : kDefaultTimeoutSeconds, 0};
  int rv = ldap_search_st(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &limit, &res);
  if (rv != LDAP_SUCCESS) {
    // A failed search can still leave a partial result behind, which has to be released.
    if (res) ldap_msgfree(res);
    return rv;
  }
  int count = ldap_count_entries(ld, res);
  if (count != 1) {
    ldap_msgfree(res);
    // Several entries with the same uid are an error rather than a choice of the first, since that
    // could pick another person's entry.
    return count == 0 ? LDAPU_ERR_NO_USER : LDAPU_ERR_MULTIPLE_MATCHES;
  }
  char* found = ldap_get_dn(ld, ldap_first_entry(ld, res));
  ldap_msgfree(res);
  if (!found) return LDAPU_FAILED;
  *dn = system_strdup(found);
  // The library's text goes back through ldap_memfree. The caller owns the system_strdup copy and
  // releases it with free, so the two must not be mixed up.
  ldap_memfree(found);
  return *dn ? LDAPU_SUCCESS : LDAPU_ERR_OUT_OF_MEMORY;
}

namespace {

// Atomic because it may be set while requests run. A connection copies it once in OpenDb, so a
// change affects later connections and not one already open.
std::atomic<int> g_getter_timeout{kDefaultTimeoutSeconds};

// Fixed indexes of the engine's subject list.
constexpr int kPropUserDn = 9;
constexpr int kPropIsValidPassword = 28;

// Replaces the value when the name is already in the list. Otherwise it tries the given index and,
// when that is refused, index 0, so the property can still be found by name. Callers pass strings
// copied into the subject's pool, since the list is given a bare pointer.
void set_prop(PList_t list, int index, const char* name, const void* value) {
  void* old = nullptr;
  int at = PListFindValue(list, name, &old, nullptr);
  if (at >= 0) {
    PListSetValue(list, at, value, nullptr);
  } else if (PListInitProp(list, index, name, value, nullptr) < 0) {
    PListInitProp(list, 0, name, value, nullptr);
  }
}

// Gives null both for a missing list and for a missing property, so callers need one check.
const char* text_prop(PList_t list, const char* name) {
  void* v = nullptr;
  if (!list || PListFindValue(list, name, &v, nullptr) < 0) return nullptr;
  return static_cast<const char*>(v);
}

// A connection to the database of the authentication information, bound
// as the database's search identity.
class DbConnection {
 public:
  DbConnection() = default;
  // Handles a connection that stopped half-way: a URL that parsed without a handle, or a handle
  // whose bind failed. Callers can therefore return at any point.
  ~DbConnection() {
    if (ld_) ldap_unbind(ld_);
    if (url_) ldap_free_urldesc(url_);
  }
  // A copy would unbind the same handle and free the same URL twice.
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // ACL_ATTR_FOUND when connected, ACL_ATTR_FAIL with the reason otherwise.
  int Open(KSErr_s* errp, PList_t auth_info, const char* who) {
    char* dbname = nullptr;
    if (ACL_AuthInfoGetDbname(auth_info, &dbname) != 0 || !dbname) {
      kserr_add(errp, "%s: no database named for the evaluation", who);
      return ACL_ATTR_FAIL;
    }
    ACLDbType_t type;
    void* db = nullptr;
    if (ACL_DatabaseFind(errp, dbname, &type, &db) != 0) {
      kserr_add(errp, "%s: database %s is not registered", who, dbname);
      return ACL_ATTR_FAIL;
    }
    return OpenDb(errp, dbname, db, who);
  }

  // The same for a database already found (its property list).
  int OpenDb(KSErr_s* errp, const char* dbname, void* db, const char* who) {
    if (!db) {
      kserr_add(errp, "%s: database %s is not registered", who, dbname ? dbname : "");
      return ACL_ATTR_FAIL;
    }
    auto* props = static_cast<PList_t>(db);
    const char* url = text_prop(props, "url");
    if (!url || ldap_url_parse(url, &url_) != 0 || !url_) {
      kserr_add(errp, "%s: database %s has no valid LDAP URL", who, dbname);
      return ACL_ATTR_FAIL;
    }
    // A URL without a DN gives an empty base, so searches start at the root of the directory tree.
    base_ = url_->lud_dn ? url_->lud_dn : "";
    timeout_ = ks::core::ldap_getter_timeout();
    if (url_->lud_options & LDAP_URL_OPT_SECURE) {
      // Never in the clear: without the SSL layer the database is out of
      // reach. The secure layer checks the certificate against the name.
      ks::core::SecureLdapOpener open = ks::core::secure_ldap_opener();
      if (!open) {
        kserr_add(errp, "%s: database %s is reached over LDAP over SSL, which is not set up in this server", who,
                  dbname);
        return ACL_ATTR_FAIL;
      }
      ld_ = open(url_->lud_host ? url_->lud_host : "localhost", url_->lud_port > 0 ? url_->lud_port : LDAPS_PORT);
    } else {
      // Host and port have defaults, so a URL that names neither reaches the local machine on the
      // standard LDAP port.
      ld_ = ldap_init(url_->lud_host ? url_->lud_host : "127.0.0.1",
                      url_->lud_port > 0 ? url_->lud_port : LDAP_PORT);
    }
    if (!ld_) {
      kserr_add(errp, "%s: cannot open a connection to %s", who, url);
      return ACL_ATTR_FAIL;
    }
    // The options are set before the bind because that is the first exchange with the server, and
    // version and connect time-out must already hold for it.
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The option counts in milliseconds: the default of 30 seconds becomes 30000.
    int connect_ms = timeout_ * 1000;
    ldap_set_option(ld_, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);
    // A null value turns the option off, so the library does not follow referrals to other
    // servers.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, nullptr);
    // Either property may be absent and is then passed as null. This bind sets the identity for
    // the searches that follow.
    int rv = Bind(text_prop(props, "binddn"), text_prop(props, "bindpw"));
    if (rv != LDAP_SUCCESS) {
      kserr_add(errp, "%s: binding to %s as the search identity failed: %s", who, url, ldap_err2string(rv));
      return ACL_ATTR_FAIL;
    }
    return ACL_ATTR_FOUND;
  }

  // A simple bind that gives up after the time-out (LDAP_TIMEOUT).
  int Bind(const char* dn, const char* password) {
    // Binding again on the same handle replaces the identity, so after a bind as a user, later
    // searches would run with that user's rights.
    return ks::ldap::SimpleBindWithTimeout(ld_, dn, password, timeout_);
  }

  // The user's DN: ACL_ATTR_FOUND with *dn (release with free),
  // ACL_ATTR_FALSE for no or several entries, ACL_ATTR_FAIL otherwise.
  int FindUser(KSErr_s* errp, const char* user, char** dn, const char* who) {
    int rv = ldapu_find_userdn(ld_, user, base_.c_str(), dn, timeout_);
    if (rv == LDAPU_SUCCESS) return ACL_ATTR_FOUND;
    // An unknown or ambiguous user is an answer, not a fault, so no reason is added to the error
    // frame.
    if (rv == LDAPU_ERR_NO_USER || rv == LDAPU_ERR_MULTIPLE_MATCHES) return ACL_ATTR_FALSE;
    kserr_add(errp, "%s: the search for a user failed: %s", who,
              rv > 0 ? ldap_err2string(rv) : ldapu_err2string(rv));
    return ACL_ATTR_FAIL;
  }

  // The entry named by the certificate's subject when it holds the same
  // certificate: LDAPU_SUCCESS with *user and *dn (release with free).
  int MapCert(KSErr_s* errp, const LdapuCert& cert, char** user, char** dn) {
    char cert_attr[] = "userCertificate;binary";
    char uid_attr[] = "uid";
    char* attrs[] = {cert_attr, uid_attr, nullptr};
    LDAPMessage* res = nullptr;
    struct timeval limit {timeout_, 0};
    // The subject serves as the base of a search for that single entry, not as filter text, so "*"
    // or ")" in it has no special meaning. The filter matches whatever entry stands there.
    int rv = ldap_search_st(ld_, cert.subject_dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &limit, &res);
    if (rv != LDAP_SUCCESS) {
      if (res) ldap_msgfree(res);
      kserr_add(errp, "certificate mapping: no entry %s: %s", cert.subject_dn, ldap_err2string(rv));
      return rv;
    }
    LDAPMessage* entry = ldap_first_entry(ld_, res);
    // A search may succeed and still return no entry. This is reported with the same code as a
    // missing one.
    if (!entry) {
      ldap_msgfree(res);
      kserr_add(errp, "certificate mapping: no entry %s", cert.subject_dn);
      return LDAP_NO_SUCH_OBJECT;
    }
    bool held = false;
    // Values are read with their lengths because DER may contain zero bytes, which would cut a
    // plain C string short.
    if (berval** certs = ldap_get_values_len(ld_, entry, cert_attr)) {
      for (berval** v = certs; *v && !held; ++v) {
        // The length is compared first, so memcmp does not read past a shorter stored value. The
        // loop ends at the first match.
        held = (*v)->bv_len == cert.len && std::memcmp((*v)->bv_val, cert.der, cert.len) == 0;
      }
      ldap_value_free_len(certs);
    }
    // Naming an entry is not enough: without the same certificate in it, the subject alone would
    // grant its identity.
    if (!held) {
      ldap_msgfree(res);
      kserr_add(errp, "certificate mapping: entry %s does not hold the certificate", cert.subject_dn);
      return LDAPU_ERR_CERT_MISMATCH;
    }
    char* found_dn = ldap_get_dn(ld_, entry);
    char** uids = ldap_get_values(ld_, entry, uid_attr);
    // The first uid is the user name, and an entry without one goes by its DN. name points into
    // uids or found_dn, so both copies must be made before either is released.
    const char* name = uids && uids[0] ? uids[0] : found_dn;
    *dn = found_dn ? system_strdup(found_dn) : nullptr;
    *user = name ? system_strdup(name) : nullptr;
    if (uids) ldap_value_free(uids);
    if (found_dn) ldap_memfree(found_dn);
    ldap_msgfree(res);
    // The caller gets both texts or neither. When one copy failed, the other is freed and both
    // pointers are cleared.
    if (!*dn || !*user) {
      std::free(*dn);
      std::free(*user);
      *dn = *user = nullptr;
      return LDAPU_ERR_OUT_OF_MEMORY;
    }
    return LDAPU_SUCCESS;
  }

  // 1 when a group entry named cn=group lists dn, 0 when none does, an
  // LDAP error otherwise (negated).
  int IsMember(const char* group, const char* dn) {
    // Both values are escaped, since a DN or group name may contain parentheses or a star. Group
    // admins and DN uid=a give (&(cn=admins)(|(member=uid=a)(uniqueMember=uid=a))).
    std::string g = ks::core::ldap_filter_escape(group);
    std::string d = ks::core::ldap_filter_escape(dn);
    std::string filter = "(&(cn=" + g + ")(|(member=" + d + ")(uniqueMember=" + d + ")))";
    char no_attrs[] = "1.1";
    char* attrs[] = {no_attrs, nullptr};
    LDAPMessage* res = nullptr;
    struct timeval limit {timeout_, 0};
    int rv = ldap_search_st(ld_, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &limit, &res);
    if (rv != LDAP_SUCCESS) {
      if (res) ldap_msgfree(res);
      return -rv;
    }
    int count = ldap_count_entries(ld_, res);
    ldap_msgfree(res);
    // Several groups may share the name under the base, and membership in one of them is enough.
    return count > 0 ? 1 : 0;
  }

 private:
  LDAP* ld_ = nullptr;
  LDAPURLDesc* url_ = nullptr;
  std::string base_;
  int timeout_ = kDefaultTimeoutSeconds;
};

}  // namespace

namespace ks::core {
// Zero or a negative number restores the default instead of switching the limit off.
void set_ldap_getter_timeout(int seconds) { g_getter_timeout = seconds > 0 ? seconds : kDefaultTimeoutSeconds; }
int ldap_getter_timeout() { return g_getter_timeout; }
}  // namespace ks::core

// Looks the user up as the search identity, then proves the password by binding as the DN found.
// The directory does the comparison, so no stored password is read here.
int get_is_valid_password_basic_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                                     PList_t global_auth, void*) {
  void* user = nullptr;
  void* pw = nullptr;
  int rv = ACL_GetAttribute(errp, "raw-user", &user, subject, resource, auth_info, global_auth);
  // Results other than found go back unchanged, so the engine can still tell a missing attribute
  // from a failure.
  if (rv != ACL_ATTR_FOUND) return rv;
  rv = ACL_GetAttribute(errp, "raw-pw", &pw, subject, resource, auth_info, global_auth);
  if (rv != ACL_ATTR_FOUND) return rv;
  const char* name = static_cast<const char*>(user);
  const char* password = static_cast<const char*>(pw);
  // An empty password would make the bind an anonymous one, which succeeds.
  if (!name || !*name || !password || !*password) return ACL_ATTR_FALSE;
  DbConnection conn;
  rv = conn.Open(errp, auth_info, "isvalid-password");
  if (rv != ACL_ATTR_FOUND) return rv;
  char* dn = nullptr;
  rv = conn.FindUser(errp, name, &dn, "isvalid-password");
  if (rv != ACL_ATTR_FOUND) return rv;
  // Replaces the search identity on this connection, which is why the lookup has to come first.
  // Nothing is searched afterwards.
  int bound = conn.Bind(dn, password);
  // These two codes mean the directory turned the credentials down, which answers the question
  // with false. Other codes, such as a time-out, leave it open and are reported as failures.
  if (bound == LDAP_INVALID_CREDENTIALS || bound == LDAP_INAPPROPRIATE_AUTH) {
    std::free(dn);
    return ACL_ATTR_FALSE;
  }
  if (bound != LDAP_SUCCESS) {
    kserr_add(errp, "isvalid-password: the bind as the user failed: %s", ldap_err2string(bound));
    std::free(dn);
    return ACL_ATTR_FAIL;
  }
  pool_handle_t* pool = PListGetPool(subject);
  // The DN is copied into the subject's pool before the local text is freed.
  // get_user_ismember_ldap finds it under "userdn" and saves itself a search.
  set_prop(subject, kPropUserDn, "userdn", pool_strdup(pool, dn));
  set_prop(subject, kPropIsValidPassword, "isvalid-password", pool_strdup(pool, name));
  std::free(dn);
  return ACL_ATTR_FOUND;
}

int get_user_exists_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                         PList_t global_auth, void*) {
  void* user = nullptr;
  int rv = ACL_GetAttribute(errp, "user", &user, subject, resource, auth_info, global_auth);
  if (rv != ACL_ATTR_FOUND) return rv;
  if (!user || !*static_cast<const char*>(user)) return ACL_ATTR_FALSE;
  DbConnection conn;
  rv = conn.Open(errp, auth_info, "user-exists");
  if (rv != ACL_ATTR_FOUND) return rv;
  char* dn = nullptr;
  rv = conn.FindUser(errp, static_cast<const char*>(user), &dn, "user-exists");
  // Freed before the result is checked, which covers both outcomes: dn is null unless the user was
  // found.
  std::free(dn);
  if (rv != ACL_ATTR_FOUND) return rv;
  // The value stored is the user name itself, not a flag.
  set_prop(subject, 0, "user-exists", pool_strdup(PListGetPool(subject), static_cast<const char*>(user)));
  return ACL_ATTR_FOUND;
}

int get_user_ismember_ldap(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                           PList_t global_auth, void*) {
  // The group comes from the authentication information and is checked first, so an evaluation
  // without one fails before a connection is opened.
  const char* group = text_prop(auth_info, "group");
  if (!group || !*group) {
    kserr_add(errp, "user-ismember: no group named for the evaluation");
    return ACL_ATTR_FAIL;
  }
  void* user = nullptr;
  int rv = ACL_GetAttribute(errp, "user", &user, subject, resource, auth_info, global_auth);
  if (rv != ACL_ATTR_FOUND) return rv;
  DbConnection conn;
  rv = conn.Open(errp, auth_info, "user-ismember");
  if (rv != ACL_ATTR_FOUND) return rv;
  std::string dn;
  // A DN already known for the subject is used as it stands. Otherwise the user name is looked up,
  // and an unknown or ambiguous user counts as not a member.
  if (const char* known = text_prop(subject, "userdn"); known && *known) {
    dn = known;
  } else {
    if (!user || !*static_cast<const char*>(user)) return ACL_ATTR_FALSE;
    char* found = nullptr;
    rv = conn.FindUser(errp, static_cast<const char*>(user), &found, "user-ismember");
    if (rv != ACL_ATTR_FOUND) return rv;
    dn = found;
    std::free(found);
  }
  int member = conn.IsMember(group, dn.c_str());
  if (member < 0) {
    // IsMember returns LDAP errors negated to keep them apart from its 0 and 1, so the sign is
    // turned back for the text.
    kserr_add(errp, "user-ismember: the search for group %s failed: %s", group, ldap_err2string(-member));
    return ACL_ATTR_FAIL;
  }
  if (member == 0) return ACL_ATTR_FALSE;
  set_prop(subject, 0, "user-ismember", pool_strdup(PListGetPool(subject), group));
  return ACL_ATTR_FOUND;
}

int acl_map_cert_to_user(KSErr_s* errp, const char* dbname, void* db, void* cert, PList_t, pool_handle_t*,
                         char** user, char** userdn) {
  // Cleared before the checks, so a caller may free both texts whatever the result.
  if (user) *user = nullptr;
  if (userdn) *userdn = nullptr;
  const auto* c = static_cast<const LdapuCert*>(cert);
  // An empty subject has to be refused here: as a search base it would name the root of the tree
  // and not a user's entry.
  if (!c || !c->der || c->len == 0 || !c->subject_dn || !*c->subject_dn || !user || !userdn) {
    kserr_add(errp, "certificate mapping: no certificate or subject");
    return LDAPU_ERR_WRONG_ARGS;
  }
  DbConnection conn;
  // Reasons such as a bad URL or a refused bind all become LDAPU_FAILED, with the details in the
  // error frame. Codes from MapCert pass through unchanged.
  if (conn.OpenDb(errp, dbname, db, "certificate mapping") != ACL_ATTR_FOUND) return LDAPU_FAILED;
  return conn.MapCert(errp, *c, user, userdn);
}
