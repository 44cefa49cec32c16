// Shell expressions of the server core (used in directive parameters such
// as admdns, method and type).
//
//   *        any run of characters (also none)
//   ?        any one character
//   [set]    one character of the set; ranges a-z; [^set] negates; ']' as
//            the first member is literal
//   (a|b|c)  one of the alternatives, each itself an expression; nestable
//   \c       the character c literally
//   e1~e2    matches e1 but not e2 (at the top level, once)
//
// Matching is linear in the length of the text times the size of the
// expression, whatever the expression.
#ifndef PLATFORM_SERVERCORE_SHEXP_H
#define PLATFORM_SERVERCORE_SHEXP_H

// Return values.
constexpr int SHEXP_MATCH = 0;
constexpr int SHEXP_NOMATCH = 1;
constexpr int SHEXP_INVALID = -1;

// 0 match, 1 no match, -1 invalid expression.
int shexp_cmp(const char* str, const char* exp);
// The same with ASCII case ignored.
int shexp_casecmp(const char* str, const char* exp);
// 0 when the expression is well formed, -1 otherwise.
int shexp_valid(const char* exp);

#endif
