// Diffie-Hellman key agreement (PKCS #3) and the two computations of the Key
// Exchange Algorithm. Domain parameters: p of 256 to 2048 bits, g < p.
// Contexts and secrets are zeroed when released.
#ifndef SECURITY_LIB_CRYPTO_DH_H
#define SECURITY_LIB_CRYPTO_DH_H

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int KEA_SECRET_LEN = 128;

struct DHKeyGenContext {
  int state;  // 1 when ready
  SECItem prime;
  SECItem base;
  SECItem privateValue;  // x, signed octet form
  SECItem publicValue;   // y, signed octet form
  CMPInt p;
  CMPInt g;
  SECKEYLowPublicKey* publicKey;  // null once handed out
  SECKEYLowPrivateKey* privateKey;
};

// Null: PR_INVALID_ARGUMENT_ERROR for a null argument, SECERR_NO_MEMORY,
// SECERR_BAD_DATA for a prime outside the limits or g >= p.
DHKeyGenContext* DH_CreateKeyGenContext(const SECKEYDHParams* params);
// x random in [1, p - 2], y = g^x mod p; two new records. -1 with
// SECERR_INVALID_ARGS for a null or used context, SECERR_NO_MEMORY.
SECStatus DH_KeyGen(DHKeyGenContext* context, SECKEYLowPublicKey** publicKey, SECKEYLowPrivateKey** privateKey);
void DH_DestroyKeyGenContext(DHKeyGenContext* context);
SECStatus DH_NewKey(const SECKEYDHParams* params, SECKEYLowPublicKey** publicKey, SECKEYLowPrivateKey** privateKey);

// base^exponent mod modulus as a new heap CMPInt (destroy it with
// CMP_Destructor and free it with PORT_Free), or null (SECERR_INVALID_ARGS
// for a null argument).
CMPInt* dh_CalcKey(const SECItem* base, const SECItem* exponent, const SECItem* modulus);
// The shared secret peer^x mod p, big-endian in a new heap buffer of exactly
// size bytes (zero-filled on the left; free it with PORT_ZFree), or null
// when it needs more than size bytes, a value does not convert, the peer
// value is not below p, or memory runs out.
unsigned char* DH_CalcKey(const SECItem* peerPublicValue, const SECItem* prime, const SECItem* privateValue,
                          unsigned int size);

// w = (public1^private1 + public2^private2) mod p as a new heap buffer of
// 128 bytes (free it with PORT_ZFree), or null.
unsigned char* KEA_CalcKey(const SECItem* prime, const SECItem* public1, const SECItem* public2,
                           const SECItem* private1, const SECItem* private2);
// 1 when publicValue^subPrime mod prime is 1, else 0.
PRBool KEA_Verify(const SECItem* publicValue, const SECItem* prime, const SECItem* subPrime);

#endif  // SECURITY_LIB_CRYPTO_DH_H
