// The raw hash-object table and the library's start-up flag.
#include "security/lib/hash/hash_objects.h"

#include <atomic>

#include "security/lib/hash/digests.h"

namespace {

// The null hash: no context, nothing absorbed, an empty digest.
void* NullNew() { return nullptr; }
void* NullClone(void*) { return nullptr; }
void NullDestroy(void*, PRBool) {}
void NullBegin(void*) {}
void NullUpdate(void*, const unsigned char*, unsigned int) {}
SECStatus NullEnd(void*, unsigned char*, unsigned int* outputLen, unsigned int) {
  if (outputLen != nullptr) *outputLen = 0;
  return SEC_SUCCESS;
}

// Adapts a digest's typed operations to the table's untyped slots.
template <typename Context, Context* (*New)(), Context* (*Clone)(const Context*), void (*Destroy)(Context*, PRBool),
          void (*Begin)(Context*), void (*Update)(Context*, const unsigned char*, unsigned int),
          SECStatus (*End)(Context*, unsigned char*, unsigned int*, unsigned int)>
struct Slots {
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

}  // namespace

const SECHashObject SECRawHashObjects[SEC_HASH_TOTAL] = {
    {0, NullNew, NullClone, NullDestroy, NullBegin, NullUpdate, NullEnd},
    {MD2_LENGTH, Md2::create, Md2::clone, Md2::destroy, Md2::begin, Md2::update, Md2::end},
    {MD5_LENGTH, Md5::create, Md5::clone, Md5::destroy, Md5::begin, Md5::update, Md5::end},
    {SHA1_LENGTH, Sha1::create, Sha1::clone, Sha1::destroy, Sha1::begin, Sha1::update, Sha1::end},
};

void SEC_Init() { sec_inited.store(true, std::memory_order_release); }

PRBool SEC_IsInitialized() { return sec_inited.load(std::memory_order_acquire) ? PR_TRUE : PR_FALSE; }
