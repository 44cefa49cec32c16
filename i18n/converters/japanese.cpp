// The Japanese converter set: Shift_JIS and EUC-JP (table-driven) and
// ISO-2022-JP, with its compiled-in list.
#include "i18n/converters/japanese.h"

#include <new>

#include "i18n/converters/detect.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/tables.h"

namespace t = ks::nls::tables;
using ks::nls::kUCS2;
using ks::nls::ReadUnit;
using ks::nls::WriteUnit;

namespace {
// Converts Japanese text between UCS-2 and Shift_JIS, EUC-JP or ISO-2022-JP. The first two are
// pure data here: their factories hand a table set, two table lists and resource names to
// NewTableConverter. ISO-2022-JP has two classes of its own, which follow the designation in force
// in a local copy of fState and store it back when a call ends without error, so a text may come
// in pieces. The decoder looks codes up in the JIS tables directly, while the encoder goes through
// the Shift_JIS table and SJISToJIS. The list at the end names the factories for the linker.
const CodeMapTable kJIS0208To{nullptr, t::kJIS0208ToTbl, true}, kJIS0208From{nullptr, t::kJIS0208FromTbl, true};
const CodeMapTable kJIS0201To{nullptr, t::kJIS0201ToTbl, true}, kJIS0201From{nullptr, t::kJIS0201FromTbl, true};
const CodeMapTable kJIS0212To{nullptr, t::kJIS0212ToTbl, true}, kJIS0212From{nullptr, t::kJIS0212FromTbl, true};
const CodeMapTable kSJISTo{nullptr, t::kSJISToTbl, true}, kSJISFrom{nullptr, t::kSJISFromTbl, true};
constexpr const char kEUCJP[] = "Extended_UNIX_Code_Packed_Format_for_Japanese";
constexpr unsigned char kESC = 0x1B;
}  // namespace

// The ids tie the data together: a table set names a table by id, and the lists and resource rows
// carry the same ids. A row with id 0 ends each list.
const UnicodeTableList gJPNUnicodeToTableList[] = {
    {282, &kJIS0208To}, {27, &kJIS0201To}, {286, &kJIS0212To}, {260, &kSJISTo}, {0, nullptr}};
const UnicodeTableList gJPNUnicodeFromTableList[] = {
    {282, &kJIS0208From}, {27, &kJIS0201From}, {286, &kJIS0212From}, {260, &kSJISFrom}, {0, nullptr}};
const resourceMapTable resourceTableJPN[] = {{282, "JIS0208.UF", "JIS0208.UT"},
                                             {27, "JIS0201.UF", "JIS0201.UT"},
                                             {286, "JIS0212.UF", "JIS0212.UT"},
                                             {260, "SJIS.UF", "SJIS.UT"},
                                             {0, nullptr, nullptr}};

// The first byte of a character picks the table: 0xA1 to 0xFE goes to 282, ASCII and the 0x8E
// prefix to 27, and the 0x8F prefix to 286.
const UnicodeTableSet eucunicodetableset = {
    261, {{282, 0xA1, 0xFE}, {27, 0x20, 0x7E}, {27, 0x8E, 0x8E}, {286, 0x8F, 0x8F}}};
