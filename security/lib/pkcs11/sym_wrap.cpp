// Symmetric keys made from other keys and carried between tokens:
// derivation, wrapping and unwrapping (the token's call first; the raw
// value by encryption when the token will not wrap, by decryption only when
// it has no unwrap for the mechanism), wrapping under RSA keys, and the
// moves of a key to a token that has the mechanism it is needed for.
#include <cstring>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/op_session.h"
#include "security/lib/pkcs11/sym_key_monitor.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

constexpr CK_MECHANISM_TYPE kInvalidMechanism = 0xffffffffUL;
// The transport key of a move between tokens: RSA of at least this many
// bits, whose PKCS #1 block is also the wrap buffer's size.
constexpr int kExchangeModulusBits = 2048;

// A key made for a call and released with it (null accepted).
class SymKeyHold {
 public:
  explicit SymKeyHold(PK11SymKey* key = nullptr) : key_(key) {}
  ~SymKeyHold() { PK11_FreeSymKey(key_); }
  SymKeyHold(const SymKeyHold&) = delete;
  SymKeyHold& operator=(const SymKeyHold&) = delete;
  PK11SymKey* get() const { return key_; }
  void reset(PK11SymKey* key) {
    PK11_FreeSymKey(key_);
    key_ = key;
  }

 private:
  PK11SymKey* key_;
};

// A mechanism parameter: the caller's, or one made for the mechanism and
// freed at the end.
class ParamHold {
 public:
  ParamHold(CK_MECHANISM_TYPE type, SECItem* given) : param_(given) {
    if (param_ == nullptr) {
      made_ = PK11_ParamFromIV(type, nullptr);
      param_ = made_;
    }
  }
  ~ParamHold() {
    if (made_ != nullptr) SECITEM_FreeItem(made_, PR_TRUE);
  }
  ParamHold(const ParamHold&) = delete;
  ParamHold& operator=(const ParamHold&) = delete;
  // Null only when the parameter could not be made.
  const SECItem* get() const { return param_; }
  CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) const {
    return CK_MECHANISM{type, param_->data, param_->len};
  }

 private:
  SECItem* param_;
  SECItem* made_ = nullptr;
};

// The secret-key template of a new key; the value length only when given.
struct SecretTemplate {
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG valueLen;
  CK_ATTRIBUTE attrs[4];
  CK_ULONG count;

  SecretTemplate(CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation, int keySize)
      : keyType(PK11_GetKeyType(target, static_cast<unsigned long>(keySize))),
        valueLen(static_cast<CK_ULONG>(keySize)),
        attrs{{CKA_CLASS, &keyClass, sizeof keyClass},
              {CKA_KEY_TYPE, &keyType, sizeof keyType},
              {operation, &yes, sizeof yes},
              {CKA_VALUE_LEN, &valueLen, sizeof valueLen}},
        count(keySize != 0 ? 4 : 3) {}
  SecretTemplate(const SecretTemplate&) = delete;
  SecretTemplate& operator=(const SecretTemplate&) = delete;
};

