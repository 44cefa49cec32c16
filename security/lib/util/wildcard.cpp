// Shell-expression validation and matching.
#include "security/lib/util/wildcard.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
// No later starting position of an enclosing star can match either.
constexpr int kAbort = -1;

constexpr int kInvalid = -2;
constexpr int kPlain = -1;

// Validates exp up to `stop` (NUL for a whole expression). Returns the
// position where it stopped, kPlain for a whole expression without special
// characters, or kInvalid.
int ValidSubexp(const char* exp, char stop, int depth = 0) {
  if (depth > 100) return kInvalid;
  int x = 0;
  int specials = 0;
  bool tilde = false;
  for (; exp[x] != '\0' && exp[x] != stop; ++x) {
    switch (exp[x]) {
      case '~':
        if (tilde) return kInvalid;
        tilde = true;
        ++specials;
        break;
      case '*':
      case '?':
      case '^':
      case '$':
        ++specials;
        break;
      case '[':
        ++specials;
        if (exp[++x] == '\0' || exp[x] == ']') return kInvalid;
        for (++x; exp[x] != '\0' && exp[x] != ']'; ++x) {
          if (exp[x] == '\\' && exp[++x] == '\0') return kInvalid;
        }
        if (exp[x] == '\0') return kInvalid;
        break;
      case '(': {
        ++specials;
        int alternatives = 0;
        for (;;) {
          if (exp[++x] == ')') return kInvalid;  // an empty alternative
          int y = x;
          for (; exp[y] != '\0' && exp[y] != '|' && exp[y] != ')'; ++y) {
            if (exp[y] == '\\' && exp[++y] == '\0') return kInvalid;
          }
          if (exp[y] == '\0') return kInvalid;
          ++alternatives;
          const int end = ValidSubexp(exp + x, exp[y], depth + 1);
          if (end == kInvalid) return kInvalid;
          x += end;
          if (exp[x] == ')') {
            if (alternatives < 2) return kInvalid;
            break;
          }
        }
        break;
      }
      case ')':
      case ']':
        return kInvalid;
      case '\\':
        ++specials;
        if (exp[++x] == '\0') return kInvalid;
        break;
      default:
        break;
    }
  }
  if (stop == '\0' && specials == 0) return kPlain;
  return exp[x] == stop ? x : kInvalid;
}

// Patterns come from certificates, that is from peers. Stars and unions
// retry the rest of the pattern at every position, which a hostile pattern
// can turn into exponential work or deep recursion; past these limits the
// pattern simply does not match. The budget counts work: one unit for every
// pattern character examined and for every character a union copies, so a
// pattern of any length costs at most a few milliseconds. No name a
// certificate can sensibly carry comes near these limits.
constexpr long kStepBudget = 250000;
constexpr int kMaxDepth = 1000;
constexpr size_t kMaxExpressionLength = 8192;

struct Limits {
  long steps = 0;
  int depth = 0;
};

int Match(const char* str, const char* exp, bool caseInsensitive, Limits& limits);

// The union at exp[0] == '(': each alternative followed by everything after
// the closing parenthesis is matched against str.
int MatchUnion(const char* str, const char* exp, bool caseInsensitive, Limits& limits) {
  size_t close = 1;
  while (exp[close] != '\0' && exp[close] != ')') {
    if (exp[close] == '\\' && exp[close + 1] != '\0') ++close;
    ++close;
  }
  if (exp[close] == '\0') return kNoMatch;  // never closed: not an expression
  const char* rest = exp + close + 1;
  size_t p = 1;
  std::string candidate;
  for (;;) {
    candidate.clear();
    while (p < close && exp[p] != '|') {
      if (exp[p] == '\\' && p + 1 < close) candidate += exp[p++];
      candidate += exp[p++];
    }
    candidate += rest;
    limits.steps += static_cast<long>(candidate.size());
    if (limits.steps > kStepBudget) return kNoMatch;
    if (Match(str, candidate.c_str(), caseInsensitive, limits) == kMatch) return kMatch;
    if (p >= close) return kNoMatch;
    ++p;  // past the '|'
  }
}

