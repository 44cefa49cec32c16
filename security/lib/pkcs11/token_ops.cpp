// The built-in token's cryptographic operations: encryption and decryption
// (with PKCS #5 padding for the _PAD mechanisms), digests and their saved
// state, HMAC, the CBC and SSL 3.0 MACs, RSA signatures and recovery, and
// the dual-function calls.
//
// Every running operation is an InternalTokenContext in one of the
// session's two slots: encContext for encryption and decryption, hashContext
// for digests, signatures and verifications. Contexts own their cipher and
// hash states; key material in them (expanded keys, copied secrets, private
// keys read for the operation) is wiped when the operation ends. The state
// of a digest lives in its context, and the session keeps the record of its
// last ended operation, wiped, for its next one: a digest allocates nothing.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "security/lib/crypto/des.h"
#include "security/lib/crypto/digest_info.h"
#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/crypto/rc2.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/crypto/rc5.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/internal.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oidtag.h"

namespace ks::pkcs11 {

enum ContextType : int {
  kEncrypt = 0,
  kDecrypt = 1,
  kHash = 2,
  kSign = 3,
  kSignRecover = 4,
  kVerify = 5,
  kVerifyRecover = 6,
};

// One cipher call: the algorithms' shared convention (out may equal in).
using CipherFunc = SECStatus (*)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                                 const unsigned char* in, unsigned int inLen);
using DestroyFunc = void (*)(void* cx);
using HashUpdateFunc = void (*)(void* cx, const unsigned char* in, unsigned int len);
// Writes the digest or MAC (at most 20 bytes) and its length.
using HashEndFunc = SECStatus (*)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut);
// Signs the finished digest or data: out holds at least the key's size.
using SignFunc = SECStatus (*)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                               const unsigned char* in, unsigned int inLen);
// Checks a signature over the finished digest or data.
using VerifyFunc = SECStatus (*)(void* cx, const unsigned char* sig, unsigned int sigLen, const unsigned char* data,
                                 unsigned int dataLen);

struct InternalTokenContext {
  ContextType type;
  bool multi;                   // C_xxxUpdate / C_xxxFinal allowed
  bool doPad;                   // PKCS #5 padding
  unsigned int blockSize;       // of the padded or MAC cipher
  unsigned int padDataLength;   // bytes held in padBuf
  unsigned char padBuf[16];     // bytes held back between updates
  unsigned char macBuf[16];     // last cipher block of a CBC MAC
  unsigned int macSize;         // MAC bytes given out (CBC, HMAC and SSL MACs)
  bool isMac;                   // a CBC MAC: the cipher runs in the hash slot
  void* cipherInfo;             // cipher context, key record or parameter record
  CipherFunc update;            // the cipher (encryption, decryption)
  SignFunc sign;                // signature over the finished data
  VerifyFunc verify;            // verification over the finished data
  DestroyFunc destroy;          // frees cipherInfo
  void* hashInfo;               // digest or MAC state
  HashUpdateFunc hashUpdate;
  HashEndFunc hashEnd;
  DestroyFunc hashDestroy;
  unsigned int stateLen;        // flattened digest size (saved state)
  CK_MECHANISM_TYPE mech;       // the digest mechanism of a plain digest
  unsigned int maxOutLen;       // RSA: the modulus length (output, and a decryption's input); DSA: 40
  // The data a single-part signature or check takes: exactly dataLen bytes
  // when dataLenExact (CKM_DSA: a 20-byte digest), else at most dataLen
  // (RSA: the modulus's length, less 11 with PKCS #1 padding); 0: any.
  unsigned int dataLen;
  bool dataLenExact;
  // The state of a plain digest or of a hashed signature's digest (hashInfo
  // points here; no hashDestroy).
  union {
    MD2Context md2;
    MD5Context md5;
    SHA1Context sha1;
  } digestState;
};

namespace {

// Frees what the context holds and wipes it, ready for another operation.
void WipeContext(InternalTokenContext* cx) {
  if (cx->cipherInfo != nullptr && cx->destroy != nullptr) cx->destroy(cx->cipherInfo);
  if (cx->hashInfo != nullptr && cx->hashDestroy != nullptr) cx->hashDestroy(cx->hashInfo);
  explicit_bzero(cx, sizeof *cx);
}

}  // namespace

void FreeContext(InternalTokenContext* cx) {
  if (cx == nullptr) return;
  WipeContext(cx);
  delete cx;
}

