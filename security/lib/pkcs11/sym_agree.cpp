// Key agreement on tokens (Diffie-Hellman, and KEA on card tokens), the
// card's peer key record, and the card's fresh IVs.
#include <cstring>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/sym_key_monitor.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// randomB of a KEA agreement when the caller gives none: 127 zero bytes
// then 1.
constexpr size_t kDefaultRandomLen = 128;
// Built once, on first use, and shared by all later calls. The bytes are static, so the pointer
// stays valid after a derivation returns, and nothing may write through it.
const unsigned char* DefaultRandomB() {
  static const auto* const value = [] {
    static unsigned char bytes[kDefaultRandomLen] = {};
    bytes[kDefaultRandomLen - 1] = 0x01;
    return bytes;
  }();
  return value;
}

// The peer's KEA public value, or null for a key that holds none.
const SECItem* KeaPublicValue(const SECKEYPublicKey* pubKey) {
  if (pubKey == nullptr) return nullptr;
  // The two key types keep the value in different union members, so the type decides which one may
  // be read. The result points into the key and lives only as long as it does.
  if (pubKey->keyType == fortezzaKey) return &pubKey->u.fortezza.keaKey;
  if (pubKey->keyType == keaKey) return &pubKey->u.kea.publicValue;
  return nullptr;
}

}  // namespace

// Turns the private key's type into mechanism parameters, makes an empty symmetric key on that
// key's slot and has the token derive into it. isSender and the randoms matter only for KEA,
// operation only for Diffie-Hellman. The two KEA sides pass the same randoms and opposite isSender
// values. The caller frees the result with PK11_FreeSymKey.
PK11SymKey* PK11_PubDerive(SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey, PRBool isSender, SECItem* randomA,
                           SECItem* randomB, CK_MECHANISM_TYPE derive, CK_MECHANISM_TYPE target,
                           CK_ATTRIBUTE_TYPE operation, int keySize, void* wincx) {
  if (privKey == nullptr || privKey->keyType == rsaKey || privKey->keyType == nullKey) {
    PORT_SetError(SECERR_BAD_KEY);
    return nullptr;
  }
  // Refused before the casts below, where -1 would become a huge unsigned length.
  if (keySize < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  CK_MECHANISM mechanism{derive, nullptr, 0};
  // The mechanism and the template hold pointers to these locals, so they must live until
  // C_DeriveKey returns.
  CK_KEA_DERIVE_PARAMS kea{};
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = PK11_GetKeyType(target, static_cast<unsigned long>(keySize));
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG valueLen = static_cast<CK_ULONG>(keySize);
  // The length comes last so that a count of 3 leaves it out when keySize is 0. The KEA branch
  // passes no template at all.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {operation, &yes, sizeof yes},
                         {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
  CK_ATTRIBUTE* attrs = nullptr;
  CK_ULONG count = 0;
  switch (privKey->keyType) {
    case dsaKey:
    case fortezzaKey: {
      const SECItem* value = KeaPublicValue(pubKey);
      if (value == nullptr) {
        PORT_SetError(SECERR_BAD_KEY);
        return nullptr;
      }
      // The token reads ulRandomLen bytes of both randoms: randomB must hold
      // as many as randomA.
      const size_t randomLen = randomA != nullptr ? randomA->len : 0;
      // The default randomB has 128 bytes, so without a caller's randomB a randomA of 128 bytes
      // passes and one of 129 is refused.
      const size_t randomBLen = randomB != nullptr ? randomB->len : kDefaultRandomLen;
      if (randomA == nullptr || randomA->data == nullptr || randomLen == 0 || randomBLen < randomLen ||
          (randomB != nullptr && randomB->data == nullptr)) {
        PORT_SetError(SECERR_INVALID_ARGS);
        return nullptr;
      }
      kea.isSender = isSender ? CK_TRUE : CK_FALSE;
      kea.ulRandomLen = randomLen;
      kea.pRandomA = randomA->data;
      kea.pRandomB = randomB != nullptr ? randomB->data : const_cast<unsigned char*>(DefaultRandomB());
      kea.ulPublicDataLen = value->len;
      kea.pPublicData = value->data;
      mechanism.pParameter = &kea;
      mechanism.ulParameterLen = sizeof kea;
      break;
    }
    case dhKey:
      // The type is checked before the union's dh member is read.
      if (pubKey == nullptr || pubKey->keyType != dhKey) {
        PORT_SetError(SECERR_BAD_KEY);
        return nullptr;
      }
      mechanism.pParameter = pubKey->u.dh.publicValue.data;
      mechanism.ulParameterLen = pubKey->u.dh.publicValue.len;
      attrs = tmpl;
      count = keySize != 0 ? 4 : 3;
      break;
    default:
      PORT_SetError(SECERR_BAD_KEY);
      return nullptr;
  }
  // The new key goes on the private key's slot, because pkcs11ID names an object there.
  PK11SymKey* symKey = PK11_CreateSymKey(privKey->pkcs11Slot, target, wincx);
  if (symKey == nullptr) return nullptr;
  symKey->origin = 1;
  symKey->keySize = static_cast<unsigned>(keySize);
  CK_RV rv;
  {
    // The block ends the monitor's hold before the failure path below frees the key.
    PK11KeyMonitor monitor(symKey);
    rv = symKey->slot->cryptoki->C_DeriveKey(symKey->session, &mechanism, privKey->pkcs11ID, attrs, count,
                                             &symKey->objectHandle);
  }
  if (rv != CKR_OK) {
    symKey->objectHandle = 0;
    PK11_FreeSymKey(symKey);
    // Set after the cleanup, so that freeing the key cannot replace the error the caller sees.
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }
  return symKey;
}

// Copies the bytes, so keyData stays the caller's. The key and its value share one arena, which
// the key records as its own.
SECKEYPublicKey* PK11_MakeKEAPubKey(const unsigned char* keyData, int length) {
  if (keyData == nullptr || length < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  auto* pubk = static_cast<SECKEYPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPublicKey)));
  const SECItem value{0, const_cast<unsigned char*>(keyData), static_cast<unsigned>(length)};
  if (pubk == nullptr || SECITEM_CopyItem(arena, &pubk->u.fortezza.keaKey, &value) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_FALSE);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  pubk->arena = arena;
  // Must match the union member filled above; KeaPublicValue goes by this type to find the value.
  pubk->keyType = fortezzaKey;
  // No slot and no object ID: the key exists in memory only, not on a token.
  pubk->pkcs11Slot = nullptr;
  pubk->pkcs11ID = 0;
  return pubk;
}

// Fills the caller's buffer with an IV from the card by starting an encryption and ending it
// without data.
SECStatus PK11_GenerateFortezzaIV(PK11SymKey* symKey, unsigned char* iv, int len) {
  if (symKey == nullptr || iv == nullptr || len <= 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = symKey->slot;
  CK_MECHANISM mechanism{CKM_SKIPJACK_CBC64, iv, static_cast<CK_ULONG>(len)};
  // The slot's default session is used, not the key's own, so the slot monitor is always taken. It
  // covers both calls, since another thread's operation in that session between them would disturb
  // this one.
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_EncryptInit(slot->session, &mechanism, symKey->objectHandle);
  if (rv == CKR_OK) {
    // No output: the card ends the operation by writing a fresh IV into
    // the mechanism's buffer.
    CK_ULONG count = 0;
    rv = slot->cryptoki->C_EncryptFinal(slot->session, nullptr, &count);
  }
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}
