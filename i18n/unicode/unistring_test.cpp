/*
 * Exercises UnicodeString without the charset converters: storage growth and buffer ownership, the
 * bogus state, comparison, hashing, searching, editing, locale-dependent case, binary streaming
 * and the static copy helpers. Each test builds its own strings, so the tests share no state and
 * can run in any order. Inside a test the order matters, because many steps edit the string the
 * previous step left behind. Text that fits in bytes is checked through narrow(); other text is
 * built with units() and checked with compare() or unit by unit.
 */
#include "i18n/unicode/unistring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "i18n/unicode/locid.h"
#include "i18n/unicode/test_files.h"

namespace {

using ks_unicode_test::narrow;

// Passes the count explicitly, so a zero unit is kept as text: units({0}) has length 1, where the
// NUL-terminated constructor would stop at once.
UnicodeString units(std::initializer_list<unsigned short> list) {
  return UnicodeString(list.begin(), static_cast<int>(list.size()));
}

TEST(UnicodeString, ConstructionAndStorage) {
  UnicodeString empty;
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.capacity(), 0);
  EXPECT_EQ(empty.hashCode(), UnicodeString::kEmptyHashCode);

  UnicodeString fromEmptyRun("");
  EXPECT_EQ(fromEmptyRun.length(), 0);
  EXPECT_EQ(fromEmptyRun.capacity(), 64);  // every run constructor allocates

  // The byte 0xE9 must widen to 0x00E9; sign extension of a signed char would give 0xFFE9.
  UnicodeString latin("caf\xE9");
  EXPECT_EQ(latin.length(), 4);
  EXPECT_EQ(latin[3], 0x00E9);
  // The casts pick the overload, since a bare nullptr fits both pointer constructors equally well.
  EXPECT_EQ(UnicodeString(static_cast<const char*>(nullptr)).length(), 0);
  EXPECT_EQ(UnicodeString(static_cast<const unsigned short*>(nullptr)).length(), 0);

  // Growth happens when the length reaches the capacity.
  UnicodeString s("x");
  // An allocation for n units reserves 3 * n / 2 + 64 in integer arithmetic, so one unit gives 1 +
  // 64 = 65.
  EXPECT_EQ(s.capacity(), 3 * 1 / 2 + 64);
  // 64 is still below the capacity of 65, so the buffer stays; resizing to 65 reaches it and grows
  // to 97 + 64 = 161.
  s.resize(64);
  EXPECT_EQ(s.capacity(), 65);
  s.resize(65);
  EXPECT_EQ(s.capacity(), 3 * 65 / 2 + 64);
}

// The borrowed buffer is full (4 of 4), so the append has to move the text into storage the string
// owns. The later write of 'z' then lands in the new buffer and leaves the caller's array as it
// was.
TEST(UnicodeString, CallerBufferIsNeverWrittenAfterGrowth) {
  unsigned short buffer[4] = {'a', 'b', 'c', 'd'};
  UnicodeString s(buffer, 4, 4);
  EXPECT_EQ(s.hashCode(), UnicodeString(units({'a', 'b', 'c', 'd'})).hashCode());
  s += UnicodeString("e");
  EXPECT_EQ(narrow(s), "abcde");
  s[0] = 'z';
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[3], 'd');
  // Ownership passes to the caller here, hence the delete[] below. The string must also forget its
  // cached hash and report the value for empty text.
  unsigned short* owned = s.orphanStorage();
  EXPECT_EQ(owned[0], 'z');
  delete[] owned;
  EXPECT_EQ(s.length(), 0);
  EXPECT_EQ(s.hashCode(), 1);
}

