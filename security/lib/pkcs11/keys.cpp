// Asymmetric key records bound to tokens: public keys put on a token and
// read back, private-key records, the attribute helpers they use, and the
// release and copy of the records.
#include <cstring>

#include "security/lib/hash/digests.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Ties key records to PKCS #11 objects and moves public keys between the two. A public record
// carries its numbers and may also be bound to a slot and an object handle, whereas a private
// record has the handle but no key values. Importing binds a public record to a new object and
// extracting builds a record from an existing one; the slot reference taken there is given back on
// unbinding or destruction. A record for a session object owns that object, while a token object
// outlives its record. Calls on a slot's default session are made under the slot monitor.
constexpr CK_MECHANISM_TYPE kInvalidMechanism = 0xffffffffUL;
constexpr unsigned long kKeyArenaSize = 2048;

// Unbinds a public key from its slot. Its object goes only when it is a
// session object: a record read from a token object does not own it.
void DropBinding(SECKEYPublicKey* key) {
  if (key->pkcs11Slot == nullptr) return;
  if (key->pkcs11ID != 0 && !PK11_HasAttributeSet(key->pkcs11Slot, key->pkcs11ID, CKA_TOKEN)) {
    PK11_DestroyObject(key->pkcs11Slot, key->pkcs11ID);
  }
  PK11_FreeSlot(key->pkcs11Slot);
  // With the fields cleared, a second call returns at the first test and the slot reference is not
  // given back twice.
  key->pkcs11Slot = nullptr;
  key->pkcs11ID = 0;
}

// The entry points at the value instead of copying it, so the value must live until the template
// has been used. The cast is there because pValue is not const; C_CreateObject just reads the
// template.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const SECItem& item) { return Attr(type, item.data, item.len); }

}  // namespace

// A Fortezza key signs with DSA. A type without a signing mechanism here, such as DH, gives
// kInvalidMechanism and sets no error.
CK_MECHANISM_TYPE pk11_mapSignKeyType(KeyType keyType) {
  switch (keyType) {
    case rsaKey:
      return CKM_RSA_PKCS;
    case dsaKey:
    case fortezzaKey:
      return CKM_DSA;
    default:
      return kInvalidMechanism;
  }
}

// The pairwise check uses this to find a slot for its RSA encryption.
CK_MECHANISM_TYPE pk11_mapWrapKeyType(KeyType keyType) {
  return keyType == rsaKey ? CKM_RSA_PKCS : kInvalidMechanism;
}

// Drops leading zero bytes by moving the pointer, not the data: 00 00 9A 01 becomes 9A 01 with
// length 2. The length is tested before the byte is read, so an empty value is accepted and an
// all-zero one ends with length 0. Since pValue may no longer be the start of its buffer, it must
// not be used to free it.
void pk11_SignedToUnsigned(CK_ATTRIBUTE* attrib) {
  auto* p = static_cast<unsigned char*>(attrib->pValue);
  while (attrib->ulValueLen > 0 && *p == 0) {
    ++p;
    --attrib->ulValueLen;
  }
  attrib->pValue = p;
}

CK_OBJECT_HANDLE PK11_ImportPublicKey(PK11SlotInfo* slot, SECKEYPublicKey* pubKey) {
  return pk11_ImportTokenPublicKey(slot, pubKey, PR_FALSE);
}

