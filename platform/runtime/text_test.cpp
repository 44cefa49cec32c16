/*
 * Checks the string helpers for null handling, ASCII-only case folding, bounded copies and
 * searches, with literal strings and expected offsets.
 */
#include "platform/runtime/text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/runtime/memory.h"

namespace {

TEST(Text, NullSafety) {
  EXPECT_EQ(PL_strlen(nullptr), 0u);
  EXPECT_EQ(PL_strcmp(nullptr, nullptr), 0);
  EXPECT_LT(PL_strcmp(nullptr, ""), 0);
  EXPECT_GT(PL_strcasecmp("", nullptr), 0);
  EXPECT_EQ(PL_strchr(nullptr, 'a'), nullptr);
  EXPECT_EQ(PL_strstr("abc", nullptr), nullptr);
  EXPECT_EQ(PL_strcpy(nullptr, "x"), nullptr);
  // Known contents show that a null source leaves the destination as it was.
  char buf[8] = "keep";
  EXPECT_STREQ(PL_strcpy(buf, nullptr), "keep");
  EXPECT_STREQ(PL_strcat(buf, nullptr), "keep");
  char* empty = PL_strdup(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  PR_Free(empty);
}

TEST(Text, ComparisonsFoldAsciiOnly) {
  struct Case {
    const char* a;
    const char* b;
    // Expected sign of the result; the size of the difference is not tested.
    int sign;
  } cases[] = {
      {"abc", "ABC", 0}, {"abc", "abd", -1}, {"Zeta", "alpha", 1}, {"ab", "abc", -1},
      {"\xc4", "\xe4", -1},  // Latin-1 letters are not folded
      {"[", "{", -1},        // neither are the characters between the cases
  };
  for (const Case& c : cases) {
    int r = PL_strcasecmp(c.a, c.b);
    // Reduces r to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
  }
  EXPECT_EQ(PL_strncasecmp("HELLO world", "hello WORLD!", 11), 0);
  // The twelfth position compares the terminator with '!', so one more character turns equality
  // into a difference.
  EXPECT_NE(PL_strncasecmp("HELLO world", "hello WORLD!", 12), 0);
  EXPECT_EQ(PL_strncmp("abcdef", "abcxyz", 3), 0);
}

TEST(Text, CopiesAndSearches) {
  char buf[16];
  // A limit of 9 leaves room for the 8 letters of "truncate" and the NUL.
  EXPECT_STREQ(PL_strncpyz(buf, "truncate me please", 9), "truncate");
  std::memset(buf, 'x', sizeof buf);
  PL_strncpy(buf, "ab", 4);
  // Two letters, two NULs of padding up to the limit of 4, then an untouched 'x' that shows
  // nothing was written beyond it.
  EXPECT_EQ(std::memcmp(buf, "ab\0\0x", 5), 0);
  PL_strcpy(buf, "one");
  // Only "two" is taken from the source.
  PL_strncat(buf, "twothree", 3);
  EXPECT_STREQ(buf, "onetwo");
  char* d = PL_strndup("abcdef", 3);
  EXPECT_STREQ(d, "abc");
  PL_strfree(d);
  const char* s = "a-b-c";
  EXPECT_EQ(PL_strchr(s, '-'), s + 1);
  EXPECT_EQ(PL_strrchr(s, '-'), s + 3);
  EXPECT_EQ(PL_strstr(s, "b-"), s + 2);
}

TEST(Text, ReverseAndCaseInsensitiveSearch) {
  const char* s = "abcABCabc";
  EXPECT_EQ(PL_strrstr(s, "abc"), s + 6);
  // Matches "cAB", which starts at offset 2 and mixes both cases.
  EXPECT_EQ(PL_strcasestr(s, "CAB"), s + 2);
  EXPECT_EQ(PL_strcasestr(s, ""), s);
  EXPECT_EQ(PL_strrstr(s, "abcd"), nullptr);
  // A writable array, because the tokenizer puts NULs into it. The double comma yields no empty
  // token: "b" is followed directly by "c".
  char tokens[] = "a, b,,c";
  char* last = nullptr;
  EXPECT_STREQ(PL_strtok_r(tokens, ", ", &last), "a");
  EXPECT_STREQ(PL_strtok_r(nullptr, ", ", &last), "b");
  EXPECT_STREQ(PL_strtok_r(nullptr, ", ", &last), "c");
  EXPECT_EQ(PL_strtok_r(nullptr, ", ", &last), nullptr);
}

}  // namespace
