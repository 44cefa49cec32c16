// The printable (base64) decoder on arbitrary text; what it gives back must
// survive a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned int len = 0;
  unsigned char* bytes = ATOB_AsciiToData(text.c_str(), &len);
  if (bytes == nullptr) return 0;
  char* again = BTOA_DataToAscii(bytes, len);
  if (again == nullptr) std::abort();
  unsigned int len2 = 0;
  unsigned char* back = ATOB_AsciiToData(again, &len2);
  if (back == nullptr || len2 != len || (len != 0 && std::memcmp(back, bytes, len) != 0)) std::abort();
  PORT_Free(back);
  PORT_Free(again);
  PORT_Free(bytes);
  return 0;
}
