#include "security/lib/util/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShellExpressions, Validation) {
  struct Case {
    const char* exp;
    int valid;
  } cases[] = {
      {"plain.host.name", SHEXP_PLAIN},
      {"", SHEXP_PLAIN},
      {"*.com", SHEXP_VALID},
      {"web[0-9]", SHEXP_VALID},
      {"(x|a)bc", SHEXP_VALID},
      {"(a|b|c)", SHEXP_VALID},
      {"a\\.b", SHEXP_VALID},
      {"*.domain~bad*", SHEXP_VALID},
      {"host$", SHEXP_VALID},
      {"(a)", SHEXP_INVALID},         // one alternative
      {"(a|)", SHEXP_INVALID},        // an alternative starting with ')'
      {"a~b~c", SHEXP_INVALID},       // two tildes
      {"[]", SHEXP_INVALID},          // empty bracket pair
      {"[abc", SHEXP_INVALID},        // unclosed list
      {"[ab\\", SHEXP_INVALID},
      {"(a|b", SHEXP_INVALID},        // unclosed union
      {"a]", SHEXP_INVALID},
      {"a)", SHEXP_INVALID},
      {"abc\\", SHEXP_INVALID},       // trailing backslash
  };
  for (const Case& c : cases) EXPECT_EQ(PORT_RegExpValid(c.exp), c.valid) << c.exp;
}

TEST(ShellExpressions, Matching) {
  struct Case {
    const char* str;
    const char* exp;
    int result;  // PORT_RegExpSearch
  } cases[] = {
      {"web1", "web[0-9]", 0},
      {"webx", "web[0-9]", 1},
      {"web-", "web[0-9a-]", 0},   // not exactly one range: a list with '-'
      {"web5", "web[0-9a-]", 1},
      {"webq", "web[^0-9]", 0},
      {"web7", "web[^0-9]", 1},
      {"abc", "(x|a)bc", 0},
      {"xbc", "(x|a)bc", 0},
      {"ybc", "(x|a)bc", 1},
      {"abc", "a*", 0},
      {"a", "a*b", 1},
      {"ab", "a*b", 0},
      {"axxxb", "a*b", 0},
      {"abc", "a?c", 0},
      {"ac", "a?c", 1},
      {"host.domain", "*.domain~bad*", 0},
      {"badhost.domain", "*.domain~bad*", 1},
      {"a.b", "a\\.b", 0},
      {"axb", "a\\.b", 1},
      {"a*b", "a\\*b", 0},
      {"abc", "abc$", 0},
      {"abcd", "abc$", 1},
      {"abc", "*$", 0},
      {"", "*", 0},
      {"", "?", 1},
      {"plain", "plain", 0},
      {"plainer", "plain", 1},
      {"anything", "(a|b", -1},
      {"anything", "[]", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PORT_RegExpSearch(c.str, c.exp), c.result) << c.str << " vs " << c.exp;
}

TEST(ShellExpressions, CaseFlagAppliesToTheExclusionOnly) {
  EXPECT_EQ(PORT_RegExpCaseSearch("ABC", "a?c"), 1);
  EXPECT_EQ(PORT_RegExpCaseSearch("ABC", "ABC~x*"), 0);
  EXPECT_EQ(PORT_RegExpCaseSearch("ABC", "A*~a*"), 1);  // the exclusion matches without case
  EXPECT_EQ(PORT_RegExpSearch("ABC", "A*~a*"), 0);
  EXPECT_EQ(PORT_RegExpCaseSearch("ABC", "abc"), 1);     // plain strings compare exactly
  EXPECT_EQ(PORT_RegExpCaseSearch("x", "(a|b"), -1);
}

TEST(ShellExpressions, MatchWithoutValidation) {
  EXPECT_EQ(PORT_RegExpMatch("", "", PR_FALSE), 0);
  EXPECT_EQ(PORT_RegExpMatch("a", "", PR_FALSE), 1);
  // Malformed expressions handed straight to the matcher end without
  // reading past them.
  EXPECT_EQ(PORT_RegExpMatch("a", "[ab", PR_FALSE), 1);
  EXPECT_EQ(PORT_RegExpMatch("a", "(a|b", PR_FALSE), 1);
  EXPECT_EQ(PORT_RegExpMatch("a\\", "a\\", PR_FALSE), 1);
  EXPECT_EQ(PORT_RegExpMatch("~", "~", PR_FALSE), 0);
}

// Patterns come from peers' certificates: a pattern built to make the
// matcher retry without end finishes quickly (and does not match).
TEST(ShellExpressions, HostilePatternsEnd) {
  std::string hostile;
  for (int i = 0; i < 12; ++i) hostile += "*(a|aa)";
  hostile += "b";
  const std::string subject(60, 'a');
  EXPECT_EQ(PORT_RegExpSearch(subject.c_str(), hostile.c_str()), 1);
  std::string stars;
  for (int i = 0; i < 20000; ++i) stars += "*a";
  EXPECT_EQ(PORT_RegExpMatch(subject.c_str(), stars.c_str(), PR_FALSE), 1);
  EXPECT_EQ(PORT_RegExpMatch(subject.c_str(), (stars + "~x").c_str(), PR_TRUE), 1);
}

// The hostile families at the length limit end (the work limit counts the
// characters a union copies, not only the calls), and an expression past the
// limit is invalid.
TEST(ShellExpressions, HostilePatternsAtTheLengthLimit) {
  constexpr size_t kLimit = 8192;
  auto repeat = [&](const std::string& unit, const std::string& tail, const std::string& head = "") {
    std::string e = head;
    while (e.size() + unit.size() + tail.size() <= kLimit) e += unit;
    return e + tail;
  };
  const std::string subject(200, 'a');
  for (const std::string& e : {repeat("(a|a)", "b"), repeat("*(a|aa)", "b"), repeat("*a", "b"),
                               repeat("(a|aa|aaa)*", "b"), repeat("(a|a)", "b", "*~")}) {
    ASSERT_LE(e.size(), kLimit);
    EXPECT_EQ(PORT_RegExpValid(e.c_str()), SHEXP_VALID) << e.substr(0, 40);
    EXPECT_EQ(PORT_RegExpSearch(subject.c_str(), e.c_str()), 1) << e.substr(0, 40);
    EXPECT_EQ(PORT_RegExpCaseSearch(subject.c_str(), e.c_str()), 1) << e.substr(0, 40);
  }
  // A long expression within the limit still matches what it should.
  const std::string longName(8000, 'a');
  EXPECT_EQ(PORT_RegExpSearch(longName.c_str(), ("*" + longName.substr(1)).c_str()), 0);
  EXPECT_EQ(PORT_RegExpSearch(longName.c_str(), ("(b|" + longName + ")").c_str()), 0);
  const std::string tooLong = "*" + std::string(kLimit, 'a');
  EXPECT_EQ(PORT_RegExpValid(tooLong.c_str()), SHEXP_INVALID);
  EXPECT_EQ(PORT_RegExpSearch(tooLong.c_str() + 1, tooLong.c_str()), -1);
  EXPECT_EQ(PORT_RegExpMatch(tooLong.c_str() + 1, tooLong.c_str(), PR_FALSE), 1);
}

}  // namespace
