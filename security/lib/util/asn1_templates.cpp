// The universal templates and the small operations the decoder and the
// encoder share.
#include "security/lib/util/asn1.h"

namespace {

// Defines the ready-made rows for the universal types, plus the subtemplate lookup and length
// sizing that the encoder calls. Most types come in three forms: a row for a SECItem stored in
// place, a pointer row leading to it, and a set row whose elements it describes. The pointer and
// set rows name the first form as their sub, so the tag and streaming flag of a type are stated
// once and picked up by following sub. Each table is a single row without a terminator, since only
// sequence and set templates are walked row by row.
constexpr uint32_t kItem = sizeof(SECItem);

}  // namespace

// The item must hold a complete encoding, tag and length included, because the encoder copies it
// without adding a header.
const SEC_ASN1Template SEC_AnyTemplate[] = {{ASN1T_ANY | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
// A pointer row has no tag of its own. The field holds the address of a SECItem, and the encoder
// writes the element from the sub row; as the row isn't optional, a null pointer is an error
// there.
const SEC_ASN1Template SEC_PointerToAnyTemplate[] = {{ASN1T_POINTER, 0, SEC_AnyTemplate, 0}};
// The field holds a pointer to an array of item pointers that ends with a null entry. The encoder
// follows each of them and writes it by the sub row.
const SEC_ASN1Template SEC_SetOfAnyTemplate[] = {{ASN1T_SET_OF, 0, SEC_AnyTemplate, 0}};

// Unlike the other items, a bit string's len counts bits, and the encoder derives the byte count
// and the unused-bits byte from it.
const SEC_ASN1Template SEC_BitStringTemplate[] = {{ASN1T_BIT_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToBitStringTemplate[] = {{ASN1T_POINTER, 0, SEC_BitStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfBitStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_BitStringTemplate, 0}};

// The encoder refuses data whose length isn't a multiple of 2.
const SEC_ASN1Template SEC_BMPStringTemplate[] = {{ASN1T_BMP_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToBMPStringTemplate[] = {{ASN1T_POINTER, 0, SEC_BMPStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfBMPStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_BMPStringTemplate, 0}};

// No MAY_STREAM here, so the encoder writes a definite length even with streaming on.
const SEC_ASN1Template SEC_BooleanTemplate[] = {{ASN1T_BOOLEAN, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToBooleanTemplate[] = {{ASN1T_POINTER, 0, SEC_BooleanTemplate, 0}};
const SEC_ASN1Template SEC_SetOfBooleanTemplate[] = {{ASN1T_SET_OF, 0, SEC_BooleanTemplate, 0}};

const SEC_ASN1Template SEC_EnumeratedTemplate[] = {{ASN1T_ENUMERATED, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToEnumeratedTemplate[] = {{ASN1T_POINTER, 0, SEC_EnumeratedTemplate, 0}};
const SEC_ASN1Template SEC_SetOfEnumeratedTemplate[] = {{ASN1T_SET_OF, 0, SEC_EnumeratedTemplate, 0}};

const SEC_ASN1Template SEC_GeneralizedTimeTemplate[] = {{ASN1T_GENERALIZED_TIME | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToGeneralizedTimeTemplate[] = {{ASN1T_POINTER, 0, SEC_GeneralizedTimeTemplate, 0}};
const SEC_ASN1Template SEC_SetOfGeneralizedTimeTemplate[] = {{ASN1T_SET_OF, 0, SEC_GeneralizedTimeTemplate, 0}};

const SEC_ASN1Template SEC_IA5StringTemplate[] = {{ASN1T_IA5_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToIA5StringTemplate[] = {{ASN1T_POINTER, 0, SEC_IA5StringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfIA5StringTemplate[] = {{ASN1T_SET_OF, 0, SEC_IA5StringTemplate, 0}};

// The data is written as it stands, so it must already be in the minimal two's-complement form
// that SEC_ASN1EncodeInteger produces.
const SEC_ASN1Template SEC_IntegerTemplate[] = {{ASN1T_INTEGER, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToIntegerTemplate[] = {{ASN1T_POINTER, 0, SEC_IntegerTemplate, 0}};
const SEC_ASN1Template SEC_SetOfIntegerTemplate[] = {{ASN1T_SET_OF, 0, SEC_IntegerTemplate, 0}};

const SEC_ASN1Template SEC_NullTemplate[] = {{ASN1T_NULL, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToNullTemplate[] = {{ASN1T_POINTER, 0, SEC_NullTemplate, 0}};
const SEC_ASN1Template SEC_SetOfNullTemplate[] = {{ASN1T_SET_OF, 0, SEC_NullTemplate, 0}};

const SEC_ASN1Template SEC_ObjectIDTemplate[] = {{ASN1T_OBJECT_ID, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToObjectIDTemplate[] = {{ASN1T_POINTER, 0, SEC_ObjectIDTemplate, 0}};
const SEC_ASN1Template SEC_SetOfObjectIDTemplate[] = {{ASN1T_SET_OF, 0, SEC_ObjectIDTemplate, 0}};

const SEC_ASN1Template SEC_OctetStringTemplate[] = {{ASN1T_OCTET_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
// In the encoder the streaming choice is made on the child state set up from
// SEC_OctetStringTemplate, so the flag on that row is the one that takes effect there.
const SEC_ASN1Template SEC_PointerToOctetStringTemplate[] = {{ASN1T_POINTER | ASN1T_MAY_STREAM, 0, SEC_OctetStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfOctetStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_OctetStringTemplate, 0}};

const SEC_ASN1Template SEC_PrintableStringTemplate[] = {{ASN1T_PRINTABLE_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToPrintableStringTemplate[] = {{ASN1T_POINTER, 0, SEC_PrintableStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfPrintableStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_PrintableStringTemplate, 0}};

const SEC_ASN1Template SEC_T61StringTemplate[] = {{ASN1T_T61_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToT61StringTemplate[] = {{ASN1T_POINTER, 0, SEC_T61StringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfT61StringTemplate[] = {{ASN1T_SET_OF, 0, SEC_T61StringTemplate, 0}};

// The encoder refuses data whose length isn't a multiple of 4.
const SEC_ASN1Template SEC_UniversalStringTemplate[] = {{ASN1T_UNIVERSAL_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToUniversalStringTemplate[] = {{ASN1T_POINTER, 0, SEC_UniversalStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfUniversalStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_UniversalStringTemplate, 0}};

const SEC_ASN1Template SEC_UTCTimeTemplate[] = {{ASN1T_UTC_TIME | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToUTCTimeTemplate[] = {{ASN1T_POINTER, 0, SEC_UTCTimeTemplate, 0}};
const SEC_ASN1Template SEC_SetOfUTCTimeTemplate[] = {{ASN1T_SET_OF, 0, SEC_UTCTimeTemplate, 0}};

const SEC_ASN1Template SEC_UTF8StringTemplate[] = {{ASN1T_UTF8_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToUTF8StringTemplate[] = {{ASN1T_POINTER, 0, SEC_UTF8StringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfUTF8StringTemplate[] = {{ASN1T_SET_OF, 0, SEC_UTF8StringTemplate, 0}};

const SEC_ASN1Template SEC_VisibleStringTemplate[] = {{ASN1T_VISIBLE_STRING | ASN1T_MAY_STREAM, 0, nullptr, kItem}};
const SEC_ASN1Template SEC_PointerToVisibleStringTemplate[] = {{ASN1T_POINTER, 0, SEC_VisibleStringTemplate, 0}};
const SEC_ASN1Template SEC_SetOfVisibleStringTemplate[] = {{ASN1T_SET_OF, 0, SEC_VisibleStringTemplate, 0}};

// Has neither a sub nor a size; the encoder passes over such a row without output.
const SEC_ASN1Template SEC_SkipTemplate[] = {{ASN1T_SKIP, 0, nullptr, 0}};

// For an ordinary row sub is the template itself. For a DYNAMIC row it points to a variable
// holding a chooser function, which picks the template from the record's contents and the
// direction. The result is null when the variable or the function is missing, so callers must
// check it.
const SEC_ASN1Template* SEC_ASN1GetSubtemplate(const SEC_ASN1Template* theTemplate, void* thing, PRBool encoding) {
  if (!(theTemplate->kind & ASN1T_DYNAMIC)) return static_cast<const SEC_ASN1Template*>(theTemplate->sub);
  const auto* cell = static_cast<const SEC_ASN1TemplateChooser*>(theTemplate->sub);
  if (cell == nullptr || *cell == nullptr) return nullptr;
  // thing is the address of the field, but a chooser expects the start of the record, so the row's
  // offset is taken off. With no field address the chooser gets null and has to cope with that.
  void* record = thing != nullptr ? static_cast<char*>(thing) - theTemplate->offset : nullptr;
  return (*cell)(record, encoding);
}

// Number of bytes the length field itself takes: 1 up to 127, 2 for 128 to 255, 3 for 300.
// WriteLength subtracts 1 to get its count of length bytes, so the two must stay in step.
int SEC_ASN1LengthLength(unsigned long len) {
  int n = 1;
  if (len > 0x7f) {
    // Adds one for each significant byte on top of the leading count byte, so 300 (01 2C) gives 1
    // + 2 = 3.
    for (; len != 0; len >>= 8) ++n;
  }
  return n;
}
