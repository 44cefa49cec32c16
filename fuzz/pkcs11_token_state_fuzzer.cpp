// Feeds arbitrary saved-state blobs to C_SetOperationState, then carries on
// with whatever digest it restored: more data, a state saved again, and the
// final digest. A restored state must never make the digest read or write
// outside its context.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "security/lib/pkcs11/token.h"

namespace {

CK_FUNCTION_LIST_PTR fl = nullptr;
CK_SESSION_HANDLE session = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fl == nullptr) {
    if (KSC_GetFunctionList(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) return 0;
    if (fl->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 0;
  }
  std::vector<CK_BYTE> blob(data, data + size);
  if (fl->C_SetOperationState(session, blob.empty() ? nullptr : blob.data(), blob.size(), 0, 0) != CKR_OK) {
    // A failed restore may leave an earlier digest running: end it.
    CK_BYTE out[20];
    CK_ULONG n = sizeof out;
    fl->C_DigestFinal(session, out, &n);
    return 0;
  }
  CK_BYTE more[200] = {};
  fl->C_DigestUpdate(session, more, sizeof more);
  CK_ULONG len = 0;
  if (fl->C_GetOperationState(session, nullptr, &len) == CKR_OK) {
    std::vector<CK_BYTE> again(len);
    fl->C_GetOperationState(session, again.data(), &len);
  }
  CK_BYTE out[20];
  CK_ULONG n = sizeof out;
  fl->C_DigestFinal(session, out, &n);
  return 0;
}