// Creates an object from the numbers in the record, binds the record to it and returns its handle,
// or 0 with an error set. A record bound to another slot is unbound first, which destroys its old
// session object. If creation then fails, the record stays unbound but keeps its numbers.
CK_OBJECT_HANDLE pk11_ImportTokenPublicKey(PK11SlotInfo* slot, SECKEYPublicKey* pubKey, PRBool isToken) {
  if (pubKey->pkcs11Slot != nullptr) {
    // A session import can reuse the object already on this slot; a token import makes a new one.
    if (pubKey->pkcs11Slot == slot && !isToken) return pubKey->pkcs11ID;
    DropBinding(pubKey);
  }
  static const CK_BBOOL kTrue = CK_TRUE;
  static const CK_BBOOL kFalse = CK_FALSE;
  const CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  // The template stores the address of this variable, so the value that the switch assigns later
  // is the one the token sees.
  CK_KEY_TYPE keyType = CKK_RSA;
  // RSA and DSA fill the eight places: three common entries plus five of their own. DH uses seven.
  CK_ATTRIBUTE tmpl[8];
  int n = 0;
  tmpl[n++] = Attr(CKA_CLASS, &keyClass, sizeof keyClass);
  tmpl[n++] = Attr(CKA_KEY_TYPE, &keyType, sizeof keyType);
  tmpl[n++] = Attr(CKA_TOKEN, isToken ? &kTrue : &kFalse, sizeof(CK_BBOOL));
  // Appends the entries of the key type and returns the index where its numbers begin, or -1 for
  // an unsupported type. RSA ends with n at 8 and returns 6, so the strip below passes over the
  // flags.
  const int firstNumber = [&] {
    switch (pubKey->keyType) {
      case rsaKey:
        keyType = CKK_RSA;
        tmpl[n++] = Attr(CKA_WRAP, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_ENCRYPT, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_VERIFY, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_MODULUS, pubKey->u.rsa.modulus);
        tmpl[n++] = Attr(CKA_PUBLIC_EXPONENT, pubKey->u.rsa.publicExponent);
        return n - 2;
      case dsaKey:
        keyType = CKK_DSA;
        tmpl[n++] = Attr(CKA_VERIFY, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_PRIME, pubKey->u.dsa.params.prime);
        tmpl[n++] = Attr(CKA_SUBPRIME, pubKey->u.dsa.params.subPrime);
        tmpl[n++] = Attr(CKA_BASE, pubKey->u.dsa.params.base);
        tmpl[n++] = Attr(CKA_VALUE, pubKey->u.dsa.publicValue);
        return n - 4;
      case fortezzaKey:
        keyType = CKK_DSA;
        tmpl[n++] = Attr(CKA_VERIFY, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_PRIME, pubKey->u.fortezza.params.prime);
        tmpl[n++] = Attr(CKA_SUBPRIME, pubKey->u.fortezza.params.subPrime);
        tmpl[n++] = Attr(CKA_BASE, pubKey->u.fortezza.params.base);
        tmpl[n++] = Attr(CKA_VALUE, pubKey->u.fortezza.dssKey);
        return n - 4;
      case dhKey:
        keyType = CKK_DH;
        tmpl[n++] = Attr(CKA_DERIVE, &kTrue, sizeof kTrue);
        tmpl[n++] = Attr(CKA_PRIME, pubKey->u.dh.params.prime);
        tmpl[n++] = Attr(CKA_BASE, pubKey->u.dh.params.base);
        tmpl[n++] = Attr(CKA_VALUE, pubKey->u.dh.publicValue);
        return n - 3;
      default:
        return -1;
    }
  }();
  if (firstNumber < 0) {
    PORT_SetError(SECERR_BAD_KEY);
    return 0;
  }
  // Tokens take unsigned numbers: a sign byte in front makes some of them
  // misjudge the key's size, session object or not.
  for (int i = firstNumber; i < n; ++i) pk11_SignedToUnsigned(&tmpl[i]);
  CK_OBJECT_HANDLE id = 0;
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_CreateObject(slot->session, tmpl, static_cast<CK_ULONG>(n), &id);
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return 0;
  }
  // The record holds its own slot reference, which DropBinding gives back.
  pubKey->pkcs11Slot = PK11_ReferenceSlot(slot);
  pubKey->pkcs11ID = id;
  return id;
}

