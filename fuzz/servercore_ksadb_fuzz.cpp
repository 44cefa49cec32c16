// The local user database's record decoders: arbitrary bytes are a record
// or refused, never a crash; a record that decodes encodes back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/servercore/ksadb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto user = ks::servercore::DecodeUserRecord(data, size)) {
    std::string again = ks::servercore::EncodeUserRecord(*user);
    if (again != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  if (auto name = ks::servercore::DecodeCertRecord(data, size)) {
    std::string again = ks::servercore::EncodeCertRecord(*name);
    if (again != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
  }
  return 0;
}
