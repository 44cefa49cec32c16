// DSA key generation, signing, verification and the DER signature form.
#include "security/lib/crypto/dsa.h"

#include <cstddef>
#include <cstring>

#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/keypair.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

using ks::crypto::CopyItemToHeap;
using ks::crypto::ItemToCMPInt;
using ks::crypto::ScopedCMPInt;

// Shared by DSAU_EncodeDerSig and DSAU_DecodeDerSig, so a change here alters both directions. The
// entry of zeros ends the list.
const SEC_ASN1Template DSA_SignatureTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(DSA_ASN1Signature)},
    {ASN1T_INTEGER, offsetof(DSA_ASN1Signature, r), nullptr, 0},
    {ASN1T_INTEGER, offsetof(DSA_ASN1Signature, s), nullptr, 0},
    {0, 0, nullptr, 0},
};

namespace {

// p of 256 to 2048 bits, q of exactly 160 bits, g < p.
bool ParamsOk(const CMPInt* p, const CMPInt* q, const CMPInt* g) {
  // The exact size of q matters beyond this check: values below a 160-bit q fit in
  // DSA_SUBPRIME_LEN = 20 bytes, which the fixed-size buffers for secrets, r and s depend on.
  int pb = CMP_BitLengthOfCMPInt(p);
  return pb >= 256 && pb <= 2048 && CMP_BitLengthOfCMPInt(q) == 160 && CMP_Compare(g, p) < 0;
}

// Relies on zero being held as a single word of value 0; a zero with more words would not be
// recognised.
bool IsZero(const CMPInt* a) { return a->length == 1 && a->value[0] == 0; }

// Copies the domain parameters and the given values into a record's pool.
bool CopyParams(PLArenaPool* arena, SECKEYPQGParams* to, const DSAKeyGenContext* cx) {
  // The parameter items belong to the key's own pool, passed as arena. Leaving this field null
  // keeps the parameters from looking like the owner of a second pool.
  to->arena = nullptr;
  return SECITEM_CopyItem(arena, &to->prime, &cx->p) == SEC_SUCCESS &&
         SECITEM_CopyItem(arena, &to->subPrime, &cx->q) == SEC_SUCCESS &&
         SECITEM_CopyItem(arena, &to->base, &cx->g) == SEC_SUCCESS;
}

}  // namespace

// -------------------------------------------------------------- secrets

SECStatus DSA_GenerateSecret(const CMPInt* q, unsigned char* out) {
  // The draw is 20 bytes wide, so q must have 160 bits: under a much shorter q nearly every draw
  // would be thrown away, and a longer one would have values that no draw could reach.
  if (q == nullptr || out == nullptr || CMP_BitLengthOfCMPInt(q) != 160) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ScopedCMPInt v;
  // The bound turns a generator stuck on unusable values into an error instead of an endless loop.
  for (int draw = 0; draw < 64; ++draw) {
    if (RNG_GenerateGlobalRandomBytes(out, DSA_SUBPRIME_LEN) != SEC_SUCCESS ||
        CMP_OctetStringToCMPInt(out, DSA_SUBPRIME_LEN, v) != CMP_SUCCESS) {
      ks::crypto::Wipe(out, DSA_SUBPRIME_LEN);
      return SEC_FAILURE;
    }
    // The accepted draw is already in out, unreduced, so its bytes are exactly the number that was
    // tested.
    if (!IsZero(v) && CMP_Compare(v, q) < 0) return SEC_SUCCESS;
  }
  ks::crypto::Wipe(out, DSA_SUBPRIME_LEN);
  PORT_SetError(SECERR_NEED_RANDOM);
  return SEC_FAILURE;
}

// ------------------------------------------------------------ key pairs

