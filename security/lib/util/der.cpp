// The older one-shot DER encoder and the DER header and integer helpers.
#include "security/lib/util/der.h"

#include <cstddef>
#include <cstring>

#include "security/lib/util/errors.h"
#include "security/lib/util/oid.h"

namespace {

constexpr uint32_t kItemSize = sizeof(SECItem);

// Layouts the signature code's records share (see der.h).
struct DigestInfoLayout {
  PLArenaPool* arena;
  SECAlgorithmID digestAlgorithm;
  SECItem digest;
};
struct SignedDataLayout {
  SECItem data;
  SECAlgorithmID signatureAlgorithm;
  SECItem signature;
};

bool Universal(uint32_t kind) { return (kind & ASN1T_CLASS_MASK) == ASN1T_UNIVERSAL; }

// What a row stands for at a field: the kind of its contents, the tag that is
// written, the row that describes the contents and the contents' address.
struct Resolved {
  uint32_t underlying;
  uint32_t tag;
  const DERTemplate* body;
  const void* field;  // null for a null pointer
};

// Follows a pointer or inline row to what it describes. A context-specific row keeps its own kind
// as the tag and takes the kind of its contents from sub or arg: kind 0x181 with arg
// ASN1T_OCTET_STRING is written with identifier 81, while its contents are handled as an octet
// string.
Resolved Resolve(const DERTemplate* dt, const void* src) {
  Resolved r{0, 0, dt, src};
  const uint32_t kind = dt->kind;
  if (kind & DERT_POINTER) {
    r.field = src != nullptr ? *static_cast<const void* const*>(src) : nullptr;
    if (dt->sub != nullptr) {
      r.body = dt->sub;
      r.underlying = dt->sub->kind;
      // A null pointer stays null, since adding the offset would hide it from the check in
      // ContentsLength.
      if (r.field != nullptr) r.field = static_cast<const char*>(r.field) + dt->sub->offset;
    } else {
      r.underlying = Universal(kind) ? kind & ~(DERT_OPTIONAL | DERT_POINTER) : dt->arg;
    }
  } else if (kind & DERT_INLINE) {
    r.body = dt->sub;
    r.underlying = dt->sub->kind;
    r.field = static_cast<const char*>(src) + dt->sub->offset;
  } else {
    r.underlying = Universal(kind) ? kind & ~DERT_OPTIONAL : dt->arg;
  }
  // A universal row takes the tag of its contents, so a plain DERT_INLINE row, which names no tag
  // itself, is written with the SEQUENCE tag of its sub.
  r.tag = Universal(kind) ? r.underlying : kind;
  return r;
}

uint32_t TagNumber(uint32_t kind) { return kind & ASN1T_TAGNUM_MASK; }

bool IsRecordArray(uint32_t kind) {
  return (kind & DERT_ARRAY) && (TagNumber(kind) == ASN1T_SEQUENCE || TagNumber(kind) == ASN1T_SET);
}

// The item's len counts bits here. 13 bits need 2 bytes plus the leading byte of unused bits, so
// 3. Widening to 64 bits keeps the + 7 from wrapping.
uint64_t BitStringBytes(const SECItem* item) {
  const uint64_t bytes = (uint64_t{item->len} + 7) / 8;
  return bytes != 0 ? bytes + 1 : 0;
}

uint64_t HeaderLength(const DERTemplate* dt, const Resolved& r, uint64_t len);

// Length of a field's contents without the field's own header, found by recursing through arrays
// and nested records. Write must take the same branches, since DER_Encode sizes the buffer from
// this result and Write checks no bounds. Sums are 64-bit so that DER_Encode can see a total that
// exceeds 32 bits.
uint64_t ContentsLength(const DERTemplate* dt, const void* src) {
  const Resolved r = Resolve(dt, src);
  if (r.field == nullptr || (r.underlying & DERT_PREENCODED)) return 0;
  const uint32_t kind = r.underlying;
  if (kind & DERT_ARRAY) {
    const void* const* array = *static_cast<const void* const* const*>(r.field);
    if (array == nullptr) return 0;
    uint64_t sum = 0;
    if (IsRecordArray(kind)) {
      const DERTemplate* element = r.body->sub;
      for (; *array != nullptr; ++array) {
        const void* elementField = static_cast<const char*>(*array) + element->offset;
        const uint64_t len = ContentsLength(element, elementField);
        sum += len + HeaderLength(element, Resolve(element, elementField), len);
      }
    } else {
      for (; *array != nullptr; ++array) {
        const auto* item = static_cast<const SECItem*>(*array);
        const uint64_t len = TagNumber(kind) == ASN1T_BIT_STRING && !(kind & DERT_ANY) ? BitStringBytes(item) : item->len;
        sum += len + ((kind & DERT_ANY) ? 0 : 1 + DER_LengthLength(static_cast<uint32_t>(len)));
      }
    }
    return sum;
  }
  if (kind & DERT_ANY) return static_cast<const SECItem*>(r.field)->len;
  if (TagNumber(kind) == ASN1T_BIT_STRING) return BitStringBytes(static_cast<const SECItem*>(r.field));
  if (TagNumber(kind) == ASN1T_SEQUENCE || TagNumber(kind) == ASN1T_SET) {
    // The template's offset was already added to the field; taking it off gives the start of the
    // record, from which the row offsets count.
    const char* record = static_cast<const char*>(r.field) - r.body->offset;
    uint64_t sum = 0;
    for (const DERTemplate* row = r.body + 1; row->kind != 0; ++row) {
      const void* field = record + row->offset;
      const uint64_t len = ContentsLength(row, field);
      sum += len + HeaderLength(row, Resolve(row, field), len);
    }
    return sum;
  }
  return static_cast<const SECItem*>(r.field)->len;
}

// Size of what precedes the contents, or 0 when the row writes no header. Casting len to 32 bits
// does no damage, because a len that does not fit already makes DER_Encode refuse the total.
uint64_t HeaderLength(const DERTemplate* dt, const Resolved& r, uint64_t len) {
  if ((r.underlying & DERT_PREENCODED) || (r.tag & DERT_PREENCODED)) return 0;
  // An optional row with empty contents vanishes, header included. A required OCTET STRING row
  // whose pointer is null still writes 04 00.
  if ((dt->kind & DERT_OPTIONAL) && len == 0) return 0;
  // Two headers are counted. For a one-byte INTEGER inner is 2, the outer header covers 2 + 1 = 3
  // bytes and takes 2 itself, so 4 is returned, as in a2 03 02 01 01.
  if (dt->kind & DERT_EXPLICIT) {
    const uint64_t inner = (r.underlying & DERT_ANY) ? 0 : 1 + DER_LengthLength(static_cast<uint32_t>(len));
    return inner + 1 + DER_LengthLength(static_cast<uint32_t>(inner + len));
  }
  if (r.tag & DERT_ANY) return 0;
  return 1 + DER_LengthLength(static_cast<uint32_t>(len));
}

unsigned char* WriteBytes(unsigned char* to, const void* data, uint64_t len) {
  // An empty item may have null data, which memcpy must not be given even for zero bytes.
  if (len != 0) std::memcpy(to, data, len);
  return to + len;
}

unsigned char* WriteItem(unsigned char* to, uint32_t kind, const SECItem* item) {
  if (TagNumber(kind) == ASN1T_BIT_STRING && !(kind & DERT_ANY)) {
    // The first byte counts the unused bits at the end: 13 bits fill 2 bytes, and 2 * 8 - 13 = 3.
    const uint64_t bytes = (uint64_t{item->len} + 7) / 8;
    if (bytes == 0) return to;
    *to++ = static_cast<unsigned char>(bytes * 8 - item->len);
    return WriteBytes(to, item->data, bytes);
  }
  return WriteBytes(to, item->data, item->len);
}

// Writes one row and returns the position after it. Lengths go before contents, so each level
// measures its contents again before recursing. The buffer must have the size DER_Encode computed
// for the same, unchanged record.
unsigned char* Write(const DERTemplate* dt, const void* src, unsigned char* to) {
  const Resolved r = Resolve(dt, src);
  const uint64_t len = ContentsLength(dt, src);
  const uint64_t header = HeaderLength(dt, r, len);
  if (len == 0 && header == 0) return to;
  uint32_t tag = r.tag;
  if (dt->kind & DERT_EXPLICIT) {
    // The outer tag of an explicit row is constructed because it wraps a whole element: context
    // tag 2 becomes a2. The inner header then uses the contents' own tag.
    const uint32_t outer = dt->kind | ASN1T_CONSTRUCTED;
    const uint64_t inner = (r.underlying & DERT_ANY) ? 0 : 1 + DER_LengthLength(static_cast<uint32_t>(len));
    to = DER_StoreHeader(to, outer, static_cast<uint32_t>(inner + len));
    tag = r.underlying;
  }
  if (!(tag & DERT_ANY)) to = DER_StoreHeader(to, tag, static_cast<uint32_t>(len));
  // Must come before the field is used: for a null pointer r.field is null and the length is 0.
  if (len == 0) return to;
  const uint32_t kind = r.underlying;
  if (kind & DERT_ARRAY) {
    const void* const* array = *static_cast<const void* const* const*>(r.field);
    if (IsRecordArray(kind)) {
      const DERTemplate* element = r.body->sub;
      for (; *array != nullptr; ++array) to = Write(element, static_cast<const char*>(*array) + element->offset, to);
    } else {
      for (; *array != nullptr; ++array) {
        const auto* item = static_cast<const SECItem*>(*array);
        if (!(kind & DERT_ANY)) {
          const uint64_t itemLen =
              TagNumber(kind) == ASN1T_BIT_STRING ? BitStringBytes(item) : item->len;
          to = DER_StoreHeader(to, kind & 0xff, static_cast<uint32_t>(itemLen));
        }
        to = WriteItem(to, kind, item);
      }
    }
    return to;
  }
  if (!(kind & DERT_ANY) && (TagNumber(kind) == ASN1T_SEQUENCE || TagNumber(kind) == ASN1T_SET)) {
    const char* record = static_cast<const char*>(r.field) - r.body->offset;
    for (const DERTemplate* row = r.body + 1; row->kind != 0; ++row) to = Write(row, record + row->offset, to);
    return to;
  }
  return WriteItem(to, kind, static_cast<const SECItem*>(r.field));
}

void* Alloc(PLArenaPool* arena, size_t len) { return arena != nullptr ? PORT_ArenaAlloc(arena, len) : PORT_Alloc(len); }

// The item changes only once the allocation has worked. Its previous data pointer is overwritten
// without being freed, and its type is left alone.
SECStatus SetBytes(PLArenaPool* arena, SECItem* it, const unsigned char* bytes, unsigned int len) {
  auto* data = static_cast<unsigned char*>(Alloc(arena, len));
  if (data == nullptr) return SEC_FAILURE;
  std::memcpy(data, bytes, len);
  it->data = data;
  it->len = len;
  return SEC_SUCCESS;
}

}  // namespace

