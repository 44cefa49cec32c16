// The library's own message digests: MD2 (RFC 1319), MD5 (RFC 1321) and
// SHA-1 (FIPS 180-1).
//
// Each digest has a heap context that is created, begun, fed, ended, cloned,
// flattened to bytes and brought back. The flattened form is the context's
// bytes as they stand and is only meaningful to the same build.
//
// End writes the digest and its length when the output capacity holds it;
// a smaller capacity is refused with SECERR_OUTPUT_LEN (nothing written,
// length 0, the context unchanged). MD2_End and MD5_End leave the context in
// its final state (Begin must come before the next message); SHA1_End begins
// the context again, so it can digest the next message at once.
#ifndef SECURITY_LIB_HASH_DIGESTS_H
#define SECURITY_LIB_HASH_DIGESTS_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int MD2_LENGTH = 16;
inline constexpr unsigned int MD5_LENGTH = 16;
inline constexpr unsigned int SHA1_LENGTH = 20;

// 52 bytes: the state, the running checksum, the bytes waiting in the buffer.
struct MD2Context {
  unsigned char state[16];
  unsigned char checksum[16];
  uint32_t count;  // bytes waiting in buffer, 0-15
  unsigned char buffer[16];
};

// 88 bytes: the four chaining words, the message length in bits (low word
// first) and the partial block.
struct MD5Context {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
};

// 352 bytes: the five chaining words, the message schedule (whose first
// sixteen words hold the block being filled), the bytes in that block and the
// message length in bytes (high word first).
struct SHA1Context {
  uint32_t H[5];
  uint32_t W[80];
  uint32_t blockBytes;
  uint32_t countHigh;
  uint32_t countLow;
};

static_assert(sizeof(MD2Context) == 52);
static_assert(sizeof(MD5Context) == 88);
static_assert(sizeof(SHA1Context) == 352);

MD2Context* MD2_NewContext();
MD2Context* MD2_CloneContext(const MD2Context* cx);
void MD2_DestroyContext(MD2Context* cx, PRBool freeit);
void MD2_Begin(MD2Context* cx);
void MD2_Update(MD2Context* cx, const unsigned char* input, unsigned int inputLen);
SECStatus MD2_End(MD2Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen);
unsigned int MD2_FlattenSize(const MD2Context* cx);
SECStatus MD2_Flatten(const MD2Context* cx, unsigned char* space);
MD2Context* MD2_Resurrect(const unsigned char* space);
// Digest of a NUL-terminated text into 16 bytes; -1 when no context could be had.
SECStatus MD2_Hash(unsigned char* dest, const char* src);

MD5Context* MD5_NewContext();
MD5Context* MD5_CloneContext(const MD5Context* cx);
void MD5_DestroyContext(MD5Context* cx, PRBool freeit);
void MD5_Begin(MD5Context* cx);
void MD5_Update(MD5Context* cx, const unsigned char* input, unsigned int inputLen);
SECStatus MD5_End(MD5Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen);
unsigned int MD5_FlattenSize(const MD5Context* cx);
SECStatus MD5_Flatten(const MD5Context* cx, unsigned char* space);
MD5Context* MD5_Resurrect(const unsigned char* space);
SECStatus MD5_Hash(unsigned char* dest, const char* src);
SECStatus MD5_HashBuf(unsigned char* dest, const unsigned char* src, unsigned int srcLen);

SHA1Context* SHA1_NewContext();
SHA1Context* SHA1_CloneContext(const SHA1Context* cx);
void SHA1_DestroyContext(SHA1Context* cx, PRBool freeit);
void SHA1_Begin(SHA1Context* cx);
void SHA1_Update(SHA1Context* cx, const unsigned char* input, unsigned int inputLen);
SECStatus SHA1_End(SHA1Context* cx, unsigned char* digest, unsigned int* digestLen, unsigned int maxDigestLen);
unsigned int SHA1_FlattenSize(const SHA1Context* cx);
SECStatus SHA1_Flatten(const SHA1Context* cx, unsigned char* space);
SHA1Context* SHA1_Resurrect(const unsigned char* space);
// These use a context on the stack and always succeed.
SECStatus SHA1_Hash(unsigned char* dest, const char* src);
SECStatus SHA1_HashBuf(unsigned char* dest, const unsigned char* src, unsigned int srcLen);

#endif  // SECURITY_LIB_HASH_DIGESTS_H
