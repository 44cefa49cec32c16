// UCS-4, UTF-8, UTF-7, IMAP modified UTF-7, escaped Unicode and ISO 8859-1.
#include "i18n/converters/algorithmic.h"

#include <array>
#include <new>

#include "i18n/converters/internal.h"
#include "platform/base/ascii.h"

using ks::nls::kUCS2;
using ks::nls::ReadUnit;
using ks::nls::WriteUnit;

namespace {

// U+FFFD, written by the UCS-4 reader for values that are no character.
constexpr std::uint16_t kReplacement = 0xFFFD;

// A high surrogate is the first half of a pair and a low one the second. The converters rely on
// this to keep pairs together.
bool IsHigh(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes a code point as one unit or a surrogate pair; returns the bytes.
unsigned PutCodePoint(unsigned char* out, std::uint32_t cp) {
  if (cp < 0x10000) {
    WriteUnit(out, cp);
    return 2;
  }
  // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give DE00.
  cp -= 0x10000;
  WriteUnit(out, 0xD800 + (cp >> 10));
  WriteUnit(out + 2, 0xDC00 + (cp & 0x3FF));
  return 4;
}

// Shared answer to unusable arguments. The counts are set to zero where their pointers exist,
// since a null count pointer may be the very reason for the call.
std::int32_t Bad(unsigned* written, unsigned* consumed) {
  if (written) *written = 0;
  if (consumed) *consumed = 0;
  return NLS_PARAM_ERROR;
}

// --- UTF-7 tables (RFC 1642 and the IMAP variant of RFC 2060) -------------

struct UTF7Tables {
  // The 64 digits in order of value.
  const char* alphabet;
  // The value of each ASCII character as a digit, or -1 if it is not one.
  std::array<signed char, 128> inverse{};
  // Characters that may not stand for themselves and have to be encoded.
  std::array<bool, 128> mustShift{};
};

constexpr const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kBase64 in its last digit only: "," takes the place of "/".
constexpr const char kModifiedBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr const char kDirect[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:?";
// Backslash, "~" and "+" are in none of the three sets, so UTF-7 output encodes them. A "+"
// outside a run has a short form of its own.
constexpr const char kOptional[] = "!\"#$%&*;<=>@[]^_`{|}";
constexpr const char kSpaces[] = " \t\r\n\b";

// Stops at the terminating zero before comparing it, so a NUL character is in no set and has to be
// encoded.
constexpr bool Contains(const char* set, int c) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

constexpr UTF7Tables MakeUTF7() {
  UTF7Tables t{};
  t.alphabet = kBase64;
  for (int c = 0; c < 128; ++c) {
    t.inverse[c] = -1;
    // Everything outside the three sets has to be shifted, including most control characters.
    t.mustShift[c] = !(Contains(kDirect, c) || Contains(kOptional, c) || Contains(kSpaces, c));
  }
  // Runs after the loop that filled the table with -1, which would otherwise wipe these values.
  for (int i = 0; i < 64; ++i) t.inverse[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
  return t;
}

constexpr UTF7Tables MakeModifiedUTF7() {
  UTF7Tables t{};
  t.alphabet = kModifiedBase64;
  for (int c = 0; c < 128; ++c) {
    t.inverse[c] = -1;
    // In the IMAP form all printable ASCII except "&" stands for itself, including "+", "~" and
    // backslash.
    t.mustShift[c] = c < 0x20 || c == 0x7F || c == '&';
  }
  for (int i = 0; i < 64; ++i)
    t.inverse[static_cast<unsigned char>(kModifiedBase64[i])] = static_cast<signed char>(i);
  return t;
}

constexpr UTF7Tables kUTF7 = MakeUTF7();
constexpr UTF7Tables kModifiedUTF7 = MakeModifiedUTF7();

// The range test guards the 128-entry table against bytes above ASCII.
int Base64Value(const UTF7Tables& t, unsigned char b) { return b < 128 ? t.inverse[b] : -1; }

// Decodes UTF-7 (modified: IMAP form).  A base-64 run that does not fit in
// the target, or that the input ends in while the text goes on (always, for
// IMAP, whose runs end with "-"), is taken back to its last point where no
// bits were pending (every third unit) and `resumeShifted` is set so the
// next call continues the run from there; a run with no digit yet is taken
// back to before its shift character.  Nothing is lost between calls.
std::int32_t DecodeUTF7(bool modified, bool textEnds, bool& resumeShifted, unsigned char* target,
                        unsigned* written, unsigned capacity, const unsigned char* source,
                        unsigned length, unsigned* consumed) {
  const UTF7Tables& t = modified ? kModifiedUTF7 : kUTF7;
  const unsigned char shiftChar = modified ? '&' : '+';
  std::int32_t status = NLS_SUCCESS;
  unsigned in = 0, out = 0;
  // Takes over the state of the previous call. The flag is then cleared and set again only where
  // this call stops inside a run.
  bool shifted = resumeShifted;
  resumeShifted = false;
  std::uint32_t bits = 0;
  unsigned nbits = 0;
  // A resumed run has already produced units. Starting at 1 keeps it from being reported as empty
  // if it ends at once.
  unsigned runUnits = shifted ? 1 : 0;
  unsigned alignedIn = 0, alignedOut = 0;  // last point of the run with no bits pending
  unsigned shiftIn = 0, shiftOut = 0;      // where the run's shift character is
  bool runHasDigits = shifted;             // a resumed run had units before
  bool full = false;

  // Closes the run and checks what is left over. One unit needs three digits, 18 bits, so 2
  // padding bits remain, and two units leave 4. Six or more bits mean a digit too many, and
  // padding bits must be zero. A fault is recorded in status, but decoding goes on.
  auto endRun = [&](bool byDash) {
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) status = NLS_MALFORMED_INPUT;
    // A shift character followed by something that is neither a digit nor "-" encodes nothing.
    if (runUnits == 0 && !byDash) status = NLS_MALFORMED_INPUT;
    shifted = false;
    bits = 0;
    nbits = 0;
  };

  while (in < length) {
    unsigned char b = source[in];
    if (!shifted) {
      if (b == shiftChar) {
        // "+-" / "&-" is the shift character itself.
        if (in + 1 < length && source[in + 1] == '-') {
          // Stops before the two bytes are consumed, so the next call sees them together again.
          if (capacity - out < 2) { full = true; break; }
          WriteUnit(target + out, shiftChar);
          out += 2;
          in += 2;
          continue;
        }
        shifted = true;
        runUnits = 0;
        runHasDigits = false;
        bits = 0;
        nbits = 0;
        // Kept so that a run cut before its first digit can be given back together with its shift
        // character.
        shiftIn = in;
        shiftOut = out;
        ++in;
        alignedIn = in;
        alignedOut = out;
        continue;
      }
      if (capacity - out < 2) { full = true; break; }
      // Bytes above ASCII are not valid here. They are reported, but still written with their own
      // value.
      if (b > 0x7F) status = NLS_MALFORMED_INPUT;
      WriteUnit(target + out, b);
      out += 2;
      ++in;
      continue;
    }
    int v = Base64Value(t, b);
    if (v >= 0) {
      runHasDigits = true;
      // Each digit adds six bits at the low end, and a unit is taken from the top once 16 are
      // there. In "+AOk-" the digits 0, 14 and 36 make 932 in 18 bits; dropping the last two gives
      // 233, U+00E9, and the two bits left are zero.
      bits = (bits << 6) | static_cast<unsigned>(v);
      nbits += 6;
      ++in;
      if (nbits >= 16) {
        nbits -= 16;
        std::uint32_t unit = (bits >> nbits) & 0xFFFF;
        bits &= (1u << nbits) - 1;
        // The digit is already counted in `in`, but the code after the loop goes back to the last
        // aligned point, so it is read again.
        if (capacity - out < 2) {
          full = true;
          break;
        }
        WriteUnit(target + out, unit);
        out += 2;
        ++runUnits;
        // True after three units, when 48 bits are exactly eight digits. Only here can a later
        // call resume without carrying bits over.
        if (nbits == 0) {
          alignedIn = in;
          alignedOut = out;
        }
      }
      continue;
    }
    // The run ends here.
    bool dash = b == '-';
    endRun(dash);
    // A "-" belongs to the run and is swallowed. Other bytes are left for the next round, which
    // reads them as ordinary text.
    if (dash) ++in;
  }
  if (full) {
    // Replaces a malformed status found earlier in the piece.
    status = NLS_TARGET_FULL;
    if (shifted) {
      in = alignedIn;
      out = alignedOut;
      // The units after the aligned point are dropped from the count and decoded again, so the
      // next call must start at *consumed.
      resumeShifted = true;
    }
  } else if (shifted) {
    if (modified || !textEnds) {
      // The run goes on in the next piece (an IMAP run is always closed by
      // "-"): wait for the rest of it.  A shift character with no digit
      // after it waits whole, since "+-" and "&-" mean the character itself.
      if (!runHasDigits) {
        in = shiftIn;
        out = shiftOut;
      } else {
        in = alignedIn;
        out = alignedOut;
        resumeShifted = true;
      }
    } else {
      // Plain UTF-7 may end inside a run. The leftover bits are checked as usual, and a lone "+"
      // at the end is malformed.
      endRun(false);
    }
  }
  *written = out;
  *consumed = in;
  // The output ends with a two-byte zero that is not counted in *written. If it does not fit, the
  // result is NLS_RESULT_TRUNCATED, except that malformed input is still reported as such.
  if (status != NLS_MALFORMED_INPUT && out + 2 > capacity) return NLS_RESULT_TRUNCATED;
  if (out + 2 <= capacity) WriteUnit(target + out, 0);
  if (status == NLS_SUCCESS && in < length) return NLS_RESULT_TRUNCATED;
  return status;
}

// Encodes UCS-2 as UTF-7 (modified: IMAP form).  The open run and its
// pending bits are kept in `run` between calls and the run is closed only
// where the next character needs it or at the end of the text, so a text
// converted in pieces (or stopped for room) gives the bytes of the whole.
// Each unit is written together with room to close its run afterwards, so
// consumed counts exactly the units written and the end of the text always
// finds room to close.
std::int32_t EncodeUTF7(bool modified, ks::nls::UTF7Run& run, bool textEnds,
                        unsigned char* target, unsigned* written, unsigned capacity,
                        const unsigned char* source, unsigned length, unsigned* consumed) {
  const UTF7Tables& t = modified ? kModifiedUTF7 : kUTF7;
  const unsigned char shiftChar = modified ? '&' : '+';
  // An odd last byte is never read. It stays unconsumed and makes the result NLS_RESULT_TRUNCATED.
  unsigned units = length / 2;
  unsigned in = 0, out = 0;
  // Continues the run left open by the previous call, with its pending bits.
  bool shifted = run.shifted;
  std::uint32_t bits = run.bits;
  unsigned nbits = run.bitCount;
  bool full = false;
  // Holds the bytes of one character until it is known that they fit. Six is the most needed: a
  // shift character and five digits for a pair, or six digits when four bits were pending.
  unsigned char tmp[16];

  // The comparison comes first, so the table is indexed only with ASCII values.
  auto needsShift = [&](std::uint32_t c) { return c > 0x7F || t.mustShift[c]; };
  // Bytes that close the open run: the pending bits, then "-" when needed.
  auto closeBytes = [&](unsigned char* p, bool dash) {
    unsigned n = 0;
    // Fills the last digit with zero bits on the right: pending 1001 becomes 100100, digit 36,
    // which is "k".
    if (nbits > 0) p[n++] = static_cast<unsigned char>(t.alphabet[(bits << (6 - nbits)) & 0x3F]);
    if (dash) p[n++] = '-';
    return n;
  };

  for (unsigned i = 0; i < units;) {
    // One character: a unit, or both units of a surrogate pair, which must
    // never be split over two runs.
    unsigned count = 1;
    std::uint32_t c = ReadUnit(source + 2 * i);
    if (IsHigh(c) && i + 1 < units && IsLow(ReadUnit(source + 2 * i + 2))) count = 2;
    unsigned n = 0;
    // The new state is built in copies and taken over only after the room check, so stopping for
    // room leaves the run as it was.
    std::uint32_t newBits = bits;
    unsigned newNbits = nbits;
    bool newShifted = shifted;
    if (modified && c == '&') {
      // IMAP writes "&" as "&-" only, ending an open run first.
      if (shifted) {
        n = closeBytes(tmp, true);
        newShifted = false;
        newNbits = 0;
        newBits = 0;
      }
      tmp[n++] = '&';
      tmp[n++] = '-';
    } else if (needsShift(c)) {
      // Outside a run "+" becomes "+-". Inside one it is encoded in digits like any other unit,
      // which avoids closing the run. The IMAP "&" was dealt with above.
      if (!shifted && c == shiftChar) {
        tmp[n++] = shiftChar;
        tmp[n++] = '-';
      } else {
        if (!shifted) {
          tmp[n++] = shiftChar;
          newShifted = true;
          newBits = 0;
          newNbits = 0;
        }
        for (unsigned k = 0; k < count; ++k) {
          // At most 4 bits are pending, so 20 bits are held at once. U+00E9 in a new run gives the
          // digits 0 and 14, "AO", and leaves 1001 pending; closing adds "k", so the whole is
          // "+AOk-".
          newBits = (newBits << 16) | ReadUnit(source + 2 * (i + k));
          newNbits += 16;
          while (newNbits >= 6) {
            newNbits -= 6;
            tmp[n++] = static_cast<unsigned char>(t.alphabet[(newBits >> newNbits) & 0x3F]);
          }
          newBits &= (1u << newNbits) - 1;
        }
      }
    } else {
      if (shifted) {
        // IMAP runs always end in "-". UTF-7 needs it only if the next character could be taken
        // for part of the run: U+00E9 before "a" gives "+AOk-a", but before "." it gives "+AOk.".
        bool dash = modified || Base64Value(t, static_cast<unsigned char>(c)) >= 0 || c == '-';
        n = closeBytes(tmp, dash);
        newShifted = false;
        newNbits = 0;
        newBits = 0;
      }
      tmp[n++] = static_cast<unsigned char>(c);
    }
    // Room for this character, for closing its run afterwards and the NUL.
    unsigned closing = newShifted ? (newNbits > 0 ? 1 : 0) + 1 : 0;
    if (out + n + closing + 1 > capacity) {
      full = true;
      break;
    }
    for (unsigned k = 0; k < n; ++k) target[out++] = tmp[k];
    // From here on the character counts as written, and the kept state matches the bytes in the
    // target.
    bits = newBits;
    nbits = newNbits;
    shifted = newShifted;
    in += 2 * count;
    i += count;
  }
  // Runs only when each whole unit was taken. An unread unit could still belong to the run.
  if (shifted && textEnds && !full && in == 2 * units) {
    // The end of the text closes the run: the pending bits, then "-" for
    // IMAP (UTF-7 needs none there).  Each unit kept room for this; a run
    // left open by an earlier call may still find none.
    unsigned n = closeBytes(tmp, modified);
    if (out + n + 1 <= capacity) {
      for (unsigned k = 0; k < n; ++k) target[out++] = tmp[k];
      shifted = false;
      bits = 0;
      nbits = 0;
    } else {
      // The run stays open with its bits intact, so a further call with more room and no input can
      // close it.
      full = true;
    }
  }
  // Saved on every path that reaches here, so the next call continues exactly where the target
  // ends.
  run.shifted = shifted;
  run.bits = bits;
  run.bitCount = nbits;
  *written = out;
  *consumed = in;
  // The final zero is not counted in *written. Without room for it the result is
  // NLS_RESULT_TRUNCATED, even if all input was consumed.
  if (out >= capacity) return NLS_RESULT_TRUNCATED;
  target[out] = 0;
  if (full) return NLS_TARGET_FULL;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

}  // namespace

// --- UCS-4 -----------------------------------------------------------------

TUCS4ToUnicodeConverter::TUCS4ToUnicodeConverter()
    : TEncodingConverter("ISO-10646-UCS-4", kUCS2, nullptr, nullptr, nullptr, 801, 2, nullptr, 0, 0) {}

// Reads four-byte groups, highest byte first. One to three bytes left at the end stay unconsumed
// and give NLS_RESULT_TRUNCATED.
std::int32_t TUCS4ToUnicodeConverter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  unsigned in = 0, out = 0;
  bool full = false;
  while (length - in >= 4) {
    std::uint32_t v = (std::uint32_t{source[in]} << 24) | (source[in + 1] << 16) |
                      (source[in + 2] << 8) | source[in + 3];
    // Characters beyond U+FFFF become surrogate pairs; what is no
    // character at all (a lone surrogate, beyond U+10FFFF) becomes U+FFFD.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = kReplacement;
    unsigned need = v >= 0x10000 ? 4 : 2;
    // Asks for one byte more than the units need, so the target is never filled completely. The
    // two-byte zero after the loop is written only if two bytes are left.
    if (capacity - out < need + 1) {
      full = true;
      break;
    }
    out += PutCodePoint(target + out, v);
    in += 4;
  }
  if (capacity - out >= 2) WriteUnit(target + out, 0);
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

TUnicodeToUCS4Converter::TUnicodeToUCS4Converter()
    : TEncodingConverter(kUCS2, "ISO-10646-UCS-4", nullptr, nullptr, nullptr, 801, 4, nullptr, 0, 1) {}

std::int32_t TUnicodeToUCS4Converter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  unsigned in = 0, out = 0;
  bool full = false, cut = false;
  while (length - in >= 2) {
    // Four bytes for the character and at least one more. The four-byte zero at the end is written
    // only where it fits.
    if (capacity - out < 5) {
      full = true;
      break;
    }
    std::uint32_t v = ReadUnit(source + in);
    unsigned step = 2;
    if (IsHigh(v) && length - in >= 4) {
      std::uint32_t low = ReadUnit(source + in + 2);
      if (IsLow(low)) {
        // Ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        step = 4;
      }
    } else if (IsHigh(v) && !fTextEnds) {
      cut = true;  // its partner may come with the next piece
      break;
    }
    target[out] = static_cast<unsigned char>(v >> 24);
    target[out + 1] = static_cast<unsigned char>(v >> 16);
    target[out + 2] = static_cast<unsigned char>(v >> 8);
    target[out + 3] = static_cast<unsigned char>(v);
    out += 4;
    in += step;
  }
  if (capacity - out >= 4) target[out] = target[out + 1] = target[out + 2] = target[out + 3] = 0;
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  // Tells the caller to pass the unconsumed high surrogate again together with the next piece.
  if (cut) return NLS_INCOMPLETE_INPUT;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// --- UTF-8 -----------------------------------------------------------------

TUTF8ToUnicodeConverter::TUTF8ToUnicodeConverter()
    : TEncodingConverter("UTF-8", kUCS2, nullptr, nullptr, nullptr, 290, 2, nullptr, 0, 0) {}

// Malformed input stops the conversion instead of being replaced. *consumed then gives the start
// of the bad sequence, and what was converted before it remains valid.
std::int32_t TUTF8ToUnicodeConverter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  std::int32_t status = NLS_SUCCESS;
  unsigned in = 0, out = 0;
  while (in < length) {
    // While the room left holds two bytes per input byte, which is the most
    // any sequence makes, the common forms need no room checks.
    while (in + 3 <= length && capacity - out >= 2 * (length - in)) {
      // At least three bytes are left here, so the two that follow may be read without further
      // checks.
      unsigned char b0 = source[in];
      if (b0 < 0x80) {
        target[out] = 0;
        target[out + 1] = b0;
        out += 2;
        ++in;
        continue;
      }
      unsigned char b1 = source[in + 1];
      // Leaves out E0 and ED, whose second byte has a narrower range; they take the careful path
      // below, as EE and EF do. The bytes E2 82 AC give 0x2000 + 0x80 + 0x2C = U+20AC.
      if (b0 >= 0xE1 && b0 <= 0xEC && (b1 & 0xC0) == 0x80 && (source[in + 2] & 0xC0) == 0x80) {
        unsigned cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (source[in + 2] & 0x3F);
        target[out] = static_cast<unsigned char>(cp >> 8);
        target[out + 1] = static_cast<unsigned char>(cp);
        out += 2;
        in += 3;
        continue;
      }
      if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
        unsigned cp = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        target[out] = static_cast<unsigned char>(cp >> 8);
        target[out + 1] = static_cast<unsigned char>(cp);
        out += 2;
        in += 2;
        continue;
      }
      // Anything else is left to the careful code below, which handles one character before the
      // outer loop comes back here.
      break;
    }
    // The fast loop can use up the input exactly, and then there is no byte left to read.
    if (in >= length) break;
    // One character the careful way: room checks and the rarer forms.
    unsigned char b0 = source[in];
    if (b0 < 0x80) {
      if (capacity - out < 2) {
        status = NLS_TARGET_FULL;
        break;
      }
      target[out] = 0;
      target[out + 1] = b0;
      out += 2;
      ++in;
      continue;
    }
    // Well-formed sequences only (RFC 3629): no overlong forms, no encoded
    // surrogates, nothing beyond U+10FFFF, every continuation byte present.
    unsigned n;
    // The range allowed for the second byte, where the restricted forms differ. After E0 a value
    // below A0 would be overlong, and after ED one above 9F a surrogate. After F0 a value below 90
    // would be overlong, and after F4 one above 8F lies beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // 80 to C1 and F5 to FF cannot begin a sequence.
      status = NLS_MALFORMED_INPUT;
      break;
    }
    // Keeps the data bits of the first byte: five for n = 1, four for 2 and three for 3.
    std::uint32_t cp = b0 & (0x3F >> n);
    unsigned k = 1;
    for (; k <= n; ++k) {
      // The bytes present are checked before the end is noticed. E0 80 at the end is therefore
      // malformed at once, while E2 82 is merely incomplete.
      if (in + k >= length) break;
      unsigned char b = source[in + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
        status = NLS_MALFORMED_INPUT;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (status == NLS_MALFORMED_INPUT) break;
    if (k <= n) {
      // Nothing of the cut sequence is consumed, so the next call must begin with its first byte.
      status = NLS_INCOMPLETE_INPUT;
      break;
    }
    unsigned need = cp >= 0x10000 ? 4 : 2;
    if (capacity - out < need) {
      status = NLS_TARGET_FULL;
      break;
    }
    out += PutCodePoint(target + out, cp);
    in += n + 1;
  }
  *written = out;
  *consumed = in;
  if (status == NLS_MALFORMED_INPUT) {
    // The zero is written only if it fits, and the malformed status is returned either way.
    if (out + 2 <= capacity) WriteUnit(target + out, 0);
    return status;
  }
  // Applies also when everything was converted but no room is left for the closing zero.
  // NLS_TARGET_FULL is returned only when the zero fits but the next character, a pair, does not.
  if (out + 2 > capacity) return NLS_RESULT_TRUNCATED;
  WriteUnit(target + out, 0);
  return status;
}

TUnicodeToUTF8Converter::TUnicodeToUTF8Converter()
    : TEncodingConverter(kUCS2, "UTF-8", nullptr, nullptr, nullptr, 290, 4, nullptr, 0, 1) {}

// Joins surrogate pairs before encoding, so a character beyond U+FFFF becomes one four-byte
// sequence rather than two of three bytes.
std::int32_t TUnicodeToUTF8Converter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  std::int32_t status = NLS_SUCCESS;
  unsigned in = 0, out = 0;
  while (length - in >= 2) {
    std::uint32_t c = ReadUnit(source + in);
    unsigned step = 2;
    if (IsHigh(c) && length - in >= 4) {
      std::uint32_t low = ReadUnit(source + in + 2);
      if (IsLow(low)) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        step = 4;
      }
    } else if (IsHigh(c) && !fTextEnds) {
      status = NLS_INCOMPLETE_INPUT;  // its partner may come with the next piece
      break;
    }
    // The checks below count only the character's own bytes. Room for the closing zero is tested
    // after the loop.
    unsigned room = capacity - out;
    unsigned char* p = target + out;
    if (c < 0x80) {
      if (room < 1) { status = NLS_TARGET_FULL; break; }
      p[0] = static_cast<unsigned char>(c);
      out += 1;
    } else if (c < 0x800) {
      if (room < 2) { status = NLS_TARGET_FULL; break; }
      // U+00E9 gives C0 | 3 = C3, and then 80 | 29 = A9 in hex.
      p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      out += 2;
    } else if (c < 0x10000) {
      if (room < 3) { status = NLS_TARGET_FULL; break; }
      // The top four bits go into the first byte and six into each of the others: U+20AC gives E2
      // 82 AC.
      p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      out += 3;
    } else {
      if (room < 4) { status = NLS_TARGET_FULL; break; }
      // Three bits and then three times six: U+1F600 gives F0 9F 98 80.
      p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      out += 4;
    }
    in += step;
  }
  *written = out;
  *consumed = in;
  // A target filled to the last byte has no room for the zero, so this is reported even if all
  // input was consumed.
  if (out >= capacity) return NLS_RESULT_TRUNCATED;
  target[out] = 0;
  if (status == NLS_SUCCESS && in < length) return NLS_RESULT_TRUNCATED;
  return status;
}

