// Any bytes through every decoder and back out through its encoder, with a
// target size chosen by the first byte (small targets included).  With bit
// 0x40 of the first byte set, each conversion is also done in pieces cut at
// pseudo-random points (as a reader of a socket feeds a converter) and must
// give the output and status of the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

namespace {

struct Run {
  std::int32_t status = NLS_SUCCESS;
  std::vector<unsigned char> out;
};

// The text cut at `cuts` through a new converter for the pair: each call
// gets what the previous left unconsumed and the next piece, the last is
// told the text ends.  The status is the first failure met (a decoder may
// report one and go on) or else the last call's.
Run InPieces(const char* from, const char* to, const unsigned char* in, size_t n,
             const std::vector<size_t>& cuts) {
  Run run;
  EncodingConverter facade(from, to);
  TEncodingConverter* c = facade.converter();
  if (!c) {
    run.status = facade.status();
    return run;
  }
  std::vector<unsigned char> pending;
  bool failed = false;
  size_t start = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t end = k < cuts.size() ? cuts[k] : n;
    pending.insert(pending.end(), in + start, in + end);
    start = end;
    std::vector<unsigned char> out(pending.size() * 8 + 64);
    unsigned written = 0, consumed = 0;
    static const unsigned char kEmpty[1] = {0};
    c->SetTextEnds(k == cuts.size());
    std::int32_t s = c->Convert(out.data(), &written, static_cast<unsigned>(out.size()),
                                pending.empty() ? kEmpty : pending.data(),
                                static_cast<unsigned>(pending.size()), &consumed);
    if (written > out.size() || consumed > pending.size()) std::abort();
    run.out.insert(run.out.end(), out.begin(), out.begin() + written);
    pending.erase(pending.begin(), pending.begin() + consumed);
    if (!failed) run.status = s;
    failed = failed || (s < 0 && s != NLS_INCOMPLETE_INPUT);
  }
  return run;
}

void ExpectSamePieces(const char* from, const char* to, const unsigned char* in, size_t n,
                      std::minstd_rand& rng, unsigned longest) {
  std::vector<size_t> cuts;
  for (size_t at = 1 + rng() % longest; at < n; at += 1 + rng() % longest) cuts.push_back(at);
  Run whole = InPieces(from, to, in, n, {});
  Run pieces = InPieces(from, to, in, n, cuts);
  // Malformed text fails alike; a converter that writes nothing from a
  // call that fails (ISO-2022-JP) has written the text before the fault
  // when that came in an earlier piece.
  bool same = whole.status == pieces.status &&
              (whole.status >= 0 ? whole.out == pieces.out
                                 : pieces.out.size() >= whole.out.size() &&
                                       std::equal(whole.out.begin(), whole.out.end(), pieces.out.begin()));
  if (!same) {
    std::fprintf(stderr, "%s -> %s: whole %d (%zu bytes), pieces %d (%zu bytes)\n", from, to,
                 whole.status, whole.out.size(), pieces.status, pieces.out.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
    NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSSB_);
    return true;
  }();
  (void)started;
  if (size < 1) return 0;
  static const char* const kNames[] = {
      "UTF-8", "ISO-10646-UCS-2", "ISO-10646-UCS-4", "UNICODE-1-1-UTF-7", "IMAP-MODIFIED-UTF-7",
      "ESCAPED_UNICODE", "ISO_8859-1:1987", "x-mac-roman", "ISO_8859-7:1987", "x-mac-symbol",
      "Shift_JIS", "Extended_UNIX_Code_Packed_Format_for_Japanese", "ISO-2022-JP", "Big5",
      "GB2312", "cns11643_1", "KS_C_5601-1987"};
  const bool piecewise = (data[0] & 0x40) != 0;
  unsigned capacity = 1 + data[0] % 64;
  if (data[0] & 0x80) capacity = static_cast<unsigned>(size) * 8 + 16;
  const unsigned char* in = data + 1;
  unsigned length = static_cast<unsigned>(size - 1);
  std::vector<unsigned char> out(capacity), back(static_cast<size_t>(capacity) * 8 + 16);
  std::minstd_rand rng(static_cast<std::uint32_t>(data[0]) * 2654435761u + static_cast<std::uint32_t>(size));
  const unsigned longest = 1 + data[0] % 16;
  for (const char* name : kNames) {
    unsigned written = 0, again = 0;
    NLS_ConvertBuffer(name, "UTF-8", length ? in : data, length, out.data(), capacity, &written);
    NLS_ConvertBuffer("UTF-8", name, out.data(), written ? written : 1, back.data(),
                      static_cast<unsigned>(back.size()), &again);
    if (piecewise && length > 0) {
      ExpectSamePieces(name, "ISO-10646-UCS-2", in, length, rng, longest);
      ExpectSamePieces(name, "UTF-8", in, length, rng, longest);
      if (written > 0) {
        ExpectSamePieces("UTF-8", name, out.data(), written, rng, longest);
        ExpectSamePieces("ISO-10646-UCS-2", name, in, length & ~1u, rng, longest);
      }
    }
  }
  unsigned count = 0;
  _NLS_AUTO_DETECT_RESULT r[1];
  NLS_DetectEncodingForBuffer(length ? in : data, length, r, 1, &count);
  return 0;
}
