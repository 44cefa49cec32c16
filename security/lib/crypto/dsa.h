// DSA (FIPS 186) with a 160-bit subprime and 20-byte digests: key-pair
// generation from given domain parameters, signing in two steps (presign
// consumes the per-signature secret, sign the digest), verification, and
// the conversion between the raw 40-byte signature r || s and its DER form
// SEQUENCE { INTEGER r, INTEGER s }.
//
// Domain parameters: p of 256 to 2048 bits, q of exactly 160 bits, g < p;
// signing keys need x < q, verifying keys y < p. Contexts are zeroed when
// destroyed.
#ifndef SECURITY_LIB_CRYPTO_DSA_H
#define SECURITY_LIB_CRYPTO_DSA_H

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int DSA_SUBPRIME_LEN = 20;
inline constexpr unsigned int DSA_SIGNATURE_LEN = 40;

struct DSAKeyGenContext {
  int state;  // 1 when ready
  SECItem p;
  SECItem q;
  SECItem g;
  SECItem privateValue;  // x, signed octet form
  SECItem publicValue;   // y, signed octet form
  CMPInt pInt;
  CMPInt qInt;
  CMPInt gInt;
  SECKEYLowPublicKey* publicKey;  // null once handed out
  SECKEYLowPrivateKey* privateKey;
};

struct DSASignContext {
  int state;  // 1 created, 2 presigned
  CMPInt p;
  CMPInt q;
  CMPInt g;
  CMPInt x;
  CMPInt r;
  CMPInt xr;        // x * r mod q
  CMPInt kInverse;  // k^-1 mod q
};

struct DSAVerifyContext {
  int state;  // 1 created
  CMPInt p;
  CMPInt q;
  CMPInt g;
  CMPInt y;
};

// The DER signature record and its template.
struct DSA_ASN1Signature {
  SECItem r;
  SECItem s;
};
extern const SEC_ASN1Template DSA_SignatureTemplate[];

// A secret for the subprime q (the private value x or a per-signature k):
// 20 bytes, big-endian, of a number drawn evenly from [1, q - 1] with the
// global random generator. A draw of 0 or of q or more is thrown away and
// drawn again; reducing 160 random bits mod q instead would favour the
// values below 2^160 - q, and lattice attacks recover x from signatures
// whose k lean so. As q has 160 bits, a draw is kept with a chance above
// one half. -1 when the generator fails (SECERR_NEED_RANDOM after 64 draws
// thrown away in a row, a chance below 2^-64), with out wiped.
SECStatus DSA_GenerateSecret(const CMPInt* q, unsigned char* out);

// Key generation. Null when a value does not convert, a limit is not met
// or memory runs out.
DSAKeyGenContext* DSA_CreateKeyGenContext(const SECKEYPQGParams* params);
// seed: 20 bytes; x = seed mod q, y = g^x mod p. Two new records in pools
// of their own; -1 (SECERR_NO_MEMORY when a pool cannot be had). A new key
// takes its seed from DSA_GenerateSecret (context->qInt), which makes x
// the seed itself; known-answer tests give theirs.
SECStatus DSA_KeyGen(DSAKeyGenContext* context, SECKEYLowPublicKey** publicKey, SECKEYLowPrivateKey** privateKey,
                     const unsigned char* seed);
void DSA_DestroyKeyGenContext(DSAKeyGenContext* context);
// A key pair with a seed from DSA_GenerateSecret.
SECStatus DSA_NewKey(const SECKEYPQGParams* params, SECKEYLowPublicKey** publicKey,
                     SECKEYLowPrivateKey** privateKey);

// Signing.
DSASignContext* DSA_CreateSignContext(const SECKEYLowPrivateKey* key);
// random: 20 bytes, the per-signature secret k (a value above q is
// reduced mod q). Signers draw k with DSA_GenerateSecret (context->q);
// known-answer tests give theirs. -1 with SECERR_NEED_RANDOM when k has no
// inverse (or r comes out 0): presign again with new bytes.
SECStatus DSA_Presign(DSASignContext* context, const unsigned char* random);
// r || s (40 bytes) of a 20-byte digest; needs a preceding presign, which
// it consumes. SECERR_NEED_RANDOM when s comes out 0.
SECStatus DSA_Sign(DSASignContext* context, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                   const unsigned char* digest, unsigned int digestLen);
void DSA_DestroySignContext(DSASignContext* context, PRBool freeit);

// Verification: 0 for a valid signature, -1 otherwise (no error code).
DSAVerifyContext* DSA_CreateVerifyContext(const SECKEYLowPublicKey* key);
SECStatus DSA_Verify(DSAVerifyContext* context, const unsigned char* signature, unsigned int signatureLen,
                     const unsigned char* digest, unsigned int digestLen);
void DSA_DestroyVerifyContext(DSAVerifyContext* context, PRBool freeit);

// The DER form of a raw 40-byte signature into out (heap data; the caller
// frees it); 0 or -1.
SECStatus DSAU_EncodeDerSig(SECItem* out, const SECItem* rawSignature);
// A new heap item of 40 bytes from a DER signature, or null when it does not
// decode or r or s is negative or needs more than 20 bytes.
SECItem* DSAU_DecodeDerSig(const SECItem* derSignature);

#endif  // SECURITY_LIB_CRYPTO_DSA_H