// --- UTF-7 and IMAP modified UTF-7 -------------------------------------------

TUTF7ToUnicodeConverter::TUTF7ToUnicodeConverter()
    : TEncodingConverter("UNICODE-1-1-UTF-7", kUCS2, nullptr, nullptr, nullptr, 547, 2, nullptr, 0, 0) {}

std::int32_t TUTF7ToUnicodeConverter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  // Carries the open run from one call to the next. The decoder clears the flag when the run ends
  // within the piece.
  bool resume = fResumeShifted;
  std::int32_t s =
      DecodeUTF7(false, fTextEnds, resume, target, written, capacity, source, length, consumed);
  fResumeShifted = resume;
  return s;
}

// Needed before starting another text after one that stopped inside a run. Otherwise its first
// bytes would be read as base-64 digits.
void TUTF7ToUnicodeConverter::Reset() { fResumeShifted = false; }

TUnicodeToUTF7Converter::TUnicodeToUTF7Converter()
    : TEncodingConverter(kUCS2, "UNICODE-1-1-UTF-7", nullptr, nullptr, nullptr, 290, 6, nullptr, 0, 1) {}

std::int32_t TUnicodeToUTF7Converter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  // fRun holds the open run and its pending bits, so the pieces of a text must be passed in order
  // to the same converter.
  return EncodeUTF7(false, fRun, fTextEnds, target, written, capacity, source, length, consumed);
}

