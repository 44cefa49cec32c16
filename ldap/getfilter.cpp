// Search-filter configuration: reading the filter lists (the format is
// described in ldap.h), choosing the filters for a typed value, and building
// a filter from a template with the value escaped.
#include <cstring>
#include <fstream>
#include <regex.h>
#include <sstream>
#include <string>
#include <vector>

#include "ldap/ldap_internal.h"

namespace ks::ldap {

// Splits a configuration line into tokens: runs of non-blank characters or
// texts in double quotes (a backslash keeps the next character). *bad is
// set for an unterminated quote.
std::vector<std::string> ConfigTokens(const std::string& line, bool* bad) {
  // As an example, the line "a \"b" c gives two tokens: a "b and c.
  std::vector<std::string> out;
  *bad = false;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string tok;
    // A quote opens a quoted token just at the token's start: in ab"c it is an ordinary character.
    // After the closing quote a new token may begin without a blank.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        // A backslash as the very last character has nothing to keep; it is stored as itself and
        // the quote then counts as unterminated.
        if (c == '\\' && i < line.size()) {
          tok.push_back(line[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          tok.push_back(c);
        }
      }
      if (!closed) *bad = true;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') tok.push_back(line[i++]);
    }
    // Empty quotes give an empty token, which counts when the caller tells line kinds apart by the
    // number of tokens.
    out.push_back(tok);
  }
  return out;
}

// The match is exact, including case. -1 makes ldap_init_getfilter_buf reject the whole
// configuration.
int ScopeWord(const std::string& s) {
  if (s == "base") return LDAP_SCOPE_BASE;
  if (s == "onelevel") return LDAP_SCOPE_ONELEVEL;
  if (s == "subtree") return LDAP_SCOPE_SUBTREE;
  return -1;
}

}  // namespace ks::ldap

