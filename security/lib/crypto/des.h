// DES and triple DES (three keys, encrypt-decrypt-encrypt), in ECB and CBC
// mode, with the calling convention all symmetric ciphers of the library
// share: a create operation expands the key into a context for one
// direction, the encrypt and decrypt operations run the context's routine
// over whole 8-byte blocks, and destroy zeroes the context.
//
// Routines set *outLen = inLen, accept inLen = 0 and allow out == in; in CBC
// mode the context's chaining value carries over from one call to the next.
// DES_Encrypt and DES_Decrypt refuse partial blocks (SECERR_INPUT_LEN) and
// short outputs (SECERR_OUTPUT_LEN) before touching the data.
#ifndef SECURITY_LIB_CRYPTO_DES_H
#define SECURITY_LIB_CRYPTO_DES_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int DES_BLOCK_SIZE = 8;

enum DESMode : int {
  DES_ECB = 0,
  DES_CBC = 1,
  DES_EDE3_ECB = 2,
  DES_EDE3_CBC = 3,
};

struct DESContext;
typedef SECStatus (*DESFunc)(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                             const unsigned char* in, unsigned int inLen);

// One key schedule: 16 round keys of 48 bits, each held as two words of four
// 6-bit groups laid out for the round function's combined tables.
typedef uint32_t DESKeySchedule[16][2];

struct DESContext {
  int encrypt;                 // direction given at creation
  DESKeySchedule schedule[3];  // single DES uses the first
  unsigned char iv[8];         // chaining value (CBC)
  DESFunc encryptRoutine;
  DESFunc decryptRoutine;
};

// key: 8 bytes, or 24 for the triple-DES modes (K1, K2, K3); iv (8 bytes)
// is read for the CBC modes only. Null for an unknown mode.
DESContext* DES_CreateContext(const unsigned char* key, const unsigned char* iv, int mode, PRBool encrypt);
// Zeroes the context; frees it when freeit is set.
void DES_DestroyContext(DESContext* cx, PRBool freeit);
SECStatus DES_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);
SECStatus DES_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                      const unsigned char* in, unsigned int inLen);

// The routines.
SECStatus DES_Crypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                    const unsigned char* in, unsigned int inLen);
SECStatus DESCBC_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                         const unsigned char* in, unsigned int inLen);
SECStatus DESCBC_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                         const unsigned char* in, unsigned int inLen);
SECStatus DESEDE3_Crypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                        const unsigned char* in, unsigned int inLen);
SECStatus DESEDE3CBC_Encrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                             const unsigned char* in, unsigned int inLen);
SECStatus DESEDE3CBC_Decrypt(DESContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                             const unsigned char* in, unsigned int inLen);

// The block function on one schedule, and the schedule of an 8-byte key for
// one direction (parity bits are ignored).
void DES(const DESKeySchedule ks, const unsigned char in[8], unsigned char out[8]);
void DESKey(const unsigned char key[8], PRBool encrypt, DESKeySchedule ks);
// Sets each byte's lowest bit so that the byte has odd parity.
void SetDESParity(unsigned char* key, unsigned int len);

// PKCS #5 padding: 1 to 8 bytes, each holding the count, so that the length
// becomes the next multiple of 8 above len. The buffer grows in the pool
// (old size len) or on the heap; returns it (possibly moved), or null with
// SECERR_NO_MEMORY.
unsigned char* DES_PadBuffer(PLArenaPool* arena, unsigned char* buffer, unsigned int len, unsigned int* newLen);

#endif  // SECURITY_LIB_CRYPTO_DES_H
