// The cipher self-check of an external token: before its ciphers carry
// session keys, each of the old bulk ciphers it lists must encrypt a random
// block exactly as the internal token does with the same key and IV. A token
// that disagrees is disabled (reason 3) and taken out of the slot lists.
#include <cstring>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/op_session.h"
#include "security/lib/pkcs11/sym_key_monitor.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

constexpr CK_MECHANISM_TYPE kChecked[] = {CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC4, CKM_DES_ECB, CKM_DES_CBC};

// Encrypts the 8 bytes through a context: the output length, or -1.
int EncryptBlock(PK11Context* cx, const SECItem* data, unsigned char* out) {
  int len = 0;
  if (PK11_CipherOp(cx, out, &len, 8, data->data, static_cast<int>(data->len)) != SEC_SUCCESS) return -1;
  return len;
}

// The same in one call in the operation session of the slot, for a token
// that neither gives the context a session of its own nor keeps its cipher
// state outside: such a token cannot hold a context, yet its ciphers can be
// compared.
int EncryptBlockOnce(PK11SymKey* key, CK_MECHANISM_TYPE type, const SECItem* param, const SECItem* data,
                     unsigned char* out) {
  PK11OpSession session(key->slot);
  CK_MECHANISM mech{type, param->len > 0 ? param->data : nullptr, param->len};
  if (session.cryptoki()->C_EncryptInit(session.handle(), &mech, key->objectHandle) != CKR_OK) return -1;
  CK_ULONG len = 8;
  if (session.cryptoki()->C_Encrypt(session.handle(), data->data, data->len, out, &len) != CKR_OK) return -1;
  return static_cast<int>(len);
}

// The test key on the tested token as a public session object: another
// thread's logout then cannot take it away in the middle of the check,
// and it is a throwaway random key. A value that cannot be read is moved
// the general way.
PK11SymKey* CopyTestKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE mech, PK11SymKey* key) {
  if (PK11_ExtractKeyValue(key) != SEC_SUCCESS) return pk11_CopyToSlot(slot, mech, CKA_ENCRYPT, key);
  PK11SymKey* copy = PK11_CreateSymKey(slot, mech, nullptr);
  if (copy == nullptr) return nullptr;
  copy->keySize = key->keyData.len;
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = PK11_GetKeyType(mech, key->keyData.len);
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType},
      {CKA_ENCRYPT, &yes, sizeof yes},         {CKA_PRIVATE, &no, sizeof no},
      {CKA_VALUE, key->keyData.data, key->keyData.len},
  };
  CK_RV rv;
  {
    PK11KeyMonitor monitor(copy);
    rv = slot->cryptoki->C_CreateObject(copy->session, tmpl, 5, &copy->objectHandle);
  }
  if (rv != CKR_OK) {
    copy->objectHandle = 0;
    PK11_FreeSymKey(copy);
    return pk11_CopyToSlot(slot, mech, CKA_ENCRYPT, key);
  }
  return copy;
}

}  // namespace