namespace {

// ------------------------------------------------------------ helpers

InternalTokenContext*& SlotOf(InternalTokenSession* s, ContextType type) {
  return type <= kDecrypt ? s->encContext : s->hashContext;
}

// Empties the session's slot for the type, freeing what it held; the wiped
// record stays with the session for its next operation.
void EndContext(InternalTokenSession* s, ContextType type) {
  InternalTokenContext*& slot = SlotOf(s, type);
  InternalTokenContext* cx = slot;
  slot = nullptr;
  if (cx == nullptr) return;
  if (s->spareContext != nullptr) {
    FreeContext(cx);
    return;
  }
  WipeContext(cx);
  s->spareContext = cx;
}

// The running context of a type; multi-part calls need a multi-part one.
CK_RV GetContext(InternalTokenSession* s, ContextType type, bool needMulti, InternalTokenContext** out) {
  InternalTokenContext* cx = SlotOf(s, type);
  if (cx == nullptr || cx->type != type) return CKR_OPERATION_NOT_INITIALIZED;
  if (needMulti && !cx->multi) return CKR_OPERATION_NOT_INITIALIZED;
  *out = cx;
  return CKR_OK;
}

bool ReadBool(InternalTokenObject* o, CK_ATTRIBUTE_TYPE t) {
  PR_Lock(o->attributeLock);
  const bool v = IsTrue(o, t);
  PR_Unlock(o->attributeLock);
  return v;
}

bool ReadKeyType(InternalTokenObject* o, CK_KEY_TYPE* kt) {
  PR_Lock(o->attributeLock);
  const bool ok = ReadUlong(o, CKA_KEY_TYPE, kt);
  PR_Unlock(o->attributeLock);
  return ok;
}

// Copies CKA_VALUE; false when absent.
bool ReadValue(InternalTokenObject* o, Wiped* out) {
  PR_Lock(o->attributeLock);
  InternalTokenAttribute* a = FindAttribute(o, CKA_VALUE);
  bool ok = a != nullptr;
  if (ok) {
    const auto* p = static_cast<const unsigned char*>(a->attrib.pValue);
    out->v.assign(p, p + (p == nullptr ? 0 : a->attrib.ulValueLen));
  }
  PR_Unlock(o->attributeLock);
  return ok;
}

// Checks the key of a starting operation: known, visible, of the secret or
// expected class, with the usage attribute set. A key whose attributes do
// not allow the use is CKR_KEY_FUNCTION_NOT_PERMITTED, as the standard
// names it, for every start (wrapping and unwrapping included).
CK_RV CheckKey(InternalTokenSession* s, InternalTokenObject* key, CK_OBJECT_CLASS expected,
               CK_ATTRIBUTE_TYPE usage) {
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (ReadBool(key, CKA_PRIVATE) && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  if (key->objclass != CKO_SECRET_KEY && key->objclass != expected) return CKR_KEY_TYPE_INCONSISTENT;
  if (!ReadBool(key, usage)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// A new context in the session's slot for the type (CKR_OPERATION_ACTIVE
// when taken). The caller fills it; on failure it calls EndContext.
CK_RV StartContext(InternalTokenSession* s, ContextType type, InternalTokenContext** out) {
  InternalTokenContext*& slot = SlotOf(s, type);
  if (slot != nullptr) return CKR_OPERATION_ACTIVE;
  InternalTokenContext* cx = s->spareContext;  // wiped when it was kept
  s->spareContext = nullptr;
  if (cx == nullptr) cx = new (std::nothrow) InternalTokenContext{};
  if (cx == nullptr) return CKR_HOST_MEMORY;
  cx->type = type;
  cx->multi = true;
  slot = cx;
  *out = cx;
  return CKR_OK;
}

// The caller's output buffer under the two-call convention: a null buffer
// asks for the length, a short one gets CKR_BUFFER_TOO_SMALL; both set the
// needed length and leave the operation running.
CK_RV CheckOut(CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG needed, bool* sizeOnly) {
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  *sizeOnly = false;
  if (out == nullptr) {
    *outLen = needed;
    *sizeOnly = true;
    return CKR_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

unsigned int Narrow(CK_ULONG v) { return v > 0xffffffffUL ? 0xffffffffU : static_cast<unsigned int>(v); }

// ------------------------------------------------------------ digests

struct DigestKind {
  CK_MECHANISM_TYPE mech;
  SECOidTag tag;
  unsigned int length;
  unsigned int stateLen;
  void* (*create)();  // a begun state on the heap (the SSL 3.0 MACs)
  void (*begin)(void*);  // begins a state in place
  HashUpdateFunc update;
  HashEndFunc end;
  DestroyFunc destroy;
  unsigned int (*flattenSize)(const void*);
  SECStatus (*flatten)(const void*, unsigned char*);
};

template <typename C, C* (*New)(), void (*Begin)(C*)>
void* CreateBegun() {
  C* c = New();
  if (c != nullptr) Begin(c);
  return c;
}

const DigestKind kDigests[] = {
    {CKM_MD2, OIDTAG_MD2, MD2_LENGTH, sizeof(MD2Context), CreateBegun<MD2Context, MD2_NewContext, MD2_Begin>,
     [](void* c) { MD2_Begin(static_cast<MD2Context*>(c)); },
     [](void* c, const unsigned char* in, unsigned int n) { MD2_Update(static_cast<MD2Context*>(c), in, n); },
     [](void* c, unsigned char* o, unsigned int* l, unsigned int m) {
       return MD2_End(static_cast<MD2Context*>(c), o, l, m);
     },
     [](void* c) { MD2_DestroyContext(static_cast<MD2Context*>(c), PR_TRUE); },
     [](const void* c) { return MD2_FlattenSize(static_cast<const MD2Context*>(c)); },
     [](const void* c, unsigned char* o) { return MD2_Flatten(static_cast<const MD2Context*>(c), o); }},
    {CKM_MD5, OIDTAG_MD5, MD5_LENGTH, sizeof(MD5Context), CreateBegun<MD5Context, MD5_NewContext, MD5_Begin>,
     [](void* c) { MD5_Begin(static_cast<MD5Context*>(c)); },
     [](void* c, const unsigned char* in, unsigned int n) { MD5_Update(static_cast<MD5Context*>(c), in, n); },
     [](void* c, unsigned char* o, unsigned int* l, unsigned int m) {
       return MD5_End(static_cast<MD5Context*>(c), o, l, m);
     },
     [](void* c) { MD5_DestroyContext(static_cast<MD5Context*>(c), PR_TRUE); },
     [](const void* c) { return MD5_FlattenSize(static_cast<const MD5Context*>(c)); },
     [](const void* c, unsigned char* o) { return MD5_Flatten(static_cast<const MD5Context*>(c), o); }},
    {CKM_SHA_1, OIDTAG_SHA1, SHA1_LENGTH, sizeof(SHA1Context), CreateBegun<SHA1Context, SHA1_NewContext, SHA1_Begin>,
     [](void* c) { SHA1_Begin(static_cast<SHA1Context*>(c)); },
     [](void* c, const unsigned char* in, unsigned int n) { SHA1_Update(static_cast<SHA1Context*>(c), in, n); },
     [](void* c, unsigned char* o, unsigned int* l, unsigned int m) {
       return SHA1_End(static_cast<SHA1Context*>(c), o, l, m);
     },
     [](void* c) { SHA1_DestroyContext(static_cast<SHA1Context*>(c), PR_TRUE); },
     [](const void* c) { return SHA1_FlattenSize(static_cast<const SHA1Context*>(c)); },
     [](const void* c, unsigned char* o) { return SHA1_Flatten(static_cast<const SHA1Context*>(c), o); }},
};

const DigestKind* DigestFor(CK_MECHANISM_TYPE mech) {
  for (const DigestKind& d : kDigests) {
    if (d.mech == mech) return &d;
  }
  return nullptr;
}

// Whether a flattened digest context is one the digest can continue from
// without reading or writing outside its buffers.
bool FlatStateIsSound(CK_MECHANISM_TYPE mech, const unsigned char* p) {
  // Only the counts are read, from wherever the image has them.
  auto word = [p](size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
  };
  if (mech == CKM_MD2) return word(offsetof(MD2Context, count)) < 16;
  // The buffered byte count is the bit count's low bytes.
  if (mech == CKM_MD5) return (word(offsetof(MD5Context, count)) & 7) == 0;
  const uint32_t blockBytes = word(offsetof(SHA1Context, blockBytes));
  return blockBytes < 64 && (word(offsetof(SHA1Context, countLow)) & 63) == blockBytes;
}

// Starts a digest of kind d in the context's own state: begun, or taken
// from a flattened state (checked by FlatStateIsSound) when one is given.
CK_RV AttachDigest(InternalTokenContext* cx, const DigestKind* d, const unsigned char* image = nullptr) {
  static_assert(sizeof cx->digestState >= sizeof(SHA1Context));
  if (image != nullptr) {
    std::memcpy(&cx->digestState, image, d->stateLen);
  } else {
    d->begin(&cx->digestState);
  }
  cx->hashInfo = &cx->digestState;
  cx->hashUpdate = d->update;
  cx->hashEnd = d->end;
  cx->hashDestroy = nullptr;
  cx->stateLen = d->stateLen;
  cx->mech = d->mech;
  return CKR_OK;
}

// ------------------------------------------------------------ ciphers

template <typename C, SECStatus (*F)(C*, unsigned char*, unsigned int*, unsigned int, const unsigned char*,
                                     unsigned int)>
SECStatus Call(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
               unsigned int inLen) {
  return F(static_cast<C*>(cx), out, outLen, maxOut, in, inLen);
}

void DestroyDES(void* c) { DES_DestroyContext(static_cast<DESContext*>(c), PR_TRUE); }
void DestroyRC2(void* c) { RC2_DestroyContext(static_cast<RC2Context*>(c), PR_TRUE); }
void DestroyRC4(void* c) { RC4_DestroyContext(static_cast<RC4Context*>(c), PR_TRUE); }
void DestroyRC5(void* c) { RC5_DestroyContext(static_cast<RC5Context*>(c), PR_TRUE); }

// The published fixed keys of the CDMF key transformation.
constexpr unsigned char kCdmfKey1[8] = {0xC4, 0x08, 0xB0, 0x54, 0x0B, 0xA1, 0xE0, 0xAE};
constexpr unsigned char kCdmfKey2[8] = {0xEF, 0x2C, 0x04, 0x1C, 0xE6, 0x38, 0x2F, 0xE6};

}  // namespace

// Turns an 8-byte CDMF key into the DES key that masks data with it.
CK_RV pk11_cdmf2des(const unsigned char* cdmfKey, unsigned char* desKey) {
  unsigned char k[8], t[8];
  for (int i = 0; i < 8; ++i) k[i] = cdmfKey[i] & 0xfe;
  DESKeySchedule ks;
  DESKey(kCdmfKey1, PR_TRUE, ks);
  DES(ks, k, t);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<unsigned char>((t[i] ^ k[i]) & ((i % 2 == 0) ? 0x0e : 0xfe));
  DESKey(kCdmfKey2, PR_TRUE, ks);
  DES(ks, t, desKey);
  SetDESParity(desKey, 8);
  explicit_bzero(k, sizeof k);
  explicit_bzero(t, sizeof t);
  explicit_bzero(ks, sizeof ks);
  return CKR_OK;
}

namespace {

// A symmetric cipher context for a mechanism and key value: sets the
// cipher routine, its destroy routine, and the block size; PKCS #5 padding
// for the _PAD mechanisms.
CK_RV MakeSymCipher(InternalTokenContext* cx, const CK_MECHANISM* m, CK_KEY_TYPE keyType, const Wiped& key,
                    bool encrypt) {
  const CK_MECHANISM_TYPE mt = m->mechanism;
  const unsigned char* const keyData = key.v.data();
  const unsigned int keyLen = static_cast<unsigned int>(key.v.size());
  auto needKeyType = [&](CK_KEY_TYPE a, CK_KEY_TYPE b) { return keyType == a || keyType == b; };
  switch (mt) {
    case CKM_RC4: {
      if (keyType != CKK_RC4) return CKR_KEY_TYPE_INCONSISTENT;
      if (keyLen < 1 || keyLen > 256) return CKR_KEY_SIZE_RANGE;
      RC4Context* c = RC4_CreateContext(keyData, keyLen);
      if (c == nullptr) return CKR_HOST_MEMORY;
      cx->cipherInfo = c;
      cx->update = encrypt ? Call<RC4Context, RC4_Encrypt> : Call<RC4Context, RC4_Decrypt>;
      cx->destroy = DestroyRC4;
      cx->blockSize = 1;
      return CKR_OK;
    }
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: {
      if (keyType != CKK_RC2) return CKR_KEY_TYPE_INCONSISTENT;
      CK_ULONG bits;
      const unsigned char* iv = nullptr;
      if (mt == CKM_RC2_ECB) {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC2_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        bits = *static_cast<const CK_RC2_PARAMS*>(m->pParameter);
      } else {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC2_CBC_PARAMS)) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* p = static_cast<const CK_RC2_CBC_PARAMS*>(m->pParameter);
        bits = p->ulEffectiveBits;
        iv = p->iv;
      }
      if (bits == 0 || bits > 1024) return CKR_MECHANISM_PARAM_INVALID;
      if (keyLen < 1 || keyLen > 128) return CKR_KEY_SIZE_RANGE;
      RC2Context* c = RC2_CreateContext(keyData, keyLen, iv, mt == CKM_RC2_ECB ? RC2_ECB : RC2_CBC,
                                        static_cast<unsigned int>((bits + 7) / 8));
      if (c == nullptr) return CKR_HOST_MEMORY;
      cx->cipherInfo = c;
      cx->update = encrypt ? Call<RC2Context, RC2_Encrypt> : Call<RC2Context, RC2_Decrypt>;
      cx->destroy = DestroyRC2;
      cx->blockSize = 8;
      cx->doPad = mt == CKM_RC2_CBC_PAD;
      return CKR_OK;
    }
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_CDMF_ECB:
    case CKM_CDMF_CBC:
    case CKM_CDMF_CBC_PAD:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: {
      const bool cdmf = mt == CKM_CDMF_ECB || mt == CKM_CDMF_CBC || mt == CKM_CDMF_CBC_PAD;
      const bool triple = mt == CKM_DES3_ECB || mt == CKM_DES3_CBC || mt == CKM_DES3_CBC_PAD;
      const bool ecb = mt == CKM_DES_ECB || mt == CKM_CDMF_ECB || mt == CKM_DES3_ECB;
      if (cdmf ? keyType != CKK_CDMF : triple ? !needKeyType(CKK_DES2, CKK_DES3) : keyType != CKK_DES) {
        return CKR_KEY_TYPE_INCONSISTENT;
      }
      const unsigned char* iv = nullptr;
      if (!ecb) {
        if (m->pParameter == nullptr || m->ulParameterLen != 8) return CKR_MECHANISM_PARAM_INVALID;
        iv = static_cast<const unsigned char*>(m->pParameter);
      }
      unsigned char k[24];
      if (triple) {
        // A two-key value is used as K1 K2 K1.
        if (keyLen != 16 && keyLen != 24) return CKR_KEY_SIZE_RANGE;
        std::memcpy(k, keyData, 16);
        std::memcpy(k + 16, keyData + (keyLen == 16 ? 0 : 16), 8);
      } else {
        if (keyLen != 8) return CKR_KEY_SIZE_RANGE;
        if (cdmf) {
          pk11_cdmf2des(keyData, k);
        } else {
          std::memcpy(k, keyData, 8);
        }
      }
      const int mode = triple ? (ecb ? DES_EDE3_ECB : DES_EDE3_CBC) : (ecb ? DES_ECB : DES_CBC);
      DESContext* c = DES_CreateContext(k, iv, mode, encrypt ? PR_TRUE : PR_FALSE);
      explicit_bzero(k, sizeof k);
      if (c == nullptr) return CKR_HOST_MEMORY;
      cx->cipherInfo = c;
      cx->update = encrypt ? Call<DESContext, DES_Encrypt> : Call<DESContext, DES_Decrypt>;
      cx->destroy = DestroyDES;
      cx->blockSize = 8;
      cx->doPad = mt == CKM_DES_CBC_PAD || mt == CKM_CDMF_CBC_PAD || mt == CKM_DES3_CBC_PAD;
      return CKR_OK;
    }
    case CKM_RC5_ECB:
    case CKM_RC5_CBC:
    case CKM_RC5_CBC_PAD: {
      if (keyType != CKK_RC5) return CKR_KEY_TYPE_INCONSISTENT;
      CK_ULONG wordSize, rounds;
      const unsigned char* iv = nullptr;
      if (mt == CKM_RC5_ECB) {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC5_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RC5_PARAMS*>(m->pParameter);
        wordSize = p->ulWordsize;
        rounds = p->ulRounds;
      } else {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC5_CBC_PARAMS)) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* p = static_cast<const CK_RC5_CBC_PARAMS*>(m->pParameter);
        wordSize = p->ulWordsize;
        rounds = p->ulRounds;
        if (p->pIv == nullptr || p->ulIvLen != 2 * wordSize) return CKR_MECHANISM_PARAM_INVALID;
        iv = p->pIv;
      }
      // The cipher takes 32-bit words and at most 255 rounds.
      if (wordSize != 4 || rounds > 255) return CKR_MECHANISM_PARAM_INVALID;
      if (keyLen > 255) return CKR_KEY_SIZE_RANGE;
      SECItem k{0, const_cast<unsigned char*>(keyData), keyLen};
      RC5Context* c = RC5_CreateContext(&k, static_cast<unsigned int>(rounds), static_cast<unsigned int>(wordSize),
                                        iv, mt == CKM_RC5_ECB ? RC5_ECB : RC5_CBC);
      if (c == nullptr) return CKR_HOST_MEMORY;
      cx->cipherInfo = c;
      cx->update = encrypt ? Call<RC5Context, RC5_Encrypt> : Call<RC5Context, RC5_Decrypt>;
      cx->destroy = DestroyRC5;
      cx->blockSize = static_cast<unsigned int>(2 * wordSize);
      cx->doPad = mt == CKM_RC5_CBC_PAD;
      return CKR_OK;
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// ------------------------------------------------------------ RSA

struct RsaKey {
  std::shared_ptr<SECKEYLowPrivateKey> privKey;  // see pk11_GetPrivKey
  SECKEYLowPrivateKey* priv = nullptr;           // privKey's record
  SECKEYLowPublicKey* pub = nullptr;             // the object's record (kept by the object)
  InternalTokenObject* obj = nullptr;            // keeps the public record alive (a reference)
};

void DestroyRsaKey(void* p) {
  auto* k = static_cast<RsaKey*>(p);
  if (k->obj != nullptr) FreeObject(k->obj);
  delete k;
}

// The key record of an RSA key object for a private (sign, decrypt) or
// public (verify, encrypt) operation.
CK_RV MakeRsaKey(InternalTokenObject* key, bool priv, RsaKey** out) {
  CK_KEY_TYPE kt;
  if (!ReadKeyType(key, &kt) || kt != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
  const CK_OBJECT_CLASS want = priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  if (key->objclass != want) return CKR_KEY_TYPE_INCONSISTENT;
  auto* k = new (std::nothrow) RsaKey{};
  if (k == nullptr) return CKR_HOST_MEMORY;
  if (priv) {
    k->privKey = pk11_GetPrivKey(key);
    k->priv = k->privKey.get();
    if (k->priv == nullptr || k->priv->keyType != rsaKey) {
      DestroyRsaKey(k);
      return CKR_KEY_HANDLE_INVALID;
    }
  } else {
    k->pub = pk11_GetPubKey(key);
    if (k->pub == nullptr || k->pub->keyType != rsaKey) {
      DestroyRsaKey(k);
      return CKR_KEY_HANDLE_INVALID;
    }
    // The record belongs to the object: hold a reference while in use.
    k->obj = ObjectFromHandle(key->slot, key->handle);
    if (k->obj == nullptr) {
      DestroyRsaKey(k);
      return CKR_KEY_HANDLE_INVALID;
    }
  }
  // A key of a size the token does not take (one a database of an earlier
  // build holds) is refused here rather than failing in the middle.
  const SECItem& modulus = k->priv != nullptr ? k->priv->u.rsa.modulus : k->pub->u.rsa.modulus;
  if (CK_RV rv = pk11_CheckKeySize(CKK_RSA, modulus.data, modulus.len); rv != CKR_OK) {
    DestroyRsaKey(k);
    return rv;
  }
  *out = k;
  return CKR_OK;
}

unsigned int RsaLen(const RsaKey* k) {
  return k->priv != nullptr ? RSA_PrivateModulusLen(k->priv) : RSA_PublicModulusLen(k->pub);
}


// ------------------------------------------------------------ running data

bool Overlaps(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen) {
  return a < b + blen && b < a + alen;
}

// Runs the context's cipher over n bytes (whole blocks for block ciphers).
CK_RV Crypt(InternalTokenContext* cx, unsigned char* out, const unsigned char* in, unsigned int n) {
  if (n == 0) return CKR_OK;
  unsigned int done = 0;
  if (cx->update(cx->cipherInfo, out, &done, n, in, n) != SEC_SUCCESS || done != n) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// The input of a padded update when the output overlaps it at another
// position: a wiped copy, so nothing is read after it was overwritten.
const unsigned char* SafeInput(const unsigned char* in, unsigned int inLen, const unsigned char* out, size_t outLen,
                               Wiped* copy) {
  if (inLen == 0 || (out == in) || !Overlaps(out, outLen, in, inLen)) return in;
  copy->v.assign(in, in + inLen);
  return copy->v.data();
}

CK_RV EncryptUpdateOn(InternalTokenContext* cx, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
  if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
  if (inLen > 0x7fffffffUL) return CKR_DATA_LEN_RANGE;
  const unsigned int n = static_cast<unsigned int>(inLen);
  const unsigned int b = cx->blockSize;
  bool sizeOnly;
  if (!cx->doPad) {
    if (b > 1 && n % b != 0) return CKR_DATA_LEN_RANGE;
    if (CK_RV rv = CheckOut(out, outLen, n, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
    if (n != 0 && out != in && Overlaps(out, n, in, n)) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = Crypt(cx, out, in, n); rv != CKR_OK) return rv;
    *outLen = n;
    return CKR_OK;
  }
  const unsigned int total = cx->padDataLength + n;
  const unsigned int produce = total - total % b;
  if (CK_RV rv = CheckOut(out, outLen, produce, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  Wiped copy;
  const unsigned char* src = cx->padDataLength == 0 ? in : SafeInput(in, n, out, produce, &copy);
  const unsigned char* const srcEnd = src + n;
  unsigned int written = 0;
  if (produce == 0) {
    if (n != 0) std::memcpy(cx->padBuf + cx->padDataLength, src, n);
    cx->padDataLength += n;
    *outLen = 0;
    return CKR_OK;
  }
  if (cx->padDataLength > 0) {
    const unsigned int fill = b - cx->padDataLength;
    std::memcpy(cx->padBuf + cx->padDataLength, src, fill);
    src += fill;
    if (CK_RV rv = Crypt(cx, out, cx->padBuf, b); rv != CKR_OK) return rv;
    written = b;
    cx->padDataLength = 0;
  }
  const unsigned int remain = static_cast<unsigned int>(srcEnd - src);
  const unsigned int whole = remain - remain % b;
  if (CK_RV rv = Crypt(cx, out + written, src, whole); rv != CKR_OK) return rv;
  written += whole;
  std::memcpy(cx->padBuf, src + whole, remain - whole);
  cx->padDataLength = remain - whole;
  *outLen = written;
  return CKR_OK;
}

CK_RV DecryptUpdateOn(InternalTokenContext* cx, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
  if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
  if (inLen > 0x7fffffffUL) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const unsigned int n = static_cast<unsigned int>(inLen);
  const unsigned int b = cx->blockSize;
  bool sizeOnly;
  if (!cx->doPad) {
    if (b > 1 && n % b != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (CK_RV rv = CheckOut(out, outLen, n, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
    if (n != 0 && out != in && Overlaps(out, n, in, n)) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = Crypt(cx, out, in, n); rv != CKR_OK) return rv;
    *outLen = n;
    return CKR_OK;
  }
  // Each update holds back its last block: it may be the padding.
  if (n == 0 || n % b != 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const unsigned int produce = cx->padDataLength + n - b;
  if (CK_RV rv = CheckOut(out, outLen, produce, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  Wiped copy;
  const unsigned char* src = cx->padDataLength == 0 ? in : SafeInput(in, n, out, produce, &copy);
  unsigned int written = 0;
  if (cx->padDataLength > 0) {
    if (CK_RV rv = Crypt(cx, out, cx->padBuf, b); rv != CKR_OK) return rv;
    written = b;
    cx->padDataLength = 0;
  }
  unsigned char last[16];
  std::memcpy(last, src + n - b, b);
  if (CK_RV rv = Crypt(cx, out + written, src, n - b); rv != CKR_OK) return rv;
  written += n - b;
  std::memcpy(cx->padBuf, last, b);
  cx->padDataLength = b;
  *outLen = written;
  return CKR_OK;
}

// ------------------------------------------------------------ MACs

// The CBC MAC: blocks chained through the CBC cipher, a partial block
// pending, zero-padded at the end.
void CbcMacUpdate(InternalTokenContext* cx, const unsigned char* in, unsigned int n, CK_RV* rv) {
  const unsigned int b = cx->blockSize;
  while (n > 0 && *rv == CKR_OK) {
    const unsigned int take = std::min(n, b - cx->padDataLength);
    std::memcpy(cx->padBuf + cx->padDataLength, in, take);
    cx->padDataLength += take;
    in += take;
    n -= take;
    if (cx->padDataLength == b) {
      *rv = Crypt(cx, cx->macBuf, cx->padBuf, b);
      cx->padDataLength = 0;
    }
  }
}

CK_RV CbcMacFinish(InternalTokenContext* cx, unsigned char* mac) {
  if (cx->padDataLength > 0) {
    std::memset(cx->padBuf + cx->padDataLength, 0, cx->blockSize - cx->padDataLength);
    if (CK_RV rv = Crypt(cx, cx->macBuf, cx->padBuf, cx->blockSize); rv != CKR_OK) return rv;
    cx->padDataLength = 0;
  }
  std::memcpy(mac, cx->macBuf, cx->macSize);
  return CKR_OK;
}

// The SSL 3.0 MAC: H(secret || pad2 || H(secret || pad1 || data)).
struct Ssl3Mac {
  const DigestKind* digest;
  void* inner;
  unsigned int padLen;  // 48 for MD5, 40 for SHA-1
  unsigned int secretLen;
  unsigned char secret[256];
};

void DestroySsl3Mac(void* p) {
  auto* m = static_cast<Ssl3Mac*>(p);
  if (m->inner != nullptr) m->digest->destroy(m->inner);
  explicit_bzero(m, sizeof *m);
  delete m;
}

void Ssl3Update(void* p, const unsigned char* in, unsigned int n) {
  auto* m = static_cast<Ssl3Mac*>(p);
  m->digest->update(m->inner, in, n);
}

SECStatus Ssl3End(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut) {
  auto* m = static_cast<Ssl3Mac*>(p);
  unsigned char inner[SHA1_LENGTH];
  unsigned int innerLen = 0;
  if (m->digest->end(m->inner, inner, &innerLen, sizeof inner) != SEC_SUCCESS) return SEC_FAILURE;
  void* outer = m->digest->create();
  if (outer == nullptr) return SEC_FAILURE;
  unsigned char pad[48];
  std::memset(pad, 0x5c, sizeof pad);
  m->digest->update(outer, m->secret, m->secretLen);
  m->digest->update(outer, pad, m->padLen);
  m->digest->update(outer, inner, innerLen);
  const SECStatus st = m->digest->end(outer, out, outLen, maxOut);
  m->digest->destroy(outer);
  explicit_bzero(inner, sizeof inner);
  return st;
}

void HmacUpdate(void* p, const unsigned char* in, unsigned int n) { HMAC_Update(static_cast<HMACContext*>(p), in, n); }
SECStatus HmacEnd(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut) {
  return HMAC_Finish(static_cast<HMACContext*>(p), out, outLen, maxOut);
}
void HmacDestroy(void* p) { HMAC_Destroy(static_cast<HMACContext*>(p)); }

// ------------------------------------------------------------ DigestInfo

// The DER DigestInfo of a digest with this hash (NULL parameters).
bool EncodeDigestInfo(SECOidTag tag, const unsigned char* digest, unsigned int len, std::vector<unsigned char>* out) {
  SGNDigestInfo* info = SGN_CreateDigestInfo(tag, digest, len);
  if (info == nullptr) return false;
  SECItem der{};
  const bool ok = SGN_EncodeDigestInfo(nullptr, &der, info) != nullptr;
  if (ok) out->assign(der.data, der.data + der.len);
  SECITEM_FreeItem(&der, PR_FALSE);
  SGN_DestroyDigestInfo(info);
  return ok;
}

// ------------------------------------------------------------ signatures

struct HashedRsa {
  RsaKey* key;
  SECOidTag hashTag;
};

void DestroyHashedRsa(void* p) {
  auto* h = static_cast<HashedRsa*>(p);
  DestroyRsaKey(h->key);
  delete h;
}

SECStatus SignRsaPkcs(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                      const unsigned char* in, unsigned int inLen) {
  return RSA_Sign(static_cast<RsaKey*>(p)->priv, out, outLen, maxOut, in, inLen);
}
SECStatus SignRsaRaw(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                     const unsigned char* in, unsigned int inLen) {
  return RSA_SignRaw(static_cast<RsaKey*>(p)->priv, out, outLen, maxOut, in, inLen);
}
SECStatus VerifyRsaPkcs(void* p, const unsigned char* sig, unsigned int sigLen, const unsigned char* d,
                        unsigned int dLen) {
  return RSA_CheckSign(static_cast<RsaKey*>(p)->pub, sig, sigLen, d, dLen);
}
SECStatus VerifyRsaRaw(void* p, const unsigned char* sig, unsigned int sigLen, const unsigned char* d,
                       unsigned int dLen) {
  return RSA_CheckSignRaw(static_cast<RsaKey*>(p)->pub, sig, sigLen, d, dLen);
}

SECStatus HashSign(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
                   unsigned int inLen) {
  auto* h = static_cast<HashedRsa*>(p);
  std::vector<unsigned char> der;
  if (!EncodeDigestInfo(h->hashTag, in, inLen, &der)) return SEC_FAILURE;
  return RSA_Sign(h->key->priv, out, outLen, maxOut, der.data(), static_cast<unsigned int>(der.size()));
}

// The recovered block must be exactly the DigestInfo of this hash and
// digest: trailing bytes, another hash or other parameters do not match.
SECStatus HashCheckSign(void* p, const unsigned char* sig, unsigned int sigLen, const unsigned char* digest,
                        unsigned int digestLen) {
  auto* h = static_cast<HashedRsa*>(p);
  std::vector<unsigned char> der;
  if (!EncodeDigestInfo(h->hashTag, digest, digestLen, &der)) return SEC_FAILURE;
  const unsigned int k = RSA_PublicModulusLen(h->key->pub);
  std::vector<unsigned char> recovered(k == 0 ? 1 : k);
  unsigned int got = 0;
  if (RSA_CheckSignRecover(h->key->pub, recovered.data(), &got, static_cast<unsigned int>(recovered.size()), sig,
                           sigLen) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (got != der.size() || !PORT_SameBytes(recovered.data(), der.data(), got)) return SEC_FAILURE;
  return SEC_SUCCESS;
}

// DSA: a sign context presigned once at start, or a verify context.
void DestroyDsaSign(void* p) { DSA_DestroySignContext(static_cast<DSASignContext*>(p), PR_TRUE); }
void DestroyDsaVerify(void* p) { DSA_DestroyVerifyContext(static_cast<DSAVerifyContext*>(p), PR_TRUE); }
SECStatus SignDsa(void* p, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
                  unsigned int inLen) {
  if (inLen != DSA_SUBPRIME_LEN) return SEC_FAILURE;
  return DSA_Sign(static_cast<DSASignContext*>(p), out, outLen, maxOut, in, inLen);
}
SECStatus VerifyDsa(void* p, const unsigned char* sig, unsigned int sigLen, const unsigned char* d, unsigned int dLen) {
  if (sigLen != DSA_SIGNATURE_LEN || dLen != DSA_SUBPRIME_LEN) return SEC_FAILURE;
  return DSA_Verify(static_cast<DSAVerifyContext*>(p), sig, sigLen, d, dLen);
}

// A DSA key of sizes the token does not take (one a database of an
// earlier build holds) is refused at the start, not as a memory failure.
CK_RV CheckDsaSize(const SECKEYPQGParams& pqg) {
  return pk11_CheckKeySize(CKK_DSA, pqg.prime.data, pqg.prime.len, pqg.subPrime.data, pqg.subPrime.len);
}

CK_RV MakeDsa(InternalTokenContext* cx, InternalTokenObject* key, bool sign) {
  CK_KEY_TYPE kt;
  if (!ReadKeyType(key, &kt) || kt != CKK_DSA) return CKR_KEY_TYPE_INCONSISTENT;
  if (key->objclass != (sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)) return CKR_KEY_TYPE_INCONSISTENT;
  cx->maxOutLen = DSA_SIGNATURE_LEN;
  if (!sign) {
    SECKEYLowPublicKey* pub = pk11_GetPubKey(key);
    if (pub == nullptr || pub->keyType != dsaKey) return CKR_KEY_HANDLE_INVALID;
    if (CK_RV rv = CheckDsaSize(pub->u.dsa.params); rv != CKR_OK) return rv;
    DSAVerifyContext* v = DSA_CreateVerifyContext(pub);
    if (v == nullptr) return CKR_HOST_MEMORY;
    cx->cipherInfo = v;
    cx->destroy = DestroyDsaVerify;
    cx->verify = VerifyDsa;
    return CKR_OK;
  }
  const std::shared_ptr<SECKEYLowPrivateKey> priv = pk11_GetPrivKey(key);
  if (priv == nullptr || priv->keyType != dsaKey) return CKR_KEY_HANDLE_INVALID;
  if (CK_RV rv = CheckDsaSize(priv->u.dsa.params); rv != CKR_OK) return rv;
  // The context holds its own copy of the values.
  DSASignContext* c = DSA_CreateSignContext(priv.get());
  if (c == nullptr) return CKR_HOST_MEMORY;
  cx->cipherInfo = c;
  cx->destroy = DestroyDsaSign;
  cx->sign = SignDsa;
  // k drawn evenly below q (never 160 random bits reduced mod q, which
  // lean towards small values). k has no inverse, or r is 0, with a
  // vanishing chance: draw again.
  unsigned char k[DSA_SUBPRIME_LEN];
  SECStatus st = SEC_FAILURE;
  for (int tries = 0; tries < 8 && st != SEC_SUCCESS; ++tries) {
    if (DSA_GenerateSecret(&c->q, k) != SEC_SUCCESS) break;
    st = DSA_Presign(c, k);
  }
  explicit_bzero(k, sizeof k);
  return st == SEC_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
}

// Starts a digest, signature or verification context's hash for the
// hashed mechanisms.
CK_RV AttachHash(InternalTokenContext* cx, CK_MECHANISM_TYPE digestMech) {
  const DigestKind* d = DigestFor(digestMech);
  return AttachDigest(cx, d);
}

// Sets up a MAC (CBC, HMAC, SSL 3.0) on a secret key: CKR_MECHANISM_INVALID
// when the mechanism is none of them.
CK_RV InitMac(InternalTokenContext* cx, const CK_MECHANISM* m, InternalTokenObject* key, bool* handled) {
  *handled = true;
  const CK_MECHANISM_TYPE mt = m->mechanism;
  auto generalLen = [&](CK_ULONG* len) -> bool {
    if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_MAC_GENERAL_PARAMS)) return false;
    *len = *static_cast<const CK_MAC_GENERAL_PARAMS*>(m->pParameter);
    return true;
  };
  // HMAC.
  struct HmacRow {
    CK_MECHANISM_TYPE plain, general;
    SECOidTag tag;
    unsigned int len;
  };
  static const HmacRow kHmac[] = {{CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL, OIDTAG_MD2, MD2_LENGTH},
                                  {CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, OIDTAG_MD5, MD5_LENGTH},
                                  {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, OIDTAG_SHA1, SHA1_LENGTH}};
  for (const HmacRow& r : kHmac) {
    if (mt != r.plain && mt != r.general) continue;
    CK_ULONG macLen = r.len;
    if (mt == r.general && (!generalLen(&macLen) || macLen > r.len)) return CKR_MECHANISM_PARAM_INVALID;
    if (key->objclass != CKO_SECRET_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    Wiped value;
    if (!ReadValue(key, &value)) return CKR_KEY_SIZE_RANGE;
    HMACContext* h = HMAC_Create(r.tag, value.v.data(), static_cast<unsigned int>(value.v.size()));
    if (h == nullptr) return CKR_HOST_MEMORY;
    HMAC_Begin(h);
    cx->hashInfo = h;
    cx->hashUpdate = HmacUpdate;
    cx->hashEnd = HmacEnd;
    cx->hashDestroy = HmacDestroy;
    cx->macSize = static_cast<unsigned int>(macLen);
    return CKR_OK;
  }
  // SSL 3.0 MAC.
  if (mt == CKM_SSL3_MD5_MAC || mt == CKM_SSL3_SHA1_MAC) {
    const DigestKind* d = DigestFor(mt == CKM_SSL3_MD5_MAC ? CKM_MD5 : CKM_SHA_1);
    CK_ULONG macLen;
    if (!generalLen(&macLen) || macLen > d->length) return CKR_MECHANISM_PARAM_INVALID;
    if (key->objclass != CKO_SECRET_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    Wiped value;
    if (!ReadValue(key, &value) || value.v.size() > 256) return CKR_KEY_SIZE_RANGE;
    auto* mac = new (std::nothrow) Ssl3Mac{};
    if (mac == nullptr) return CKR_HOST_MEMORY;
    mac->digest = d;
    mac->padLen = mt == CKM_SSL3_MD5_MAC ? 48 : 40;
    mac->secretLen = static_cast<unsigned int>(value.v.size());
    if (!value.v.empty()) std::memcpy(mac->secret, value.v.data(), value.v.size());
    mac->inner = d->create();
    if (mac->inner == nullptr) {
      DestroySsl3Mac(mac);
      return CKR_HOST_MEMORY;
    }
    unsigned char pad[48];
    std::memset(pad, 0x36, sizeof pad);
    d->update(mac->inner, mac->secret, mac->secretLen);
    d->update(mac->inner, pad, mac->padLen);
    cx->hashInfo = mac;
    cx->hashUpdate = Ssl3Update;
    cx->hashEnd = Ssl3End;
    cx->hashDestroy = DestroySsl3Mac;
    cx->macSize = static_cast<unsigned int>(macLen);
    return CKR_OK;
  }
  // CBC MACs: the matching CBC encryption with a zero IV.
  CK_MECHANISM cbc{0, nullptr, 0};
  unsigned char zeroIv[16] = {};
  CK_RC2_CBC_PARAMS rc2{};
  CK_RC5_CBC_PARAMS rc5{};
  CK_ULONG macLen = 0;  // 0: half the block
  bool general = false;
  switch (mt) {
    case CKM_RC2_MAC:
    case CKM_RC2_MAC_GENERAL: {
      general = mt == CKM_RC2_MAC_GENERAL;
      if (general) {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC2_MAC_GENERAL_PARAMS)) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* p = static_cast<const CK_RC2_MAC_GENERAL_PARAMS*>(m->pParameter);
        rc2.ulEffectiveBits = p->ulEffectiveBits;
        macLen = p->ulMacLength;
      } else {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC2_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        rc2.ulEffectiveBits = *static_cast<const CK_RC2_PARAMS*>(m->pParameter);
      }
      cbc = {CKM_RC2_CBC, &rc2, sizeof rc2};
      break;
    }
    case CKM_RC5_MAC:
    case CKM_RC5_MAC_GENERAL: {
      general = mt == CKM_RC5_MAC_GENERAL;
      if (general) {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC5_MAC_GENERAL_PARAMS)) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* p = static_cast<const CK_RC5_MAC_GENERAL_PARAMS*>(m->pParameter);
        rc5.ulWordsize = p->ulWordsize;
        rc5.ulRounds = p->ulRounds;
        macLen = p->ulMacLength;
      } else {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RC5_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        const auto* p = static_cast<const CK_RC5_PARAMS*>(m->pParameter);
        rc5.ulWordsize = p->ulWordsize;
        rc5.ulRounds = p->ulRounds;
      }
      if (rc5.ulWordsize > 8) return CKR_MECHANISM_PARAM_INVALID;
      rc5.pIv = zeroIv;
      rc5.ulIvLen = 2 * rc5.ulWordsize;
      cbc = {CKM_RC5_CBC, &rc5, sizeof rc5};
      break;
    }
    case CKM_DES_MAC:
    case CKM_DES_MAC_GENERAL:
    case CKM_DES3_MAC:
    case CKM_DES3_MAC_GENERAL:
    case CKM_CDMF_MAC:
    case CKM_CDMF_MAC_GENERAL: {
      general = mt == CKM_DES_MAC_GENERAL || mt == CKM_DES3_MAC_GENERAL || mt == CKM_CDMF_MAC_GENERAL;
      if (general && !generalLen(&macLen)) return CKR_MECHANISM_PARAM_INVALID;
      const CK_MECHANISM_TYPE c = (mt == CKM_DES_MAC || mt == CKM_DES_MAC_GENERAL)     ? CKM_DES_CBC
                                  : (mt == CKM_DES3_MAC || mt == CKM_DES3_MAC_GENERAL) ? CKM_DES3_CBC
                                                                                       : CKM_CDMF_CBC;
      cbc = {c, zeroIv, 8};
      break;
    }
    default:
      *handled = false;
      return CKR_MECHANISM_INVALID;
  }
  if (key->objclass != CKO_SECRET_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  CK_KEY_TYPE kt;
  if (!ReadKeyType(key, &kt)) return CKR_KEY_TYPE_INCONSISTENT;
  Wiped value;
  if (!ReadValue(key, &value)) return CKR_KEY_HANDLE_INVALID;
  if (CK_RV rv = MakeSymCipher(cx, &cbc, kt, value, true); rv != CKR_OK) return rv;
  if (general ? (macLen == 0 || macLen > cx->blockSize) : false) return CKR_MECHANISM_PARAM_INVALID;
  cx->macSize = general ? static_cast<unsigned int>(macLen) : cx->blockSize / 2;
  cx->doPad = false;
  cx->isMac = true;
  return CKR_OK;
}

// Sign or verify init for every mechanism of the signature table; the key
// must allow `usage` (CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY,
// CKA_VERIFY_RECOVER).
CK_RV InitSignature(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, ContextType type,
                    CK_ATTRIBUTE_TYPE usage) {
  const bool sign = type == kSign || type == kSignRecover;
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  InternalTokenContext* cx;
  if (CK_RV rv = StartContext(s.get(), type, &cx); rv != CKR_OK) return rv;
  ObjRef key(s->slot, hKey);
  CK_RV rv = CheckKey(s.get(), key.get(), sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, usage);
  // A key refused here (unknown handle, wrong class, usage not allowed)
  // ends the call: the mechanisms below would otherwise take it as it is.
  if (rv != CKR_OK) {
    EndContext(s.get(), type);
    return rv;
  }
  bool handled = false;
  rv = InitMac(cx, m, key.get(), &handled);
  if (rv == CKR_OK || handled) {
    if (rv != CKR_OK) EndContext(s.get(), type);
    return rv;
  }
  const CK_MECHANISM_TYPE mt = m->mechanism;
  switch (mt) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: {
      RsaKey* k;
      rv = MakeRsaKey(key.get(), sign, &k);
      if (rv != CKR_OK) break;
      cx->cipherInfo = k;
      cx->destroy = DestroyRsaKey;
      cx->multi = false;
      cx->maxOutLen = RsaLen(k);
      // (A key too short for any padded data is left to the cipher.)
      cx->dataLen = mt == CKM_RSA_PKCS ? (cx->maxOutLen > 11 ? cx->maxOutLen - 11 : 0) : cx->maxOutLen;
      cx->sign = mt == CKM_RSA_PKCS ? SignRsaPkcs : SignRsaRaw;
      cx->verify = mt == CKM_RSA_PKCS ? VerifyRsaPkcs : VerifyRsaRaw;
      break;
    }
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS: {
      if (type == kVerifyRecover || type == kSignRecover) {
        rv = CKR_MECHANISM_INVALID;
        break;
      }
      const CK_MECHANISM_TYPE dm = mt == CKM_MD2_RSA_PKCS ? CKM_MD2 : mt == CKM_MD5_RSA_PKCS ? CKM_MD5 : CKM_SHA_1;
      RsaKey* k;
      rv = MakeRsaKey(key.get(), sign, &k);
      if (rv != CKR_OK) break;
      auto* h = new (std::nothrow) HashedRsa{k, DigestFor(dm)->tag};
      if (h == nullptr) {
        DestroyRsaKey(k);
        rv = CKR_HOST_MEMORY;
        break;
      }
      cx->cipherInfo = h;
      cx->destroy = DestroyHashedRsa;
      cx->maxOutLen = RsaLen(k);
      cx->sign = HashSign;
      cx->verify = HashCheckSign;
      rv = AttachHash(cx, dm);
      break;
    }
    case CKM_DSA:
    case CKM_DSA_SHA1:
      if (type == kVerifyRecover || type == kSignRecover) {
        rv = CKR_MECHANISM_INVALID;
        break;
      }
      rv = MakeDsa(cx, key.get(), sign);
      if (rv != CKR_OK) break;
      if (mt == CKM_DSA) {
        cx->multi = false;
        cx->dataLen = DSA_SUBPRIME_LEN;
        cx->dataLenExact = true;
      } else {
        rv = AttachHash(cx, CKM_SHA_1);
      }
      break;
    default:
      rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) EndContext(s.get(), type);
  return rv;
}

CK_RV SignUpdateOn(InternalTokenContext* cx, CK_BYTE_PTR data, CK_ULONG len) {
  if (data == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  while (len > 0) {
    const unsigned int n = len > 0x40000000UL ? 0x40000000U : static_cast<unsigned int>(len);
    if (cx->isMac) {
      CK_RV rv = CKR_OK;
      CbcMacUpdate(cx, data, n, &rv);
      if (rv != CKR_OK) return rv;
    } else {
      cx->hashUpdate(cx->hashInfo, data, n);
    }
    data += n;
    len -= n;
  }
  return CKR_OK;
}

// The length a multi-part signature gives out.
unsigned int SignLen(const InternalTokenContext* cx) {
  if (cx->isMac || cx->sign == nullptr) return cx->macSize;
  return cx->maxOutLen;
}

// The one length a signature checked by a verification context has: the
// modulus's for RSA, r || s for DSA, the MAC's size for a MAC. Any other
// length is refused by the length alone (CKR_SIGNATURE_LEN_RANGE), as the
// standard asks; before, it was an invalid signature (C_Verify), a device
// error (C_VerifyRecover), or a match when a MAC was followed by anything.
unsigned int VerifiedSignatureLen(const InternalTokenContext* cx) {
  return cx->verify != nullptr ? cx->maxOutLen : cx->macSize;
}

// A signature check that failed: the signature's fault (a value not below
// the modulus, a wrong block, a mismatch) unless the memory ran out.
CK_RV FailedCheck() { return PORT_GetError() == SECERR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_SIGNATURE_INVALID; }

// Whether a single-part signature or check takes data of this length:
// CKR_DATA_LEN_RANGE when it does not, as the standard answers (a DSA digest
// of another length than 20 bytes, RSA data longer than the key signs, were
// a device error when signed and an invalid signature when checked).
CK_RV CheckDataLen(const InternalTokenContext* cx, CK_ULONG len) {
  if (cx->dataLen == 0) return CKR_OK;
  const bool fits = cx->dataLenExact ? len == cx->dataLen : len <= cx->dataLen;
  return fits ? CKR_OK : CKR_DATA_LEN_RANGE;
}

}  // namespace
}  // namespace ks::pkcs11

using namespace ks::pkcs11;

extern "C" {

// ------------------------------------------------------------ encryption

static CK_RV CipherInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, ContextType type,
                        CK_ATTRIBUTE_TYPE usage) {
  const bool encrypt = type == kEncrypt;
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  InternalTokenContext* cx;
  if (CK_RV rv = StartContext(s.get(), type, &cx); rv != CKR_OK) return rv;
  ObjRef key(s->slot, hKey);
  CK_RV rv = CheckKey(s.get(), key.get(), encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, usage);
  if (rv == CKR_OK && (m->mechanism == CKM_RSA_PKCS || m->mechanism == CKM_RSA_X_509)) {
    RsaKey* k;
    rv = MakeRsaKey(key.get(), !encrypt, &k);
    if (rv == CKR_OK) {
      cx->cipherInfo = k;
      cx->destroy = DestroyRsaKey;
      cx->multi = false;
      cx->maxOutLen = RsaLen(k);
      const bool pkcs = m->mechanism == CKM_RSA_PKCS;
      if (encrypt) {
        cx->update = pkcs ? +[](void* p, unsigned char* o, unsigned int* ol, unsigned int mo, const unsigned char* i,
                                unsigned int il) { return RSA_EncryptBlock(static_cast<RsaKey*>(p)->pub, o, ol, mo, i, il); }
                          : +[](void* p, unsigned char* o, unsigned int* ol, unsigned int mo, const unsigned char* i,
                                unsigned int il) { return RSA_EncryptRaw(static_cast<RsaKey*>(p)->pub, o, ol, mo, i, il); };
      } else {
        cx->update = pkcs ? +[](void* p, unsigned char* o, unsigned int* ol, unsigned int mo, const unsigned char* i,
                                unsigned int il) { return RSA_DecryptBlock(static_cast<RsaKey*>(p)->priv, o, ol, mo, i, il); }
                          : +[](void* p, unsigned char* o, unsigned int* ol, unsigned int mo, const unsigned char* i,
                                unsigned int il) { return RSA_DecryptRaw(static_cast<RsaKey*>(p)->priv, o, ol, mo, i, il); };
      }
    }
  } else if (rv == CKR_OK) {
    CK_KEY_TYPE kt;
    Wiped value;
    if (key->objclass != CKO_SECRET_KEY || !ReadKeyType(key.get(), &kt)) {
      rv = CKR_KEY_TYPE_INCONSISTENT;
    } else if (!ReadValue(key.get(), &value)) {
      rv = CKR_KEY_HANDLE_INVALID;
    } else {
      rv = MakeSymCipher(cx, m, kt, value, encrypt);
    }
  }
  if (rv != CKR_OK) EndContext(s.get(), type);
  return rv;
}

// Why RSA refused its input: a length the operation does not take, a value
// not below the modulus or (decrypting) a block without PKCS #1 padding are
// the caller's data at fault; anything else is the device's.
static CK_RV RsaRefusal(ContextType type) {
  switch (PORT_GetError()) {
    case SECERR_INPUT_LEN:
      return type == kEncrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    case SECERR_BAD_DATA:
      return type == kEncrypt ? CKR_DATA_INVALID : CKR_ENCRYPTED_DATA_INVALID;
    default:
      return CKR_DEVICE_ERROR;
  }
}

// A single-part RSA operation: one call of the cipher; the operation ends
// unless the caller only asked for the length or gave a short buffer. A
// decryption takes exactly one block of the modulus's length (the cipher
// reads the first block of a longer input and would answer for it alone),
// in the call that asks for the length too.
static CK_RV RsaOneShot(InternalTokenSession* s, InternalTokenContext* cx, ContextType type, CK_BYTE_PTR in,
                        CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
  if (type == kDecrypt && inLen != cx->maxOutLen) {
    EndContext(s, type);
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, cx->maxOutLen, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  unsigned int done = 0;
  PORT_SetError(0);
  const SECStatus st = cx->update(cx->cipherInfo, out, &done, Narrow(*outLen), in, Narrow(inLen));
  const CK_RV refusal = st == SEC_SUCCESS ? CKR_OK : RsaRefusal(type);
  EndContext(s, type);
  if (refusal != CKR_OK) return refusal;
  *outLen = done;
  return CKR_OK;
}

static CK_RV CipherFinal(InternalTokenSession* s, InternalTokenContext* cx, ContextType type, CK_BYTE_PTR out,
                         CK_ULONG_PTR outLen) {
  const unsigned int b = cx->blockSize;
  bool sizeOnly;
  if (!cx->doPad) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    *outLen = 0;
    EndContext(s, type);
    return CKR_OK;
  }
  if (type == kEncrypt) {
    if (CK_RV rv = CheckOut(out, outLen, b, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
    const unsigned char p = static_cast<unsigned char>(b - cx->padDataLength);
    std::memset(cx->padBuf + cx->padDataLength, p, p);
    CK_RV rv = Crypt(cx, out, cx->padBuf, b);
    EndContext(s, type);
    if (rv == CKR_OK) *outLen = b;
    return rv;
  }
  // Decryption: the held-back block ends with its padding.
  unsigned char block[16];
  if (b == 0 || b > sizeof block || cx->padDataLength != b) {
    EndContext(s, type);
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CK_RV rv = Crypt(cx, block, cx->padBuf, b);
  const unsigned int p = block[b - 1];
  if (rv == CKR_OK && (p == 0 || p > b)) rv = CKR_ENCRYPTED_DATA_INVALID;
  // Every padding byte holds the padding length.
  if (rv == CKR_OK) {
    unsigned char diff = 0;
    for (unsigned int i = b - p; i < b; ++i) diff |= static_cast<unsigned char>(block[i] ^ p);
    if (diff != 0) rv = CKR_ENCRYPTED_DATA_INVALID;
  }
  if (rv == CKR_OK) {
    // Asking for the length or giving a short buffer keeps the operation.
    if (outLen == nullptr) {
      rv = CKR_ARGUMENTS_BAD;
    } else if (out == nullptr || *outLen < b - p) {
      const bool tooSmall = out != nullptr;
      *outLen = b - p;
      explicit_bzero(block, sizeof block);
      return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    } else {
      std::memcpy(out, block, b - p);
      *outLen = b - p;
    }
  }
  explicit_bzero(block, sizeof block);
  EndContext(s, type);
  return rv;
}

static CK_RV CipherUpdate(CK_SESSION_HANDLE h, ContextType type, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), type, true, &cx); rv != CKR_OK) return rv;
  return type == kEncrypt ? EncryptUpdateOn(cx, in, inLen, out, outLen) : DecryptUpdateOn(cx, in, inLen, out, outLen);
}

static CK_RV CipherFinalEntry(CK_SESSION_HANDLE h, ContextType type, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), type, true, &cx); rv != CKR_OK) return rv;
  return CipherFinal(s.get(), cx, type, out, outLen);
}

// The single-part call: RSA in one step; the others as update then final,
// with the whole output counted before anything is written.
static CK_RV CipherOneShot(CK_SESSION_HANDLE h, ContextType type, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), type, false, &cx); rv != CKR_OK) return rv;
  if (!cx->multi) return RsaOneShot(s.get(), cx, type, in, inLen, out, outLen);
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  const CK_ULONG b = cx->blockSize;
  CK_ULONG needed = cx->padDataLength + inLen;
  if (cx->doPad && type == kEncrypt) needed = needed - needed % b + b;
  bool sizeOnly;
  // A decryption's exact length is known only after the padding is read:
  // the bound is the input.
  if (CK_RV rv = CheckOut(out, outLen, needed, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  CK_ULONG first = *outLen;
  CK_RV rv = type == kEncrypt ? EncryptUpdateOn(cx, in, inLen, out, &first) : DecryptUpdateOn(cx, in, inLen, out, &first);
  if (rv != CKR_OK) {
    EndContext(s.get(), type);
    *outLen = 0;
    return rv;
  }
  CK_ULONG second = *outLen - first;
  rv = CipherFinal(s.get(), cx, type, out + first, &second);
  if (rv != CKR_OK) {
    if (SlotOf(s.get(), type) != nullptr) EndContext(s.get(), type);
    return rv;
  }
  *outLen = first + second;
  return CKR_OK;
}

CK_RV KSC_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return CipherInit(h, m, k, kEncrypt, CKA_ENCRYPT);
}
CK_RV KSC_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return CipherInit(h, m, k, kDecrypt, CKA_DECRYPT);
}
CK_RV KSC_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherUpdate(h, kEncrypt, in, inLen, out, outLen);
}
CK_RV KSC_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherUpdate(h, kDecrypt, in, inLen, out, outLen);
}
CK_RV KSC_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherFinalEntry(h, kEncrypt, out, outLen);
}
CK_RV KSC_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherFinalEntry(h, kDecrypt, out, outLen);
}
}  // extern "C"

