// The gateway's LDAP utilities: version-probing bind, administrator
// identity, user ids to DNs, existence tests, DN functions, error texts.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_ldap.h"
#include "ldap/libraries/libssldap/ldapssl.h"
#include "lib/libadmsslutil/error_texts.h"
#include "platform/runtime/errors.h"
#include "platform/base/ascii.h"
#include "platform/adminutil/identity.h"
#include "platform/adminutil/pset.h"

using ks::gateway::Ctx;

namespace {

using Owned = std::unique_ptr<char, decltype(&std::free)>;

// Owns a null-terminated array from the LDAP library and frees it on every return path. A null
// pointer is allowed and marks a failed call.
struct Values {
  char** v;
  explicit Values(char** p) : v(p) {}
  ~Values() {
    if (v) ldap_value_free(v);
  }
  int Count() const {
    int n = 0;
    while (v && v[n]) ++n;
    return n;
  }
};

// Owns a search result; entries taken from it must not be used after it is gone.
struct Message {
  LDAPMessage* m = nullptr;
  ~Message() {
    if (m) ldap_msgfree(m);
  }
};

// Copies into malloc memory, so results handed to callers are released with free() whatever they
// were built from. Returns null when memory runs out.
char* Dup(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The error page of a failed identity step.
int IdentityError(int msg, int errflags, int ldaprc = 0) {
  // Message number 0 means no detail text. The fixed -1 lets callers report and return in one
  // statement.
  pelk_error(PELK_ERR_IDENTITY, msg ? pelk_msg(msg) : nullptr, errflags, ldaprc);
  return -1;
}

}  // namespace

// Reads the root entry and returns the highest protocol version listed there. The default comes
// back for a null session, a failed search or a missing attribute.
int pelk_probe_version(LDAP* ld, int def) {
  if (!ld) return def;
  // The probe should hear from this server alone, so referrals are not followed meanwhile. They
  // are switched on afterwards, whatever the setting was before.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  char attr[] = "supportedLDAPVersion";
  char* attrs[] = {attr, nullptr};
  Message res;
  int version = def;
  int rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, &res.m);
  if (rc == LDAP_SUCCESS && res.m) {
    if (LDAPMessage* e = ldap_first_entry(ld, res.m)) {
      Values v(ldap_get_values(ld, e, "supportedLDAPVersion"));
      if (v.v) {
        // Starts from 0 so that the server's list decides and not the default: "2" and "3" give 3.
        version = 0;
        for (int i = 0; v.v[i]; ++i) version = std::max(version, std::atoi(v.v[i]));
      }
    }
  }
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  return version;
}

