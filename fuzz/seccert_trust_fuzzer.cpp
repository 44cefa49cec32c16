// Trust texts on arbitrary input (administrators type them when they edit
// trust): a text that decodes must encode to a text that decodes to the
// same three words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/lib/cert/trust.h"
#include "security/lib/util/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CERTCertTrust trust{};
  if (CERT_DecodeTrustString(&trust, text.c_str()) != SEC_SUCCESS) return 0;
  char* encoded = CERT_EncodeTrustString(&trust);
  if (encoded == nullptr) return 0;
  CERTCertTrust again{};
  if (CERT_DecodeTrustString(&again, encoded) != SEC_SUCCESS || again.sslFlags != trust.sslFlags ||
      again.emailFlags != trust.emailFlags || again.objectSigningFlags != trust.objectSigningFlags) {
    std::abort();
  }
  PORT_Free(encoded);
  return 0;
}
