// Password-based keys, EncryptedPrivateKeyInfo import, private keys wrapped
// and unwrapped under symmetric keys, and private keys moved between tokens
// by copying their values.
#include <cstring>
#include <vector>

#include "security/lib/crypto/pbe.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// A heap item released (zeroed) on every path.
struct ZItem {
  SECItem* item = nullptr;
  ~ZItem() { SECITEM_ZfreeItem(item, PR_TRUE); }
};

// A PBE parameter item released with its salt, IV and password copy.
struct PbeParam {
  SECItem* item = nullptr;
  ~PbeParam() { reset(); }
  void reset() {
    if (item == nullptr) return;
    // The buffer is treated as CK_PBE_PARAMS only when it is long enough to hold one; a shorter
    // item goes straight to PK11_DestroyPBEParams.
    if (item->data != nullptr && item->len >= sizeof(CK_PBE_PARAMS)) {
      auto* p = reinterpret_cast<CK_PBE_PARAMS*>(item->data);
      if (p->pPassword != nullptr) PORT_ZFree(p->pPassword, p->ulPasswordLen);
      // The pointer is cleared once its memory is gone, so the parameter block handed on for
      // destruction no longer refers to the freed password.
      p->pPassword = nullptr;
      p->ulPasswordLen = 0;
    }
    PK11_DestroyPBEParams(item);
    item = nullptr;
  }
  CK_PBE_PARAMS* params() const { return reinterpret_cast<CK_PBE_PARAMS*>(item->data); }
};

// Key generation and the later mapping to a cipher both choose their mechanism here, so one
// faulty3DES value gives the same choice in both. The flag changes only the SHA-1 triple-DES
// mechanism; for other algorithms it has no effect on the result.
CK_MECHANISM_TYPE PbeMechanism(const SECAlgorithmID* algid, PRBool faulty3DES) {
  CK_MECHANISM_TYPE type = PK11_AlgtagToMechanism(SECOID_GetAlgorithmTag(algid));
  if (faulty3DES && type == CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC) type = CKM_VENDOR_PBE_SHA1_LEGACY_TRIPLE_DES_CBC;
  return type;
}

}  // namespace

SECAlgorithmID* PK11_CreatePBEAlgorithmID(SECOidTag algorithm, int iteration, SECItem* salt) {
  return SEC_PKCS5CreateAlgorithmID(algorithm, salt, iteration);
}