namespace ks::pkcs11 {

CK_RV pk11_WrapCrypt(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, bool encrypt,
                     CK_ATTRIBUTE_TYPE usage, const unsigned char* in, CK_ULONG inLen,
                     ks::crypto::SecureBytes* out) {
  const ContextType type = encrypt ? kEncrypt : kDecrypt;
  if (CK_RV rv = CipherInit(h, m, hKey, type, usage); rv != CKR_OK) return rv;
  CK_BYTE_PTR p = const_cast<CK_BYTE_PTR>(in);
  CK_ULONG n = 0;
  CK_RV rv = CipherOneShot(h, type, p, inLen, nullptr, &n);
  if (rv == CKR_OK) {
    out->assign(n + 1, 0);  // never empty: a null buffer only asks for the length
    rv = CipherOneShot(h, type, p, inLen, out->data(), &n);
    if (rv == CKR_OK) {
      out->resize(n);
    } else {
      out->clear();
    }
  }
  if (rv != CKR_OK) {
    SessionRef s(h);
    if (s && SlotOf(s.get(), type) != nullptr) EndContext(s.get(), type);
  }
  return rv;
}

}  // namespace ks::pkcs11

extern "C" {

CK_RV KSC_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherOneShot(h, kEncrypt, in, inLen, out, outLen);
}
CK_RV KSC_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return CipherOneShot(h, kDecrypt, in, inLen, out, outLen);
}