// Builds a public record from an object on the token, with its numbers in the record's arena. A
// keyType of nullKey means that the type is read from the object first. On success the record
// takes over a session object; on failure the object is left alone, and PK11_GenerateKeyPair then
// destroys it by handle.
SECKEYPublicKey* PK11_ExtractPublicKey(PK11SlotInfo* slot, KeyType keyType, CK_OBJECT_HANDLE id) {
  if (keyType == nullKey) {
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
    PK11_EnterSlotMonitor(slot);
    const CK_RV rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, &a, 1);
    PK11_ExitSlotMonitor(slot);
    if (rv != CKR_OK) {
      PORT_SetError(PK11_MapError(rv));
      return nullptr;
    }
    switch (type) {
      case CKK_RSA: keyType = rsaKey; break;
      case CKK_DSA: keyType = dsaKey; break;
      case CKK_DH: keyType = dhKey; break;
      default:
        PORT_SetError(SECERR_BAD_KEY);
        return nullptr;
    }
  }
  PLArenaPool* arena = PORT_NewArena(kKeyArenaSize);
  if (arena == nullptr) return nullptr;
  auto* key = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  if (key == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  key->arena = arena;
  key->keyType = keyType;
  key->pkcs11Slot = PK11_ReferenceSlot(slot);
  key->pkcs11ID = id;

  CK_OBJECT_CLASS keyClass = 0;
  CK_KEY_TYPE pk11Type = 0;
  CK_KEY_TYPE wantType = 0;
  SECItem* numbers[4] = {};
  CK_ATTRIBUTE tmpl[6] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &pk11Type, sizeof pk11Type}};
  int n = 2;
  CK_RV rv = CKR_OK;
  switch (keyType) {
    case rsaKey:
      wantType = CKK_RSA;
      tmpl[n] = {CKA_MODULUS, nullptr, 0};
      // numbers[i - 2] is the field that receives tmpl[i], as the class and key type take the
      // first two places.
      numbers[n++ - 2] = &key->u.rsa.modulus;
      tmpl[n] = {CKA_PUBLIC_EXPONENT, nullptr, 0};
      numbers[n++ - 2] = &key->u.rsa.publicExponent;
      break;
    case dsaKey:
      wantType = CKK_DSA;
      key->u.dsa.params.arena = arena;
      tmpl[n] = {CKA_PRIME, nullptr, 0};
      numbers[n++ - 2] = &key->u.dsa.params.prime;
      tmpl[n] = {CKA_SUBPRIME, nullptr, 0};
      numbers[n++ - 2] = &key->u.dsa.params.subPrime;
      tmpl[n] = {CKA_BASE, nullptr, 0};
      numbers[n++ - 2] = &key->u.dsa.params.base;
      tmpl[n] = {CKA_VALUE, nullptr, 0};
      numbers[n++ - 2] = &key->u.dsa.publicValue;
      break;
    case dhKey:
      wantType = CKK_DH;
      key->u.dh.params.arena = arena;
      tmpl[n] = {CKA_PRIME, nullptr, 0};
      numbers[n++ - 2] = &key->u.dh.params.prime;
      tmpl[n] = {CKA_BASE, nullptr, 0};
      numbers[n++ - 2] = &key->u.dh.params.base;
      tmpl[n] = {CKA_VALUE, nullptr, 0};
      numbers[n++ - 2] = &key->u.dh.publicValue;
      break;
    default:  // Fortezza keys are not read back
      rv = CKR_OBJECT_HANDLE_INVALID;
      break;
  }
  if (rv == CKR_OK) {
    PK11_EnterSlotMonitor(slot);
    // Two passes are needed: with null pointers the token reports the lengths, and after the
    // buffers are allocated the second call fills them. The monitor is held across both.
    rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, tmpl, static_cast<CK_ULONG>(n));
    // A private key, or a key of another type than the one asked for, is refused before its
    // numbers are fetched.
    if (rv == CKR_OK && (keyClass != CKO_PUBLIC_KEY || pk11Type != wantType)) rv = CKR_OBJECT_HANDLE_INVALID;
    for (int i = 2; rv == CKR_OK && i < n; ++i) {
      // This marker is the largest CK_ULONG, so adding the spare byte would wrap it to 0.
      if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        rv = CKR_ATTRIBUTE_SENSITIVE;
        break;
      }
      // One spare byte in front, for the sign.
      auto* buf = static_cast<unsigned char*>(PORT_ArenaZAlloc(arena, tmpl[i].ulValueLen + 1));
      if (buf == nullptr) rv = CKR_HOST_MEMORY;
      tmpl[i].pValue = buf != nullptr ? buf + 1 : nullptr;
    }
    if (rv == CKR_OK) rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, tmpl, static_cast<CK_ULONG>(n));
    PK11_ExitSlotMonitor(slot);
  }
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    PK11_FreeSlot(slot);
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  for (int i = 2; i < n; ++i) {
    auto* value = static_cast<unsigned char*>(tmpl[i].pValue);
    SECItem* item = numbers[i - 2];
    // A set top bit would read as a negative number, so the item starts at the zeroed spare byte:
    // a 128-byte modulus beginning with C3 becomes an item of 129 bytes. One beginning with 5A
    // stays at its own length.
    if (tmpl[i].ulValueLen > 0 && (value[0] & 0x80) != 0) {
      item->data = value - 1;  // the zero byte stays in front
      item->len = static_cast<unsigned>(tmpl[i].ulValueLen + 1);
    } else {
      item->data = value;
      item->len = static_cast<unsigned>(tmpl[i].ulValueLen);
    }
  }
  return key;
}

