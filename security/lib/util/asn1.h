// The ASN.1 template engine: a streaming BER/DER decoder and a DER (or
// streamed BER) encoder driven by declarative template rows.
//
// A template describes a record: a row for the record itself (its kind and
// size), one row per field (kind, offset of the field in the record,
// sub-template where the kind needs one) and a row of kind 0. For example
//
//   struct Pair { SECItem name; SECItem value; };
//   const SEC_ASN1Template kPairTemplate[] = {
//       {ASN1T_SEQUENCE, 0, nullptr, sizeof(Pair)},
//       {ASN1T_OBJECT_ID, offsetof(Pair, name)},
//       {ASN1T_OPTIONAL | ASN1T_ANY, offsetof(Pair, value)},
//       {0}};
//
// Decoding fills a zeroed record in place; result data (item bytes,
// pointed-to records, arrays) come from the caller's pool, or from the heap
// when no pool is given. The decoder accepts BER: indefinite lengths,
// constructed (segmented) strings and high tag numbers, and may be fed the
// input in pieces of any size. Every length is checked against the input
// and against the enclosing elements; malformed input fails with
// SECERR_BAD_DER.
#ifndef SECURITY_LIB_UTIL_ASN1_H
#define SECURITY_LIB_UTIL_ASN1_H

#include <cstdint>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

// Kind bits of a template row.
// Tag numbers (universal class).
inline constexpr uint32_t ASN1T_BOOLEAN = 0x01;
inline constexpr uint32_t ASN1T_INTEGER = 0x02;
inline constexpr uint32_t ASN1T_BIT_STRING = 0x03;
inline constexpr uint32_t ASN1T_OCTET_STRING = 0x04;
inline constexpr uint32_t ASN1T_NULL = 0x05;
inline constexpr uint32_t ASN1T_OBJECT_ID = 0x06;
inline constexpr uint32_t ASN1T_OBJECT_DESCRIPTOR = 0x07;
inline constexpr uint32_t ASN1T_REAL = 0x09;
inline constexpr uint32_t ASN1T_ENUMERATED = 0x0a;
inline constexpr uint32_t ASN1T_EMBEDDED_PDV = 0x0b;
inline constexpr uint32_t ASN1T_UTF8_STRING = 0x0c;
inline constexpr uint32_t ASN1T_SEQUENCE = 0x10;
inline constexpr uint32_t ASN1T_SET = 0x11;
inline constexpr uint32_t ASN1T_NUMERIC_STRING = 0x12;
inline constexpr uint32_t ASN1T_PRINTABLE_STRING = 0x13;
inline constexpr uint32_t ASN1T_T61_STRING = 0x14;
inline constexpr uint32_t ASN1T_VIDEOTEX_STRING = 0x15;
inline constexpr uint32_t ASN1T_IA5_STRING = 0x16;
inline constexpr uint32_t ASN1T_UTC_TIME = 0x17;
inline constexpr uint32_t ASN1T_GENERALIZED_TIME = 0x18;
inline constexpr uint32_t ASN1T_GRAPHIC_STRING = 0x19;
inline constexpr uint32_t ASN1T_VISIBLE_STRING = 0x1a;
inline constexpr uint32_t ASN1T_GENERAL_STRING = 0x1b;
inline constexpr uint32_t ASN1T_UNIVERSAL_STRING = 0x1c;
inline constexpr uint32_t ASN1T_BMP_STRING = 0x1e;
inline constexpr uint32_t ASN1T_HIGH_TAG_NUMBER = 0x1f;
inline constexpr uint32_t ASN1T_TAGNUM_MASK = 0x1f;

// Identifier modifiers: the constructed bit and the class.
inline constexpr uint32_t ASN1T_PRIMITIVE = 0x00;
inline constexpr uint32_t ASN1T_CONSTRUCTED = 0x20;
inline constexpr uint32_t ASN1T_UNIVERSAL = 0x00;
inline constexpr uint32_t ASN1T_APPLICATION = 0x40;
inline constexpr uint32_t ASN1T_CONTEXT_SPECIFIC = 0x80;
inline constexpr uint32_t ASN1T_PRIVATE = 0xc0;
inline constexpr uint32_t ASN1T_CLASS_MASK = 0xc0;
inline constexpr uint32_t ASN1T_TAG_MASK = 0xff;

// Template flags.
inline constexpr uint32_t ASN1T_OPTIONAL = 0x100;     // the element may be absent
inline constexpr uint32_t ASN1T_EXPLICIT = 0x200;     // the tag wraps a complete inner element described by sub
inline constexpr uint32_t ASN1T_ANY = 0x400;          // any single element; the SECItem field gets its whole encoding
inline constexpr uint32_t ASN1T_INLINE = 0x800;       // the field is a record described by sub, filled in place
inline constexpr uint32_t ASN1T_POINTER = 0x1000;     // the field points to a record (sub's size) allocated while decoding
inline constexpr uint32_t ASN1T_GROUP = 0x2000;       // with SEQUENCE or SET: SEQUENCE OF / SET OF; the field points to a
                            // null-terminated array of pointers to elements described by sub