// ------------------------------------------------------------ digests

CK_RV KSC_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  const DigestKind* d = DigestFor(m->mechanism);
  if (d == nullptr) return CKR_MECHANISM_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = StartContext(s.get(), kHash, &cx); rv != CKR_OK) return rv;
  CK_RV rv = AttachDigest(cx, d);
  if (rv != CKR_OK) EndContext(s.get(), kHash);
  return rv;
}

CK_RV KSC_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kHash, true, &cx); rv != CKR_OK) return rv;
  return SignUpdateOn(cx, data, len);
}

CK_RV KSC_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hKey) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kHash, true, &cx); rv != CKR_OK) return rv;
  ObjRef key(s->slot, hKey);
  if (!key) return CKR_KEY_HANDLE_INVALID;
  if (ReadBool(key.get(), CKA_PRIVATE) && !SlotAllowsPrivate(s->slot)) return CKR_USER_NOT_LOGGED_IN;
  if (key->objclass != CKO_SECRET_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  Wiped value;
  if (!ReadValue(key.get(), &value)) return CKR_KEY_HANDLE_INVALID;
  cx->hashUpdate(cx->hashInfo, value.v.data(), static_cast<unsigned int>(value.v.size()));
  return CKR_OK;
}

// A final call ends the digest whatever it answers, but for a length asked
// for or a buffer too short: a caller that wants the digest gone without
// computing it calls with no length.
static CK_RV DigestFinish(InternalTokenSession* s, InternalTokenContext* cx, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const DigestKind* d = DigestFor(cx->mech);
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, d->length, &sizeOnly); rv != CKR_OK || sizeOnly) {
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) EndContext(s, kHash);
    return rv;
  }
  unsigned int n = 0;
  const SECStatus st = cx->hashEnd(cx->hashInfo, out, &n, d->length);
  EndContext(s, kHash);
  if (st != SEC_SUCCESS) return CKR_DEVICE_ERROR;
  *outLen = n;
  return CKR_OK;
}

