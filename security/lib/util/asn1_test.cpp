/*
 * Runs the ASN.1 decoder and encoder over short hex encodings and over real certificates,
 * revocation lists, PKCS #8 keys and a streamed message. A template array tells both directions
 * how encoded elements map to the fields of a plain struct, so most tests decode into a zeroed
 * struct, look at its fields and often encode it again to compare bytes. Input goes in whole
 * through Decode or in single bytes through the start, update and finish calls. Decoded fields may
 * point into the arena they were decoded with, so the Pool has to outlive the struct. The last
 * groups of tests repeat decoding and encoding while allocations are made to fail.
 */
#include "security/lib/util/asn1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/util/alloc_failure_test.h"
#include "security/lib/util/asn1_test_templates.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/net.h"
#include "tests/support/pem.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace ks::sec::testing;

// Lets a test leave early through a failed ASSERT and still release the arena. PR_FALSE means the
// memory is not zeroed first.
struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;
// 2048 is the chunk size by which the arena grows, not a limit on what it can hold.
Pool NewPool() { return Pool(PORT_NewArena(2048)); }

// Reads two digits at a time and steps over spaces between pairs: "05 00" gives 0x05 at index 0,
// skips index 2 and gives 0x00 at index 3. A single character left at the end is dropped, and an
// empty string gives no bytes.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes lower case with one space between bytes and none at the ends, so the result can be
// compared directly with the literals in the tests. Zero bytes give an empty string without
// touching p.
std::string ToHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
// Takes len as a count of bytes. A decoded BIT STRING has its len in bits, so for one of those use
// the pointer and size form with the byte count.
std::string ToHex(const SECItem& item) { return ToHex(item.data, item.len); }
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Callers pass temporaries such as Hex(...) and read the fields afterwards, so these tests rely on
// results that do not point into the input.
SECStatus Decode(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const Bytes& der) {
  return SEC_ASN1Decode(pool, dest, t, reinterpret_cast<const char*>(der.data()), static_cast<long>(der.size()));
}

// Feeds the input one byte per update.
SECStatus DecodeByteByByte(PLArenaPool* pool, void* dest, const SEC_ASN1Template* t, const Bytes& der) {
  SEC_ASN1DecoderContext* cx = SEC_ASN1DecoderStart(pool, dest, t);
  if (cx == nullptr) return SEC_FAILURE;
  SECStatus rv = SEC_SUCCESS;
  for (size_t i = 0; i < der.size() && rv == SEC_SUCCESS; ++i) {
    rv = SEC_ASN1DecoderUpdate(cx, reinterpret_cast<const char*>(&der[i]), 1);
    // After bytes 0, 7, 14 and so on an empty update is slipped in. It has to succeed and leave
    // the decoding where it was.
    if (i % 7 == 0 && rv == SEC_SUCCESS) rv = SEC_ASN1DecoderUpdate(cx, nullptr, 0);
  }
  // Finish runs even after a failed update because it is what releases the context. A failure from
  // an update takes precedence over the result of Finish.
  const SECStatus finish = SEC_ASN1DecoderFinish(cx);
  return rv != SEC_SUCCESS ? rv : finish;
}

// The item lives in an arena that ends with this function, so its bytes are copied out first. A
// failed encoding comes back as an empty vector, which then differs from whatever non-empty bytes
// the caller expects.
Bytes Encode(const void* src, const SEC_ASN1Template* t) {
  Pool pool = NewPool();
  SECItem* item = SEC_ASN1EncodeItem(pool.get(), nullptr, src, t);
  if (item == nullptr) return {};
  return Bytes(item->data, item->data + item->len);
}

