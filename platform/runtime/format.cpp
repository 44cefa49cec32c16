/*
 * Formats printf-style text by parsing the format itself and collecting the output in a
 * std::string. FormatAppend walks the format, fills a Spec for each conversion, reads the argument
 * of the matching type and passes it to Integer, Floating or Field. Integer makes its own digits
 * and Floating has snprintf do the work in the C locale, while Field pads integers, characters,
 * strings and pointers. The public functions differ in where the text ends up: cut to fit a
 * caller's buffer, or in a heap string grown with PR_Realloc.
 */
#include "platform/runtime/format.h"

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/runtime/internal.h"
#include "platform/runtime/memory.h"

namespace {

// One parsed conversion, made afresh for each '%'. "%-8.3ld" gives left, width 8, precision 3,
// kLong and conv 'd'.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none
  enum Length { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kIntMax, kSize, kPtrdiff } length = kNone;
  char conv = 0;
};

void Pad(std::string* out, int n, char c) {
  if (n > 0) out->append(static_cast<std::size_t>(n), c);
}

// Places body (already with its precision applied) in the field with sign or
// prefix, honouring width, '-' and '0'.
void Field(std::string* out, const Spec& s, const std::string& prefix, const std::string& body, bool zeroAllowed) {
  // The prefix is kept apart from the body so that zeros can go between them: "%05d" of -42 has
  // prefix "-", body "42" and fill 2, giving "-0042".
  int len = static_cast<int>(prefix.size() + body.size());
  int fill = s.width > len ? s.width - len : 0;
  // Testing '-' first makes it override '0', as in C.
  if (s.left) {
    *out += prefix;
    *out += body;
    Pad(out, fill, ' ');
  } else if (s.zero && zeroAllowed) {
    *out += prefix;
    Pad(out, fill, '0');
    *out += body;
  } else {
    Pad(out, fill, ' ');
    *out += prefix;
    *out += body;
  }
}

// The sign travels separately from an unsigned magnitude, so the most negative value needs no
// special case here.
void Integer(std::string* out, const Spec& s, std::uintmax_t magnitude, bool negative) {
  unsigned base = 10;
  const char* digits = "0123456789abcdef";
  if (s.conv == 'o') base = 8;
  if (s.conv == 'x') base = 16;
  if (s.conv == 'X') {
    base = 16;
    digits = "0123456789ABCDEF";
  }
  // Digits are made from the right into a small buffer (64 binary digits at
  // most), then padded to the precision.
  char buffer[sizeof(std::uintmax_t) * 8];
  char* end = buffer + sizeof buffer;
  char* p = end;
  // Zero produces no digits at all. The steps below then give "0" without a precision, nothing for
  // precision 0 and "000" for precision 3.
  for (std::uintmax_t v = magnitude; v != 0; v /= base) *--p = digits[v % base];
  std::string body(p, static_cast<std::size_t>(end - p));
  if (s.precision >= 0 && static_cast<int>(body.size()) < s.precision) {
    body.insert(0, static_cast<std::size_t>(s.precision) - body.size(), '0');
  } else if (s.precision < 0 && body.empty()) {
    body.push_back('0');
  }
  std::string prefix;
  bool isSigned = s.conv == 'd' || s.conv == 'i';
  if (isSigned) {
    // A minus beats '+', and '+' beats a space; unsigned conversions ignore both flags.
    if (negative) {
      prefix = "-";
    } else if (s.plus) {
      prefix = "+";
    } else if (s.space) {
      prefix = " ";
    }
  }
  if (s.alt) {
    // The octal form needs one leading zero and gets it only if the precision has not already
    // supplied it: 8 prints as "010" for both "%#o" and "%#.3o".
    if (s.conv == 'o' && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
    if ((s.conv == 'x' || s.conv == 'X') && magnitude != 0) prefix = s.conv == 'x' ? "0x" : "0X";
  }
  // An explicit precision switches the '0' flag off, so "%08.3d" of 5 is padded with spaces to "
  // 005".
  Field(out, s, prefix, body, s.precision < 0);
}

locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process, as every later
  // floating-point conversion uses it.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Floating-point conversions go through the C library in the C locale, one
// conversion at a time, so the digits are exactly those of printf.
void Floating(std::string* out, const Spec& s, long double value, bool isLong) {
  char spec[32];
  std::size_t n = 0;
  spec[n++] = '%';
  if (s.left) spec[n++] = '-';
  if (s.plus) spec[n++] = '+';
  if (s.space) spec[n++] = ' ';
  if (s.alt) spec[n++] = '#';
  if (s.zero) spec[n++] = '0';
  // Width and precision are passed as arguments, so the specification stays at 12 characters or
  // fewer, with its terminator.
  spec[n++] = '*';
  spec[n++] = '.';
  spec[n++] = '*';
  if (isLong) spec[n++] = 'L';
  spec[n++] = s.conv;
  spec[n] = '\0';
  int precision = s.precision;
  // C reads a negative precision argument as none given. For 'a' that means as many digits as the
  // value needs, so -1 is passed on; the others get their default of 6.
  if (precision < 0) precision = (s.conv == 'a' || s.conv == 'A') ? -1 : 6;
  // uselocale affects the calling thread only, so other threads keep their locale. It is put back
  // at the end of the function.
  locale_t previous = uselocale(CLocale());
  char small[128];
  int len = isLong ? std::snprintf(small, sizeof small, spec, s.width, precision, value)
                   : std::snprintf(small, sizeof small, spec, s.width, precision, static_cast<double>(value));
  // snprintf returns the full length even when it cuts the text. 1e300 with "%f" needs 308
  // characters, so it is formatted again into a string of 309, the extra one for the terminator.
  if (len >= static_cast<int>(sizeof small)) {
    std::string big(static_cast<std::size_t>(len) + 1, '\0');
    if (isLong) {
      std::snprintf(big.data(), big.size(), spec, s.width, precision, value);
    } else {
      std::snprintf(big.data(), big.size(), spec, s.width, precision, static_cast<double>(value));
    }
    out->append(big.data(), static_cast<std::size_t>(len));
  } else if (len > 0) {
    out->append(small, static_cast<std::size_t>(len));
  }
  uselocale(previous);
}

}  // namespace