// Drops pending bits without writing them. The text before it is complete only if its last piece
// was converted with fTextEnds set.
void TUnicodeToUTF7Converter::Reset() { fRun = {}; }

TModifiedUTF7ToUnicodeConverter::TModifiedUTF7ToUnicodeConverter()
    : TEncodingConverter("IMAP-MODIFIED-UTF-7", kUCS2, nullptr, nullptr, nullptr, 290, 6, nullptr, 0, 1) {}

// Forgets an open run, so the next text starts outside base-64.
void TModifiedUTF7ToUnicodeConverter::Reset() { fShifted = 0; }

std::int32_t TModifiedUTF7ToUnicodeConverter::Convert(unsigned char* target, unsigned* written,
                                                      unsigned capacity,
                                                      const unsigned char* source,
                                                      unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  // The member is a number, so it is turned into a flag for the decoder and back again afterwards.
  bool shifted = fShifted != 0;
  std::int32_t s =
      DecodeUTF7(true, fTextEnds, shifted, target, written, capacity, source, length, consumed);
  fShifted = shifted ? 1 : 0;
  return s;
}

TUnicodeToModifiedUTF7Converter::TUnicodeToModifiedUTF7Converter()
    : TEncodingConverter(kUCS2, "IMAP-MODIFIED-UTF-7", nullptr, nullptr, nullptr, 290, 6, nullptr, 0, 1) {}

