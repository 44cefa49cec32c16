// The Fortezza ClientKeyExchange reader on any bytes: it either refuses
// them or fills every field from inside the input, y_c pointing into it.
// Nothing may crash, read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "security/lib/ssl/ssl3_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A copy of exactly the input, so a read past it is caught.
  std::vector<unsigned char> copy(data, data + size);
  SSL3FortezzaKeys keys{};
  if (ssl3_FortezzaParseKeyExchange(copy.data(), static_cast<unsigned int>(copy.size()), &keys) != SEC_SUCCESS) {
    return 0;
  }
  if (keys.y_c.len > 128 || keys.y_c.len + SSL3_FORTEZZA_CKE_FIXED_LENGTH != size) abort();
  if (keys.y_c.data != copy.data() + 1 ||
      std::memcmp(keys.encrypted_preMasterSecret, copy.data() + size - 48, 48) != 0) {
    abort();
  }
  return 0;
}
