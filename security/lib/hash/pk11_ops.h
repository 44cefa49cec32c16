// The client-layer seam: the token operations the hash objects and the
// signature code call, reached through one table so that they sit below the
// PKCS #11 client layer that runs them (which itself calls the digests here).
//
// SECMOD_init installs the client layer's table before it loads any module;
// until then SEC_GetPK11Ops gives null and every caller fails with
// SECERR_NO_MODULE (no module can perform the operation): nothing hashes,
// signs or verifies in the token's place. An entry may be null when the
// client layer does not provide it; callers treat it like a missing table.
#ifndef SECURITY_LIB_HASH_PK11_OPS_H
#define SECURITY_LIB_HASH_PK11_OPS_H

#include "platform/runtime/types.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// Records of the client layer and the key layer, opaque here.
struct PK11Context;
struct SECKEYPrivateKey;
struct SECKEYPublicKey;

struct PK11Ops {
  // Digest contexts: a new context for a hash OID tag (null with the error
  // set), a copy in the same state, release (the record too when freeit),
  // restart, feed, finish (out capacity maxLen; the length through outLen).
  PK11Context* (*createDigestContext)(SECOidTag hashTag);
  PK11Context* (*cloneContext)(PK11Context* context);
  void (*destroyContext)(PK11Context* context, PRBool freeit);
  SECStatus (*digestBegin)(PK11Context* context);
  SECStatus (*digestOp)(PK11Context* context, const unsigned char* in, unsigned int len);
  SECStatus (*digestFinal)(PK11Context* context, unsigned char* out, unsigned int* outLen, unsigned int maxLen);
  // Signatures: sign a hash (RSA: the DER DigestInfo; DSA: the 20-byte
  // digest) into sig (len: capacity in, length out); the signature length of
  // a key in bytes (0 with the error set when unknown); verify a signature
  // of a hash; recover the signed block of an RSA signature into dsig (len:
  // capacity in, length out). wincx is the caller's PIN argument.
  SECStatus (*sign)(SECKEYPrivateKey* key, SECItem* sig, SECItem* hash);
  int (*signatureLen)(SECKEYPrivateKey* key);
  SECStatus (*verify)(SECKEYPublicKey* key, SECItem* sig, SECItem* hash, void* wincx);
  SECStatus (*verifyRecover)(SECKEYPublicKey* key, SECItem* sig, SECItem* dsig, void* wincx);
  // Releases a public key record together with the session object a token
  // operation bound it to; null accepted.
  void (*destroyPublicKey)(SECKEYPublicKey* key);
};

// Installs the table (null removes it). The record must outlive its
// installation; installing is safe while other threads use the table.
void SEC_SetPK11Ops(const PK11Ops* ops);
// The installed table, or null.
const PK11Ops* SEC_GetPK11Ops();

#endif  // SECURITY_LIB_HASH_PK11_OPS_H