const DERTemplate SECAnyTemplate[] = {{DERT_ANY, 0, nullptr, kItemSize}};
const DERTemplate SECBitStringTemplate[] = {{ASN1T_BIT_STRING, 0, nullptr, kItemSize}};
const DERTemplate SECBooleanTemplate[] = {{ASN1T_BOOLEAN, 0, nullptr, kItemSize}};
const DERTemplate SECIA5StringTemplate[] = {{ASN1T_IA5_STRING, 0, nullptr, kItemSize}};
const DERTemplate SECIntegerTemplate[] = {{ASN1T_INTEGER, 0, nullptr, kItemSize}};
const DERTemplate SECNullTemplate[] = {{ASN1T_NULL, 0, nullptr, kItemSize}};
const DERTemplate SECObjectIDTemplate[] = {{ASN1T_OBJECT_ID, 0, nullptr, kItemSize}};
const DERTemplate SECOctetStringTemplate[] = {{ASN1T_OCTET_STRING, 0, nullptr, kItemSize}};
const DERTemplate SECPrintableStringTemplate[] = {{ASN1T_PRINTABLE_STRING, 0, nullptr, kItemSize}};
const DERTemplate SECT61StringTemplate[] = {{ASN1T_T61_STRING, 0, nullptr, kItemSize}};
const DERTemplate SECUTCTimeTemplate[] = {{ASN1T_UTC_TIME, 0, nullptr, kItemSize}};

