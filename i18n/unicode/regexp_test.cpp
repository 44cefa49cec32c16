/*
 * Checks RegExp's search and validation functions with byte strings widened to code units. Two
 * tests use fixed tables of patterns, one compares random patterns with the C library's fnmatch,
 * and the last uses patterns whose backtracking would otherwise explode. Matching cases go through
 * matches(), which builds its arrays with units() and expects invalid patterns to give false. The
 * tests share no state.
 */
#include "i18n/unicode/regexp.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned short> units(const std::string& s) {
  std::vector<unsigned short> u(s.begin(), s.end());
  // Where char is signed, byte 0xE9 converts to the unit 0xFFE9; the mask brings it back to
  // 0x00E9.
  for (auto& c : u) c &= 0xFF;
  u.push_back(0);
  return u;
}

bool matches(const std::string& subject, const std::string& pattern) {
  auto s = units(subject);
  auto p = units(pattern);
  // The counts leave out the terminator that units() appends, so the U+0000 stands exactly at
  // index count.
  return RegExp::search(s.data(), static_cast<unsigned>(subject.size()), p.data(),
                        static_cast<unsigned>(pattern.size()));
}

// "a\*" has no unescaped wildcard, so it equals just the three-character text with its backslash.
// In "a\*b*" the last star makes it a pattern, and there the escaped star matches a literal one.
TEST(RegExp, EdgeCases) {
  const struct {
    const char* subject;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "a*", true},       {"abc", "a?c", true},       {"abc", "a?", false},
      {"abc", "*c", true},       {"abc", "*b", false},       {"abc", "abc$", true},
      {"abc", "ab$", false},     {"", "*", true},            {"b", "[a-c]", true},
      {"b", "[^a-c]", false},    {"d", "[^a-c]", true},      {"-", "[a-]", true},
      {"a", "[a-]", true},       {"^", "[^]", true},         {"abc", "abc~*c", false},
      {"abd", "abd~*c", true},   {"~ab", "~a*", true},       {"a*", "a\\*", false},
      {"a\\*", "a\\*", true},    {"abc", "abc", true},       {"abcd", "abc", false},
      {"ab", "abc", false},      {"b", "[]", false},         {"a", "[a", false},
      {"a", "a)", false},        {"a", "(a)", false},        {"a", "a~b~c", false},
      {"xyz", "x(y|q)z", true},  {"xqz", "x(y|q)z", true},   {"xaz", "x(y|q)z", false},
      {"xyyz", "x(y|yy)z", true}, {"ab", "*(b|c)$", true},   {"a", "a*(|b)", true},
      {"a*b", "a\\*b*", true},   {"a.b", "a?b", true},       {"ab", "a**b", true},
      {"a$", "a\\$", false},     {"a\\$", "a\\$", true}, {"q", "[abq]", true},       {"B", "[a-c]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.subject, c.pattern), c.match) << c.subject << " ~ " << c.pattern;
  }
}

TEST(RegExp, Validation) {
  EXPECT_EQ(RegExp::validSubExpression(units("abc").data(), 0), RegExp::kPlainText);
  EXPECT_EQ(RegExp::validSubExpression(units("").data(), 0), RegExp::kPlainText);
  EXPECT_TRUE(RegExp::simpleRegularExpression(units("a\\*").data()));
  EXPECT_FALSE(RegExp::simpleRegularExpression(units("a*").data()));
  // A group needs a "|", so "(a)" is refused; "(|)" is refused for having nothing but empty
  // alternatives, while EdgeCases accepts "(|b)" with one.
  for (const char* bad : {"[]", "[a", "a)", "(a)", "a~b~c", "a]", "(a|b", "a\\", "(|)"}) {
    EXPECT_FALSE(RegExp::validRegularExpression(units(bad).data())) << bad;
  }
  for (const char* good : {"a*", "[a-z]", "(a|b)", "~a", "a~b", "[a\\]]", "((a|b)|c)"}) {
    EXPECT_TRUE(RegExp::validRegularExpression(units(good).data())) << good;
  }
}

// The syntax both share: literals, "*", "?", bracket sets and ranges of
// letters (with "^" negation), and "\" escapes. Plain texts and subjects
// over a small alphabet make matches frequent.
std::string randomPattern(std::mt19937& rng) {
  static const char* const pieces[] = {"a", "b", "c", "*", "?", "[ab]", "[a-b]", "[^a]",
                                       "[^a-b]", "\\a", "\\*", "x", "[bc]"};
  std::uniform_int_distribution<int> len(0, 6);
  // Both bounds are inclusive, so the last index for the 13 pieces is 12.
  std::uniform_int_distribution<int> pick(0, sizeof pieces / sizeof pieces[0] - 1);
  std::string p;
  for (int n = len(rng); n > 0; --n) p += pieces[pick(rng)];
  return p;
}

std::string randomSubject(std::mt19937& rng) {
  static const char alphabet[] = "abcx*";
  std::uniform_int_distribution<int> len(0, 7);
  // Indexes 0 to 4 cover the five characters and leave out the literal's terminator. The star is
  // there so that the "\*" piece has something to match.
  std::uniform_int_distribution<int> pick(0, 4);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
  return s;
}

TEST(RegExp, AgreesWithFnmatchOnTheSharedSyntax) {
  std::mt19937 rng(20240611);
  int agreed = 0;
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = randomPattern(rng);
    std::string subject = randomSubject(rng);
    // An escape alone does not make a pattern special: such a pattern is
    // compared as plain text, backslash included, where fnmatch unescapes.
    if (pattern.find('\\') != std::string::npos &&
        RegExp::simpleRegularExpression(units(pattern).data())) {
      continue;
    }
    bool expected = fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
    bool ours = matches(subject, pattern);
    ASSERT_EQ(ours, expected) << "subject '" << subject << "' pattern '" << pattern << "'";
    ++agreed;
    matched += ours;
  }
  EXPECT_GT(matched, 500);  // the corpus exercises matches, not only misses
  // Guards against the skip above discarding too many of the 20000 rounds.
  EXPECT_GT(agreed, 15000);
}

// Patterns built to make the matcher retry without end ("(a|a)" groups, a
// star before each group) finish at once and do not match; a long but
// harmless pattern still matches.
TEST(RegExp, HostilePatternsEnd) {
  auto repeat = [](const std::string& unit, int n, const std::string& tail) {
    std::string e;
    for (int i = 0; i < n; ++i) e += unit;
    return e + tail;
  };
  const std::string subject(200, 'a');
  // Both branches of "(a|a)" take the same letter, so 26 groups before an unmatched "b" give 2^26,
  // about 67 million, ways to fail. In the last pattern "*" accepts the subject, but the exclusion
  // runs out of work and counts as matched, so the result is still false.
  for (const std::string& p : {repeat("(a|a)", 26, "b"), repeat("(a|a)", 1600, "b"),
                               repeat("*(a|aa)", 1000, "b"), repeat("*a", 4000, "b"),
                               "*~" + repeat("(a|a)", 1600, "b")}) {
    EXPECT_FALSE(matches(subject, p)) << p.substr(0, 40);
  }
  const std::string longName(8000, 'a');
  // The star takes one letter and the other 7999 match literally: length alone must not use up the
  // work limit.
  EXPECT_TRUE(matches(longName, "*" + longName.substr(1)));
  EXPECT_TRUE(matches(longName, "(b|" + longName + ")"));
  EXPECT_TRUE(matches("aab", repeat("(a|a)", 2, "b")));
}

}  // namespace
