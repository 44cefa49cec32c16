// The expression is compiled into a small nondeterministic automaton and
// run over the text with a set of live states, so no input can make the
// match take exponential time.
#include "platform/servercore/shexp.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Op { kChar, kAny, kSet, kSplit, kJump, kMatch };

struct State {
  Op op;
  unsigned char c = 0;
  bool negate = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kSet
  int next = -1;   // kChar/kAny/kSet/kJump: the following state
  int alt = -1;    // kSplit: the second way
};

class Compiler {
 public:
  Compiler(const char* exp, size_t len, bool fold) : p_(exp), end_(exp + len), fold_(fold) {}

  // Compiles the whole text; false when it is malformed.
  bool Compile(std::vector<State>* out) {
    int start;
    int tail;
    if (!Alternation(0, &start, &tail) || p_ != end_) return false;
    int m = Add({Op::kMatch});
    Patch(tail, m);
    start_ = start;
    *out = std::move(states_);
    return true;
  }
  int start() const { return start_; }

 private:
  // A fragment is a start state and a list of dangling "next" slots, kept as
  // a chain of kJump states whose next is -1; the last one is returned.
  int Add(State s) {
    states_.push_back(std::move(s));
    return static_cast<int>(states_.size()) - 1;
  }
  void Patch(int tail, int target) { states_[tail].next = target; }

  // sequence ( '|' sequence )*, inside parentheses when depth > 0
  bool Alternation(int depth, int* start, int* tail) {
    int s, t;
    if (!Sequence(depth, &s, &t)) return false;
    if (depth == 0 || p_ == end_ || *p_ != '|') {
      *start = s;
      *tail = t;
      return true;
    }
    int join = Add({Op::kJump});
    Patch(t, join);
    std::vector<int> starts{s};
    while (p_ != end_ && *p_ == '|') {
      ++p_;
      if (!Sequence(depth, &s, &t)) return false;
      Patch(t, join);
      starts.push_back(s);
    }
    // Chain of splits over the alternatives.
    int first = starts.back();
    for (size_t i = starts.size() - 1; i-- > 0;) {
      State sp{Op::kSplit};
      sp.next = starts[i];
      sp.alt = first;
      first = Add(std::move(sp));
    }
    *start = first;
    *tail = join;
    return true;
  }

  bool Sequence(int depth, int* start, int* tail) {
    int head = Add({Op::kJump});
    int cur = head;
    while (p_ != end_) {
      char c = *p_;
      if (c == '|' && depth > 0) break;
      if (c == ')' && depth > 0) break;
      if (c == ')' || c == '|') {
        // Outside parentheses these are ordinary characters.
        cur = Single(cur, static_cast<unsigned char>(c));
        ++p_;
        continue;
      }
      if (c == '*') {
        ++p_;
        // loop: split -> any -> back to split; out through the split.
        State any{Op::kAny};
        int a = Add(std::move(any));
        State sp{Op::kSplit};
        sp.next = a;
        int s = Add(std::move(sp));
        states_[a].next = s;
        Patch(cur, s);
        int out = Add({Op::kJump});
        states_[s].alt = out;
        cur = out;
        continue;
      }
      if (c == '?') {
        ++p_;
        int a = Add({Op::kAny});
        Patch(cur, a);
        int out = Add({Op::kJump});
        states_[a].next = out;
        cur = out;
        continue;
      }
      if (c == '[') {
        ++p_;
        State set{Op::kSet};
        if (p_ != end_ && (*p_ == '^' || *p_ == '!')) {
          set.negate = true;
          ++p_;
        }
        bool first = true;
        while (p_ != end_ && (*p_ != ']' || first)) {
          first = false;
          unsigned char lo = static_cast<unsigned char>(*p_);
          if (lo == '\\') {
            if (++p_ == end_) return false;
            lo = static_cast<unsigned char>(*p_);
          }
          ++p_;
          unsigned char hi = lo;
          if (p_ + 1 < end_ && *p_ == '-' && p_[1] != ']') {
            ++p_;
            hi = static_cast<unsigned char>(*p_);
            if (hi == '\\') {
              if (++p_ == end_) return false;
              hi = static_cast<unsigned char>(*p_);
            }
            ++p_;
            if (hi < lo) return false;
          }
          if (fold_) {
            AddFolded(&set, lo, hi);
          } else {
            set.ranges.emplace_back(lo, hi);
          }
        }
        if (p_ == end_) return false;  // unterminated set
        ++p_;
        int s = Add(std::move(set));
        Patch(cur, s);
        int out = Add({Op::kJump});
        states_[s].next = out;
        cur = out;
        continue;
      }
      if (c == '(') {
        ++p_;
        int s, t;
        if (!Alternation(depth + 1, &s, &t)) return false;
        if (p_ == end_ || *p_ != ')') return false;
        ++p_;
        Patch(cur, s);
        cur = t;
        continue;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        c = *p_;
      }
      cur = Single(cur, static_cast<unsigned char>(c));
      ++p_;
    }
    *start = head;
    *tail = cur;
    return true;
  }