TEST(UnicodeString, NulTerminatedView) {
  unsigned short buffer[3] = {'a', 'b', 'c'};
  // Length equals capacity, so there is no room for the terminator in the caller's array. The view
  // has to come from a larger buffer, which makes view[3] readable, while length() stays 3.
  UnicodeString full(buffer, 3, 3);
  const unsigned short* view = full;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[3], 0);
  EXPECT_EQ(full.length(), 3);
  EXPECT_EQ(buffer[2], 'c');
  UnicodeString bogus("x");
  bogus.setToBogus();
  EXPECT_EQ(static_cast<const unsigned short*>(bogus), nullptr);
  // A string that has never had a buffer still yields a readable terminator; null is kept for
  // bogus strings, so callers can tell the two apart.
  UnicodeString never;
  const unsigned short* emptyView = never;
  ASSERT_NE(emptyView, nullptr);
  EXPECT_EQ(emptyView[0], 0);
}

TEST(UnicodeString, BogusStrings) {
  UnicodeString bogus("abc");
  bogus.setToBogus();
  EXPECT_TRUE(bogus.isBogus());
  EXPECT_EQ(bogus.length(), 0);
  UnicodeString copy(bogus);
  EXPECT_TRUE(copy.isBogus());
  UnicodeString assigned("x");
  assigned = bogus;
  EXPECT_TRUE(assigned.isBogus());
  // Assigning good text clears the mark, so a bogus string can be reused.
  assigned = UnicodeString("ok");
  EXPECT_FALSE(assigned.isBogus());
  EXPECT_EQ(narrow(assigned), "ok");
  UnicodeString text("abc");
  EXPECT_EQ(text.indexOf(bogus), -1);
  EXPECT_FALSE(text.startsWith(bogus));
  EXPECT_FALSE(bogus.endsWith(UnicodeString("")));
}

TEST(UnicodeString, Compare) {
  EXPECT_EQ(UnicodeString("a").compare("b"), -1);
  EXPECT_EQ(UnicodeString("ab").compare("a"), 1);
  EXPECT_EQ(UnicodeString("a").compare("ab"), -1);
  EXPECT_EQ(UnicodeString("ab").compare("ab"), 0);
  EXPECT_EQ(UnicodeString("\xE9").compare("e"), 1);  // bytes are unsigned
  EXPECT_EQ(UnicodeString("abc").compareIgnoreCase("ABC"), 0);
  EXPECT_EQ(UnicodeString("ab").compareIgnoreCase("ABC"), -1);
  EXPECT_EQ(UnicodeString("abcd").compareIgnoreCase("ABC"), 1);
  EXPECT_EQ(UnicodeString("abc").compareIgnoreCase(UnicodeString("AbC")), 0);
  // Units compare as unsigned values: 0x8000 taken as a signed 16-bit number would be negative and
  // sort before 'a'.
  EXPECT_EQ(units({0x8000}).compare(UnicodeString("a")), 1);
  UnicodeString s("hello world");
  // Ranges are limited to the text that exists: 100 units from index 1 of "xworld" become the 5
  // units of "world".
  EXPECT_EQ(s.compare(6, 5, UnicodeString("xworld"), 1, 100), 0);
  EXPECT_EQ(s.compareBetween(0, 5, UnicodeString("help"), 0, 4), -1);
  EXPECT_EQ(s.compareBetween(0, 99, UnicodeString("hello world!"), 0, 11), 0);
  // A negative start is moved to 0 and the length is kept at 2, so "he" is compared, not an empty
  // range.
  EXPECT_EQ(s.compare(-5, 2, UnicodeString("he"), 0, 2), 0);
}

// Zero is reserved as kInvalidHashCode, the mark for a hash not yet computed, which is why a real
// result of 0 has to be reported as another value.
TEST(UnicodeString, HashCode) {
  EXPECT_EQ(UnicodeString().hashCode(), 1);
  EXPECT_EQ(UnicodeString("").hashCode(), 1);
  // 'a' * 37 + 'b'
  EXPECT_EQ(UnicodeString("ab").hashCode(), 97 * 37 + 98);
  // A string whose computed hash is 0 reports 1.
  EXPECT_EQ(units({0}).hashCode(), 1);
  UnicodeString s("ab");
  s += UnicodeString("c");
  EXPECT_EQ(s.hashCode(), (97 * 37 + 98) * 37 + 99);
  // Long strings sample every length/64-th unit.
  std::string longText(200, 'x');
  UnicodeString longString(longText.c_str());
  unsigned h = 0;
  // For 200 units the step is 200 / 64 = 3, so units 0, 3, ... 198 are taken, 67 in all. The sum
  // is unsigned because it overflows, and unsigned wraparound is well defined.
  for (int i = 0; i < 200; i += 200 / 64) h = h * 37 + 'x';
  EXPECT_EQ(longString.hashCode(), static_cast<int>(h));
}