// Binds, and in an international gateway first finds out which protocol version to use. The probe
// is repeated until a bind succeeds; after that, later calls bind without touching the version
// option.
int pelk_bind_probe(LDAP* ld, const char* dn, const char* password) {
  if (!ld) return LDAP_PARAM_ERROR;
  auto& c = Ctx();
  int version = 2;
  if (!c.version_probed && gc && gc->gc_international) {
    // The root entry is read on a session of its own: a version set on a
    // session whose connection is already open would not reach that
    // connection, and the bind would go out as version 2.
    if (gc->gc_ldapserver && !gc->gc_ldapssl) {
      LDAP* probe = ldap_init(gc->gc_ldapserver, gc->gc_ldapport);
      int v3 = 3;
      if (probe) ldap_set_option(probe, LDAP_OPT_PROTOCOL_VERSION, &v3);
      // A null probe session yields the default 2, and a server that lists something higher than 3
      // is capped at 3, the highest version requested here.
      version = std::min(pelk_probe_version(probe, 2), 3);
      if (probe) ldap_unbind(probe);
    } else {
      // With SSL, or with no server configured, the root entry is read on the session that is
      // about to be bound.
      version = std::min(pelk_probe_version(ld, 2), 3);
    }
    // Values that give less than 2, such as text that atoi reads as 0, still lead to a version 2
    // bind.
    if (version < 2) version = 2;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  int rc = ldap_simple_bind_s(ld, dn, password);
  // Only a successful bind settles the version. After a refused one gc_ldapversion is unchanged
  // and the next call probes again.
  if (rc == LDAP_SUCCESS && !c.version_probed) {
    c.version_probed = true;
    if (gc) gc->gc_ldapversion = version;
  }
  return rc;
}

void pelk_set_bind_credentials(LDAP* ld, const char* dn, const char* password) {
  auto& c = Ctx();
  // The old password is overwritten before the assignment, which could otherwise leave its bytes
  // in memory. For that reason the password argument must not point into the stored one, as the
  // pointer from pelk_get_bind_credentials does.
  explicit_bzero(c.bind_pw.data(), c.bind_pw.size());
  c.bind_dn = dn ? dn : "";
  c.bind_pw = password ? password : "";
  c.have_bind_credentials = true;
  if (ld) ldap_set_rebind_proc(ld, pelk_rebind_proc, nullptr);
}

int pelk_rebind_proc(LDAP*, char** dnp, char** passwdp, int* authmethodp, int freeit, void*) {
  // The strings handed out belong to the request context, so the library's release call has
  // nothing to free.
  if (freeit) return 0;
  auto& c = Ctx();
  if (dnp) *dnp = c.have_bind_credentials ? c.bind_dn.data() : nullptr;
  if (passwdp) *passwdp = c.have_bind_credentials ? c.bind_pw.data() : nullptr;
  if (authmethodp) *authmethodp = LDAP_AUTH_SIMPLE;
  return 0;
}

// Either argument may be null. The pointers lead into the request context, so they are not to be
// freed and go stale when new credentials are stored. Without credentials both are set to null and
// 0 is returned.
int pelk_get_bind_credentials(const char** dn, const char** password) {
  auto& c = Ctx();
  if (dn) *dn = c.have_bind_credentials ? c.bind_dn.c_str() : nullptr;
  if (password) *password = c.have_bind_credentials ? c.bind_pw.c_str() : nullptr;
  return c.have_bind_credentials ? 1 : 0;
}

// Tells whether the stored bind DN equals the given one. The caller's default answers when that
// cannot be decided.
int pelk_bound_as_dn(const char* dn, int def) {
  auto& c = Ctx();
  // Without stored credentials the answer is 0 for a local database configuration that is not in
  // userserv mode, and the default otherwise.
  if (!c.have_bind_credentials) return gc && gc->gc_localdbconf && !gc->gc_userserv ? 0 : def;
  // Parsed only to see whether the bind DN is well formed; the comparison below does its own
  // parsing.
  Values parts(ldap_explode_dn(c.bind_dn.c_str(), 0));
  if (!parts.v) return def;
  return pelk_dn_cmp(c.bind_dn.c_str(), dn);
}

// Each output is optional and is fetched only if its pointer is given. They are cleared first, so
// after a -1 the caller can free them without checking. Successful results are separate copies
// that the caller frees.
int pelk_get_adm_identity(LDAP* ld, char** uid, char** dn, char** password, int errflags) {
  if (uid) *uid = nullptr;
  if (dn) *dn = nullptr;
  if (password) *password = nullptr;
  if (!gc || !gc->gc_admserv) return IdentityError(256, errflags);
  int error = 0;
  std::string the_dn;
  if (dn) {
    char* v = nullptr;
    if (ADM_GetUserDNString(&error, &v) != 0) return IdentityError(258, errflags);
    if (v) the_dn = v;
  }
  std::string name;
  // The name is needed if the caller asked for it, or if no DN was supplied and one must be looked
  // up from it.
  if (uid || the_dn.empty()) {
    char* v = nullptr;
    if (ADM_GetCurrentUsername(&error, &v) != 0 || !v || !*v) return IdentityError(259, errflags);
    name = v;
  }
  // No DN came with the identity, so it is searched for by user id. The failure page shows either
  // the lookup's own text or its LDAP code.
  if (dn && the_dn.empty()) {
    int lderr = 0;
    const char* text = nullptr;
    char* found = pelk_uid2dn(ld, name.c_str(), gc->gc_ldapsearchbase, &lderr, &text);
    if (!found) {
      pelk_error(PELK_ERR_IDENTITY, text, errflags, lderr);
      return -1;
    }
    the_dn = found;
    std::free(found);
  }
  char* pw = nullptr;
  if (password && (ADM_GetCurrentPassword(&error, &pw) != 0 || !pw)) return IdentityError(260, errflags);
  // Handed out only once every step has worked.
  if (uid) *uid = Dup(name);
  if (dn) *dn = Dup(the_dn);
  if (password) *password = Dup(pw);
  return 0;
}

// Builds the equality filter for a user id, with the filter's special characters as a backslash
// and two hex digits. "*" is 0x2a and becomes "\2a", so "*)(uid=*" turns into
// "uid=\2a\29\28uid=\2a" and is matched as plain text. Bytes above ASCII pass unchanged.
char* pelk_uid_filter(const char* uid) {
  std::string f = "uid=";
  static const char hex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uid ? uid : ""); *p; ++p) {
    if (*p == '*' || *p == '(' || *p == ')' || *p == '\\' || *p == 0) {
      f += '\\';
      f += hex[*p >> 4];
      f += hex[*p & 15];
    } else {
      f += static_cast<char>(*p);
    }
  }
  return Dup(f);
}

