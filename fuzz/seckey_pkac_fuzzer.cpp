// Signed public keys and challenges as browsers send them, of any bytes:
// the input is tried as the base64 text itself and, base64-encoded, as the
// DER inside, so the decoders and the signature check see both malformed
// text and malformed DER. Bad input gives null; nothing is left allocated.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch_dir.h"
#include "security/lib/key/key_records.h"
#include "security/lib/key/signatures.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

namespace {

// Signatures are checked on the built-in token: the module list is built
// once, over a database in a private directory.
bool Started() {
  static const bool started = [] {
    const std::string dir = ks::fuzz::ScratchDir("pkac-fuzz");
    return SECMOD_init((dir + "/secmod.db").c_str()) == SEC_SUCCESS;
  }();
  return started;
}

void Try(const std::string& text) {
  CERTSubjectPublicKeyInfo* spki = SECKEY_ConvertAndDecodePublicKeyAndChallenge(text.c_str(), "hello", nullptr);
  SECKEY_DestroySubjectPublicKeyInfo(spki);
  spki = SECKEY_ConvertAndDecodePublicKeyAndChallenge(text.c_str(), nullptr, nullptr);
  SECKEY_DestroySubjectPublicKeyInfo(spki);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!Started()) return 0;
  Try(std::string(reinterpret_cast<const char*>(data), size).c_str());
  char* text = BTOA_DataToAscii(data, static_cast<unsigned>(size));
  if (text != nullptr) {
    Try(text);
    PORT_Free(text);
  }
  return 0;
}