Bytes Testdata(const std::string& name) {
  const std::string bytes = ks::testing::ReadFile(std::string(KS_TESTDATA_DIR) + "/" + name);
  return Bytes(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// Decoder

TEST(Asn1Decoder, AlgorithmIdentifierParameters) {
  Pool pool = NewPool();
  AlgId id = {};
  // The length 0b is the 11 bytes of the OBJECT IDENTIFIER alone (2 of header and 9 of contents),
  // so the optional parameters row finds nothing and its item stays zero.
  ASSERT_EQ(Decode(pool.get(), &id, kAlgIdTemplate, Hex("30 0b 06 09 2a 86 48 86 f7 0d 01 01 01")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(id.algorithm), "2a 86 48 86 f7 0d 01 01 01");
  EXPECT_EQ(id.parameters.len, 0u);
  EXPECT_EQ(id.parameters.data, nullptr);
  // Cleared so that what is checked next can come only from the second decoding.
  id = {};
  ASSERT_EQ(Decode(pool.get(), &id, kAlgIdTemplate, Hex("30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00")), SEC_SUCCESS);
  // The parameters are an ANY, which keeps tag and length: a NULL is stored as the two bytes 05
  // 00, not as an empty item.
  EXPECT_EQ(ToHex(id.parameters), "05 00");
}

TEST(Asn1Decoder, Strings) {
  Pool pool = NewPool();
  // One encoding with its expected result. Strings split into segments come out joined: 03 02 00
  // ff carries 8 bits and 03 02 04 f0 carries 8 - 4 = 4, together 12 bits in ff f0. The reverse
  // order fails, since a segment with unused bits may only be the last. Length fields may have
  // leading zeros, as in 85 00 00 00 00 01, but the value has to fit and the input has to hold
  // that many bytes.
  struct Case {
    const char* der;
    const SEC_ASN1Template* t;
    const char* data;  // null: bad DER
    // Expected item.len in the item's own unit: bits for a BIT STRING (ff 80 has 16), bytes for
    // the other types.
    unsigned int len;
  } cases[] = {
      {"24 80 04 02 61 62 04 03 63 64 65 00 00", SEC_OctetStringTemplate, "61 62 63 64 65", 5},
      {"24 09 04 02 61 62 04 03 63 64 65", SEC_OctetStringTemplate, "61 62 63 64 65", 5},
      {"24 80 24 80 04 01 61 00 00 04 01 62 00 00", SEC_OctetStringTemplate, "61 62", 2},
      {"04 00", SEC_OctetStringTemplate, "", 0},
      {"03 02 07 80", SEC_BitStringTemplate, "80", 1},
      {"03 02 08 00", SEC_BitStringTemplate, nullptr, 0},
      {"03 01 07", SEC_BitStringTemplate, nullptr, 0},                // unused bits without data
      {"03 03 00 ff 80", SEC_BitStringTemplate, "ff 80", 16},
      {"23 80 03 02 00 ff 03 02 04 f0 00 00", SEC_BitStringTemplate, "ff f0", 12},
      {"23 80 03 02 04 f0 03 02 00 ff 00 00", SEC_BitStringTemplate, nullptr, 0},  // bits left before the end
      {"23 08 03 02 00 ff 03 02 04 f0", SEC_BitStringTemplate, "ff f0", 12},
      {"1e 03 00 41 00", SEC_BMPStringTemplate, nullptr, 0},          // odd BMPString
      {"1c 02 00 41", SEC_UniversalStringTemplate, nullptr, 0},
      {"1c 04 00 00 00 41", SEC_UniversalStringTemplate, "00 00 00 41", 4},
      {"02 00", SEC_IntegerTemplate, nullptr, 0},
      {"02 01 05", SEC_IntegerTemplate, "05", 1},
      {"22 03 02 01 05", SEC_IntegerTemplate, nullptr, 0},            // constructed INTEGER
      {"05 01 00", SEC_NullTemplate, nullptr, 0},
      {"04 80 61 00 00", SEC_OctetStringTemplate, nullptr, 0},        // primitive with indefinite length
      {"04 85 00 00 00 00 01 61", SEC_OctetStringTemplate, "61", 1},  // long length field, small value
      {"04 85 01 00 00 00 00", SEC_OctetStringTemplate, nullptr, 0},  // passes 32 bits
      {"04 84 7f ff ff ff 61", SEC_OctetStringTemplate, nullptr, 0},  // more than the input holds
      {"04 89 00 00 00 00 00 00 00 00 01 61", SEC_OctetStringTemplate, nullptr, 0},
      {"1f 81 80 80 80 80 00 01 00", SEC_AnyTemplate, nullptr, 0},    // tag number passes 32 bits
      {"9f 81 00 01 61", SEC_AnyTemplate, "9f 81 00 01 61", 5},      // a high tag number
      {"24 80 04 01 61", SEC_OctetStringTemplate, nullptr, 0},        // never ends
  };
  for (const Case& c : cases) {
    SECItem item = {};
    // Without this reset an error code left by an earlier case could satisfy the check for
    // SECERR_BAD_DER.
    PORT_SetError(0);
    const SECStatus rv = Decode(pool.get(), &item, c.t, Hex(c.der));
    if (c.data == nullptr) {
      EXPECT_EQ(rv, SEC_FAILURE) << c.der;
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER) << c.der;
      continue;
    }
    ASSERT_EQ(rv, SEC_SUCCESS) << c.der;
    EXPECT_EQ(item.len, c.len) << c.der;
    const Bytes expected = Hex(c.data);
    ASSERT_GE((item.len + 7) / 8 + item.len, expected.size());
    // Compares as many bytes as are expected instead of item.len, which may count bits. For 04 00
    // there is nothing to compare, so the data pointer is not looked at.
    if (!expected.empty()) {
      EXPECT_EQ(ToHex(item.data, expected.size()), ToHex(expected)) << c.der;
    }
  }
}

TEST(Asn1Decoder, AnyKeepsTheWholeEncoding) {
  Pool pool = NewPool();
  // A primitive, a definite length, a segmented string and two nested indefinite lengths. The 00
  // 00 markers belong to the encoding and have to be kept too.
  for (const char* der : {"02 01 05", "30 03 02 01 05", "24 80 04 01 61 00 00", "30 80 02 01 05 30 80 00 00 00 00"}) {
    SECItem item = {};
    ASSERT_EQ(Decode(pool.get(), &item, SEC_AnyTemplate, Hex(der)), SEC_SUCCESS) << der;
    EXPECT_EQ(ToHex(item), ToHex(Hex(der)));
  }
  // Contents only.
  static const SEC_ASN1Template kInner[] = {{ASN1T_ANY_CONTENTS, 0, nullptr, sizeof(SECItem)}};
  // The outer header goes in both forms: 30 03 in the first, 30 80 and its closing 00 00 in the
  // second, which leaves the same three bytes.
  SECItem item = {};
  ASSERT_EQ(Decode(pool.get(), &item, kInner, Hex("30 03 02 01 05")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(item), "02 01 05");
  item = {};
  ASSERT_EQ(Decode(pool.get(), &item, kInner, Hex("30 80 02 01 05 00 00")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(item), "02 01 05");
}

// Two mandatory INTEGERs, the smallest record in which a wrong length can hit a field before or
// after another one.
struct Pair {
  SECItem first;
  SECItem second;
};
// The first row gives the SEQUENCE and the size of the struct, the next ones give the fields in
// the order they are encoded, and the {0} row ends the list. Leaving out that last row would let
// the decoder run past the array.
const SEC_ASN1Template kPairTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Pair)},
    {ASN1T_INTEGER, offsetof(Pair, first)},
    {ASN1T_INTEGER, offsetof(Pair, second)},
    {0}};

// An optional version inside an explicit [0] wrapper, followed by a mandatory OCTET STRING.
struct Wrapped {
  SECItem version;
  SECItem value;
};
// The explicit row matches the tag a0 (context-specific 80, constructed 20, number 0). Inside it a
// complete INTEGER with its own 02 tag is expected, as SEC_IntegerTemplate describes.
const SEC_ASN1Template kWrappedTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Wrapped)},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(Wrapped, version),
     SEC_IntegerTemplate},
    {ASN1T_OCTET_STRING, offsetof(Wrapped, value)},
    {0}};

