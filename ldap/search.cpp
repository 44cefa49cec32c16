// Search: the search calls, the search request, and the translation of a
// filter text (RFC 2254 form, with the older backslash-character escapes)
// into the BER filter of RFC 2251.
//
// Values in a filter text are taken as the caller wrote them: the callers
// that put user input into filters escape it first.
#include <cstring>
#include <string>
#include <string_view>

#include "ldap/ldap_internal.h"
#include "platform/base/ascii.h"

namespace {

using ks::base::HexDigitValue;
using ks::base::IsHexDigit;

// Unescapes a filter value: \XX is a byte, \c (c not a hex digit) is c,
// \X followed by a non-hex character fails, a cut-short escape is dropped.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  // Each pass takes one literal byte or one whole escape. A false return leaves the bytes decoded
  // so far in *out, so callers use it only after true.
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (i + 1 >= in.size()) break;  // cut short: dropped
    char a = in[i + 1];
    if (!IsHexDigit(a)) {
      // The character after the backslash is taken as it stands, so "\*" and "\(" give a plain '*'
      // and '('.
      out->push_back(a);
      ++i;
      continue;
    }
    if (i + 2 >= in.size()) break;  // cut short: dropped
    char b = in[i + 2];
    if (!IsHexDigit(b)) return false;
    // For "\2a" this is 2 * 16 + 10 = 42, the byte of '*'. "\00" gives a zero byte, so the result
    // has to be handled by length and not as a C string.
    out->push_back(static_cast<char>(HexDigitValue(a) * 16 + HexDigitValue(b)));
    i += 2;
  }
  return true;
}

// Position of the next unescaped '*' at or after from, or npos.
size_t FindStar(std::string_view s, size_t from) {
  // Steps over escapes by the same lengths as Unescape, so that a star written as an escape does
  // not count as a wildcard.
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
        // Skips the two hex digits; the loop's own step passes the backslash. In "\2a*" the search
        // goes from 0 to 3 and finds the star there.
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    if (s[i] == '*') return i;
  }
  return std::string_view::npos;
}

