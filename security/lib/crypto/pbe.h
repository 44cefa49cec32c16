// Password-based encryption for the private-key database and the PKCS #11
// password-based mechanisms. A PBE algorithm identifier names the scheme (an
// OID tag) and carries a salt and an iteration count. Keys and IVs come from
// the PKCS #5 v1.5 hash chain (extended by an HMAC generator when one digest
// is not enough) or from the PKCS #12 v1.0 derivation; the ciphers are DES,
// triple DES, RC2 and RC4. Keys, IVs and passwords are zeroed when released.
#ifndef SECURITY_LIB_CRYPTO_PBE_H
#define SECURITY_LIB_CRYPTO_PBE_H

#include <cstdint>

#include "security/lib/hash/hash_objects.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// The decoded parameters of a PBE algorithm identifier, in their own pool.
struct SEC_PKCS5PBEParameter {
  PLArenaPool* poolp;
  SECItem salt;
  SECItem iteration;  // contents of a DER INTEGER
  SECOidTag algorithm;
  int32_t iter;       // the iteration count read from `iteration`
};

// SEQUENCE { OCTET STRING salt, INTEGER iterations }, for the PKCS #5 and
// PKCS #12 v1 tags and for the PKCS12 V2 tags (the same layout).
extern const SEC_ASN1Template SEC_PKCS5PBEParameterTemplate[];
extern const SEC_ASN1Template SEC_V2PKCS12PBEParameterTemplate[];

// A heap algorithm identifier (free it with SECOID_DestroyAlgorithmID(aid,
// PR_TRUE)), or null when the tag is not a PBE algorithm, the count is below
// 1 or anything fails. Without salt data 8 random bytes are drawn.
SECAlgorithmID* SEC_PKCS5CreateAlgorithmID(SECOidTag algorithm, const SECItem* salt, int iteration);
SEC_PKCS5PBEParameter* SEC_PKCS5GetPBEParameter(const SECAlgorithmID* algid);
void SEC_PKCS5DestroyPBEParameter(SEC_PKCS5PBEParameter* param);

// Key and IV of an identifier and a password as new heap items (free them
// with SECITEM_ZfreeItem(item, PR_TRUE)), or null. faulty3DES selects the
// compatibility form of the SHA-1 hash chain, which hashes at least 20 bytes
// of password and salt (zero-filled).
SECItem* SEC_PKCS5GetKey(const SECAlgorithmID* algid, const SECItem* pwitem, PRBool faulty3DES);
SECItem* SEC_PKCS5GetIV(const SECAlgorithmID* algid, const SECItem* pwitem, PRBool faulty3DES);
SECItem* SEC_PKCS5GetSalt(const SECAlgorithmID* algid);
PRBool SEC_PKCS5IsAlgorithmPBEAlg(const SECAlgorithmID* algid);
// Key bytes, or -1.
int SEC_PKCS5GetKeyLength(const SECAlgorithmID* algid);
// The cipher's tag (DES-CBC, RC4, DES-EDE3-CBC, RC2-CBC), or 0.
SECOidTag SEC_PKCS5GetCryptoAlgorithm(const SECAlgorithmID* algid);
// The PBE tag to use for a cipher tag and key size in bits, or 0.
SECOidTag SEC_PKCS5GetPBEAlgorithm(SECOidTag cipherTag, int keyBits);

// Enciphers or deciphers data under the identifier and password into a new
// heap item (free it with SECITEM_ZfreeItem(item, PR_TRUE)), or null; a bad
// padding after decryption gives SECERR_BAD_PASSWORD. When triple DES fails
// and single DES with the same key and IV works, *update (when given) is set:
// the data should be enciphered again with triple DES.
SECItem* SEC_PKCS5CipherData(const SECAlgorithmID* algid, const SECItem* pwitem, const SECItem* src,
                             PRBool encrypt, PRBool* update);

// The PKCS #12 v1.0 derivation: id 1 for keys, 2 for IVs, 3 for MAC keys.
struct PBEBitGenContext {
  PLArenaPool* arena;
  unsigned int u;  // hash output bits
  unsigned int v;  // hash block bits
  SECOidTag hashAlgorithm;
  const SECHashObject* hashObject;
  SECItem D;  // v/8 copies of the id byte
  SECItem S;  // the salt repeated to a multiple of v/8 bytes
  SECItem P;  // the password repeated likewise
  SECItem I;  // S || P
  SECItem A;  // the output
  SECItem B;
  unsigned int c;  // hash outputs needed
  unsigned int n;  // bits wanted
  unsigned int iterations;
};

// Null for a hash other than MD2, MD5 and SHA-1, or an iteration count below 1.
PBEBitGenContext* PBE_CreateContext(SECOidTag hashAlgorithm, unsigned char id, const SECItem* pwitem,
                                    const SECItem* salt, unsigned int bitsNeeded, int iterations);
// A heap item of bitsNeeded / 8 bytes, or null.
SECItem* PBE_GenerateBits(PBEBitGenContext* context);
void PBE_DestroyContext(PBEBitGenContext* context);

// An algorithm identifier in the pool from a tag and a mechanism parameter
// whose data is a CK_PBE_PARAMS (salt, iteration count).
SECStatus PBE_PK11ParamToAlgid(SECOidTag algTag, const SECItem* param, PLArenaPool* arena, SECAlgorithmID* algId);

#endif  // SECURITY_LIB_CRYPTO_PBE_H