TEST(Asn1Decoder, SequenceLengthsMustAgree) {
  Pool pool = NewPool();
  Pair pair = {};
  // The length 06 is exactly two INTEGERs of three bytes each. The cases below disturb that
  // balance in one way at a time.
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 06 02 01 01 02 01 02")), SEC_SUCCESS);
  // Contents end before a field that is not optional.
  pair = {};
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 03 02 01 01 02 01 02")), SEC_FAILURE);
  // Fields end before the length is used up.
  pair = {};
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 07 02 01 01 02 01 02 05")), SEC_FAILURE);
  // A field running past its SEQUENCE.
  pair = {};
  // The contents end after five bytes, just behind the header of the second INTEGER, which still
  // wants two bytes of value.
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 05 02 01 01 02 02 02 03")), SEC_FAILURE);
  // Bytes after the complete element are ignored.
  pair = {};
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 06 02 01 01 02 01 02 ff ff")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(pair.second), "02");
  // Indefinite length.
  pair = {};
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 80 02 01 01 02 01 02 00 00")), SEC_SUCCESS);
  pair = {};
  // The 00 00 marker arrives where the second INTEGER is due, and that row is not optional.
  EXPECT_EQ(Decode(pool.get(), &pair, kPairTemplate, Hex("30 80 02 01 01 00 00")), SEC_FAILURE);
}