CK_RV KSC_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kHash, true, &cx); rv != CKR_OK) return rv;
  return DigestFinish(s.get(), cx, out, outLen);
}

CK_RV KSC_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kHash, false, &cx); rv != CKR_OK) return rv;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, DigestFor(cx->mech)->length, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  if (CK_RV rv = SignUpdateOn(cx, data, len); rv != CKR_OK) {
    EndContext(s.get(), kHash);
    return rv;
  }
  return DigestFinish(s.get(), cx, out, outLen);
}

// ------------------------------------------------------------ saved state

CK_RV KSC_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx = s->hashContext;
  if (cx == nullptr || cx->type != kHash || !cx->multi) return CKR_OPERATION_NOT_INITIALIZED;
  const DigestKind* d = DigestFor(cx->mech);
  const CK_ULONG needed = 8 + cx->stateLen;
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, needed, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  const uint32_t type = kHash;
  const uint32_t mech = static_cast<uint32_t>(cx->mech);
  std::memcpy(out, &type, 4);
  std::memcpy(out + 4, &mech, 4);
  if (d->flattenSize(cx->hashInfo) != cx->stateLen || d->flatten(cx->hashInfo, out + 8) != SEC_SUCCESS) {
    return CKR_DEVICE_ERROR;
  }
  *outLen = needed;
  return CKR_OK;
}