// Returns an allocated DN, or null. On failure either lderr holds an LDAP code or errtext holds a
// message, which separates a directory error from a user id that is unusable, unknown or
// ambiguous.
char* pelk_uid2dn(LDAP* ld, const char* uid, const char* base, int* lderr, const char** errtext) {
  int dummy_err;
  const char* dummy_text;
  if (!lderr) lderr = &dummy_err;
  if (!errtext) errtext = &dummy_text;
  *lderr = 0;
  *errtext = nullptr;
  if (!ld || !uid || !*uid || std::strlen(uid) > static_cast<size_t>(PELK_MAX_UID)) {
    *errtext = pelk_msg(263);
    return nullptr;
  }
  // The search runs under the configured bind DN, which replaces whatever identity the session
  // had.
  int rc = pelk_bind_probe(ld, gc ? gc->gc_binddn : nullptr, gc ? gc->gc_bindpw : nullptr);
  if (rc != LDAP_SUCCESS) {
    *lderr = rc;
    return nullptr;
  }
  std::unique_ptr<char, decltype(&std::free)> filter(pelk_uid_filter(uid), &std::free);
  char attr[] = "objectclass";
  char* attrs[] = {attr, nullptr};
  Message res;
  rc = ldap_search_s(ld, base ? base : "", LDAP_SCOPE_SUBTREE, filter.get(), attrs, 1, &res.m);
  if (rc != LDAP_SUCCESS) {
    *lderr = rc;
    return nullptr;
  }
  auto& c = Ctx();
  // Returns the session to the user whose credentials are stored, since the lookup above bound it
  // as someone else.
  if (c.have_bind_credentials) pelk_bind_probe(ld, c.bind_dn.c_str(), c.bind_pw.c_str());
  int n = ldap_count_entries(ld, res.m);
  if (n == 0) {
    *errtext = pelk_msg(264);
    return nullptr;
  }
  // Two entries with the same user id give no answer, because picking one could identify the wrong
  // person.
  if (n > 1) {
    *errtext = pelk_msg(265);
    return nullptr;
  }
  char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res.m));
  if (!dn) {
    *lderr = ldap_get_lderrno(ld, nullptr, nullptr);
    return nullptr;
  }
  // The library's string is copied and released with ldap_memfree, so the caller can use plain
  // free().
  char* out = Dup(dn);
  ldap_memfree(dn);
  return out;
}