// An explicit wrapper whose stated length disagrees with its element would
// put the rest of the decoding out of step: it is an error.
TEST(Asn1Decoder, ExplicitWrapperLengthMustMatch) {
  Pool pool = NewPool();
  Wrapped w = {};
  // The outer 08 is five bytes of wrapper (a0 03 and the INTEGER) plus three bytes of OCTET
  // STRING.
  ASSERT_EQ(Decode(pool.get(), &w, kWrappedTemplate, Hex("30 08 a0 03 02 01 02 04 01 61")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(w.version), "02");
  EXPECT_EQ(ToHex(w.value), "61");
  w = {};
  // The first tag is 04 and not a0, so the optional row is passed over and its field stays as it
  // was cleared.
  ASSERT_EQ(Decode(pool.get(), &w, kWrappedTemplate, Hex("30 03 04 01 61")), SEC_SUCCESS);
  EXPECT_EQ(w.version.data, nullptr);
  w = {};
  PORT_SetError(0);
  // The wrapper claims four bytes but its INTEGER uses three, which would leave the 04 of the next
  // field inside the wrapper.
  EXPECT_EQ(Decode(pool.get(), &w, kWrappedTemplate, Hex("30 09 a0 04 02 01 02 04 01 61")), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  w = {};
  // The opposite case: the wrapper claims two bytes and its INTEGER needs three.
  EXPECT_EQ(Decode(pool.get(), &w, kWrappedTemplate, Hex("30 07 a0 02 02 01 02 04 01 61")), SEC_FAILURE);
  w = {};
  // The first 00 00 closes the a0 wrapper and the second closes the SEQUENCE.
  EXPECT_EQ(Decode(pool.get(), &w, kWrappedTemplate, Hex("30 80 a0 80 02 01 02 00 00 04 01 61 00 00")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(w.value), "61");
}

TEST(Asn1Decoder, TruncatedInputFailsAtFinish) {
  Pool pool = NewPool();
  Pair pair = {};
  SEC_ASN1DecoderContext* cx = SEC_ASN1DecoderStart(pool.get(), &pair, kPairTemplate);
  ASSERT_NE(cx, nullptr);
  // The header promises six bytes and two follow, which break off before the value of the INTEGER.
  // The update still succeeds, because more input could come; only Finish knows that there is
  // none.
  const Bytes half = Hex("30 06 02 01");
  ASSERT_EQ(SEC_ASN1DecoderUpdate(cx, reinterpret_cast<const char*>(half.data()), half.size()), SEC_SUCCESS);
  PORT_SetError(0);
  EXPECT_EQ(SEC_ASN1DecoderFinish(cx), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
}

// The decoder fills in an array of pointers that ends with a null pointer. No count is stored.
struct Group {
  SECItem** items;
};
// A group is described by a single row, so there is no {0} row after it. The template in that row
// describes one element.
const SEC_ASN1Template kGroupTemplate[] = {{ASN1T_SEQUENCE_OF, offsetof(Group, items), SEC_IntegerTemplate, sizeof(Group)}};

TEST(Asn1Decoder, Groups) {
  Pool pool = NewPool();
  for (const char* der : {"30 09 02 01 01 02 01 02 02 01 03", "30 80 02 01 01 02 01 02 02 01 03 00 00"}) {
    Group g = {};
    ASSERT_EQ(Decode(pool.get(), &g, kGroupTemplate, Hex(der)), SEC_SUCCESS) << der;
    ASSERT_NE(g.items, nullptr);
    int n = 0;
    // The values are 1, 2 and 3, so the element at index n has to hold n + 1. The loop depends on
    // the null pointer at the end of the array.
    for (; g.items[n] != nullptr; ++n) EXPECT_EQ(g.items[n]->data[0], n + 1);
    EXPECT_EQ(n, 3);
  }
  Group g = {};
  // An empty group leaves the array pointer null instead of pointing to an array that holds just
  // the end marker, so code walking a group has to test the pointer first.
  ASSERT_EQ(Decode(pool.get(), &g, kGroupTemplate, Hex("30 00")), SEC_SUCCESS);
  EXPECT_EQ(g.items, nullptr);
  // Three of the four bytes are an INTEGER. The lone 04 left over is neither the expected tag nor
  // a whole element.
  EXPECT_EQ(Decode(pool.get(), &g, kGroupTemplate, Hex("30 04 02 01 01 04")), SEC_FAILURE);
}

// Filter and notify procedures see the bytes and the fields.
struct Recorder {
  std::vector<std::pair<int, int>> filtered;  // (class, bytes)
  size_t filteredBytes = 0;
  // Calls of the notify procedure made before and after an element.
  int before = 0, after = 0;
};
// Keeps the kind and size of each piece and ignores the data. The sum of the sizes shows whether
// bytes were lost or reported twice.
void RecordFilter(void* arg, const char*, unsigned long len, int, SEC_ASN1EncodingPart part) {
  auto* r = static_cast<Recorder*>(arg);
  r->filtered.emplace_back(part, static_cast<int>(len));
  r->filteredBytes += len;
}
void RecordNotify(void* arg, PRBool before, void*, int) {
  auto* r = static_cast<Recorder*>(arg);
  (before ? r->before : r->after)++;
}

TEST(Asn1Decoder, FilterAndNotify) {
  Pool pool = NewPool();
  const Bytes der = Hex("30 80 02 01 01 02 01 02 00 00");
  Pair pair = {};
  Recorder rec;
  SEC_ASN1DecoderContext* cx = SEC_ASN1DecoderStart(pool.get(), &pair, kPairTemplate);
  // PR_TRUE asks for filtering only: the bytes go to the procedure and are not stored in pair, as
  // the last two checks confirm. Both procedures are set before the first update so that they see
  // the input from its first byte.
  SEC_ASN1DecoderSetFilterProc(cx, RecordFilter, &rec, PR_TRUE);
  SEC_ASN1DecoderSetNotifyProc(cx, RecordNotify, &rec);
  ASSERT_EQ(SEC_ASN1DecoderUpdate(cx, reinterpret_cast<const char*>(der.data()), der.size()), SEC_SUCCESS);
  ASSERT_EQ(SEC_ASN1DecoderFinish(cx), SEC_SUCCESS);
  // All ten bytes go through the filter, including the headers and the closing 00 00, which is
  // reported last under its own part code.
  EXPECT_EQ(rec.filteredBytes, der.size());
  EXPECT_EQ(rec.filtered.back().first, SEC_ASN1_END_OF_CONTENTS);
  // One call before and one after for each of the two INTEGERs.
  EXPECT_EQ(rec.before, 2);
  EXPECT_EQ(rec.after, 2);
  // Filter-only: nothing was stored.
  EXPECT_EQ(pair.first.data, nullptr);
  EXPECT_EQ(pair.second.data, nullptr);
}

// One field for each of the less common row kinds: a pointer behind an explicit tag, an optional
// pointer behind an implicit tag, an element that is passed over, and a field whose template is
// picked while running.
struct Choices {
  SECItem* explicitPointer;
  SECItem* implicitPointer;
  SECItem skipped;
  SECItem dynamic;
};
// A chooser can look at the record and at the direction of the work. This one ignores both and
// always answers INTEGER.
const SEC_ASN1Template* ChooseInteger(void*, PRBool) { return SEC_IntegerTemplate; }
// The dynamic row stores the address of this variable and not the function itself, so it has to
// exist as an object for as long as the template is used.
const SEC_ASN1TemplateChooser kChooser = ChooseInteger;
// The explicit [0] keeps the INTEGER's own tag inside a0. The implicit [1] replaces the tag 04 by
// 81, so the type comes from the template named in the row.
const SEC_ASN1Template kChoicesTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Choices)},
    {ASN1T_POINTER | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0,
     offsetof(Choices, explicitPointer), SEC_IntegerTemplate},
    {ASN1T_OPTIONAL | ASN1T_POINTER | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(Choices, implicitPointer),
     SEC_OctetStringTemplate},
    {ASN1T_SKIP, offsetof(Choices, skipped)},
    {ASN1T_INLINE | ASN1T_DYNAMIC, offsetof(Choices, dynamic), &kChooser},
    {0}};

TEST(Asn1Decoder, TaggedPointersSkipAndChooser) {
  Pool pool = NewPool();
  // The length 10 is sixteen bytes: 5 for the wrapped INTEGER, 3 for 81 01 61, 4 for the element
  // to skip and 4 for the chosen INTEGER.
  const Bytes der = Hex("30 10 a0 03 02 01 07 81 01 61 04 02 ff ff 02 02 01 00");
  Choices c = {};
  ASSERT_EQ(Decode(pool.get(), &c, kChoicesTemplate, der), SEC_SUCCESS);
  ASSERT_NE(c.explicitPointer, nullptr);
  EXPECT_EQ(ToHex(*c.explicitPointer), "07");
  ASSERT_NE(c.implicitPointer, nullptr);
  EXPECT_EQ(ToHex(*c.implicitPointer), "61");
  EXPECT_EQ(c.skipped.data, nullptr);
  EXPECT_EQ(ToHex(c.dynamic), "01 00");
  Choices streamed = {};
  ASSERT_EQ(DecodeByteByByte(pool.get(), &streamed, kChoicesTemplate, der), SEC_SUCCESS);
  EXPECT_EQ(ToHex(*streamed.implicitPointer), "61");
  // Without the optional one.
  Choices fewer = {};
  ASSERT_EQ(Decode(pool.get(), &fewer, kChoicesTemplate, Hex("30 0d a0 03 02 01 07 04 02 ff ff 02 02 01 00")),
            SEC_SUCCESS);
  EXPECT_EQ(fewer.implicitPointer, nullptr);
  EXPECT_EQ(ToHex(fewer.dynamic), "01 00");
  // The encoder writes the same (the skipped row is not written).
  c.skipped = {};
  // Without the four skipped bytes the length is 16 - 4 = 12, or 0c. The output therefore differs
  // from the input that was decoded.
  EXPECT_EQ(ToHex(Encode(&c, kChoicesTemplate)), "30 0c a0 03 02 01 07 81 01 61 02 02 01 00");
}

TEST(Asn1Decoder, SkipRestEndsTheDecoding) {
  static const SEC_ASN1Template kFirstOnly[] = {
      {ASN1T_SEQUENCE, 0, nullptr, sizeof(Pair)},
      {ASN1T_INTEGER, offsetof(Pair, first)},
      {ASN1T_SKIP_REST},
      {0}};
  Pool pool = NewPool();
  Pair pair = {};
  // What follows the first INTEGER does not close the SEQUENCE, and no second field is described.
  // Success shows that nothing after the ASN1T_SKIP_REST row is required to be complete.
  ASSERT_EQ(Decode(pool.get(), &pair, kFirstOnly, Hex("30 80 02 01 05 ff ff ff")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(pair.first), "05");
}

TEST(Asn1Decoder, HeapResults) {
  Pair pair = {};
  // With a null pool the results come from the heap, and the caller has to free each field
  // separately.
  ASSERT_EQ(Decode(nullptr, &pair, kPairTemplate, Hex("30 07 02 01 01 02 02 01 02")), SEC_SUCCESS);
  EXPECT_EQ(ToHex(pair.second), "01 02");
  // PR_FALSE frees the bytes but not the SECItem, which here is part of a struct on the stack.
  SECITEM_FreeItem(&pair.first, PR_FALSE);
  SECITEM_FreeItem(&pair.second, PR_FALSE);
  // Streamed into heap buffers that grow with the input.
  Bytes big = Hex("04 83 01 86 a0");
  big.resize(big.size() + 100000, 0x5a);
  SECItem item = {};
  ASSERT_EQ(DecodeByteByByte(nullptr, &item, SEC_OctetStringTemplate, big), SEC_SUCCESS);
  ASSERT_EQ(item.len, 100000u);
  EXPECT_EQ(item.data[99999], 0x5a);
  SECITEM_FreeItem(&item, PR_FALSE);
}

// ---------------------------------------------------------------------------
// Encoder

void Collect(void* arg, const char* data, unsigned long len, int, SEC_ASN1EncodingPart) {
  // The encoder delivers its output in several pieces, so each is appended. The std::string is the
  // one passed as the argument to SEC_ASN1EncoderStart.
  static_cast<std::string*>(arg)->append(data, len);
}


TEST(Asn1Encoder, EdgeCases) {
  AlgId id = {};
  const Bytes oid = Hex("2a 86 48 86 f7 0d 01");
  id.algorithm = {0, const_cast<unsigned char*>(oid.data()), static_cast<unsigned int>(oid.size())};
  // The empty parameters item counts as absent: no bytes are written for it, and the length is 2 +
  // 7 = 9.
  EXPECT_EQ(ToHex(Encode(&id, kAlgIdTemplate)), "30 09 06 07 2a 86 48 86 f7 0d 01");
  const Bytes null = Hex("05 00");
  id.parameters = {0, const_cast<unsigned char*>(null.data()), 2};
  // An ANY is copied as it stands, without another header, so its two bytes raise the length from
  // 09 to 0b.
  EXPECT_EQ(ToHex(Encode(&id, kAlgIdTemplate)), "30 0b 06 07 2a 86 48 86 f7 0d 01 05 00");

  unsigned char bits[2] = {0xff, 0x80};
  // For a BIT STRING len is given in bits. Nine bits take two bytes, which leaves 16 - 9 = 7
  // unused, the 07 in front of the data.
  SECItem bitString = {0, bits, 9};
  EXPECT_EQ(ToHex(Encode(&bitString, SEC_BitStringTemplate)), "03 03 07 ff 80");
  bitString.len = 0;
  EXPECT_EQ(ToHex(Encode(&bitString, SEC_BitStringTemplate)), "03 00");

  // SET OF keeps the array order.
  unsigned char b = 2, a = 1;
  // The larger value comes first on purpose. DER asks for sorted elements in a SET OF, so a caller
  // who needs that has to sort the array before encoding.
  SECItem two = {0, &b, 1}, one = {0, &a, 1};
  SECItem* elements[] = {&two, &one, nullptr};
  Group g = {elements};
  static const SEC_ASN1Template kSetTemplate[] = {{ASN1T_SET_OF, offsetof(Group, items), SEC_IntegerTemplate, sizeof(Group)}};
  EXPECT_EQ(ToHex(Encode(&g, kSetTemplate)), "31 06 02 01 02 02 01 01");

  // Up to 127 the length is a single byte. From 128 on a byte with the count of length bytes comes
  // first: 255 is 81 ff, 256 is 82 01 00, and 0x1000000 needs 84 and four more bytes.
  EXPECT_EQ(SEC_ASN1LengthLength(127), 1);
  EXPECT_EQ(SEC_ASN1LengthLength(128), 2);
  EXPECT_EQ(SEC_ASN1LengthLength(255), 2);
  EXPECT_EQ(SEC_ASN1LengthLength(256), 3);
  EXPECT_EQ(SEC_ASN1LengthLength(0xffffff), 4);
  EXPECT_EQ(SEC_ASN1LengthLength(0x1000000), 5);
}

// Three ways for a field to be absent: an empty item, a null pointer, and an empty item behind an
// implicit tag.
struct OptionalFields {
  SECItem a;
  SECItem* b;
  SECItem c;
};
const SEC_ASN1Template kOptionalFieldsTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(OptionalFields)},
    {ASN1T_OPTIONAL | ASN1T_INTEGER, offsetof(OptionalFields, a)},
    {ASN1T_OPTIONAL | ASN1T_POINTER, offsetof(OptionalFields, b), SEC_OctetStringTemplate},
    {ASN1T_OPTIONAL | ASN1T_CONTEXT_SPECIFIC | 1, offsetof(OptionalFields, c), SEC_OctetStringTemplate},
    {0}};

