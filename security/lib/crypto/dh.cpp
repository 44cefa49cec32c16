// Diffie-Hellman key pairs and shared secrets; the KEA computations.
#include "security/lib/crypto/dh.h"

#include <cstring>

#include "platform/runtime/errors.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/keypair.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

using ks::crypto::CopyItemToHeap;
using ks::crypto::ItemToCMPInt;
using ks::crypto::ScopedCMPInt;

namespace {

// Deep-copies the generator and prime out of the context, so the key record does not depend on the
// context's lifetime. The params' own arena pointer stays null because the memory belongs to the
// arena passed in. A failure can leave one item copied; the caller then drops the whole arena.
bool CopyParams(PLArenaPool* arena, SECKEYDHParams* to, const DHKeyGenContext* cx) {
  to->arena = nullptr;
  return SECITEM_CopyItem(arena, &to->base, &cx->base) == SEC_SUCCESS &&
         SECITEM_CopyItem(arena, &to->prime, &cx->prime) == SEC_SUCCESS;
}

// A value as exactly size big-endian bytes in a new heap buffer, or null.
unsigned char* FixedLength(const CMPInt* v, unsigned int size) {
  // A size of 0 still allocates one byte, so a null result here means only that memory ran out.
  // The same expression is repeated in the free below so that the sizes match.
  auto* buf = static_cast<unsigned char*>(PORT_ZAlloc(size ? size : 1));
  if (buf == nullptr) return nullptr;
  unsigned int len = 0;
  // The conversion fails when the value needs more than size bytes, so a secret is refused rather
  // than truncated.
  if (CMP_CMPIntToFixedLenOctetStr(v, size, size, &len, buf) != CMP_SUCCESS) {
    PORT_ZFree(buf, size ? size : 1);
    return nullptr;
  }
  return buf;
}

}  // namespace

