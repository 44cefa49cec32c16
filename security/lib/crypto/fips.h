// Known-answer tests of every algorithm the FIPS mode of the built-in token
// offers, run when that token starts. Each test builds its contexts and keys
// from fixed vectors, checks that every operation succeeds and gives exactly
// the expected bytes and length, and destroys them. The result is a Cryptoki
// value the token passes on: CKR_OK, CKR_HOST_MEMORY when a context, key or
// pool cannot be made, CKR_DEVICE_ERROR when an operation fails or answers
// wrongly.
#ifndef SECURITY_LIB_CRYPTO_FIPS_H
#define SECURITY_LIB_CRYPTO_FIPS_H

#include "security/lib/pkcs11/pkcs11_types.h"

// RC2, RC4, DES, triple DES, MD2, MD5, SHA-1, RSA, DSA in this order; the
// first failure's code is returned and the rest are not run.
CK_RV pk11_fipsPowerUpSelfTest();

CK_RV pk11_fips_RC2_PowerUpSelfTest();
CK_RV pk11_fips_RC4_PowerUpSelfTest();
CK_RV pk11_fips_DES_PowerUpSelfTest();
CK_RV pk11_fips_DES3_PowerUpSelfTest();
CK_RV pk11_fips_MD2_PowerUpSelfTest();
CK_RV pk11_fips_MD5_PowerUpSelfTest();
CK_RV pk11_fips_SHA1_PowerUpSelfTest();
CK_RV pk11_fips_RSA_PowerUpSelfTest();
CK_RV pk11_fips_DSA_PowerUpSelfTest();

#endif  // SECURITY_LIB_CRYPTO_FIPS_H