inline constexpr uint32_t ASN1T_DYNAMIC = 0x4000;     // sub is a cell holding a chooser that returns the template
inline constexpr uint32_t ASN1T_SKIP = 0x8000;        // the element is parsed and nothing is stored
inline constexpr uint32_t ASN1T_INNER = 0x10000;      // with ANY: the field gets the contents only
inline constexpr uint32_t ASN1T_SAVE = 0x20000;       // the field gets the whole encoding of the next element, which
                            // the following row then decodes again
inline constexpr uint32_t ASN1T_MAY_STREAM = 0x40000; // the encoder may write this element with an indefinite length
inline constexpr uint32_t ASN1T_SKIP_REST = 0x80000;  // decoding ends successfully here; the rest of the input is ignored

inline constexpr uint32_t ASN1T_SEQUENCE_OF = ASN1T_GROUP | ASN1T_SEQUENCE;
inline constexpr uint32_t ASN1T_SET_OF = ASN1T_GROUP | ASN1T_SET;
inline constexpr uint32_t ASN1T_ANY_CONTENTS = ASN1T_ANY | ASN1T_INNER;


// One row of a template.
struct SEC_ASN1Template {
  uint32_t kind;
  uint32_t offset;    // of the field in the record being filled
  const void* sub;    // sub-template; under ASN1T_DYNAMIC the address of a SEC_ASN1TemplateChooser
  uint32_t size;      // size of the record a template describes (first row)
};

// Chooses the template of a field at run time: (record address or null,
// encoding flag) -> template.
using SEC_ASN1TemplateChooser = const SEC_ASN1Template* (*)(void* record, PRBool encoding);

// The sub-template of a row: `sub`, or under ASN1T_DYNAMIC the chooser's
// answer for the record that holds the field at `thing` (null when the cell
// is empty).
const SEC_ASN1Template* SEC_ASN1GetSubtemplate(const SEC_ASN1Template* theTemplate, void* thing, PRBool encoding);

// Bytes of a DER length field for `len`: 1 below 128, else 1 plus the
// number of significant bytes.
int SEC_ASN1LengthLength(unsigned long len);

// Class of the bytes reported to filter and output procedures.
enum SEC_ASN1EncodingPart : int {
  SEC_ASN1_IDENTIFIER = 0,
  SEC_ASN1_LENGTH = 1,
  SEC_ASN1_CONTENTS = 2,
  SEC_ASN1_END_OF_CONTENTS = 3,
};

// Called around each field of a SEQUENCE, each group element and the
// re-decoding of a saved element (before: 1, after: 0).
using SEC_ASN1NotifyProc = void (*)(void* arg, PRBool before, void* dest, int real_depth);
// Receives every byte the decoder consumes.
using SEC_ASN1WriteProc = void (*)(void* arg, const char* data, unsigned long len, int depth,
                                   SEC_ASN1EncodingPart data_kind);

// Decoding.
struct SEC_ASN1DecoderContext;

SEC_ASN1DecoderContext* SEC_ASN1DecoderStart(PLArenaPool* pool, void* dest, const SEC_ASN1Template* theTemplate);
// Any number of calls, zero-length ones included; -1 on malformed input.
SECStatus SEC_ASN1DecoderUpdate(SEC_ASN1DecoderContext* cx, const char* buf, unsigned long len);
// -1 with SECERR_BAD_DER when the input ended inside an element; always
// releases the context.
SECStatus SEC_ASN1DecoderFinish(SEC_ASN1DecoderContext* cx);
// With filter-only set, no result data are allocated or stored.
void SEC_ASN1DecoderSetFilterProc(SEC_ASN1DecoderContext* cx, SEC_ASN1WriteProc fn, void* arg, PRBool no_store);
void SEC_ASN1DecoderClearFilterProc(SEC_ASN1DecoderContext* cx);
void SEC_ASN1DecoderSetNotifyProc(SEC_ASN1DecoderContext* cx, SEC_ASN1NotifyProc fn, void* arg);
void SEC_ASN1DecoderClearNotifyProc(SEC_ASN1DecoderContext* cx);

// Start, one update, finish. Bytes after the complete element are ignored.
SECStatus SEC_ASN1Decode(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const char* buf, long len);
SECStatus SEC_ASN1DecodeItem(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const SECItem* item);

// Encoding. The output procedure receives the encoding piece by piece.
struct SEC_ASN1EncoderContext;

SEC_ASN1EncoderContext* SEC_ASN1EncoderStart(const void* src, const SEC_ASN1Template* theTemplate,
                                             SEC_ASN1WriteProc output_proc, void* output_arg);