// Encrypts the raw value, padded to the mechanism's blocks, under the
// wrapping key on its own slot: 0 / -1.
SECStatus HandWrap(PK11SymKey* wrappingKey, const SECItem* param, CK_MECHANISM_TYPE type, const SECItem* value,
                   SECItem* out) {
  SECItem* padded = PK11_BlockData(value, static_cast<unsigned long>(PK11_GetBlockSize(type, param)));
  if (padded == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  CK_MECHANISM mechanism{type, param != nullptr ? param->data : nullptr, param != nullptr ? param->len : 0};
  CK_ULONG outLen = out->len;
  CK_RV rv;
  {
    PK11OpSession session(wrappingKey->slot);
    rv = session.cryptoki()->C_EncryptInit(session.handle(), &mechanism, wrappingKey->objectHandle);
    if (rv == CKR_OK) rv = session.cryptoki()->C_Encrypt(session.handle(), padded->data, padded->len, out->data, &outLen);
    if (rv == CKR_OK) session.Finished();
  }
  SECITEM_ZfreeItem(padded, PR_TRUE);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  out->len = static_cast<unsigned>(outLen);
  return SEC_SUCCESS;
}

// Decrypts wrapped data on the slot and imports the value (cut to keySize
// when given) where the target type is done. The value is wiped before its
// buffer is freed.
PK11SymKey* HandUnwrap(PK11SlotInfo* slot, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM* mechanism,
                       const SECItem* wrapped, CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation, int keySize,
                       void* wincx) {
  const size_t capacity = wrapped->len > 0 ? wrapped->len : 1;
  auto* value = static_cast<unsigned char*>(PORT_Alloc(capacity));
  if (value == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  CK_ULONG valueLen = wrapped->len;
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_DecryptInit(slot->session, mechanism, wrappingKey);
  if (rv == CKR_OK) rv = slot->cryptoki->C_Decrypt(slot->session, wrapped->data, wrapped->len, value, &valueLen);
  PK11_ExitSlotMonitor(slot);
  PK11SymKey* symKey = nullptr;
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
  } else if (valueLen > wrapped->len || (keySize > 0 && valueLen < static_cast<CK_ULONG>(keySize))) {
    // Less than the key the caller asked for: the data is not a wrapped key
    // of that size.
    PORT_SetError(SECERR_BAD_DATA);
  } else {
    SECItem item{0, value, static_cast<unsigned>(keySize > 0 ? static_cast<CK_ULONG>(keySize) : valueLen)};
    if (PK11_DoesMechanism(slot, target)) {
      symKey = PK11_ImportSymKey(slot, target, 4, operation, &item, wincx);
    } else {
      PK11SlotInfo* best = PK11_GetBestSlot(target, wincx);
      if (best == nullptr) {
        PORT_SetError(SECERR_NO_MODULE);
      } else {
        symKey = PK11_ImportSymKey(best, target, 4, operation, &item, wincx);
        PK11_FreeSlot(best);
      }
    }
  }
  PORT_ZFree(value, capacity);
  return symKey;
}

// The first RSA public key on the slot with a private key beside it and a
// modulus of at least the exchange size: both handles, or false.
bool FindExchangePair(PK11SlotInfo* slot, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
  const int savedError = PORT_GetError();
  const CK_OBJECT_HANDLE pubID = pk11_FindObjectByTemplate(slot, tmpl, 2);
  PORT_SetError(savedError);
  if (pubID == 0) return false;
  SECItem modulus{0, nullptr, 0};
  if (PK11_ReadAttribute(slot, pubID, CKA_MODULUS, nullptr, &modulus) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return false;
  }
  unsigned len = modulus.len;
  for (unsigned i = 0; i < modulus.len && modulus.data[i] == 0; ++i) --len;
  SECITEM_FreeItem(&modulus, PR_FALSE);
  if (len * 8 < static_cast<unsigned>(kExchangeModulusBits)) return false;
  const CK_OBJECT_HANDLE privID = PK11_MatchItem(slot, pubID, CKO_PRIVATE_KEY);
  PORT_SetError(savedError);
  if (privID == 0) return false;
  *pub = pubID;
  *priv = privID;
  return true;
}

PK11SymKey* UnwrapOnSlot(PK11SlotInfo* slot, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE wrapType,
                         SECItem* param, SECItem* wrappedKey, CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation,
                         int keySize, void* wincx, bool byHand);

// True when the token's answer says it has no unwrap for the mechanism at
// all, whatever the data; the hand path is for such tokens only. A token
// that refused the data itself has looked at it: decrypting it once more
// would cost a second private-key operation exactly when the block is bad,
// and so tell bad blocks from good ones (an oracle on RSA padding).
bool TokenCannotUnwrap(CK_RV rv) { return rv == CKR_MECHANISM_INVALID || rv == CKR_FUNCTION_NOT_SUPPORTED; }

// The RSA leg of a move: the key wrapped under an RSA key of the target and
// unwrapped there. A value its token would not give out is never decrypted
// into memory on the way: only the target's own unwrap may take it.
PK11SymKey* RsaExchange(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                        PK11SymKey* symKey) {
  SECKEYPrivateKey* privKey = nullptr;
  SECKEYPublicKey* pubKey = nullptr;
  CK_OBJECT_HANDLE pubID = 0, privID = 0;
  if (FindExchangePair(slot, &pubID, &privID)) {
    privKey = PK11_MakePrivKey(slot, nullKey, PR_TRUE, privID, symKey->pinArg);
    // A key found on the token is not a temporary object of ours.
    if (privKey != nullptr) privKey->pkcs11IsTemp = PR_FALSE;
    pubKey = PK11_ExtractPublicKey(slot, rsaKey, pubID);
    if (pubKey != nullptr) {
      // The record is a value to import where it is used, not the token's
      // object.
      PK11_FreeSlot(pubKey->pkcs11Slot);
      pubKey->pkcs11Slot = nullptr;
      pubKey->pkcs11ID = 0;
    }
  } else {
    PK11RSAKeyPairParams params{kExchangeModulusBits, 65537};
    privKey = PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pubKey, PR_FALSE, PR_TRUE,
                                   symKey->pinArg);
  }
  PK11SymKey* newKey = nullptr;
  if (privKey != nullptr && pubKey != nullptr) {
    const unsigned keySize = PK11_GetKeyLength(symKey);
    const int modulusLen = PK11_GetPrivateModulusLen(privKey);
    const unsigned capacity = modulusLen > kExchangeModulusBits / 8 ? static_cast<unsigned>(modulusLen)
                                                                     : kExchangeModulusBits / 8;
    SECItem wrapped{0, static_cast<unsigned char*>(PORT_ZAlloc(capacity)), capacity};
    if (wrapped.data == nullptr) {
      PORT_SetError(SECERR_NO_MEMORY);
    } else {
      if (PK11_PubWrapSymKey(CKM_RSA_PKCS, pubKey, symKey, &wrapped) == SEC_SUCCESS) {
        PK11_HandlePasswordCheck(slot, privKey->wincx);
        newKey = UnwrapOnSlot(slot, privKey->pkcs11ID, CKM_RSA_PKCS, nullptr, &wrapped, type, operation,
                              static_cast<int>(keySize), privKey->wincx, symKey->keyData.data != nullptr);
      }
      PORT_ZFree(wrapped.data, capacity);
    }
  } else if (PORT_GetError() == 0) {
    PORT_SetError(SECERR_NO_MEMORY);
  }
  SECKEY_DestroyPublicKey(pubKey);
  SECKEY_DestroyPrivateKey(privKey);
  return newKey;
}

