// Module-database records of any bytes: a record either decodes into a
// module whose own encoding decodes back to the same fields, or is
// rejected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"

namespace {

bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SECMODModule* module = SECMOD_DecodeModuleRecord(data, size);
  if (module == nullptr) return 0;
  unsigned char* record = nullptr;
  size_t len = 0;
  if (SECMOD_EncodeModuleRecord(module, &record, &len)) {
    SECMODModule* again = SECMOD_DecodeModuleRecord(record, len);
    if (again == nullptr) std::abort();
    // Names may hold a zero byte; they compare as the texts they are used as.
    bool same = SameText(again->commonName, module->commonName) &&
                (module->dllName == nullptr || *module->dllName == '\0' ? again->dllName == nullptr
                                                                         : SameText(again->dllName, module->dllName)) &&
                again->internal == module->internal && again->isFIPS == module->isFIPS &&
                again->ssl[0] == module->ssl[0] && again->ssl[1] == module->ssl[1] &&
                again->slotInfoCount == module->slotInfoCount;
    for (int i = 0; same && i < module->slotInfoCount; ++i) {
      const SECMODSlotSettings& a = module->slotInfo[i];
      const SECMODSlotSettings& b = again->slotInfo[i];
      same = a.slotID == b.slotID && a.defaultFlags == b.defaultFlags && a.timeout == b.timeout &&
             (a.askpw & 0xff) == (b.askpw & 0xff);
    }
    if (!same) std::abort();
    SECMOD_DestroyModule(again);
    PORT_Free(record);
  }
  SECMOD_DestroyModule(module);
  return 0;
}