// Index of the ')' matching an opening parenthesis whose content starts at
// `from`, or npos.
size_t MatchingParen(std::string_view s, size_t from) {
  // Starts at 1 for the parenthesis the caller has already passed. For "(a=1)" with from = 1 the
  // result is 4.
  int depth = 1;
  bool escaped = false;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      // Skipping one character is enough for hex escapes too: in "\28" the 2 is skipped and the 8
      // is an ordinary character.
      escaped = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The ranges are spelled out so that the locale has no say. A blank or a zero byte is refused,
// which is what lets PutSimple pass the type on as a C string.
bool ValidType(std::string_view t) {
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == ';' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Folds ASCII letters only, which is enough for the "dn" keyword it is used on.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Passes the length along, so values with zero bytes from "\00" are written whole.
bool PutOString(BerElement* ber, ber_tag_t tag, const std::string& v) {
  return ber_put_ostring(ber, v.data(), static_cast<ber_len_t>(v.size()), tag) != -1;
}

bool PutSimple(BerElement* ber, std::string_view item) {
  // The first '=' splits the item; later ones belong to the value. "cn=a=b" has the type cn and
  // the value a=b.
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view value = item.substr(eq + 1);
  // With nothing before the '=' there is no operator character, and the zero byte falls through to
  // equality.
  char op = eq > 0 ? item[eq - 1] : '\0';
  // "=" alone is equality; "<=", ">=", "~=" and ":=" name their filter
  // choice and are not part of the type.
  ber_tag_t tag;
  switch (op) {
    case '<': tag = 0xa6; break;
    case '>': tag = 0xa5; break;
    case '~': tag = 0xa8; break;
    case ':': tag = 0xa9; break;
    default: tag = 0xa3; break;
  }
  // Drops the operator character as well, except for equality. "age>=5" has its '=' at 4, so the
  // type is the first 3 characters, age.
  std::string_view type = item.substr(0, tag == 0xa3 ? eq : eq - 1);
  if (!ValidType(type)) return false;
  std::string v;
  std::string t(type);
  if (tag == 0xa9) {
    // type[:dn][:rule]
    size_t c = type.rfind(':');
    if (c == std::string_view::npos) return false;
    std::string_view last = type.substr(c + 1);
    std::string_view rest = type.substr(0, c);
    bool dnattrs = false;
    std::string_view rule;
    // Reads the parts from the right. In "cn:dn:=x" the last part is the dn keyword, so no rule is
    // given and cn is the type.
    if (EqualsNoCase(last, "dn")) {
      dnattrs = true;
    } else {
      rule = last;
      size_t c2 = rest.rfind(':');
      if (c2 != std::string_view::npos) {
        if (!EqualsNoCase(rest.substr(c2 + 1), "dn")) return false;
        dnattrs = true;
        rest = rest.substr(0, c2);
      }
    }
    if (!Unescape(value, &v)) return false;
    if (ber_start_seq(ber, 0xa9) == -1) return false;
    if (!rule.empty() && !PutOString(ber, 0x81, std::string(rule))) return false;
    if (!rest.empty() && !PutOString(ber, 0x82, std::string(rest))) return false;
    if (!PutOString(ber, 0x83, v)) return false;
    if (ber_put_boolean(ber, dnattrs ? 1 : 0, 0x84) == -1) return false;
    return ber_put_seq(ber) != -1;
  }
  if (tag == 0xa3) {
    // A bare star asks whether the attribute is present, and only the type is sent. "\2a" does not
    // equal "*" here and ends up below as equality with a literal star.
    if (value == "*") return ber_put_ostring(ber, t.data(), static_cast<ber_len_t>(t.size()), 0x87) != -1;
    if (FindStar(value, 0) != std::string_view::npos) {
      // The 't' sets the tag of the sequence opened next. Two sequences stay open, the filter and
      // its list of pieces, until the "}}" after the loop.
      if (ber_printf(ber, "t{s{", 0xa4U, t.c_str()) == -1) return false;
      size_t start = 0;
      bool first = true;
      for (;;) {
        size_t star = FindStar(value, start);
        std::string_view piece = value.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
        // For "a*b*c" the pieces a, b and c get 0x80, 0x81 and 0x82. The first piece cannot also
        // be the last, since this branch needs at least one star.
        ber_tag_t ptag = first ? 0x80 : (star == std::string_view::npos ? 0x82 : 0x81);
        // Empty pieces come from a star at either end or two in a row and are not sent: "*b*"
        // sends just b, with 0x81.
        if (!piece.empty()) {
          // Unescaping comes after the split. Done before it, an escaped star would turn into a
          // wildcard.
          if (!Unescape(piece, &v)) return false;
          if (!PutOString(ber, ptag, v)) return false;
        }
        if (star == std::string_view::npos) break;
        first = false;
        start = star + 1;
      }
      return ber_printf(ber, "}}") != -1;
    }
  }
  // Equality without a wildcard and the "<=", ">=" and "~=" forms end here. In those three a star
  // in the value is an ordinary character.
  if (!Unescape(value, &v)) return false;
  if (ber_printf(ber, "t{s", static_cast<unsigned int>(tag), t.c_str()) == -1) return false;
  // Written by length and not with 's' in the format above, because the value may hold zero bytes.
  if (!PutOString(ber, LBER_DEFAULT, v)) return false;
  return ber_printf(ber, "}") != -1;
}

// Declared ahead because PutFilterList and PutFilterText call each other.
bool PutFilterText(BerElement* ber, std::string_view s, int depth);

// Encodes the parenthesised filters of an "&", "|" or "!" list; *count gets
// how many there were.
bool PutFilterList(BerElement* ber, std::string_view s, int depth, int* count) {
  *count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (pos >= s.size()) break;
    // Inside a list each filter needs its own parentheses: "(&a=1)" fails here.
    if (s[pos] != '(') return false;
    size_t end = MatchingParen(s, pos + 1);
    if (end == std::string_view::npos) return false;
    // Passes the filter with both its parentheses. The raised depth is what bounds the recursion
    // between the two functions.
    if (!PutFilterText(ber, s.substr(pos, end - pos + 1), depth + 1)) return false;
    ++*count;
    pos = end + 1;
  }
  // An empty list is a success with a count of 0; PutFilterText refuses that count for '!' only.
  return true;
}

// Encodes exactly one filter: a parenthesised item or, at the top level, a
// bare item running to the end of the text. Blanks may surround it; anything
// else after it fails the whole filter, so that a second filter is never
// sent in place of what follows the filter in the request.
bool PutFilterText(BerElement* ber, std::string_view s, int depth) {
  if (depth > 256) return false;  // nesting this deep is no filter anyone writes
  size_t pos = 0;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  // An empty or all-blank text is no filter.
  if (pos >= s.size()) return false;
  char c = s[pos];
  if (c == '(') {
    size_t end = MatchingParen(s, pos + 1);
    if (end == std::string_view::npos) return false;
    char op = pos + 1 < s.size() ? s[pos + 1] : '\0';
    if (op == '&' || op == '|' || op == '!') {
      ber_tag_t tag = op == '&' ? 0xa0 : op == '|' ? 0xa1 : 0xa2;
      if (ber_start_set(ber, tag) == -1) return false;
      int count = 0;
      // The content starts after the operator and stops before the closing parenthesis. For
      // "(&(a=1)(b=2))" end is 12, which gives the 10 characters from index 2.
      if (!PutFilterList(ber, s.substr(pos + 2, end - pos - 2), depth, &count)) return false;
      // A negation has exactly one filter: a server would drop the rest of
      // "(!(a=1)(b=2))" and answer for something else than was asked.
      if (op == '!' && count != 1) return false;
      if (ber_put_set(ber) == -1) return false;
    } else {
      if (!PutSimple(ber, s.substr(pos + 1, end - pos - 1))) return false;
    }
    pos = end + 1;
  } else if (c == ')') {
    return false;  // unbalanced
  } else {
    // Reached from the top level only, since PutFilterList passes texts that start with '('.
    // Blanks at the end become part of the value.
    return PutSimple(ber, s.substr(pos));
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return pos == s.size();
}

}  // namespace

// After -1 the element may hold part of a filter, so the caller has to discard it, as
// ldap_build_search_req does.
int ksldapi_put_filter(BerElement* ber, char* str) {
  if (!str) return -1;
  return PutFilterText(ber, std::string_view(str), 0) ? 0 : -1;
}

// On success the caller gets the encoded request in *berp. On failure *berp is null and the
// element has already been freed.
int ldap_build_search_req(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                          LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeoutp,
                          int sizelimit, int msgid, BerElement** berp) {
  (void)clientctrls;
  *berp = nullptr;
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  int size, time, deref;
  {
    SessionLockOf<LDAP_OPTION_LOCK> l(ld);
    // -1 stands for the session's own limit; other values, 0 included, go into the request as
    // given.
    size = sizelimit == -1 ? ld->ld_sizelimit : sizelimit;
    deref = ld->ld_deref;
    if (!timeoutp) {
      time = ld->ld_timelimit;
    } else if (timeoutp->tv_sec >= 1) {
      time = static_cast<int>(timeoutp->tv_sec);
    } else {
      // The request carries whole seconds, and 0 there means no limit. A wait of half a second is
      // therefore sent as 1, while 2.5 seconds is sent as 2.
      time = timeoutp->tv_usec > 0 ? 1 : 0;
    }
  }
  // Opens the message and the search operation inside it; both stay open while the filter is
  // added.
  if (ber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, base ? base : "", scope, deref, size, time,
                 attrsonly ? 1 : 0) == -1) {
    ber_free(ber, 1);
    return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
  }
  // ksldapi_put_filter takes a writable string, hence the copy. A null filter becomes an empty one
  // and fails as a filter error.
  std::string copy(filter ? filter : "");
  if (ksldapi_put_filter(ber, copy.data()) == -1) {
    ber_free(ber, 1);
    return ksldapi_set_error(ld, LDAP_FILTER_ERROR);
  }
  // The first brace closes the attribute list and the second the search operation. The message
  // itself is still open, because the controls belong inside it.
  if (ber_printf(ber, "{v}}", attrs) == -1) {
    ber_free(ber, 1);
    return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
  }
  int rc = ksldapi_put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  *berp = ber;
  return LDAP_SUCCESS;
}