// The token's unwrap into a new key (origin 4); with byHand, a token that
// cannot unwrap with the mechanism gets the data decrypted and the value
// imported instead. A refused block is not decrypted again.
PK11SymKey* UnwrapOnSlot(PK11SlotInfo* slot, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE wrapType,
                         SECItem* param, SECItem* wrappedKey, CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation,
                         int keySize, void* wincx, bool byHand) {
  if (wrappedKey == nullptr || keySize < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PK11SymKey* symKey = PK11_CreateSymKey(slot, target, wincx);
  if (symKey == nullptr) return nullptr;
  symKey->keySize = static_cast<unsigned>(keySize);
  symKey->origin = 4;
  ParamHold p(wrapType, param);
  if (p.get() == nullptr) {
    PK11_FreeSymKey(symKey);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  CK_MECHANISM mechanism = p.Mechanism(wrapType);
  SecretTemplate tmpl(target, operation, keySize);
  CK_RV rv;
  {
    PK11KeyMonitor monitor(symKey);
    rv = slot->cryptoki->C_UnwrapKey(symKey->session, &mechanism, wrappingKey, wrappedKey->data, wrappedKey->len,
                                     tmpl.attrs, tmpl.count, &symKey->objectHandle);
  }
  if (rv != CKR_OK) symKey->objectHandle = 0;
  if (rv != CKR_OK && tmpl.count == 4 &&
      (rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_TYPE_INVALID)) {
    // Some tokens take the length from the unwrapped value only: ask again
    // without it, and keep the key only when it has the length asked for
    // (an object of another length is destroyed with the record).
    {
      PK11KeyMonitor monitor(symKey);
      rv = slot->cryptoki->C_UnwrapKey(symKey->session, &mechanism, wrappingKey, wrappedKey->data, wrappedKey->len,
                                       tmpl.attrs, 3, &symKey->objectHandle);
    }
    if (rv != CKR_OK) symKey->objectHandle = 0;
    if (rv == CKR_OK) {
      CK_ULONG valueLen = 0;
      CK_ATTRIBUTE attr{CKA_VALUE_LEN, &valueLen, sizeof valueLen};
      CK_RV lenRv;
      {
        PK11KeyMonitor monitor(symKey);
        lenRv = slot->cryptoki->C_GetAttributeValue(symKey->session, symKey->objectHandle, &attr, 1);
      }
      // An RSA block holds exactly the key; a token may leave the length
      // of such a key unreported (0).
      const bool lengthOk = lenRv == CKR_OK && (valueLen == static_cast<CK_ULONG>(keySize) ||
                                                (valueLen == 0 && wrapType == CKM_RSA_PKCS));
      if (!lengthOk) rv = CKR_WRAPPED_KEY_LEN_RANGE;
    }
  }
  if (rv == CKR_OK) return symKey;
  PK11_FreeSymKey(symKey);
  if (!byHand || !TokenCannotUnwrap(rv)) {
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }
  // The token cannot unwrap at all: decrypt the data and import the value.
  return HandUnwrap(slot, wrappingKey, &mechanism, wrappedKey, target, operation, keySize, wincx);
}

}  // namespace

PK11SymKey* pk11_KeyExchange(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                             PK11SymKey* symKey) {
  if (PK11_DoesMechanism(symKey->slot, CKM_RSA_PKCS) && PK11_DoesMechanism(slot, CKM_RSA_PKCS)) {
    return RsaExchange(slot, type, operation, symKey);
  }
  if (PK11_DoesMechanism(symKey->slot, CKM_KEA_KEY_DERIVE) && PK11_DoesMechanism(slot, CKM_KEA_KEY_DERIVE)) {
    return pk11_KEAKeyExchange(slot, type, operation, symKey);
  }
  PORT_SetError(SECERR_NO_MODULE);
  return nullptr;
}

PK11SymKey* pk11_CopyToSlot(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                            PK11SymKey* symKey) {
  if (PK11_ExtractKeyValue(symKey) == SEC_SUCCESS) {
    PK11SymKey* newKey = PK11_ImportSymKey(slot, type, symKey->origin, operation, &symKey->keyData, symKey->pinArg);
    if (newKey != nullptr) return newKey;
  }
  // A key whose token keeps its value, or a value the target refused.
  return pk11_KeyExchange(slot, type, operation, symKey);
}

PK11SymKey* pk11_ForceSlot(PK11SymKey* symKey, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation) {
  if (PK11_DoesMechanism(symKey->slot, type)) return nullptr;
  PK11SlotInfo* slot = PK11_GetBestSlot(type, symKey->pinArg);
  if (slot == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  PK11SymKey* newKey = pk11_CopyToSlot(slot, type, operation, symKey);
  PK11_FreeSlot(slot);
  return newKey;
}

PK11SymKey* PK11_Derive(PK11SymKey* baseKey, CK_MECHANISM_TYPE derive, SECItem* param, CK_MECHANISM_TYPE target,
                        CK_ATTRIBUTE_TYPE operation, int keySize) {
  if (baseKey == nullptr || keySize < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  SymKeyHold moved;
  PK11SymKey* base = baseKey;
  if (!PK11_DoesMechanism(baseKey->slot, derive)) {
    PK11SlotInfo* slot = PK11_GetBestSlot(derive, baseKey->pinArg);
    if (slot == nullptr) {
      PORT_SetError(SECERR_NO_MODULE);
      return nullptr;
    }
    moved.reset(pk11_CopyToSlot(slot, derive, CKA_DERIVE, baseKey));
    PK11_FreeSlot(slot);
    if (moved.get() == nullptr) return nullptr;
    base = moved.get();
  }
  PK11SymKey* symKey = PK11_CreateSymKey(base->slot, target, baseKey->pinArg);
  if (symKey == nullptr) return nullptr;
  symKey->keySize = static_cast<unsigned>(keySize);
  symKey->origin = 1;
  CK_MECHANISM mechanism{derive, param != nullptr ? param->data : nullptr, param != nullptr ? param->len : 0};
  SecretTemplate tmpl(target, operation, keySize);
  CK_RV rv;
  {
    PK11KeyMonitor monitor(symKey);
    rv = symKey->slot->cryptoki->C_DeriveKey(symKey->session, &mechanism, base->objectHandle, tmpl.attrs, tmpl.count,
                                             &symKey->objectHandle);
  }
  if (rv != CKR_OK) {
    symKey->objectHandle = 0;
    PK11_FreeSymKey(symKey);
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }
  return symKey;
}

SECStatus PK11_WrapSymKey(CK_MECHANISM_TYPE type, SECItem* param, PK11SymKey* wrappingKey, PK11SymKey* symKey,
                          SECItem* wrappedKey) {
  if (wrappingKey == nullptr || symKey == nullptr || wrappedKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SymKeyHold moved;
  PK11SymKey* wrapper = wrappingKey;
  PK11SymKey* key = symKey;
  if (wrappingKey->slot != symKey->slot) {
    if (PK11_DoesMechanism(symKey->slot, type)) {
      moved.reset(pk11_CopyToSlot(symKey->slot, type, CKA_WRAP, wrappingKey));
      if (moved.get() != nullptr) wrapper = moved.get();
    }
    if (moved.get() == nullptr) {
      moved.reset(pk11_CopyToSlot(wrappingKey->slot, symKey->type, CKA_ENCRYPT, symKey));
      if (moved.get() != nullptr) key = moved.get();
    }
    if (moved.get() == nullptr) {
      // Neither key could join the other: encrypt the raw value, when known.
      if (symKey->keyData.data == nullptr) {
        PORT_SetError(SECERR_NO_MODULE);
        return SEC_FAILURE;
      }
      ParamHold p(type, param);
      if (p.get() == nullptr) {
        PORT_SetError(SECERR_NO_MEMORY);
        return SEC_FAILURE;
      }
      return HandWrap(wrappingKey, p.get(), type, &symKey->keyData, wrappedKey);
    }
  }
  ParamHold p(type, param);
  if (p.get() == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  CK_MECHANISM mechanism = p.Mechanism(type);
  CK_ULONG len = wrappedKey->len;
  CK_RV rv;
  {
    PK11OpSession session(wrapper->slot);
    rv = session.cryptoki()->C_WrapKey(session.handle(), &mechanism, wrapper->objectHandle, key->objectHandle,
                                       wrappedKey->data, &len);
    if (rv == CKR_OK) session.Finished();
  }
  if (rv == CKR_OK) {
    wrappedKey->len = static_cast<unsigned>(len);
    return SEC_SUCCESS;
  }
  // The token would not wrap: encrypt the raw value, when the token gives it.
  if (PK11_ExtractKeyValue(key) != SEC_SUCCESS) return SEC_FAILURE;
  return HandWrap(wrapper, p.get(), type, &key->keyData, wrappedKey);
}

PK11SymKey* pk11_AnyUnwrapKey(PK11SlotInfo* slot, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE wrapType,
                              SECItem* param, SECItem* wrappedKey, CK_MECHANISM_TYPE target,
                              CK_ATTRIBUTE_TYPE operation, int keySize, void* wincx) {
  return UnwrapOnSlot(slot, wrappingKey, wrapType, param, wrappedKey, target, operation, keySize, wincx, true);
}

PK11SymKey* PK11_UnwrapSymKey(PK11SymKey* wrappingKey, CK_MECHANISM_TYPE wrapType, SECItem* param,
                              SECItem* wrappedKey, CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation,
                              int keySize) {
  if (wrappingKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  return pk11_AnyUnwrapKey(wrappingKey->slot, wrappingKey->objectHandle, wrapType, param, wrappedKey, target,
                           operation, keySize, wrappingKey->pinArg);
}

SECStatus PK11_PubWrapSymKey(CK_MECHANISM_TYPE, SECKEYPublicKey* pubKey, PK11SymKey* symKey, SECItem* wrappedKey) {
  if (pubKey == nullptr || symKey == nullptr || wrappedKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const CK_MECHANISM_TYPE type = pubKey->keyType == rsaKey ? CKM_RSA_PKCS : kInvalidMechanism;
  SymKeyHold moved(pk11_ForceSlot(symKey, type, CKA_ENCRYPT));
  PK11SymKey* key = symKey;
  if (moved.get() != nullptr) {
    key = moved.get();
  } else if (!PK11_DoesMechanism(symKey->slot, type)) {
    return SEC_FAILURE;  // no slot could take the key (error set)
  }
  const CK_OBJECT_HANDLE id = PK11_ImportPublicKey(key->slot, pubKey);
  if (id == 0) return SEC_FAILURE;
  CK_MECHANISM mechanism{type, nullptr, 0};
  CK_ULONG len = wrappedKey->len;
  CK_RV rv;
  {
    PK11OpSession session(key->slot);
    rv = session.cryptoki()->C_WrapKey(session.handle(), &mechanism, id, key->objectHandle, wrappedKey->data, &len);
    if (rv == CKR_OK) session.Finished();
  }
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  wrappedKey->len = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}

PK11SymKey* PK11_PubUnwrapSymKey(SECKEYPrivateKey* privKey, SECItem* wrappedKey, CK_MECHANISM_TYPE target,
                                 CK_ATTRIBUTE_TYPE operation, int keySize) {
  if (privKey == nullptr || wrappedKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PK11SlotInfo* slot = privKey->pkcs11Slot;
  PK11_HandlePasswordCheck(slot, privKey->wincx);
  const CK_MECHANISM_TYPE type = privKey->keyType == rsaKey ? CKM_RSA_PKCS : kInvalidMechanism;
  return pk11_AnyUnwrapKey(slot, privKey->pkcs11ID, type, nullptr, wrappedKey, target, operation, keySize,
                           privKey->wincx);
}
