/*
 * Answers questions about single 16-bit code units from three compact tables: general category,
 * case partner and bidirectional class. The category drives most of the rest: predicates test it
 * against a value, a bit mask or a range, and case mapping uses it to decide whether the partner
 * applies. Cell width combines the category with fixed ranges. The string functions work on arrays
 * of units; among them the in-place case conversions and compareIgnoreCase go through the tables.
 * Each table is built when first asked for and kept until the process ends.
 */
#include "i18n/unicode/unicode.h"

#include <cstring>
#include <new>
#include <vector>

#include "i18n/unicode/regexp.h"

// The tables wrap the compiled-in arrays in place. They are only read, never
// expanded, compacted or destroyed, so the casts away from const are never
// written through; a function-local static makes the first build once-only
// when several threads ask at the same time.
const CompactByteArray& Unicode::tables() {
  // The object is held by pointer and not deleted, so no destructor runs at exit and code that
  // runs that late can still use it.
  static const CompactByteArray* const t =
      new CompactByteArray(const_cast<unsigned short*>(indicies), const_cast<signed char*>(values),
                           offsetCount);
  return *t;
}

// One table serves both directions of case mapping: it holds a single partner for a unit, with
// 0xFFFF for none. The entries are signed shorts, so readers cast back to unsigned short before
// comparing; otherwise 0xFFFF would appear as -1.
const CompactShortArray& Unicode::ulTables() {
  static const CompactShortArray* const t = new CompactShortArray(
      const_cast<unsigned short*>(caseIndex), const_cast<short*>(caseValues), caseCount);
  return *t;
}

const CompactByteArray& Unicode::dirTables() {
  static const CompactByteArray* const t =
      new CompactByteArray(const_cast<unsigned short*>(fCharDirIndices),
                           const_cast<signed char*>(fCharDirValues), fCharDirCount);
  return *t;
}

// Asking for the reference is enough to force the build, so the result is dropped.
void Unicode::createTables() { (void)tables(); }
void Unicode::createUlTables() { (void)ulTables(); }
void Unicode::createDirTables() { (void)dirTables(); }

signed char Unicode::getType(unsigned short c) { return tables().get(c); }

// Tests several categories at once by turning the type into one bit. LOWERCASE_LETTER is 2, giving
// 1 << 2 = 4, and isLetterMask covers bits 1 to 5, which is 62, so 4 & 62 is nonzero. The type
// must lie between 0 and 31 for the shift to be valid; the categories run from 0 to 27.
static inline bool inTypes(signed char type, unsigned mask) {
  return ((1u << static_cast<unsigned>(type)) & mask) != 0;
}
#define KS_BIT(t) (1u << Unicode::t)

bool Unicode::isLowerCase(unsigned short c) { return getType(c) == LOWERCASE_LETTER; }
bool Unicode::isUpperCase(unsigned short c) { return getType(c) == UPPERCASE_LETTER; }
bool Unicode::isTitleCase(unsigned short c) { return getType(c) == TITLECASE_LETTER; }
bool Unicode::isDigit(unsigned short c) { return getType(c) == DECIMAL_DIGIT_NUMBER; }
bool Unicode::isDefined(unsigned short c) { return getType(c) != UNASSIGNED; }
bool Unicode::isLetter(unsigned short c) { return inTypes(getType(c), isLetterMask); }

bool Unicode::isSpaceChar(unsigned short c) {
  return inTypes(getType(c), KS_BIT(SPACE_SEPARATOR) | KS_BIT(LINE_SEPARATOR) |
                                 KS_BIT(PARAGRAPH_SEPARATOR));
}

// Wider than the CONTROL category: U+2028 and U+2029 count here and also as space characters, so
// the predicates are not exclusive.
bool Unicode::isControl(unsigned short c) {
  return inTypes(getType(c), KS_BIT(LINE_SEPARATOR) | KS_BIT(PARAGRAPH_SEPARATOR) |
                                 KS_BIT(CONTROL) | KS_BIT(FORMAT));
}