TEST(Asn1Encoder, AbsentOptionalFieldsAreLeftOut) {
  OptionalFields f = {};
  EXPECT_EQ(ToHex(Encode(&f, kOptionalFieldsTemplate)), "30 00");
  unsigned char x = 0x61;
  SECItem s = {0, &x, 1};
  f.b = &s;
  f.c = s;
  const Bytes der = Encode(&f, kOptionalFieldsTemplate);
  // The pointer field keeps the tag 04 of its type, while c carries 81 in its place. That
  // difference lets the decoder tell the two strings apart.
  EXPECT_EQ(ToHex(der), "30 06 04 01 61 81 01 61");
  Pool pool = NewPool();
  OptionalFields back = {};
  ASSERT_EQ(Decode(pool.get(), &back, kOptionalFieldsTemplate, der), SEC_SUCCESS);
  // The first tag, 04, does not match the optional INTEGER, so the decoder moves on to the next
  // row and leaves this field alone.
  EXPECT_EQ(back.a.data, nullptr);
  ASSERT_NE(back.b, nullptr);
  EXPECT_EQ(ToHex(*back.b), "61");
  EXPECT_EQ(ToHex(back.c), "61");
}

TEST(Asn1Encoder, Integers) {
  Pool pool = NewPool();
  // The expected bytes are the shortest two's complement form. 128 needs a leading 00, because 80
  // alone means -128, and -129 needs two bytes, ff 7f. The last value needs a long wider than 32
  // bits to stay positive.
  struct Case {
    long value;
    const char* signedForm;
  } cases[] = {{0, "00"}, {1, "01"}, {127, "7f"}, {128, "00 80"}, {255, "00 ff"}, {256, "01 00"},
               {-1, "ff"}, {-128, "80"}, {-129, "ff 7f"}, {0x7fffffff, "7f ff ff ff"}, {0x80000000L, "00 80 00 00 00"}};
  for (const Case& c : cases) {
    SECItem* item = SEC_ASN1EncodeInteger(pool.get(), nullptr, c.value);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ToHex(*item), c.signedForm) << c.value;
  }
  // The unsigned form gets the leading 00 as well, since an INTEGER is read as signed and 80 alone
  // would be negative.
  SECItem* u = SEC_ASN1EncodeUnsignedInteger(pool.get(), nullptr, 0x80);
  EXPECT_EQ(ToHex(*u), "00 80");
  u = SEC_ASN1EncodeUnsignedInteger(pool.get(), nullptr, 0);
  EXPECT_EQ(ToHex(*u), "00");
  u = SEC_ASN1EncodeUnsignedInteger(nullptr, nullptr, 0x80000000UL);
  EXPECT_EQ(ToHex(*u), "00 80 00 00 00");
  // Without a pool the SECItem itself is on the heap too, so PR_TRUE frees it along with its
  // bytes.
  SECITEM_FreeItem(u, PR_TRUE);
}

