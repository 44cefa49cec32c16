// Signing, verification, verify-recover and raw RSA through tokens. Output
// buffers are checked against the key's size before the token is called,
// so a token never writes past a caller's buffer and no operation is left
// half-finished in a shared session.
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/op_session.h"
#include "security/lib/util/errors.h"

namespace {

// Each operation finds a slot and a key object there, then runs an init call and a single-part
// call in a PK11OpSession. Private keys are used in their own slot after a password check; public
// keys may first have to be imported into a slot, whose reference is released after the session
// ends. Finished() is called only once both calls have succeeded. Token errors go through Fail,
// which turns them into the library's error code.
constexpr CK_MECHANISM_TYPE kInvalidMechanism = 0xffffffffUL;

SECStatus Fail(CK_RV rv) {
  PORT_SetError(PK11_MapError(rv));
  return SEC_FAILURE;
}

// The slot and object of a public key for a mechanism: its own binding,
// else a new one on the slot chosen (the internal slot for DSA, else the
// best slot for the mechanism). `taken` is the reference to release after
// the operation, or null.
bool PublicKeyOnToken(SECKEYPublicKey* key, CK_MECHANISM_TYPE mech, bool internalForDsa, void* wincx,
                      PK11SlotInfo** slot, CK_OBJECT_HANDLE* id, PK11SlotInfo** taken) {
  *taken = nullptr;
  // A key counts as bound only with both a slot and a nonzero object handle. The slot then stays
  // the key's own, and the null `taken` tells the caller to release nothing.
  if (key->pkcs11Slot != nullptr && key->pkcs11ID != 0) {
    *slot = key->pkcs11Slot;
    *id = key->pkcs11ID;
    return true;
  }
  PK11SlotInfo* s = internalForDsa && mech == CKM_DSA ? PK11_GetInternalSlot() : PK11_GetBestSlot(mech, wincx);
  if (s == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return false;
  }
  *id = PK11_ImportPublicKey(s, key);
  if (*id == 0) {
    // The reference is given back here because callers return at once on false, without looking at
    // `taken`.
    PK11_FreeSlot(s);
    return false;
  }
  *slot = s;
  *taken = s;
  return true;
}

}  // namespace

SECStatus PK11_Sign(SECKEYPrivateKey* key, SECItem* sig, SECItem* hash) {
  const CK_MECHANISM_TYPE type = pk11_mapSignKeyType(key->keyType);
  if (type == kInvalidMechanism) {
    PORT_SetError(SECERR_INVALID_KEY);
    return SEC_FAILURE;
  }
  const int need = PK11_SignatureLen(key);
  // The test for need <= 0 comes first: a length of 0 would otherwise let any buffer through, even
  // an empty one. With a 128-byte signature, a 127-byte buffer is refused here.
  if (need <= 0 || sig->len < static_cast<unsigned>(need)) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = key->pkcs11Slot;
  // Done before the session is created, so no operation is under way during the password check.
  PK11_HandlePasswordCheck(slot, key->wincx);
  CK_MECHANISM mech{type, nullptr, 0};
  PK11OpSession session(slot);
  CK_RV rv = session.cryptoki()->C_SignInit(session.handle(), &mech, key->pkcs11ID);
  if (rv != CKR_OK) return Fail(rv);
  // Goes in as the buffer's capacity and comes back as the signature's length. A 256-byte buffer
  // that receives 128 bytes ends with sig->len at 128; on failure sig->len is left as it was.
  CK_ULONG len = sig->len;
  rv = session.cryptoki()->C_Sign(session.handle(), hash->data, hash->len, sig->data, &len);
  if (rv != CKR_OK) return Fail(rv);
  session.Finished();
  sig->len = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}