  int Single(int cur, unsigned char c) {
    State s{Op::kChar};
    s.c = fold_ ? static_cast<unsigned char>(std::tolower(c)) : c;
    int id = Add(std::move(s));
    Patch(cur, id);
    int out = Add({Op::kJump});
    states_[id].next = out;
    return out;
  }

  static void AddFolded(State* set, unsigned char lo, unsigned char hi) {
    set->ranges.emplace_back(lo, hi);
    for (unsigned c = lo; c <= hi; ++c) {
      unsigned char l = static_cast<unsigned char>(std::tolower(static_cast<int>(c)));
      if (l != c) set->ranges.emplace_back(l, l);
    }
  }

  const char* p_;
  const char* end_;
  bool fold_;
  int start_ = -1;
  std::vector<State> states_;
};

bool SetHas(const State& s, unsigned char c) {
  bool in = false;
  for (const auto& r : s.ranges) {
    if (c >= r.first && c <= r.second) {
      in = true;
      break;
    }
  }
  return in != s.negate;
}

// A compiled expression.
struct Program {
  std::vector<State> states;
  int start = -1;
  bool valid = false;
};

// Expressions are compiled once per thread and kept: a server matches the
// same few expressions (the method and type of its directives, its host
// rules) on every request. The cache is per thread, so no lock is taken;
// the oldest entry makes room when it is full.
struct CacheEntry {
  std::string exp;
  bool fold = false;
  Program prog;
};

constexpr size_t kCacheSize = 32;

struct ThreadState {
  std::vector<CacheEntry> cache;
  size_t next_victim = 0;
  // The matcher's working sets, kept between calls.
  std::vector<int> cur, next, stack;
  std::vector<char> on;
};

ThreadState& thread_state() {
  thread_local ThreadState t;
  return t;
}

const Program& Compiled(ThreadState& t, const char* exp, size_t len, bool fold) {
  for (const CacheEntry& e : t.cache) {
    if (e.fold == fold && e.exp.size() == len && std::memcmp(e.exp.data(), exp, len) == 0) return e.prog;
  }
  CacheEntry entry;
  entry.exp.assign(exp, len);
  entry.fold = fold;
  Compiler comp(exp, len, fold);
  entry.prog.valid = comp.Compile(&entry.prog.states);
  entry.prog.start = comp.start();
  if (t.cache.size() < kCacheSize) {
    t.cache.push_back(std::move(entry));
    return t.cache.back().prog;
  }
  CacheEntry& slot = t.cache[t.next_victim];
  t.next_victim = (t.next_victim + 1) % kCacheSize;
  slot = std::move(entry);
  return slot.prog;
}

void AddState(const std::vector<State>& prog, int id, std::vector<int>* list, std::vector<char>* on,
              std::vector<int>* stack) {
  // Iterative closure over jumps and splits.
  stack->clear();
  stack->push_back(id);
  while (!stack->empty()) {
    int s = stack->back();
    stack->pop_back();
    if (s < 0 || (*on)[static_cast<size_t>(s)]) continue;
    (*on)[static_cast<size_t>(s)] = 1;
    const State& st = prog[static_cast<size_t>(s)];
    if (st.op == Op::kJump) {
      stack->push_back(st.next);
    } else if (st.op == Op::kSplit) {
      stack->push_back(st.alt);
      stack->push_back(st.next);
    } else {
      list->push_back(s);
    }
  }
}