// Without take-from-buffer mode one call writes everything; in that mode the
// bytes given become the contents of the current streamed string.
SECStatus SEC_ASN1EncoderUpdate(SEC_ASN1EncoderContext* cx, const char* buf, unsigned long len);
void SEC_ASN1EncoderFinish(SEC_ASN1EncoderContext* cx);
void SEC_ASN1EncoderSetNotifyProc(SEC_ASN1EncoderContext* cx, SEC_ASN1NotifyProc fn, void* arg);
void SEC_ASN1EncoderClearNotifyProc(SEC_ASN1EncoderContext* cx);
// Streaming: elements marked MAY_STREAM are written with indefinite lengths.
void SEC_ASN1EncoderSetStreaming(SEC_ASN1EncoderContext* cx);
void SEC_ASN1EncoderClearStreaming(SEC_ASN1EncoderContext* cx);
void SEC_ASN1EncoderSetTakeFromBuf(SEC_ASN1EncoderContext* cx);
void SEC_ASN1EncoderClearTakeFromBuf(SEC_ASN1EncoderContext* cx);

SECStatus SEC_ASN1Encode(const void* src, const SEC_ASN1Template* t, SEC_ASN1WriteProc output_proc, void* output_arg);
// The DER encoding in `dest` (a new item when null) from the pool, or from
// the heap when the pool is null; null on failure (nothing left in the pool).
SECItem* SEC_ASN1EncodeItem(PLArenaPool* pool, SECItem* dest, const void* src, const SEC_ASN1Template* t);
// The contents octets of an INTEGER: the shortest two's-complement form of
// a signed value; the unsigned form adds a leading zero byte where the
// first byte's top bit is set.
SECItem* SEC_ASN1EncodeInteger(PLArenaPool* pool, SECItem* dest, long value);
SECItem* SEC_ASN1EncodeUnsignedInteger(PLArenaPool* pool, SECItem* dest, unsigned long value);

// Universal templates: one row over a SECItem per type, its pointer form
// and its SET OF form.
extern const SEC_ASN1Template SEC_AnyTemplate[];
extern const SEC_ASN1Template SEC_PointerToAnyTemplate[];
extern const SEC_ASN1Template SEC_SetOfAnyTemplate[];
extern const SEC_ASN1Template SEC_BitStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToBitStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfBitStringTemplate[];
extern const SEC_ASN1Template SEC_BMPStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToBMPStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfBMPStringTemplate[];
extern const SEC_ASN1Template SEC_BooleanTemplate[];
extern const SEC_ASN1Template SEC_PointerToBooleanTemplate[];
extern const SEC_ASN1Template SEC_SetOfBooleanTemplate[];
extern const SEC_ASN1Template SEC_EnumeratedTemplate[];
extern const SEC_ASN1Template SEC_PointerToEnumeratedTemplate[];
extern const SEC_ASN1Template SEC_SetOfEnumeratedTemplate[];
extern const SEC_ASN1Template SEC_GeneralizedTimeTemplate[];
extern const SEC_ASN1Template SEC_PointerToGeneralizedTimeTemplate[];
extern const SEC_ASN1Template SEC_SetOfGeneralizedTimeTemplate[];
extern const SEC_ASN1Template SEC_IA5StringTemplate[];
extern const SEC_ASN1Template SEC_PointerToIA5StringTemplate[];
extern const SEC_ASN1Template SEC_SetOfIA5StringTemplate[];
extern const SEC_ASN1Template SEC_IntegerTemplate[];
extern const SEC_ASN1Template SEC_PointerToIntegerTemplate[];
extern const SEC_ASN1Template SEC_SetOfIntegerTemplate[];
extern const SEC_ASN1Template SEC_NullTemplate[];
extern const SEC_ASN1Template SEC_PointerToNullTemplate[];
extern const SEC_ASN1Template SEC_SetOfNullTemplate[];
extern const SEC_ASN1Template SEC_ObjectIDTemplate[];
extern const SEC_ASN1Template SEC_PointerToObjectIDTemplate[];
extern const SEC_ASN1Template SEC_SetOfObjectIDTemplate[];
extern const SEC_ASN1Template SEC_OctetStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToOctetStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfOctetStringTemplate[];
extern const SEC_ASN1Template SEC_PrintableStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToPrintableStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfPrintableStringTemplate[];
extern const SEC_ASN1Template SEC_T61StringTemplate[];
extern const SEC_ASN1Template SEC_PointerToT61StringTemplate[];
extern const SEC_ASN1Template SEC_SetOfT61StringTemplate[];
extern const SEC_ASN1Template SEC_UniversalStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToUniversalStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfUniversalStringTemplate[];
extern const SEC_ASN1Template SEC_UTCTimeTemplate[];
extern const SEC_ASN1Template SEC_PointerToUTCTimeTemplate[];
extern const SEC_ASN1Template SEC_SetOfUTCTimeTemplate[];
extern const SEC_ASN1Template SEC_UTF8StringTemplate[];
extern const SEC_ASN1Template SEC_PointerToUTF8StringTemplate[];
extern const SEC_ASN1Template SEC_SetOfUTF8StringTemplate[];
extern const SEC_ASN1Template SEC_VisibleStringTemplate[];
extern const SEC_ASN1Template SEC_PointerToVisibleStringTemplate[];
extern const SEC_ASN1Template SEC_SetOfVisibleStringTemplate[];

// {SKIP}: parses one element and stores nothing.
extern const SEC_ASN1Template SEC_SkipTemplate[];

#endif  // SECURITY_LIB_UTIL_ASN1_H
