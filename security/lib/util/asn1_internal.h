// What the ASN.1 decoder, encoder and their neighbours share inside this
// directory.
#ifndef SECURITY_LIB_UTIL_ASN1_INTERNAL_H
#define SECURITY_LIB_UTIL_ASN1_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "security/lib/util/asn1.h"

namespace ks::sec::asn1 {

// The universal string kinds, whose encodings may be segmented (constructed).
inline bool IsStringKind(uint32_t tag) {
  switch (tag) {
    case ASN1T_BIT_STRING:
    case ASN1T_OCTET_STRING:
    case ASN1T_UTF8_STRING:
    case ASN1T_PRINTABLE_STRING:
    case ASN1T_T61_STRING:
    case ASN1T_IA5_STRING:
    case ASN1T_UTC_TIME:
    case ASN1T_GENERALIZED_TIME:
    case ASN1T_VISIBLE_STRING:
    case ASN1T_UNIVERSAL_STRING:
    case ASN1T_BMP_STRING:
      return true;
    default:
      return false;
  }
}

// A decoder whose input is at most `inputLimit` bytes long in all.
SEC_ASN1DecoderContext* StartDecoder(PLArenaPool* pool, void* dest, const SEC_ASN1Template* theTemplate,
                                     uint64_t inputLimit);

// Decodes a whole buffer: start, one update, finish.
SECStatus DecodeBounded(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const char* buf, size_t len);

}  // namespace ks::sec::asn1

#endif  // SECURITY_LIB_UTIL_ASN1_INTERNAL_H
