/*
 * Copies texts onto the malloc heap and wipes them on release, so what DupText returns goes back
 * through FreeText, not delete. The comparison and the filter escaping go byte by byte and keep no
 * state.
 */
#include "setup/internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ks::setup {

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

char* DupText(const char* text, std::size_t n) {
  if (text == nullptr) return nullptr;
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char* DupText(const char* text) {
  if (text == nullptr) return nullptr;
  return DupText(text, std::strlen(text));
}

void FreeText(char* text) {
  if (text == nullptr) return;
  Wipe(text, std::strlen(text));
  std::free(text);
}

bool EqualIgnoreCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // At least one text has ended here, so this holds only when both have: "ab" against "ABC"
  // compares NUL with 'C'.
  return *a == *b;
}

std::string EscapeFilterValue(const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so the shift below gives an index of 0 to 15: '*' is 0x2a and becomes "\2a".
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '*' || c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ks::setup
