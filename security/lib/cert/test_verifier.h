// Tests only: a signature verifier on the low-level RSA and SHA-1, installed
// for a scope in place of the token layer's (which the certificate layer's
// tests do not link). Enough for OpenSSL-made SHA-1 RSA signatures.
#ifndef SECURITY_LIB_CERT_TEST_VERIFIER_H
#define SECURITY_LIB_CERT_TEST_VERIFIER_H

#include <vector>

#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/key/signatures.h"
#include "security/lib/util/errors.h"

namespace ks::cert::testing {

inline SECStatus RsaSha1Verify(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                               SECOidTag algid, void*) {
  if (algid != OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION || key->keyType != rsaKey) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return SEC_FAILURE;
  }
  // DigestInfo of SHA-1, then the digest.
  std::vector<unsigned char> info{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
                                  0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  unsigned char digest[SHA1_LENGTH];
  SHA1_HashBuf(digest, buf, static_cast<unsigned int>(len));
  info.insert(info.end(), digest, digest + SHA1_LENGTH);
  SECKEYLowPublicKey low{};
  low.keyType = key->keyType;
  low.u.rsa.modulus = key->u.rsa.modulus;
  low.u.rsa.publicExponent = key->u.rsa.publicExponent;
  const SECStatus rv =
      RSA_CheckSign(&low, sig->data, sig->len, info.data(), static_cast<unsigned int>(info.size()));
  if (rv != SEC_SUCCESS) PORT_SetError(SECERR_BAD_SIGNATURE);
  return rv;
}

inline const SECKEYVerifyHook kRsaSha1Hook{RsaSha1Verify};

struct VerifierScope {
  VerifierScope() { SECKEY_SetVerifyHook(&kRsaSha1Hook); }
  ~VerifierScope() { SECKEY_SetVerifyHook(nullptr); }
  VerifierScope(const VerifierScope&) = delete;
  VerifierScope& operator=(const VerifierScope&) = delete;
};

}  // namespace ks::cert::testing

#endif  // SECURITY_LIB_CERT_TEST_VERIFIER_H
