// Signed data, signing and verification: the signature front end of the
// security library.
//
// `CERTSignedData` is the outer form of every signed X.509 object (a
// certificate, a revocation list, a signed public key and challenge): the
// to-be-signed bytes, the signature algorithm and the signature.
//
// Signing contexts hash data incrementally (through the token-backed
// SECHashObjects) and sign the digest with a private key; verification
// contexts check a signature with a public key. Both reach the token only
// through the client-layer seam of security/lib/hash/pk11_ops.h, which
// SECMOD_init installs: before it, creating a context fails with
// SECERR_NO_MODULE and nothing is signed or verified in the token's place.
//
// RSA verification is strict: the block recovered from the signature must
// be, byte for byte, the DER DigestInfo (NULL parameters) of the hash the
// signature algorithm names and of the data's digest. Trailing bytes,
// another hash, other parameters, another length, or a signature longer
// than the modulus fail with SECERR_BAD_SIGNATURE.
//
// A test may install a verifier of its own in place of the token layer's
// (SECKEY_SetVerifyHook): VFY_VerifyData then calls it instead.
#ifndef SECURITY_LIB_KEY_SIGNATURES_H
#define SECURITY_LIB_KEY_SIGNATURES_H

#include "platform/runtime/descriptor.h"
#include "security/lib/hash/hash_objects.h"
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

// A verifier a test puts in place of the token layer's (for binaries that do
// not link the client layer): checks `sig` over the `len` bytes at `buf`
// with `key` under the signature algorithm `algid`; SEC_SUCCESS or
// SEC_FAILURE with the error code set. `wincx` is the PIN argument.
struct SECKEYVerifyHook {
  SECStatus (*verifyData)(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                          SECOidTag algid, void* wincx);
};

// Installs the test verifier (null removes it, so that VFY_VerifyData
// verifies through the token again). The record must outlive its
// installation; installing is safe while other threads verify.
void SECKEY_SetVerifyHook(const SECKEYVerifyHook* hook);

// ------------------------------------------------------------- signing

// A signing context. Signature algorithm tags: 17 MD2, 19 MD5, 20 and 15
// SHA-1 with RSA (RSA key); 120, 121 DSA with SHA-1 (DSA or card key); 52-55
// the card's DSS with SHA-1 (card or DSA key).
struct SGNContext {
  SECOidTag signatureAlgorithm;     // key algorithm the signature belongs to: 16 RSA, 119 DSA, 55 card DSS
  SECOidTag hashAlgorithm;          // OIDTAG_MD2, OIDTAG_MD5 or OIDTAG_SHA1
  void* hashContext;                // the running hash, null before SGN_Begin
  const SECHashObject* hashObject;  // the SECHashObjects row in use
  SECKEYPrivateKey* privateKey;     // the signing key (not owned)
};

// A new context, or null: SECERR_INVALID_ARGS for a tag not listed above,
// SECERR_INVALID_ALGORITHM for a key of the wrong type, SECERR_NO_MODULE
// before SECMOD_init.
SGNContext* SGN_NewContext(SECOidTag alg, SECKEYPrivateKey* privKey);
// Releases the running hash; zeroes and frees the context when freeit.
void SGN_DestroyContext(SGNContext* cx, PRBool freeit);
// (Re)starts the hash: 0 / -1.
SECStatus SGN_Begin(SGNContext* cx);
// Feeds the hash; SECERR_INVALID_ARGS and -1 before SGN_Begin.
SECStatus SGN_Update(SGNContext* cx, const unsigned char* input, unsigned int inputLen);
// Finishes the hash and signs it (RSA: its DER DigestInfo; others: the bare
// digest). DSA signatures come out DER-encoded (a SEQUENCE of r and s); card
// DSS signatures as the raw 40 bytes r || s. result->data is a new heap
// buffer the caller frees (SECITEM_FreeItem); null on failure.
SECStatus SGN_End(SGNContext* cx, SECItem* result);
// Signs a ready digest of the hash `algtag` (RSA: its DigestInfo; others:
// the digest itself, DSA left raw) into a new heap buffer in result.
SECStatus SGN_Digest(SECKEYPrivateKey* privKey, SECOidTag algtag, SECItem* result, const SECItem* digest);
// One call: context, begin, update, end, destroy.
SECStatus SEC_SignData(SECItem* result, const unsigned char* buf, int len, SECKEYPrivateKey* pk, SECOidTag algid);
// The same over a file read in 1024-byte pieces to its end; a read error
// gives SECERR_IO.
SECStatus SEC_SignFile(SECItem* result, PRFileDesc* fd, SECKEYPrivateKey* pk, SECOidTag algid);
// Signs the data and DER-encodes the CERTSignedData (the data, the
// algorithm with NULL parameters, the signature) into result, from arena.
// Tag 0 chooses by key: SHA-1 with RSA, DSA with SHA-1; other keys -1.
SECStatus SEC_DerSignData(PLArenaPool* arena, SECItem* result, const unsigned char* buf, int len,
                          SECKEYPrivateKey* pk, SECOidTag algid);

