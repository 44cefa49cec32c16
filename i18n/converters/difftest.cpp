/*
 * Runs one conversion through iconv and through the NLS framework, and generates input for both,
 * so that tests can compare the bytes. The framework is driven in three ways: one whole-buffer
 * call, a stream handle that keeps unconsumed input itself, and a bare converter whose unconsumed
 * input is carried over here. The streaming forms differ in who holds the remainder, so a fault in
 * one need not show in another. The iconv side shares a table of open descriptors between calls,
 * guarded by a mutex; the framework side makes its converter anew for each streamed text.
 */
#include "i18n/converters/difftest.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "i18n/converters/encconv.h"
#include "i18n/converters/nlsenc.h"

namespace ks::nls::test {

std::optional<Bytes> Iconv(const std::string& from, const std::string& to, const Bytes& in) {
  // A map that closes its descriptors when the static object is destroyed at program exit.
  struct Handles : std::map<std::pair<std::string, std::string>, iconv_t> {
    ~Handles() {
      for (auto& entry : *this) iconv_close(entry.second);
    }
  };
  static Handles handles;
  static std::mutex lock;
  // Held for the whole conversion and not just the lookup, because a descriptor carries shift
  // state that two threads must not mix.
  std::lock_guard<std::mutex> guard(lock);
  auto key = std::make_pair(from, to);
  auto it = handles.find(key);
  if (it == handles.end()) {
    // iconv_open takes the target encoding first, the reverse of this function's parameters.
    iconv_t h = iconv_open(to.c_str(), from.c_str());
    if (h == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    it = handles.emplace(key, h).first;
  }
  iconv_t h = it->second;
  // Puts the cached descriptor back in its initial state; a conversion that failed earlier may
  // have left it inside a shift sequence.
  iconv(h, nullptr, nullptr, nullptr, nullptr);
  // Ten input bytes get 144 bytes of room. If that ever ran out, iconv would fail and the result
  // would look like refused input.
  Bytes out(in.size() * 8 + 64);
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  std::size_t il = in.size();
  char* op = reinterpret_cast<char*>(out.data());
  std::size_t ol = out.size();
  if (iconv(h, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) return std::nullopt;
  // Writes what returns the output to its initial state, such as the closing escape of
  // ISO-2022-JP. Without it the output would lack its last bytes.
  if (iconv(h, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

Outcome Ours(const char* from, const char* to, const Bytes& in) {
  Bytes out(in.size() * 8 + 64);
  unsigned written = 0;
  // The data pointer of an empty vector may be null; this keeps an empty text from being passed as
  // a null argument.
  static const unsigned char kEmpty[1] = {0};
  std::int32_t s = NLS_ConvertBuffer(from, to, in.empty() ? kEmpty : in.data(),
                                     static_cast<unsigned>(in.size()), out.data(),
                                     static_cast<unsigned>(out.size()), &written);
  out.resize(written);
  return {s, out};
}

namespace {

// Fetches what a stream handle holds back (input that did not fit, text a
// chain converted but could not place) until nothing is left or three calls
// in a row write nothing.
void Drain(EncodingConverter* c, Bytes& buf, Bytes& result, std::int32_t& s) {
  // Progress resets the count. The limit ends the loop when the buffer is too small for the next
  // character, for example one byte for a two-byte character.
  for (int idle = 0; idle < 3;) {
    unsigned size = 0;
    NLS_GetConversionOverflowSize(c, &size);
    if (size == 0) break;
    unsigned written = 0;
    s = NLS_ConverterGetOverflow(c, buf.data(), static_cast<unsigned>(buf.size()), &written);
    result.insert(result.end(), buf.begin(), buf.begin() + written);
    idle = written ? 0 : idle + 1;
  }
}

}  // namespace

Outcome OursStreaming(const char* from, const char* to, const Bytes& in, unsigned capacity) {
  return OursStreamPieces(from, to, in, {}, capacity);
}

Outcome OursStreamPieces(const char* from, const char* to, const Bytes& in,
                         const std::vector<std::size_t>& cuts, unsigned capacity) {
  EncodingConverter* c = nullptr;
  std::int32_t s = NLS_NewEncodingConverter(from, to, &c);
  // When no handle could be made, only the status tells: fault keeps its default of 1.
  if (s != NLS_SUCCESS) return {s, {}};
  Bytes result;
  Bytes buf(capacity);
  unsigned written = 0;
  std::int32_t fault = NLS_SUCCESS;
  std::size_t start = 0;
  // Runs once more than there are cuts: cuts 2 and 5 in nine bytes give the pieces 0-2, 2-5 and
  // 5-9.
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t end = k < cuts.size() ? cuts[k] : in.size();
    // An empty piece, from a repeated cut or one at 0, must be skipped, since a call with no input
    // ends the text.
    if (end > start) {
      s = NLS_ConvertStreamBuffer(c, in.data() + start, static_cast<unsigned>(end - start),
                                  buf.data(), capacity, &written);
      result.insert(result.end(), buf.begin(), buf.begin() + written);
      // Must come before Drain, which overwrites the status.
      if (fault == NLS_SUCCESS && s < 0 && s != NLS_INCOMPLETE_INPUT) fault = s;
      Drain(c, buf, result, s);
    }
    start = end;
  }
  // The empty call ends the text.
  s = NLS_ConvertStreamBuffer(c, nullptr, 0, buf.data(), capacity, &written);
  result.insert(result.end(), buf.begin(), buf.begin() + written);
  if (fault == NLS_SUCCESS && s < 0) fault = s;
  Drain(c, buf, result, s);
  NLS_DeleteEncodingConverter(c);
  return {s, result, fault};
}

Outcome OursInPieces(const char* from, const char* to, const Bytes& in,
                     const std::vector<std::size_t>& cuts) {
  EncodingConverter facade(from, to);
  TEncodingConverter* c = facade.converter();
  if (!c) return {facade.status(), {}};
  Bytes pending, result;
  std::int32_t s = NLS_SUCCESS;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t end = k < cuts.size() ? cuts[k] : in.size();
    pending.insert(pending.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                   in.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
    Bytes out(pending.size() * 8 + 64);
    unsigned written = 0, consumed = 0;
    static const unsigned char kEmpty[1] = {0};
    // Has to be set before each Convert call. Only the last piece ends the text, so earlier ones
    // may stop inside a character.
    c->SetTextEnds(k == cuts.size());
    s = c->Convert(out.data(), &written, static_cast<unsigned>(out.size()),
                   pending.empty() ? kEmpty : pending.data(), static_cast<unsigned>(pending.size()),
                   &consumed);
    result.insert(result.end(), out.begin(), out.begin() + written);
    // If 3 of 5 bytes were consumed, the other 2 stay at the front and the next piece is appended
    // to them.
    pending.erase(pending.begin(), pending.begin() + std::min<std::size_t>(consumed, pending.size()));
  }
  return {s, result};
}

// Keeps only the low 16 bits: 0x3042 becomes 30 42, but 0x1F600 would become F6 00, so
// supplementary characters must come as surrogate pairs.
Bytes UCS2(const std::vector<std::uint32_t>& units) {
  Bytes b;
  for (std::uint32_t u : units) {
    b.push_back(static_cast<unsigned char>(u >> 8));
    b.push_back(static_cast<unsigned char>(u));
  }
  return b;
}

Bytes UCS4(const std::vector<std::uint32_t>& points) {
  Bytes b;
  for (std::uint32_t u : points)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(u >> s));
  return b;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char tmp[4];
  for (unsigned char c : b) {
    std::snprintf(tmp, sizeof tmp, "%02X ", c);
    s += tmp;
  }
  return s;
}

// Gives 63,488 characters in 126,976 bytes, U+0000 included.
Bytes AllBMP() {
  std::vector<std::uint32_t> units;
  for (std::uint32_t u = 0; u < 0x10000; ++u)
    if (u < 0xD800 || u > 0xDFFF) units.push_back(u);
  return UCS2(units);
}

std::vector<std::uint32_t> RandomText(std::uint32_t seed, std::size_t n, bool supplementary) {
  static const std::pair<std::uint32_t, std::uint32_t> kRanges[] = {
      {0x20, 0x7E},     {0x0A, 0x0A},     {0xA0, 0xFF},     {0x100, 0x24F},
      {0x370, 0x3FF},   {0x400, 0x4FF},   {0x5D0, 0x5EA},   {0x621, 0x64A},
      {0x2000, 0x206F}, {0x3000, 0x30FF}, {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3},
      {0xFF01, 0xFF9F}, {0xE000, 0xE0FF}};
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> out;
  const std::size_t nRanges = sizeof kRanges / sizeof kRanges[0];
  for (std::size_t i = 0; i < n; ++i) {
    // The extra draw happens only when the flag is set, so the same seed gives different text with
    // and without it.
    if (supplementary && rng() % 16 == 0) {
      // The highest value possible is 0x10FFEF, inside the Unicode range.
      out.push_back(0x10000 + rng() % 0xFFFF0);
      continue;
    }
    // Ranges are picked evenly whatever their size, so a line feed is as likely as the whole
    // 0x4E00 block. None contains surrogates.
    auto [lo, hi] = kRanges[rng() % nRanges];
    out.push_back(lo + rng() % (hi - lo + 1));
  }
  return out;
}

}  // namespace ks::nls::test
