// Percent decoding ("%" and two hex digits name a byte), the one decoder of
// the tree. Each caller states its reading of the text as options: whether
// '+' is a blank (HTML forms), and what an escape that is not two hex digits
// ("%zz", a "%4" cut short at the end) or that names a NUL byte ("%00")
// gives: decoded, kept as written, or a refusal of the whole text.
#ifndef PLATFORM_BASE_PERCENT_H
#define PLATFORM_BASE_PERCENT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"

namespace ks::base {

// What an escape that cannot be decoded as it stands gives.
enum class PercentBad {
  kKeep,    // copied as written
  kRefuse,  // the whole text is refused
};

// What "%00" gives.
enum class PercentNul {
  kDecode,  // a NUL byte (a C text then ends there)
  kKeep,    // "%00" copied as written
  kRefuse,  // the whole text is refused
};

struct PercentOptions {
  bool plus_is_space = false;  // '+' is a blank, as in a posted form
  PercentBad bad = PercentBad::kKeep;
  PercentNul nul = PercentNul::kDecode;
};

enum class PercentStatus {
  kOk,
  kBadEscape,  // a refused "%" not followed by two hex digits
  kNulEscape,  // a refused "%00"
};

// Decodes in into out, which has room for in.size() bytes (the result is
// never longer); out may be in.data() itself, or null to check only.
// *out_len (when not null) is the decoded length on kOk; on a refusal out
// holds a partial result.
inline PercentStatus PercentDecodeTo(std::string_view in, char* out, std::size_t* out_len, PercentOptions opt) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && opt.plus_is_space) {
      c = ' ';
    } else if (c == '%') {
      int hi = i + 1 < in.size() ? HexDigitValue(in[i + 1]) : -1;
      int lo = hi >= 0 && i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (opt.bad == PercentBad::kRefuse) return PercentStatus::kBadEscape;
      } else if (hi == 0 && lo == 0 && opt.nul != PercentNul::kDecode) {
        if (opt.nul == PercentNul::kRefuse) return PercentStatus::kNulEscape;
      } else {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (out) out[w] = c;
    ++w;
  }
  if (out_len) *out_len = w;
  return PercentStatus::kOk;
}

// Decodes into *out; on a refusal *out is left empty.
inline PercentStatus PercentDecode(std::string_view in, std::string* out, PercentOptions opt) {
  out->resize(in.size());
  std::size_t n = 0;
  PercentStatus st = PercentDecodeTo(in, out->data(), &n, opt);
  out->resize(st == PercentStatus::kOk ? n : 0);
  return st;
}

// The decoded text, for options that never refuse.
inline std::string PercentDecoded(std::string_view in, PercentOptions opt) {
  std::string out;
  PercentDecode(in, &out, opt);
  return out;
}

// Decodes a C text in place; on a refusal the text is left unchanged.
// Nothing for null (kOk).
inline PercentStatus PercentDecodeInPlace(char* s, PercentOptions opt) {
  if (!s) return PercentStatus::kOk;
  std::string_view in(s, std::strlen(s));
  if (opt.bad == PercentBad::kRefuse || opt.nul == PercentNul::kRefuse) {
    PercentStatus st = PercentDecodeTo(in, nullptr, nullptr, opt);
    if (st != PercentStatus::kOk) return st;
  }
  std::size_t n = 0;
  PercentDecodeTo(in, s, &n, opt);
  s[n] = '\0';
  return PercentStatus::kOk;
}

}  // namespace ks::base

#endif  // PLATFORM_BASE_PERCENT_H
