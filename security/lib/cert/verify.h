// Whether a certificate may be used: the purposes (usages) a certificate is
// checked for, and the check of a server certificate against the host name
// a client connected to.
#ifndef SECURITY_LIB_CERT_VERIFY_H
#define SECURITY_LIB_CERT_VERIFY_H

#include <cstdint>

#include "security/lib/cert/certificate.h"
#include "security/lib/util/types.h"

// The purpose a certificate is verified for.
enum CERTCertUsage : int32_t {
  CERT_USAGE_SSL_CLIENT = 0,
  CERT_USAGE_SSL_SERVER = 1,
  CERT_USAGE_SSL_SERVER_STEP_UP = 2,
  CERT_USAGE_SSL_CA = 3,
  CERT_USAGE_EMAIL_SIGNER = 4,
  CERT_USAGE_EMAIL_RECIPIENT = 5,
  CERT_USAGE_OBJECT_SIGNER = 6,
  CERT_USAGE_USER_CERT_IMPORT = 7,
  CERT_USAGE_VERIFY_CA = 8,
  CERT_USAGE_PROTECTED_OBJECT_SIGNER = 9,
};

// The server certificate does not name the host connected to.
inline constexpr int SSL_ERROR_BAD_CERT_DOMAIN = -12276;

// Checks that `cert` names `hostname`. A certificate whose name-OK flag is
// set passes at once. The reference name is the SSL-server-name extension,
// else the subject's common name; without one: SECERR_NO_MEMORY (-8173).
// Matching ignores ASCII case and is otherwise exact:
//  - the host name equals the reference name; or
//  - the reference name is "*." followed by at least two non-empty labels,
//    and the host is one non-empty label, a dot and that remainder (a
//    wildcard stands for exactly one label, never for a bare public suffix
//    such as "*.com").
// Any other '*' (or shell-expression character) is an ordinary character.
// A host name that is an IPv4 or IPv6 address literal never matches: a
// server must be named by its host name. A host name with an empty label
// (leading, trailing or doubled dot) never matches. A mismatch fails with
// SSL_ERROR_BAD_CERT_DOMAIN; a null argument with SECERR_INVALID_ARGS.
SECStatus CERT_VerifyCertName(CERTCertificate* cert, const char* hostname);

#endif  // SECURITY_LIB_CERT_VERIFY_H