// Reports the last error stored in the session. Code that finds a problem by itself must therefore
// store a code first, and no other operation should run on the session in between. A null session
// is reported as a local error.
void pelk_ldap_error(LDAP* ld, int errflags) {
  int rc = ld ? ldap_get_lderrno(ld, nullptr, nullptr) : LDAP_LOCAL_ERROR;
  std::string text = ldap_err2string(rc);
  // A secure session that could not connect: the certificate check or the
  // handshake refused the directory, and its reason is what helps.
  int secure = 0;
  if (ld && (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) && ldap_get_option(ld, LDAP_OPT_SSL, &secure) == 0 &&
      secure) {
    std::string why = ks::gateway::SecurityErrorText(nullptr);
    if (!why.empty()) text += ": " + why;
  }
  pelk_error(gc && gc->gc_localdbconf ? PELK_ERR_LOCALDB : PELK_ERR_LDAP, text.c_str(), errflags, rc);
}

// The first three texts describe incomplete results and are worded as warnings to go above the
// entries that did arrive. Other codes get the general message with the library's text. The caller
// frees the result.
char* pelk_ldaperr2string(int code) {
  switch (code) {
    case 3:
      return Dup("Warning: a time limit was exceeded.  Not all of the matching entries are shown.  Please use more "
                 "specific search criteria if possible.");
    case 4:
      return Dup("Warning: a size limit was exceeded.  Not all of the matching entries are shown.  Please use more "
                 "specific search criteria if possible.");
    case 9:
      return Dup("Warning: some directory servers could not be contacted.  Not all of the matching entries are "
                 "shown.");
    default:
      return Dup(ks::gateway::MsgFormat(261, ldap_err2string(code)));
  }
}

// Returns 1 if the entry can be read and 0 otherwise. A 0 can also mean that the search failed, in
// which case an error has been reported.
int pelk_ldap_entry_exists(LDAP* ld, const char* dn, char** matched, int errflags) {
  if (matched) *matched = nullptr;
  if (!ld || !dn) return 0;
  char attr[] = "objectClass";
  char* attrs[] = {attr, nullptr};
  Message res;
  int rc = ldap_search_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res.m);
  // "No such object" is an ordinary answer here and not an error to show.
  if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
    pelk_ldap_error(ld, errflags);
    return 0;
  }
  bool found = res.m && ldap_count_entries(ld, res.m) > 0;
  // For a missing entry the server names the deepest ancestor that does exist. The string belongs
  // to the session, so it is copied, and matched stays null when the server named none.
  if (!found && matched) {
    char* m = nullptr;
    ldap_get_lderrno(ld, &m, nullptr);
    if (m && *m) *matched = Dup(m);
  }
  return found ? 1 : 0;
}

// Checks the DN exactly as given; the caller passes the parent's DN, since nothing is cut off
// here.
int pelk_ldap_parent_exists(LDAP* ld, const char* dn, int errflags) {
  return pelk_ldap_entry_exists(ld, dn, nullptr, errflags);
}

// Returns 1 for equal and 0 for different, the reverse of strcmp. Components are compared without
// regard to case, and spaces around the separators do not count. Null equals nothing.
int pelk_dn_cmp(const char* a, const char* b) {
  if (!a || !b) return 0;
  // Besides saving work, this makes two identical strings equal even if they cannot be parsed.
  if (strcasecmp(a, b) == 0) return 1;
  Values ca(ldap_explode_dn(a, 0)), cb(ldap_explode_dn(b, 0));
  if (!ca.v || !cb.v) return 0;
  int i = 0;
  for (; ca.v[i] && cb.v[i]; ++i) {
    if (strcasecmp(ca.v[i], cb.v[i]) != 0) return 0;
  }
  // Both lists must end together: "uid=joe,o=x" is not equal to "uid=joe,o=x,c=US".
  return !ca.v[i] && !cb.v[i] ? 1 : 0;
}