int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                    LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeoutp, int sizelimit,
                    int* msgidp) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (!base) base = "";
  if (!filter || !msgidp || scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBTREE) {
    return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  }
  // Taken before the caches are asked, because an answer from a cache is delivered under this id
  // too.
  int msgid = ksldapi_next_msgid(ld);
  unsigned long key = 0;
  std::string keytext;
  bool have_key = false;
  LDAPMemoryCache* mc = nullptr;
  ldap_memcache_get(ld, &mc);  // read under its lock: another thread may detach it
  if (mc) {
    if (ldap_memcache_createkey(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, &key,
                                &keytext) == LDAP_SUCCESS) {
      have_key = true;
      // On a hit nothing is sent, and the caller collects the answer by the id as for any other
      // search.
      if (ldap_memcache_result(ld, msgid, key, &keytext) == LDAP_SUCCESS) {
        *msgidp = msgid;
        ksldapi_set_error(ld, LDAP_SUCCESS);
        return LDAP_SUCCESS;
      }
    }
  }
  if (ld->ld_cache_on && ld->ld_cache.cache_search) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_search(ld, msgid, LDAP_REQ_SEARCH, base, scope, filter, attrs, attrsonly);
    // Any result but 0 is handed out as the message id, and the search does not go to the server.
    // 0 means the hook has no answer.
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  int rc = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeoutp,
                                 sizelimit, msgid, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  int id = ksldapi_send_initial_request(ld, msgid, LDAP_REQ_SEARCH, base, ber);
  if (id < 0) return ldap_get_lderrno(ld, nullptr, nullptr);
  // Done once the request is out, with the key made before it, so that the answers under this id
  // can be kept. The search succeeds whatever comes of this.
  if (have_key) ldap_memcache_new(ld, id, key, base, &keytext);
  *msgidp = id;
  return LDAP_SUCCESS;
}

