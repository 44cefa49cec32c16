/*
 * Wraps the C string functions so that null arguments give defined results, and adds the searches
 * and bounded copies that need loops of their own. The comparisons send null operands to NullOrder
 * before looking at any character. The heap copies come from PR_Malloc and have to be released
 * with PL_strfree or PR_Free. Search results point into the string that was passed in, not into a
 * copy.
 */
#include "platform/runtime/text.h"

#include <cstring>

#include "platform/runtime/memory.h"

namespace {

// Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Called only when at least one pointer is null, so equal pointers mean that both are.
PRIntn NullOrder(const char* a, const char* b) {
  if (a == b) return 0;
  return a == nullptr ? -1 : 1;
}

}  // namespace

PRUint32 PL_strlen(const char* str) { return str == nullptr ? 0 : static_cast<PRUint32>(std::strlen(str)); }

PRUint32 PL_strnlen(const char* str, PRUint32 max) {
  return str == nullptr ? 0 : static_cast<PRUint32>(::strnlen(str, max));
}

PRIntn PL_strcmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  return std::strcmp(a, b);
}

PRIntn PL_strncmp(const char* a, const char* b, PRUint32 max) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  return std::strncmp(a, b, max);
}

PRIntn PL_strcasecmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  // Unsigned bytes make characters above 127 sort after ASCII, even where char is signed.
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = Lower(*x) - Lower(*y);
    // With no difference, a NUL in x means that y ends here too.
    if (d != 0 || *x == '\0') return d;
  }
}

PRIntn PL_strncasecmp(const char* a, const char* b, PRUint32 max) {
  if (a == nullptr || b == nullptr) return NullOrder(a, b);
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; max > 0; --max, ++x, ++y) {
    int d = Lower(*x) - Lower(*y);
    if (d != 0 || *x == '\0') return d;
  }
  return 0;
}

char* PL_strcpy(char* dest, const char* src) {
  if (dest == nullptr) return nullptr;
  // memmove lets src and dest overlap; the extra byte is the NUL.
  if (src != nullptr) std::memmove(dest, src, std::strlen(src) + 1);
  return dest;
}

char* PL_strncpy(char* dest, const char* src, PRUint32 max) {
  if (dest == nullptr) return nullptr;
  if (src == nullptr) return dest;
  PRUint32 i = 0;
  for (; i < max && src[i] != '\0'; ++i) dest[i] = src[i];
  // Fills the rest of max with NULs, so dest must have room for max bytes even when src is short.
  for (; i < max; ++i) dest[i] = '\0';
  return dest;
}

char* PL_strncpyz(char* dest, const char* src, PRUint32 max) {
  if (dest == nullptr || max == 0) return nullptr;
  PRUint32 i = 0;
  if (src != nullptr) {
    // Testing i + 1 keeps one byte for the NUL: with max 9 at most 8 characters are copied. A null
    // src leaves i at 0 and gives an empty string.
    for (; i + 1 < max && src[i] != '\0'; ++i) dest[i] = src[i];
  }
  dest[i] = '\0';
  return dest;
}

char* PL_strcat(char* dest, const char* src) {
  if (dest == nullptr) return nullptr;
  if (src != nullptr) std::strcat(dest, src);
  return dest;
}

char* PL_strncat(char* dest, const char* src, PRUint32 max) {
  if (dest == nullptr) return nullptr;
  if (src != nullptr) std::strncat(dest, src, max);
  return dest;
}

char* PL_strdup(const char* src) { return PL_strndup(src, PR_UINT32_MAX); }

char* PL_strndup(const char* src, PRUint32 max) {
  // Looks at no more than max bytes, so src needs no terminator within that range.
  PRUint32 len = PL_strnlen(src, max);
  char* copy = static_cast<char*>(PR_Malloc(static_cast<PRSize>(len) + 1));
  if (copy == nullptr) return nullptr;
  if (len != 0) std::memcpy(copy, src, len);
  copy[len] = '\0';
  return copy;
}

void PL_strfree(char* str) { PR_Free(str); }

char* PL_strchr(const char* str, char c) { return str == nullptr ? nullptr : const_cast<char*>(std::strchr(str, c)); }

char* PL_strrchr(const char* str, char c) { return str == nullptr ? nullptr : const_cast<char*>(std::strrchr(str, c)); }

char* PL_strstr(const char* big, const char* little) {
  if (big == nullptr || little == nullptr) return nullptr;
  return const_cast<char*>(std::strstr(big, little));
}

char* PL_strrstr(const char* big, const char* little) {
  if (big == nullptr || little == nullptr) return nullptr;
  std::size_t bl = std::strlen(big), ll = std::strlen(little);
  if (ll > bl) return nullptr;
  // Walks back from the last place where little still fits: lengths 9 and 3 start i at 7, and the
  // first offset tried is 6. The length check above keeps the unsigned subtraction from wrapping.
  // An empty little matches at the terminator.
  for (std::size_t i = bl - ll + 1; i-- > 0;) {
    if (std::memcmp(big + i, little, ll) == 0) return const_cast<char*>(big + i);
  }
  return nullptr;
}

char* PL_strcasestr(const char* big, const char* little) {
  if (big == nullptr || little == nullptr) return nullptr;
  std::size_t ll = std::strlen(little);
  // Answered here because the loop below would find nothing in an empty big.
  if (ll == 0) return const_cast<char*>(big);
  for (const char* p = big; *p != '\0'; ++p) {
    if (PL_strncasecmp(p, little, static_cast<PRUint32>(ll)) == 0) return const_cast<char*>(p);
  }
  return nullptr;
}

char* PL_strtok_r(char* str, const char* delims, char** lasts) {
  if (delims == nullptr || lasts == nullptr) return nullptr;
  // A null str is passed on, since it asks for the next token from *lasts. The string being split
  // is modified.
  return ::strtok_r(str, delims, lasts);
}