TEST(UnicodeString, Searching) {
  UnicodeString s("abcabc");
  EXPECT_EQ(s.indexOf('c'), 2);
  EXPECT_EQ(s.indexOf('c', 3), 5);
  // The window holds units 3 and 4, "ab", so the 'c' at 5 lies just outside it.
  EXPECT_EQ(s.indexOf('c', 3, 2), -1);
  EXPECT_EQ(s.indexOf('c', -4), 2);
  EXPECT_EQ(s.lastIndexOf('a'), 3);
  // For backward searches start is an exclusive upper end: the 'a' at 3 is not considered, and the
  // one at 0 is found. With a count of 2 the window is units 1 and 2, "bc", which has no 'a'.
  EXPECT_EQ(s.lastIndexOf('a', 3), 0);
  EXPECT_EQ(s.lastIndexOf('a', 3, 2), -1);
  EXPECT_EQ(s.indexOf(UnicodeString("bc")), 1);
  EXPECT_EQ(s.indexOf(UnicodeString("bc"), 2), 4);
  // A match must lie wholly inside the window; units 2 and 3 are "ca".
  EXPECT_EQ(s.indexOf(UnicodeString("bc"), 2, 2), -1);
  EXPECT_EQ(s.lastIndexOf(UnicodeString("bc")), 4);
  EXPECT_EQ(s.lastIndexOf(UnicodeString("bc"), 4), 1);
  // An occurrence that begins inside a failed partial match is found.
  EXPECT_EQ(UnicodeString("aaab").indexOf(UnicodeString("aab")), 1);
  EXPECT_EQ(UnicodeString("abaa").lastIndexOf(UnicodeString("baa")), 1);
  EXPECT_TRUE(s.startsWith(UnicodeString("abc")));
  EXPECT_TRUE(s.endsWith(UnicodeString("cabc")));
  EXPECT_FALSE(s.endsWith(UnicodeString("abcabcx")));
}

TEST(UnicodeString, EditingOperations) {
  UnicodeString s("hello");
  s.insert(0, UnicodeString(">> "));
  EXPECT_EQ(narrow(s), ">> hello");
  s.replace(3, 5, UnicodeString("world!"), 0, 5);
  EXPECT_EQ(narrow(s), ">> world");
  s.remove(0, 3);
  EXPECT_EQ(narrow(s), "world");
  s.removeBetween(1, 3);
  EXPECT_EQ(narrow(s), "wld");
  s.replace(1, 1, "OR");
  EXPECT_EQ(narrow(s), "wORd");
  // The range is cut to the 4 units of "wORd", and the source "OR" lies inside the very buffer
  // being rewritten, so it must survive the move.
  s.replace(0, 100, s, 1, 2);  // its own source
  EXPECT_EQ(narrow(s), "OR");
  s.replaceBetween(1, 2, UnicodeString("xyz"), 1, 3);
  EXPECT_EQ(narrow(s), "Oyz");
  s.reverse();
  EXPECT_EQ(narrow(s), "zyO");
  s.reverse(0, 2);
  EXPECT_EQ(narrow(s), "yzO");
  // The result tells whether the text was shortened; a target beyond the length changes nothing
  // and answers false.
  EXPECT_TRUE(s.truncate(1));
  EXPECT_FALSE(s.truncate(5));
  EXPECT_EQ(narrow(s), "y");

  // Shrinking keeps the tail: the tail is moved before the length changes.
  UnicodeString t("abcdefgh");
  t.replace(0, 2, UnicodeString("x"));
  EXPECT_EQ(narrow(t), "xcdefgh");

  UnicodeString target("old");
  UnicodeString("source text").extract(7, 100, target);
  EXPECT_EQ(narrow(target), "text");
  UnicodeString("source").extractBetween(1, 3, target);
  EXPECT_EQ(narrow(target), "ou");
  // The zero fill supplies the terminator that std::string needs below, as extract() writes just
  // the three bytes.
  char bytes[8] = {0};
  UnicodeString("ab\xE9").extract(0, 10, bytes);
  EXPECT_EQ(std::string(bytes), "ab\xE9");
}