namespace {

char* Dup(const std::string& s) { return ksldapi_strdup(s.c_str()); }

void FreeInfos(LDAPFiltInfo* fi) {
  while (fi) {
    LDAPFiltInfo* next = fi->lfi_next;
    ksldapi_free(fi->lfi_filter);
    ksldapi_free(fi->lfi_desc);
    ksldapi_free(fi);
    fi = next;
  }
}

// The words point into lfd_curvalcopy, so they are dropped together with it. Clearing the fields
// allows a repeated call, and a null lfd_curfip makes ldap_getnextfilter return null.
void FreeCurrent(LDAPFiltDesc* lfdp) {
  ksldapi_free(lfdp->lfd_curval);
  ksldapi_free(lfdp->lfd_curvalcopy);
  ksldapi_free(lfdp->lfd_curvalwords);
  lfdp->lfd_curval = lfdp->lfd_curvalcopy = nullptr;
  lfdp->lfd_curvalwords = nullptr;
  lfdp->lfd_curfip = nullptr;
}

// Whether a pattern is small enough to compile: the regular-expression
// compiler expands repetitions by copying, so "x{200}{200}" or "x++++..."
// would take gigabytes. Patterns of configuration files are short; longer
// ones, stacked repetition operators and large counts are refused.
bool Reasonable(const char* pattern) {
  size_t len = std::strlen(pattern);
  if (len > 512) return false;
  long product = 1;
  int copies = 0;
  bool after_quantifier = false;
  for (const char* p = pattern; *p; ++p) {
    // An escaped character is a literal, so \* is not a repetition and may itself be followed by
    // one.
    if (*p == '\\' && p[1]) {
      ++p;
      after_quantifier = false;
      continue;
    }
    bool quantifier = *p == '*' || *p == '+' || *p == '?' || *p == '{';
    if (quantifier && after_quantifier) return false;
    after_quantifier = quantifier;
    if (*p == '+' && ++copies > 16) return false;
    if (*p != '{') continue;
    long n = 0;
    for (++p; *p && *p != '}'; ++p) {
      if (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits is refused before n can overflow.
        if (n > 1000) return false;
      }
    }
    // Counts multiply across the whole pattern, because nested groups do: (a{40}){30} makes 1200
    // and is refused, (a{30}){30} makes 900 and passes. A count of 0 is taken as 1, or it would
    // cancel the counts around it.
    product *= (n < 1 ? 1 : n);
    if (product > 1000) return false;
    // With no closing brace the inner loop stops on the terminating zero; the outer loop's step
    // would then go past the end of the string.
    if (!*p) break;
  }
  return true;
}

// When this returns true the caller owns *re and must call regfree; after false there is nothing
// to free. REG_NOSUB suffices because the callers need no match positions.
bool Compile(regex_t* re, const char* pattern) {
  return Reasonable(pattern) && regcomp(re, pattern, REG_EXTENDED | REG_NOSUB) == 0;
}

// A pattern that does not compile counts as no match. The search is not anchored: "b" matches
// "abc" unless the pattern has ^ or $.
bool Matches(const char* pattern, const char* text) {
  regex_t re;
  if (!Compile(&re, pattern)) return false;
  bool ok = regexec(&re, text, 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

// Escapes a value for a filter: ( ) \ * become \28 \29 \5c \2a.
bool AppendEscaped(std::string* out, const char* v) {
  for (const char* p = v ? v : ""; *p; ++p) {
    switch (*p) {
      case '(': *out += "\\28"; break;
      case ')': *out += "\\29"; break;
      case '\\': *out += "\\5c"; break;
      case '*': *out += "\\2a"; break;
      default: out->push_back(*p);
    }
  }
  return true;
}

}  // namespace

// Fills a template: %a is the attribute, %v the whole value, %v2 the second word, %v2- the second
// to the last, %v$ the last and %% a percent sign. With the words red, dark and blue, (cn=%v2-)
// becomes (cn=dark blue). Value and words are escaped; prefix, suffix, attr and the template's own
// text go in as they are.
int ldap_build_filter(char* buf, size_t buflen, const char* pattern, const char* prefix, const char* suffix,
                      const char* attr, const char* value, char** valwords) {
  if (!buf || !buflen || !pattern) return LDAP_PARAM_ERROR;
  int nwords = 0;
  while (valwords && valwords[nwords]) ++nwords;
  std::string out(prefix ? prefix : "");
  for (const char* p = pattern; *p; ++p) {
    if (*p != '%' || !p[1]) {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == 'a') {
      out += attr ? attr : "";
    } else if (*p == 'v') {
      if (p[1] >= '1' && p[1] <= '9') {
        int n = p[1] - '0';
        ++p;
        bool rest = p[1] == '-';
        if (rest) ++p;
        // A word number beyond the last word inserts nothing, so %v3 with two words leaves a gap,
        // not an error.
        for (int i = n - 1; i < nwords && i >= 0; ++i) {
          if (i > n - 1) out.push_back(' ');
          AppendEscaped(&out, valwords[i]);
          if (!rest) break;
        }
      } else if (p[1] == '$') {
        ++p;
        if (nwords) AppendEscaped(&out, valwords[nwords - 1]);
      } else {
        AppendEscaped(&out, value);
      }
    } else if (*p == '%') {
      out.push_back('%');
    } else {
      // An unknown code is kept with its percent sign: %x stays %x.
      out.push_back('%');
      out.push_back(*p);
    }
  }
  out += suffix ? suffix : "";
  // A result that does not fit is not cut short, as half a filter would be malformed or mean
  // something else. With buflen 10, nine characters fit beside the terminating zero.
  if (out.size() + 1 > buflen) {
    buf[0] = '\0';
    return LDAP_SIZELIMIT_EXCEEDED;
  }
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return LDAP_SUCCESS;
}

// The number of tokens tells the kind of line. One is a tag; four or five are a pattern, its word
// delimiters, a filter, a description and perhaps a scope; two or three are a further filter for
// the latest pattern. One bad line discards everything and gives null.
LDAPFiltDesc* ldap_init_getfilter_buf(const char* buf, long buflen) {
  auto* lfdp = static_cast<LDAPFiltDesc*>(ksldapi_calloc(1, sizeof(LDAPFiltDesc)));
  if (!lfdp) return nullptr;
  std::istringstream in(std::string(buf ? buf : "", buf && buflen > 0 ? static_cast<size_t>(buflen) : 0));
  std::string line;
  LDAPFiltList* list = nullptr;
  LDAPFiltList** listtail = &lfdp->lfd_filtlist;
  LDAPFiltInfo** infotail = nullptr;
  bool ok = true;
  while (ok && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    bool bad;
    std::vector<std::string> t = ks::ldap::ConfigTokens(line, &bad);
    if (bad) {
      ok = false;
      break;
    }
    // A line of blanks is skipped, such as the lone carriage return left from an empty line with
    // CRLF ends.
    if (t.empty()) continue;
    if (t.size() == 1) {
      list = static_cast<LDAPFiltList*>(ksldapi_calloc(1, sizeof(LDAPFiltList)));
      if (!list || !(list->lfl_tag = Dup(t[0]))) {
        ksldapi_free(list);
        ok = false;
        break;
      }
      *listtail = list;
      // Linked in as soon as it has its tag, so that ldap_getfilter_free also reaches a
      // half-filled list after an error. A null infotail marks a tag that has no pattern yet.
      listtail = &list->lfl_next;
      infotail = nullptr;
      continue;
    }
    if (!list) {
      ok = false;  // a filter before any tag
      break;
    }
    size_t first = 0;
    if (t.size() >= 4) {
      // A new pattern of the current tag: it becomes a list of its own with
      // the same tag, so each list has one pattern.
      if (infotail) {
        auto* more = static_cast<LDAPFiltList*>(ksldapi_calloc(1, sizeof(LDAPFiltList)));
        if (!more || !(more->lfl_tag = Dup(list->lfl_tag))) {
          ksldapi_free(more);
          ok = false;
          break;
        }
        *listtail = more;
        listtail = &more->lfl_next;
        list = more;
      }
      regex_t re;
      // Compiled just to reject a bad pattern at load time; the text is what is kept, and Matches
      // compiles it again for each lookup.
      if (!Compile(&re, t[0].c_str())) {
        ok = false;
        break;
      }
      regfree(&re);
      list->lfl_pattern = Dup(t[0]);
      list->lfl_delims = Dup(t[1]);
      if (!list->lfl_pattern || !list->lfl_delims) {
        ok = false;
        break;
      }
      infotail = &list->lfl_ilist;
      // Skips the pattern and delimiters, so both kinds of filter line are read alike from here:
      // five tokens leave three, the last being the scope.
      first = 2;
    } else if (!infotail) {
      ok = false;  // a filter without a pattern
      break;
    }
    if (t.size() - first < 2 || t.size() - first > 3) {
      ok = false;
      break;
    }
    auto* fi = static_cast<LDAPFiltInfo*>(ksldapi_calloc(1, sizeof(LDAPFiltInfo)));
    if (!fi) {
      ok = false;
      break;
    }
    *infotail = fi;
    infotail = &fi->lfi_next;
    fi->lfi_filter = Dup(t[first]);
    fi->lfi_desc = Dup(t[first + 1]);
    fi->lfi_scope = LDAP_SCOPE_SUBTREE;
    if (t.size() - first == 3) {
      fi->lfi_scope = ks::ldap::ScopeWord(t[first + 2]);
      if (fi->lfi_scope < 0) ok = false;
    }
    if (!fi->lfi_filter || !fi->lfi_desc) ok = false;
    if (ok) {
      // Judged on the template, not on the typed value: (cn=%v) is exact, (cn=%v*) and (cn~=%v)
      // are not.
      fi->lfi_isexact = !std::strchr(fi->lfi_filter, '*') && !std::strstr(fi->lfi_filter, "~=");
    }
  }
  if (!ok) {
    ldap_getfilter_free(lfdp);
    return nullptr;
  }
  return lfdp;
}

LDAPFiltDesc* ldap_init_getfilter(const char* fname) {
  if (!fname) return nullptr;
  std::ifstream in(fname, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return ldap_init_getfilter_buf(text.data(), static_cast<long>(text.size()));
}

// Stores copies; null removes an affix. Filters built after this call use the new affixes, even
// partway through a series from ldap_getfirstfilter.
void ldap_setfilteraffixes(LDAPFiltDesc* lfdp, const char* prefix, const char* suffix) {
  if (!lfdp) return;
  ksldapi_free(lfdp->lfd_filtprefix);
  ksldapi_free(lfdp->lfd_filtsuffix);
  lfdp->lfd_filtprefix = prefix ? ksldapi_strdup(prefix) : nullptr;
  lfdp->lfd_filtsuffix = suffix ? ksldapi_strdup(suffix) : nullptr;
}

// Two expressions are tested: tagpat from the caller against a list's tag, and the list's pattern
// against the value. The first list that passes both supplies the filters, and later lists are not
// tried when its filters run out.
LDAPFiltInfo* ldap_getfirstfilter(LDAPFiltDesc* lfdp, const char* tagpat, const char* value) {
  if (!lfdp || !tagpat || !value) return nullptr;
  FreeCurrent(lfdp);
  for (LDAPFiltList* fl = lfdp->lfd_filtlist; fl; fl = fl->lfl_next) {
    if (!fl->lfl_pattern || !Matches(tagpat, fl->lfl_tag) || !Matches(fl->lfl_pattern, value)) continue;
    // Two copies are needed: strtok_r writes zeros into one to cut it into words, while the other
    // stays whole for %v.
    lfdp->lfd_curval = ksldapi_strdup(value);
    lfdp->lfd_curvalcopy = ksldapi_strdup(value);
    if (!lfdp->lfd_curval || !lfdp->lfd_curvalcopy) {
      FreeCurrent(lfdp);
      return nullptr;
    }
    // Words of the value, pointing into the copy.
    size_t n = 0;
    std::vector<char*> words;
    char* save = nullptr;
    const char* delims = fl->lfl_delims ? fl->lfl_delims : " ";
    // A run of delimiters counts as one: "a, b" with comma and blank as delimiters gives two
    // words, with no empty one between.
    for (char* w = strtok_r(lfdp->lfd_curvalcopy, delims, &save); w; w = strtok_r(nullptr, delims, &save)) {
      words.push_back(w);
      ++n;
    }
    // The extra zeroed slot is the null end mark by which ldap_build_filter counts the words.
    lfdp->lfd_curvalwords = static_cast<char**>(ksldapi_calloc(n + 1, sizeof(char*)));
    if (!lfdp->lfd_curvalwords) {
      FreeCurrent(lfdp);
      return nullptr;
    }
    for (size_t i = 0; i < n; ++i) lfdp->lfd_curvalwords[i] = words[i];
    lfdp->lfd_curfip = fl->lfl_ilist;
    return ldap_getnextfilter(lfdp);
  }
  return nullptr;
}

// The returned structure and its filter text lie inside lfdp: the next call overwrites them, and
// the caller must not free them.
LDAPFiltInfo* ldap_getnextfilter(LDAPFiltDesc* lfdp) {
  if (!lfdp || !lfdp->lfd_curfip) return nullptr;
  LDAPFiltInfo* fi = lfdp->lfd_curfip;
  // Moves on before building, so a filter too long for lfd_filter gives null for this call and the
  // next call continues with the one after it.
  lfdp->lfd_curfip = fi->lfi_next;
  if (ldap_build_filter(lfdp->lfd_filter, sizeof lfdp->lfd_filter, fi->lfi_filter, lfdp->lfd_filtprefix,
                        lfdp->lfd_filtsuffix, nullptr, lfdp->lfd_curval, lfdp->lfd_curvalwords) != LDAP_SUCCESS) {
    return nullptr;
  }
  lfdp->lfd_retfi.lfi_filter = lfdp->lfd_filter;
  lfdp->lfd_retfi.lfi_desc = fi->lfi_desc;
  lfdp->lfd_retfi.lfi_scope = fi->lfi_scope;
  lfdp->lfd_retfi.lfi_isexact = fi->lfi_isexact;
  lfdp->lfd_retfi.lfi_next = nullptr;
  return &lfdp->lfd_retfi;
}

// Also ends the life of results from ldap_getnextfilter, which point into lfdp and its lists. It
// must cope with fields that are still null, since a failed load is cleaned up here too.
void ldap_getfilter_free(LDAPFiltDesc* lfdp) {
  if (!lfdp) return;
  LDAPFiltList* fl = lfdp->lfd_filtlist;
  while (fl) {
    LDAPFiltList* next = fl->lfl_next;
    FreeInfos(fl->lfl_ilist);
    ksldapi_free(fl->lfl_tag);
    ksldapi_free(fl->lfl_pattern);
    ksldapi_free(fl->lfl_delims);
    ksldapi_free(fl);
    fl = next;
  }
  FreeCurrent(lfdp);
  ksldapi_free(lfdp->lfd_filtprefix);
  ksldapi_free(lfdp->lfd_filtsuffix);
  ksldapi_free(lfdp);
}
