// Private keys entering a token as a PKCS #8 PrivateKeyInfo: decoded into
// a low-level key, then created as a permanent, sensitive, private token
// object filed under the SHA-1 of its public value.
#include <cstring>
#include <vector>

#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

constexpr unsigned long kPoolChunk = 2048;

// A template entry over an item, its leading zero bytes dropped.
CK_ATTRIBUTE Unsigned(CK_ATTRIBUTE_TYPE type, const SECItem& item) {
  // The entry borrows item.data rather than copying it, so the item must stay alive for as long as
  // the template is used. Only the pointer and length in the local entry move: a DER integer
  // stored as 00 C1 5A, length 3, is presented as C1 5A, length 2, and the item itself keeps its
  // zero.
  CK_ATTRIBUTE a{type, item.data, item.len};
  pk11_SignedToUnsigned(&a);
  return a;
}

// Every number of the key must be there: an empty one is malformed input.
bool AllPresent(std::initializer_list<const SECItem*> items) {
  for (const SECItem* item : items) {
    // Only presence is tested, not value: a number stored as the single byte 00 has length 1 and
    // passes.
    if (item->data == nullptr || item->len == 0) return false;
  }
  return true;
}

}  // namespace

// Each supported algorithm fills the same three things: the decoded key, the ID and the template
// t. The code after the switch then creates the object from them. A case that breaks early leaves
// rv at SEC_FAILURE, which skips creation but still reaches the shared cleanup.
SECStatus PK11_ImportPrivateKeyInfo(PK11SlotInfo* slot, SECKEYPrivateKeyInfo* pki, SECItem* nickname,
                                    SECItem* publicValue) {
  if (slot == nullptr || pki == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PLArenaPool* arena = PORT_NewArena(kPoolChunk);
  if (arena == nullptr) return SEC_FAILURE;
  auto* lpk = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPrivateKey)));
  if (lpk == nullptr) {
    PORT_FreeArena(arena, PR_TRUE);
    return SEC_FAILURE;
  }
  // From here on the arena is released through the key record, so later exits must go through
  // SECKEY_LowDestroyPrivateKey and not free the arena as well.
  lpk->arena = arena;

  SECStatus rv = SEC_FAILURE;
  // Template entries hold the addresses of these locals, so they are declared outside the switch:
  // they must still exist when the object is created and when the lookup after a refusal runs.
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  SECItem* ckaId = nullptr;
  std::vector<CK_ATTRIBUTE> t;
  const SECItem empty{0, nullptr, 0};
  // Without a nickname the object still gets a CKA_LABEL entry, with a null pointer and length
  // zero.
  const SECItem* label = nickname != nullptr ? nickname : &empty;

  switch (SECOID_GetAlgorithmTag(&pki->algorithm)) {
    case OIDTAG_PKCS1_RSA_ENCRYPTION: {
      lpk->keyType = rsaKey;
      SECKEYLowRSAPrivateKey& k = lpk->u.rsa;
      if (SEC_ASN1DecodeItem(arena, lpk, SECKEY_RSAPrivateKeyTemplate, &pki->privateKey) != SEC_SUCCESS) break;
      if (!AllPresent({&k.modulus, &k.publicExponent, &k.privateExponent, &k.prime1, &k.prime2, &k.exponent1,
                       &k.exponent2, &k.coefficient})) {
        PORT_SetError(SECERR_BAD_DER);
        break;
      }
      // An RSA key brings its own public value, the modulus, so publicValue is not consulted in
      // this case.
      ckaId = PK11_MakeIDFromPubKey(&k.modulus);
      if (ckaId == nullptr) break;
      keyType = CKK_RSA;
      t = {{CKA_CLASS, &keyClass, sizeof keyClass},
           {CKA_KEY_TYPE, &keyType, sizeof keyType},
           {CKA_TOKEN, &yes, sizeof yes},
           {CKA_SENSITIVE, &yes, sizeof yes},
           {CKA_PRIVATE, &yes, sizeof yes},
           {CKA_UNWRAP, &yes, sizeof yes},
           {CKA_DECRYPT, &yes, sizeof yes},
           {CKA_SIGN, &yes, sizeof yes},
           {CKA_SIGN_RECOVER, &yes, sizeof yes},
           {CKA_ID, ckaId->data, ckaId->len},
           {CKA_LABEL, label->data, label->len},
           Unsigned(CKA_MODULUS, k.modulus),
           Unsigned(CKA_PUBLIC_EXPONENT, k.publicExponent),
           Unsigned(CKA_PRIVATE_EXPONENT, k.privateExponent),
           Unsigned(CKA_PRIME_1, k.prime1),
           Unsigned(CKA_PRIME_2, k.prime2),
           Unsigned(CKA_EXPONENT_1, k.exponent1),
           Unsigned(CKA_EXPONENT_2, k.exponent2),
           Unsigned(CKA_COEFFICIENT, k.coefficient)};
      rv = SEC_SUCCESS;
      break;
    }
    case OIDTAG_ANSIX9_DSA_SIGNATURE: {
      lpk->keyType = dsaKey;
      SECKEYLowDSAPrivateKey& k = lpk->u.dsa;
      // A PKCS #8 DSA key holds only the private number, so the public value that the ID is made
      // from has to come from the caller.
      if (publicValue == nullptr || publicValue->data == nullptr || publicValue->len == 0) {
        PORT_SetError(SECERR_INVALID_ARGS);
        break;
      }
      if (SEC_ASN1DecodeItem(arena, lpk, SECKEY_DSAPrivateKeyExportTemplate, &pki->privateKey) != SEC_SUCCESS) break;
      k.params.arena = arena;
      // The prime, subprime and base sit in the algorithm identifier's parameters, not in the
      // private key octets, hence a second decode into the same arena.
      if (SEC_ASN1DecodeItem(arena, &k.params, SECKEY_PQGParamsTemplate, &pki->algorithm.parameters) !=
          SEC_SUCCESS) {
        break;
      }
      if (!AllPresent({&k.params.prime, &k.params.subPrime, &k.params.base, &k.privateValue})) {
        PORT_SetError(SECERR_BAD_DER);
        break;
      }
      ckaId = PK11_MakeIDFromPubKey(publicValue);
      if (ckaId == nullptr) break;
      keyType = CKK_DSA;
      // Only the internal slot is given this vendor attribute; another token could reject a
      // template holding a type it does not know.
      if (slot->internal) t.push_back(Unsigned(CKA_VENDOR_KEYDB_INDEX, *publicValue));
      t.insert(t.end(), {{CKA_CLASS, &keyClass, sizeof keyClass},
                         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_SENSITIVE, &yes, sizeof yes},
                         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_SIGN, &yes, sizeof yes},
                         {CKA_SIGN_RECOVER, &yes, sizeof yes},
                         {CKA_LABEL, label->data, label->len},
                         {CKA_ID, ckaId->data, ckaId->len},
                         Unsigned(CKA_PRIME, k.params.prime),
                         Unsigned(CKA_SUBPRIME, k.params.subPrime),
                         Unsigned(CKA_BASE, k.params.base),
                         Unsigned(CKA_VALUE, k.privateValue)});
      rv = SEC_SUCCESS;
      break;
    }
    default:
      PORT_SetError(SECERR_BAD_KEY);
      break;
  }
  if (rv == SEC_SUCCESS) {
    CK_OBJECT_HANDLE handle = 0;
    rv = PK11_CreateNewObject(slot, t.data(), static_cast<int>(t.size()), &handle);
    if (rv != SEC_SUCCESS) {
      // A token that refuses the key may hold it already (the built-in
      // token keeps one record per key): say so rather than what the
      // token's answer maps to.
      const int error = PORT_GetError();
      // The same class and ID that the new object would have had are searched for. The creation
      // error was read beforehand because the search may set one of its own.
      CK_ATTRIBUTE held[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, ckaId->data, ckaId->len}};
      PORT_SetError(pk11_FindObjectByTemplate(slot, held, 2) != CK_INVALID_HANDLE ? SECERR_ALREADY_IN_DATABASE
                                                                                    : error);
    }
  }
  // The ID is freed only now because both the creation template and the lookup template point at
  // its bytes.
  SECITEM_ZfreeItem(ckaId, PR_TRUE);
  SECKEY_LowDestroyPrivateKey(lpk);
  return rv;
}

SECKEYPrivateKeyInfo* PK11_ExportPrivateKeyInfo(CERTCertificateStr*, void*) { return nullptr; }
