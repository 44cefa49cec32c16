// PKCS #8 PrivateKeyInfo of any bytes imported into the built-in token's
// crypto slot: the record and the RSA or DSA key inside it are decoded and
// checked before the token is called (which refuses the permanent object
// without a key database). Bad input gives -1 and leaves no object.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch_dir.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"

namespace {

PK11SlotInfo* Slot() {
  static PK11SlotInfo* slot = [] {
    const std::string dir = ks::fuzz::ScratchDir("pkcs8-fuzz");
    if (SECMOD_init((dir + "/secmod.db").c_str()) != SEC_SUCCESS) {
      return static_cast<PK11SlotInfo*>(nullptr);
    }
    return PK11_GetInternalSlot();
  }();
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PK11SlotInfo* slot = Slot();
  if (slot == nullptr || size < 1) return 0;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return 0;
  SECKEYPrivateKeyInfo pki{};
  SECItem der{0, const_cast<unsigned char*>(data + 1), static_cast<unsigned>(size - 1)};
  if (SEC_ASN1DecodeItem(arena, &pki, SECKEY_PrivateKeyInfoTemplate, &der) == SEC_SUCCESS) {
    // The first byte chooses whether a public value (for DSA) is given.
    unsigned char value[] = {0x00, 0x9f, 0x12, 0x34, 0x56};
    SECItem publicValue{0, value, sizeof value};
    PK11_ImportPrivateKeyInfo(slot, &pki, nullptr, (data[0] & 1) != 0 ? &publicValue : nullptr);
  }
  PORT_FreeArena(arena, PR_TRUE);
  return 0;
}