TEST(UnicodeString, FindAndReplace) {
  UnicodeString s("aXa");
  // The search resumes after the inserted text. Looking again at "aa" would find 'a' in it and
  // never end.
  s.findAndReplace(UnicodeString("a"), UnicodeString("aa"));
  EXPECT_EQ(narrow(s), "aaXaa");
  UnicodeString window("a-a-a-a");
  // The window covers units 2 to 4, "a-a", so the first and last 'a' stay.
  window.findAndReplace(UnicodeString("a"), UnicodeString("b"), 2, 3);
  EXPECT_EQ(narrow(window), "a-b-b-a");
  UnicodeString shrink("xxyxx");
  shrink.findAndReplace(UnicodeString("xx"), UnicodeString(""));
  EXPECT_EQ(narrow(shrink), "y");
  // An empty text to look for changes nothing (and ends).
  UnicodeString same("abc");
  same.findAndReplace(UnicodeString(""), UnicodeString("z"));
  EXPECT_EQ(narrow(same), "abc");
}

TEST(UnicodeString, LocaleSensitiveCase) {
  // The sharp s becomes two units, so the text grows from 6 to 7. The English case below leaves
  // the same unit alone, which shows that the expansion depends on the locale.
  UnicodeString german = units({'s', 't', 'r', 'a', 0x00DF, 'e'});
  german.toUpper(Locale("de"));
  EXPECT_EQ(german.compare(units({'S', 'T', 'R', 'A', 'S', 'S', 'E'})), 0);

  UnicodeString turkish = units({'i', 0x0131});
  turkish.toUpper(Locale("tr"));
  EXPECT_EQ(turkish.compare(units({0x0130, 'I'})), 0);
  UnicodeString turkishLower = units({'I', 0x0130});
  turkishLower.toLower(Locale("tr"));
  EXPECT_EQ(turkishLower.compare(units({0x0131, 'i'})), 0);

  // A capital sigma that ends the word becomes U+03C2, while one with a letter after it becomes
  // U+03C3.
  UnicodeString finalSigma = units({0x0391, 0x03A3});
  finalSigma.toLower(Locale("el"));
  EXPECT_EQ(finalSigma[1], 0x03C2);
  UnicodeString medialSigma = units({0x03A3, 0x0391});
  medialSigma.toLower(Locale("el"));
  EXPECT_EQ(medialSigma[0], 0x03C3);

  UnicodeString english = units({'i', 'A', 0x01C5, 0x00DF});
  english.toUpper(Locale("en"));
  EXPECT_EQ(english.compare(units({'I', 'A', 0x01C5, 0x00DF})), 0);  // title case left alone
  english.toLower(Locale("en"));
  EXPECT_EQ(english.compare(units({'i', 'a', 0x01C6, 0x00DF})), 0);
}

TEST(UnicodeString, TrimAndPad) {
  UnicodeString spaces("   ");
  spaces.trim();
  EXPECT_EQ(spaces.length(), 0);
  UnicodeString result;
  UnicodeString("  a ").trim(result);
  EXPECT_EQ(narrow(result), "a");
  // Trimming covers more than U+0020: the no-break space and the ideographic space go too.
  UnicodeString nbsp = units({0x00A0, 'x', 0x3000});
  nbsp.trim();
  EXPECT_EQ(narrow(nbsp), "x");
  UnicodeString("clean").trim(result);
  EXPECT_EQ(narrow(result), "clean");

  UnicodeString n("42");
  EXPECT_TRUE(n.padLeading(5, '0'));
  EXPECT_EQ(narrow(n), "00042");
  UnicodeString longer("123456");
  EXPECT_FALSE(longer.padLeading(5, '0'));
  EXPECT_EQ(narrow(longer), "123456");
  UnicodeString tail("ab");
  EXPECT_TRUE(tail.padTrailing(4, '.'));
  EXPECT_EQ(narrow(tail), "ab..");
}

