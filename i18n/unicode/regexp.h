// Shell-expression matching over UCS-2 strings: "*" and "?" wildcards,
// bracketed character classes, the end anchor "$", alternatives in
// parentheses and one exclusion after "~". Reached through
// Unicode::regularExpressionSearch. All functions are static and keep no
// state.
//
// Patterns and subjects are arrays of code units that hold a U+0000 at or
// before their count.
//
// Matching has a work limit (about 250,000 pattern units examined or
// copied, and a nesting depth of 1000): a pattern that needs more does not
// match, and an exclusion that needs more counts as matched, so the subject
// is refused.
#ifndef KS_I18N_UNICODE_REGEXP_H
#define KS_I18N_UNICODE_REGEXP_H

class RegExp {
 public:
  // Results of validSubExpression besides a stop position.
  static constexpr int kPlainText = -1;
  static constexpr int kInvalid = -2;
  // Results of shexpressionMatch.
  static constexpr int kMatch = 0;
  static constexpr int kNoMatch = 1;
  static constexpr int kAbort = -1;  // the subject ended before the pattern

  static bool validRegularExpression(const unsigned short* pattern);
  static bool simpleRegularExpression(const unsigned short* pattern);
  // -1 plain text (stop 0 and nothing special), -2 invalid, else the
  // position at which stop was found.
  static int validSubExpression(const unsigned short* pattern, unsigned short stop);
  // Invalid pattern: false; plain text: equal strings; otherwise the match.
  static bool search(const unsigned short* subject, unsigned subjectLength,
                     const unsigned short* pattern, unsigned patternLength);
  static bool regularExpressionMatch(const unsigned short* subject, unsigned subjectLength,
                                     const unsigned short* pattern, unsigned patternLength);
  static int shexpressionMatch(const unsigned short* subject, const unsigned short* pattern);
  // subject from the current position, pattern from its "(": tries each
  // alternative followed by the rest of the pattern.
  static int handleUnion(const unsigned short* subject, const unsigned short* pattern);
};

#endif
