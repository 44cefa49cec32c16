// UTF-8 stepping and ASCII classification, and null-terminated text arrays.
//
// The stepping functions follow the lead byte's class (one to six bytes, a
// stray continuation byte stepped like a six-byte lead) and end a character
// early at the first byte that is not a continuation byte, so they never run
// past the terminating NUL of well- or ill-formed text.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "ldap/ldap_internal.h"

namespace {

// Length class by lead byte >> 2; class 0 is a stray continuation byte.
int LeadClass(unsigned char c) {
  // The argument must be unsigned: as a signed char, 0xC3 would be negative and pass for ASCII
  // here.
  if (c < 0x80) return 1;
  if (c < 0xc0) return 0;
  if (c < 0xe0) return 2;
  if (c < 0xf0) return 3;
  if (c < 0xf8) return 4;
  if (c < 0xfc) return 5;
  return 6;
}

// NUL does not have the top bits 10, which is what stops each scan at the end of the text.
bool IsCont(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

// Returns 1 to 6. At the terminating NUL it still returns 1, so callers must test for the end
// before stepping. A lead byte E2 followed by 82 and "A" gives 2, as the "A" ends the character
// early.
int ldap_utf8len(const char* s) {
  auto* p = reinterpret_cast<const unsigned char*>(s);
  int cls = LeadClass(p[0]);
  int max = cls == 0 ? 6 : cls;
  int n = 1;
  while (n < max && IsCont(p[n])) ++n;
  return n;
}

char* ldap_utf8next(char* s) { return s + ldap_utf8len(s); }

// Steps back over at most five continuation bytes to the lead byte. It knows no start of text, so
// a character must precede s.
char* ldap_utf8prev(char* s) {
  char* p = s - 1;
  for (int i = 0; i < 5 && IsCont(static_cast<unsigned char>(*p)); ++i) --p;
  return p;
}

// Adds no terminator; dst needs room for up to six bytes. The returned length lets the caller
// advance both pointers.
int ldap_utf8copy(char* dst, const char* src) {
  int n = ldap_utf8len(src);
  std::memcpy(dst, src, static_cast<size_t>(n));
  return n;
}

size_t ldap_utf8characters(const char* s) {
  size_t n = 0;
  while (*s) {
    s += ldap_utf8len(s);
    ++n;
  }
  return n;
}

// Returns the code and moves *src past the character. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A
// character cut short yields the bits gathered so far, without an error.
unsigned long ldap_utf8getcc(const char** src) {
  auto* p = reinterpret_cast<const unsigned char*>(*src);
  // Indexed by length class; each mask removes the length marker from the lead byte.
  static const unsigned char kLeadMask[7] = {0x3f, 0x7f, 0x1f, 0x0f, 0x07, 0x03, 0x01};
  int cls = LeadClass(p[0]);
  int max = cls == 0 ? 6 : cls;
  unsigned long c = p[0] & kLeadMask[cls];
  int n = 1;
  while (n < max && IsCont(p[n])) {
    c = (c << 6) | (p[n] & 0x3f);
    ++n;
  }
  *src += n;
  return c;
}

namespace {

// Compares whole characters, so text C3 A8 does not match a delimiter C3 A9 although they share a
// byte.
bool InDelims(const char* p, const char* brk) {
  int n = ldap_utf8len(p);
  for (const char* b = brk; *b; b += ldap_utf8len(b)) {
    if (ldap_utf8len(b) == n && std::memcmp(p, b, static_cast<size_t>(n)) == 0) return true;
  }
  return false;
}

}  // namespace

// Cuts tokens in place; a null src continues from *next. Runs of delimiters count as one: "a,,b"
// gives "a", then "b".
char* ldap_utf8strtok_r(char* src, const char* brk, char** next) {
  char* p = src ? src : (next ? *next : nullptr);
  if (!p || !brk) return nullptr;
  while (*p && InDelims(p, brk)) p += ldap_utf8len(p);
  if (!*p) {
    if (next) *next = p;
    return nullptr;
  }
  char* tok = p;
  while (*p && !InDelims(p, brk)) p += ldap_utf8len(p);
  if (*p) {
    // Must be measured before the NUL is written, or a multi-byte delimiter would count as one
    // byte and its remainder would begin the next token.
    int n = ldap_utf8len(p);
    *p = '\0';
    p += n;
  }
  if (next) *next = p;
  return tok;
}

int ldap_utf8isalnum(char* s) {
  auto c = static_cast<unsigned char>(*s);
  // The range test comes first, so bytes of 0x80 and above are rejected whatever the locale says.
  return c < 0x80 && std::isalnum(c);
}

int ldap_utf8isalpha(char* s) {
  auto c = static_cast<unsigned char>(*s);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int ldap_utf8isdigit(char* s) {
  auto c = static_cast<unsigned char>(*s);
  return c >= '0' && c <= '9';
}

int ldap_utf8isxdigit(char* s) {
  auto c = static_cast<unsigned char>(*s);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int ldap_utf8isspace(char* s) {
  auto c = static_cast<unsigned char>(*s);
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ---------------------------------------------------------------------------
// Text arrays.

int ldap_charray_add(char*** a, char* s) {
  int n = 0;
  if (*a) {
    while ((*a)[n]) ++n;
  }
  // Room for the n present elements, the new one and the null.
  auto** arr = static_cast<char**>(ksldapi_realloc(*a, (static_cast<size_t>(n) + 2) * sizeof(char*)));
  // *a is assigned only on success, so after -1 the caller still owns s.
  if (!arr) return -1;
  arr[n] = s;
  arr[n + 1] = nullptr;
  *a = arr;
  return 0;
}

// Moves pointers, not copies. Both arrays then share the strings, so freeing both with
// ldap_charray_free would free them twice.
int ldap_charray_merge(char*** a, char** s) {
  if (!s || !s[0]) return 0;
  int n = 0, m = 0;
  if (*a) {
    while ((*a)[n]) ++n;
  }
  while (s[m]) ++m;
  auto** arr = static_cast<char**>(ksldapi_realloc(*a, (static_cast<size_t>(n + m) + 1) * sizeof(char*)));
  if (!arr) return -1;
  for (int i = 0; i < m; ++i) arr[n + i] = s[i];
  arr[n + m] = nullptr;
  *a = arr;
  return 0;
}

void ldap_charray_free(char** array) {
  if (!array) return;
  for (char** p = array; *p; ++p) ksldapi_free(*p);
  ksldapi_free(array);
}

int ldap_charray_inlist(char** a, const char* s) {
  if (!a || !s) return 0;
  for (int i = 0; a[i]; ++i) {
    if (strcasecmp(a[i], s) == 0) return 1;
  }
  return 0;
}

// Returns -1 for "not found", since 0 is a valid index.
int ldap_charray_position(char** a, const char* s) {
  if (!a || !s) return -1;
  for (int i = 0; a[i]; ++i) {
    if (strcasecmp(a[i], s) == 0) return i;
  }
  return -1;
}

// A null input gives an empty array; a null result means that memory ran out.
char** ldap_charray_dup(char** a) {
  int n = 0;
  if (a) {
    while (a[n]) ++n;
  }
  auto** arr = static_cast<char**>(ksldapi_calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!arr) return nullptr;
  for (int i = 0; i < n; ++i) {
    arr[i] = ksldapi_strdup(a[i]);
    if (!arr[i]) {
      // The zeroed slots end the partly filled array, so only finished copies are freed.
      ldap_charray_free(arr);
      return nullptr;
    }
  }
  return arr;
}

// Overwrites delimiters in str but returns copies. "a,,b" reserves three elements and fills two,
// as empty pieces are skipped.
char** ldap_str2charray(char* str, const char* brkstr) {
  // Room for one more element than there are delimiter characters. The
  // re-entrant tokeniser keeps this safe to call from several threads.
  size_t n = 1;
  for (const char* p = str; *p; ++p) {
    if (std::strchr(brkstr, *p)) ++n;
  }
  auto** arr = static_cast<char**>(ksldapi_calloc(n + 1, sizeof(char*)));
  if (!arr) return nullptr;
  size_t i = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(str, brkstr, &save); tok && i < n; tok = strtok_r(nullptr, brkstr, &save)) {
    arr[i] = ksldapi_strdup(tok);
    if (!arr[i]) {
      ldap_charray_free(arr);
      return nullptr;
    }
    ++i;
  }
  return arr;
}