// Characters that make an expression more than a plain text.
bool IsLiteral(const char* exp, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    switch (exp[i]) {
      case '*': case '?': case '[': case '(': case '\\': case '~':
        return false;
      default:
        break;
    }
  }
  return true;
}

// -1 invalid, 0 match, 1 no match for one expression without '~'.
int Run(const char* str, const char* exp, size_t len, bool fold) {
  if (IsLiteral(exp, len)) {
    // A plain text matches itself only (every character stands for itself,
    // ')' and '|' included outside parentheses).
    size_t i = 0;
    for (; i < len; ++i) {
      unsigned char a = static_cast<unsigned char>(str[i]);
      unsigned char b = static_cast<unsigned char>(exp[i]);
      if (a == 0) return SHEXP_NOMATCH;
      if (fold) {
        a = static_cast<unsigned char>(std::tolower(a));
        b = static_cast<unsigned char>(std::tolower(b));
      }
      if (a != b) return SHEXP_NOMATCH;
    }
    return str[i] == '\0' ? SHEXP_MATCH : SHEXP_NOMATCH;
  }
  ThreadState& t = thread_state();
  const Program& program = Compiled(t, exp, len, fold);
  if (!program.valid) return SHEXP_INVALID;
  const std::vector<State>& prog = program.states;
  std::vector<int>& cur = t.cur;
  std::vector<int>& next = t.next;
  std::vector<char>& on = t.on;
  cur.clear();
  on.assign(prog.size(), 0);
  AddState(prog, program.start, &cur, &on, &t.stack);
  for (const char* p = str; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (fold) c = static_cast<unsigned char>(std::tolower(c));
    next.clear();
    std::fill(on.begin(), on.end(), 0);
    for (int s : cur) {
      const State& st = prog[static_cast<size_t>(s)];
      bool ok = (st.op == Op::kAny) || (st.op == Op::kChar && st.c == c) ||
                (st.op == Op::kSet && SetHas(st, c));
      if (ok) AddState(prog, st.next, &next, &on, &t.stack);
    }
    cur.swap(next);
    if (cur.empty()) return SHEXP_NOMATCH;
  }
  for (int s : cur) {
    if (prog[static_cast<size_t>(s)].op == Op::kMatch) return SHEXP_MATCH;
  }
  return SHEXP_NOMATCH;
}

// Position of the top-level '~' (outside sets, groups and escapes), or -1.
long FindExclusion(const char* exp) {
  int depth = 0;
  bool in_set = false;
  for (const char* p = exp; *p; ++p) {
    if (*p == '\\') {
      if (!p[1]) return -1;
      ++p;
      continue;
    }
    if (in_set) {
      if (*p == ']') in_set = false;
      continue;
    }
    if (*p == '[') {
      in_set = true;
      if (p[1] == '^' || p[1] == '!') ++p;
      if (p[1] == ']') ++p;
    } else if (*p == '(') {
      ++depth;
    } else if (*p == ')') {
      if (depth > 0) --depth;
    } else if (*p == '~' && depth == 0) {
      return p - exp;
    }
  }
  return -1;
}

int Compare(const char* str, const char* exp, bool fold) {
  if (!str || !exp) return SHEXP_INVALID;
  long tilde = FindExclusion(exp);
  if (tilde < 0) return Run(str, exp, std::strlen(exp), fold);
  const char* rest = exp + tilde + 1;
  if (FindExclusion(rest) >= 0) return SHEXP_INVALID;
  int a = Run(str, exp, static_cast<size_t>(tilde), fold);
  int b = Run(str, rest, std::strlen(rest), fold);
  if (a == SHEXP_INVALID || b == SHEXP_INVALID) return SHEXP_INVALID;
  return (a == SHEXP_MATCH && b != SHEXP_MATCH) ? SHEXP_MATCH : SHEXP_NOMATCH;
}

}  // namespace

int shexp_cmp(const char* str, const char* exp) { return Compare(str, exp, false); }
int shexp_casecmp(const char* str, const char* exp) { return Compare(str, exp, true); }
int shexp_valid(const char* exp) { return Compare("", exp, false) == SHEXP_INVALID ? -1 : 0; }
