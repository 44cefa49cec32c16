// The raw hash-object table and the library's start-up flag.
#include "security/lib/hash/hash_objects.h"

#include <atomic>
#include <new>

#include "security/lib/hash/digests.h"
#include "security/lib/hash/pk11_ops.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The null hash: no context, nothing absorbed, an empty digest.
void* NullNew() { return nullptr; }
// Null is the normal result here, not a failure, so callers cannot tell an error from the null
// hash by the pointer alone.
void* NullClone(void*) { return nullptr; }
void NullDestroy(void*, PRBool) {}
void NullBegin(void*) {}
void NullUpdate(void*, const unsigned char*, unsigned int) {}
// The output buffer and its capacity are not looked at, so a null buffer with capacity 0 succeeds.
SECStatus NullEnd(void*, unsigned char*, unsigned int* outputLen, unsigned int) {
  if (outputLen != nullptr) *outputLen = 0;
  return SEC_SUCCESS;
}

// Adapts a digest's typed operations to the table's untyped slots.
template <typename Context, Context* (*New)(), Context* (*Clone)(const Context*), void (*Destroy)(Context*, PRBool),
          void (*Begin)(Context*), void (*Update)(Context*, const unsigned char*, unsigned int),
          SECStatus (*End)(Context*, unsigned char*, unsigned int*, unsigned int)>
struct Slots {
  // The casts are unchecked: a context must go back only to the row that created it, or its memory
  // is read as another type.
  static void* create() { return New(); }
  static void* clone(void* cx) { return Clone(static_cast<Context*>(cx)); }
  static void destroy(void* cx, PRBool freeit) { Destroy(static_cast<Context*>(cx), freeit); }
  static void begin(void* cx) { Begin(static_cast<Context*>(cx)); }
  static void update(void* cx, const unsigned char* in, unsigned int len) { Update(static_cast<Context*>(cx), in, len); }
  static SECStatus end(void* cx, unsigned char* out, unsigned int* outLen, unsigned int max) {
    return End(static_cast<Context*>(cx), out, outLen, max);
  }
};

using Md2 = Slots<MD2Context, MD2_NewContext, MD2_CloneContext, MD2_DestroyContext, MD2_Begin, MD2_Update, MD2_End>;
using Md5 = Slots<MD5Context, MD5_NewContext, MD5_CloneContext, MD5_DestroyContext, MD5_Begin, MD5_Update, MD5_End>;
using Sha1 =
    Slots<SHA1Context, SHA1_NewContext, SHA1_CloneContext, SHA1_DestroyContext, SHA1_Begin, SHA1_Update, SHA1_End>;

std::atomic<bool> sec_inited{false};

// A digest running on a token: the client layer's digest context, and the
// first failure of a begin or an update (the table's slots for those return
// nothing), which the end then reports instead of a digest.
struct TokenHash {
  PK11Context* context;
  int error;  // 0, or the error code of the first failed step
};

// A named function because ThreadSpares takes it as a template argument; FreeHash also calls it
// when the spare is not kept.
void DeleteHash(TokenHash* hash) { delete hash; }

// The record of a thread's last token hash, kept for its next one: a
// digest per call is the common use.
thread_local ks::sec::ThreadSpares<TokenHash, 1, DeleteHash> spareHashes;

// Reuses the thread's spare record before allocating. The whole record is overwritten, so no error
// from an earlier digest survives. On null the caller still owns the token context and must
// destroy it.
TokenHash* NewHash(PK11Context* context, int error) {
  TokenHash* hash = spareHashes.Take();
  if (hash == nullptr) hash = new (std::nothrow) TokenHash;
  if (hash != nullptr) *hash = TokenHash{context, error};
  return hash;
}

// The record is cleared before it is kept, so a spare holds no pointer to a released context. The
// token context itself must be released beforehand.
void FreeHash(TokenHash* hash) {
  *hash = TokenHash{};
  if (!spareHashes.Keep(hash)) DeleteHash(hash);
}

// Returns the table only when all six functions used below are set, so callers test one pointer
// and not each entry. Each operation asks again and keeps no copy.
const PK11Ops* DigestOps() {
  const PK11Ops* ops = SEC_GetPK11Ops();
  if (ops == nullptr || ops->createDigestContext == nullptr || ops->cloneContext == nullptr ||
      ops->destroyContext == nullptr || ops->digestBegin == nullptr || ops->digestOp == nullptr ||
      ops->digestFinal == nullptr) {
    return nullptr;
  }
  return ops;
}

