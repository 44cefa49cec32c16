// Keys found through certificates: the key database's record of a
// certificate's key, the public key of a private key, and the comparison of
// the KEA parameters of two certificates.
#include "platform/db185/shared_file.h"
#include "security/lib/cert/token_certs.h"

#include <string.h>

#include <memory>
#include <vector>

#include "security/lib/crypto/pbe.h"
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
  // The index set below is a shallow SECItem whose data pointer refers to memory of the key in the
  // holder. The caller must keep the holder alive while it uses the index, and must not free the
  // index.
  holder->reset(CERT_ExtractPublicKey(cert));
  if (*holder == nullptr) return false;
  switch ((*holder)->keyType) {
    case rsaKey: *index = (*holder)->u.rsa.modulus; return true;
    case dsaKey: *index = (*holder)->u.dsa.publicValue; return true;
    default: return false;
  }
}

int CompareItems(const SECItem& a, const SECItem& b) { return SECITEM_CompareItem(&a, &b); }

// Two unsigned big-endian numbers by value: a certificate holds its domain
// numbers as INTEGERs (a zero byte in front of a set top bit) or as OCTET
// STRINGs (no such byte), and the same number must compare equal in both.
int CompareNumbers(const SECItem& a, const SECItem& b) {
  SECItem x = a, y = b;
  for (SECItem* n : {&x, &y}) {
    // Drops leading zero bytes from local copies, so the keys' own items stay as they were. The
    // length is tested first, so an all-zero number ends at length 0 without a read past its end.
    // 00 80 becomes 80 and equals an item that held only 80.
    while (n->len > 0 && n->data[0] == 0) {
      ++n->data;
      --n->len;
    }
  }
  // With no leading zeros left, the longer number is the larger: 01 00 against FF has lengths 2
  // and 1 and gives 1.
  if (x.len != y.len) return x.len < y.len ? -1 : 1;
  return CompareItems(x, y);
}

}  // namespace

SECKEYLowPrivateKey* SECKEY_FindKeyByCert(KeyDbHandle* handle, CERTCertificate* cert, SECKEYGetPasswordKey f,
                                          void* arg) {
  // Declared outside the condition because the index points into this key, which has to live until
  // SECKEY_FindKeyByPublicKey returns.
  PubKey key;
  SECItem index{};
  if (handle == nullptr || cert == nullptr || !DatabaseIndex(cert, &key, &index)) return nullptr;
  return SECKEY_FindKeyByPublicKey(handle, &index, f, arg);
}

// Succeeds when the certificate's index value is found in the key database. A null argument, an
// unsupported key type and a missing key all end in SECERR_BAD_DATABASE, so the error code does
// not tell them apart. The handle is only tested for null; the lookup takes just the index bytes.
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

// Returns 0 for equal parameters. A -1 can be an ordering, but also a key that could not be
// extracted or a failed allocation. Two KEA keys are compared by parameter hash, two Fortezza keys
// by prime, subprime and base, and other pairs by hashes made for both, where a hash that cannot
// be made gives 1.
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
    if (int c = CompareNumbers(a.prime, b.prime); c != 0) return c;
    if (int c = CompareNumbers(a.subPrime, b.subPrime); c != 0) return c;
    return CompareNumbers(a.base, b.base);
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

// Prefers the private key's certificate and otherwise rebuilds an RSA key from the token's modulus
// and public exponent. The caller owns the result. If a certificate exists its answer is final: a
// failed extraction returns null without trying the attributes.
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
  // The key struct and both numbers share one arena, so freeing it undoes a half-built key.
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

