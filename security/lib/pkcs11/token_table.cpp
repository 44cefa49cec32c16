// The built-in token's function table, and the entry points the token does
// not offer yet: they answer CKR_FUNCTION_NOT_SUPPORTED.
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"

extern "C" {
CK_RV KSC_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
}  // extern "C"

namespace {

CK_FUNCTION_LIST pk11_funcList = {
    {1, 10},
    KSC_Initialize,
    KSC_Finalize,
    KSC_GetInfo,
    KSC_GetFunctionList,
    KSC_GetSlotList,
    KSC_GetSlotInfo,
    KSC_GetTokenInfo,
    KSC_GetMechanismList,
    KSC_GetMechanismInfo,
    KSC_InitToken,
    KSC_InitPIN,
    KSC_SetPIN,
    KSC_OpenSession,
    KSC_CloseSession,
    KSC_CloseAllSessions,
    KSC_GetSessionInfo,
    KSC_GetOperationState,
    KSC_SetOperationState,
    KSC_Login,
    KSC_Logout,
    KSC_CreateObject,
    KSC_CopyObject,
    KSC_DestroyObject,
    KSC_GetObjectSize,
    KSC_GetAttributeValue,
    KSC_SetAttributeValue,
    KSC_FindObjectsInit,
    KSC_FindObjects,
    KSC_FindObjectsFinal,
    KSC_EncryptInit,
    KSC_Encrypt,
    KSC_EncryptUpdate,
    KSC_EncryptFinal,
    KSC_DecryptInit,
    KSC_Decrypt,
    KSC_DecryptUpdate,
    KSC_DecryptFinal,
    KSC_DigestInit,
    KSC_Digest,
    KSC_DigestUpdate,
    KSC_DigestKey,
    KSC_DigestFinal,
    KSC_SignInit,
    KSC_Sign,
    KSC_SignUpdate,
    KSC_SignFinal,
    KSC_SignRecoverInit,
    KSC_SignRecover,
    KSC_VerifyInit,
    KSC_Verify,
    KSC_VerifyUpdate,
    KSC_VerifyFinal,
    KSC_VerifyRecoverInit,
    KSC_VerifyRecover,
    KSC_DigestEncryptUpdate,
    KSC_DecryptDigestUpdate,
    KSC_SignEncryptUpdate,
    KSC_DecryptVerifyUpdate,
    KSC_GenerateKey,
    KSC_GenerateKeyPair,
    KSC_WrapKey,
    KSC_UnwrapKey,
    KSC_DeriveKey,
    KSC_SeedRandom,
    KSC_GenerateRandom,
    KSC_GetFunctionStatus,
    KSC_CancelFunction,
    KSC_WaitForSlotEvent,
};

}  // namespace

extern "C" CK_RV KSC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &pk11_funcList;
  return CKR_OK;
}
