/*
 * Checks the shell expression matcher through its three public functions, comparing results with 0
 * for a match, 1 for no match and -1 for a malformed expression. A table covers the syntax, and
 * the later tests aim at parts of the matcher that syntax alone does not show: the set of live
 * states, the per-thread cache of compiled expressions and the direct comparison of plain texts.
 */
#include "platform/servercore/shexp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Shexp, Table) {
  struct Case {
    const char* str;
    const char* exp;
    // The two results differ just where letter case decides: "X" against "[a-z]" gives 1 here and
    // 0 with case ignored.
    int cmp;
    int casecmp;
  } cases[] = {
      {"GET", "GET", 0, 0},
      {"get", "GET", 1, 0},
      {"POST", "GET", 1, 1},
      {"text/html", "text/*", 0, 0},
      {"text/html", "*", 0, 0},
      {"", "*", 0, 0},
      {"", "?", 1, 1},
      {"abc", "a?c", 0, 0},
      {"abbbc", "a*c", 0, 0},
      {"abbbd", "a*c", 1, 1},
      {"host.example.com", "*.example.com", 0, 0},
      {"HOST.EXAMPLE.COM", "*.example.com", 1, 0},
      {"x", "[a-z]", 0, 0},
      {"X", "[a-z]", 1, 0},
      {"5", "[^a-z]", 0, 0},
      {"a", "[^a-z]", 1, 1},
      {"]", "[]a]", 0, 0},
      {"tool", "(tool|other)", 0, 0},
      {"other", "(tool|other)", 0, 0},
      {"tools", "(tool|other)", 1, 1},
      {"ab", "a(b|c(d|e))", 0, 0},
      {"ace", "a(b|c(d|e))", 0, 0},
      {"acf", "a(b|c(d|e))", 1, 1},
      {"a", "(|a)", 0, 0},
      {"", "(|a)", 0, 0},
      {"a*b", "a\\*b", 0, 0},
      {"axb", "a\\*b", 1, 1},
      {"10.0.0.5", "10.0.0.*~10.0.0.5", 1, 1},
      {"10.0.0.6", "10.0.0.*~10.0.0.5", 0, 0},
      {"a|b", "a|b", 0, 0},  // '|' outside parentheses is literal
      {"x", "[a-", -1, -1},
      {"x", "(a|b", -1, -1},
      {"x", "a\\", -1, -1},
      {"x", "[z-a]", -1, -1},
      {"x", "a~b~c", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shexp_cmp(c.str, c.exp), c.cmp) << c.str << " / " << c.exp;
    EXPECT_EQ(shexp_casecmp(c.str, c.exp), c.casecmp) << c.str << " / " << c.exp;
  }
  // The star stands for any run, not a repeat of the group, so the empty text does not match; the
  // expression is still valid, as only SHEXP_INVALID becomes -1.
  EXPECT_EQ(shexp_valid("(a|b)*"), 0);
  EXPECT_EQ(shexp_valid("[abc"), -1);
  EXPECT_EQ(shexp_cmp(nullptr, "x"), -1);
}

TEST(Shexp, NoExponentialBlowUp) {
  // A pattern that makes naive backtracking explode answers at once.
  std::string text(3000, 'a');
  std::string exp;
  // Thirty "*a" need at least 30 letters; the stars take up the other 2970.
  for (int i = 0; i < 30; ++i) exp += "*a";
  exp += "b";
  EXPECT_EQ(shexp_cmp(text.c_str(), exp.c_str()), 1);
  text += "b";
  EXPECT_EQ(shexp_cmp(text.c_str(), exp.c_str()), 0);
}

TEST(Shexp, RepeatedAndManyExpressions) {
  // Compiled expressions are kept and reused; more expressions than are
  // kept at once still answer the same on every round.
  for (int round = 0; round < 3; ++round) {
    // Each expression is compiled once per case mode, so a round makes 200 entries for 32 slots
    // and the next round finds its own evicted.
    for (int i = 0; i < 100; ++i) {
      std::string exp = "host" + std::to_string(i) + ".*";
      std::string yes = "host" + std::to_string(i) + ".example";
      // For i = 1 this is "host1001.example", which shares "host1" with the expression and fails
      // at the dot.
      std::string no = "host" + std::to_string(i + 1000) + ".example";
      EXPECT_EQ(shexp_cmp(yes.c_str(), exp.c_str()), 0) << exp;
      EXPECT_EQ(shexp_cmp(no.c_str(), exp.c_str()), 1) << exp;
      EXPECT_EQ(shexp_casecmp(("HOST" + std::to_string(i) + ".X").c_str(), exp.c_str()), 0) << exp;
      EXPECT_EQ(shexp_cmp(("HOST" + std::to_string(i) + ".X").c_str(), exp.c_str()), 1) << exp;
    }
    // The same text compiled with and without case folding.
    EXPECT_EQ(shexp_cmp("ABC", "a*"), 1);
    // Fails if the cache key leaves out the fold flag, since "a*" was just compiled without it.
    EXPECT_EQ(shexp_casecmp("ABC", "a*"), 0);
    EXPECT_EQ(shexp_cmp("[x", "[a-"), -1);
  }
}

// None of these expressions holds a special character, so they are compared byte by byte and never
// compiled.
TEST(Shexp, PlainTexts) {
  EXPECT_EQ(shexp_cmp("GET", "GET"), 0);
  EXPECT_EQ(shexp_cmp("GETX", "GET"), 1);
  EXPECT_EQ(shexp_cmp("GE", "GET"), 1);
  EXPECT_EQ(shexp_cmp("", ""), 0);
  EXPECT_EQ(shexp_cmp("a", ""), 1);
  EXPECT_EQ(shexp_casecmp("Text/HTML", "text/html"), 0);
  EXPECT_EQ(shexp_cmp("a)b", "a)b"), 0);
  EXPECT_EQ(shexp_cmp("a]", "a]"), 0);
  EXPECT_EQ(shexp_casecmp("\xc9", "\xe9"), 1);  // only ASCII letters fold
  EXPECT_EQ(shexp_valid("plain"), 0);
}

}  // namespace
