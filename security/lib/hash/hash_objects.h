// One interface over the digests: a table of operations per digest,
// indexed by SECHashType. SECRawHashObjects runs the library's own digests
// directly; row 0 is a null hash of length 0.
#ifndef SECURITY_LIB_HASH_HASH_OBJECTS_H
#define SECURITY_LIB_HASH_HASH_OBJECTS_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

enum SECHashType : int32_t {
  SEC_HASH_NULL = 0,
  SEC_HASH_MD2 = 1,
  SEC_HASH_MD5 = 2,
  SEC_HASH_SHA1 = 3,
  SEC_HASH_TOTAL = 4,
};

// The operations of one digest. `end` writes the digest and its length when
// the capacity holds it; a short capacity fails with SECERR_OUTPUT_LEN.
struct SECHashObject {
  unsigned int length;  // digest bytes
  void* (*create)();
  void* (*clone)(void* context);
  void (*destroy)(void* context, PRBool freeit);
  void (*begin)(void* context);
  void (*update)(void* context, const unsigned char* input, unsigned int inputLen);
  SECStatus (*end)(void* context, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen);
};

extern const SECHashObject SECRawHashObjects[SEC_HASH_TOTAL];

// The same digests run on a token through the client layer's digest
// contexts (security/lib/hash/pk11_ops.h): rows 1-3 create a context on the
// best slot for the hash. Before SECMOD_init, create fails with
// SECERR_NO_MODULE. A begin or update the token refuses makes the end fail
// with that error; destroy always releases the context.
extern const SECHashObject SECHashObjects[SEC_HASH_TOTAL];

// Marks the security library as started; later calls do nothing.
void SEC_Init();
// True once SEC_Init has run.
PRBool SEC_IsInitialized();

#endif  // SECURITY_LIB_HASH_HASH_OBJECTS_H