// Joins everything after the first component with plain commas: "uid=joe, ou=People, o=x" gives
// "ou=People,o=x". A DN with one component has the empty string as its parent, while null means
// null input or a DN that does not parse.
char* pelk_dn_parent(const char* dn) {
  if (!dn) return nullptr;
  Values parts(ldap_explode_dn(dn, 0));
  if (!parts.v) return nullptr;
  std::string out;
  for (int i = 1; parts.v[0] && parts.v[i]; ++i) {
    if (i > 1) out += ",";
    out += parts.v[i];
  }
  return Dup(out);
}

// The empty DN has no parent, so the answer is 0. For "o=KestraneRoot" the parent is empty, and an
// empty parent argument matches it.
int pelk_is_dnparent(const char* parent, const char* dn) {
  if (!dn || !*dn) return 0;
  std::unique_ptr<char, decltype(&std::free)> p(pelk_dn_parent(dn), &std::free);
  return p ? pelk_dn_cmp(parent, p.get()) : 0;
}

// Splits the first component into its "type=value" parts, so "cn=A+sn=B,o=x" gives "cn=A" and
// "sn=B". The caller releases the array with ldap_value_free.
char** pelk_rdn_values(const char* dn) {
  if (!dn) return nullptr;
  Values parts(ldap_explode_dn(dn, 0));
  if (!parts.v || !parts.v[0]) return nullptr;
  char** rdn = ldap_explode_rdn(parts.v[0], 0);
  if (!rdn) return nullptr;
  for (int i = 0; rdn[i]; ++i) {
    char* eq = std::strchr(rdn[i], '=');
    if (!eq) {
      ldap_value_free(rdn);
      return nullptr;
    }
    // Unquote the value in place: "\\2C" is the byte 0x2C, a backslash
    // before anything else keeps that character.
    char* w = eq + 1;
    // The write position never passes the read position, because a step writes at most one byte
    // for the one to three it reads. An unescaped quote is dropped, while an escaped one is kept
    // by the last rule.
    for (const char* r = eq + 1; *r; ++r) {
      if (*r == '"') continue;
      if (*r == '\\' && ks::base::IsHexDigit(r[1]) && ks::base::IsHexDigit(r[2])) {
        *w++ = static_cast<char>(ks::base::HexDigitValue(r[1]) * 16 + ks::base::HexDigitValue(r[2]));
        r += 2;
        continue;
      }
      if (*r == '\\' && r[1]) ++r;
      *w++ = *r;
    }
    *w = '\0';
  }
  return rdn;
}

namespace {

// The filter descriptor "pelkfilter.conf" of the configuration directory
// (localised); none ends the program with gateway error 6.
void ReadFilters(LDAPFiltDesc** lfdp) {
  // Callers that need no search filters pass null.
  if (!lfdp) return;
  Owned path(pelk_file2path(gc ? gc->gc_configdir : nullptr, "pelkfilter.conf"), &std::free);
  *lfdp = ldap_init_getfilter(path.get());
  if (!*lfdp) pelk_error(PELK_ERR_CONFIG, path.get(), PELK_EXIT, 0);
}

// The posted password and search limits.
Owned PostedPasswordAndLimits(LDAP* ld) {
  // The returned password is a plain copy of the posted one, so callers wipe it before letting it
  // go.
  Owned pw(pelk_get_cgi_var("passwd", 0), &std::free);
  if (ld) {
    // The limits are set on the session and so apply to the searches that follow. Text that is not
    // a number becomes 0, which LDAP treats as no limit.
    if (Owned v{pelk_get_cgi_var("ldapsizelimit", 0), &std::free}) {
      int n = std::atoi(v.get());
      ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &n);
    }
    if (Owned v{pelk_get_cgi_var("ldaptimelimit", 0), &std::free}) {
      int n = std::atoi(v.get());
      ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &n);
    }
  }
  return pw;
}