// The tag is a template argument because the create slot takes none. The token context is made
// first and destroyed again if no record can be had for it.
template <SECOidTag Tag>
void* TokenNew() {
  const PK11Ops* ops = DigestOps();
  if (ops == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  PK11Context* context = ops->createDigestContext(Tag);
  if (context == nullptr) return nullptr;
  TokenHash* hash = NewHash(context, 0);
  if (hash == nullptr) {
    ops->destroyContext(context, PR_TRUE);
    // Set after the context is destroyed, so that the destroy cannot replace the code.
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  return hash;
}

void* TokenClone(void* cx) {
  const PK11Ops* ops = DigestOps();
  auto* from = static_cast<TokenHash*>(cx);
  if (ops == nullptr || from == nullptr) {
    PORT_SetError(ops == nullptr ? SECERR_NO_MODULE : SECERR_INVALID_ARGS);
    return nullptr;
  }
  PK11Context* context = ops->cloneContext(from->context);
  if (context == nullptr) return nullptr;
  // The recorded error is copied too, so a clone of a digest that already failed also fails at its
  // end.
  TokenHash* hash = NewHash(context, from->error);
  if (hash == nullptr) {
    ops->destroyContext(context, PR_TRUE);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  return hash;
}

// A token context cannot be kept without its session: it is released
// whatever the flag says.
void TokenDestroy(void* cx, PRBool) {
  auto* hash = static_cast<TokenHash*>(cx);
  if (hash == nullptr) return;
  if (const PK11Ops* ops = DigestOps(); ops != nullptr) ops->destroyContext(hash->context, PR_TRUE);
  FreeHash(hash);
}

void TokenBegin(void* cx) {
  auto* hash = static_cast<TokenHash*>(cx);
  if (hash == nullptr) return;
  const PK11Ops* ops = DigestOps();
  // A new begin drops the failure of the previous run, which makes the context usable again.
  hash->error = 0;
  if (ops == nullptr) {
    hash->error = SECERR_NO_MODULE;
  } else if (ops->digestBegin(hash->context) != SEC_SUCCESS) {
    // An error of 0 means no failure. If the failed step left no code, a general one is stored;
    // otherwise the end would go on and return a digest as if the step had worked.
    hash->error = PORT_GetError() != 0 ? PORT_GetError() : SECERR_LIBRARY_FAILURE;
  }
}

void TokenUpdate(void* cx, const unsigned char* in, unsigned int len) {
  auto* hash = static_cast<TokenHash*>(cx);
  // After the first failure further input is dropped, so the end reports the original code and not
  // a later one.
  if (hash == nullptr || hash->error != 0) return;
  const PK11Ops* ops = DigestOps();
  if (ops == nullptr) {
    hash->error = SECERR_NO_MODULE;
  } else if (ops->digestOp(hash->context, in, len) != SEC_SUCCESS) {
    hash->error = PORT_GetError() != 0 ? PORT_GetError() : SECERR_LIBRARY_FAILURE;
  }
}

// The arguments, the capacity and the recorded error are checked before the token is asked for
// anything. A call refused for a short capacity therefore leaves the digest unfinished, and it can
// be ended again with a larger buffer.
template <unsigned int Length>
SECStatus TokenEnd(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxLen) {
  auto* hash = static_cast<TokenHash*>(cx);
  if (hash == nullptr || out == nullptr || outLen == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (maxLen < Length) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  if (hash->error != 0) {
    PORT_SetError(hash->error);
    return SEC_FAILURE;
  }
  const PK11Ops* ops = DigestOps();
  if (ops == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return SEC_FAILURE;
  }
  unsigned int len = 0;
  if (ops->digestFinal(hash->context, out, &len, maxLen) != SEC_SUCCESS) return SEC_FAILURE;
  // A token that returns another length than the row promises, such as 16 bytes for SHA-1, is an
  // error. The buffer may be written by then, but the caller's length is not.
  if (len != Length) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return SEC_FAILURE;
  }
  *outLen = len;
  return SEC_SUCCESS;
}

}  // namespace

// SECHashType values index this table directly, so the rows must stay in the order null, MD2, MD5,
// SHA-1.
const SECHashObject SECRawHashObjects[SEC_HASH_TOTAL] = {
    {0, NullNew, NullClone, NullDestroy, NullBegin, NullUpdate, NullEnd},
    {MD2_LENGTH, Md2::create, Md2::clone, Md2::destroy, Md2::begin, Md2::update, Md2::end},
    {MD5_LENGTH, Md5::create, Md5::clone, Md5::destroy, Md5::begin, Md5::update, Md5::end},
    {SHA1_LENGTH, Sha1::create, Sha1::clone, Sha1::destroy, Sha1::begin, Sha1::update, Sha1::end},
};

// Same row order as above. Only create and end differ between the token rows, by tag and by
// length; the other operations work on any token context and are shared.
const SECHashObject SECHashObjects[SEC_HASH_TOTAL] = {
    {0, NullNew, NullClone, NullDestroy, NullBegin, NullUpdate, NullEnd},
    {MD2_LENGTH, TokenNew<OIDTAG_MD2>, TokenClone, TokenDestroy, TokenBegin, TokenUpdate, TokenEnd<MD2_LENGTH>},
    {MD5_LENGTH, TokenNew<OIDTAG_MD5>, TokenClone, TokenDestroy, TokenBegin, TokenUpdate, TokenEnd<MD5_LENGTH>},
    {SHA1_LENGTH, TokenNew<OIDTAG_SHA1>, TokenClone, TokenDestroy, TokenBegin, TokenUpdate, TokenEnd<SHA1_LENGTH>},
};

// The release store pairs with the acquire load below: a thread that sees the flag set also sees
// what the starting thread wrote before it.
void SEC_Init() { sec_inited.store(true, std::memory_order_release); }

PRBool SEC_IsInitialized() { return sec_inited.load(std::memory_order_acquire) ? PR_TRUE : PR_FALSE; }