const DERTemplate SECAlgorithmIDTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECAlgorithmID)},
    {ASN1T_OBJECT_ID, offsetof(SECAlgorithmID, algorithm), nullptr, 0},
    {DERT_OPTIONAL | DERT_ANY, offsetof(SECAlgorithmID, parameters), nullptr, 0},
    {0, 0, nullptr, 0}};

const DERTemplate CERTValidityTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTValidity)},
    {ASN1T_UTC_TIME, offsetof(CERTValidity, notBefore), nullptr, 0},
    {ASN1T_UTC_TIME, offsetof(CERTValidity, notAfter), nullptr, 0},
    {0, 0, nullptr, 0}};

const DERTemplate SGNDigestInfoTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(DigestInfoLayout)},
    {DERT_INLINE, offsetof(DigestInfoLayout, digestAlgorithm), SECAlgorithmIDTemplate, 0},
    {ASN1T_OCTET_STRING, offsetof(DigestInfoLayout, digest), nullptr, 0},
    {0, 0, nullptr, 0}};

// The data row copies the signed bytes unchanged, so a signature made over them still covers what
// is written.
const DERTemplate CERTSignedDataTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SignedDataLayout)},
    {DERT_ANY, offsetof(SignedDataLayout, data), nullptr, 0},
    {DERT_INLINE, offsetof(SignedDataLayout, signatureAlgorithm), SECAlgorithmIDTemplate, 0},
    {ASN1T_BIT_STRING, offsetof(SignedDataLayout, signature), nullptr, 0},
    {0, 0, nullptr, 0}};

