#include "i18n/unicode/regexp.h"

#include <vector>

#include "i18n/unicode/unicode.h"

namespace {

const unsigned short kNul = 0;
const unsigned short kStar = '*';
const unsigned short kQuestion = '?';
const unsigned short kDollar = '$';
const unsigned short kCaret = '^';
const unsigned short kTilde = '~';
const unsigned short kOpenBracket = '[';
const unsigned short kCloseBracket = ']';
const unsigned short kOpenParen = '(';
const unsigned short kCloseParen = ')';
const unsigned short kBar = '|';
const unsigned short kBackslash = '\\';
const unsigned short kHyphen = '-';

// Position just behind a bracket expression whose "[" is at p[x] (the
// validation rules: the first member is taken as it is, then members up to
// "]" with "\" pairs stepped over). Answers -1 when the expression is open.
int skipBracket(const unsigned short* p, int x) {
  ++x;
  if (p[x] == kNul) return -1;
  for (++x; p[x] != kNul && p[x] != kCloseBracket; ++x) {
    if (p[x] == kBackslash && p[++x] == kNul) return -1;
  }
  return p[x] == kNul ? -1 : x + 1;
}

// Stars and unions retry the rest of the pattern at every position, which a
// pattern such as "(a|a)(a|a)...b" turns into exponential work and deep
// recursion. Each match therefore has a work budget: one unit for every
// pattern unit examined and for every unit a union copies. A match that runs
// out of it, or nests deeper than kMaxDepth, does not match. The budget is
// per thread and starts afresh with every outermost call.
constexpr long kWorkBudget = 250000;
constexpr int kMaxDepth = 1000;

struct Budget {
  long work = 0;
  int depth = 0;
};
thread_local Budget tBudget;

bool exhausted() { return tBudget.work > kWorkBudget; }

// Entered by every matching call; the outermost one starts the budget.
class Nesting {
 public:
  Nesting() {
    if (tBudget.depth++ == 0) tBudget.work = 0;
  }
  ~Nesting() { --tBudget.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool tooDeep() const { return tBudget.depth > kMaxDepth; }
};

}  // namespace

bool RegExp::validRegularExpression(const unsigned short* pattern) {
  return validSubExpression(pattern, 0) != kInvalid;
}

bool RegExp::simpleRegularExpression(const unsigned short* pattern) {
  return validSubExpression(pattern, 0) == kPlainText;
}

int RegExp::validSubExpression(const unsigned short* pattern, unsigned short stop) {
  if (pattern == nullptr) return kInvalid;
  if (pattern[0] == kNul) {
    if (stop == kNul) return kPlainText;
    return pattern[0] == stop ? 0 : kInvalid;
  }
  int specials = 0;
  bool tilde = false;
  int x = 0;
  for (; pattern[x] != kNul && pattern[x] != stop; ++x) {
    switch (pattern[x]) {
      case kTilde:
        if (tilde) return kInvalid;
        tilde = true;
        ++specials;
        break;
      case kStar:
      case kQuestion:
      case kCaret:
      case kDollar:
        ++specials;
        break;
      case kOpenBracket:
        ++specials;
        if (pattern[x + 1] == kNul || pattern[x + 1] == kCloseBracket) return kInvalid;
        ++x;
        for (++x; pattern[x] != kNul && pattern[x] != kCloseBracket; ++x) {
          if (pattern[x] == kBackslash && pattern[++x] == kNul) return kInvalid;
        }
        if (pattern[x] == kNul) return kInvalid;
        break;
      case kOpenParen: {
        ++specials;
        bool alternatives = false;
        for (;;) {
          ++x;
          if (pattern[x] == kCloseParen) return kInvalid;
          int y = x;
          for (; pattern[y] != kNul && pattern[y] != kBar && pattern[y] != kCloseParen; ++y) {
            if (pattern[y] == kBackslash && pattern[++y] == kNul) return kInvalid;
          }
          if (pattern[y] == kNul) return kInvalid;
          if (pattern[y] == kBar) alternatives = true;
          int w = validSubExpression(pattern + x, pattern[y]);
          if (w == kInvalid) return kInvalid;
          x += w;
          if (pattern[x] == kCloseParen) break;
        }
        if (!alternatives) return kInvalid;
        break;
      }
      case kCloseParen:
      case kCloseBracket:
        return kInvalid;
      case kBackslash:
        if (pattern[++x] == kNul) return kInvalid;
        break;
      default:
        break;
    }
  }
  if (stop == kNul && specials == 0) return kPlainText;
  return pattern[x] == stop ? x : kInvalid;
}

int RegExp::shexpressionMatch(const unsigned short* subject, const unsigned short* pattern) {
  Nesting nesting;
  if (nesting.tooDeep() || exhausted()) return kNoMatch;
  int x = 0;
  int y = 0;
  int result = kMatch;
  for (; pattern[y] != kNul && result == kMatch; ++y, ++x) {
    if (++tBudget.work > kWorkBudget) return kNoMatch;
    if (subject[x] == kNul && pattern[y] != kOpenParen && pattern[y] != kDollar &&
        pattern[y] != kStar) {
      return kAbort;
    }
    switch (pattern[y]) {
      case kDollar:
        if (subject[x] == kNul) {
          --x;  // the anchor consumes nothing
        } else {
          result = kNoMatch;
        }
        break;
      case kOpenParen:
        return handleUnion(subject + x, pattern + y);
      case kStar: {
        while (pattern[y] == kStar) ++y;
        if (pattern[y] == kNul) return kMatch;
        // Every remaining position, the end included (which is what lets a
        // trailing "$" match). An abort means no later position can match.
        for (;; ++x) {
          if (exhausted()) return kNoMatch;
          int r = shexpressionMatch(subject + x, pattern + y);
          if (r == kMatch) return kMatch;
          if (r == kAbort || subject[x] == kNul) break;
        }
        return kAbort;
      }
      case kQuestion:
        break;
      case kOpenBracket: {
        ++y;
        bool negate = false;
        if (pattern[y] == kCaret && pattern[y + 1] != kCloseBracket) {
          negate = true;
          ++y;
        }
        const unsigned short c = subject[x];
        if (Unicode::isLetter(pattern[y]) && pattern[y + 1] == kHyphen &&
            Unicode::isLetter(pattern[y + 2]) && pattern[y + 3] == kCloseBracket) {
          bool outside = c < pattern[y] || c > pattern[y + 2];
          if (negate == outside) {
            y += 3;
          } else {
            result = kNoMatch;
          }
        } else {
          bool found = false;
          for (; pattern[y] != kCloseBracket && pattern[y] != kNul; ++y) {
            if (pattern[y] == c) found = true;
          }
          if (pattern[y] == kNul) return kNoMatch;  // open class (not validated)
          if (negate != found) {
            // accepted; y rests on the "]"
          } else {
            result = kNoMatch;
          }
        }
        break;
      }
      case kBackslash:
        ++y;
        if (pattern[y] != subject[x]) result = kNoMatch;
        if (pattern[y] == kNul) return kNoMatch;
        break;
      default:
        if (pattern[y] != subject[x]) result = kNoMatch;
        break;
    }
  }
  if (result == kMatch && subject[x] != kNul) result = kNoMatch;
  return result;
}

int RegExp::handleUnion(const unsigned short* subject, const unsigned short* pattern) {
  Nesting nesting;
  if (nesting.tooDeep() || exhausted()) return kNoMatch;
  if (pattern[0] != kOpenParen) return kNoMatch;
  // Split the group into its alternatives and find the rest of the pattern
  // behind the closing ")"; nested groups, bracket expressions and "\" pairs
  // are stepped over as the validation does.
  std::vector<std::pair<int, int>> alternatives;  // [start, end)
  int x = 1;
  int start = 1;
  int depth = 0;
  for (;;) {
    unsigned short c = pattern[x];
    if (c == kNul) return kNoMatch;
    if (c == kBackslash) {
      if (pattern[x + 1] == kNul) return kNoMatch;
      x += 2;
    } else if (c == kOpenBracket) {
      int next = skipBracket(pattern, x);
      if (next < 0) return kNoMatch;
      x = next;
    } else if (c == kOpenParen) {
      ++depth;
      ++x;
    } else if (c == kCloseParen && depth > 0) {
      --depth;
      ++x;
    } else if ((c == kBar || c == kCloseParen) && depth == 0) {
      alternatives.emplace_back(start, x);
      ++x;
      if (c == kCloseParen) break;
      start = x;
    } else {
      ++x;
    }
  }
  const unsigned short* rest = pattern + x;
  int restLength = Unicode::length(rest);
  bool allAborted = true;
  std::vector<unsigned short> candidate;
  for (const auto& [from, to] : alternatives) {
    candidate.assign(pattern + from, pattern + to);
    candidate.insert(candidate.end(), rest, rest + restLength);
    candidate.push_back(kNul);
    tBudget.work += static_cast<long>(candidate.size());
    if (exhausted()) return kNoMatch;
    int r = shexpressionMatch(subject, candidate.data());
    if (r == kMatch) return kMatch;
    if (r != kAbort) allAborted = false;
  }
  return allAborted ? kAbort : kNoMatch;
}

bool RegExp::regularExpressionMatch(const unsigned short* subject, unsigned subjectLength,
                                    const unsigned short* pattern, unsigned patternLength) {
  (void)subjectLength;
  if (subject == nullptr || pattern == nullptr) return false;
  unsigned n = 0;
  while (n < patternLength && pattern[n] != kNul) ++n;
  std::vector<unsigned short> copy(pattern, pattern + n);
  copy.push_back(kNul);
  const unsigned short* exclusion = nullptr;
  for (unsigned i = n; i-- > 1;) {
    if (copy[i] == kTilde && copy[i - 1] != kBackslash) {
      copy[i] = kNul;
      exclusion = copy.data() + i + 1;
      break;
    }
  }
  if (exclusion != nullptr) {
    // An exclusion too costly to decide counts as matched: the subject is
    // refused rather than let through.
    Nesting nesting;
    if (shexpressionMatch(subject, exclusion) == kMatch || exhausted()) return false;
  }
  return shexpressionMatch(subject, copy.data()) == kMatch;
}

bool RegExp::search(const unsigned short* subject, unsigned subjectLength,
                    const unsigned short* pattern, unsigned patternLength) {
  if (subject == nullptr || pattern == nullptr) return false;
  int v = validSubExpression(pattern, 0);
  if (v == kInvalid) return false;
  if (v == kPlainText) {
    return Unicode::compare(subject, static_cast<int>(subjectLength), pattern,
                            static_cast<int>(patternLength)) == 0;
  }
  return regularExpressionMatch(subject, subjectLength, pattern, patternLength);
}