TEST(Asn1Encoder, StreamingWritesIndefiniteLengths) {
  static const SEC_ASN1Template kStreamedPair[] = {
      {ASN1T_SEQUENCE | ASN1T_MAY_STREAM, 0, nullptr, sizeof(Pair)},
      {ASN1T_INTEGER, offsetof(Pair, first)},
      {ASN1T_OCTET_STRING | ASN1T_MAY_STREAM, offsetof(Pair, second)},
      {0}};
  unsigned char one = 1, text[2] = {'h', 'i'};
  Pair pair = {{0, &one, 1}, {0, text, 2}};
  std::string out;
  SEC_ASN1EncoderContext* cx = SEC_ASN1EncoderStart(&pair, kStreamedPair, Collect, &out);
  // Set before the first update, because that update already writes the header of the SEQUENCE,
  // which has to become 30 80.
  SEC_ASN1EncoderSetStreaming(cx);
  // No contents are handed over: the encoder takes them from the struct, and one empty update
  // drives it to the end.
  ASSERT_EQ(SEC_ASN1EncoderUpdate(cx, nullptr, 0), SEC_SUCCESS);
  SEC_ASN1EncoderFinish(cx);
  // The SEQUENCE gets an indefinite length and a closing 00 00. The OCTET STRING keeps the
  // definite length 02 although its row may stream too; its contents are in the struct already.
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.end())), "30 80 02 01 01 04 02 68 69 00 00");
  // The flags in the template permit streaming but do not switch it on. Encoded as one item, the
  // same record has the definite length 3 + 4 = 07.
  EXPECT_EQ(ToHex(Encode(&pair, kStreamedPair)), "30 07 02 01 01 04 02 68 69");
}

TEST(Asn1Encoder, StreamingTakesContentsFromUpdates) {
  SECItem item = {};
  std::string out;
  SEC_ASN1EncoderContext* cx = SEC_ASN1EncoderStart(&item, SEC_OctetStringTemplate, Collect, &out);
  ASSERT_NE(cx, nullptr);
  SEC_ASN1EncoderSetStreaming(cx);
  // From here on the contents come from the update calls and not from item, which stays empty.
  SEC_ASN1EncoderSetTakeFromBuf(cx);
  // Each update becomes a segment of its own inside 24 80: first 04 02 61 62, then 04 01 63.
  ASSERT_EQ(SEC_ASN1EncoderUpdate(cx, "ab", 2), SEC_SUCCESS);
  ASSERT_EQ(SEC_ASN1EncoderUpdate(cx, "c", 1), SEC_SUCCESS);
  // This has to come before the last update. It tells the encoder that the contents are over, so
  // that the empty update can close the string with 00 00.
  SEC_ASN1EncoderClearTakeFromBuf(cx);
  ASSERT_EQ(SEC_ASN1EncoderUpdate(cx, nullptr, 0), SEC_SUCCESS);
  SEC_ASN1EncoderFinish(cx);
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.end())), "24 80 04 02 61 62 04 01 63 00 00");
  // And the decoder reads it back.
  Pool pool = NewPool();
  SECItem back = {};
  ASSERT_EQ(Decode(pool.get(), &back, SEC_OctetStringTemplate, Bytes(out.begin(), out.end())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(back), "61 62 63");
}

// ---------------------------------------------------------------------------
// Real structures

// DER of every certificate in the system's bundle.
std::vector<Bytes> SystemCertificates() { return ks::testing::SystemCaCertificates(); }

// Decodes, encodes and expects the same bytes. That holds for input with definite lengths in their
// shortest form and for templates that store each element they match. The record type has to be
// the struct that t describes, because the template's offsets are applied to it.
template <typename Record>
void RoundTrip(const Bytes& der, const SEC_ASN1Template* t, const std::string& what, bool byteByByte) {
  Pool pool = NewPool();
  Record whole = {};
  ASSERT_EQ(Decode(pool.get(), &whole, t, der), SEC_SUCCESS) << what;
  const Bytes again = Encode(&whole, t);
  ASSERT_EQ(again.size(), der.size()) << what;
  EXPECT_TRUE(again == der) << what;
  if (byteByByte) {
    // A fresh record, so that nothing left from the first decoding can hide a field missed when
    // the input comes in single bytes.
    Record streamed = {};
    ASSERT_EQ(DecodeByteByByte(pool.get(), &streamed, t, der), SEC_SUCCESS) << what;
    EXPECT_TRUE(Encode(&streamed, t) == der) << what;
  }
}

TEST(Asn1RealData, SystemCertificatesRoundTrip) {
  const std::vector<Bytes> certs = SystemCertificates();
  // A missing or nearly empty bundle would otherwise let the loop pass without testing much.
  ASSERT_GT(certs.size(), 50u) << "Debian's ca-certificates bundle is missing";
  Pool pool = NewPool();
  for (size_t i = 0; i < certs.size(); ++i) {
    RoundTrip<Certificate>(certs[i], kCertificateTemplate, "certificate " + std::to_string(i), true);
    Certificate cert = {};
    ASSERT_EQ(Decode(pool.get(), &cert, kCertificateTemplate, certs[i]), SEC_SUCCESS);
    // The saved encodings are the exact bytes of their elements.
    EXPECT_EQ(cert.derTbs.data[0], 0x30);
    EXPECT_TRUE(Encode(&cert.tbs, kTbsCertificateTemplate) == Bytes(cert.derTbs.data, cert.derTbs.data + cert.derTbs.len));
    EXPECT_TRUE(Encode(&cert.tbs.subject, kNameTemplate) ==
                Bytes(cert.tbs.derSubject.data, cert.tbs.derSubject.data + cert.tbs.derSubject.len));
    ASSERT_NE(cert.tbs.publicKey, nullptr);
    EXPECT_GT(cert.tbs.publicKey->key.len, 0u);
  }
}

