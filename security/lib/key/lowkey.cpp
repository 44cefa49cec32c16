// Release, modulus length, conversion and copy of the low-level key records
// the algorithms and the built-in token use.
#include <cstring>

#include "security/lib/crypto/rsa.h"
#include "security/lib/key/internal.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

using ks::seckey::NewRecord;
using ks::seckey::ScopedPool;

// The record lives in its own arena, so freeing the arena releases the record and its numbers
// together. PR_TRUE has the memory zeroed first, since it held private values. A null key, or one
// without an arena, is left alone.
void SECKEY_LowDestroyPrivateKey(SECKEYLowPrivateKey* privk) {
  if (privk != nullptr && privk->arena != nullptr) PORT_FreeArena(privk->arena, PR_TRUE);
}

// PR_FALSE skips the zeroing, as a public key holds no secret.
void SECKEY_LowDestroyPublicKey(SECKEYLowPublicKey* pubk) {
  if (pubk != nullptr && pubk->arena != nullptr) PORT_FreeArena(pubk->arena, PR_FALSE);
}

unsigned SECKEY_LowPublicModulusLen(const SECKEYLowPublicKey* pubk) { return RSA_PublicModulusLen(pubk); }

unsigned SECKEY_LowPrivateModulusLen(const SECKEYLowPrivateKey* privk) { return RSA_PrivateModulusLen(privk); }

// Builds a public key in a new pool from the public half of a private key. The numbers are copied,
// so the result outlives privk and is released with SECKEY_LowDestroyPublicKey. Null means
// failure.
SECKEYLowPublicKey* SECKEY_LowConvertToPublicKey(const SECKEYLowPrivateKey* privk) {
  if (privk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // nullKey passes this check and takes the RSA branch below, yet the result keeps nullKey as its
  // type.
  if (privk->keyType != rsaKey && privk->keyType != nullKey && privk->keyType != dsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  ScopedPool pool(false);
  if (pool.get() == nullptr) return nullptr;
  PLArenaPool* arena = pool.get();
  auto* pubk = NewRecord<SECKEYLowPublicKey>(arena);
  if (pubk == nullptr) return nullptr;
  pubk->arena = arena;
  pubk->keyType = privk->keyType;
  SECStatus rv = SEC_SUCCESS;
  // Once a copy fails, rv stays failed and the later calls do nothing, so one test after the
  // branches covers them all.
  auto copy = [&](SECItem* to, const SECItem& from) {
    if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(arena, to, &from);
  };
  if (privk->keyType == dsaKey) {
    const SECKEYLowDSAPrivateKey& d = privk->u.dsa;
    copy(&pubk->u.dsa.params.prime, d.params.prime);
    copy(&pubk->u.dsa.params.subPrime, d.params.subPrime);
    copy(&pubk->u.dsa.params.base, d.params.base);
    copy(&pubk->u.dsa.publicValue, d.publicValue);
  } else {
    copy(&pubk->u.rsa.modulus, privk->u.rsa.modulus);
    copy(&pubk->u.rsa.publicExponent, privk->u.rsa.publicExponent);
  }
  if (rv != SEC_SUCCESS) return nullptr;
  // The release comes last: until then the ScopedPool owns the arena, and an early return drops
  // the half-built key with it.
  pool.release();
  return pubk;
}

SECKEYLowPrivateKey* SECKEY_CopyLowPrivateKey(const SECKEYLowPrivateKey* privk) {
  if (privk == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Unlike the conversion above, this refuses nullKey and takes fortezzaKey. The default case of
  // the switch relies on this check, as any other type reaching it would be copied as a
  // fortezzaKey record.
  if (privk->keyType != rsaKey && privk->keyType != dsaKey && privk->keyType != fortezzaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  ScopedPool pool(true);
  if (pool.get() == nullptr) return nullptr;
  PLArenaPool* arena = pool.get();
  auto* copy = NewRecord<SECKEYLowPrivateKey>(arena);
  if (copy == nullptr) return nullptr;
  copy->arena = arena;
  copy->keyType = privk->keyType;
  SECStatus rv = SEC_SUCCESS;
  auto item = [&](SECItem* to, const SECItem& from) {
    if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(arena, to, &from);
  };
  switch (privk->keyType) {
    case rsaKey: {
      const SECKEYLowRSAPrivateKey& r = privk->u.rsa;
      SECKEYLowRSAPrivateKey& c = copy->u.rsa;
      item(&c.modulus, r.modulus);
      item(&c.version, r.version);
      item(&c.publicExponent, r.publicExponent);
      item(&c.privateExponent, r.privateExponent);
      item(&c.prime1, r.prime1);
      item(&c.prime2, r.prime2);
      item(&c.exponent1, r.exponent1);
      item(&c.exponent2, r.exponent2);
      item(&c.coefficient, r.coefficient);
      break;
    }
    case dsaKey: {
      const SECKEYLowDSAPrivateKey& d = privk->u.dsa;
      SECKEYLowDSAPrivateKey& c = copy->u.dsa;
      item(&c.publicValue, d.publicValue);
      item(&c.privateValue, d.privateValue);
      // The parameter block has an arena field of its own. It names the copy's pool, since the
      // source's may be freed first.
      c.params.arena = arena;
      item(&c.params.prime, d.params.prime);
      item(&c.params.subPrime, d.params.subPrime);
      item(&c.params.base, d.params.base);
      break;
    }
    default:  // fortezzaKey: the token's data, copied as it stands
      std::memcpy(&copy->u.fortezza, &privk->u.fortezza, sizeof copy->u.fortezza);
      break;
  }
  if (rv != SEC_SUCCESS) return nullptr;
  pool.release();
  return copy;
}