// Clears the open run and its bits, which would otherwise go into the next text.
void TUnicodeToModifiedUTF7Converter::Reset() { fRun = {}; }

std::int32_t TUnicodeToModifiedUTF7Converter::Convert(unsigned char* target, unsigned* written,
                                                      unsigned capacity,
                                                      const unsigned char* source,
                                                      unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  return EncodeUTF7(true, fRun, fTextEnds, target, written, capacity, source, length, consumed);
}

// --- Escaped Unicode ---------------------------------------------------------

TEUCSToUnicodeConverter::TEUCSToUnicodeConverter()
    : TEncodingConverter("ESCAPED_UNICODE", kUCS2, nullptr, nullptr, nullptr, 0, 2, nullptr, 0, 0) {}

std::int32_t TEUCSToUnicodeConverter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  unsigned in = 0, out = 0;
  bool full = false;
  while (in < length) {
    // One unit and at least one byte more. The closing two-byte zero is written only if it fits.
    if (capacity - out < 3) {
      full = true;
      break;
    }
    unsigned char b = source[in];
    // An escape cut by the end of a piece waits whole for the next one.
    if (b == '\\' && in + 1 == length && !fTextEnds) break;
    if (b == '\\' && in + 1 < length && source[in + 1] == 'u') {
      unsigned p = in + 1;
      while (p < length && source[p] == 'u') ++p;
      unsigned value = 0, digits = 0;
      while (digits < 4 && p < length && ks::base::HexDigitValue(static_cast<char>(source[p])) >= 0) {
        value = value * 16 + static_cast<unsigned>(ks::base::HexDigitValue(static_cast<char>(source[p])));
        ++p;
        ++digits;
      }
      // More digits may follow in the next piece, so the whole escape is left for then.
      if (p == length && digits < 4 && !fTextEnds) break;
      if (digits > 0) {
        // A byte that ends the escape early is not part of it: it is read
        // again as text.
        WriteUnit(target + out, value);
        out += 2;
        in = p;
        continue;
      }
      // "\u" without digits is text.
    }
    if (b == '\\' && in + 1 < length) {
      // Two units are written here, more than the check at the top of the loop allowed for.
      if (capacity - out < 5) {
        full = true;
        break;
      }
      WriteUnit(target + out, '\\');
      WriteUnit(target + out + 2, source[in + 1]);
      out += 4;
      in += 2;
      continue;
    }
    WriteUnit(target + out, b);  // bytes above 0x7F read as their own value
    out += 2;
    ++in;
  }
  if (capacity - out >= 2) WriteUnit(target + out, 0);
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

