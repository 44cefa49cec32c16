// LDAP URLs (RFC 2255, with "ldaps://" for connections through the secure
// layer): recognising, parsing and searching.
//
//   [<][URL:]ldap[s]://[host[:port]][/[dn[?[attrs][?[scope][?[filter]]]]]][>]
//
// The older form only: no bracketed IPv6 literals and no extensions part.
// URLs also arrive from remote directories as referrals, so what cannot be
// read exactly is refused (result 1) rather than guessed at: a port that is
// not 1-65535 in decimal digits, a "%" not followed by two hexadecimal
// digits, and "%00", which would cut the text short.
#include <cstring>
#include <strings.h>

#include "ldap/ldap_internal.h"
#include "platform/base/percent.h"

namespace {

// Skips "<", "URL:" and the scheme; returns the rest, or null when the text
// is no LDAP URL. *enclosed tells whether it began with "<".
const char* SkipPrefix(const char* url, bool* enclosed, bool* secure) {
  *enclosed = false;
  *secure = false;
  if (*url == '<') {
    *enclosed = true;
    ++url;
  }
  if (strncasecmp(url, "URL:", 4) == 0) url += 4;
  if (strncasecmp(url, "ldap://", 7) == 0) return url + 7;
  if (strncasecmp(url, "ldaps://", 8) == 0) {
    *secure = true;
    return url + 8;
  }
  return nullptr;
}

// Decodes "%" escapes in place; false (the text then unchanged) at an
// escape that cannot be decoded exactly (fewer than two hexadecimal digits,
// or "%00").
bool Unescape(char* s) {
  constexpr ks::base::PercentOptions kExact{false, ks::base::PercentBad::kRefuse, ks::base::PercentNul::kRefuse};
  return ks::base::PercentDecodeInPlace(s, kExact) == ks::base::PercentStatus::kOk;
}

// The port after ":": 1-65535 in decimal digits only; -1 otherwise.
int ParsePort(const char* p) {
  if (!*p) return -1;
  long v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > 65535) return -1;
  }
  return v == 0 ? -1 : static_cast<int>(v);
}

}  // namespace

int ldap_is_ldap_url(const char* url) {
  bool enclosed, secure;
  return url && SkipPrefix(url, &enclosed, &secure) != nullptr;
}

// Decodes the escapes that can be decoded exactly and keeps any other "%"
// as it stands, so no wrong byte is made and nothing is cut off.
void ksldapi_hex_unescape(char* s) {
  ks::base::PercentDecodeInPlace(s, {false, ks::base::PercentBad::kKeep, ks::base::PercentNul::kKeep});
}

void ldap_free_urldesc(LDAPURLDesc* ludp) {
  if (!ludp) return;
  ksldapi_free(ludp->lud_string);
  ksldapi_free(ludp->lud_attrs);
  ksldapi_free(ludp);
}