CK_RV KSC_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG len, CK_OBJECT_HANDLE,
                            CK_OBJECT_HANDLE) {
  if (state == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  CK_ULONG at = 0;
  while (at < len) {
    SessionRef s(h);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (len - at < 8) return CKR_SAVED_STATE_INVALID;
    uint32_t type, mech;
    std::memcpy(&type, state + at, 4);
    std::memcpy(&mech, state + at + 4, 4);
    if (type != kHash) return CKR_SAVED_STATE_INVALID;
    const DigestKind* d = DigestFor(mech);
    if (d == nullptr || len - at - 8 < d->stateLen) return CKR_SAVED_STATE_INVALID;
    const unsigned char* image = state + at + 8;
    if (!FlatStateIsSound(mech, image)) return CKR_SAVED_STATE_INVALID;
    EndContext(s.get(), kHash);
    InternalTokenContext* cx;
    if (CK_RV rv = StartContext(s.get(), kHash, &cx); rv != CKR_OK) return rv;
    if (CK_RV rv = AttachDigest(cx, d, image); rv != CKR_OK) {
      EndContext(s.get(), kHash);
      return rv;
    }
    at += 8 + d->stateLen;
  }
  return CKR_OK;
}

// ------------------------------------------------------------ signatures

CK_RV KSC_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return InitSignature(h, m, k, kSign, CKA_SIGN);
}
CK_RV KSC_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return InitSignature(h, m, k, kVerify, CKA_VERIFY);
}

