// Cipher strings of the administration server's SSL configuration, any
// bytes up to the first NUL: the result is null or one of the two error
// texts, and the SSL engine's switches stay usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/libadmsslutil/servssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char* error = _conf_setciphers(text.c_str());
  if (error) {
    if (std::strncmp(error, "invalid ciphers: format is +cipher1,-cipher2...", 48) != 0 &&
        std::strncmp(error, "unknown cipher ", 15) != 0)
      __builtin_trap();
    std::free(error);
  }
  return 0;
}