DSAKeyGenContext* DSA_CreateKeyGenContext(const SECKEYPQGParams* params) {
  if (params == nullptr) return nullptr;
  // The zeroed block and the three constructors come before the first step that can fail, so
  // DSA_DestroyKeyGenContext can clean up a context that is only partly filled.
  auto* cx = static_cast<DSAKeyGenContext*>(PORT_ZAlloc(sizeof(DSAKeyGenContext)));
  if (cx == nullptr) return nullptr;
  CMP_Constructor(&cx->pInt);
  CMP_Constructor(&cx->qInt);
  CMP_Constructor(&cx->gInt);
  // Both forms of the parameters are kept: the integers for the arithmetic in DSA_KeyGen, the
  // items for copying unchanged into the new key records.
  if (ItemToCMPInt(params->prime, &cx->pInt) != CMP_SUCCESS ||
      ItemToCMPInt(params->subPrime, &cx->qInt) != CMP_SUCCESS ||
      ItemToCMPInt(params->base, &cx->gInt) != CMP_SUCCESS || !ParamsOk(&cx->pInt, &cx->qInt, &cx->gInt) ||
      !CopyItemToHeap(&cx->p, params->prime) || !CopyItemToHeap(&cx->q, params->subPrime) ||
      !CopyItemToHeap(&cx->g, params->base)) {
    DSA_DestroyKeyGenContext(cx);
    return nullptr;
  }
  cx->state = 1;
  return cx;
}

void DSA_DestroyKeyGenContext(DSAKeyGenContext* cx) {
  if (cx == nullptr) return;
  CMP_Destructor(&cx->pInt);
  CMP_Destructor(&cx->qInt);
  CMP_Destructor(&cx->gInt);
  for (SECItem* it : {&cx->p, &cx->q, &cx->g, &cx->privateValue, &cx->publicValue}) {
    ks::crypto::ZeroFreeItemData(it);
  }
  if (cx->publicKey != nullptr) PORT_FreeArena(cx->publicKey->arena, PR_FALSE);
  if (cx->privateKey != nullptr) PORT_FreeArena(cx->privateKey->arena, PR_TRUE);
  PORT_ZFree(cx, sizeof *cx);
}

