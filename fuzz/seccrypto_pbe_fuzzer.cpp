// PBE algorithm identifiers from outside (key database records, PKCS #8
// files): decoded, their parameters read, and data deciphered under a fixed
// password. Iteration counts are kept small so that each input runs fast.
#include <cstdint>

#include "security/lib/crypto/pbe.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t idLen = data[0] < size - 1 ? data[0] : size - 1;
  SECItem idDer{0, const_cast<uint8_t*>(data + 1), static_cast<unsigned int>(idLen)};
  SECItem cipher{0, const_cast<uint8_t*>(data + 1 + idLen), static_cast<unsigned int>(size - 1 - idLen)};
  PLArenaPool* arena = PORT_NewArena(2048);
  SECAlgorithmID algid{};
  if (SEC_ASN1DecodeItem(arena, &algid, SECOID_AlgorithmIDTemplate, &idDer) == SEC_SUCCESS) {
    SEC_PKCS5PBEParameter* p = SEC_PKCS5GetPBEParameter(&algid);
    if (p != nullptr) {
      const bool cheap = p->iter <= 64;
      SEC_PKCS5DestroyPBEParameter(p);
      if (cheap) {
        unsigned char pw[] = {'p', 'w'};
        SECItem pwitem{0, pw, sizeof pw};
        PRBool update = PR_FALSE;
        SECItem* out = SEC_PKCS5CipherData(&algid, &pwitem, &cipher, PR_FALSE, &update);
        if (out != nullptr) SECITEM_ZfreeItem(out, PR_TRUE);
        SECItem* key = SEC_PKCS5GetKey(&algid, &pwitem, PR_TRUE);
        if (key != nullptr) SECITEM_ZfreeItem(key, PR_TRUE);
      }
    }
  }
  PORT_FreeArena(arena, PR_FALSE);
  return 0;
}
