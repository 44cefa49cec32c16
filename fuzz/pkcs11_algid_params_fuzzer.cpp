// Algorithm identifiers of any bytes: decoded, turned into mechanism
// parameters (or refused), and the parameters encoded back. Bad parameters
// give null; nothing is read past them.
#include <cstddef>
#include <cstdint>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return 0;
  SECAlgorithmID algid{};
  SECItem der{0, const_cast<unsigned char*>(data), static_cast<unsigned>(size)};
  if (SEC_ASN1DecodeItem(arena, &algid, SECOID_AlgorithmIDTemplate, &der) == SEC_SUCCESS) {
    SECItem* param = PK11_ParamFromAlgid(&algid);
    if (param != nullptr) {
      const SECOidTag tag = SECOID_GetAlgorithmTag(&algid);
      const CK_MECHANISM_TYPE type = PK11_AlgtagToMechanism(tag);
      SECAlgorithmID back{};
      PK11_ParamToAlgid(tag, param, arena, &back);
      int len = 0;
      PK11_IVFromParam(type, param, &len);
      PK11_GetBlockSize(type, param);
      // PBE parameters carry a salt of their own.
      if (pk11_MapPBEMechanismTypeToAlgtag(type) != 0) {
        PK11_DestroyPBEParams(param);
      } else {
        PORT_Free(param->data);
        PORT_Free(param);
      }
    }
  }
  PORT_FreeArena(arena, PR_FALSE);
  return 0;
}