TEST(Asn1RealData, RevocationListsAndKeysRoundTrip) {
  for (const char* name : {"crl_empty.der", "crl_revoked.der", "crl_next_update_2050.der"}) {
    const Bytes der = Testdata(name);
    ASSERT_FALSE(der.empty()) << name;
    RoundTrip<Crl>(der, kCrlTemplate, name, true);
  }
  Pool pool = NewPool();
  Crl crl = {};
  ASSERT_EQ(Decode(pool.get(), &crl, kCrlTemplate, Testdata("crl_revoked.der")), SEC_SUCCESS);
  int entries = 0;
  // The list is optional, so the array pointer is tested before the entry it points to. The null
  // entry ends the list.
  for (RevokedEntry** e = crl.tbs.entries; e != nullptr && *e != nullptr; ++e) ++entries;
  EXPECT_EQ(entries, 3);
  ASSERT_NE(crl.tbs.extensions, nullptr);

  for (const char* name : {"pkcs8_rsa.der", "pkcs8_ec.der"}) {
    const Bytes der = Testdata(name);
    ASSERT_FALSE(der.empty()) << name;
    RoundTrip<PrivateKeyInfo>(der, kPrivateKeyInfoTemplate, name, true);
  }
  // Just the outer structure is taken apart. The encrypted key stays as it is inside an OCTET
  // STRING, and no password is needed.
  for (const char* name : {"pkcs8_rsa_encrypted.der", "pkcs8_ec_pbe1.der"}) {
    const Bytes der = Testdata(name);
    ASSERT_FALSE(der.empty()) << name;
    RoundTrip<EncryptedPrivateKeyInfo>(der, kEncryptedPrivateKeyInfoTemplate, name, true);
  }
}

// Each update time lands in its own field whatever its form: a list issued
// now (UTCTime) whose next update lies after 2049 (GeneralizedTime).
TEST(Asn1RealData, RevocationListTimesInTheirFields) {
  // The tag expected at the start of thisUpdate, and which of the two nextUpdate fields has to be
  // filled.
  struct Case {
    const char* file;
    uint8_t thisUpdateTag;
    bool nextUtc;
  } cases[] = {{"crl_revoked.der", 0x17, true}, {"crl_next_update_2050.der", 0x17, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Pool pool = NewPool();
    Crl crl = {};
    ASSERT_EQ(Decode(pool.get(), &crl, kCrlTemplate, Testdata(c.file)), SEC_SUCCESS);
    // More than the tag and the length byte, so there are contents behind the tag checked next.
    ASSERT_GT(crl.tbs.thisUpdate.len, 2u);
    EXPECT_EQ(crl.tbs.thisUpdate.data[0], c.thisUpdateTag);
    // The two checks together demand that exactly one of the fields is filled: the UTCTime one for
    // true, the GeneralizedTime one for false.
    EXPECT_EQ(crl.tbs.nextUpdateUtc.len != 0, c.nextUtc);
    EXPECT_EQ(crl.tbs.nextUpdateGeneralized.len != 0, !c.nextUtc);
    int entries = 0;
    for (RevokedEntry** e = crl.tbs.entries; e != nullptr && *e != nullptr; ++e) ++entries;
    EXPECT_GT(entries, 0);
    ASSERT_NE(crl.tbs.extensions, nullptr);
  }
  Pool pool = NewPool();
  Crl late = {};
  ASSERT_EQ(Decode(pool.get(), &late, kCrlTemplate, Testdata("crl_next_update_2050.der")), SEC_SUCCESS);
  const SECItem& next = late.tbs.nextUpdateGeneralized;
  // Fifteen characters are YYYYMMDDHHMMSSZ. Here the contents are stored without a tag, unlike in
  // thisUpdate, so the year starts at index 0 and the Z is at index 14.
  ASSERT_EQ(next.len, 15u);
  // Comparing text is enough, since years of four digits sort as text in the same order as
  // numbers.
  EXPECT_GE(std::string(reinterpret_cast<const char*>(next.data), 4), "2050");
  EXPECT_EQ(next.data[14], 'Z');
}

// Out of memory at any allocation, decoding a real certificate or a PKCS #8
// key fails with SECERR_NO_MEMORY (not as bad DER), whether the input comes
// at once or in pieces; the pool the caller frees holds whatever was made.
template <typename Record>
void DecodeWithEachAllocationFailing(const Bytes& der, const SEC_ASN1Template* t, const std::string& what,
                                     bool byteByByte) {
  SCOPED_TRACE(what);
  // Filled just by a run that succeeds. If none does, it stays empty and the comparison at the end
  // fails.
  Bytes whole;
  const int runs = RunWithEachAllocationFailing([&] {
    // Creating the arena is one of the allocations that may fail, so this is a raw pointer with
    // its own check, and a null one counts as a failed run.
    PLArenaPool* pool = PORT_NewArena(2048);
    if (pool == nullptr) return false;
    Record record = {};
    const SECStatus rv = byteByByte ? DecodeByteByByte(pool, &record, t, der) : Decode(pool, &record, t, der);
    bool ok = rv == SEC_SUCCESS;
    if (ok) {
      // Encode allocates as well and serves here only to check the result, so the failure setting
      // is reset before it runs.
      PORT_FailAllocationAfter(0);
      whole = Encode(&record, t);
    }
    PORT_FreeArena(pool, PR_FALSE);
    return ok;
  });
  // A low count would mean that the failures hardly reached the decoder's own allocations.
  EXPECT_GT(runs, 10);
  EXPECT_TRUE(whole == der);
}

TEST(Asn1Decoder, OutOfMemoryAtEveryAllocation) {
  const std::vector<Bytes> certs = SystemCertificates();
  ASSERT_FALSE(certs.empty()) << "Debian's ca-certificates bundle is missing";
  DecodeWithEachAllocationFailing<Certificate>(certs[0], kCertificateTemplate, "certificate", false);
  DecodeWithEachAllocationFailing<Certificate>(certs[0], kCertificateTemplate, "certificate in pieces", true);
  DecodeWithEachAllocationFailing<PrivateKeyInfo>(Testdata("pkcs8_rsa.der"), kPrivateKeyInfoTemplate, "pkcs8", false);
  DecodeWithEachAllocationFailing<EncryptedPrivateKeyInfo>(Testdata("pkcs8_ec_pbe1.der"),
                                                           kEncryptedPrivateKeyInfoTemplate, "encrypted pkcs8", true);
  DecodeWithEachAllocationFailing<Crl>(Testdata("crl_revoked.der"), kCrlTemplate, "revocation list", false);
}

// Out of memory while encoding (in either of the two passes over the
// record): null with SECERR_NO_MEMORY, nothing left in the pool or on the
// heap, and a given item left empty rather than with a partial encoding.
TEST(Asn1Encoder, OutOfMemoryAtEveryAllocation) {
  const std::vector<Bytes> certs = SystemCertificates();
  ASSERT_FALSE(certs.empty()) << "Debian's ca-certificates bundle is missing";
  // The certificate is decoded once and outside the repeated part, so the runs below exercise the
  // encoder's allocations and not the decoder's.
  Pool decoded = NewPool();
  Certificate cert = {};
  ASSERT_EQ(Decode(decoded.get(), &cert, kCertificateTemplate, certs[0]), SEC_SUCCESS);
  // All four combinations of arena or heap with a given or a new item, since each has its own
  // rules for what is cleaned up and who frees the result.
  for (bool inPool : {true, false}) {
    for (bool given : {true, false}) {
      SCOPED_TRACE(std::string(inPool ? "pool" : "heap") + (given ? ", given item" : ", new item"));
      const int runs = RunWithEachAllocationFailing([&] {
        PLArenaPool* pool = inPool ? PORT_NewArena(2048) : nullptr;
        if (inPool && pool == nullptr) return false;
        // The position before the encoding. After a failure a new mark has to be equal to it,
        // which shows that the encoder gave back what it had taken from the arena.
        void* mark = inPool ? PORT_ArenaMark(pool) : nullptr;
        SECItem item = {0, nullptr, 0};
        SECItem* out = SEC_ASN1EncodeItem(pool, given ? &item : nullptr, &cert, kCertificateTemplate);
        // Saved at once, because the checks and frees below could change the error code. It is put
        // back before the return so that the caller of this function sees the encoder's error.
        const int error = PORT_GetError();
        PORT_FailAllocationAfter(0);
        const bool ok = out != nullptr;
        if (ok) {
          EXPECT_TRUE(Bytes(out->data, out->data + out->len) == certs[0]);
        } else {
          EXPECT_EQ(item.data, nullptr);
          EXPECT_EQ(item.len, 0u);
          if (inPool) {
            EXPECT_EQ(PORT_ArenaMark(pool), mark);
          }
        }
        // A given item is on the stack and owns just its bytes, while a new one was allocated
        // itself. In the pool cases the arena owns both.
        if (!inPool && ok) SECITEM_FreeItem(out, given ? PR_FALSE : PR_TRUE);
        PORT_FreeArena(pool, PR_FALSE);
        PORT_SetError(error);
        return ok;
      });
      EXPECT_GT(runs, 2);
    }
  }
}

// A streamed signed message: indefinite lengths and a segmented content.
struct EncapsulatedContent {
  SECItem type;
  SECItem content;
};
const SEC_ASN1Template kEncapsulatedTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(EncapsulatedContent)},
    {ASN1T_OBJECT_ID, offsetof(EncapsulatedContent, type)},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0,
     offsetof(EncapsulatedContent, content), SEC_OctetStringTemplate},
    {0}};
