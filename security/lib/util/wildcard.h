// Shell expressions: the small wildcard language the certificate code uses
// to compare a host name with the name (or pattern) in a certificate.
//
//   *        any sequence of characters, also empty
//   ?        exactly one character
//   [list]   one character of the list; [^list] one not in it; [a-z] a range
//            (only in exactly this form: alphanumeric, hyphen, alphanumeric)
//   (a|b|c)  one of the alternatives followed by the rest (at least two; no nesting)
//   $        the end of the string
//   ~        once: the string must match what comes before and not what follows
//   \        the next character literally
//
// An expression longer than 8192 characters is invalid and matches nothing.
// Matching has a work limit (about 250,000 pattern characters examined or
// copied): an expression that needs more does not match, and an exclusion
// after "~" that needs more counts as matched, so the string is refused.
#ifndef SECURITY_LIB_UTIL_WILDCARD_H
#define SECURITY_LIB_UTIL_WILDCARD_H

#include "security/lib/util/memory.h"

// Results of PORT_RegExpValid.
inline constexpr int SHEXP_VALID = 1;
inline constexpr int SHEXP_PLAIN = -1;    // no special characters
inline constexpr int SHEXP_INVALID = -2;

int PORT_RegExpValid(const char* exp);
// 0 match, 1 no match. The expression is not validated first. The part before
// "~" is always matched with case; the flag applies to the exclusion only.
int PORT_RegExpMatch(const char* str, const char* exp, PRBool case_insensitive);
// Validate first: -1 for an invalid expression; a plain string is compared
// exactly (0 equal, 1 not); otherwise PORT_RegExpMatch, with case
// (PORT_RegExpSearch) or with the flag set (PORT_RegExpCaseSearch).
int PORT_RegExpSearch(const char* str, const char* exp);
int PORT_RegExpCaseSearch(const char* str, const char* exp);

#endif  // SECURITY_LIB_UTIL_WILDCARD_H