DHKeyGenContext* DH_CreateKeyGenContext(const SECKEYDHParams* params) {
  if (params == nullptr) {
    PORT_SetError(PR_INVALID_ARGUMENT_ERROR);
    return nullptr;
  }
  // Zeroed memory matters here: the destroy function is also the cleanup for a half-built context,
  // and it relies on unset items and key pointers being null.
  auto* cx = static_cast<DHKeyGenContext*>(PORT_ZAlloc(sizeof(DHKeyGenContext)));
  if (cx == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  // Both integers are constructed before the first exit that calls the destroy function, which
  // destructs them unconditionally.
  CMP_Constructor(&cx->p);
  CMP_Constructor(&cx->g);
  if (ItemToCMPInt(params->prime, &cx->p) != CMP_SUCCESS || ItemToCMPInt(params->base, &cx->g) != CMP_SUCCESS) {
    DH_DestroyKeyGenContext(cx);
    return nullptr;
  }
  int bits = CMP_BitLengthOfCMPInt(&cx->p);
  // The checks use the converted numbers, so a leading 00 byte in the prime item does not count
  // towards its length. The lower bound also guarantees that p - 2 in DH_KeyGen cannot underflow.
  if (bits < 256 || bits > 2048 || CMP_Compare(&cx->g, &cx->p) >= 0) {
    PORT_SetError(SECERR_BAD_DATA);
    DH_DestroyKeyGenContext(cx);
    return nullptr;
  }
  if (!CopyItemToHeap(&cx->prime, params->prime) || !CopyItemToHeap(&cx->base, params->base)) {
    PORT_SetError(SECERR_NO_MEMORY);
    DH_DestroyKeyGenContext(cx);
    return nullptr;
  }
  // Set last, since DH_KeyGen accepts a context only in this state.
  cx->state = 1;
  return cx;
}

void DH_DestroyKeyGenContext(DHKeyGenContext* cx) {
  if (cx == nullptr) return;
  CMP_Destructor(&cx->p);
  CMP_Destructor(&cx->g);
  for (SECItem* it : {&cx->prime, &cx->base, &cx->privateValue, &cx->publicValue}) {
    ks::crypto::ZeroFreeItemData(it);
  }
  if (cx->publicKey != nullptr) PORT_FreeArena(cx->publicKey->arena, PR_FALSE);
  if (cx->privateKey != nullptr) PORT_FreeArena(cx->privateKey->arena, PR_TRUE);
  PORT_ZFree(cx, sizeof *cx);
}

SECStatus DH_KeyGen(DHKeyGenContext* cx, SECKEYLowPublicKey** publicKey, SECKEYLowPrivateKey** privateKey) {
  if (cx == nullptr || cx->state != 1 || publicKey == nullptr || privateKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // x uniform in [1, p - 2]: random bytes of p's length with the bits above
  // p's top bit cleared, drawn again until they fit.
  const unsigned int len = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(&cx->p));
  const int topBits = CMP_BitLengthOfCMPInt(&cx->p) % 8;
  // For a 1024-bit p, topBits is 0 and the whole first byte is kept. For a 257-bit p, len is 33,
  // topBits is 1 and the mask is 0x01, leaving one usable bit in the first byte.
  const unsigned char mask = static_cast<unsigned char>(topBits == 0 ? 0xff : (1u << topBits) - 1);
  ScopedCMPInt pm2, x, y;
  if (CMP_Move(&cx->p, pm2) != CMP_SUCCESS || CMP_SubtractCMPWord(2, pm2) != CMP_SUCCESS) return SEC_FAILURE;
  ks::crypto::SecureBytes buf(len);
  // Drawing again keeps x uniform, where reducing an oversized value mod p would favour small
  // results. As p has its top bit set, at least about half of the masked draws fit, so the loop
  // ends after a few rounds.
  for (;;) {
    if (RNG_GenerateGlobalRandomBytes(buf.data(), len) != SEC_SUCCESS) return SEC_FAILURE;
    buf[0] &= mask;
    if (CMP_OctetStringToCMPInt(buf.data(), len, x) != CMP_SUCCESS) return SEC_FAILURE;
    // Zero is held as a single word of value 0, which is what the second half of the test
    // excludes.
    if (CMP_Compare(x, pm2) <= 0 && !(x.get()->length == 1 && x.get()->value[0] == 0)) break;
  }
  if (CMP_ModExp(&cx->g, x, &cx->p, y) != CMP_SUCCESS) return SEC_FAILURE;
  ks::crypto::ZeroFreeItemData(&cx->privateValue);
  ks::crypto::ZeroFreeItemData(&cx->publicValue);
  if (ks::crypto::CMPIntToSignedItem(x, &cx->privateValue) != CMP_SUCCESS ||
      ks::crypto::CMPIntToSignedItem(y, &cx->publicValue) != CMP_SUCCESS) {
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  ks::crypto::LowKeyPair pair;
  if (!ks::crypto::NewLowKeyPair(dhKey, &pair)) return SEC_FAILURE;
  SECKEYLowPublicKey* pub = pair.pub;
  SECKEYLowPrivateKey* priv = pair.priv;
  // Each record gets its own copy of the parameters and the public value in its own arena, so
  // either key can be freed without affecting the other.
  bool ok = CopyParams(pub->arena, &pub->u.dh.params, cx) &&
            SECITEM_CopyItem(pub->arena, &pub->u.dh.publicValue, &cx->publicValue) == SEC_SUCCESS &&
            CopyParams(priv->arena, &priv->u.dh.params, cx) &&
            SECITEM_CopyItem(priv->arena, &priv->u.dh.privateValue, &cx->privateValue) == SEC_SUCCESS &&
            SECITEM_CopyItem(priv->arena, &priv->u.dh.publicValue, &cx->publicValue) == SEC_SUCCESS;
  // The caller's pointers are written only after every copy has succeeded, so on failure they keep
  // their old values.
  if (!ok) {
    ks::crypto::FreeLowKeyPair(&pair);
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  *publicKey = pub;
  *privateKey = priv;
  return SEC_SUCCESS;
}

SECStatus DH_NewKey(const SECKEYDHParams* params, SECKEYLowPublicKey** publicKey,
                    SECKEYLowPrivateKey** privateKey) {
  DHKeyGenContext* cx = DH_CreateKeyGenContext(params);
  if (cx == nullptr) return SEC_FAILURE;
  SECStatus rv = DH_KeyGen(cx, publicKey, privateKey);
  // The context can go whether or not generation succeeded, because the returned keys hold copies
  // of everything they need.
  DH_DestroyKeyGenContext(cx);
  return rv;
}

// Shared by the DH and KEA functions below. The result is a heap integer owned by the caller, who
// must destruct it before freeing it. The modulus is not held to the size limits of
// DH_CreateKeyGenContext, so tiny values work: 3^2 mod 11 gives 9.
CMPInt* dh_CalcKey(const SECItem* base, const SECItem* exponent, const SECItem* modulus) {
  if (base == nullptr || exponent == nullptr || modulus == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ScopedCMPInt b, e, n;
  if (ItemToCMPInt(*base, b) != CMP_SUCCESS || ItemToCMPInt(*exponent, e) != CMP_SUCCESS ||
      ItemToCMPInt(*modulus, n) != CMP_SUCCESS) {
    return nullptr;
  }
  auto* out = static_cast<CMPInt*>(PORT_ZAlloc(sizeof(CMPInt)));
  if (out == nullptr) return nullptr;
  CMP_Constructor(out);
  if (CMP_ModExp(b, e, n, out) != CMP_SUCCESS) {
    CMP_Destructor(out);
    PORT_Free(out);
    return nullptr;
  }
  return out;
}

unsigned char* DH_CalcKey(const SECItem* peerPublicValue, const SECItem* prime, const SECItem* privateValue,
                          unsigned int size) {
  CMPInt* secret = dh_CalcKey(peerPublicValue, privateValue, prime);
  if (secret == nullptr) return nullptr;
  unsigned char* out = FixedLength(secret, size);
  // The integer form of the secret is released on both paths; only the byte buffer, or null,
  // reaches the caller.
  CMP_Destructor(secret);
  PORT_Free(secret);
  return out;
}

unsigned char* KEA_CalcKey(const SECItem* prime, const SECItem* public1, const SECItem* public2,
                           const SECItem* private1, const SECItem* private2) {
  CMPInt* t = dh_CalcKey(public1, private1, prime);
  CMPInt* u = dh_CalcKey(public2, private2, prime);
  unsigned char* out = nullptr;
  // A non-null t also proves that prime is not null, since dh_CalcKey refuses a null modulus, so
  // it can be dereferenced here.
  if (t != nullptr && u != nullptr) {
    ScopedCMPInt p, w;
    if (ItemToCMPInt(*prime, p) == CMP_SUCCESS && CMP_ModAdd(t, u, p, w) == CMP_SUCCESS) {
      // The width is fixed at 128 bytes whatever the length of p; a sum that needs more gives
      // null.
      out = FixedLength(w, KEA_SECRET_LEN);
    }
  }
  // One power may have succeeded while the other failed, so each is checked and released
  // separately.
  for (CMPInt* v : {t, u}) {
    if (v != nullptr) {
      CMP_Destructor(v);
      PORT_Free(v);
    }
  }
  return out;
}

// Tests whether the public value lies in the subgroup whose order divides subPrime. With p = 11
// and subPrime = 5, the value 3 passes because 3^5 = 243 = 22 * 11 + 1, while 10 fails because
// 10^5 mod 11 is 10. A computation that fails also answers PR_FALSE.
PRBool KEA_Verify(const SECItem* publicValue, const SECItem* prime, const SECItem* subPrime) {
  CMPInt* v = dh_CalcKey(publicValue, subPrime, prime);
  if (v == nullptr) return PR_FALSE;
  PRBool one = v->length == 1 && v->value[0] == 1;
  CMP_Destructor(v);
  PORT_Free(v);
  return one;
}