PRBool PK11_VerifyMechanism(PK11SlotInfo* slot, PK11SlotInfo* intern, CK_MECHANISM_TYPE mech, SECItem* data,
                            SECItem* iv) {
  SECItem* param = PK11_ParamFromIV(mech, iv);
  if (param == nullptr) return PR_FALSE;
  // RC2 in ECB mode takes only the effective bits (CK_RC2_PARAMS), the
  // first field of the record made for CBC.
  if (mech == CKM_RC2_ECB && param->len >= sizeof(CK_RC2_PARAMS)) param->len = sizeof(CK_RC2_PARAMS);
  const bool variable = mech == CKM_RC2_ECB || mech == CKM_RC2_CBC || mech == CKM_RC4;
  PK11SymKey* key = PK11_KeyGen(intern, mech, nullptr, variable ? 128 : 0, nullptr);
  PK11Context* reference = nullptr;
  PK11SymKey* testKey = nullptr;
  PK11Context* test = nullptr;
  unsigned char want[8] = {0}, got[8] = {0};
  int wantLen = -1, gotLen = -1;
  if (key != nullptr) reference = PK11_CreateContextBySymKey(mech, CKA_ENCRYPT, key, param);
  if (reference != nullptr) {
    wantLen = EncryptBlock(reference, data, want);
    testKey = CopyTestKey(slot, mech, key);
  }
  if (testKey != nullptr) {
    test = PK11_CreateContextBySymKey(mech, CKA_ENCRYPT, testKey, param);
    gotLen = test != nullptr ? EncryptBlock(test, data, got) : EncryptBlockOnce(testKey, mech, param, data, got);
  }
  const bool same = wantLen >= 0 && wantLen == gotLen && std::memcmp(want, got, sizeof want) == 0;
  PK11_DestroyContext(test, PR_TRUE);
  PK11_FreeSymKey(testKey);
  PK11_DestroyContext(reference, PR_TRUE);
  PK11_FreeSymKey(key);
  SECITEM_FreeItem(param, PR_TRUE);
  return same ? PR_TRUE : PR_FALSE;
}

PRBool PK11_VerifySlotMechanisms(PK11SlotInfo* slot) {
  // The token's list is read by the slot's one reader, which asks again
  // when the list grows between its count and its fill; the ciphers are
  // then looked up in what it read.
  if (PK11_ReadMechanismList(slot) != SEC_SUCCESS) return PR_FALSE;
  PK11SlotInfo* intern = PK11_GetInternalSlot();
  if (intern == nullptr) return PR_FALSE;
  unsigned char dataBytes[8], ivBytes[8];
  PK11_EnterSlotMonitor(intern);
  CK_RV rnd = intern->cryptoki->C_GenerateRandom(intern->session, dataBytes, sizeof dataBytes);
  if (rnd == CKR_OK) rnd = intern->cryptoki->C_GenerateRandom(intern->session, ivBytes, sizeof ivBytes);
  PK11_ExitSlotMonitor(intern);
  bool ok = rnd == CKR_OK;
  SECItem data{0, dataBytes, sizeof dataBytes};
  SECItem iv{0, ivBytes, sizeof ivBytes};
  for (CK_MECHANISM_TYPE m : kChecked) {
    if (ok && PK11_DoesMechanism(slot, m)) ok = PK11_VerifyMechanism(slot, intern, m, &data, &iv) != 0;
  }
  PK11_FreeSlot(intern);
  return ok ? PR_TRUE : PR_FALSE;
}

SECStatus pk11_CheckVerifyTest(PK11SlotInfo* slot) {
  PK11_EnterSlotMonitor(slot);
  if (!slot->needsSelfCheck) {
    PK11_ExitSlotMonitor(slot);
    return SEC_SUCCESS;
  }
  slot->needsSelfCheck = PR_FALSE;
  PK11_ExitSlotMonitor(slot);
  if (PK11_VerifySlotMechanisms(slot)) return SEC_SUCCESS;
  // A logout by another thread while the check ran takes the test keys
  // away: that says nothing of the ciphers. The check stays due for the
  // next login and the token stays usable.
  if (slot->loginRequired && !PK11_IsLoggedIn(slot)) {
    PK11_EnterSlotMonitor(slot);
    slot->needsSelfCheck = PR_TRUE;
    PK11_ExitSlotMonitor(slot);
    return SEC_SUCCESS;
  }

  PK11_EnterSlotMonitor(slot);
  if (slot->session != 0) slot->cryptoki->C_CloseSession(slot->session);
  slot->session = 0;
  pk11_CloseFreeSessions(slot, true);
  PK11_ExitSlotMonitor(slot);
  PK11_ClearSlotList(slot);
  slot->disabled = PR_TRUE;
  slot->disableReason = PK11_DIS_TOKEN_VERIFY_FAILED;
  slot->needsSelfCheck = PR_TRUE;
  PORT_SetError(SECERR_IO);
  return SEC_FAILURE;
}