const UnicodeTableSet sjisunicodetableset = {260, {{260, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
const UnicodeTableSet jisunicodetableset = {515, {{515, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};

// Two JIS rows share one lead byte, the odd row in the lower trail bytes and the even row from
// 0x9F up. Row 0x21 cell 0x21 gives 0x81 0x40; row 0x30 cell 0x21 gives 0x88 0x9F. In odd rows,
// cells above 0x5F move up one more so that no trail byte is 0x7F: 0x5F gives 0x7E and 0x60 gives
// 0x80. Both inputs must lie in 0x21 to 0x7E.
void JISToSJIS(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2) {
  *s1 = static_cast<unsigned char>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
  if (j1 % 2 == 0)
    *s2 = static_cast<unsigned char>(j2 + 0x7E);
  else
    *s2 = static_cast<unsigned char>(j2 > 0x5F ? j2 + 0x20 : j2 + 0x1F);
}

// Inverse of JISToSJIS, with no range check: the lead must be 0x81 to 0x9F or 0xE0 to 0xEF. Lead
// 0xF0 would already give row 0x7F or 0x80, outside the 7-bit rows.
void SJISToJIS(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2) {
  // A trail byte below 0x9F means the odd row of the pair, one less than the even one: 0x81 0x40
  // gives 0x11 * 2 - 1 = 0x21.
  int a = s2 < 0x9F ? 1 : 0;
  *j1 = static_cast<unsigned char>((s1 - (s1 < 0xA0 ? 0x70 : 0xB0)) * 2 - a);
  if (a)
    *j2 = static_cast<unsigned char>(s2 > 0x7F ? s2 - 0x20 : s2 - 0x1F);
  else
    *j2 = static_cast<unsigned char>(s2 - 0x7E);
}

// ---------------------------------------------------------------------------
// ISO-2022-JP to UCS-2

TISO2022JPToUnicodeEncodingConverter::TISO2022JPToUnicodeEncodingConverter()
    : TEncodingConverter("ISO-2022-JP", kUCS2, nullptr, nullptr, nullptr, 515, 2, nullptr, 0, 0) {}

TISO2022JPToUnicodeEncodingConverter::~TISO2022JPToUnicodeEncodingConverter() = default;

std::int32_t TISO2022JPToUnicodeEncodingConverter::Convert(unsigned char* target,
                                                           unsigned* written, unsigned capacity,
                                                           const unsigned char* source,
                                                           unsigned length, unsigned* consumed) {
  if (!written || !consumed) return NLS_PARAM_ERROR;
  *written = 0;
  *consumed = 0;
  // An empty input is accepted, even with a null source; a target without room is a parameter
  // error. Both counts are already zero by then.
  if (!target || (!source && length) || capacity == 0) return NLS_PARAM_ERROR;
  short state = fState;
  unsigned in = 0, out = 0;
  bool full = false;
  // Reports no progress even if units were already written to the target. fState keeps its value
  // from before the call, because the loop changes just the local copy.
  auto malformed = [&]() {
    KS_NLS_REPORT();
    *written = 0;
    *consumed = 0;
    return NLS_MALFORMED_INPUT;
  };
  while (in < length) {
    unsigned char b = source[in];
    unsigned left = length - in;
    if (b == kESC) {
      // An escape cut off by the end of the input waits for the next call.
      if (left < 3) {
        // With two bytes left, a wrong second byte is an error at once, since no further input
        // could complete the escape.
        if (left == 2 && source[in + 1] != '(' && source[in + 1] != '$') return malformed();
        break;
      }
      unsigned char c1 = source[in + 1], c2 = source[in + 2];
      if (c1 == '(') {
        if (c2 == 'B') state = 1;
        else if (c2 == 'J') state = 5;
        else if (c2 == 'I') state = 3;
        else return malformed();
        in += 3;
      } else if (c1 == '$') {
        if (c2 == '@' || c2 == 'B') {
          state = 2;
          in += 3;
        } else if (c2 == '(') {
          // ESC $ ( still lacks its final byte. Nothing of it is consumed, so the caller has to
          // present the escape again from its ESC.
          if (left < 4) break;
          if (source[in + 3] != 'D') return malformed();
          state = 4;
          in += 4;
        } else {
          // ESC "$" and anything else: only the ESC is consumed.
          ++in;
          // The "$" is then read by the next round as an ordinary ASCII character.
          state = 1;
        }
      } else {
        return malformed();
      }
      continue;
    }
    // Escapes were handled above and need no room. A character needs its two bytes and one to
    // spare, which keeps out below capacity and the subtraction from wrapping. A capacity of 16
    // takes seven units: at out = 14 two bytes are left and the loop stops.
    if (capacity - out < 3) {
      full = true;
      break;
    }
    std::uint16_t unit;
    unsigned used = 1;
    if (b == 0x0A || b == 0x10) {
      state = 1;
      unit = b;
    } else if (b < 0x20) {
      unit = b;  // controls pass in every state
    } else if (state == 2 || state == 4) {
      if (left < 2) break;  // the second byte arrives with the next call
      std::uint16_t code = static_cast<std::uint16_t>(((b << 8) | source[in + 1]) & 0x7F7F);
      // Both bytes must be in 0x21 to 0x7E, so the mask above changes nothing in a pair that is
      // looked up. Any other pair is still consumed whole and gives a single U+FFFD.
      unit = (b >= 0x21 && b <= 0x7E && source[in + 1] >= 0x21 && source[in + 1] <= 0x7E)
                 ? LookupCodeMap(state == 2 ? &kJIS0208To : &kJIS0212To, code)
                 : 0xFFFD;
      used = 2;
    } else if (state == 3) {
      // The table holds half-width katakana at their 8-bit codes, so 7-bit 0x31 is looked up as
      // 0xB1.
      unit = (b >= 0x21 && b <= 0x5F) ? LookupCodeMap(&kJIS0201To, static_cast<std::uint16_t>(b | 0x80))
                                      : 0xFFFD;
    } else if (state == 5 && (b == 0x5C || b == 0x7E)) {
      unit = b == 0x5C ? 0x00A5 : 0x203E;  // where JIS-Roman differs from ASCII
    } else {
      unit = b < 0x7F ? b : 0xFFFD;  // 7-bit text only
    }
    WriteUnit(target + out, unit);
    out += 2;
    in += used;
  }
  // The terminating zero unit is a courtesy when two bytes are left; it is not counted in written.
  if (!full && capacity - out >= 2) WriteUnit(target + out, 0);
  fState = state;
  *written = out;
  *consumed = in;
  // Truncated stands for a full target as well as for an escape or two-byte character cut off at
  // the end of the input; consumed tells where to resume.
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// UCS-2 to ISO-2022-JP

TUnicodeToISO2022JPEncodingConverter::TUnicodeToISO2022JPEncodingConverter()
    : TEncodingConverter(kUCS2, "ISO-2022-JP", nullptr, nullptr, nullptr, 515, 2, nullptr, 0, 0) {}

TUnicodeToISO2022JPEncodingConverter::~TUnicodeToISO2022JPEncodingConverter() = default;

std::int32_t TUnicodeToISO2022JPEncodingConverter::TargetBufferSize(const unsigned char*,
                                                                    unsigned length,
                                                                    unsigned* size) {
  *size = 4 * (length * 2 + 2) + 6;
  return NLS_SUCCESS;
}

std::int32_t TUnicodeToISO2022JPEncodingConverter::Convert(unsigned char* target,
                                                           unsigned* written, unsigned capacity,
                                                           const unsigned char* source,
                                                           unsigned length, unsigned* consumed) {
  if (!written || !consumed) return NLS_PARAM_ERROR;
  *written = 0;
  *consumed = 0;
  if (!target || (!source && length) || capacity == 0) return NLS_PARAM_ERROR;
  unsigned units = length / 2;
  unsigned in = 0, out = 0;
  short state = fState;  // the designation a piece of the text left open
  bool full = false, cut = false;
  static const unsigned char kToASCII[3] = {kESC, '(', 'B'};
  static const unsigned char kToKana[3] = {kESC, '(', 'I'};
  static const unsigned char kToJIS[3] = {kESC, '$', 'B'};
  static const unsigned char kToRoman[3] = {kESC, '(', 'J'};
  for (unsigned i = 0; i < units; ++i) {
    std::uint16_t u = ReadUnit(source + 2 * i);
    unsigned step = 2;
    // A surrogate pair is one character: step 4 consumes both halves and they become one "?". A
    // high surrogate followed by anything else is taken alone.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      std::uint16_t low = ReadUnit(source + 2 * i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) step = 4;
    } else if (u >= 0xD800 && u <= 0xDBFF && !fTextEnds) {
      cut = true;  // one "?" for a pair: wait for the partner
      break;
    }
    unsigned char bytes[2];
    unsigned n;
    short want;
    std::uint16_t code = (u < 0x80 || step == 4) ? 0xFFFD : LookupCodeMap(&kSJISFrom, u);
    if (u < 0x80) {
      // JIS-Roman differs from ASCII only in 0x5C and 0x7E: other graphic
      // characters stay in it, as iconv writes them.
      want = state == 5 && u > 0x20 && u < 0x7F && u != 0x5C && u != 0x7E ? 5 : 1;
      bytes[0] = static_cast<unsigned char>(u);
      n = 1;
    } else if (u == 0x00A5 || u == 0x203E) {
      // YEN SIGN and OVERLINE are JIS-Roman 0x5C and 0x7E.
      want = 5;
      bytes[0] = u == 0x00A5 ? 0x5C : 0x7E;
      n = 1;
    } else if (code >= 0xA1 && code <= 0xDF) {
      want = 3;
      // Single-byte Shift_JIS katakana lose the high bit: 0xB1 goes out as 0x31 after ESC ( I.
      bytes[0] = static_cast<unsigned char>(code & 0x7F);
      n = 1;
    } else if (code > 0xFF && (((code >> 8) >= 0x81 && (code >> 8) <= 0x9F) ||
                               ((code >> 8) >= 0xE0 && (code >> 8) <= 0xEF))) {
      want = 2;
      SJISToJIS(static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code), &bytes[0],
                &bytes[1]);
      n = 2;
    } else {
      // Not representable (including Shift_JIS codes ISO-2022-JP cannot
      // carry).
      want = 1;
      bytes[0] = static_cast<unsigned char>(u < 33 ? u : '?');
      n = 1;
    }
    // Room for the character, the escape before it, the later return to ASCII and the closing
    // zero. From ASCII a first kanji needs 2 + 3 + 3 + 1 = 9 bytes, a second one 2 + 0 + 3 + 1 =
    // 6. Testing this before writing means a character is never split from its escape.
    unsigned need = n + (want != state ? 3 : 0) + (want != 1 ? 3 : 0) + 1;
    if (out + need > capacity) {
      full = true;
      break;
    }
    if (want != state) {
      const unsigned char* esc =
          want == 1 ? kToASCII : want == 3 ? kToKana : want == 5 ? kToRoman : kToJIS;
      for (int k = 0; k < 3; ++k) target[out++] = esc[k];
      state = want;
    }
    for (unsigned k = 0; k < n; ++k) target[out++] = bytes[k];
    in += step;
    // The loop itself advances one unit, so the low surrogate is skipped here.
    if (step == 4) ++i;
  }
  // The end of the text returns to ASCII; a piece of it, or a call that
  // stopped for room, leaves the designation for the next call.  Each
  // character kept room for the return, which a designation left open by
  // an earlier call may still not find.
  if (state != 1 && fTextEnds && !full && !cut && in == 2 * units) {
    if (out + 3 <= capacity) {
      for (int k = 0; k < 3; ++k) target[out++] = kToASCII[k];
      state = 1;
    } else {
      // All characters are consumed but the return is still owed. The kept state lets a later call
      // write it, even one with no input.
      full = true;
    }
  }
  fState = state;
  if (out < capacity) target[out] = 0;
  *written = out;
  *consumed = in;
  if (full) return NLS_RESULT_TRUNCATED;
  if (cut) return NLS_INCOMPLETE_INPUT;
  // An odd last byte is never consumed: 11 bytes make 5 units, consumed is 10 and the result is
  // truncated.
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// ---------------------------------------------------------------------------
// Factories and the compiled-in list

TEncodingConverter* NEWSJISTOUNICODEENCODINGCONVERTER() {
  // Both table lists are passed whichever way the converter works; the last argument picks the
  // direction, 0 to UCS-2 and 1 from it.
  return NewTableConverter("Shift_JIS", kUCS2, sjisunicodetableset, gJPNUnicodeFromTableList,
                           gJPNUnicodeToTableList, 2, resourceTableJPN, 0);
}
TEncodingConverter* NEWEUCJPTOUNICODEENCODINGCONVERTER() {
  return NewTableConverter(kEUCJP, kUCS2, eucunicodetableset, gJPNUnicodeFromTableList,
                           gJPNUnicodeToTableList, 2, resourceTableJPN, 0);
}
TEncodingConverter* NEWUNICODETOSJISENCODINGCONVERTER() {
  return NewTableConverter(kUCS2, "Shift_JIS", sjisunicodetableset, gJPNUnicodeFromTableList,
                           gJPNUnicodeToTableList, 2, resourceTableJPN, 1);
}
TEncodingConverter* NEWUNICODETOEUCJPENCODINGCONVERTER() {
  return NewTableConverter(kUCS2, kEUCJP, eucunicodetableset, gJPNUnicodeFromTableList,
                           gJPNUnicodeToTableList, 2, resourceTableJPN, 1);
}
TEncodingConverter* NEWISO2022JPTOUNICODEENCODINGCONVERTER() {
  // Gives null when memory runs out, so callers must check the result.
  return new (std::nothrow) TISO2022JPToUnicodeEncodingConverter();
}
TEncodingConverter* NEWUNICODETOISO2022JPENCODINGCONVERTER() {
  return new (std::nothrow) TUnicodeToISO2022JPEncodingConverter();
}

// The linker finds a factory by the string in the third column, which differs from the C++
// function name, so changing one breaks lookups by that name. The row of nulls ends the walk over
// the list.
NLS_StaticConverterEntry _EXPORT_STATICLINK_KSJPN_[] = {
    {"Shift_JIS", kUCS2, "NewSJISToUnicodeEncodingConverter", NEWSJISTOUNICODEENCODINGCONVERTER},
    {kEUCJP, kUCS2, "NewEUCJPToUnicodeConverter", NEWEUCJPTOUNICODEENCODINGCONVERTER},
    {"ISO-2022-JP", kUCS2, "NewISO2022JPToUnicodeConverter", NEWISO2022JPTOUNICODEENCODINGCONVERTER},
    {kUCS2, "Shift_JIS", "NewUnicodeToSJISEncodingConverter", NEWUNICODETOSJISENCODINGCONVERTER},
    {kUCS2, kEUCJP, "NewUnicodeToEUCJPConverter", NEWUNICODETOEUCJPENCODINGCONVERTER},
    {kUCS2, "ISO-2022-JP", "NewUnicodeToISO2022JPConverter", NEWUNICODETOISO2022JPENCODINGCONVERTER},
    {nullptr, nullptr, nullptr, nullptr},
};
NLS_StaticConverterEntry* _STATICLINK_KSJPN_ = _EXPORT_STATICLINK_KSJPN_;
