// The letter text of trust words: what administrators see in certificate
// listings and type when they edit trust, and the trust a permanent
// certificate's record carries.
//
// Each of the three words (SSL, e-mail, object signing) is written as its
// letters; the words are joined with commas. Letters:
//   p TRUST_VALID_PEER        P TRUST_TRUSTED_PEER (decodes to p as well)
//   w TRUST_SEND_WARNING      c TRUST_VALID_CA
//   C TRUST_TRUSTED_CA (decodes to c as well)
//   T TRUST_TRUSTED_CLIENT_CA (decodes to c as well)
//   u TRUST_USER              I TRUST_FLAG_I (encode only)
//   G TRUST_STEP_UP_CA (encode only)
// TRUST_BUILTIN_CA and TRUST_PROTECTED_OBJECT_SIGNING_CA have no letter.
#ifndef SECURITY_LIB_CERT_TRUST_H
#define SECURITY_LIB_CERT_TRUST_H

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/types.h"

// Decodes `text` into *trust. All three words start at 0; a comma moves to
// the next word (commas after the third stay on it); a letter above ORs its
// bits into the current word. Any other character (the encode-only letters
// included) fails with SECERR_INVALID_ARGS, leaving what was decoded so far.
// A null argument fails with SECERR_INVALID_ARGS; an empty text gives three
// zero words.
SECStatus CERT_DecodeTrustString(CERTCertTrust* trust, const char* text);

// "ssl,email,objectsigning" as letters in the fixed order c p C T P u w I G
// ("c" only when neither C nor T is set, "p" only without P); a new heap
// text the caller frees with PORT_Free, or null for a null trust or when
// memory runs out.
char* CERT_EncodeTrustString(const CERTCertTrust* trust);

// A copy of the certificate's trust taken under the trust lock; fails with
// SECERR_INVALID_ARGS when the certificate has no trust record (it is not
// permanent).
SECStatus CERT_GetCertTrust(CERTCertificate* cert, CERTCertTrust* trust);

#endif  // SECURITY_LIB_CERT_TRUST_H