TUnicodeToEUCSConverter::TUnicodeToEUCSConverter()
    : TEncodingConverter(kUCS2, "ESCAPED_UNICODE", nullptr, nullptr, nullptr, 0, 8, nullptr, 0, 1) {}

char TUnicodeToEUCSConverter::toHex(unsigned short value) { return ks::base::HexDigitUpper(value); }

std::int32_t TUnicodeToEUCSConverter::Convert(unsigned char* target, unsigned* written,
                                              unsigned capacity, const unsigned char* source,
                                              unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length)) return Bad(written, consumed);
  unsigned in = 0, out = 0;
  bool full = false;
  while (length - in >= 2) {
    // Eight bytes must be left before every unit, even one that takes a single byte. An escape
    // needs six.
    if (capacity - out <= 7) {
      full = true;
      break;
    }
    std::uint16_t u = ReadUnit(source + in);
    if (u == '\t' || u == '\n' || u == '\r' || (u >= 0x20 && u <= 0x7E)) {
      target[out++] = static_cast<unsigned char>(u);
    } else {
      target[out++] = '\\';
      target[out++] = 'u';
      // The highest digit comes first. The shifted values below still carry the higher digits, so
      // toHex must go by the low four bits alone.
      target[out++] = static_cast<unsigned char>(toHex(u >> 12));
      target[out++] = static_cast<unsigned char>(toHex(u >> 8));
      target[out++] = static_cast<unsigned char>(toHex(u >> 4));
      target[out++] = static_cast<unsigned char>(toHex(u));
    }
    in += 2;
  }
  if (capacity - out >= 1) target[out] = 0;
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// --- ISO 8859-1 ----------------------------------------------------------------