// The context stays in state 1, so it can make several pairs. The two output pointers are written
// only after both records are complete; on failure they keep their old values.
SECStatus DSA_KeyGen(DSAKeyGenContext* cx, SECKEYLowPublicKey** publicKey, SECKEYLowPrivateKey** privateKey,
                     const unsigned char* seed) {
  if (cx == nullptr || cx->state != 1 || seed == nullptr || publicKey == nullptr || privateKey == nullptr) {
    return SEC_FAILURE;
  }
  ScopedCMPInt s, x, y;
  // The seed is below 2^160 and q is at least 2^159, so the reduction takes off q at most once: a
  // seed of q + 5 gives x = 5, and a seed below q is x itself.
  if (CMP_OctetStringToCMPInt(seed, DSA_SUBPRIME_LEN, s) != CMP_SUCCESS ||
      CMP_ModularReduce(s, &cx->qInt, x) != CMP_SUCCESS || CMP_ModExp(&cx->gInt, x, &cx->pInt, y) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  // Drops the values of an earlier call on the same context, which would otherwise leak when the
  // items are overwritten.
  ks::crypto::ZeroFreeItemData(&cx->privateValue);
  ks::crypto::ZeroFreeItemData(&cx->publicValue);
  // The signed form puts a 00 byte in front when the top bit is set, so a y of 1024 bits takes 129
  // bytes rather than 128.
  if (ks::crypto::CMPIntToSignedItem(x, &cx->privateValue) != CMP_SUCCESS ||
      ks::crypto::CMPIntToSignedItem(y, &cx->publicValue) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  ks::crypto::LowKeyPair pair;
  if (!ks::crypto::NewLowKeyPair(dsaKey, &pair)) return SEC_FAILURE;
  SECKEYLowPublicKey* pub = pair.pub;
  SECKEYLowPrivateKey* priv = pair.priv;
  // The two records have separate pools and can be freed in either order, so the parameters and y
  // are copied into both, and x only into the private one.
  bool ok = CopyParams(pub->arena, &pub->u.dsa.params, cx) &&
            SECITEM_CopyItem(pub->arena, &pub->u.dsa.publicValue, &cx->publicValue) == SEC_SUCCESS &&
            CopyParams(priv->arena, &priv->u.dsa.params, cx) &&
            SECITEM_CopyItem(priv->arena, &priv->u.dsa.publicValue, &cx->publicValue) == SEC_SUCCESS &&
            SECITEM_CopyItem(priv->arena, &priv->u.dsa.privateValue, &cx->privateValue) == SEC_SUCCESS;
  if (!ok) {
    ks::crypto::FreeLowKeyPair(&pair);
    return SEC_FAILURE;
  }
  *publicKey = pub;
  *privateKey = priv;
  return SEC_SUCCESS;
}

SECStatus DSA_NewKey(const SECKEYPQGParams* params, SECKEYLowPublicKey** publicKey,
                     SECKEYLowPrivateKey** privateKey) {
  DSAKeyGenContext* cx = DSA_CreateKeyGenContext(params);
  if (cx == nullptr) return SEC_FAILURE;
  unsigned char seed[DSA_SUBPRIME_LEN];
  // The context comes first because the draw needs q as an integer, and building the context has
  // already checked that q has 160 bits.
  SECStatus rv = DSA_GenerateSecret(&cx->qInt, seed);
  if (rv == SEC_SUCCESS) rv = DSA_KeyGen(cx, publicKey, privateKey, seed);
  // The seed is the private value itself here, so it is wiped on success and on failure alike.
  ks::crypto::Wipe(seed, sizeof seed);
  DSA_DestroyKeyGenContext(cx);
  return rv;
}

// -------------------------------------------------------------- signing

DSASignContext* DSA_CreateSignContext(const SECKEYLowPrivateKey* key) {
  if (key == nullptr || key->keyType != dsaKey) return nullptr;
  auto* cx = static_cast<DSASignContext*>(PORT_ZAlloc(sizeof(DSASignContext)));
  if (cx == nullptr) return nullptr;
  // All seven integers are constructed before any is loaded, since the failure path destructs all
  // seven. The values r, xr and kInverse get their numbers later, in DSA_Presign.
  for (CMPInt* c : {&cx->p, &cx->q, &cx->g, &cx->x, &cx->r, &cx->xr, &cx->kInverse}) CMP_Constructor(c);
  const SECKEYLowDSAPrivateKey& k = key->u.dsa;
  if (ItemToCMPInt(k.params.prime, &cx->p) != CMP_SUCCESS || ItemToCMPInt(k.params.subPrime, &cx->q) != CMP_SUCCESS ||
      ItemToCMPInt(k.params.base, &cx->g) != CMP_SUCCESS || ItemToCMPInt(k.privateValue, &cx->x) != CMP_SUCCESS ||
      !ParamsOk(&cx->p, &cx->q, &cx->g) || CMP_Compare(&cx->x, &cx->q) >= 0) {
    DSA_DestroySignContext(cx, PR_TRUE);
    return nullptr;
  }
  cx->state = 1;
  return cx;
}

void DSA_DestroySignContext(DSASignContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  for (CMPInt* c : {&cx->p, &cx->q, &cx->g, &cx->x, &cx->r, &cx->xr, &cx->kInverse}) CMP_Destructor(c);
  // The wipe has to follow the destructors, which still need the integers' contents to release
  // their storage. It also clears the numbers of a context whose memory the caller keeps with
  // freeit false.
  ks::crypto::Wipe(cx, sizeof *cx);
  if (freeit) PORT_Free(cx);
}

// Does the part of signing that does not depend on the digest: k^-1, r = (g^k mod p) mod q and x *
// r mod q. State 2 is accepted as well, so a presign not yet used can be replaced by a new one.
SECStatus DSA_Presign(DSASignContext* cx, const unsigned char* random) {
  if (cx == nullptr || random == nullptr || (cx->state != 1 && cx->state != 2)) return SEC_FAILURE;
  ScopedCMPInt k, kr, t;
  if (CMP_OctetStringToCMPInt(random, DSA_SUBPRIME_LEN, k) != CMP_SUCCESS) return SEC_FAILURE;
  const CMPInt* forInverse = k;
  // Only the inverse uses the reduced value: with k = q + 3 it is the inverse of 3 that is
  // computed.
  if (CMP_Compare(k, &cx->q) > 0) {
    if (CMP_ModularReduce(k, &cx->q, kr) != CMP_SUCCESS) return SEC_FAILURE;
    forInverse = kr;
  }
  int st = CMP_ModInvert(forInverse, &cx->q, &cx->kInverse);
  // A k of 0 ends here. This code tells the caller that fresh random bytes can help, unlike the
  // other failures of the inversion.
  if (st == CMP_NO_INVERSE) {
    PORT_SetError(SECERR_NEED_RANDOM);
    return SEC_FAILURE;
  }
  if (st != CMP_SUCCESS) return SEC_FAILURE;
  // r from the unreduced k (the same power, as g has order q).
  if (CMP_ModExp(&cx->g, k, &cx->p, t) != CMP_SUCCESS || CMP_ModularReduce(t, &cx->q, &cx->r) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  if (IsZero(&cx->r)) {  // a signature needs 0 < r < q
    PORT_SetError(SECERR_NEED_RANDOM);
    return SEC_FAILURE;
  }
  if (CMP_ModMultiply(&cx->x, &cx->r, &cx->q, &cx->xr) != CMP_SUCCESS) return SEC_FAILURE;
  // Set last, so a context newly created reaches state 2 only with r, xr and kInverse all in
  // place.
  cx->state = 2;
  return SEC_SUCCESS;
}

// Computes s = k^-1 * (h + x * r) mod q from the presigned values. In small numbers, with q = 11,
// x = 5, k = 3 and r = 7: kInverse = 4, xr = 35 mod 11 = 2, and a digest of 6 gives sum = 8 and s
// = 32 mod 11 = 10.
SECStatus DSA_Sign(DSASignContext* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOutLen,
                   const unsigned char* digest, unsigned int digestLen) {
  *outLen = 0;
  if (cx == nullptr || cx->state != 2 || maxOutLen < DSA_SIGNATURE_LEN || digestLen != DSA_SUBPRIME_LEN) {
    return SEC_FAILURE;
  }
  ScopedCMPInt h, sum, s;
  if (CMP_OctetStringToCMPInt(digest, digestLen, h) != CMP_SUCCESS ||
      CMP_ModAdd(&cx->xr, h, &cx->q, sum) != CMP_SUCCESS ||
      CMP_ModMultiply(&cx->kInverse, sum, &cx->q, s) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  if (IsZero(s)) {
    PORT_SetError(SECERR_NEED_RANDOM);
    return SEC_FAILURE;
  }
  unsigned int len = 0;
  // Fixed-length output keeps leading zeros: an r of 5 becomes nineteen 00 bytes and 05.
  // DSA_Verify splits the signature at byte 20 and depends on this.
  if (CMP_CMPIntToFixedLenOctetStr(&cx->r, DSA_SUBPRIME_LEN, DSA_SUBPRIME_LEN, &len, out) != CMP_SUCCESS ||
      CMP_CMPIntToFixedLenOctetStr(s, DSA_SUBPRIME_LEN, DSA_SUBPRIME_LEN, &len, out + DSA_SUBPRIME_LEN) !=
          CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  *outLen = DSA_SIGNATURE_LEN;
  // Forces a new presign before the next signature. Two digests signed with the same k would give
  // two equations in the two unknowns k and x, from which the private key can be solved.
  cx->state = 1;
  return SEC_SUCCESS;
}

// --------------------------------------------------------- verification

DSAVerifyContext* DSA_CreateVerifyContext(const SECKEYLowPublicKey* key) {
  if (key == nullptr || key->keyType != dsaKey) return nullptr;
  auto* cx = static_cast<DSAVerifyContext*>(PORT_ZAlloc(sizeof(DSAVerifyContext)));
  if (cx == nullptr) return nullptr;
  // Constructed before the first load, as the failure path destructs all four.
  for (CMPInt* c : {&cx->p, &cx->q, &cx->g, &cx->y}) CMP_Constructor(c);
  const SECKEYLowDSAPublicKey& k = key->u.dsa;
  if (ItemToCMPInt(k.params.prime, &cx->p) != CMP_SUCCESS || ItemToCMPInt(k.params.subPrime, &cx->q) != CMP_SUCCESS ||
      ItemToCMPInt(k.params.base, &cx->g) != CMP_SUCCESS || ItemToCMPInt(k.publicValue, &cx->y) != CMP_SUCCESS ||
      !ParamsOk(&cx->p, &cx->q, &cx->g) || CMP_Compare(&cx->y, &cx->p) >= 0) {
    DSA_DestroyVerifyContext(cx, PR_TRUE);
    return nullptr;
  }
  cx->state = 1;
  return cx;
}

void DSA_DestroyVerifyContext(DSAVerifyContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  for (CMPInt* c : {&cx->p, &cx->q, &cx->g, &cx->y}) CMP_Destructor(c);
  if (freeit) PORT_ZFree(cx, sizeof *cx);
}

SECStatus DSA_Verify(DSAVerifyContext* cx, const unsigned char* signature, unsigned int signatureLen,
                     const unsigned char* digest, unsigned int digestLen) {
  if (cx == nullptr || cx->state != 1 || signature == nullptr || digest == nullptr ||
      signatureLen != DSA_SIGNATURE_LEN || digestLen != DSA_SUBPRIME_LEN) {
    return SEC_FAILURE;
  }
  ScopedCMPInt r, s, w, h, u1, u2, v;
  if (CMP_OctetStringToCMPInt(signature, DSA_SUBPRIME_LEN, r) != CMP_SUCCESS ||
      CMP_OctetStringToCMPInt(signature + DSA_SUBPRIME_LEN, DSA_SUBPRIME_LEN, s) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  // 0 < r < q and 0 < s < q.
  if (IsZero(r) || IsZero(s) || CMP_Compare(r, &cx->q) >= 0 || CMP_Compare(s, &cx->q) >= 0) return SEC_FAILURE;
  // Here w = s^-1, u1 = h * w and u2 = r * w, all mod q. The small numbers from DSA_Sign (q = 11,
  // h = 6, r = 7, s = 10) give w = 10, u1 = 60 mod 11 = 5 and u2 = 70 mod 11 = 4.
  if (CMP_ModInvert(s, &cx->q, w) != CMP_SUCCESS ||
      CMP_OctetStringToCMPInt(digest, digestLen, h) != CMP_SUCCESS ||
      CMP_ModMultiply(h, w, &cx->q, u1) != CMP_SUCCESS || CMP_ModMultiply(r, w, &cx->q, u2) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  // v = (g^u1 y^u2 mod p) mod q, both powers in one pass.
  ks::crypto::detail::OddModulus mod;
  // As y = g^x, the product is g^(u1 + x * u2), and for a genuine signature that exponent equals k
  // mod q: 5 + 5 * 4 = 25, which is 3 mod 11. So v repeats the computation of r in DSA_Presign.
  if (mod.Init(&cx->p) != CMP_SUCCESS || mod.Exp2(&cx->g, u1, &cx->y, u2, v) != CMP_SUCCESS ||
      CMP_ModularReduce(v, &cx->q, v) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  return CMP_Compare(v, r) == 0 ? SEC_SUCCESS : SEC_FAILURE;
}

// ------------------------------------------------------------ DER form

SECStatus DSAU_EncodeDerSig(SECItem* out, const SECItem* raw) {
  if (out == nullptr || raw == nullptr || raw->data == nullptr || raw->len != DSA_SIGNATURE_LEN) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // One byte more than the subprime, for the 00 that the signed form puts before a number whose
  // top bit is set.
  unsigned char rBuf[DSA_SUBPRIME_LEN + 1], sBuf[DSA_SUBPRIME_LEN + 1];
  DSA_ASN1Signature sig{};
  ScopedCMPInt r, s;
  unsigned int rLen = 0, sLen = 0;
  // Going through integers drops the leading zeros of the fixed-length halves, as DER wants the
  // shortest INTEGER: nineteen 00 bytes and 05 become the single byte 05.
  if (CMP_OctetStringToCMPInt(raw->data, DSA_SUBPRIME_LEN, r) != CMP_SUCCESS ||
      CMP_OctetStringToCMPInt(raw->data + DSA_SUBPRIME_LEN, DSA_SUBPRIME_LEN, s) != CMP_SUCCESS ||
      CMP_CMPIntToSignedOctetString(r, sizeof rBuf, &rLen, rBuf) != CMP_SUCCESS ||
      CMP_CMPIntToSignedOctetString(s, sizeof sBuf, &sLen, sBuf) != CMP_SUCCESS) {
    return SEC_FAILURE;
  }
  // These items point at the stack buffers above, so they serve only until the encoder returns.
  sig.r = {0, rBuf, rLen};
  sig.s = {0, sBuf, sLen};
  // Old contents of out are forgotten, not freed; a caller reusing an item must release its data
  // first.
  out->data = nullptr;
  out->len = 0;
  return SEC_ASN1EncodeItem(nullptr, out, &sig, DSA_SignatureTemplate) != nullptr ? SEC_SUCCESS : SEC_FAILURE;
}

namespace {

// Right-aligns a nonnegative DER INTEGER's contents into 20 bytes.
bool PlaceInteger(const SECItem& v, unsigned char* out) {
  if (v.data == nullptr || v.len == 0 || (v.data[0] & 0x80) != 0) return false;  // empty or negative
  // Leading zeros do not count towards the limit: 00 and 20 bytes pass, 01 and 20 bytes do not.
  // For a value of zero the loop uses up all bytes, len is 0 and out becomes 20 zero bytes.
  unsigned int i = 0;
  while (i < v.len && v.data[i] == 0) ++i;
  unsigned int len = v.len - i;
  if (len > DSA_SUBPRIME_LEN) return false;
  std::memset(out, 0, DSA_SUBPRIME_LEN - len);
  if (len) std::memcpy(out + DSA_SUBPRIME_LEN - len, v.data + i, len);
  return true;
}

}  // namespace

SECItem* DSAU_DecodeDerSig(const SECItem* der) {
  if (der == nullptr || der->data == nullptr) {
    PORT_SetError(SECERR_BAD_DER);
    return nullptr;
  }
  // The arena holds only the decoder's working data; the result is allocated on the heap so that
  // it outlives the arena.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  DSA_ASN1Signature sig{};
  SECItem* result = nullptr;
  if (SEC_ASN1DecodeItem(arena, &sig, DSA_SignatureTemplate, der) == SEC_SUCCESS) {
    result = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
    if (result != nullptr) {
      result->data = static_cast<unsigned char*>(PORT_Alloc(DSA_SIGNATURE_LEN));
      result->len = DSA_SIGNATURE_LEN;
      if (result->data == nullptr || !PlaceInteger(sig.r, result->data) ||
          !PlaceInteger(sig.s, result->data + DSA_SUBPRIME_LEN)) {
        // With data allocated, the failure must come from PlaceInteger, so the input is at fault.
        // A failed allocation is not relabelled as bad DER.
        if (result->data != nullptr) PORT_SetError(SECERR_BAD_DER);
        SECITEM_FreeItem(result, PR_TRUE);
        result = nullptr;
      }
    }
  }
  PORT_FreeArena(arena, PR_FALSE);
  return result;
}
