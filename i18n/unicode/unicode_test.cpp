/*
 * Checks the Unicode class in two ways. One test loads a generated reference file into per-unit
 * arrays and compares category, direction, case mapping and the digit test for all 65536 code
 * units. The others pin hand-picked units and strings, where a failure shows directly which rule
 * was broken: overlapping predicates, one-way case pairs, width ranges, and the edge cases of the
 * search and copy functions.
 */
#include "i18n/unicode/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Expected values indexed by code unit, filled from the reference file. The starting values mark
// units that no line of the file covers.
struct Reference {
  std::vector<int> category = std::vector<int>(0x10000, -1);
  std::vector<int> direction = std::vector<int>(0x10000, -1);
  // Here the starting value is itself an answer: 0xFFFF means that the unit has no case partner,
  // so only units with one need a line.
  std::vector<int> partner = std::vector<int>(0x10000, 0xFFFF);
};

Reference loadReference() {
  Reference r;
  std::ifstream in(std::string(KS_TESTDATA_DIR) + "/unicode_reference.txt");
  // ASSERT macros need a function returning void, so this one only records the failure and goes
  // on. With no file the categories stay -1 and the ASSERT_GE in the test stops at the first unit.
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string property, first, last, value;
    // A line holds a property, an inclusive range in hex and a value. For example, "category 0041
    // 005A 1" would set 26 entries to 1. Category and direction values are decimal, case partners
    // hex.
    fields >> property >> first >> last >> value;
    int lo = std::stoi(first, nullptr, 16);
    int hi = std::stoi(last, nullptr, 16);
    // The counter is an int because an unsigned short would wrap from 0xFFFF to 0 and a range
    // ending there would never finish.
    for (int c = lo; c <= hi; ++c) {
      if (property == "category") r.category[c] = std::stoi(value);
      if (property == "direction") r.direction[c] = std::stoi(value);
      if (property == "case") r.partner[c] = std::stoi(value, nullptr, 16);
    }
  }
  return r;
}

