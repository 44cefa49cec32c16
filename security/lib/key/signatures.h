// Signed data and the verification front end of the key layer.
//
// `CERTSignedData` is the outer form of every signed X.509 object (a
// certificate, a revocation list, a signed public key and challenge): the
// to-be-signed bytes, the signature algorithm and the signature.
//
// Verification itself needs a token: the PKCS #11 client layer installs its
// verifier here when it starts (the link seam below), so that the layers
// under it, the certificate layer above all, can verify without depending
// on it. Until a verifier is installed `VFY_VerifyData` fails with
// SECERR_NO_MODULE, which callers pass on.
#ifndef SECURITY_LIB_KEY_SIGNATURES_H
#define SECURITY_LIB_KEY_SIGNATURES_H

#include "security/lib/key/key_records.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// A signed object: SEQUENCE { data ANY, AlgorithmIdentifier, BIT STRING }.
struct CERTSignedData {
  SECItem data;                      // the whole DER of the to-be-signed element
  SECAlgorithmID signatureAlgorithm;
  SECItem signature;                 // BIT STRING: len counts bits
};

// The template engine's form of CERTSignedData (the older DER encoder's row
// table of the same layout is CERTSignedDataTemplate in der.h).
extern const SEC_ASN1Template CERT_SignedDataTemplate[];

// The verifier a token layer provides: checks `sig` over the `len` bytes at
// `buf` with `key` under the signature algorithm `algid`; SEC_SUCCESS or
// SEC_FAILURE with the error code set. `wincx` is the PIN argument.
struct SECKEYVerifyHook {
  SECStatus (*verifyData)(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                          SECOidTag algid, void* wincx);
};

// Installs the verifier (null removes it). The record must outlive its
// installation; installing is safe while other threads verify.
void SECKEY_SetVerifyHook(const SECKEYVerifyHook* hook);

// Verifies a signature over data through the installed verifier. Without
// one: SEC_FAILURE with SECERR_NO_MODULE. Null arguments: SECERR_INVALID_ARGS.
SECStatus VFY_VerifyData(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                         SECOidTag algid, void* wincx);

#endif  // SECURITY_LIB_KEY_SIGNATURES_H
