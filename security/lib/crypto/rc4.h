// RC4. A context carries the two indices and the 256-byte state; encrypting
// and decrypting are the same keystream XOR. Contexts are zeroed when
// destroyed.
#ifndef SECURITY_LIB_CRYPTO_RC4_H
#define SECURITY_LIB_CRYPTO_RC4_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

struct RC4Context {
  uint8_t i;
  uint8_t j;
  uint8_t S[256];
};

// keyLen 1 to 256, else null with SECERR_INVALID_ARGS.
RC4Context* RC4_CreateContext(const unsigned char* key, unsigned int keyLen);
// A copy of the whole state, or null.
RC4Context* RC4_DupContext(const RC4Context* cx);
void RC4_DestroyContext(RC4Context* cx, PRBool freeit);
// -1 (no error code) for a null context; SECERR_OUTPUT_LEN when maxOutLen <
// inLen. out may equal in.
SECStatus RC4_Encrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);
SECStatus RC4_Decrypt(RC4Context* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);

#endif  // SECURITY_LIB_CRYPTO_RC4_H
