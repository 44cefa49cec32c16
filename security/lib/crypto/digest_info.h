// The PKCS #1 DigestInfo record: the digest of a message together with the
// identifier of the hash that made it, SEQUENCE { AlgorithmIdentifier,
// OCTET STRING }, the data an RSA signature with a hash signs.
//
// A record lives in a pool of its own (2048-byte chunks) that holds the
// record and its items; destroying it releases the pool.
#ifndef SECURITY_LIB_CRYPTO_DIGEST_INFO_H
#define SECURITY_LIB_CRYPTO_DIGEST_INFO_H

#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

struct SGNDigestInfo {
  PLArenaPool* arena;              // the pool holding the record and its items
  SECAlgorithmID digestAlgorithm;  // the hash, with NULL parameters when made here
  SECItem digest;                  // the digest bytes
};

// The DER form for the template encoder and decoder.
extern const SEC_ASN1Template sgn_DigestInfoTemplate[];

// A new record for an MD2, MD5 or SHA-1 digest (hashTag OIDTAG_MD2,
// OIDTAG_MD5 or OIDTAG_SHA1; another tag gives SECERR_INVALID_ALGORITHM),
// with NULL algorithm parameters and a copy of the digest. Null on failure.
SGNDigestInfo* SGN_CreateDigestInfo(SECOidTag hashTag, const unsigned char* digest, unsigned int digestLen);
// Releases the record's pool, zeroed; null accepted.
void SGN_DestroyDigestInfo(SGNDigestInfo* info);
// The DER form into out (data from arena, or the heap without one); the
// item written, or null.
SECItem* SGN_EncodeDigestInfo(PLArenaPool* arena, SECItem* out, const SGNDigestInfo* info);
// A new record from its DER form, or null when it does not decode.
SGNDigestInfo* SGN_DecodeDigestInfo(const SECItem* der);
// Copies both members of src into arena and makes arena dst's pool. -1 for
// a null argument; on failure the pool is returned to where it stood.
SECStatus SGN_CopyDigestInfo(PLArenaPool* arena, SGNDigestInfo* dst, const SGNDigestInfo* src);
// 0 when both algorithms (with their parameters) and both digests are
// equal; otherwise the first difference, algorithms first.
int SGN_CompareDigestInfo(const SGNDigestInfo* a, const SGNDigestInfo* b);

#endif  // SECURITY_LIB_CRYPTO_DIGEST_INFO_H