PK11SymKey* PK11_PBEKeyGen(PK11SlotInfo* slot, SECAlgorithmID* algid, SECItem* pwitem, PRBool faulty3DES,
                           void* wincx) {
  // An empty password is accepted even with a null data pointer; a null pointer with a nonzero
  // length is not.
  if (algid == nullptr || pwitem == nullptr || (pwitem->data == nullptr && pwitem->len != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PbeParam param;
  // The parameter block carries the salt and iteration count from the algorithm identifier. The
  // password is added below, and the PbeParam destructor wipes that copy on each return after this
  // point.
  param.item = PK11_ParamFromAlgid(algid);
  if (param.item == nullptr || param.item->len < sizeof(CK_PBE_PARAMS)) {
    // A null item keeps the error left by PK11_ParamFromAlgid; only an item too short to be a PBE
    // block is reported as an invalid algorithm.
    if (param.item != nullptr) PORT_SetError(SECERR_INVALID_ALGORITHM);
    return nullptr;
  }
  const CK_MECHANISM_TYPE type = PbeMechanism(algid, faulty3DES);
  CK_PBE_PARAMS* p = param.params();
  // One byte at least, so that an empty password still has a buffer.
  p->pPassword = static_cast<CK_CHAR_PTR>(PORT_ZAlloc(pwitem->len + 1));
  if (p->pPassword == nullptr) return nullptr;
  if (pwitem->len != 0) std::memcpy(p->pPassword, pwitem->data, pwitem->len);
  // The extra byte is not counted: an 8-byte password gets a 9-byte buffer and a length of 8.
  p->ulPasswordLen = pwitem->len;
  return PK11_KeyGen(slot, type, param.item, 0, wincx);
}

// The unwrap is tried on the target slot first, in a session that suits the lifetime asked for. If
// that gives no key and the slot is not the internal one, the key is unwrapped on the internal
// slot and loaded into the target from there. The caller owns the returned key.
SECKEYPrivateKey* PK11_UnwrapPrivKey(PK11SlotInfo* slot, PK11SymKey* wrappingKey, CK_MECHANISM_TYPE wrapType,
                                     SECItem* param, SECItem* wrappedKey, SECItem* label, SECItem* idValue,
                                     PRBool perm, PRBool sensitive, void* wincx) {
  if (slot == nullptr || wrappingKey == nullptr || wrappedKey == nullptr || idValue == nullptr ||
      idValue->data == nullptr || idValue->len == 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ZItem id;
  // CKA_ID is derived from the public value the caller passes, because the wrapped bytes cannot be
  // read here to work it out.
  id.item = PK11_MakeIDFromPubKey(idValue);
  if (id.item == nullptr) return nullptr;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BBOOL token = perm ? CK_TRUE : CK_FALSE;
  // One flag drives both CKA_PRIVATE and CKA_SENSITIVE, so a caller cannot ask for one without the
  // other.
  CK_BBOOL priv = sensitive ? CK_TRUE : CK_FALSE;
  std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, &token, sizeof token},
                                 {CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_PRIVATE, &priv, sizeof priv},
                                 {CKA_SENSITIVE, &priv, sizeof priv},
                                 {CKA_LABEL, label != nullptr ? label->data : nullptr, label != nullptr ? label->len : 0},
                                 {CKA_ID, id.item->data, id.item->len}};
  if (slot->internal) {
    CK_ATTRIBUTE index{CKA_VENDOR_KEYDB_INDEX, idValue->data, idValue->len};
    pk11_SignedToUnsigned(&index);
    t.push_back(index);
  }
  ZItem ownParam;
  if (param == nullptr) {
    // A caller without a parameter gets one built for the mechanism with no IV. It is held in
    // ownParam because mech, and the fallback below, use its bytes until the function returns.
    ownParam.item = PK11_ParamFromIV(wrapType, nullptr);
    if (ownParam.item == nullptr) return nullptr;
    param = ownParam.item;
  }
  CK_MECHANISM mech{wrapType, param->data, param->len};

  // Object handles mean something only on their own token, so the wrapping key must be on the slot
  // that unwraps. Taking a reference when it is already there lets the one PK11_FreeSymKey below
  // serve both cases.
  PK11SymKey* onSlot = wrappingKey->slot == slot ? PK11_ReferenceSymKey(wrappingKey)
                                                 : pk11_CopyToSlot(slot, wrapType, CKA_UNWRAP, wrappingKey);
  // This value stands when no unwrap call is made, either because the wrapping key could not be
  // placed on the slot or because no read-write session was obtained.
  CK_RV crv = CKR_FUNCTION_NOT_SUPPORTED;
  CK_OBJECT_HANDLE handle = 0;
  if (onSlot != nullptr && !perm) {
    // A session object lives as long as its session: the default one.
    PK11_EnterSlotMonitor(slot);
    crv = slot->cryptoki->C_UnwrapKey(slot->session, &mech, onSlot->objectHandle, wrappedKey->data, wrappedKey->len,
                                      t.data(), static_cast<CK_ULONG>(t.size()), &handle);
    PK11_ExitSlotMonitor(slot);
  } else if (onSlot != nullptr) {
    // PKCS #11 allows token objects to be created only in a read-write session, so a permanent key
    // cannot use the default session as the branch above does.
    const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
    if (rw != 0) {
      crv = slot->cryptoki->C_UnwrapKey(rw, &mech, onSlot->objectHandle, wrappedKey->data, wrappedKey->len, t.data(),
                                        static_cast<CK_ULONG>(t.size()), &handle);
      PK11_RestoreROSession(slot, rw);
    }
  }
  PK11_FreeSymKey(onSlot);
  // The template names no key type and the caller supplies none, so nullKey is passed. The flag
  // after it marks a session key as temporary and is the inverse of perm.
  if (crv == CKR_OK) return PK11_MakePrivKey(slot, nullKey, perm ? PR_FALSE : PR_TRUE, handle, wincx);

  // A token that cannot unwrap gets the key unwrapped on the internal slot
  // as a readable session key and its values loaded.
  if (!slot->internal) {
    PK11SlotInfo* internal = PK11_GetInternalSlot();
    SECKEYPrivateKey* temp = internal != nullptr ? PK11_UnwrapPrivKey(internal, wrappingKey, wrapType, param,
                                                                      wrappedKey, label, idValue, PR_FALSE,
                                                                      PR_FALSE, wincx)
                                                 : nullptr;
    if (internal != nullptr) PK11_FreeSlot(internal);
    if (temp != nullptr) {
      // The temporary key was made with perm and sensitive both false so that its values can be
      // read; the caller's own choices are applied to the copy loaded here.
      SECKEYPrivateKey* moved = pk11_loadPrivKey(slot, temp, nullptr, perm, sensitive);
      SECKEY_DestroyPrivateKey(temp);
      return moved;
    }
    return nullptr;
  }
  PORT_SetError(PK11_MapError(crv));
  return nullptr;
}

SECStatus PK11_ImportEncryptedPrivateKeyInfo(PK11SlotInfo* slot, SECKEYEncryptedPrivateKeyInfo* epki,
                                             SECItem* pwitem, SECItem* nickname, SECItem* publicValue,
                                             void* wincx) {
  if (slot == nullptr || epki == nullptr || pwitem == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The first pass uses the standard derivation and the second the legacy one. The second is
  // reached only for SHA-1 triple-DES and only after a failed unwrap: a wrong password on such a
  // file costs two attempts, on any other algorithm one. A failure to derive the key or map the
  // mechanism returns at once.
  for (PRBool faulty3DES : {PR_FALSE, PR_TRUE}) {
    PbeParam param;
    // This parameter item is separate from the one PK11_PBEKeyGen builds and frees internally. It
    // feeds the mapping below, which is given the password as its own argument.
    param.item = PK11_ParamFromAlgid(&epki->algorithm);
    PK11SymKey* key = PK11_PBEKeyGen(slot, &epki->algorithm, pwitem, faulty3DES, wincx);
    if (param.item == nullptr || param.item->len < sizeof(CK_PBE_PARAMS) || key == nullptr) {
      PK11_FreeSymKey(key);
      return SEC_FAILURE;
    }
    const CK_MECHANISM_TYPE pbeType = PbeMechanism(&epki->algorithm, faulty3DES);
    CK_MECHANISM pbeMech{pbeType, param.item->data, param.item->len};
    CK_MECHANISM cryptoMech{0, nullptr, 0};
    // The PBE mechanism describes how the key is derived; the unwrap needs the plain cipher and
    // its parameter, such as the IV, which this call puts in cryptoMech.
    if (PK11_MapPBEMechanismToCryptoMechanism(&pbeMech, &cryptoMech, pwitem, faulty3DES) != CKR_OK) {
      PK11_FreeSymKey(key);
      return SEC_FAILURE;
    }
    SECItem cryptoParam{0, static_cast<unsigned char*>(cryptoMech.pParameter),
                        static_cast<unsigned>(cryptoMech.ulParameterLen)};
    SECKEYPrivateKey* priv =
        PK11_UnwrapPrivKey(slot, key, PK11_GetPadMechanism(cryptoMech.mechanism), &cryptoParam,
                           &epki->encryptedData, nickname, publicValue, PR_TRUE, PR_TRUE, wincx);
    // cryptoParam only borrows this buffer, so it is wiped and freed after the unwrap and before
    // the next pass makes another.
    if (cryptoMech.pParameter != nullptr) PORT_ZFree(cryptoMech.pParameter, cryptoMech.ulParameterLen);
    PK11_FreeSymKey(key);
    if (priv != nullptr) {
      // Only the in-memory handle is dropped: the key was unwrapped as permanent, so the token
      // object stays.
      SECKEY_DestroyPrivateKey(priv);
      return SEC_SUCCESS;
    }
    // Files written with the older triple-DES key derivation get one more
    // try with it.
    if (PK11_AlgtagToMechanism(SECOID_GetAlgorithmTag(&epki->algorithm)) != CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC) break;
  }
  return SEC_FAILURE;
}

// Reads the attributes listed in privTemplate from the source token and creates an object on
// target from the same array. The entries arrive with only their types set; PK11_GetAttributes
// supplies the values and lengths in between.
SECKEYPrivateKey* pk11_ExtractPrivKeyToSlot(SECKEYPrivateKey* key, PK11SlotInfo* target, CK_ATTRIBUTE* privTemplate,
                                            int count, void* wincx) {
  if (key == nullptr || key->pkcs11Slot == nullptr || target == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PK11SlotInfo* source = key->pkcs11Slot;
  // The source token will not reveal the private values of a key that is not extractable, so such
  // a key is turned away before anything is read.
  if (!PK11_HasAttributeSet(source, key->pkcs11ID, CKA_EXTRACTABLE)) {
    PORT_SetError(SECERR_INVALID_KEY);
    return nullptr;
  }
  // Values are read into a pool zeroed when it goes: they are secrets.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  SECKEYPrivateKey* moved = nullptr;
  const CK_RV crv = PK11_GetAttributes(arena, source, key->pkcs11ID, privTemplate, count);
  if (crv != CKR_OK) {
    PORT_SetError(PK11_MapError(crv));
  } else {
    CK_OBJECT_HANDLE handle = 0;
    // The target's default session is shared, so the creation call is made under the slot monitor.
    PK11_EnterSlotMonitor(target);
    const CK_RV made =
        target->cryptoki->C_CreateObject(target->session, privTemplate, static_cast<CK_ULONG>(count), &handle);
    PK11_ExitSlotMonitor(target);
    if (made == CKR_OK) {
      moved = PK11_MakePrivKey(target, nullKey, PR_TRUE, handle, wincx);
    } else {
      PORT_SetError(PK11_MapError(made));
    }
  }
  // The values lived in the arena, so the caller's array would otherwise be left with pointers
  // into freed memory.
  for (int i = 0; i < count; ++i) privTemplate[i].pValue = nullptr;
  PORT_FreeArena(arena, PR_TRUE);
  return moved;
}

// Builds the list of attribute types to copy, with no values, and leaves the reading and creating
// to pk11_ExtractPrivKeyToSlot. The 20 common types are followed by those of the key type: an RSA
// key adds 8, for 28 entries, and a DSA key adds 4, for 24.
SECKEYPrivateKey* pk11_MovePrivKeyToSlot(PK11SlotInfo* slot, SECKEYPrivateKey* key, void* wincx) {
  if (key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  std::vector<CK_ATTRIBUTE> t;
  for (CK_ATTRIBUTE_TYPE type :
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID, CKA_START_DATE,
        CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
        CKA_UNWRAP, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
    t.push_back({type, nullptr, 0});
  }
  std::vector<CK_ATTRIBUTE_TYPE> values;
  switch (key->keyType) {
    case rsaKey:
      values = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                CKA_PRIME_2,  CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
      break;
    case dsaKey:
    case keaKey:
      values = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
      break;
    case dhKey:
      values = {CKA_PRIME, CKA_BASE, CKA_VALUE, CKA_VALUE_BITS};
      break;
    default:
      // A key of another type is refused, because without its list of value attributes the copy
      // would lack the key material.
      PORT_SetError(SECERR_INVALID_KEY);
      return nullptr;
  }
  for (CK_ATTRIBUTE_TYPE type : values) t.push_back({type, nullptr, 0});
  return pk11_ExtractPrivKeyToSlot(key, slot, t.data(), static_cast<int>(t.size()), wincx);
}

SECStatus PK11_WrapPrivKey(PK11SlotInfo* slot, PK11SymKey* wrappingKey, SECKEYPrivateKey* privKey,
                           CK_MECHANISM_TYPE wrapType, SECItem* param, SECItem* wrappedKey, void* wincx) {
  if (wrappingKey == nullptr || privKey == nullptr || wrappedKey == nullptr || wrappedKey->data == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECKEYPrivateKey* moved = nullptr;
  SECKEYPrivateKey* key = privKey;
  // Wrapping happens on the token that holds the private key. If that token lacks the mechanism, a
  // copy on the internal slot is wrapped instead, which works only for an extractable key of a
  // type pk11_MovePrivKeyToSlot knows.
  if (privKey->pkcs11Slot == nullptr || !PK11_DoesMechanism(privKey->pkcs11Slot, wrapType)) {
    PK11SlotInfo* internal = PK11_GetInternalSlot();
    if (internal == nullptr) return SEC_FAILURE;
    moved = pk11_MovePrivKeyToSlot(internal, privKey, wincx);
    PK11_FreeSlot(internal);
    if (moved == nullptr) return SEC_FAILURE;
    key = moved;
  }
  PK11SlotInfo* keySlot = key->pkcs11Slot;
  // C_WrapKey takes both keys by handle in one session, so the wrapping key has to be on the
  // private key's slot, wherever that now is.
  PK11SymKey* onSlot = wrappingKey->slot == keySlot ? PK11_ReferenceSymKey(wrappingKey)
                                                    : pk11_CopyToSlot(keySlot, wrapType, CKA_WRAP, wrappingKey);
  if (onSlot == nullptr) {
    SECKEY_DestroyPrivateKey(moved);
    return SEC_FAILURE;
  }
  ZItem ownParam;
  if (param == nullptr) ownParam.item = param = PK11_ParamFromIV(wrapType, nullptr);
  // This is the result reported when no parameter could be built and the wrap call is skipped.
  CK_RV crv = CKR_HOST_MEMORY;
  // On entry the length is the room in the caller's buffer and on success the bytes written: a
  // 2048-byte buffer receiving 1232 bytes comes back with len 1232. On failure the caller's length
  // is left as it was.
  CK_ULONG len = wrappedKey->len;
  if (param != nullptr) {
    CK_MECHANISM mech{wrapType, param->data, param->len};
    PK11_EnterSlotMonitor(keySlot);
    crv = keySlot->cryptoki->C_WrapKey(keySlot->session, &mech, onSlot->objectHandle, key->pkcs11ID,
                                       wrappedKey->data, &len);
    PK11_ExitSlotMonitor(keySlot);
  }
  PK11_FreeSymKey(onSlot);
  SECKEY_DestroyPrivateKey(moved);
  if (crv != CKR_OK) {
    // The error is set after the keys are released, so nothing done during cleanup can replace it.
    PORT_SetError(PK11_MapError(crv));
    return SEC_FAILURE;
  }
  wrappedKey->len = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}