// Relies on the numbering of the enum. The two ranges are 1 to 14 and 19 to 27, which leaves out
// unassigned units (0), controls, formats, private use and surrogates (15 to 18). Renumbering the
// categories would change the answer.
bool Unicode::isPrintable(unsigned short c) {
  signed char t = getType(c);
  return (t >= UPPERCASE_LETTER && t <= PARAGRAPH_SEPARATOR) ||
         (t >= DASH_PUNCTUATION && t <= OTHER_SYMBOL);
}

bool Unicode::isBaseForm(unsigned short c) {
  return inTypes(getType(c), isLetterMask | KS_BIT(DECIMAL_DIGIT_NUMBER) |
                                 KS_BIT(NON_SPACING_MARK) | KS_BIT(ENCLOSING_MARK) |
                                 KS_BIT(COMBINING_SPACING_MARK));
}

bool Unicode::isJavaIdentifierStart(unsigned short c) {
  return inTypes(getType(c), isLetterMask | KS_BIT(CURRENCY_SYMBOL) |
                                 KS_BIT(CONNECTOR_PUNCTUATION));
}

// Ignorable units are tested by value because their categories, such as CONTROL and FORMAT, are
// not in the mask.
bool Unicode::isJavaIdentifierPart(unsigned short c) {
  return inTypes(getType(c), isLetterMask | KS_BIT(CURRENCY_SYMBOL) |
                                 KS_BIT(CONNECTOR_PUNCTUATION) | KS_BIT(DECIMAL_DIGIT_NUMBER) |
                                 KS_BIT(LETTER_NUMBER) | KS_BIT(COMBINING_SPACING_MARK) |
                                 KS_BIT(NON_SPACING_MARK)) ||
         isIdentifierIgnorable(c);
}

// Stricter than the Java rule: '_' and '$' cannot start an identifier here, though '_' may follow
// within one.
bool Unicode::isUnicodeIdentifierStart(unsigned short c) { return isLetter(c); }

bool Unicode::isUnicodeIdentifierPart(unsigned short c) {
  return inTypes(getType(c), isLetterMask | KS_BIT(CONNECTOR_PUNCTUATION) |
                                 KS_BIT(DECIMAL_DIGIT_NUMBER) | KS_BIT(LETTER_NUMBER) |
                                 KS_BIT(COMBINING_SPACING_MARK) | KS_BIT(NON_SPACING_MARK)) ||
         isIdentifierIgnorable(c);
}
#undef KS_BIT