namespace {

// Either time form: decoding keeps the whole element, whose tag tells which.
const SEC_ASN1Template kAnyTimeTemplate[] = {{ASN1T_ANY, 0, nullptr, sizeof(SECItem)}};

// When encoding, the item's type picks the form, and a null item or a type other than
// GeneralizedTime means UTCTime. When decoding, the form is not known until the input's tag is
// seen.
const SEC_ASN1Template* TimeTemplateFor(const SECItem* item, PRBool encoding) {
  if (!encoding) return kAnyTimeTemplate;
  if (item != nullptr && item->type == static_cast<int32_t>(ASN1T_GENERALIZED_TIME)) return SEC_GeneralizedTimeTemplate;
  return SEC_UTCTimeTemplate;
}

const SEC_ASN1Template* ChooseNotBefore(void* record, PRBool encoding) {
  return TimeTemplateFor(record != nullptr ? &static_cast<CERTValidity*>(record)->notBefore : nullptr, encoding);
}

const SEC_ASN1Template* ChooseNotAfter(void* record, PRBool encoding) {
  return TimeTemplateFor(record != nullptr ? &static_cast<CERTValidity*>(record)->notAfter : nullptr, encoding);
}

// The dynamic rows hold the address of a chooser variable, not of the function, so these must live
// as long as the template.
const SEC_ASN1TemplateChooser kNotBeforeChooser = ChooseNotBefore;
const SEC_ASN1TemplateChooser kNotAfterChooser = ChooseNotAfter;

}  // namespace

const SEC_ASN1Template CERT_ValidityTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTValidity)},
    {ASN1T_DYNAMIC | ASN1T_INLINE, offsetof(CERTValidity, notBefore), &kNotBeforeChooser},
    {ASN1T_DYNAMIC | ASN1T_INLINE, offsetof(CERTValidity, notAfter), &kNotAfterChooser},
    {0}};

// Measures first, then allocates once and writes. dest is touched only on success, and its type is
// not set.
SECStatus DER_Encode(PLArenaPool* arena, SECItem* dest, const DERTemplate* t, const void* src) {
  const void* field = static_cast<const char*>(src) + t->offset;
  const uint64_t len = ContentsLength(t, field);
  const uint64_t total = len + HeaderLength(t, Resolve(t, field), len);
  if (total > 0xffffffffu) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  auto* data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, total));
  if (data == nullptr) return SEC_FAILURE;
  Write(t, field, data);
  dest->data = data;
  dest->len = static_cast<unsigned int>(total);
  return SEC_SUCCESS;
}