CK_RV KSC_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kSign, true, &cx); rv != CKR_OK) return rv;
  return SignUpdateOn(cx, data, len);
}

CK_RV KSC_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kVerify, true, &cx); rv != CKR_OK) return rv;
  return SignUpdateOn(cx, data, len);
}

// Finishes the hash or MAC of a multi-part context into buf (at most 20
// bytes).
static CK_RV FinishData(InternalTokenContext* cx, unsigned char* buf, unsigned int* len) {
  if (cx->isMac) {
    *len = cx->macSize;
    return CbcMacFinish(cx, buf);
  }
  return cx->hashEnd(cx->hashInfo, buf, len, SHA1_LENGTH) == SEC_SUCCESS ? CKR_OK : CKR_DEVICE_ERROR;
}

static CK_RV SignFinalOn(InternalTokenSession* s, InternalTokenContext* cx, ContextType type, CK_BYTE_PTR out,
                         CK_ULONG_PTR outLen) {
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, SignLen(cx), &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  unsigned char buf[SHA1_LENGTH];
  unsigned int n = 0;
  CK_RV rv = FinishData(cx, buf, &n);
  if (rv == CKR_OK) {
    if (cx->sign != nullptr) {
      unsigned int done = 0;
      if (cx->sign(cx->cipherInfo, out, &done, Narrow(*outLen), buf, n) != SEC_SUCCESS) {
        rv = CKR_DEVICE_ERROR;
      } else {
        *outLen = done;
      }
    } else {
      std::memcpy(out, buf, cx->macSize);
      *outLen = cx->macSize;
    }
  }
  explicit_bzero(buf, sizeof buf);
  EndContext(s, type);
  return rv;
}

