#include "platform/servercore/ldapu_find.h"

#include <cstdlib>
#include <cstring>

#include "ldap/ldap.h"
#include "platform/servercore/system.h"

namespace ks::core {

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
}  // namespace

int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn) {
  return ldapu_find_userdn(ld, uid, base, dn, kDefaultTimeoutSeconds);
}

int ldapu_find_userdn(LDAP* ld, const char* uid, const char* base, char** dn, int timeout_seconds) {
  if (!dn) return LDAPU_ERR_WRONG_ARGS;
  *dn = nullptr;
  if (!ld || !uid || !*uid || !base) return LDAPU_ERR_WRONG_ARGS;
  std::string filter = "(uid=" + ks::core::ldap_filter_escape(uid) + ")";
  char no_attrs[] = "1.1";
  char* attrs[] = {no_attrs, nullptr};
  LDAPMessage* res = nullptr;
  struct timeval limit {timeout_seconds > 0 ? timeout_seconds : kDefaultTimeoutSeconds, 0};
  int rv = ldap_search_st(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &limit, &res);
  if (rv != LDAP_SUCCESS) {
    if (res) ldap_msgfree(res);
    return rv;
  }
  int count = ldap_count_entries(ld, res);
  if (count != 1) {
    ldap_msgfree(res);
    return count == 0 ? LDAPU_ERR_NO_USER : LDAPU_ERR_MULTIPLE_MATCHES;
  }
  char* found = ldap_get_dn(ld, ldap_first_entry(ld, res));
  ldap_msgfree(res);
  if (!found) return LDAPU_FAILED;
  *dn = system_strdup(found);
  ldap_memfree(found);
  return *dn ? LDAPU_SUCCESS : LDAPU_ERR_OUT_OF_MEMORY;
}
