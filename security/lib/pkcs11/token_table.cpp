// The built-in token's function table: every entry one call of the
// database files' readers (OneCall).
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"

namespace {

using ks::pkcs11::OneCall;

// Fills the PKCS #11 function table by position: after the version pair, the 68 entries must stand
// in the order in which CK_FUNCTION_LIST declares its members. Entries whose functions share a
// signature, such as EncryptUpdate and DecryptUpdate, could be swapped without a type error, and
// an entry left off the end would become a null pointer. Each entry is a template instance that
// takes its KSC_ function as the argument, so a call through the table enters OneCall first.
// KSC_GetFunctionList hands out this one static table and is itself listed in it.
CK_FUNCTION_LIST pk11_funcList = {
    {1, 10},
    OneCall<KSC_Initialize>::Call,
    OneCall<KSC_Finalize>::Call,
    OneCall<KSC_GetInfo>::Call,
    OneCall<KSC_GetFunctionList>::Call,
    OneCall<KSC_GetSlotList>::Call,
    OneCall<KSC_GetSlotInfo>::Call,
    OneCall<KSC_GetTokenInfo>::Call,
    OneCall<KSC_GetMechanismList>::Call,
    OneCall<KSC_GetMechanismInfo>::Call,
    OneCall<KSC_InitToken>::Call,
    OneCall<KSC_InitPIN>::Call,
    OneCall<KSC_SetPIN>::Call,
    OneCall<KSC_OpenSession>::Call,
    OneCall<KSC_CloseSession>::Call,
    OneCall<KSC_CloseAllSessions>::Call,
    OneCall<KSC_GetSessionInfo>::Call,
    OneCall<KSC_GetOperationState>::Call,
    OneCall<KSC_SetOperationState>::Call,
    OneCall<KSC_Login>::Call,
    OneCall<KSC_Logout>::Call,
    OneCall<KSC_CreateObject>::Call,
    OneCall<KSC_CopyObject>::Call,
    OneCall<KSC_DestroyObject>::Call,
    OneCall<KSC_GetObjectSize>::Call,
    OneCall<KSC_GetAttributeValue>::Call,
    OneCall<KSC_SetAttributeValue>::Call,
    OneCall<KSC_FindObjectsInit>::Call,
    OneCall<KSC_FindObjects>::Call,
    OneCall<KSC_FindObjectsFinal>::Call,
    OneCall<KSC_EncryptInit>::Call,
    OneCall<KSC_Encrypt>::Call,
    OneCall<KSC_EncryptUpdate>::Call,
    OneCall<KSC_EncryptFinal>::Call,
    OneCall<KSC_DecryptInit>::Call,
    OneCall<KSC_Decrypt>::Call,
    OneCall<KSC_DecryptUpdate>::Call,
    OneCall<KSC_DecryptFinal>::Call,
    OneCall<KSC_DigestInit>::Call,
    OneCall<KSC_Digest>::Call,
    OneCall<KSC_DigestUpdate>::Call,
    OneCall<KSC_DigestKey>::Call,
    OneCall<KSC_DigestFinal>::Call,
    OneCall<KSC_SignInit>::Call,
    OneCall<KSC_Sign>::Call,
    OneCall<KSC_SignUpdate>::Call,
    OneCall<KSC_SignFinal>::Call,
    OneCall<KSC_SignRecoverInit>::Call,
    OneCall<KSC_SignRecover>::Call,
    OneCall<KSC_VerifyInit>::Call,
    OneCall<KSC_Verify>::Call,
    OneCall<KSC_VerifyUpdate>::Call,
    OneCall<KSC_VerifyFinal>::Call,
    OneCall<KSC_VerifyRecoverInit>::Call,
    OneCall<KSC_VerifyRecover>::Call,
    OneCall<KSC_DigestEncryptUpdate>::Call,
    OneCall<KSC_DecryptDigestUpdate>::Call,
    OneCall<KSC_SignEncryptUpdate>::Call,
    OneCall<KSC_DecryptVerifyUpdate>::Call,
    OneCall<KSC_GenerateKey>::Call,
    OneCall<KSC_GenerateKeyPair>::Call,
    OneCall<KSC_WrapKey>::Call,
    OneCall<KSC_UnwrapKey>::Call,
    OneCall<KSC_DeriveKey>::Call,
    OneCall<KSC_SeedRandom>::Call,
    OneCall<KSC_GenerateRandom>::Call,
    OneCall<KSC_GetFunctionStatus>::Call,
    OneCall<KSC_CancelFunction>::Call,
    OneCall<KSC_WaitForSlotEvent>::Call,
};

}  // namespace

// Can be called by name to obtain the table, and again through the table's own entry. The caller
// gets the address of static storage, not a copy: there is nothing to free, two calls yield the
// same pointer, and a write through it would change the table for everyone.
extern "C" CK_RV KSC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &pk11_funcList;
  return CKR_OK;
}