TEST(UnicodeString, StreamRoundTripAndShortReads) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  UnicodeString original = units({'a', 0x00E9, 0x4E00, 0xFFFF});
  original.streamOut(f);
  // C requires a repositioning call between writing and reading the same stream; this one also
  // returns to the length field.
  std::rewind(f);
  UnicodeString read;
  read.streamIn(f);
  EXPECT_FALSE(read.isBogus());
  EXPECT_EQ(read.compare(original), 0);
  UnicodeString afterEnd;
  afterEnd.streamIn(f);  // nothing left: bogus
  EXPECT_TRUE(afterEnd.isBogus());
  std::fclose(f);

  // Streams that hold no whole string read as bogus.
  const struct {
    const char* what;
    // Built with explicit lengths, because the zero bytes in the data would end a C string early.
    std::string bytes;
  } broken[] = {
      {"truncated", std::string("\0\0\0\3\0a", 6)},
      {"a lying length, which costs no large allocation", std::string("\x7F\xFF\xFF\xFF\0a", 6)},
      {"a negative length", std::string("\x80\0\0\0", 4)},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::rewind(f);
    UnicodeString in;
    in.streamIn(f);
    EXPECT_TRUE(in.isBogus());
    std::fclose(f);
  }
}

TEST(UnicodeString, ReadableDumpRestoresTheBase) {
  std::ostringstream out;
  // The trailing 10 would print as "a" if the dump left the stream in hexadecimal.
  out << 10 << ' ' << units({'a', '\n', 0x00E9, 0x4E00}) << ' ' << 10;
  EXPECT_EQ(out.str(), "10 a\n[$e9][$4e00] 10");
}

TEST(UnicodeString, DisplayCells) {
  // U+2013 is the unit whose width depends on the asian argument, 2 cells or 1; the combining
  // U+0300 takes none.
  UnicodeString s = units({'a', 0x4E00, 0x2013, 0x0300});
  EXPECT_EQ(s.numDisplayCells(0, 100, 1), 1 + 2 + 2 + 0);
  EXPECT_EQ(s.numDisplayCells(0, 100, 0), 1 + 2 + 1 + 0);
  EXPECT_EQ(s.numDisplayCells(1, 1, 0), 2);
}

TEST(UnicodeString, StaticHelpers) {
  EXPECT_EQ(UnicodeString::lengthOf(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(UnicodeString::lengthOf("abc"), 3);
  unsigned short buf[6] = {1, 2, 3, 4, 5, 0};
  // The array becomes 1 1 2 3 4 0. A plain front-to-back loop would spread the first 1 over every
  // target unit, leaving buf[4] at 1.
  UnicodeString::copy(buf, buf + 1, 4);  // overlapping, destination later
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(buf[1], 1);
  // The opposite case gives 1 2 3 4 4 0; copying back to front would carry the last 4 down to
  // buf[0].
  UnicodeString::copy(buf + 1, buf, 4);  // overlapping, destination earlier
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  unsigned short wide[2];
  UnicodeString::copy("\xFF", wide, 1);
  EXPECT_EQ(wide[0], 0x00FF);
  char narrowed[1];
  const unsigned short big = 0x1234;
  UnicodeString::copy(&big, narrowed, 1);
  EXPECT_EQ(static_cast<unsigned char>(narrowed[0]), 0x34);
  UnicodeString::copy(static_cast<const char*>(nullptr), wide, 1);  // nothing happens
  // The low byte of 0x4E41 is 0x41, 'A'; the high byte is dropped.
  char* truncated = units({0x4E41, 'b'}).toCStringTruncate();
  EXPECT_EQ(std::string(truncated), "Ab");
  delete[] truncated;
}

}  // namespace
