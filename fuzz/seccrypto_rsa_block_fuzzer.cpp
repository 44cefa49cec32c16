// Recovered RSA blocks of every type: the first input byte gives the
// expected data length (0: unknown), the rest is the block.
#include <cstdint>
#include <cstdlib>

#include "security/lib/crypto/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 + RSA_MAX_MODULUS_BYTES) return 0;
  const unsigned int expected = data[0];
  const unsigned int k = static_cast<unsigned int>(size - 1);
  RSA_BlockType type;
  unsigned int len = 0;
  unsigned char* out = RSA_DecodeOneBlock(data + 1, k, expected, &type, &len);
  if (out == nullptr) return 0;
  if (len > k || (expected != 0 && len != expected)) std::abort();
  PORT_Free(out);
  return 0;
}