int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly) {
  int id;
  // The -1 and the null timeout select the session's own size and time limits.
  if (ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, -1, &id) != LDAP_SUCCESS) {
    return -1;
  }
  return id;
}

int ksldapi_search_wait(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** res) {
  // The 1 asks for the whole answer in one chain, so this waits for the final result and not for
  // the first entry.
  int rc = ldap_result(ld, msgid, 1, timeout, res);
  if (rc <= 0) {
    int err = ldap_get_lderrno(ld, nullptr, nullptr);
    if (err == LDAP_TIMEOUT) {
      ldap_abandon(ld, msgid);
      // Set after ldap_abandon, so that the session is left with the timeout whatever the abandon
      // recorded.
      ksldapi_set_error(ld, LDAP_TIMEOUT);
      return LDAP_TIMEOUT;
    }
    // Without a result this must not report success, even when the session has no error recorded.
    return err != LDAP_SUCCESS ? err : LDAP_SERVER_DOWN;
  }
  // The 0 keeps the chain: the caller has to free *res, also when the code returned is an error.
  return ldap_result2error(ld, *res, 0);
}

int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                      LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeoutp, int sizelimit,
                      LDAPMessage** res) {
  if (res) *res = nullptr;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!res) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  // ldap_result would treat a zero timeout as a poll and return at once. As null it means waiting
  // without a limit.
  if (timeoutp && timeoutp->tv_sec == 0 && timeoutp->tv_usec == 0) timeoutp = nullptr;
  int id;
  int rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeoutp, sizelimit, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_search_wait(ld, id, timeoutp, res);
}

int ldap_search_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                  LDAPMessage** res) {
  return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, -1, res);
}

// The timeout is used twice: as the time limit sent to the server, in whole seconds, and as the
// limit of the wait here.
int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                   struct timeval* timeout, LDAPMessage** res) {
  return ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, timeout, -1, res);
}
