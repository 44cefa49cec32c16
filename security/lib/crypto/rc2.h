// RC2 (RFC 2268) in ECB and CBC mode. One context serves both directions;
// the encrypt and decrypt operations refuse partial blocks
// (SECERR_INPUT_LEN) and short outputs (SECERR_OUTPUT_LEN) before touching
// the data. Contexts are zeroed when destroyed.
#ifndef SECURITY_LIB_CRYPTO_RC2_H
#define SECURITY_LIB_CRYPTO_RC2_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

enum RC2Mode : int { RC2_ECB = 0, RC2_CBC = 1 };

struct RC2Context;
typedef SECStatus (*RC2Func)(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                             const unsigned char* in, unsigned int inLen);

struct RC2Context {
  uint16_t expandedKey[64];
  unsigned char iv[8];
  RC2Func encryptRoutine;
  RC2Func decryptRoutine;
};

// keyLen and effectiveKeyBytes (the effective key length in bytes) are 1 to
// 128; iv (8 bytes) is read in CBC mode. Null with SECERR_INVALID_ARGS for
// another mode or out-of-range lengths.
RC2Context* RC2_CreateContext(const unsigned char* key, unsigned int keyLen, const unsigned char* iv, int mode,
                              unsigned int effectiveKeyBytes);
void RC2_DestroyContext(RC2Context* cx, PRBool freeit);
SECStatus RC2_Encrypt(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);
SECStatus RC2_Decrypt(RC2Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);
// The block function on one 8-byte block.
void RC2(RC2Context* cx, unsigned char* out, const unsigned char* in, PRBool encrypt);

#endif  // SECURITY_LIB_CRYPTO_RC2_H
