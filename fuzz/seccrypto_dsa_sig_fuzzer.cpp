// DER DSA signatures: decode, and when that works the result is exactly
// 40 bytes and encodes again.
#include <cstdint>
#include <cstdlib>

#include "security/lib/crypto/dsa.h"
#include "security/lib/util/item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SECItem der{0, const_cast<uint8_t*>(data), static_cast<unsigned int>(size)};
  SECItem* raw = DSAU_DecodeDerSig(&der);
  if (raw == nullptr) return 0;
  if (raw->len != DSA_SIGNATURE_LEN) std::abort();
  SECItem again{0, nullptr, 0};
  if (DSAU_EncodeDerSig(&again, raw) != SEC_SUCCESS) std::abort();
  SECITEM_FreeItem(&again, PR_FALSE);
  SECITEM_FreeItem(raw, PR_TRUE);
  return 0;
}