TLatin1EncodingConverter::TLatin1EncodingConverter(char direction)
    : TEncodingConverter(direction ? kUCS2 : "ISO_8859-1:1987", direction ? "ISO_8859-1:1987" : kUCS2,
                         nullptr, nullptr, nullptr, 2, direction ? 1 : 2, nullptr, 0, direction) {}

std::int32_t TLatin1EncodingConverter::ConvertToUnicode(unsigned char* target, unsigned* written,
                                                        unsigned capacity,
                                                        const unsigned char* source,
                                                        unsigned length, unsigned* consumed) {
  // Unlike the other converters here, this one also refuses empty input and a target of no size.
  if (!target || !written || !source || !consumed || capacity == 0 || length == 0)
    return Bad(written, consumed);
  unsigned n = length;
  if (capacity < 3) {
    n = 0;
  } else if (n > (capacity - 1) / 2) {
    // Two bytes for each character and at least one to spare. A capacity of 7 takes three
    // characters and has no room for the zero, while 8 takes three and the zero.
    n = (capacity - 1) / 2;
  }
  for (unsigned i = 0; i < n; ++i) {
    target[2 * i] = 0;
    // Latin-1 codes equal the first 256 Unicode values, so a zero high byte completes the unit.
    target[2 * i + 1] = source[i];
  }
  unsigned out = 2 * n;
  if (capacity - out >= 2) WriteUnit(target + out, 0);
  if (n < length) KS_NLS_REPORT();
  *written = out;
  *consumed = n;
  return n == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

std::int32_t TLatin1EncodingConverter::ConvertFromUnicode(unsigned char* target,
                                                          unsigned* written, unsigned capacity,
                                                          const unsigned char* source,
                                                          unsigned length, unsigned* consumed) {
  if (!target || !written || !consumed || (!source && length) || capacity == 0)
    return Bad(written, consumed);
  unsigned in = 0, out = 0;
  bool full = false, cut = false;
  while (length - in >= 2) {
    // One byte for the character and one for the closing zero, which therefore always fits.
    if (capacity - out < 2) {
      full = true;
      break;
    }
    std::uint16_t u = ReadUnit(source + in);
    unsigned step = 2;
    // A whole pair is skipped together, so it yields a single "?".
    if (IsHigh(u) && length - in >= 4 && IsLow(ReadUnit(source + in + 2))) step = 4;
    if (IsHigh(u) && length - in < 4 && !fTextEnds) {
      cut = true;  // one "?" for a pair: wait for the partner
      break;
    }
    // What Latin-1 cannot hold becomes "?", never the low byte of the code.
    target[out++] = static_cast<unsigned char>(u <= 0xFF ? u : '?');
    in += step;
  }
  if (capacity - out >= 1) target[out] = 0;
  if (full) KS_NLS_REPORT();
  *written = out;
  *consumed = in;
  // The high surrogate was not consumed and has to come again with the next piece.
  if (cut) return NLS_INCOMPLETE_INPUT;
  return in == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
}

// --- factories ----------------------------------------------------------------

TEncodingConverter* NEWLATIN1TOUNICODEENCODINGCONVERTER() { return new (std::nothrow) TLatin1EncodingConverter(0); }
// The argument 1 selects Unicode to Latin-1, and 0 the other way. Like the other factories here,
// this returns null instead of throwing when memory runs out, and the caller owns the new object.
TEncodingConverter* NEWUNICODETOLATIN1ENCODINGCONVERTER() { return new (std::nothrow) TLatin1EncodingConverter(1); }
TEncodingConverter* NEWUCS4TOUNICODEENCODINGCONVERTER() { return new (std::nothrow) TUCS4ToUnicodeConverter(); }
TEncodingConverter* NEWUNICODETOUCS4ENCODINGCONVERTER() { return new (std::nothrow) TUnicodeToUCS4Converter(); }
TEncodingConverter* NEWEUCSTOUNICODEENCODINGCONVERTER() { return new (std::nothrow) TEUCSToUnicodeConverter(); }
TEncodingConverter* NEWUNICODETOEUCSENCODINGCONVERTER() { return new (std::nothrow) TUnicodeToEUCSConverter(); }
TEncodingConverter* NEWUTF8TOUNICODEENCODINGCONVERTER() { return new (std::nothrow) TUTF8ToUnicodeConverter(); }
TEncodingConverter* NEWUNICODETOUTF8ENCODINGCONVERTER() { return new (std::nothrow) TUnicodeToUTF8Converter(); }
TEncodingConverter* NEWUTF7TOUNICODEENCODINGCONVERTER() { return new (std::nothrow) TUTF7ToUnicodeConverter(); }
TEncodingConverter* NEWUNICODETOUTF7ENCODINGCONVERTER() { return new (std::nothrow) TUnicodeToUTF7Converter(); }
TEncodingConverter* NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER() {
  return new (std::nothrow) TModifiedUTF7ToUnicodeConverter();
}
TEncodingConverter* NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER() {
  return new (std::nothrow) TUnicodeToModifiedUTF7Converter();
}
