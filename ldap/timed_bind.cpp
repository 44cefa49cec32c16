/*
 * Sends an asynchronous simple bind, waits a bounded time for the answer to that message id, and
 * turns each outcome into one LDAP code.
 */
#include "ldap/timed_bind.h"

#include <sys/time.h>

namespace ks::ldap {

namespace {

// The session's error code for a failure; never LDAP_SUCCESS.
int FailureCode(LDAP* ld) {
  int err = ldap_get_lderrno(ld, nullptr, nullptr);
  return err == LDAP_SUCCESS ? LDAP_OTHER : err;
}

}  // namespace

int SimpleBindWithTimeout(LDAP* ld, const char* dn, const char* password, int seconds, LDAPMessage** result) {
  if (result) *result = nullptr;
  if (!ld) return LDAP_PARAM_ERROR;
  const int msgid = ldap_simple_bind(ld, dn ? dn : "", password ? password : "");
  if (msgid < 0) return FailureCode(ld);
  // Negative seconds become 0, which polls; a null time-out would wait without limit.
  timeval limit{seconds > 0 ? seconds : 0, 0};
  LDAPMessage* res = nullptr;
  const int type = ldap_result(ld, msgid, 1, &limit, &res);
  if (type == 0) {
    if (res) ldap_msgfree(res);
    ldap_abandon(ld, msgid);
    return LDAP_TIMEOUT;
  }
  if (type < 0 || !res) {
    if (res) ldap_msgfree(res);
    return FailureCode(ld);
  }
  // The last argument decides who frees the answer: 1 frees it here, 0 leaves it to the caller.
  if (!result) return ldap_result2error(ld, res, 1);
  *result = res;
  return ldap_result2error(ld, res, 0);
}

}  // namespace ks::ldap