int Match(const char* str, const char* exp, bool caseInsensitive, Limits& limits) {
  if (++limits.steps > kStepBudget || limits.depth >= kMaxDepth) return kNoMatch;
  struct Nesting {
    Limits& limits;
    explicit Nesting(Limits& l) : limits(l) { ++limits.depth; }
    ~Nesting() { --limits.depth; }
  } nesting(limits);
  int x = 0;
  int result = kMatch;
  for (int y = 0; exp[y] != '\0'; ++y, ++x) {
    if (++limits.steps > kStepBudget) return kNoMatch;
    if (str[x] == '\0' && exp[y] != '(' && exp[y] != '$' && exp[y] != '*') return kAbort;
    switch (exp[y]) {
      case '$':
        if (str[x] != '\0')
          result = kNoMatch;
        else
          --x;  // consumes nothing
        break;
      case '*': {
        while (exp[++y] == '*') {
        }
        if (exp[y] == '\0') return kMatch;
        while (str[x] != '\0') {
          if (limits.steps > kStepBudget) return kNoMatch;
          const int r = Match(str + x++, exp + y, caseInsensitive, limits);
          if (r == kMatch) return kMatch;
          if (r == kAbort) break;
        }
        if (exp[y] == '$' && exp[y + 1] == '\0' && str[x] == '\0') return kMatch;
        return kAbort;
      }
      case '[': {
        const bool negate = exp[++y] == '^' && exp[y + 1] != ']';
        if (negate) ++y;
        const auto c = static_cast<unsigned char>(str[x]);
        if (std::isalnum(static_cast<unsigned char>(exp[y])) && exp[y + 1] == '-' &&
            std::isalnum(static_cast<unsigned char>(exp[y + 2])) && exp[y + 3] == ']') {
          const bool outside =
              c < static_cast<unsigned char>(exp[y]) || c > static_cast<unsigned char>(exp[y + 2]);
          if (negate != outside) result = kNoMatch;
          y += 3;
        } else {
          bool member = false;
          for (; exp[y] != ']'; ++y) {
            if (exp[y] == '\0') return kNoMatch;  // never closed
            member |= c == static_cast<unsigned char>(exp[y]);
          }
          if (negate == member) result = kNoMatch;
        }
        break;
      }
      case '(':
        return MatchUnion(str + x, exp + y, caseInsensitive, limits);
      case '?':
        break;
      case '\\':
        if (exp[y + 1] == '\0') return kNoMatch;  // a lone backslash at the end
        ++y;
        [[fallthrough]];
      default:
        if (caseInsensitive) {
          if (std::toupper(static_cast<unsigned char>(str[x])) != std::toupper(static_cast<unsigned char>(exp[y])))
            result = kNoMatch;
        } else if (str[x] != exp[y]) {
          result = kNoMatch;
        }
        break;
    }
    if (result != kMatch) return result;
  }
  return str[x] != '\0' ? kNoMatch : kMatch;
}

}  // namespace

int PORT_RegExpValid(const char* exp) {
  if (std::strlen(exp) > kMaxExpressionLength) return SHEXP_INVALID;
  const int x = ValidSubexp(exp, '\0');
  if (x == kPlain) return SHEXP_PLAIN;
  return x < 0 ? SHEXP_INVALID : SHEXP_VALID;
}

int PORT_RegExpMatch(const char* str, const char* xp, PRBool case_insensitive) {
  if (std::strlen(xp) > kMaxExpressionLength) return 1;
  std::string exp(xp);
  // The last unescaped '~' (not in the first place) starts the exclusion.
  for (size_t x = exp.size() > 0 ? exp.size() - 1 : 0; x > 0; --x) {
    if (exp[x] == '~' && exp[x - 1] != '\\') {
      const std::string exclusion = exp.substr(x + 1);
      exp.resize(x);
      Limits limits;
      // A pattern too costly to decide counts as matched here, so that the
      // string is refused rather than let through.
      if (Match(str, exclusion.c_str(), case_insensitive != 0, limits) == kMatch || limits.steps > kStepBudget)
        return 1;
      break;
    }
  }
  Limits limits;
  return Match(str, exp.c_str(), false, limits) == kMatch ? 0 : 1;
}

namespace {

int Search(const char* str, const char* exp, PRBool caseInsensitive) {
  switch (PORT_RegExpValid(exp)) {
    case SHEXP_INVALID:
      return -1;
    case SHEXP_PLAIN:
      return std::strcmp(exp, str) == 0 ? 0 : 1;
    default:
      return PORT_RegExpMatch(str, exp, caseInsensitive);
  }
}

}  // namespace

int PORT_RegExpSearch(const char* str, const char* exp) { return Search(str, exp, PR_FALSE); }

int PORT_RegExpCaseSearch(const char* str, const char* exp) { return Search(str, exp, PR_TRUE); }
