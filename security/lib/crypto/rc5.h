// RC5-32 (32-bit words, 64-bit blocks) in ECB and CBC mode, with the length
// checks of RC2. The expanded key table is zeroed when released.
#ifndef SECURITY_LIB_CRYPTO_RC5_H
#define SECURITY_LIB_CRYPTO_RC5_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

enum RC5Mode : int { RC5_ECB = 0, RC5_CBC = 1 };

struct RC5Context;
typedef SECStatus (*RC5Func)(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                             const unsigned char* in, unsigned int inLen);

struct RC5Context {
  unsigned int rounds;
  uint32_t* table;  // 2 * (rounds + 1) words of expanded key (owned)
  unsigned char iv[8];
  RC5Func encryptRoutine;
  RC5Func decryptRoutine;
};

// Null without an error code when wordSize is not 4, the key is longer than
// 255 bytes, rounds exceeds 255, CBC is asked without an IV, or memory runs
// out; null with SECERR_INVALID_ARGS for an unknown mode.
RC5Context* RC5_CreateContext(const SECItem* key, unsigned int rounds, unsigned int wordSize,
                              const unsigned char* iv, int mode);
// Null accepted. The key table is always released; the context itself is
// freed only when freeit is exactly 1.
void RC5_DestroyContext(RC5Context* cx, PRBool freeit);
SECStatus RC5_Encrypt(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);
SECStatus RC5_Decrypt(RC5Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);

#endif  // SECURITY_LIB_CRYPTO_RC5_H