namespace ks::runtime {

void FormatAppend(std::string* out, const char* fmt, va_list ap) {
  if (fmt == nullptr) return;
  const char* p = fmt;
  while (*p != '\0') {
    const char* pct = std::strchr(p, '%');
    if (pct == nullptr) {
      out->append(p);
      return;
    }
    out->append(p, static_cast<std::size_t>(pct - p));
    // Remembered so that an unfinished or unknown conversion can be copied out unchanged.
    const char* start = pct;
    p = pct + 1;
    Spec s;
    // Flags may come in any order and repeat. A '0' here is taken as a flag, so the width starts
    // at the first other digit.
    for (;; ++p) {
      if (*p == '-') {
        s.left = true;
      } else if (*p == '+') {
        s.plus = true;
      } else if (*p == ' ') {
        s.space = true;
      } else if (*p == '#') {
        s.alt = true;
      } else if (*p == '0') {
        s.zero = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      // A negative width argument means '-' plus its absolute value: -6 acts as "%-6d". INT32_MIN
      // has no positive counterpart in int, so it becomes INT32_MAX.
      if (w < 0) {
        s.left = true;
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      s.width = w;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        // Once the width reaches 100,000,000 further digits are read but not added, which keeps it
        // at 999,999,999 or less and within int.
        if (s.width < 100000000) s.width = s.width * 10 + (*p - '0');
        ++p;
      }
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int prec = va_arg(ap, int);
        s.precision = prec < 0 ? -1 : prec;
        ++p;
      } else {
        // A '.' with no digits after it means precision 0, not none.
        s.precision = 0;
        while (*p >= '0' && *p <= '9') {
          if (s.precision < 100000000) s.precision = s.precision * 10 + (*p - '0');
          ++p;
        }
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        if (*p == 'h') {
          s.length = Spec::kChar;
          ++p;
        } else {
          s.length = Spec::kShort;
        }
        break;
      case 'l':
        ++p;
        if (*p == 'l') {
          s.length = Spec::kLongLong;
          ++p;
        } else {
          s.length = Spec::kLong;
        }
        break;
      case 'q':
        s.length = Spec::kLongLong;
        ++p;
        break;
      case 'L':
        s.length = Spec::kLongDouble;
        ++p;
        break;
      case 'j':
        s.length = Spec::kIntMax;
        ++p;
        break;
      case 'z':
        s.length = Spec::kSize;
        ++p;
        break;
      case 't':
        s.length = Spec::kPtrdiff;
        ++p;
        break;
      default: break;
    }
    s.conv = *p;
    // The format ended inside a conversion, so "50%" prints as "50%". Returning here also keeps p
    // from stepping past the terminator.
    if (s.conv == '\0') {
      out->append(start);
      return;
    }
    ++p;
    switch (s.conv) {
      case 'd':
      case 'i': {
        std::intmax_t v;
        switch (s.length) {
          // Arguments narrower than int are promoted when passed through "...", so they must be
          // read as int and then narrowed: 300 with "%hhd" prints 44.
          case Spec::kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Spec::kShort: v = static_cast<short>(va_arg(ap, int)); break;
          case Spec::kLong: v = va_arg(ap, long); break;
          case Spec::kLongLong:
          case Spec::kLongDouble: v = va_arg(ap, long long); break;
          case Spec::kIntMax: v = va_arg(ap, std::intmax_t); break;
          case Spec::kSize: v = va_arg(ap, ssize_t); break;
          case Spec::kPtrdiff: v = va_arg(ap, std::ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        // Subtracting in unsigned arithmetic is defined even for the smallest value, where -v
        // would overflow: -2^63 gives 2^63.
        std::uintmax_t mag = v < 0 ? std::uintmax_t{0} - static_cast<std::uintmax_t>(v) : static_cast<std::uintmax_t>(v);
        Integer(out, s, mag, v < 0);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        std::uintmax_t v;
        switch (s.length) {
          case Spec::kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Spec::kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Spec::kLong: v = va_arg(ap, unsigned long); break;
          case Spec::kLongLong:
          case Spec::kLongDouble: v = va_arg(ap, unsigned long long); break;
          case Spec::kIntMax: v = va_arg(ap, std::uintmax_t); break;
          case Spec::kSize: v = va_arg(ap, std::size_t); break;
          case Spec::kPtrdiff: v = static_cast<std::uintmax_t>(va_arg(ap, std::ptrdiff_t)); break;
          default: v = va_arg(ap, unsigned); break;
        }
        Integer(out, s, v, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(ap, int));
        Field(out, s, "", std::string(1, c), false);
        break;
      }
      case 's': {
        const char* str = va_arg(ap, const char*);
        std::string body;
        if (str == nullptr) {
          if (s.precision < 0 || s.precision >= 6) body = "(null)";
        } else if (s.precision >= 0) {
          // strnlen looks at no more than precision bytes, so an array without a terminator can be
          // printed if the precision stays within it.
          body.assign(str, ::strnlen(str, static_cast<std::size_t>(s.precision)));
        } else {
          body = str;
        }
        Field(out, s, "", body, false);
        break;
      }
      case 'p': {
        void* ptr = va_arg(ap, void*);
        if (ptr == nullptr) {
          Field(out, s, "", "(nil)", false);
        } else {
          // The copy keeps the width and flags and adds the "0x" prefix through alt.
          Spec hex = s;
          hex.conv = 'x';
          hex.alt = true;
          Integer(out, hex, reinterpret_cast<std::uintptr_t>(ptr), false);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (s.length == Spec::kLongDouble) {
          Floating(out, s, va_arg(ap, long double), true);
        } else {
          Floating(out, s, va_arg(ap, double), false);
        }
        break;
      // The argument is still taken, so that the conversions after it read the right ones.
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      case '%': out->push_back('%'); break;
      // No argument is taken, as the type is unknown. The text from '%' through the unknown
      // character is copied.
      default: out->append(start, static_cast<std::size_t>(p - start)); break;
    }
  }
}

}  // namespace ks::runtime

PRUint32 PR_vsnprintf(char* out, PRUint32 outlen, const char* fmt, va_list ap) {
  // Returning early also keeps outlen - 1 below from wrapping around at zero.
  if (out == nullptr || outlen == 0) return 0;
  std::string text;
  ks::runtime::FormatAppend(&text, fmt, ap);
  // With outlen 8 and ten characters of text, n is 7 and the terminator goes to index 7.
  std::size_t n = text.size() < outlen - 1 ? text.size() : outlen - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<PRUint32>(n);
}

PRUint32 PR_snprintf(char* out, PRUint32 outlen, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PRUint32 n = PR_vsnprintf(out, outlen, fmt, ap);
  va_end(ap);
  return n;
}

char* PR_vsprintf_append(char* last, const char* fmt, va_list ap) {
  // The text is complete before last is resized, so last may itself be one of the arguments.
  std::string text;
  ks::runtime::FormatAppend(&text, fmt, ap);
  std::size_t had = last == nullptr ? 0 : std::strlen(last);
  char* grown = static_cast<char*>(PR_Realloc(last, had + text.size() + 1));
  if (grown == nullptr) {
    PR_Free(last);
    return nullptr;
  }
  // The new text starts on the old terminator, and the extra byte brings its own.
  std::memcpy(grown + had, text.c_str(), text.size() + 1);
  return grown;
}

char* PR_sprintf_append(char* last, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = PR_vsprintf_append(last, fmt, ap);
  va_end(ap);
  return s;
}

char* PR_vsmprintf(const char* fmt, va_list ap) { return PR_vsprintf_append(nullptr, fmt, ap); }

char* PR_smprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = PR_vsmprintf(fmt, ap);
  va_end(ap);
  return s;
}

void PR_smprintf_free(char* mem) { PR_Free(mem); }