// Makes a record around an existing handle. With nullKey, the type and lifetime are read from the
// object and the isTemp argument is ignored. On failure the object remains for the caller to deal
// with.
SECKEYPrivateKey* PK11_MakePrivKey(PK11SlotInfo* slot, KeyType keyType, PRBool isTemp, CK_OBJECT_HANDLE privID,
                                   void* wincx) {
  if (keyType == nullKey) {
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &token, sizeof token}};
    PK11_EnterSlotMonitor(slot);
    const CK_RV rv = slot->cryptoki->C_GetAttributeValue(slot->session, privID, tmpl, 2);
    PK11_ExitSlotMonitor(slot);
    // Both values are reset because the failed call may have filled one of them. Taking the object
    // for a token object means that destroying the record leaves it in place.
    if (rv != CKR_OK) {
      type = CKK_RSA;
      token = CK_TRUE;
    }
    switch (type) {
      case CKK_DSA: keyType = dsaKey; break;
      case CKK_DH: keyType = dhKey; break;
      case CKK_KEA: keyType = fortezzaKey; break;
      default: keyType = rsaKey; break;
    }
    isTemp = token ? PR_FALSE : PR_TRUE;
  }
  PLArenaPool* arena = PORT_NewArena(kKeyArenaSize);
  if (arena == nullptr) return nullptr;
  auto* key = static_cast<SECKEYPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPrivateKey)));
  if (key == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  key->arena = arena;
  key->keyType = keyType;
  key->pkcs11Slot = PK11_ReferenceSlot(slot);
  key->pkcs11ID = privID;
  key->pkcs11IsTemp = isTemp;
  key->wincx = wincx;
  return key;
}

// The caller gets a reference of its own and must release it with PK11_FreeSlot.
PK11SlotInfo* PK11_GetSlotFromPrivateKey(SECKEYPrivateKey* key) { return PK11_ReferenceSlot(key->pkcs11Slot); }

// Returns the modulus length in bytes without a sign byte: 257 bytes that start with 00 count as
// 256. The result is -1 for a non-RSA key or a failed read.
int PK11_GetPrivateModulusLen(SECKEYPrivateKey* key) {
  if (key->keyType != rsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return -1;
  }
  SECItem modulus{};
  if (PK11_ReadAttribute(key->pkcs11Slot, key->pkcs11ID, CKA_MODULUS, nullptr, &modulus) != SEC_SUCCESS) return -1;
  int len = static_cast<int>(modulus.len);
  if (len > 0 && modulus.data[0] == 0) --len;
  PORT_Free(modulus.data);
  return len;
}

int PK11_SignatureLen(SECKEYPrivateKey* key) {
  switch (key->keyType) {
    case rsaKey: {
      const int len = PK11_GetPrivateModulusLen(key);
      // An unreadable modulus falls back to the length for a 2048-bit key.
      return len > 0 ? len : 256;
    }
    case dsaKey:
    case fortezzaKey:
      // A DSA signature is two numbers, r and s, of 20 bytes each with a 160-bit subprime.
      return 40;
    default:
      PORT_SetError(SECERR_INVALID_KEY);
      return 0;
  }
}

// The copy belongs to the caller, and SECKEY_CopyPrivateKey relies on 0 meaning failure.
CK_OBJECT_HANDLE PK11_CopyKey(PK11SlotInfo* slot, CK_OBJECT_HANDLE srcObject) {
  // Some tokens refuse a null template even with a count of 0.
  CK_ATTRIBUTE empty{0, nullptr, 0};
  CK_OBJECT_HANDLE copy = 0;
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_CopyObject(slot->session, srcObject, &empty, 0, &copy);
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return 0;
  }
  return copy;
}

// A false result covers both a cleared flag and an attribute that could not be read; the second
// case also sets an error.
PRBool PK11_HasAttributeSet(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE a{type, &value, sizeof value};
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, &a, 1);
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return PR_FALSE;
  }
  return value != CK_FALSE ? PR_TRUE : PR_FALSE;
}

