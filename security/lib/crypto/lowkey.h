// The in-memory key records and domain parameters of the public-key
// algorithms (RSA, DSA, Diffie-Hellman, KEA).
//
// Every number is a SECItem holding an unsigned big-endian integer. Readers
// accept leading zero bytes; the generators of this library write the
// shortest form with one 00 byte in front when the top bit would otherwise be
// set (the contents of a DER INTEGER).
//
// A key record lives in a pool of its own (2048-byte chunks) that holds the
// record and every value it points to; an embedded parameter record made here
// has a null arena, its values sharing the key's pool. Releasing a public
// record releases its pool; releasing a private record zeroes the pool first.
// The key layer copies, converts and destroys whole records.
#ifndef SECURITY_LIB_CRYPTO_LOWKEY_H
#define SECURITY_LIB_CRYPTO_LOWKEY_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

// The kind of a key, shared with the key layer and the token.
enum KeyType : int32_t {
  nullKey = 0,
  rsaKey = 1,
  dsaKey = 2,
  fortezzaKey = 3,  // carried for the token; no algorithm here accepts it
  dhKey = 4,
  keaKey = 5,
};

// DSA domain parameters.
struct SECKEYPQGParams {
  PLArenaPool* arena;  // pool of the values, or null inside a key record
  SECItem prime;       // p
  SECItem subPrime;    // q
  SECItem base;        // g
};

// Diffie-Hellman domain parameters (the base comes first in memory; the DER
// form, written by the key layer, has the prime first).
struct SECKEYDHParams {
  PLArenaPool* arena;
  SECItem base;   // g
  SECItem prime;  // p
};

struct SECKEYLowRSAPublicKey {
  SECItem modulus;
  SECItem publicExponent;
};

struct SECKEYLowDSAPublicKey {
  SECKEYPQGParams params;
  SECItem publicValue;  // y
};

struct SECKEYLowDHPublicKey {
  SECKEYDHParams params;
  SECItem publicValue;  // y
};

struct SECKEYLowPublicKey {
  PLArenaPool* arena;
  KeyType keyType;
  union {
    SECKEYLowRSAPublicKey rsa;
    SECKEYLowDSAPublicKey dsa;
    SECKEYLowDHPublicKey dh;
  } u;
};

// The members of a PKCS #1 RSAPrivateKey. version holds the integer 0;
// privateExponent is kept but the operations run on the CRT values.
struct SECKEYLowRSAPrivateKey {
  SECItem modulus;
  SECItem version;
  SECItem publicExponent;
  SECItem privateExponent;
  SECItem prime1;       // p, the larger prime in keys made here
  SECItem prime2;       // q
  SECItem exponent1;    // d mod (p-1)
  SECItem exponent2;    // d mod (q-1)
  SECItem coefficient;  // q^-1 mod p
};

struct SECKEYLowDSAPrivateKey {
  SECKEYPQGParams params;
  SECItem publicValue;   // y
  SECItem privateValue;  // x
};

// For this key type the private value comes first.
struct SECKEYLowDHPrivateKey {
  SECKEYDHParams params;
  SECItem privateValue;  // x
  SECItem publicValue;   // y
};

// Token data of a card key, never read by the algorithms.
struct SECKEYLowFortezzaPrivateKey {
  int32_t certificate;
  unsigned char serial[8];
  int32_t socket;
};

struct SECKEYLowPrivateKey {
  PLArenaPool* arena;
  KeyType keyType;
  union {
    SECKEYLowRSAPrivateKey rsa;
    SECKEYLowDSAPrivateKey dsa;
    SECKEYLowDHPrivateKey dh;
    SECKEYLowFortezzaPrivateKey fortezza;
  } u;
};

#endif  // SECURITY_LIB_CRYPTO_LOWKEY_H