// free() alone would leave the password readable in memory. The pointer is null afterwards, so a
// second call does nothing.
void WipeAndFree(Owned& s) {
  if (s) explicit_bzero(s.get(), std::strlen(s.get()));
  s.reset();
}

// Pages in the default language unless the directory speaks version 3 and
// the gateway is international.
void LanguageFallBack() {
  if (!gc || (gc->gc_ldapversion >= 3 && gc->gc_international)) return;
  pelk_setup_default_laguage_popup();
  gc->gc_currentlang = gc->gc_languages;
  gc->gc_defaultlangtag = Ctx().Keep("en");
}

}  // namespace

// Opens the session if needed, works out who to bind as, binds, and stores the credentials once
// they have proved good. Returns 1 when credentials were stored or the configuration is a local
// database, and 2 for an anonymous directory session.
int pelk_init_ldap(LDAP** ld, LDAPFiltDesc** lfdp, int skipauth) {
  if (!gc) pelk_error(PELK_ERR_NOCONFIG, pelk_msg(255), PELK_EXIT, 0);
  ReadFilters(lfdp);
  // A caller without a session pointer only wanted the filters loaded.
  if (!ld) return 2;
  // A session that is already open is reused, and only its limits and its bind are renewed.
  if (!gc->gc_localdbconf && !*ld) {
    if (gc->gc_ldapssl) {
      ks::gateway::StartClientSsl();
      *ld = ldapssl_init(gc->gc_ldapserver, gc->gc_ldapport, 1);
    } else {
      *ld = ldap_init(gc->gc_ldapserver, gc->gc_ldapport);
    }
    if (!*ld) pelk_error(PELK_ERR_NOSESSION, nullptr, PELK_EXIT, ldap_get_lderrno(nullptr, nullptr, nullptr));
  }
  Owned pw = PostedPasswordAndLimits(*ld);
  Owned dn(nullptr, &std::free);
  if (!skipauth) {
    if (!pw && gc->gc_localdbconf) {
      // anonymous
    } else if (!gc->gc_admserv) {
      if (pw) {
        dn.reset(pelk_get_cgi_var("binddn", 0));
        if (!dn) {
          dn.reset(pelk_get_cgi_var("dn", 0));
          if (dn) pelk_form_unescape(dn.get());
        }
        // A password without a DN is of no use, so it is dropped and the bind becomes anonymous.
        if (!dn) WipeAndFree(pw);
      } else {
        // A directory named in the request itself gets no stored password:
        // only credentials posted with the request go there.
        bool posted_server = Owned(pelk_get_cgi_var("ldapserver", 0), &std::free) ||
                             Owned(pelk_get_cgi_var("ldapport", 0), &std::free);
        Owned cookie(posted_server ? nullptr : pelk_get_auth_cookie(), &std::free);
        char *random = nullptr, *cdn = nullptr;
        if (cookie && pelk_parse_cookie(cookie.get(), &random, &cdn) == 0 && cdn) {
          char* found = nullptr;
          int rc = pelk_ckdn2passwd(random, cdn, &found);
          if (rc != 0) {
            std::free(random);
            std::free(cdn);
            pelk_dn2passwd_error(rc);
            pelk_exit();
          }
          dn.reset(cdn);
          // dn now owns the string; clearing the pointer keeps the free below from releasing it a
          // second time.
          cdn = nullptr;
          pw.reset(found);
        }
        std::free(random);
        std::free(cdn);
      }
    } else {
      char *uid = nullptr, *adn = nullptr, *apw = nullptr;
      // The stored password is requested only if none was posted, so a posted one is tried with
      // the administrator's DN.
      pelk_get_adm_identity(*ld, &uid, &adn, pw ? nullptr : &apw, PELK_EXIT);
      if (apw) pw.reset(apw);
      if (adn && *adn) {
        dn.reset(adn);
      } else {
        std::free(adn);
        if (!uid) pelk_error(PELK_ERR_IDENTITY, "Got NULL user id from Admin Server", 0, 0);
      }
      std::free(uid);
    }
  }
  int rc = pelk_bind_probe(*ld, dn.get(), pw.get());
  if (rc != LDAP_SUCCESS) {
    // Wiped before reporting, since the error page may end the program.
    WipeAndFree(pw);
    pelk_ldap_error(*ld, PELK_EXIT);
  }
  int result = gc->gc_localdbconf ? 1 : 2;
  // Runs after the bind has succeeded, so a rejected password is never remembered. The context
  // takes its own copy, and the local one can be wiped next.
  if (dn && pw) {
    pelk_set_bind_credentials(*ld, dn.get(), pw.get());
    result = 1;
  }
  WipeAndFree(pw);
  LanguageFallBack();
  return result;
}