int DER_LengthLength(uint32_t len) {
  if (len < 128) return 1;
  if (len < 256) return 2;
  if (len < 65536) return 3;
  if (len <= 0xffffff) return 4;
  return 5;
}

unsigned char* DER_StoreHeader(unsigned char* to, uint32_t kind, uint32_t len) {
  unsigned char identifier = static_cast<unsigned char>(kind & 0xff);
  if (TagNumber(kind) == ASN1T_SEQUENCE || TagNumber(kind) == ASN1T_SET) identifier |= ASN1T_CONSTRUCTED;
  *to++ = identifier;
  const int lengthBytes = DER_LengthLength(len) - 1;
  if (lengthBytes == 0) {
    *to++ = static_cast<unsigned char>(len);
    return to;
  }
  *to++ = static_cast<unsigned char>(0x80 | lengthBytes);
  // Most significant byte first: 300 has two length bytes, so it is shifted by 8 and then by 0,
  // giving 01 2c.
  for (int i = lengthBytes - 1; i >= 0; --i) *to++ = static_cast<unsigned char>(len >> (8 * i));
  return to;
}

// The length is the smallest whose two's-complement range holds i. 128 lies outside -128..127, so
// it takes two bytes, 00 80; a lone 80 would mean -128.
SECStatus DER_SetInteger(PLArenaPool* arena, SECItem* it, int32_t i) {
  unsigned int len = 4;
  if (i >= -128 && i <= 127)
    len = 1;
  else if (i >= -32768 && i <= 32767)
    len = 2;
  else if (i >= -8388608 && i <= 8388607)
    len = 3;
  unsigned char bytes[4];
  // Shifting the unsigned copy keeps the sign bits: -129 is ffffff7f, whose low two bytes are ff
  // 7f.
  const auto v = static_cast<uint32_t>(i);
  for (unsigned int k = 0; k < len; ++k) bytes[k] = static_cast<unsigned char>(v >> (8 * (len - 1 - k)));
  return SetBytes(arena, it, bytes, len);
}

// Each limit is half of what the bytes could hold, because the top bit must stay clear for a
// positive INTEGER. 0x80 therefore becomes 00 80, and 0x80000000 needs five bytes.
SECStatus DER_SetUInteger(PLArenaPool* arena, SECItem* it, uint32_t ui) {
  unsigned int len = 5;
  if (ui < 0x80)
    len = 1;
  else if (ui < 0x8000)
    len = 2;
  else if (ui < 0x800000)
    len = 3;
  else if (ui < 0x80000000u)
    len = 4;
  unsigned char bytes[5] = {0, 0, 0, 0, 0};
  // k stops at 4 since shifting a 32-bit value by 32 is undefined; with five bytes the first stays
  // the zero from the initializer.
  for (unsigned int k = 0; k < len && k < 4; ++k) bytes[len - 1 - k] = static_cast<unsigned char>(ui >> (8 * k));
  return SetBytes(arena, it, bytes, len);
}

int32_t DER_GetInteger(const SECItem* it) {
  uint32_t v = 0;
  for (unsigned int i = 0; i < it->len; ++i) {
    // Above 0xffffff another shift would push out the top byte. The test is on the value, not the
    // item's length, so leading zero bytes do not count. The saturated result is also a legal
    // value, so callers tell failure by the error code, which success leaves unchanged.
    if (v > 0xffffff) {
      PORT_SetError(SECERR_BAD_DER);
      return static_cast<int32_t>(v) < 0 ? INT32_MIN : INT32_MAX;
    }
    v = (v << 8) | it->data[i];
  }
  return static_cast<int32_t>(v);
}

uint32_t DER_GetUInteger(const SECItem* it) {
  if (it->len == 0) return 0;
  // A set top bit marks a negative INTEGER, which has no unsigned value. 00 80 00 00 00 passes and
  // gives 0x80000000.
  if (it->data[0] & 0x80) {
    PORT_SetError(SECERR_BAD_DER);
    return 0;
  }
  uint32_t v = 0;
  for (unsigned int i = 0; i < it->len; ++i) {
    if (v > 0xffffff) {
      PORT_SetError(SECERR_BAD_DER);
      return UINT32_MAX;
    }
    v = (v << 8) | it->data[i];
  }
  return v;
}