SECStatus PK11_Verify(SECKEYPublicKey* key, SECItem* sig, SECItem* hash, void* wincx) {
  const CK_MECHANISM_TYPE type = pk11_mapSignKeyType(key->keyType);
  if (type == kInvalidMechanism) {
    PORT_SetError(SECERR_BAD_KEY);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = nullptr;
  PK11SlotInfo* taken = nullptr;
  CK_OBJECT_HANDLE id = 0;
  // Passing true sends an unbound DSA key to the internal slot; other unbound keys go to the best
  // slot for the mechanism.
  if (!PublicKeyOnToken(key, type, true, wincx, &slot, &id, &taken)) return SEC_FAILURE;
  CK_MECHANISM mech{type, nullptr, 0};
  CK_RV rv;
  {
    // The inner block ends the session before the slot reference is released below; rv is declared
    // outside it to outlive the session.
    PK11OpSession session(slot);
    rv = session.cryptoki()->C_VerifyInit(session.handle(), &mech, id);
    if (rv == CKR_OK) rv = session.cryptoki()->C_Verify(session.handle(), hash->data, hash->len, sig->data, sig->len);
    if (rv == CKR_OK) session.Finished();
  }
  if (taken != nullptr) PK11_FreeSlot(taken);
  // Fail runs after the cleanup, so releasing the slot cannot replace the error code it sets.
  return rv == CKR_OK ? SEC_SUCCESS : Fail(rv);
}

SECStatus PK11_VerifyRecover(SECKEYPublicKey* key, SECItem* sig, SECItem* dsig, void* wincx) {
  const CK_MECHANISM_TYPE type = pk11_mapSignKeyType(key->keyType);
  if (type == kInvalidMechanism) {
    PORT_SetError(SECERR_BAD_KEY);
    return SEC_FAILURE;
  }
  // How much data the signature holds is not known yet, so the buffer must have room for the key's
  // full strength even if less comes out.
  if (dsig->len < SECKEY_PublicKeyStrength(key)) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = nullptr;
  PK11SlotInfo* taken = nullptr;
  CK_OBJECT_HANDLE id = 0;
  // With false, an unbound DSA key gets no special slot and goes to the best one for the
  // mechanism, like the others.
  if (!PublicKeyOnToken(key, type, false, wincx, &slot, &id, &taken)) return SEC_FAILURE;
  CK_MECHANISM mech{type, nullptr, 0};
  CK_ULONG len = dsig->len;
  CK_RV rv;
  {
    PK11OpSession session(slot);
    rv = session.cryptoki()->C_VerifyRecoverInit(session.handle(), &mech, id);
    if (rv == CKR_OK) {
      rv = session.cryptoki()->C_VerifyRecover(session.handle(), sig->data, sig->len, dsig->data, &len);
    }
    if (rv == CKR_OK) session.Finished();
  }
  if (taken != nullptr) PK11_FreeSlot(taken);
  if (rv != CKR_OK) return Fail(rv);
  // Reached only on success, so a failed recovery leaves the caller's length unchanged.
  dsig->len = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}

SECStatus PK11_PubDecryptRaw(SECKEYPrivateKey* key, unsigned char* data, unsigned* outLen, unsigned maxLen,
                             unsigned char* enc, unsigned encLen) {
  if (key->keyType != rsaKey) {
    PORT_SetError(SECERR_INVALID_KEY);
    return SEC_FAILURE;
  }
  const int modulusLen = PK11_GetPrivateModulusLen(key);
  if (modulusLen <= 0) return SEC_FAILURE;
  // A raw RSA result is as long as the modulus, so a 1024-bit key needs maxLen of at least 128.
  if (maxLen < static_cast<unsigned>(modulusLen)) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  PK11SlotInfo* slot = key->pkcs11Slot;
  PK11_HandlePasswordCheck(slot, key->wincx);
  CK_MECHANISM mech{CKM_RSA_X_509, nullptr, 0};
  CK_ULONG len = maxLen;
  PK11OpSession session(slot);
  CK_RV rv = session.cryptoki()->C_DecryptInit(session.handle(), &mech, key->pkcs11ID);
  if (rv == CKR_OK) rv = session.cryptoki()->C_Decrypt(session.handle(), enc, encLen, data, &len);
  if (rv != CKR_OK) return Fail(rv);
  // Both failure paths return before this, so *outLen is written only when the decryption
  // succeeded.
  session.Finished();
  *outLen = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}

// There is no parameter for the size of enc: the caller must provide at least dataLen bytes. Raw
// RSA output has the modulus's length, so for a 1024-bit key 128 bytes of input leave just enough
// room.
SECStatus PK11_PubEncryptRaw(SECKEYPublicKey* key, unsigned char* enc, unsigned char* data, unsigned dataLen,
                             void* wincx) {
  if (key->keyType != rsaKey) {
    PORT_SetError(SECERR_BAD_KEY);
    return SEC_FAILURE;
  }
  // Unlike verification, this does not look at the key's own slot binding: it imports the key into
  // the best slot on every call, so there is always a slot reference to release.
  PK11SlotInfo* slot = PK11_GetBestSlot(CKM_RSA_X_509, wincx);
  if (slot == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return SEC_FAILURE;
  }
  const CK_OBJECT_HANDLE id = PK11_ImportPublicKey(slot, key);
  if (id == 0) {
    PK11_FreeSlot(slot);
    return SEC_FAILURE;
  }
  CK_MECHANISM mech{CKM_RSA_X_509, nullptr, 0};
  CK_ULONG len = dataLen;  // the caller's buffer holds as much as the input
  CK_RV rv;
  {
    PK11OpSession session(slot);
    rv = session.cryptoki()->C_EncryptInit(session.handle(), &mech, id);
    if (rv == CKR_OK) rv = session.cryptoki()->C_Encrypt(session.handle(), data, dataLen, enc, &len);
    if (rv == CKR_OK) session.Finished();
  }
  PK11_FreeSlot(slot);
  return rv == CKR_OK ? SEC_SUCCESS : Fail(rv);
}
