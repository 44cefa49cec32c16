// Helpers shared inside the setup library: heap texts that are wiped before
// they are released (answer caches and adm.conf carry passwords), and ASCII
// character classes that do not depend on the process locale.
#pragma once

#include <cstddef>
#include <string>

namespace ks::setup {

// Zeroes n bytes in a way the compiler may not drop.
void Wipe(void* p, std::size_t n);

// A malloc'ed copy of text (null for null); throws std::bad_alloc when
// memory runs out.
char* DupText(const char* text);
// A malloc'ed copy of the first n bytes of text, NUL-terminated.
char* DupText(const char* text, std::size_t n);
// Wipes a text made by DupText (or any malloc'ed NUL-terminated text) up to
// its terminating NUL, then frees it; null is allowed.
void FreeText(char* text);

// ASCII white space: blank, tab, newline, vertical tab, form feed, carriage
// return. Bytes of 0x80 and above never are, whatever the locale.
inline bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsAsciiSpace(char c) { return IsAsciiSpace(static_cast<unsigned char>(c)); }

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive equality of two texts, ASCII letters only; null equals
// only null.
bool EqualIgnoreCase(const char* a, const char* b);

// text as an assertion value of a search filter (RFC 4515): "*", "(", ")"
// and "\\" become a backslash and two hex digits, so the text matches
// literally and cannot end or widen the filter it is put in.
std::string EscapeFilterValue(const char* text);

}  // namespace ks::setup
