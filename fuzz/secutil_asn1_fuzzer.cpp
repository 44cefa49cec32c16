// The ASN.1 template decoder on arbitrary input, with real templates
// (certificates, revocation lists, keys, signed messages) and small ones.
// The same input is decoded whole and streamed in pieces; when either
// succeeds both must, and their results must encode alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "security/lib/util/asn1.h"
#include "security/lib/util/asn1_test_templates.h"

namespace {

using namespace ks::sec::testing;

// Both list templates below fill this one record, one from a SEQUENCE OF and one from a SET OF, so
// they share its size.
struct Group {
  SECItem** items;
};
const SEC_ASN1Template kGroupTemplate[] = {{ASN1T_SEQUENCE_OF, 0, SEC_AnyTemplate, sizeof(Group)}};
const SEC_ASN1Template kSetOfStringsTemplate[] = {{ASN1T_SET_OF, 0, SEC_OctetStringTemplate, sizeof(Group)}};

struct Mixed {
  SECItem saved;
  SECItem a;
  SECItem* b;
  SECItem c;
  SECItem d;
  SECItem e;
};
// All rows after the save row are optional, so an input may leave out any of those members. The
// offsets tie each row to a field of Mixed; a row and its field have to change together, the
// pointer row needing a SECItem* and the others a SECItem.
const SEC_ASN1Template kMixedTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Mixed)},
    {ASN1T_SAVE, offsetof(Mixed, saved)},
    {ASN1T_OPTIONAL | ASN1T_INTEGER, offsetof(Mixed, a)},
    {ASN1T_OPTIONAL | ASN1T_POINTER, offsetof(Mixed, b), SEC_BitStringTemplate},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(Mixed, c),
     SEC_UTF8StringTemplate},
    {ASN1T_OPTIONAL | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(Mixed, d), SEC_BMPStringTemplate},
    {ASN1T_OPTIONAL | ASN1T_ANY_CONTENTS, offsetof(Mixed, e)},
    {0}};

struct Choices {
  SECItem* explicitPointer;
  SECItem* implicitPointer;
  SECItem skipped;
  SECItem dynamic;
};
const SEC_ASN1Template* ChooseInteger(void*, PRBool) { return SEC_IntegerTemplate; }
// The dynamic row of kChoicesTemplate takes the address of a chooser pointer, not the function
// itself, so the pointer needs a variable that lives as long as the template.
const SEC_ASN1TemplateChooser kChooser = ChooseInteger;
const SEC_ASN1Template kChoicesTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Choices)},
    {ASN1T_POINTER | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0,
     offsetof(Choices, explicitPointer), SEC_IntegerTemplate},
    {ASN1T_OPTIONAL | ASN1T_POINTER | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(Choices, implicitPointer),
     SEC_OctetStringTemplate},
    {ASN1T_SKIP, offsetof(Choices, skipped)},
    {ASN1T_INLINE | ASN1T_DYNAMIC, offsetof(Choices, dynamic), &kChooser},
    {0}};

void IgnoreBytes(void*, const char*, unsigned long, int, SEC_ASN1EncodingPart) {}

struct Target {
  const SEC_ASN1Template* t;
  size_t size;
};
// The first input byte modulo the 13 rows picks the target, so 14 gives row 1, the CRL. Reordering
// or inserting rows changes which template a saved input reaches. The size allocates the record
// buffer and has to match what the template fills, or the decoder would write past it.
const Target kTargets[] = {
    {kCertificateTemplate, sizeof(Certificate)},
    {kCrlTemplate, sizeof(Crl)},
    {kPrivateKeyInfoTemplate, sizeof(PrivateKeyInfo)},
    {kEncryptedPrivateKeyInfoTemplate, sizeof(EncryptedPrivateKeyInfo)},
    {kNameTemplate, sizeof(Name)},
    {SEC_AnyTemplate, sizeof(SECItem)},
    {SEC_OctetStringTemplate, sizeof(SECItem)},
    {SEC_BitStringTemplate, sizeof(SECItem)},
    {kGroupTemplate, sizeof(Group)},
    {kSetOfStringsTemplate, sizeof(Group)},
    {kMixedTemplate, sizeof(Mixed)},
    {SEC_SkipTemplate, sizeof(SECItem)},
    {kChoicesTemplate, sizeof(Choices)},
};

// The bytes are copied out before the arena that holds the encoding is freed. A failed encoding
// gives an empty vector, so two records that both fail to encode compare as equal.
std::vector<unsigned char> Reencode(const void* record, const SEC_ASN1Template* t) {
  PLArenaPool* pool = PORT_NewArena(2048);
  std::vector<unsigned char> out;
  if (SECItem* item = SEC_ASN1EncodeItem(pool, nullptr, record, t)) out.assign(item->data, item->data + item->len);
  PORT_FreeArena(pool, PR_FALSE);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Target& target = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  // Pieces are 1 to 16 bytes long. 0x80 is a multiple of 16, so the filter bit does not disturb
  // the step: 0x83 gives pieces of 4 bytes and a filtering decoder.
  const size_t step = 1 + data[1] % 16;
  // The high bit of the second byte: the streamed decoder only filters.
  const bool filterOnly = (data[1] & 0x80) != 0;
  data += 2;
  size -= 2;

  PLArenaPool* pool = PORT_NewArena(2048);
  // Both records start zeroed, so members an input leaves out look the same in each.
  std::vector<unsigned char> wholeRecord(target.size), streamedRecord(target.size);
  const SECStatus whole =
      SEC_ASN1Decode(pool, wholeRecord.data(), target.t, reinterpret_cast<const char*>(data), static_cast<long>(size));

  SEC_ASN1DecoderContext* cx = SEC_ASN1DecoderStart(pool, streamedRecord.data(), target.t);
  SECStatus streamed = cx != nullptr ? SEC_SUCCESS : SEC_FAILURE;
  if (cx != nullptr && filterOnly) SEC_ASN1DecoderSetFilterProc(cx, IgnoreBytes, nullptr, PR_TRUE);
  // Feeding stops at the first failed update. With 10 bytes and a step of 4 the pieces are 4, 4
  // and 2; with no bytes left after the two control bytes there is no update, and the finish call
  // alone decides.
  for (size_t off = 0; cx != nullptr && off < size && streamed == SEC_SUCCESS; off += step) {
    const size_t n = size - off < step ? size - off : step;
    streamed = SEC_ASN1DecoderUpdate(cx, reinterpret_cast<const char*>(data + off), n);
  }
  if (cx != nullptr) {
    // Finish runs even after a failed update, because it ends the context. Its result counts only
    // if the updates succeeded, so an earlier failure is not overwritten.
    const SECStatus finish = SEC_ASN1DecoderFinish(cx);
    if (streamed == SEC_SUCCESS) streamed = finish;
  }

  // (A filtering decoder passes over saved rows, so it may accept what a
  // storing one refuses: only storing decoders are compared.)
  if (!filterOnly && (whole == SEC_SUCCESS) != (streamed == SEC_SUCCESS)) std::abort();
  // Encodings are compared because the records hold pointers, which differ between the two
  // decodes. This has to come before the pool is freed, since the decoded contents were allocated
  // from it.
  if (whole == SEC_SUCCESS && !filterOnly &&
      Reencode(wholeRecord.data(), target.t) != Reencode(streamedRecord.data(), target.t))
    std::abort();
  PORT_FreeArena(pool, PR_FALSE);
  return 0;
}
