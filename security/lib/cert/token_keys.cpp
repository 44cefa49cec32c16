// Keys found through certificates: the key database's record of a
// certificate's key, the public key of a private key, and the comparison of
// the KEA parameters of two certificates.
#include "security/lib/cert/token_certs.h"

#include <memory>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

struct PubKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
using PubKey = std::unique_ptr<SECKEYPublicKey, PubKeyDeleter>;

// The value the key database files the certificate's key under: the RSA
// modulus or the DSA public value as the certificate holds it.
bool DatabaseIndex(CERTCertificate* cert, PubKey* holder, SECItem* index) {
  holder->reset(CERT_ExtractPublicKey(cert));
  if (*holder == nullptr) return false;
  switch ((*holder)->keyType) {
    case rsaKey: *index = (*holder)->u.rsa.modulus; return true;
    case dsaKey: *index = (*holder)->u.dsa.publicValue; return true;
    default: return false;
  }
}

int CompareItems(const SECItem& a, const SECItem& b) { return SECITEM_CompareItem(&a, &b); }

}  // namespace

SECKEYLowPrivateKey* SECKEY_FindKeyByCert(KeyDbHandle* handle, CERTCertificate* cert, SECKEYGetPasswordKey f,
                                          void* arg) {
  PubKey key;
  SECItem index{};
  if (handle == nullptr || cert == nullptr || !DatabaseIndex(cert, &key, &index)) return nullptr;
  return SECKEY_FindKeyByPublicKey(handle, &index, f, arg);
}

SECStatus SECKEY_KeyForCertExists(KeyDbHandle* handle, CERTCertificate* cert) {
  PubKey key;
  SECItem index{};
  if (handle != nullptr && cert != nullptr && DatabaseIndex(cert, &key, &index) &&
      ks::pkcs11::KeyInDatabase(index.data, index.len)) {
    return SEC_SUCCESS;
  }
  PORT_SetError(SECERR_BAD_DATABASE);
  return SEC_FAILURE;
}

int SECKEY_KEAParamCompare(CERTCertificate* cert1, CERTCertificate* cert2) {
  PubKey k1(CERT_ExtractPublicKey(cert1));
  PubKey k2(CERT_ExtractPublicKey(cert2));
  if (k1 == nullptr || k2 == nullptr) return -1;
  if (k1->keyType == keaKey && k2->keyType == keaKey) {
    return CompareItems(k1->u.kea.params.hash, k2->u.kea.params.hash);
  }
  if (k1->keyType == fortezzaKey && k2->keyType == fortezzaKey) {
    const SECKEYPQGParams& a = k1->u.fortezza.keaParams;
    const SECKEYPQGParams& b = k2->u.fortezza.keaParams;
    if (int c = CompareItems(a.prime, b.prime); c != 0) return c;
    if (int c = CompareItems(a.subPrime, b.subPrime); c != 0) return c;
    return CompareItems(a.base, b.base);
  }
  // Mixed kinds: only two parameter hashes could be equal.
  PLArenaPool* pool = PORT_NewArena(512);
  if (pool == nullptr) return -1;
  SECKEYKEAParams p1{pool, {}}, p2{pool, {}};
  int result = 1;
  if (SECKEY_KEASetParams(&p1, k1.get()) == SEC_SUCCESS && SECKEY_KEASetParams(&p2, k2.get()) == SEC_SUCCESS) {
    result = CompareItems(p1.hash, p2.hash);
  }
  PORT_FreeArena(pool, PR_FALSE);
  return result;
}

SECKEYPublicKey* SECKEY_ConvertToPublicKey(SECKEYPrivateKey* privk) {
  if (privk == nullptr) return nullptr;
  if (CERTCertificate* cert = PK11_GetCertFromPrivateKey(privk)) {
    SECKEYPublicKey* key = CERT_ExtractPublicKey(cert);
    CERT_DestroyCertificate(cert);
    return key;
  }
  if (privk->keyType != rsaKey) return nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return nullptr;
  auto* key = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(pool, sizeof(SECKEYPublicKey)));
  if (key == nullptr ||
      PK11_ReadAttribute(privk->pkcs11Slot, privk->pkcs11ID, CKA_MODULUS, pool, &key->u.rsa.modulus) != SEC_SUCCESS ||
      PK11_ReadAttribute(privk->pkcs11Slot, privk->pkcs11ID, CKA_PUBLIC_EXPONENT, pool,
                         &key->u.rsa.publicExponent) != SEC_SUCCESS) {
    PORT_FreeArena(pool, PR_FALSE);
    return nullptr;
  }
  key->arena = pool;
  key->keyType = rsaKey;
  return key;
}
