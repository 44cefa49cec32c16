/*
 * Builds, encodes, decodes, copies and compares DigestInfo records. Creating and decoding each
 * start a fresh pool that holds the record and is noted in its arena field, so a single
 * SGN_DestroyDigestInfo releases everything. One template drives both DER directions. A copy
 * differs: its items go into a pool the caller supplies and may share with other data.
 */
#include "security/lib/crypto/digest_info.h"

#include <cstddef>

#include "security/lib/crypto/pool_record.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

const SEC_ASN1Template sgn_DigestInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SGNDigestInfo)},
    {ASN1T_INLINE, offsetof(SGNDigestInfo, digestAlgorithm), SECOID_AlgorithmIDTemplate, 0},
    {ASN1T_OCTET_STRING, offsetof(SGNDigestInfo, digest), nullptr, 0},
    {0, 0, nullptr, 0},
};

SGNDigestInfo* SGN_CreateDigestInfo(SECOidTag hashTag, const unsigned char* digest, unsigned int digestLen) {
  if (hashTag != OIDTAG_MD2 && hashTag != OIDTAG_MD5 && hashTag != OIDTAG_SHA1) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return nullptr;
  }
  // A null digest passes only with length 0, so the copy below is not asked to read through null.
  if (digest == nullptr && digestLen != 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PLArenaPool* arena = nullptr;
  auto* info = ks::crypto::NewPoolRecord<SGNDigestInfo>(&arena);
  if (info == nullptr) return nullptr;
  info->arena = arena;
  const SECItem d{0, const_cast<unsigned char*>(digest), digestLen};
  if (SECOID_SetAlgorithmID(arena, &info->digestAlgorithm, hashTag, nullptr) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &info->digest, &d) != SEC_SUCCESS) {
    // The record itself lives in this pool, so freeing the pool is the whole cleanup and info must
    // not be touched afterwards.
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  return info;
}

void SGN_DestroyDigestInfo(SGNDigestInfo* info) {
  if (info != nullptr && info->arena != nullptr) PORT_FreeArena(info->arena, PR_TRUE);
}

SECItem* SGN_EncodeDigestInfo(PLArenaPool* arena, SECItem* out, const SGNDigestInfo* info) {
  if (info == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  return SEC_ASN1EncodeItem(arena, out, info, sgn_DigestInfoTemplate);
}

SGNDigestInfo* SGN_DecodeDigestInfo(const SECItem* der) {
  if (der == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PLArenaPool* arena = nullptr;
  auto* info = ks::crypto::NewPoolRecord<SGNDigestInfo>(&arena);
  if (info == nullptr) return nullptr;
  if (SEC_ASN1DecodeItem(arena, info, sgn_DigestInfoTemplate, der) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  // The template does not cover arena, so it is set by hand; SGN_DestroyDigestInfo frees nothing
  // while it is null.
  info->arena = arena;
  return info;
}

SECStatus SGN_CopyDigestInfo(PLArenaPool* arena, SGNDigestInfo* dst, const SGNDigestInfo* src) {
  if (arena == nullptr || dst == nullptr || src == nullptr) return SEC_FAILURE;
  void* mark = PORT_ArenaMark(arena);
  // From here dst names the caller's pool, so passing dst to SGN_DestroyDigestInfo would free
  // everything else in that pool too.
  dst->arena = arena;
  SECStatus rv = SECOID_CopyAlgorithmID(arena, &dst->digestAlgorithm, &src->digestAlgorithm);
  if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(arena, &dst->digest, &src->digest);
  if (rv != SEC_SUCCESS) PORT_ArenaRelease(arena, mark);
  return rv;
}

int SGN_CompareDigestInfo(const SGNDigestInfo* a, const SGNDigestInfo* b) {
  const int c = SECOID_CompareAlgorithmID(&a->digestAlgorithm, &b->digestAlgorithm);
  if (c != 0) return c;
  return SECITEM_CompareItem(&a->digest, &b->digest);
}