struct SignedData {
  SECItem version;
  AlgId** digestAlgorithms;
  EncapsulatedContent content;
  SECItem** certificates;
  SECItem** signerInfos;
};
const SEC_ASN1Template kSignedDataTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SignedData)},
    {ASN1T_INTEGER, offsetof(SignedData, version)},
    {ASN1T_SET_OF, offsetof(SignedData, digestAlgorithms), kAlgIdTemplate},
    {ASN1T_INLINE, offsetof(SignedData, content), kEncapsulatedTemplate},
    {ASN1T_OPTIONAL | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(SignedData, certificates),
     SEC_SetOfAnyTemplate},
    {ASN1T_SET_OF, offsetof(SignedData, signerInfos), SEC_AnyTemplate},
    {0}};
struct ContentInfo {
  SECItem type;
  SignedData* signedData;
};
const SEC_ASN1Template kPointerToSignedDataTemplate[] = {{ASN1T_POINTER, 0, kSignedDataTemplate, 0}};
const SEC_ASN1Template kContentInfoDeepTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(ContentInfo)},
    {ASN1T_OBJECT_ID, offsetof(ContentInfo, type)},
    {ASN1T_EXPLICIT | ASN1T_CONSTRUCTED | ASN1T_CONTEXT_SPECIFIC | 0, offsetof(ContentInfo, signedData),
     kPointerToSignedDataTemplate},
    {0}};

TEST(Asn1RealData, StreamedBerMessage) {
  const Bytes ber = Testdata("cms_streamed.ber");
  ASSERT_FALSE(ber.empty());
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "streamed content for the BER decoder\n";
  Pool pool = NewPool();
  for (bool byteByByte : {false, true}) {
    // As one ANY: the encoding exactly as it came.
    SECItem any = {};
    ASSERT_EQ((byteByByte ? DecodeByteByByte : Decode)(pool.get(), &any, SEC_AnyTemplate, ber), SEC_SUCCESS);
    EXPECT_TRUE(Bytes(any.data, any.data + any.len) == ber);
    // Structured: the segmented content comes out joined.
    ContentInfo info = {};
    ASSERT_EQ((byteByByte ? DecodeByteByByte : Decode)(pool.get(), &info, kContentInfoDeepTemplate, ber), SEC_SUCCESS);
    ASSERT_NE(info.signedData, nullptr);
    const SECItem& content = info.signedData->content.content;
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(content.data), content.len) == expected);
    ASSERT_NE(info.signedData->certificates, nullptr);
    ASSERT_NE(info.signedData->signerInfos, nullptr);
  }
}

}  // namespace