// Works on a session the caller has already opened and never creates one. The bind names no DN and
// no credentials are stored.
int pelk_init_ldap_woSSL(LDAP** ld, LDAPFiltDesc** lfdp) {
  ReadFilters(lfdp);
  if (!gc) pelk_error(PELK_ERR_NOCONFIG, pelk_msg(255), PELK_EXIT, 0);
  Owned pw = PostedPasswordAndLimits(ld ? *ld : nullptr);
  int rc = pelk_bind_probe(ld ? *ld : nullptr, nullptr, pw.get());
  WipeAndFree(pw);
  if (rc != LDAP_SUCCESS) pelk_ldap_error(ld ? *ld : nullptr, PELK_EXIT);
  LanguageFallBack();
  return gc->gc_localdbconf ? 1 : 2;
}

// The first prompt that matches without regard to case wins. The result points into the list and
// is not to be freed; null means no match or a null argument.
ldap_searchobj* pelk_type2searchobj(ldap_searchobj* list, const char* type) {
  for (ldap_searchobj* so = list; so && type; so = so->so_next) {
    if (so->so_objtypeprompt && strcasecmp(so->so_objtypeprompt, type) == 0) return so;
  }
  return nullptr;
}

// Searches one object's attribute list by label; a null object is treated as an empty list.
ldap_searchattr* pelk_label2searchattr(ldap_searchobj* so, const char* label) {
  for (ldap_searchattr* sa = so ? so->so_salist : nullptr; sa && label; sa = sa->sa_next) {
    if (sa->sa_attrlabel && strcasecmp(sa->sa_attrlabel, label) == 0) return sa;
  }
  return nullptr;
}

// Same lookup over the object's match list, by prompt.
ldap_searchmatch* pelk_prompt2searchmatch(ldap_searchobj* so, const char* prompt) {
  for (ldap_searchmatch* sm = so ? so->so_smlist : nullptr; sm && prompt; sm = sm->sm_next) {
    if (sm->sm_matchprompt && strcasecmp(sm->sm_matchprompt, prompt) == 0) return sm;
  }
  return nullptr;
}

namespace ks::gateway {

std::string SecurityErrorText(const char* fallback) {
  // Reads the error left by the last failed call of the security library, so it must be called
  // before anything else can replace that code.
  const char* text = SSL_Strerror(PR_GetError());
  if (text) return text;
  return fallback ? fallback : "";
}

void StartClientSsl() {
  // The client side needs its security files before the first secure session, so a missing path is
  // reported before initialisation is tried.
  if (!gc || !gc->gc_securitypath) pelk_error(PELK_ERR_SSLPATH, nullptr, PELK_EXIT, 0);
  if (ldapssl_client_init(gc->gc_securitypath, nullptr) < 0) {
    std::string text = gc->gc_securitypath;
    std::string why = SecurityErrorText(nullptr);
    if (!why.empty()) text += ": " + why;
    pelk_error(PELK_ERR_SSLINIT, text.c_str(), PELK_EXIT, 0);
  }
}

}  // namespace ks::gateway
