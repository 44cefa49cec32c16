// In-memory search-result cache: the calls the search, result and abandon
// code make. Sessions start without a cache; these answer "no cache".
#include "ldap/ldap_internal.h"

int ldap_memcache_createkey(LDAP* ld, const char*, int, const char*, char**, int, LDAPControl**, LDAPControl**,
                            unsigned long* keyp) {
  if (keyp) *keyp = 0;
  return ld ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR;
}
int ldap_memcache_result(LDAP* ld, int, unsigned long) { return ld ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR; }
int ldap_memcache_new(LDAP* ld, int, unsigned long, const char*) { return ld ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR; }
int ldap_memcache_append(LDAP* ld, int, int, LDAPMessage*) { return ld ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR; }
int ldap_memcache_abandon(LDAP* ld, int) { return ld ? LDAP_LOCAL_ERROR : LDAP_PARAM_ERROR; }
int ldap_memcache_set(LDAP* ld, LDAPMemoryCache*) { return ld ? LDAP_SUCCESS : LDAP_PARAM_ERROR; }