TEST(Unicode, EveryCodeUnitAgreesWithTheGeneratedReference) {
  const Reference r = loadReference();
  int mismatches = 0;
  // Stops after ten mismatches, so a wrong table does not flood the output with thousands of
  // failures.
  for (int i = 0; i < 0x10000 && mismatches < 10; ++i) {
    auto c = static_cast<unsigned short>(i);
    ASSERT_GE(r.category[i], 0) << std::hex << i;
    int type = Unicode::getType(c);
    // Works out the expected mapping from the reference alone: the partner counts only if the
    // category is lower case (2) for upper, or upper case (1) for lower; otherwise the unit maps
    // to itself.
    int upper = (r.partner[i] != 0xFFFF && r.category[i] == 2) ? r.partner[i] : i;
    int lower = (r.partner[i] != 0xFFFF && r.category[i] == 1) ? r.partner[i] : i;
    // Title-case letters (3) are left out of the lower-case check, because toLowerCase maps four
    // of them by its own list: 0x01C5 gives 0x01C6, while the rule above would expect 0x01C5.
    // CaseMapping covers that one.
    bool ok = type == r.category[i] && Unicode::characterDirection(c) == r.direction[i] &&
              Unicode::toUpperCase(c) == upper &&
              (r.category[i] == 3 || Unicode::toLowerCase(c) == lower) &&
              Unicode::isDigit(c) == (r.category[i] == 9);
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << i << " type " << type << " want " << r.category[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Unicode, CategoryTellingRows) {
  const struct {
    unsigned short c;
    int type;
  } rows[] = {
      {0x0000, 15}, {0x0009, 15}, {0x000A, 15}, {0x0020, 12}, {0x00A0, 12}, {'!', 23},
      {'$', 25},    {'(', 20},    {')', 21},    {'+', 24},    {'-', 19},    {0x00AD, 19},
      {'0', 9},     {'A', 1},     {'^', 26},    {'_', 22},    {'a', 2},     {0x00A9, 27},
      {0x00B2, 11}, {0x01C5, 3},  {0x02B0, 4},  {0x0300, 6},  {0x0378, 0},  {0x05D0, 5},
      {0x0903, 8},  {0x2028, 13}, {0x2029, 14}, {0x20DD, 7},  {0x2160, 10}, {0xD800, 18},
      {0xE000, 17}, {0xFEFF, 16}, {0xFFFF, 0},  {0x20AC, 0},  {0xAC00, 5},  {0xD7A3, 5},
      {0x0F40, 5},
  };
  // The streamed code unit names the failing row, since the loop reports the same source position
  // for all of them.
  for (const auto& row : rows) EXPECT_EQ(Unicode::getType(row.c), row.type) << std::hex << row.c;
}

TEST(Unicode, DirectionTellingRows) {
  const struct {
    unsigned short c;
    int dir;
  } rows[] = {
      {'A', 0}, {0x05D0, 1}, {'0', 2},    {'.', 3},    {'/', 3},    {'#', 4},  {'$', 4},
      {'%', 4}, {'+', 4},    {'-', 4},    {0x0660, 5}, {',', 6},    {':', 6},  {0x2028, 7},
      {0x2029, 7}, {0x0009, 8}, {' ', 9}, {0x00A0, 9}, {0x0000, 10}, {0x000A, 10},
  };
  // Neighbouring controls differ here: tab is a segment separator (8), while line feed and U+0000
  // are other neutrals (10).
  for (const auto& row : rows) {
    EXPECT_EQ(Unicode::characterDirection(row.c), row.dir) << std::hex << row.c;
  }
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(Unicode::toLowerCase(0x01C5), 0x01C6);
  // A title-case letter is not in the lower-case category, so toUpperCase leaves it alone.
  EXPECT_EQ(Unicode::toUpperCase(0x01C5), 0x01C5);
  EXPECT_EQ(Unicode::toTitleCase(0x01C6), 0x01C5);
  EXPECT_EQ(Unicode::toTitleCase(0x01C7), 0x01C8);
  EXPECT_EQ(Unicode::toTitleCase('a'), 'A');
  EXPECT_EQ(Unicode::toLowerCase('A'), 'a');
  EXPECT_EQ(Unicode::toUpperCase(0x00DF), 0x00DF);
  EXPECT_EQ(Unicode::toUpperCase(0x00FF), 0x0178);
  EXPECT_EQ(Unicode::toLowerCase(0x0178), 0x00FF);
  // Some mappings go one way only: U+0130 lowers to 'i', but 'i' is not raised back to it. The
  // same holds for U+0131 and 'I'.
  EXPECT_EQ(Unicode::toLowerCase(0x0130), 'i');
  EXPECT_EQ(Unicode::toUpperCase(0x0131), 'I');
  EXPECT_EQ(Unicode::toUpperCase(0x03C2), 0x03A3);
  EXPECT_EQ(Unicode::toLowerCase(0x01C4), 0x01C6);  // lower, not title, for upper-case letters
  // U+2160 and U+24B6 have partners, but are no letters of a case category.
  EXPECT_EQ(Unicode::toLowerCase(0x2160), 0x2160);
  EXPECT_EQ(Unicode::toLowerCase(0x24B6), 0x24B6);
  unsigned short s[] = {'a', 'B', 0x00E9, '1'};
  Unicode::toUpperCase(s, 4);
  EXPECT_EQ(s[0], 'A');
  EXPECT_EQ(s[2], 0x00C9);
  // Runs on the result of the first pass, so s[1] stays 'B' in the upper-case pass and becomes 'b'
  // only here.
  Unicode::toLowerCase(s, 4);
  EXPECT_EQ(s[1], 'b');
}

TEST(Unicode, DerivedProperties) {
  EXPECT_FALSE(Unicode::isDefined(0x20AC));
  // U+2028 is control and printable at once, because both predicates include the line separator
  // category.
  EXPECT_TRUE(Unicode::isControl(0x2028));
  EXPECT_TRUE(Unicode::isPrintable(0x2028));
  EXPECT_FALSE(Unicode::isPrintable(0xE000));
  EXPECT_TRUE(Unicode::isJavaIdentifierStart('$'));
  EXPECT_TRUE(Unicode::isJavaIdentifierStart('_'));
  EXPECT_FALSE(Unicode::isUnicodeIdentifierStart('_'));
  // U+200C is a format character, accepted only through the ignorable ranges and not through the
  // category mask.
  EXPECT_TRUE(Unicode::isJavaIdentifierPart(0x200C));
  EXPECT_TRUE(Unicode::isUnicodeIdentifierPart(0x200C));
  EXPECT_FALSE(Unicode::isJavaIdentifierPart('-'));
  EXPECT_TRUE(Unicode::isSpaceChar(0x2029));
  EXPECT_TRUE(Unicode::isBaseForm(0x0300));
  EXPECT_FALSE(Unicode::isBaseForm('!'));
  EXPECT_TRUE(Unicode::isLetter(0x4E00));
  EXPECT_TRUE(Unicode::isIdentifierIgnorable(0xFEFF));
  // Tab falls in the gap between the ranges ending at 0x0008 and starting at 0x000E.
  EXPECT_FALSE(Unicode::isIdentifierIgnorable(0x0009));
}

TEST(Unicode, CellWidth) {
  EXPECT_EQ(Unicode::getCellWidth(0x0041), 1);
  EXPECT_EQ(Unicode::getCellWidth(0x4E00), 2);
  // The category decides before the ranges do: the mark gets 0 although its range is half width.
  EXPECT_EQ(Unicode::getCellWidth(0x0300), 0);
  EXPECT_EQ(Unicode::getCellWidth(0x2013), 3);
  // U+FF61 lies just past 0xFF60, where the full-width forms give way to half-width ones.
  EXPECT_EQ(Unicode::getCellWidth(0xFF61), 1);
  EXPECT_EQ(Unicode::getCellWidth(0x1100), 2);
  EXPECT_EQ(Unicode::getCellWidth(0xAC00), 2);
  EXPECT_EQ(Unicode::getCellWidth(0x0009), 0);  // a control has no cell
}

TEST(Unicode, StringFunctions) {
  const unsigned short ab[] = {'a', 'b', 0};
  const unsigned short abc[] = {'a', 'b', 'c', 0};
  const unsigned short bc[] = {'b', 'c', 0};
  EXPECT_EQ(Unicode::compare(ab, 2, abc, 3), -1);
  EXPECT_EQ(Unicode::compare(abc, 3, ab, 2), 1);
  EXPECT_EQ(Unicode::compare(abc, 3, abc, 3), 0);
  const unsigned short hi[] = {0x8000, 0};
  EXPECT_EQ(Unicode::compare(hi, 1, ab, 2), 1);  // unsigned order
  const unsigned short upper[] = {'A', 'B', 'C', 0};
  EXPECT_EQ(Unicode::compareIgnoreCase(abc, 3, upper, 3), 0);
  EXPECT_NE(Unicode::fileNameCompare(abc, 3, upper, 3), 0);
  EXPECT_EQ(Unicode::indexOf(abc, 3, bc, 2, 0), 1);
  // The start equals the length, so nothing is left to search.
  EXPECT_EQ(Unicode::indexOf(abc, 3, bc, 2, 3), -1);
  // "ab" occurs only at 0, which lies before the start of 1.
  EXPECT_EQ(Unicode::indexOf(abc, 3, ab, 2, 1), -1);
  // The start of 100 is cut to 1, the last place where two units fit in three.
  EXPECT_EQ(Unicode::lastIndexOf(abc, 3, bc, 2, 100), 1);
  EXPECT_EQ(Unicode::lastIndexOf(abc, 3, bc, 2, 0), -1);
  EXPECT_EQ(Unicode::lastIndexOf(abc, 0, bc, 2, 0), -1);
  EXPECT_EQ(Unicode::length(abc), 3);
  EXPECT_EQ(Unicode::length(nullptr), 0);

  // Copying null still allocates an array, holding just the terminator, so it has to be released
  // as well.
  unsigned short* empty = Unicode::copy(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  Unicode::release(empty);
  unsigned short* c = Unicode::copy(abc);
  EXPECT_EQ(Unicode::compare(c, Unicode::length(c), abc, 3), 0);
  Unicode::release(c);

  EXPECT_EQ(Unicode::appendString(nullptr, 0, ab, 2), nullptr);
  unsigned short* joined = Unicode::appendString(ab, 2, bc, 2);
  const unsigned short abbc[] = {'a', 'b', 'b', 'c', 0};
  EXPECT_EQ(Unicode::compare(joined, Unicode::length(joined), abbc, 4), 0);
  Unicode::release(joined);
  // The count of 5 must be ignored for a null second array; reading by it would go through a null
  // pointer.
  unsigned short* alone = Unicode::appendString(ab, 2, nullptr, 5);
  EXPECT_EQ(Unicode::length(alone), 2);
  Unicode::release(alone);

  EXPECT_EQ(Unicode::strchr(abbc, 4, 'b'), abbc + 1);
  EXPECT_EQ(Unicode::strrchr(abbc, 4, 'b'), abbc + 2);
  EXPECT_EQ(Unicode::strchr(abbc, 0, 'a'), nullptr);
  EXPECT_EQ(Unicode::strrchr(abbc, 4, 'z'), nullptr);

  // The expression has to cover the whole string: "a*" reaches the end of "abc", while "*b" leaves
  // the final c over.
  EXPECT_TRUE(Unicode::regularExpressionSearch(abc, 3, "a*"));
  EXPECT_FALSE(Unicode::regularExpressionSearch(abc, 3, "*b"));
  const unsigned short eacute[] = {0x00E9, 0};
  // The single byte 0xE9 must match the unit 0x00E9, which fails if the byte is widened with its
  // sign.
  EXPECT_TRUE(Unicode::regularExpressionSearch(eacute, 1, "\xE9"));
}

}  // namespace
