// RSA: block formatting (PKCS #1 v1.5 types 0, 1 and 2, a masked type 3 and
// the raw right-aligned type 4), the public and private operations as
// buffered contexts (the private one by the Chinese remainder theorem with
// random blinding), the one-call operations the token installs, and key
// generation.
//
// k is the modulus length in bytes: the modulus item's length less one
// leading 00 byte. Moduli of more than 256 bytes (2048 bits) are refused with
// SECERR_INVALID_KEY. Blocks, buffers and blinding values are zeroed before
// they are released.
#ifndef SECURITY_LIB_CRYPTO_RSA_H
#define SECURITY_LIB_CRYPTO_RSA_H

#include "security/lib/crypto/cmpint.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/types.h"

// Largest modulus the RSA operations accept, in bytes.
inline constexpr unsigned int RSA_MAX_MODULUS_BYTES = 256;

enum RSA_BlockType : int {
  RSA_BlockPrivate0 = 0,  // 00 00 PS(00) 00 D
  RSA_BlockPrivate = 1,   // 00 01 PS(FF) 00 D: signatures
  RSA_BlockPublic = 2,    // 00 02 PS(random nonzero) 00 D: encryption
  RSA_BlockOAEP = 3,      // 00 03 maskedSeed(8) maskedDB(k-10)
  RSA_BlockRaw = 4,       // D right-aligned, zero-filled on the left
};

// The modulus length of an RSA record (0 for other key types).
unsigned int RSA_PublicModulusLen(const SECKEYLowPublicKey* key);
unsigned int RSA_PrivateModulusLen(const SECKEYLowPrivateKey* key);

// Block formatting. FormatBlock: result = {new heap block of k bytes, k}, or
// {null, 0} and -1 (memory, random generator, an unknown type, or data longer
// than the type allows: SECERR_INPUT_LEN).
SECStatus RSA_FormatBlock(SECItem* result, unsigned int modulusLen, RSA_BlockType blockType, const SECItem* data);
unsigned char* RSA_FormatOneBlock(unsigned int modulusLen, RSA_BlockType blockType, const SECItem* data);
// The data of a block as a new heap buffer (the caller frees it with
// PORT_ZFree), or null with SECERR_BAD_DATA on any format fault.
// expectedLen 0 means "not known" (type 0 blocks then always fail).
unsigned char* RSA_DecodeOneBlock(const unsigned char* block, unsigned int modulusLen, unsigned int expectedLen,
                                  RSA_BlockType* resultType, unsigned int* resultLen);

// One k-byte block through a context; 0 or -1.
SECStatus RSA_PublicKeyOp(SECKEYLowPublicKey* key, unsigned char* output, const unsigned char* input,
                          unsigned int modulusLen);
SECStatus RSA_PrivateKeyOp(SECKEYLowPrivateKey* key, unsigned char* output, const unsigned char* input,
                           unsigned int modulusLen);