int ksldapi_url_parse(const char* url, LDAPURLDesc** ludpp, int dn_required) {
  if (!url || !ludpp) return 5;
  *ludpp = nullptr;
  bool enclosed, secure;
  const char* rest = SkipPrefix(url, &enclosed, &secure);
  if (!rest) return 1;
  auto* lud = static_cast<LDAPURLDesc*>(ksldapi_calloc(1, sizeof(LDAPURLDesc)));
  if (!lud) return 4;
  lud->lud_string = ksldapi_strdup(rest);
  if (!lud->lud_string) {
    ksldapi_free(lud);
    return 4;
  }
  if (secure) lud->lud_options |= LDAP_URL_OPT_SECURE;
  char* s = lud->lud_string;
  if (enclosed) {
    size_t n = std::strlen(s);
    if (n && s[n - 1] == '>') s[n - 1] = '\0';
  }
  lud->lud_scope = -1;
  char* dnpart = std::strchr(s, '/');
  if (dnpart) {
    *dnpart++ = '\0';
  } else if (dn_required) {
    ldap_free_urldesc(lud);
    return 2;
  }
  // Anything that cannot be read exactly refuses the whole URL.
  auto refuse = [lud] {
    ldap_free_urldesc(lud);
    return 1;
  };
  char* colon = std::strchr(s, ':');
  if (colon) {
    *colon = '\0';
    lud->lud_port = ParsePort(colon + 1);
    if (lud->lud_port < 0) return refuse();
  }
  if (*s) {
    if (!Unescape(s)) return refuse();
    lud->lud_host = s;
  }
  if (dnpart) {
    lud->lud_dn = dnpart;
    char* attrs = std::strchr(dnpart, '?');
    if (attrs) {
      *attrs++ = '\0';
      char* scope = std::strchr(attrs, '?');
      if (scope) {
        *scope++ = '\0';
        char* filter = std::strchr(scope, '?');
        if (filter) {
          *filter++ = '\0';
          if (*filter) {
            if (!Unescape(filter)) return refuse();
            lud->lud_filter = filter;
          }
        }
        if (strcasecmp(scope, "one") == 0) {
          lud->lud_scope = LDAP_SCOPE_ONELEVEL;
        } else if (strcasecmp(scope, "base") == 0) {
          lud->lud_scope = LDAP_SCOPE_BASE;
        } else if (strcasecmp(scope, "sub") == 0) {
          lud->lud_scope = LDAP_SCOPE_SUBTREE;
        } else if (*scope) {
          ldap_free_urldesc(lud);
          return 3;
        }
      }
      if (*attrs) {
        if (!Unescape(attrs)) return refuse();
        size_t n = 1;
        for (char* p = attrs; *p; ++p) {
          if (*p == ',') ++n;
        }
        lud->lud_attrs = static_cast<char**>(ksldapi_calloc(n + 1, sizeof(char*)));
        if (!lud->lud_attrs) {
          ldap_free_urldesc(lud);
          return 4;
        }
        size_t i = 0;
        for (char* p = attrs;; ++i) {
          lud->lud_attrs[i] = p;
          char* comma = std::strchr(p, ',');
          if (!comma) break;
          *comma = '\0';
          p = comma + 1;
        }
        for (size_t k = 0; lud->lud_attrs[k]; ++k)
          if (!Unescape(lud->lud_attrs[k])) return refuse();
      }
    }
    if (!Unescape(lud->lud_dn)) return refuse();
  }
  *ludpp = lud;
  return 0;
}

int ldap_url_parse(const char* url, LDAPURLDesc** ludpp) {
  int rc = ksldapi_url_parse(url, ludpp, 1);
  if (rc != 0) return rc;
  LDAPURLDesc* lud = *ludpp;
  if (lud->lud_scope == -1) lud->lud_scope = LDAP_SCOPE_BASE;
  if (!lud->lud_filter) lud->lud_filter = const_cast<char*>("(objectclass=*)");
  if (lud->lud_dn && !*lud->lud_dn) lud->lud_dn = nullptr;
  return 0;
}

int ldap_url_search(LDAP* ld, const char* url, int attrsonly) {
  if (!ld) return -1;
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url, &lud) != 0) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  int msgid = ksldapi_next_msgid(ld);
  BerElement* ber = nullptr;
  if (ldap_build_search_req(ld, lud->lud_dn, lud->lud_scope, lud->lud_filter, lud->lud_attrs, attrsonly, nullptr,
                            nullptr, nullptr, -1, msgid, &ber) != LDAP_SUCCESS) {
    ldap_free_urldesc(lud);
    return -1;
  }
  bool secure = (lud->lud_options & LDAP_URL_OPT_SECURE) != 0;
  auto* srv = static_cast<LDAPServer*>(ksldapi_calloc(1, sizeof(LDAPServer)));
  const char* host = lud->lud_host ? lud->lud_host : ld->ld_defhost;
  if (!srv || (host && !(srv->lsrv_host = ksldapi_strdup(host)))) {
    ksldapi_free(srv);
    ber_free(ber, 1);
    ldap_free_urldesc(lud);
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  srv->lsrv_port = lud->lud_port ? lud->lud_port : (lud->lud_host ? (secure ? LDAPS_PORT : LDAP_PORT) : ld->ld_defport);
  if (secure) srv->lsrv_options |= LDAP_SRV_OPT_SECURE;
  ldap_free_urldesc(lud);
  return ksldapi_send_server_request(ld, ber, msgid, nullptr, srv, nullptr, nullptr, 1);
}

int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout, LDAPMessage** res) {
  if (res) *res = nullptr;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!res) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  int id = ldap_url_search(ld, url, attrsonly);
  if (id == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  return ksldapi_search_wait(ld, id, timeout, res);
}

int ldap_url_search_s(LDAP* ld, const char* url, int attrsonly, LDAPMessage** res) {
  return ldap_url_search_st(ld, url, attrsonly, nullptr, res);
}
