// Character properties of UCS-2 code units (the Unicode 2.0 repertoire):
// general category and what derives from it, simple case mapping,
// bidirectional class, display cell width, and string functions over counted
// arrays of units. All functions are static and thread-safe; the property
// tables are built from compiled-in compact arrays on first use.
#ifndef KS_I18N_UNICODE_UNICODE_H
#define KS_I18N_UNICODE_UNICODE_H

#include "i18n/unicode/cmpctarray.h"

class Unicode {
 public:
  static constexpr unsigned short MIN_VALUE = 0x0000;
  static constexpr unsigned short MAX_VALUE = 0xFFFF;

  // General categories, as getType() numbers them.
  enum EUnicodeGeneralTypes {
    UNASSIGNED = 0,
    UPPERCASE_LETTER = 1,
    LOWERCASE_LETTER = 2,
    TITLECASE_LETTER = 3,
    MODIFIER_LETTER = 4,
    OTHER_LETTER = 5,
    NON_SPACING_MARK = 6,
    ENCLOSING_MARK = 7,
    COMBINING_SPACING_MARK = 8,
    DECIMAL_DIGIT_NUMBER = 9,
    LETTER_NUMBER = 10,
    OTHER_NUMBER = 11,
    SPACE_SEPARATOR = 12,
    LINE_SEPARATOR = 13,
    PARAGRAPH_SEPARATOR = 14,
    CONTROL = 15,
    FORMAT = 16,
    PRIVATE_USE = 17,
    SURROGATE = 18,
    DASH_PUNCTUATION = 19,
    START_PUNCTUATION = 20,
    END_PUNCTUATION = 21,
    CONNECTOR_PUNCTUATION = 22,
    OTHER_PUNCTUATION = 23,
    MATH_SYMBOL = 24,
    CURRENCY_SYMBOL = 25,
    MODIFIER_SYMBOL = 26,
    OTHER_SYMBOL = 27,
    GENERAL_TYPES_COUNT = 28
  };

  // Bidirectional classes, as characterDirection() numbers them.
  enum EDirectionProperty {
    LEFT_TO_RIGHT = 0,
    RIGHT_TO_LEFT = 1,
    EUROPEAN_NUMBER = 2,
    EUROPEAN_NUMBER_SEPARATOR = 3,
    EUROPEAN_NUMBER_TERMINATOR = 4,
    ARABIC_NUMBER = 5,
    COMMON_NUMBER_SEPARATOR = 6,
    BLOCK_SEPARATOR = 7,
    SEGMENT_SEPARATOR = 8,
    WHITE_SPACE_NEUTRAL = 9,
    OTHER_NEUTRAL = 10
  };

  // Display widths answered by getCellWidth().
  enum ECellWidths { ZERO_WIDTH = 0, HALF_WIDTH = 1, FULL_WIDTH = 2, NEUTRAL = 3 };

  Unicode() {}
  Unicode(const Unicode&) {}
  Unicode& operator=(const Unicode&) { return *this; }
  ~Unicode() {}

  static signed char getType(unsigned short c);
  static bool isLowerCase(unsigned short c);
  static bool isUpperCase(unsigned short c);
  static bool isTitleCase(unsigned short c);
  static bool isDigit(unsigned short c);
  static bool isDefined(unsigned short c);
  static bool isLetter(unsigned short c);
  static bool isSpaceChar(unsigned short c);
  static bool isControl(unsigned short c);
  static bool isPrintable(unsigned short c);
  static bool isBaseForm(unsigned short c);
  static bool isJavaIdentifierStart(unsigned short c);
  static bool isJavaIdentifierPart(unsigned short c);
  static bool isUnicodeIdentifierStart(unsigned short c);
  static bool isUnicodeIdentifierPart(unsigned short c);
  static bool isIdentifierIgnorable(unsigned short c);
  static signed char characterDirection(unsigned short c);
  static unsigned short getCellWidth(unsigned short c);

  static unsigned short toUpperCase(unsigned short c);
  static unsigned short toLowerCase(unsigned short c);
  static unsigned short toTitleCase(unsigned short c);
  static void toUpperCase(unsigned short* s, int n);
  static void toLowerCase(unsigned short* s, int n);

  // Code-unit order: -1, 0 or 1; a proper prefix compares less.
  static int compare(const unsigned short* a, int aLength, const unsigned short* b, int bLength);
  static int compareIgnoreCase(const unsigned short* a, int aLength, const unsigned short* b,
                               int bLength);
  static int fileNameCompare(const unsigned short* a, int aLength, const unsigned short* b,
                             int bLength);
  // First position >= start where the whole pattern lies within s, or -1.
  static int indexOf(const unsigned short* s, int length, const unsigned short* pattern,
                     int patternLength, int start);
  // From min(start, length - 1) backwards, the first position where the
  // whole pattern lies within s, or -1.
  static int lastIndexOf(const unsigned short* s, int length, const unsigned short* pattern,
                         int patternLength, int start);
  static int length(const unsigned short* s);
  // A new NUL-terminated copy (just the NUL for null); free with release().
  static unsigned short* copy(const unsigned short* s);
  static void release(unsigned short* s);
  static const unsigned short* strchr(const unsigned short* s, unsigned length, unsigned short c);
  static const unsigned short* strrchr(const unsigned short* s, unsigned length, unsigned short c);
  // A new NUL-terminated array a + b (null when a is null); free with release().
  static unsigned short* appendString(const unsigned short* a, unsigned aLength,
                                      const unsigned short* b, unsigned bLength);
  // Shell-expression search (see RegExp). Both arrays hold a U+0000 at or
  // before their count.
  static bool regularExpressionSearch(const unsigned short* s, unsigned length,
                                      const unsigned short* pattern, unsigned patternLength);
  // The pattern bytes are ISO 8859-1; s must be NUL-terminated.
  static bool regularExpressionSearch(const unsigned short* s, unsigned length,
                                      const char* pattern);

  // Build the property tables if they do not exist yet (once per process,
  // thread-safe); every property function does this itself.
  static void createTables();
  static void createUlTables();
  static void createDirTables();

  // The compiled-in compacted tables (generated).
  static const unsigned short indicies[512];
  static const signed char values[];
  static const int offsetCount;
  static const unsigned short caseIndex[512];
  static const short caseValues[];
  static const int caseCount;
  static const unsigned short fCharDirIndices[512];
  static const signed char fCharDirValues[];
  static const int fCharDirCount;

  static constexpr int isLetterMask = (1 << UPPERCASE_LETTER) | (1 << LOWERCASE_LETTER) |
                                  (1 << TITLECASE_LETTER) | (1 << MODIFIER_LETTER) |
                                  (1 << OTHER_LETTER);

 private:
  static const CompactByteArray& tables();
  static const CompactShortArray& ulTables();
  static const CompactByteArray& dirTables();
};

#endif