// PKCS #1 v1.5 and raw operations. Signature blocks are checked strictly:
// 00 01, at least eight FF bytes, 00, then exactly the data.
SECStatus RSA_Sign(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                   unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
SECStatus RSA_CheckSign(SECKEYLowPublicKey* key, const unsigned char* sign, unsigned int signLength,
                        const unsigned char* hash, unsigned int hashLength);
SECStatus RSA_CheckSignRecover(SECKEYLowPublicKey* key, unsigned char* data, unsigned int* dataLen,
                               unsigned int maxDataLen, const unsigned char* sign, unsigned int signLength);
SECStatus RSA_EncryptBlock(SECKEYLowPublicKey* key, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
// The first k bytes of input are one block; fewer give SECERR_INPUT_LEN.
SECStatus RSA_DecryptBlock(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
SECStatus RSA_SignRaw(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                      unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
SECStatus RSA_CheckSignRaw(SECKEYLowPublicKey* key, const unsigned char* sign, unsigned int signLength,
                           const unsigned char* hash, unsigned int hashLength);
SECStatus RSA_CheckSignRecoverRaw(SECKEYLowPublicKey* key, unsigned char* data, unsigned int* dataLen,
                                  unsigned int maxDataLen, const unsigned char* sign, unsigned int signLength);
SECStatus RSA_EncryptRaw(SECKEYLowPublicKey* key, unsigned char* output, unsigned int* outputLen,
                         unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
SECStatus RSA_DecryptRaw(SECKEYLowPrivateKey* key, unsigned char* output, unsigned int* outputLen,
                         unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);

// Contexts.
struct RSAPublicContext {
  unsigned int modulusLen;  // (bit length of the modulus + 7) / 8
  unsigned char* buffer;    // a partial input block
  unsigned int buffered;
  CMPInt modulus;
  CMPInt exponent;
};

struct RSAPrivateContext {
  int blinding;  // always 1: random blinding on
  unsigned int modulusLen;
  unsigned char* buffer;
  unsigned int buffered;
  CMPInt modulus;
  CMPInt publicExponent;
  CMPInt privateExponent;
  CMPInt prime1;
  CMPInt prime2;
  CMPInt exponent1;
  CMPInt exponent2;
  CMPInt coefficient;
};

RSAPublicContext* RSA_CreatePublicContext(SECKEYLowPublicKey* key);
RSAPrivateContext* RSA_CreatePrivateContext(SECKEYLowPrivateKey* key);
// Input is collected into k-byte blocks; each complete block is transformed
// and appended to output; a remainder waits for the next call.
SECStatus RSA_PublicUpdate(RSAPublicContext* context, unsigned char* output, unsigned int* outputLen,
                           unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
SECStatus RSA_PrivateUpdate(RSAPrivateContext* context, unsigned char* output, unsigned int* outputLen,
                            unsigned int maxOutputLen, const unsigned char* input, unsigned int inputLen);
// -1 with SECERR_INPUT_LEN when bytes are left over.
SECStatus RSA_PublicEnd(RSAPublicContext* context);
SECStatus RSA_PrivateEnd(RSAPrivateContext* context);
void RSA_DestroyPublicContext(RSAPublicContext* context);
void RSA_DestroyPrivateContext(RSAPrivateContext* context);
// One k-byte block: output = input^e mod n, exactly k bytes.
SECStatus RSA_Operation(RSAPublicContext* context, unsigned char* output, unsigned int* outputLen,
                        unsigned int maxOutputLen, const unsigned char* input);
// One k-byte block by the private key, blinded.
SECStatus RSA_CRT(RSAPrivateContext* context, unsigned char* output, unsigned int* outputLen,
                  unsigned int maxOutputLen, const unsigned char* input);
// c = c * r^e mod n for a fresh random r, unblind = r^-1 mod n; CMP status.
int BlindingMultiply(RSAPrivateContext* context, CMPInt* unblind, CMPInt* c);

// Key generation.
struct RSAKeyGenParams {
  int32_t modulusBits;
  SECItem publicExponent;
};

struct RSAKeyGenContext {
  int32_t modulusBits;
  CMPInt modulus;
  CMPInt publicExponent;
  CMPInt privateExponent;
  CMPInt prime1;
  CMPInt prime2;
  CMPInt exponent1;
  CMPInt exponent2;
  CMPInt coefficient;
  unsigned int resultSize;  // bytes of the value buffer of the key made last
};

// 65537.
extern const SECItem defaultPublicExponent;

// A new private key of modulusBits bits (null exponent: 65537), drawing its
// random bytes from the given generator; up to ten attempts.
SECKEYLowPrivateKey* RSA_NewKey(RNGContext* rng, int32_t modulusBits, const SECItem* publicExponent);
// Null with SECERR_INPUT_LEN when e has at least modulusBits bits, with
// SECERR_BAD_DATA when e is even.
RSAKeyGenContext* RSA_CreateKeyGenContext(const RSAKeyGenParams* params);
// randomBytes holds modulusBits / 8 + 4 bytes.
SECKEYLowPrivateKey* RSA_KeyGen(RSAKeyGenContext* context, const unsigned char* randomBytes);
void RSA_DestroyKeyGenContext(RSAKeyGenContext* context);
// n, d and the CRT values from the primes (p > q); 0 or -1 (SECERR_NEED_RANDOM
// when an inverse does not exist).
SECStatus RSAParameters(RSAKeyGenContext* context, const CMPInt* p, const CMPInt* q);
// Writes the context's values into the record in the signed octet form.
SECStatus SetRSAKeyGenResult(const CMPInt* p, const CMPInt* q, RSAKeyGenContext* context,
                             SECKEYLowPrivateKey* key);

#endif  // SECURITY_LIB_CRYPTO_RSA_H