// Wraps the certificate's private key under a key derived from the password and returns it with
// its algorithm identifier, or null on failure. Once algid exists, the steps pass on one ok flag
// instead of returning, so that each failure still reaches the cleanup at the end.
SECKEYEncryptedPrivateKeyInfo* PK11_ExportEncryptedPrivateKeyInfo(PK11SlotInfo* slot, SECOidTag algTag,
                                                                  SECItem* pwitem, CERTCertificate* cert,
                                                                  int iteration, void* wincx) {
  const ks::db185::CallScope call;
  (void)slot;  // the key's own slot makes the password-based key
  if (pwitem == nullptr || cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  struct KeyDeleter {
    void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
  };
  std::unique_ptr<SECKEYPrivateKey, KeyDeleter> key(PK11_FindKeyByAnyCert(cert, wincx));
  if (key == nullptr) return nullptr;
  PK11SlotInfo* keySlot = key->pkcs11Slot;
  // Room for the wrapped key: ten times the size of its main number.
  SECItem number{0, nullptr, 0};
  const CK_ATTRIBUTE_TYPE sizeAttr = key->keyType == rsaKey ? CKA_MODULUS : CKA_PRIME;
  if ((key->keyType != rsaKey && key->keyType != dsaKey) ||
      PK11_ReadAttribute(keySlot, key->pkcs11ID, sizeAttr, nullptr, &number) != SEC_SUCCESS) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  // A 128-byte modulus gives a 1280-byte buffer. The number was read without an arena, so it is
  // freed by itself once its length is taken.
  const unsigned room = 10 * number.len;
  PORT_Free(number.data);

  SECAlgorithmID* algid = SEC_PKCS5CreateAlgorithmID(algTag, nullptr, iteration);
  if (algid == nullptr) return nullptr;
  SECItem* param = PK11_ParamFromAlgid(algid);
  PK11SymKey* pbeKey = param != nullptr ? PK11_PBEKeyGen(keySlot, algid, pwitem, PR_FALSE, wincx) : nullptr;
  CK_MECHANISM cryptoMech{0, nullptr, 0};
  // A parameter block shorter than CK_PBE_PARAMS is refused before it is passed on as the
  // mechanism's parameter. A null param leaves pbeKey null, which keeps param->len from being
  // read.
  bool ok = pbeKey != nullptr && param->len >= sizeof(CK_PBE_PARAMS);
  if (ok) {
    CK_MECHANISM pbeMech{PK11_AlgtagToMechanism(algTag), param->data, param->len};
    ok = PK11_MapPBEMechanismToCryptoMechanism(&pbeMech, &cryptoMech, pwitem, PR_FALSE) == CKR_OK;
  }
  // The password-based key must sit beside the private key: its handle is
  // used on the private key's slot only.
  if (ok && pbeKey->slot != keySlot) {
    PORT_SetError(SECERR_NO_MODULE);
    ok = false;
  }
  std::vector<unsigned char> buffer(ok ? room : 0);
  SECItem wrapped{0, buffer.data(), 0};
  if (ok) {
    CK_MECHANISM mech{PK11_GetPadMechanism(cryptoMech.mechanism), cryptoMech.pParameter, cryptoMech.ulParameterLen};
    CK_ULONG len = buffer.size();
    // The monitor is held just for the call that uses the slot's session. C_WrapKey takes the
    // buffer size in len and replaces it with the number of bytes written.
    PK11_EnterSlotMonitor(keySlot);
    const CK_RV crv = keySlot->cryptoki->C_WrapKey(keySlot->session, &mech, pbeKey->objectHandle, key->pkcs11ID,
                                                   buffer.data(), &len);
    PK11_ExitSlotMonitor(keySlot);
    ok = crv == CKR_OK && len != 0;
    if (crv != CKR_OK) PORT_SetError(PK11_MapError(crv));
    wrapped.len = ok ? static_cast<unsigned>(len) : 0;
  }
  SECKEYEncryptedPrivateKeyInfo* epki = nullptr;
  if (ok) {
    PLArenaPool* arena = PORT_NewArena(2048);
    epki = arena != nullptr ? static_cast<SECKEYEncryptedPrivateKeyInfo*>(
                                  PORT_ArenaZAlloc(arena, sizeof(SECKEYEncryptedPrivateKeyInfo)))
                            : nullptr;
    if (epki != nullptr) {
      epki->arena = arena;
      if (SECITEM_CopyItem(arena, &epki->encryptedData, &wrapped) != SEC_SUCCESS ||
          SECOID_CopyAlgorithmID(arena, &epki->algorithm, algid) != SEC_SUCCESS) {
        epki = nullptr;
      }
    }
    // epki lies inside the arena, so a failed copy only clears the pointer and the whole arena is
    // freed once, here.
    if (epki == nullptr && arena != nullptr) PORT_FreeArena(arena, PR_TRUE);
  }
  if (!buffer.empty()) explicit_bzero(buffer.data(), buffer.size());
  if (cryptoMech.pParameter != nullptr) PORT_ZFree(cryptoMech.pParameter, cryptoMech.ulParameterLen);
  PK11_FreeSymKey(pbeKey);
  if (param != nullptr) PK11_DestroyPBEParams(param);
  SECOID_DestroyAlgorithmID(algid, PR_TRUE);
  return epki;
}
