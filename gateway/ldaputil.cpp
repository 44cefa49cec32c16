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
#include "platform/adminutil/identity.h"

using ks::gateway::Ctx;

namespace {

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

struct Message {
  LDAPMessage* m = nullptr;
  ~Message() {
    if (m) ldap_msgfree(m);
  }
};

char* Dup(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The error page of a failed identity step.
int IdentityError(int msg, int errflags, int ldaprc = 0) {
  pelk_error(PELK_ERR_IDENTITY, msg ? pelk_msg(msg) : nullptr, errflags, ldaprc);
  return -1;
}

}  // namespace

int pelk_probe_version(LDAP* ld, int def) {
  if (!ld) return def;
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
        version = 0;
        for (int i = 0; v.v[i]; ++i) version = std::max(version, std::atoi(v.v[i]));
      }
    }
  }
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  return version;
}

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
      version = std::min(pelk_probe_version(probe, 2), 3);
      if (probe) ldap_unbind(probe);
    } else {
      version = std::min(pelk_probe_version(ld, 2), 3);
    }
    if (version < 2) version = 2;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  int rc = ldap_simple_bind_s(ld, dn, password);
  if (rc == LDAP_SUCCESS && !c.version_probed) {
    c.version_probed = true;
    if (gc) gc->gc_ldapversion = version;
  }
  return rc;
}

void pelk_set_bind_credentials(LDAP* ld, const char* dn, const char* password) {
  auto& c = Ctx();
  explicit_bzero(c.bind_pw.data(), c.bind_pw.size());
  c.bind_dn = dn ? dn : "";
  c.bind_pw = password ? password : "";
  c.have_bind_credentials = true;
  if (ld) ldap_set_rebind_proc(ld, pelk_rebind_proc, nullptr);
}

int pelk_rebind_proc(LDAP*, char** dnp, char** passwdp, int* authmethodp, int freeit, void*) {
  if (freeit) return 0;
  auto& c = Ctx();
  if (dnp) *dnp = c.have_bind_credentials ? c.bind_dn.data() : nullptr;
  if (passwdp) *passwdp = c.have_bind_credentials ? c.bind_pw.data() : nullptr;
  if (authmethodp) *authmethodp = LDAP_AUTH_SIMPLE;
  return 0;
}

int pelk_get_bind_credentials(const char** dn, const char** password) {
  auto& c = Ctx();
  if (dn) *dn = c.have_bind_credentials ? c.bind_dn.c_str() : nullptr;
  if (password) *password = c.have_bind_credentials ? c.bind_pw.c_str() : nullptr;
  return c.have_bind_credentials ? 1 : 0;
}

int pelk_bound_as_dn(const char* dn, int def) {
  auto& c = Ctx();
  if (!c.have_bind_credentials) return gc && gc->gc_localdbconf && !gc->gc_userserv ? 0 : def;
  Values parts(ldap_explode_dn(c.bind_dn.c_str(), 0));
  if (!parts.v) return def;
  return pelk_dn_cmp(c.bind_dn.c_str(), dn);
}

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
  if (uid || the_dn.empty()) {
    char* v = nullptr;
    if (ADM_GetCurrentUsername(&error, &v) != 0 || !v || !*v) return IdentityError(259, errflags);
    name = v;
    if (uid) *uid = Dup(name);
  }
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
  if (dn) *dn = Dup(the_dn);
  if (password) {
    char* v = nullptr;
    if (ADM_GetCurrentPassword(&error, &v) != 0 || !v) return IdentityError(260, errflags);
    *password = Dup(v);
  }
  return 0;
}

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
  if (c.have_bind_credentials) pelk_bind_probe(ld, c.bind_dn.c_str(), c.bind_pw.c_str());
  int n = ldap_count_entries(ld, res.m);
  if (n == 0) {
    *errtext = pelk_msg(264);
    return nullptr;
  }
  if (n > 1) {
    *errtext = pelk_msg(265);
    return nullptr;
  }
  char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res.m));
  if (!dn) {
    *lderr = ldap_get_lderrno(ld, nullptr, nullptr);
    return nullptr;
  }
  char* out = Dup(dn);
  ldap_memfree(dn);
  return out;
}

void pelk_ldap_error(LDAP* ld, int errflags) {
  int rc = ld ? ldap_get_lderrno(ld, nullptr, nullptr) : LDAP_LOCAL_ERROR;
  pelk_error(gc && gc->gc_localdbconf ? PELK_ERR_LOCALDB : PELK_ERR_LDAP, ldap_err2string(rc), errflags, rc);
}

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

int pelk_ldap_entry_exists(LDAP* ld, const char* dn, char** matched, int errflags) {
  if (matched) *matched = nullptr;
  if (!ld || !dn) return 0;
  char attr[] = "objectClass";
  char* attrs[] = {attr, nullptr};
  Message res;
  int rc = ldap_search_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res.m);
  if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
    pelk_ldap_error(ld, errflags);
    return 0;
  }
  bool found = res.m && ldap_count_entries(ld, res.m) > 0;
  if (!found && matched) {
    char* m = nullptr;
    ldap_get_lderrno(ld, &m, nullptr);
    if (m && *m) *matched = Dup(m);
  }
  return found ? 1 : 0;
}

int pelk_ldap_parent_exists(LDAP* ld, const char* dn, int errflags) {
  return pelk_ldap_entry_exists(ld, dn, nullptr, errflags);
}

int pelk_dn_cmp(const char* a, const char* b) {
  if (!a || !b) return 0;
  if (strcasecmp(a, b) == 0) return 1;
  Values ca(ldap_explode_dn(a, 0)), cb(ldap_explode_dn(b, 0));
  if (!ca.v || !cb.v) return 0;
  int i = 0;
  for (; ca.v[i] && cb.v[i]; ++i) {
    if (strcasecmp(ca.v[i], cb.v[i]) != 0) return 0;
  }
  return !ca.v[i] && !cb.v[i] ? 1 : 0;
}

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

int pelk_is_dnparent(const char* parent, const char* dn) {
  if (!dn || !*dn) return 0;
  std::unique_ptr<char, decltype(&std::free)> p(pelk_dn_parent(dn), &std::free);
  return p ? pelk_dn_cmp(parent, p.get()) : 0;
}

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
    // Unquote the value in place.
    char* w = eq + 1;
    for (const char* r = eq + 1; *r; ++r) {
      if (*r == '"') continue;
      if (*r == '\\' && r[1]) ++r;
      *w++ = *r;
    }
    *w = '\0';
  }
  return rdn;
}
