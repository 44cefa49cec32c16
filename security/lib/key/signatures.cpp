// The signed-data template and the verifier seam.
#include "security/lib/key/signatures.h"

#include <atomic>
#include <cstddef>

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

const SEC_ASN1Template CERT_SignedDataTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTSignedData)},
    {ASN1T_ANY, offsetof(CERTSignedData, data)},
    {ASN1T_INLINE, offsetof(CERTSignedData, signatureAlgorithm), SECOID_AlgorithmIDTemplate},
    {ASN1T_BIT_STRING, offsetof(CERTSignedData, signature)},
    {0}};

namespace {
std::atomic<const SECKEYVerifyHook*> g_verifyHook{nullptr};
}  // namespace

void SECKEY_SetVerifyHook(const SECKEYVerifyHook* hook) { g_verifyHook.store(hook, std::memory_order_release); }

SECStatus VFY_VerifyData(const unsigned char* buf, int len, const SECKEYPublicKey* key, const SECItem* sig,
                         SECOidTag algid, void* wincx) {
  if ((buf == nullptr && len != 0) || len < 0 || key == nullptr || sig == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  const SECKEYVerifyHook* hook = g_verifyHook.load(std::memory_order_acquire);
  if (hook == nullptr || hook->verifyData == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return SEC_FAILURE;
  }
  return hook->verifyData(buf, len, key, sig, algid, wincx);
}