// ------------------------------------------------------------ verification

// Digest bytes a verification context holds at most.
inline constexpr unsigned int VFY_MAX_SIG_BYTES = 40;

// A verification context: it carries the signature's expectation from its
// creation, so one context checks one signature.
struct VFYContext {
  SECOidTag hashAlgorithm;          // OIDTAG_MD2, OIDTAG_MD5 or OIDTAG_SHA1
  int kind;                         // 0 RSA: compare digests; 1 DSA: verify through the token
  SECKEYPublicKey* publicKey;       // kind 1: an owned copy of the key; kind 0: null
  unsigned char bytes[VFY_MAX_SIG_BYTES];  // kind 0: the recovered digest; kind 1: r || s
  void* pinArg;                     // handed on to the token for password prompts
  void* hashContext;                // the running hash, null before VFY_Begin
  const SECHashObject* hashObject;  // the SECHashObjects row in use
  unsigned int digestLen;           // kind 0: bytes of the recovered digest
};

// A context for the signature under the key, or null with the error set:
// SECERR_BAD_SIGNATURE for a signature that cannot be right (see the RSA
// rule above; a DSA signature that is not 40 raw bytes or, under tags 119,
// 120 and 121, not a DER pair of two 20-byte numbers), SECERR_OUTPUT_LEN for
// a recovered digest over 32 bytes, SECERR_INVALID_ALGORITHM for a hash
// other than MD2, MD5 or SHA-1, SECERR_INVALID_KEY for another key type,
// SECERR_NO_MODULE before SECMOD_init. An RSA signature algorithm tag that
// names no hash takes the DigestInfo's own (MD2, MD5 or SHA-1).
VFYContext* VFY_CreateContext(SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx);
void VFY_DestroyContext(VFYContext* cx, PRBool freeit);
SECStatus VFY_Begin(VFYContext* cx);
SECStatus VFY_Update(VFYContext* cx, const unsigned char* input, unsigned int inputLen);
// Finishes the hash and checks it against the signature: 0, or -1 with
// SECERR_BAD_SIGNATURE.
SECStatus VFY_End(VFYContext* cx);
// Checks a ready digest: 0 / -1 (SECERR_BAD_SIGNATURE for a mismatch).
SECStatus VFY_VerifyDigest(SECItem* digest, SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx);
// Verifies a signature over data (the installed test verifier instead, when
// there is one): 0 / -1. Null arguments: SECERR_INVALID_ARGS.
SECStatus VFY_VerifyData(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                         SECOidTag algid, void* wincx);
// The same over a file read in 1024-byte pieces; a read error gives
// SECERR_IO.
SECStatus SEC_VerifyFile(PRFileDesc* fd, SECKEYPublicKey* key, SECItem* sig, SECOidTag algid, void* wincx);

// ------------------------------------------------ signed public key and challenge

// Decodes the base64 signed public key and challenge a browser sends,
// verifies its signature with the key it carries and, when `challenge` is
// given, requires the signed challenge to be that text. The subject public
// key info (the caller's: SECKEY_DestroySubjectPublicKeyInfo), or null with
// the error set.
CERTSubjectPublicKeyInfo* SECKEY_ConvertAndDecodePublicKeyAndChallenge(const char* pkacstr, const char* challenge,
                                                                       void* wincx);

#endif  // SECURITY_LIB_KEY_SIGNATURES_H
