/*
 * Turns result codes of the LDAP utilities into fixed texts, and offers a set-up call that reports
 * success whatever its arguments.
 */
#include "platform/servercore/ldapu.h"

#include <string>

int ldaputil_init(const char*, const char*, const char*, const char*, const char*) {
  return LDAPU_SUCCESS;
}

const char* ldapu_err2string(int err) {
  switch (err) {
    case LDAPU_SUCCESS:
      return "success";
    case LDAPU_FAILED:
      return "failed";
    case LDAPU_ERR_OUT_OF_MEMORY:
      return "out of memory";
    case LDAPU_ERR_NO_USER:
      return "no entry matches the user id";
    case LDAPU_ERR_MULTIPLE_MATCHES:
      return "more than one entry matches the user id";
    case LDAPU_ERR_WRONG_ARGS:
      return "wrong arguments";
    case LDAPU_ERR_NOT_SUPPORTED:
      return "not supported by this server";
    case LDAPU_ERR_CERT_MISMATCH:
      return "the entry does not hold the certificate";
    default:
      // Positive codes come from LDAP itself, so 32 reads "LDAP error", while an unlisted negative
      // such as -999 reads "unknown error".
      return err > 0 ? "LDAP error" : "unknown error";
  }
}
