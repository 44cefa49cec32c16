// ASCII helpers shared by the whole tree: hex and base64 digits, blanks, lower case,
// trimming. They look at bytes only, never at the locale, so a text reads
// the same in every process.
#ifndef PLATFORM_BASE_ASCII_H
#define PLATFORM_BASE_ASCII_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ks::base {

// The value of a hex digit (0-9, a-f, A-F), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a hex digit.
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The value of a base64 digit of the standard alphabet (A-Z, a-z, 0-9, '+',
// '/'), or -1; the padding '=' is not a digit.
constexpr int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The upper-case hex digit of the low four bits of v.
constexpr char HexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// White space as the C locale has it: space, tab, newline, vertical tab,
// form feed, carriage return.
constexpr bool IsSpaceAscii(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A blank: space or tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when the text is empty or all blanks.
constexpr bool IsAllBlank(std::string_view s) {
  for (char c : s)
    if (!IsBlank(c)) return false;
  return true;
}

// 'A'-'Z' to 'a'-'z'; every other byte as it is.
constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with 'A'-'Z' lowered.
inline std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// The text without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Equal but for the case of 'A'-'Z'.
constexpr bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

}  // namespace ks::base

#endif  // PLATFORM_BASE_ASCII_H