// Chooses the session from the template itself: without a CKA_TOKEN entry the object is a session
// object, and if the entry is repeated the last one counts.
SECStatus PK11_CreateNewObject(PK11SlotInfo* slot, CK_ATTRIBUTE* theTemplate, int count, CK_OBJECT_HANDLE* objectID) {
  bool token = false;
  for (int i = 0; i < count; ++i) {
    if (theTemplate[i].type == CKA_TOKEN && theTemplate[i].pValue != nullptr && theTemplate[i].ulValueLen != 0) {
      token = *static_cast<const CK_BBOOL*>(theTemplate[i].pValue) != CK_FALSE;
    }
  }
  CK_RV rv;
  if (!token) {
    // A session object lives as long as its session: it goes into the
    // default session, not into a read-write session closed right after.
    PK11_EnterSlotMonitor(slot);
    rv = slot->cryptoki->C_CreateObject(slot->session, theTemplate, static_cast<CK_ULONG>(count), objectID);
    PK11_ExitSlotMonitor(slot);
  } else {
    const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
    if (rw == 0) return SEC_FAILURE;
    rv = slot->cryptoki->C_CreateObject(rw, theTemplate, static_cast<CK_ULONG>(count), objectID);
    PK11_RestoreROSession(slot, rw);
  }
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Returns the SHA-1 hash of the public value as a new item, to be freed with SECITEM_FreeItem(id,
// PR_TRUE).
SECItem* PK11_MakeIDFromPubKey(const SECItem* pubKeyData) {
  if (pubKeyData == nullptr || (pubKeyData->data == nullptr && pubKeyData->len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  auto* id = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (id == nullptr) return nullptr;
  id->data = static_cast<unsigned char*>(PORT_Alloc(SHA1_LENGTH));
  if (id->data == nullptr) {
    PORT_Free(id);
    return nullptr;
  }
  id->len = SHA1_LENGTH;
  // The value as the token holds it: a sign byte in front does not change
  // the ID.
  const unsigned char* value = pubKeyData->data;
  unsigned len = pubKeyData->len;
  // 00 B7 41 and B7 41 therefore give the same ID, whether the number came from a record or from
  // the token.
  while (len > 0 && *value == 0) {
    ++value;
    --len;
  }
  if (SHA1_HashBuf(id->data, value, len) != SEC_SUCCESS) {
    SECITEM_FreeItem(id, PR_TRUE);
    return nullptr;
  }
  return id;
}

// ------------------------------------------------------------ key records

void SECKEY_DestroyPrivateKey(SECKEYPrivateKey* privk) {
  if (privk == nullptr) return;
  if (privk->pkcs11Slot != nullptr) {
    // The object has to go while the slot reference is still held. A permanent key loses its
    // record but stays on the token.
    if (privk->pkcs11IsTemp) PK11_DestroyObject(privk->pkcs11Slot, privk->pkcs11ID);
    PK11_FreeSlot(privk->pkcs11Slot);
  }
  PORT_FreeArena(privk->arena, PR_TRUE);
}

void SECKEY_DestroyPublicKey(SECKEYPublicKey* pubk) {
  if (pubk == nullptr) return;
  // The binding is stored in the arena, so it must be released before the arena is.
  DropBinding(pubk);
  PORT_FreeArena(pubk->arena, PR_FALSE);
}

// Gives a second record that can be destroyed independently. A permanent key shares its handle,
// but a temporary one needs a copied object, or destroying the first record would leave the second
// with a dead handle.
SECKEYPrivateKey* SECKEY_CopyPrivateKey(SECKEYPrivateKey* privk) {
  PLArenaPool* arena = PORT_NewArena(kKeyArenaSize);
  if (arena == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  auto* copy = static_cast<SECKEYPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPrivateKey)));
  if (copy == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  copy->arena = arena;
  copy->keyType = privk->keyType;
  copy->pkcs11IsTemp = privk->pkcs11IsTemp;
  copy->wincx = privk->wincx;
  copy->pkcs11ID = privk->pkcs11ID;
  if (privk->pkcs11Slot != nullptr) {
    if (privk->pkcs11IsTemp) {
      // Each record owns its session object.
      copy->pkcs11ID = PK11_CopyKey(privk->pkcs11Slot, privk->pkcs11ID);
      if (copy->pkcs11ID == 0) {
        PORT_FreeArena(arena, PR_FALSE);
        return nullptr;
      }
    }
    // Taken last, so the failure path above has no slot reference to give back.
    copy->pkcs11Slot = PK11_ReferenceSlot(privk->pkcs11Slot);
  }
  return copy;
}