// The gap from 0x0009 to 0x000D keeps tab and the line-ending controls out, so they still separate
// identifiers.
bool Unicode::isIdentifierIgnorable(unsigned short c) {
  return c <= 0x0008 || (c >= 0x000E && c <= 0x001B) || (c >= 0x007F && c <= 0x009F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

signed char Unicode::characterDirection(unsigned short c) { return dirTables().get(c); }

// The category is asked first, so a mark or control gets zero width whatever range it lies in:
// U+0300 is 0 although its range says HALF_WIDTH.
unsigned short Unicode::getCellWidth(unsigned short c) {
  switch (getType(c)) {
    case UNASSIGNED:
    case NON_SPACING_MARK:
    case ENCLOSING_MARK:
    case LINE_SEPARATOR:
    case PARAGRAPH_SEPARATOR:
    case CONTROL:
    case FORMAT:
      return ZERO_WIDTH;
    default:
      break;
  }
  // A row applies from its first unit up to the start of the next row, so the rows must stay in
  // ascending order. For 0x2013 the scan passes the row at 0x2000, stops at 0x3000 and answers
  // NEUTRAL.
  static const struct {
    unsigned short from;
    unsigned short width;
  } kRanges[] = {
      {0x0000, HALF_WIDTH}, {0x1100, FULL_WIDTH}, {0x1160, ZERO_WIDTH}, {0x1E00, HALF_WIDTH},
      {0x2000, NEUTRAL},    {0x3000, FULL_WIDTH}, {0xD800, NEUTRAL},    {0xF900, FULL_WIDTH},
      {0xFB00, HALF_WIDTH}, {0xFE30, FULL_WIDTH}, {0xFE70, HALF_WIDTH}, {0xFF00, FULL_WIDTH},
      {0xFF60, HALF_WIDTH}, {0xFFE0, FULL_WIDTH}, {0xFFE8, HALF_WIDTH}, {0xFFF0, ZERO_WIDTH},
  };
  unsigned short width = HALF_WIDTH;
  for (const auto& r : kRanges) {
    if (c < r.from) break;
    width = r.width;
  }
  return width;
}

// The partner alone does not say which of the two is upper case, so the category decides. 'A' has
// the partner 'a' but is no lower-case letter and stays as it is, as does U+2160, which has a
// partner but is a letter number.
unsigned short Unicode::toUpperCase(unsigned short c) {
  unsigned short partner = static_cast<unsigned short>(ulTables().get(c));
  if (partner != 0xFFFF && isLowerCase(c)) return partner;
  return c;
}

unsigned short Unicode::toLowerCase(unsigned short c) {
  // These four title-case letters have their lower-case form listed here; other title-case letters
  // come back unchanged below.
  switch (c) {
    case 0x01C5: return 0x01C6;
    case 0x01C8: return 0x01C9;
    case 0x01CB: return 0x01CC;
    case 0x01F2: return 0x01F3;
    default: break;
  }
  if (isTitleCase(c)) return c;
  unsigned short partner = static_cast<unsigned short>(ulTables().get(c));
  if (partner != 0xFFFF && isUpperCase(c)) return partner;
  return c;
}

// Each of the four groups holds upper, title and lower case in a row, so all three map to the
// middle unit: 0x01C4, 0x01C5 and 0x01C6 give 0x01C5. Elsewhere title case equals upper case.
unsigned short Unicode::toTitleCase(unsigned short c) {
  if (c >= 0x01C4 && c <= 0x01C6) return 0x01C5;
  if (c >= 0x01C7 && c <= 0x01C9) return 0x01C8;
  if (c >= 0x01CA && c <= 0x01CC) return 0x01CB;
  if (c >= 0x01F1 && c <= 0x01F3) return 0x01F2;
  return toUpperCase(c);
}

// Converts in place, one unit for one unit, so the length cannot change. A null array or a count
// of zero or less does nothing.
void Unicode::toUpperCase(unsigned short* s, int n) {
  for (int i = 0; s != nullptr && i < n; ++i) s[i] = toUpperCase(s[i]);
}

void Unicode::toLowerCase(unsigned short* s, int n) {
  for (int i = 0; s != nullptr && i < n; ++i) s[i] = toLowerCase(s[i]);
}

int Unicode::compare(const unsigned short* a, int aLength, const unsigned short* b, int bLength) {
  int n = aLength < bLength ? aLength : bLength;
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  // The common part is equal here, so the length decides: "ab" against "abc" gives -1.
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

int Unicode::compareIgnoreCase(const unsigned short* a, int aLength, const unsigned short* b,
                               int bLength) {
  int n = aLength < bLength ? aLength : bLength;
  for (int i = 0; i < n; ++i) {
    // Folding to upper case also joins units that share one capital: 0x03C2 becomes 0x03A3 and so
    // equals it. The order of unequal strings is that of the folded units.
    unsigned short x = toUpperCase(a[i]);
    unsigned short y = toUpperCase(b[i]);
    if (x != y) return x > y ? 1 : -1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

// File names are compared with case, in plain code-unit order.
int Unicode::fileNameCompare(const unsigned short* a, int aLength, const unsigned short* b,
                             int bLength) {
  return compare(a, aLength, b, bLength);
}

int Unicode::indexOf(const unsigned short* s, int length, const unsigned short* pattern,
                     int patternLength, int start) {
  if (start < 0) start = 0;
  // A start at or past the end fails even for an empty pattern; before the end, an empty pattern
  // matches at start itself.
  if (start >= length || patternLength < 0) return -1;
  for (int p = start; p + patternLength <= length; ++p) {
    if (std::memcmp(s + p, pattern, sizeof(unsigned short) * patternLength) == 0) return p;
  }
  return -1;
}

int Unicode::lastIndexOf(const unsigned short* s, int length, const unsigned short* pattern,
                         int patternLength, int start) {
  if (length <= 0 || patternLength < 0) return -1;
  // The start is limited twice, to the last unit and to the last place where the pattern still
  // fits. For "bc" in "abc" from 100 that gives 2 and then 1, where it matches. A longer pattern
  // or a negative start makes p negative, so the loop is skipped.
  int p = start < length - 1 ? start : length - 1;
  if (p > length - patternLength) p = length - patternLength;
  for (; p >= 0; --p) {
    if (std::memcmp(s + p, pattern, sizeof(unsigned short) * patternLength) == 0) return p;
  }
  return -1;
}

int Unicode::length(const unsigned short* s) {
  int n = 0;
  if (s != nullptr) {
    while (s[n] != 0) ++n;
  }
  return n;
}

unsigned short* Unicode::copy(const unsigned short* s) {
  int n = length(s);
  // A failed allocation gives null instead of an exception, so callers have to check the result.
  unsigned short* result = new (std::nothrow) unsigned short[n + 1];
  if (result == nullptr) return nullptr;
  if (n > 0) std::memcpy(result, s, sizeof(unsigned short) * n);
  result[n] = 0;
  return result;
}

void Unicode::release(unsigned short* s) { delete[] s; }

// The count alone ends the search: a zero unit does not stop it and can itself be looked for. The
// result points into s.
const unsigned short* Unicode::strchr(const unsigned short* s, unsigned length, unsigned short c) {
  for (unsigned i = 0; s != nullptr && i < length; ++i) {
    if (s[i] == c) return s + i;
  }
  return nullptr;
}

const unsigned short* Unicode::strrchr(const unsigned short* s, unsigned length, unsigned short c) {
  // Counts from length down to 1 and reads at i - 1, since an unsigned index could not fall below
  // zero to end the loop.
  for (unsigned i = length; s != nullptr && i > 0; --i) {
    if (s[i - 1] == c) return s + i - 1;
  }
  return nullptr;
}

unsigned short* Unicode::appendString(const unsigned short* a, unsigned aLength,
                                      const unsigned short* b, unsigned bLength) {
  if (a == nullptr) return nullptr;
  // A null b is treated as empty whatever its count says: two units plus a null b with count 5
  // give a string of length 2.
  if (b == nullptr) bLength = 0;
  unsigned short* result = new (std::nothrow) unsigned short[aLength + bLength + 1];
  if (result == nullptr) return nullptr;
  std::memcpy(result, a, sizeof(unsigned short) * aLength);
  if (bLength > 0) std::memcpy(result + aLength, b, sizeof(unsigned short) * bLength);
  result[aLength + bLength] = 0;
  return result;
}

bool Unicode::regularExpressionSearch(const unsigned short* s, unsigned length,
                                      const unsigned short* pattern, unsigned patternLength) {
  return RegExp::search(s, length, pattern, patternLength);
}

bool Unicode::regularExpressionSearch(const unsigned short* s, unsigned length,
                                      const char* pattern) {
  if (pattern == nullptr) return false;
  // ISO 8859-1 bytes are the code units of the same value.
  size_t n = std::strlen(pattern);
  // One extra unit holds the terminating zero that the search expects at or before the count.
  std::vector<unsigned short> units(n + 1);
  // Going through unsigned char keeps bytes above 0x7F intact: 0xE9 becomes 0x00E9, where a signed
  // char would widen to 0xFFE9.
  for (size_t i = 0; i < n; ++i) units[i] = static_cast<unsigned char>(pattern[i]);
  units[n] = 0;
  return RegExp::search(s, length, units.data(), static_cast<unsigned>(n));
}