static CK_RV VerifyFinalOn(InternalTokenSession* s, InternalTokenContext* cx, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  if (sig == nullptr && sigLen != 0) {
    EndContext(s, kVerify);
    return CKR_ARGUMENTS_BAD;
  }
  if (sigLen != VerifiedSignatureLen(cx)) {
    EndContext(s, kVerify);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  unsigned char buf[SHA1_LENGTH];
  unsigned int n = 0;
  CK_RV rv = FinishData(cx, buf, &n);
  if (rv == CKR_OK) {
    if (cx->verify != nullptr) {
      PORT_SetError(0);
      if (cx->verify(cx->cipherInfo, sig, Narrow(sigLen), buf, n) != SEC_SUCCESS) rv = FailedCheck();
    } else if (!PORT_SameBytes(sig, buf, cx->macSize)) {
      rv = CKR_SIGNATURE_INVALID;
    }
  }
  explicit_bzero(buf, sizeof buf);
  EndContext(s, kVerify);
  return rv;
}

CK_RV KSC_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kSign, true, &cx); rv != CKR_OK) return rv;
  return SignFinalOn(s.get(), cx, kSign, out, outLen);
}

CK_RV KSC_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kVerify, true, &cx); rv != CKR_OK) return rv;
  return VerifyFinalOn(s.get(), cx, sig, sigLen);
}

static CK_RV SignOneShot(CK_SESSION_HANDLE h, ContextType type, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                         CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), type, false, &cx); rv != CKR_OK) return rv;
  if (data == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
  if (!cx->multi) {
    if (CK_RV rv = CheckDataLen(cx, len); rv != CKR_OK) {
      EndContext(s.get(), type);
      return rv;
    }
  }
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, SignLen(cx), &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  if (cx->multi) {
    if (CK_RV rv = SignUpdateOn(cx, data, len); rv != CKR_OK) {
      EndContext(s.get(), type);
      return rv;
    }
    return SignFinalOn(s.get(), cx, type, out, outLen);
  }
  unsigned int done = 0;
  PORT_SetError(0);
  const SECStatus st = cx->sign(cx->cipherInfo, out, &done, Narrow(*outLen), data, Narrow(len));
  // Raw RSA data not below the modulus is the caller's data at fault, as
  // when it is encrypted.
  const CK_RV rv = st == SEC_SUCCESS ? CKR_OK : RsaRefusal(kEncrypt);
  EndContext(s.get(), type);
  if (rv != CKR_OK) return rv;
  *outLen = done;
  return CKR_OK;
}

CK_RV KSC_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return SignOneShot(h, kSign, data, len, out, outLen);
}

CK_RV KSC_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kVerify, false, &cx); rv != CKR_OK) return rv;
  if ((data == nullptr && len != 0) || (sig == nullptr && sigLen != 0)) {
    EndContext(s.get(), kVerify);
    return CKR_ARGUMENTS_BAD;
  }
  if (cx->multi) {
    if (CK_RV rv = SignUpdateOn(cx, data, len); rv != CKR_OK) {
      EndContext(s.get(), kVerify);
      return rv;
    }
    return VerifyFinalOn(s.get(), cx, sig, sigLen);
  }
  if (CK_RV rv = CheckDataLen(cx, len); rv != CKR_OK) {
    EndContext(s.get(), kVerify);
    return rv;
  }
  if (sigLen != VerifiedSignatureLen(cx)) {
    EndContext(s.get(), kVerify);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  PORT_SetError(0);
  const SECStatus st = cx->verify(cx->cipherInfo, sig, Narrow(sigLen), data, Narrow(len));
  const CK_RV rv = st == SEC_SUCCESS ? CKR_OK : FailedCheck();
  EndContext(s.get(), kVerify);
  return rv;
}

CK_RV KSC_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  if (m != nullptr && m->mechanism != CKM_RSA_PKCS && m->mechanism != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  // A signature with recovery runs as a signature, under its own attribute.
  return InitSignature(h, m, k, kSign, CKA_SIGN_RECOVER);
}

CK_RV KSC_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return SignOneShot(h, kSign, data, len, out, outLen);
}

CK_RV KSC_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  if (m != nullptr && m->mechanism != CKM_RSA_PKCS && m->mechanism != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  return InitSignature(h, m, k, kVerifyRecover, CKA_VERIFY_RECOVER);
}

CK_RV KSC_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext* cx;
  if (CK_RV rv = GetContext(s.get(), kVerifyRecover, false, &cx); rv != CKR_OK) return rv;
  if (sig == nullptr && sigLen != 0) return CKR_ARGUMENTS_BAD;
  // The recovered data is at most the modulus length; the exact length is
  // known after the recovery, so the caller's bound is the modulus.
  bool sizeOnly;
  if (CK_RV rv = CheckOut(out, outLen, cx->maxOutLen, &sizeOnly); rv != CKR_OK || sizeOnly) return rv;
  if (sigLen != VerifiedSignatureLen(cx)) {
    EndContext(s.get(), kVerifyRecover);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  auto* k = static_cast<RsaKey*>(cx->cipherInfo);
  unsigned int done = 0;
  PORT_SetError(0);
  const SECStatus st = cx->verify == VerifyRsaPkcs
                           ? RSA_CheckSignRecover(k->pub, out, &done, Narrow(*outLen), sig, Narrow(sigLen))
                           : RSA_CheckSignRecoverRaw(k->pub, out, &done, Narrow(*outLen), sig, Narrow(sigLen));
  // A signature that does not open was answered as a device error.
  const CK_RV rv = st == SEC_SUCCESS ? CKR_OK : FailedCheck();
  EndContext(s.get(), kVerifyRecover);
  if (rv != CKR_OK) return rv;
  *outLen = done;
  return CKR_OK;
}

// ------------------------------------------------------------ dual functions

// Encrypts and feeds the plaintext to the running hash-slot operation of
// the type (a digest or a signature). The plaintext is copied first: the
// encryption may overwrite it in place.
static CK_RV EncryptThenHashUpdate(CK_SESSION_HANDLE h, ContextType hashType, CK_BYTE_PTR in, CK_ULONG inLen,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext *ecx, *hcx;
  if (CK_RV rv = GetContext(s.get(), kEncrypt, true, &ecx); rv != CKR_OK) return rv;
  if (CK_RV rv = GetContext(s.get(), hashType, true, &hcx); rv != CKR_OK) return rv;
  Wiped plain;
  if (inLen != 0 && in != nullptr) plain.v.assign(in, in + inLen);
  CK_RV rv = EncryptUpdateOn(ecx, in, inLen, out, outLen);
  if (rv == CKR_OK && out != nullptr) rv = SignUpdateOn(hcx, plain.v.data(), static_cast<unsigned int>(plain.v.size()));
  return rv;
}

// Decrypts and feeds the plaintext to the running hash-slot operation of
// the type (a digest or a verification).
static CK_RV DecryptThenHashUpdate(CK_SESSION_HANDLE h, ContextType hashType, CK_BYTE_PTR in, CK_ULONG inLen,
                                   CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  SessionRef s(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenContext *dcx, *hcx;
  if (CK_RV rv = GetContext(s.get(), kDecrypt, true, &dcx); rv != CKR_OK) return rv;
  if (CK_RV rv = GetContext(s.get(), hashType, true, &hcx); rv != CKR_OK) return rv;
  CK_RV rv = DecryptUpdateOn(dcx, in, inLen, out, outLen);
  if (rv == CKR_OK && out != nullptr) rv = SignUpdateOn(hcx, out, *outLen);
  return rv;
}

CK_RV KSC_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                              CK_ULONG_PTR outLen) {
  return EncryptThenHashUpdate(h, kHash, in, inLen, out, outLen);
}

CK_RV KSC_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                            CK_ULONG_PTR outLen) {
  return EncryptThenHashUpdate(h, kSign, in, inLen, out, outLen);
}

CK_RV KSC_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                              CK_ULONG_PTR outLen) {
  return DecryptThenHashUpdate(h, kHash, in, inLen, out, outLen);
}

CK_RV KSC_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                              CK_ULONG_PTR outLen) {
  return DecryptThenHashUpdate(h, kVerify, in, inLen, out, outLen);
}

}  // extern "C"
