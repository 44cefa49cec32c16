// The algorithmic converters (UTF-8, UCS-2, UCS-4, ISO 8859-1, UTF-7, IMAP
// modified UTF-7, escaped Unicode) against glibc iconv in this process, and
// their edge behaviour.
#include "i18n/converters/algorithmic.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "i18n/converters/difftest.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

namespace {

using namespace ks::nls::test;

// Runs each test between NLS_EncInitialize and NLS_EncTerminate. The failure reporting switch is
// off for that whole span, terminate included, because the tests feed malformed input on purpose.
// Teardown undoes the setup in reverse order.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
  }
  void TearDown() override {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

// One encoding under two names: the one our registry is asked for and the one iconv_open takes.
struct Pair {
  const char* ours;
  const char* glibc;
  bool byteExact;  // false: compare what the bytes decode to
};

// The UTF-7 forms are compared by decoding because one text has several legal spellings: "!" may
// stand direct or in base 64. RandomTextRoundTrips picks rows 1 to 3 by index, so reordering the
// rows changes what it tests.
const Pair kEncodings[] = {
    {"UTF-8", "UTF-8", true},
    {"ISO-10646-UCS-4", "UCS-4BE", true},
    {"UNICODE-1-1-UTF-7", "UTF-7", false},
    {"IMAP-MODIFIED-UTF-7", "UTF-7-IMAP", false},
};

TEST_F(Framework, EveryBMPCharacterBothWays) {
  for (const Pair& p : kEncodings) {
    SCOPED_TRACE(p.ours);
    // Backspace is written direct by our UTF-7, which iconv refuses (see the
    // exception table).
    Bytes all = AllBMP();
    // At two bytes per character from U+0000, U+0008 sits at bytes 16 and 17.
    if (!p.byteExact) all.erase(all.begin() + 16, all.begin() + 18);
    Outcome ours = Ours("ISO-10646-UCS-2", p.ours, all);
    ASSERT_EQ(ours.status, 1);
    std::optional<Bytes> theirs = Iconv("UCS-2BE", p.glibc, all);
    ASSERT_TRUE(theirs);
    if (p.byteExact) {
      EXPECT_TRUE(ours.out == *theirs);
    } else {
      // Our bytes go through iconv's decoder, not our own, so an encoder mistake cannot be hidden
      // by a matching decoder mistake.
      std::optional<Bytes> back = Iconv(p.glibc, "UCS-2BE", ours.out);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == all);
    }
    // The decoder gets iconv's bytes for the same reason. For the UTF-7 forms these may be spelled
    // differently from what our encoder writes, so this also covers spellings we never produce.
    Outcome decoded = Ours(p.ours, "ISO-10646-UCS-2", *theirs);
    EXPECT_EQ(decoded.status, 1);
    EXPECT_TRUE(decoded.out == all);
  }
}

TEST_F(Framework, Latin1EveryCharacter) {
  Bytes all = AllBMP();
  Outcome ours = Ours("ISO-10646-UCS-2", "ISO_8859-1:1987", all);
  ASSERT_EQ(ours.status, 1);
  // One byte must come out per two-byte character, or index i below would pair an output byte with
  // the wrong input.
  ASSERT_EQ(ours.out.size(), all.size() / 2);
  for (std::size_t i = 0; i < ours.out.size(); ++i) {
    Bytes one(all.begin() + 2 * i, all.begin() + 2 * i + 2);
    // iconv gives up at the first character Latin-1 cannot hold, so each character is handed to it
    // alone.
    std::optional<Bytes> theirs = Iconv("UCS-2BE", "ISO-8859-1", one);
    std::uint32_t u = (one[0] << 8) | one[1];
    if (u <= 0xFF) {
      ASSERT_TRUE(theirs && theirs->size() == 1 && (*theirs)[0] == ours.out[i]) << u;
    } else {
      // Exception: what Latin-1 cannot hold becomes "?"; iconv refuses it.
      ASSERT_FALSE(theirs) << u;
      ASSERT_EQ(ours.out[i], '?') << u;
    }
  }
  Bytes bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<unsigned char>(b));
  Outcome decoded = Ours("ISO_8859-1:1987", "ISO-10646-UCS-2", bytes);
  EXPECT_EQ(decoded.status, 1);
  EXPECT_TRUE(decoded.out == *Iconv("ISO-8859-1", "UCS-2BE", bytes));
}

TEST_F(Framework, RandomTextRoundTrips) {
  // The seed fixes the text, and it is part of the trace below, so a failing text can be made
  // again.
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::vector<std::uint32_t> text = RandomText(seed, 400, true);
    std::optional<Bytes> utf8 = Iconv("UCS-4BE", "UTF-8", UCS4(text));
    ASSERT_TRUE(utf8);
    // UCS-2 with surrogate pairs is UTF-16BE.
    const Pair targets[] = {{"ISO-10646-UCS-2", "UTF-16BE", true}, kEncodings[1], kEncodings[2],
                            kEncodings[3]};
    // UTF-8 is the source here, so its row gives way to UCS-2, and each target is reached from the
    // same UTF-8 text.
    for (const Pair& p : targets) {
      SCOPED_TRACE(std::string(p.ours) + " seed " + std::to_string(seed));
      Outcome ours = Ours("UTF-8", p.ours, *utf8);
      ASSERT_EQ(ours.status, 1);
      std::optional<Bytes> theirs = Iconv("UTF-8", p.glibc, *utf8);
      ASSERT_TRUE(theirs);
      if (p.byteExact)
        EXPECT_TRUE(ours.out == *theirs);
      else
        EXPECT_TRUE(Iconv(p.glibc, "UTF-8", ours.out) == utf8);
      // As in the BMP test, the way back starts from iconv's output, which tests the two
      // directions independently.
      Outcome back = Ours(p.ours, "UTF-8", *theirs);
      EXPECT_EQ(back.status, 1);
      EXPECT_TRUE(back.out == *utf8);
    }
  }
}

TEST_F(Framework, StreamingWithSmallTargetsLosesNothing) {
  std::vector<std::uint32_t> text = RandomText(77, 300, true);
  Bytes utf8 = *Iconv("UCS-4BE", "UTF-8", UCS4(text));
  struct Target {
    const char* ours;
    const char* glibc;
    unsigned minimum;  // the least room one character of this form needs
  };
  const Target targets[] = {{"ISO-10646-UCS-2", "UTF-16BE", 5},
                            {"ISO-10646-UCS-4", "UCS-4BE", 5},
                            {"UNICODE-1-1-UTF-7", "UTF-7", 9},
                            {"IMAP-MODIFIED-UTF-7", "UTF-7-IMAP", 9}};
  for (const Target& t : targets) {
    Bytes encoded = *Iconv("UTF-8", t.glibc, utf8);
    // The smallest workable capacity and its two neighbours move the point where a piece ends
    // relative to character and base-64 boundaries. The larger sizes let several characters into
    // one piece.
    for (unsigned cap : {t.minimum, t.minimum + 1, t.minimum + 2, 13u, 31u, 64u}) {
      SCOPED_TRACE(std::string(t.ours) + " capacity " + std::to_string(cap));
      // The last piece may leave no room for a terminator: then 2.
      Outcome there = OursStreaming("UTF-8", t.ours, utf8, cap);
      EXPECT_TRUE(there.status == 1 || there.status == 2) << there.status;
      // Our stream may be spelled differently from iconv's, so it is judged by the text it decodes
      // to.
      EXPECT_TRUE(Iconv(t.glibc, "UTF-8", there.out) == utf8);
      // The way back uses the same capacity, now as room for UTF-8.
      Outcome back = OursStreaming(t.ours, "UTF-8", encoded, cap);
      EXPECT_TRUE(back.status == 1 || back.status == 2) << back.status;
      EXPECT_TRUE(back.out == utf8);
    }
  }
}

// What iconv says of one UTF-8 sequence: 1 valid, 0 invalid, -1 incomplete.
int IconvUTF8Verdict(const unsigned char* p, std::size_t n, std::uint32_t* cp) {
  struct Handle {
    iconv_t h = iconv_open("UCS-4BE", "UTF-8");
    ~Handle() { iconv_close(h); }
  };
  // Opened on the first call and shared by all later ones, since the test asks for a verdict on a
  // very large number of sequences. It is closed at program exit.
  static Handle handle;
  iconv_t h = handle.h;
  // A call without input puts the descriptor back in its initial state, so a sequence refused
  // earlier cannot affect this one.
  iconv(h, nullptr, nullptr, nullptr, nullptr);
  unsigned char out[16];
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(p));
  char* op = reinterpret_cast<char*>(out);
  std::size_t il = n, ol = sizeof out;
  // EINVAL is iconv's sign for input that ends inside a sequence. Any other error counts as
  // invalid.
  if (iconv(h, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1))
    return errno == EINVAL ? -1 : 0;
  // One UCS-4 character is four bytes. Anything else means the bytes were not exactly one
  // character, and the caller's code point stays untouched.
  if (sizeof out - ol != 4) return 0;
  *cp = (std::uint32_t{out[0]} << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
  return 1;
}

// Gives our converter's answer on the same scale as IconvUTF8Verdict, so that the two can be
// compared directly. The code point is set only when the result is 1.
int OurUTF8Verdict(TEncodingConverter& c, const unsigned char* p, unsigned n, std::uint32_t* cp) {
  unsigned char out[8];
  unsigned written = 0, consumed = 0;
  std::int32_t s = c.Convert(out, &written, sizeof out, p, n, &consumed);
  if (s == NLS_INCOMPLETE_INPUT) return -1;
  // Success with bytes left over is not a verdict on the whole sequence, so it counts as invalid.
  if (s != NLS_SUCCESS || consumed != n) return 0;
  // Two bytes are one unit, four are a surrogate pair to be joined. For D8 3D DE 00 the halves
  // give 0x3D << 10 = 0xF400 and 0x200, and with 0x10000 added that makes U+1F600.
  if (written == 2) {
    *cp = (out[0] << 8) | out[1];
  } else if (written == 4) {
    *cp = 0x10000 + ((((out[0] << 8) | out[1]) - 0xD800) << 10) + (((out[2] << 8) | out[3]) - 0xDC00);
  } else {
    return 0;
  }
  return 1;
}

// Whether the second byte of a sequence can follow its lead (Unicode's
// table of well-formed UTF-8).
bool SecondByteFits(unsigned char lead, unsigned char b) {
  // Four leads narrow the usual continuation range. E0 9F BF would be U+07FF and F0 8F BF BF
  // U+FFFF, both of which have shorter forms; ED A0 80 would be the surrogate U+D800, and F4 90 80
  // 80 would be U+110000, past the last code point.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

TEST_F(Framework, Utf8ValidationAgreesWithIconv) {
  TUTF8ToUnicodeConverter c;
  unsigned strictTruncations = 0, beyondUnicode = 0;
  // Returns true when both sides agree or a listed exception explains the difference. The first
  // unexplained difference returns false and ends the test, so one fault gives one report instead
  // of thousands.
  auto check = [&](const unsigned char* p, unsigned n) {
    std::uint32_t a = 0, b = 0;
    int theirs = IconvUTF8Verdict(p, n, &a);
    int ours = OurUTF8Verdict(c, p, n, &b);
    // Exception: a cut-off sequence that can never become well-formed (a
    // lead byte no sequence has, a second byte out of range) is malformed to
    // us; iconv calls it incomplete.
    bool validPrefix = p[0] >= 0xC2 && p[0] <= 0xF4 && (n < 2 || SecondByteFits(p[0], p[1]));
    // Only the lead and second byte can earn this exemption. A sequence such as F0 90 41, whose
    // first two bytes fit, must get the same verdict from both sides.
    if (theirs == -1 && ours == 0 && !validPrefix) {
      ++strictTruncations;
      return true;
    }
    // Exception: iconv's UCS-4 takes code points beyond U+10FFFF, which
    // are no characters.
    if (theirs == 1 && ours == 0 && a > 0x10FFFF) {
      ++beyondUnicode;
      return true;
    }
    if (theirs != ours || (ours == 1 && a != b)) {
      ADD_FAILURE() << Hex(Bytes(p, p + n)) << " iconv " << theirs << " ours " << ours;
      return false;
    }
    return true;
  };
  // Shared by all loops. Bytes left from an earlier sequence do no harm, because each check passes
  // its own length.
  unsigned char s[4];
  // Every lead byte alone, every two-byte sequence, every three-byte
  // sequence with a 0xE0-0xEF lead, and every four-byte lead with every
  // second byte (then well-formed or broken tails).
  for (int a = 0x80; a <= 0xFF; ++a) {
    s[0] = static_cast<unsigned char>(a);
    if (!check(s, 1)) return;
    for (int b = 0; b <= 0xFF; ++b) {
      s[1] = static_cast<unsigned char>(b);
      if (!check(s, 2)) return;
    }
  }
  // After a second byte in 80-BF all 256 third bytes are tried. After any other second byte the
  // sequence is already broken, so steps of 0x3F sample just five: 00, 3F, 7E, BD and FC.
  for (int a = 0xE0; a <= 0xEF; ++a)
    for (int b = 0; b <= 0xFF; ++b)
      for (int c3 = 0; c3 <= 0xFF; c3 += (b >= 0x80 && b <= 0xBF) ? 1 : 0x3F) {
        s[0] = static_cast<unsigned char>(a);
        s[1] = static_cast<unsigned char>(b);
        s[2] = static_cast<unsigned char>(c3);
        if (!check(s, 3)) return;
      }
  // 80 and BF are the ends of the continuation range, 41 and C0 lie outside it. Each sequence is
  // checked cut to three bytes and then whole, which covers truncation as well as validity.
  for (int a = 0xF0; a <= 0xFF; ++a)
    for (int b = 0; b <= 0xFF; ++b)
      for (int tail : {0x80, 0xBF, 0x41, 0xC0}) {
        s[0] = static_cast<unsigned char>(a);
        s[1] = static_cast<unsigned char>(b);
        s[2] = s[3] = static_cast<unsigned char>(tail);
        if (!check(s, 3) || !check(s, 4)) return;
      }
  // Both exceptions must have occurred. If one never did, its branch above would be dead and
  // should not go on excusing differences.
  EXPECT_GT(strictTruncations, 0u);
  EXPECT_GT(beyondUnicode, 0u);
}

// Every intended difference from iconv, each asserted to be one.
TEST_F(Framework, ExceptionTable) {
  struct Exception {
    const char* why;
    const char* ourFrom;
    const char* ourTo;
    const char* glibcFrom;
    const char* glibcTo;
    Bytes in;
    std::int32_t status;
    Bytes ours;
  };
  // Each row gives the input, our status and our bytes. In the row with "!" and "~", 0x7E is
  // 0000000001111110, which splits into 000000, 000111 and 1110 padded to 111000: "A", "H", "4".
  // The run ends with the text and gets no closing "-".
  const Exception table[] = {
      {"lone high surrogate is written as its own value", "ISO-10646-UCS-2", "UTF-8", "UCS-2BE",
       "UTF-8", {0xD8, 0x00, 0, 'a'}, 1, {0xED, 0xA0, 0x80, 'a'}},
      {"lone low surrogate is written as its own value", "ISO-10646-UCS-2", "ISO-10646-UCS-4",
       "UCS-2BE", "UCS-4BE", {0xDC, 0x00}, 1, {0, 0, 0xDC, 0}},
      {"UCS-4 beyond U+10FFFF becomes U+FFFD", "ISO-10646-UCS-4", "ISO-10646-UCS-2", "UCS-4BE",
       "UTF-16BE", {0, 0x11, 0, 0}, 1, {0xFF, 0xFD}},
      {"UCS-4 surrogate code becomes U+FFFD", "ISO-10646-UCS-4", "ISO-10646-UCS-2", "UCS-4BE",
       "UTF-16BE", {0, 0, 0xD8, 0}, 1, {0xFF, 0xFD}},
      {"UCS-2 that Latin-1 cannot hold becomes ?", "ISO-10646-UCS-2", "ISO_8859-1:1987", "UCS-2BE",
       "ISO-8859-1", {0x01, 0x41}, 1, {'?'}},
      {"UTF-7 writes the optional set direct", "ISO-10646-UCS-2", "UNICODE-1-1-UTF-7", "UCS-2BE",
       "UTF-7", {0, '!', 0, '~'}, 1, {'!', '+', 'A', 'H', '4'}},
      {"UTF-7 writes backspace direct (with space, tab, CR, LF)", "ISO-10646-UCS-2",
       "UNICODE-1-1-UTF-7", "UCS-2BE", "UTF-7", {0, 8}, 1, {8}},
      {"UTF-7 bytes above 0x7F are read as Latin-1 and flagged", "UNICODE-1-1-UTF-7",
       "ISO-10646-UCS-2", "UTF-7", "UCS-2BE", {'a', 0xE9}, NLS_MALFORMED_INPUT, {0, 'a', 0, 0xE9}},
  };
  for (const Exception& e : table) {
    SCOPED_TRACE(e.why);
    Outcome ours = Ours(e.ourFrom, e.ourTo, e.in);
    EXPECT_EQ(ours.status, e.status);
    EXPECT_EQ(Hex(ours.out), Hex(e.ours));
    std::optional<Bytes> theirs = Iconv(e.glibcFrom, e.glibcTo, e.in);
    // A refusal by iconv counts as a difference too. When iconv gives the same bytes as we do, the
    // row fails, so the table cannot keep outdated exceptions.
    EXPECT_TRUE(!theirs || *theirs != ours.out) << "not a difference any more";
  }
}

// --- edge behaviour of single converters -------------------------------------

struct DirectRun {
  std::int32_t status;
  unsigned written, consumed;
  Bytes out;
};

// Makes a single Convert call on a converter the caller owns, so state kept between calls stays
// visible to the test.
DirectRun Direct(TEncodingConverter& c, const Bytes& in, unsigned capacity) {
  // The 0xEE fill tells bytes the converter wrote, zeros above all, from bytes it left alone.
  Bytes out(capacity + 4, 0xEE);
  DirectRun r{};
  r.status = c.Convert(out.data(), &r.written, capacity, in.data(), static_cast<unsigned>(in.size()),
                       &r.consumed);
  // The result is cut to the capacity, not to the bytes written, so that tests can look at the
  // terminator. Callers that want only the text cut it at r.written.
  out.resize(capacity);
  r.out = out;
  return r;
}

TEST_F(Framework, Utf8EdgeCases) {
  TUTF8ToUnicodeConverter dec;
  DirectRun r = Direct(dec, {0xC3, 0xA9}, 8);
  EXPECT_EQ(r.status, 1);
  // The last two bytes are the terminator. They would read EE EE had the converter not written
  // them.
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 4)), "00 E9 00 00 ");
  r = Direct(dec, {0xC3}, 8);
  EXPECT_EQ(r.status, NLS_INCOMPLETE_INPUT);
  // Nothing of the cut-off sequence is consumed, so a caller can offer the lead byte again
  // together with the bytes that follow.
  EXPECT_EQ(r.consumed, 0u);
  r = Direct(dec, {0xF0, 0x9F, 0x98, 0x80}, 8);
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 4)), "D8 3D DE 00 ");
  // Ill-formed input is refused where it starts, never decoded to another
  // character.
  for (Bytes bad : {Bytes{'x', 0xC0, 0xAF}, Bytes{'x', 0xE0, 0x80, 0xAF}, Bytes{'x', 0xED, 0xA0, 0x80},
                    Bytes{'x', 0x80}, Bytes{'x', 0xC3, 0x41}, Bytes{'x', 0xF4, 0x90, 0x80, 0x80},
                    Bytes{'x', 0xF8, 0x88, 0x80, 0x80, 0x80}}) {
    // The "x" in front shows that good text before the fault is still delivered: one byte
    // consumed, two written, and the stop falls exactly on the first bad byte.
    r = Direct(dec, bad, 16);
    EXPECT_EQ(r.status, NLS_MALFORMED_INPUT) << Hex(bad);
    EXPECT_EQ(r.consumed, 1u) << Hex(bad);
    EXPECT_EQ(r.written, 2u) << Hex(bad);
  }

  TUnicodeToUTF8Converter enc;
  r = Direct(enc, {0xD8, 0x3D, 0xDE, 0x00}, 8);
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 4)), "F0 9F 98 80 ");
  // U+20AC takes three bytes. With room for two, no part of it is written or consumed, yet the
  // first byte reads 0 rather than 0xEE, so the empty result is terminated.
  r = Direct(enc, {0x20, 0xAC}, 2);
  EXPECT_EQ(r.status, NLS_TARGET_FULL);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(r.out[0], 0);
  // Three bytes hold the character but no terminator. The text is complete, and status 2 is what
  // tells the caller so.
  r = Direct(enc, {0x20, 0xAC}, 3);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(Hex(r.out), "E2 82 AC ");
}

TEST_F(Framework, Ucs4EdgeCases) {
  TUCS4ToUnicodeConverter dec;
  // Characters beyond U+FFFF survive as surrogate pairs.
  DirectRun r = Direct(dec, {0, 1, 0xF6, 0}, 8);
  EXPECT_EQ(r.status, 1);
  // Six bytes are compared: the pair D83D DE00 for U+1F600 and the two-byte terminator after it.
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 6)), "D8 3D DE 00 00 00 ");
  r = Direct(dec, {0, 0, 0, 'a', 0, 0}, 8);  // a trailing partial group stays
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.consumed, 4u);
  TUnicodeToUCS4Converter enc;
  r = Direct(enc, {0, 'a'}, 4);  // one character needs 5 bytes of room
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.written, 0u);
}

TEST_F(Framework, Utf7EdgeCases) {
  // Converts twice, once for the data pointer and once for the size. Both temporaries live until
  // the string has been built, so the pointer is still valid when it is read.
  auto enc = [](std::vector<std::uint32_t> units, const char* to) {
    return std::string(reinterpret_cast<const char*>(Ours("ISO-10646-UCS-2", to, UCS2(units)).out.data()),
                       Ours("ISO-10646-UCS-2", to, UCS2(units)).out.size());
  };
  EXPECT_EQ(enc({'+'}, "UTF-7"), "+-");
  // Two units are 32 bits, which fill five base-64 letters and leave two bits, padded with zeros
  // to the sixth, "Q". The run needs no "-" because "." is not a base-64 letter and ends it by
  // itself.
  EXPECT_EQ(enc({0x41, 0x2262, 0x391, 0x2E}, "UTF-7"), "A+ImIDkQ.");
  EXPECT_EQ(enc({'!'}, "UTF-7"), "!");
  EXPECT_EQ(enc({'&'}, "IMAP-UTF-7"), "&-");
  // 00E9 splits into 000000, 001110 and 1001 padded to 100100: "A", "O", "k". In IMAP's form the
  // "-" follows whatever comes next, even the end of the text as in the next case.
  EXPECT_EQ(enc({0xE9, 'A'}, "IMAP-UTF-7"), "&AOk-A");
  EXPECT_EQ(enc({0xE9}, "IMAP-UTF-7"), "&AOk-");
  // "&" in IMAP's form is "&-" only: it ends an open run, as iconv writes.
  EXPECT_EQ(enc({0xE9, '&', 'a'}, "IMAP-UTF-7"), "&AOk-&-a");
  if (std::optional<Bytes> theirs = Iconv("UCS-2BE", "UTF-7-IMAP", UCS2({0xE9, '&', 'a'}))) {
    EXPECT_EQ(std::string(theirs->begin(), theirs->end()), "&AOk-&-a");
  }

  Outcome d = Ours("UTF-7", "ISO-10646-UCS-2", {'+', '-'});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(Hex(d.out), "00 2B ");
  // A shift character with no base-64 letter after it is flagged, but the "!" that ended the empty
  // run is still delivered.
  d = Ours("UTF-7", "ISO-10646-UCS-2", {'+', '!'});
  EXPECT_EQ(d.status, NLS_MALFORMED_INPUT);
  EXPECT_EQ(Hex(d.out), "00 21 ");
}

TEST_F(Framework, ModifiedUtf7ResetClearsShiftedFlag) {
  TModifiedUTF7ToUnicodeConverter dec;
  // A run left open at the end of one call continues in the next...
  DirectRun r = Direct(dec, {'&', 'A', 'O', 'k'}, 16);
  EXPECT_EQ(r.status, 2);
  // The letters are offered again without the "&". Only the flag kept from the first call makes
  // the converter read them as base 64.
  r = Direct(dec, {'A', 'O', 'k', '-'}, 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 2)), "00 E9 ");
  // ...unless the converter is reset in between.
  Direct(dec, {'&', 'A', 'O', 'k'}, 16);
  dec.Reset();
  // The same letters now come out as plain text, since Reset has dropped the flag.
  r = Direct(dec, {'A', 'O', 'k'}, 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Hex(Bytes(r.out.begin(), r.out.begin() + 6)), "00 41 00 4F 00 6B ");
}

TEST_F(Framework, EscapedUnicode) {
  auto dec = [](const std::string& s) {
    return Hex(Ours("ESCAPED_UNICODE", "ISO-10646-UCS-2", Bytes(s.begin(), s.end())).out);
  };
  EXPECT_EQ(dec("\\u00e9"), "00 E9 ");
  EXPECT_EQ(dec("\\uuu00E9"), "00 E9 ");
  EXPECT_EQ(dec("\\x"), "00 5C 00 78 ");
  EXPECT_EQ(dec("\\u12z"), "00 12 00 7A ");  // the byte ending the escape is kept
  EXPECT_EQ(dec("\xE9"), "00 E9 ");         // a byte above 0x7F is its own value
  Outcome e = Ours("ISO-10646-UCS-2", "ESCAPED_UNICODE", UCS2({0xE9, '\\', 'a'}));
  // The encoder escapes the character outside ASCII with four upper-case digits, but writes a
  // backslash as it is, not doubled.
  EXPECT_EQ(std::string(e.out.begin(), e.out.end()), "\\u00E9\\a");
}

// The faults converting in pieces once had, each as a user met it.
TEST_F(Framework, PiecesOfATextGiveWhatTheWholeGives) {
  struct Split {
    const char* why;
    const char* from;
    const char* to;
    Bytes in;
    // Byte offsets into the input where one call's piece ends and the next begins.
    std::vector<std::size_t> cuts;
    // Both the whole and the divided conversion must end with this status.
    std::int32_t status;
    Bytes out;
  };
  // The base-64 cuts fall inside a unit. "+ZeV" carries 18 bits: the 16 of 65E5 and the first two
  // of the next unit, which must not be lost between calls. "&2D3" likewise holds D83D and two
  // bits of its low half.
  const Split table[] = {
      {"a surrogate pair cut between calls", "ISO-10646-UCS-2", "UTF-8", {0xD8, 0x3D, 0xDE, 0x00}, {2},
       1, {0xF0, 0x9F, 0x98, 0x80}},
      {"a surrogate pair cut between calls, to UCS-4", "ISO-10646-UCS-2", "ISO-10646-UCS-4",
       {0xD8, 0x3D, 0xDE, 0x00}, {2}, 1, {0, 1, 0xF6, 0}},
      {"a surrogate pair cut between calls, to Latin-1", "ISO-10646-UCS-2", "ISO_8859-1:1987",
       {0xD8, 0x3D, 0xDE, 0x00}, {2}, 1, {'?'}},
      {"a lone high surrogate at the end of the text is its own value", "ISO-10646-UCS-2", "UTF-8",
       {0, 'a', 0xD8, 0x3D}, {2}, 1, {'a', 0xED, 0xA0, 0xBD}},
      {"IMAP decoding stops between the halves of a pair", "IMAP-MODIFIED-UTF-7", "UTF-8",
       {'&', '2', 'D', '3', 'e', 'A', 'A', '-'}, {4}, 1, {0xF0, 0x9F, 0x98, 0x80}},
      {"UTF-7 decoding with a piece ending inside a base-64 run", "UNICODE-1-1-UTF-7",
       "ISO-10646-UCS-2", {'+', 'Z', 'e', 'V', 'n', 'L', 'I', 'q', 'e', '-'}, {4}, 1,
       {0x65, 0xE5, 0x67, 0x2C, 0x8A, 0x9E}},
      {"UTF-7 decoding with a piece ending after the shift character", "UNICODE-1-1-UTF-7",
       "ISO-10646-UCS-2", {'\t', '+', '-', 'a'}, {2}, 1, {0, '\t', 0, '+', 0, 'a'}},
      {"UTF-7 encoding: the run is closed by the next piece's base-64 letter", "UTF-8",
       "UNICODE-1-1-UTF-7", {0xEE, 0xAE, 0xA7, 0x5A}, {3}, 1, {'+', '6', '6', 'c', '-', 'Z'}},
      {"UTF-7 encoding: a run goes on into the next piece", "ISO-10646-UCS-2", "UNICODE-1-1-UTF-7",
       {0x91, 0x09, 0x15, 0xA5}, {2}, 1, {'+', 'k', 'Q', 'k', 'V', 'p', 'Q'}},
      {"IMAP: a shift character closed in the next piece is itself", "IMAP-MODIFIED-UTF-7",
       "ISO-10646-UCS-2", {'&', '-', 'A'}, {1}, 1, {0, '&', 0, 'A'}},
      {"escaped Unicode cut inside an escape", "ESCAPED_UNICODE", "ISO-10646-UCS-2",
       {'\\', 'u', '0', '0', 'e', '9'}, {3}, 1, {0, 0xE9}},
  };
  for (const Split& t : table) {
    SCOPED_TRACE(t.why);
    // The uncut text goes first, so a failure shows whether the conversion itself or only the
    // division into pieces is at fault.
    Outcome whole = OursInPieces(t.from, t.to, t.in, {});
    EXPECT_EQ(whole.status, t.status);
    EXPECT_EQ(Hex(whole.out), Hex(t.out));
    Outcome pieces = OursInPieces(t.from, t.to, t.in, t.cuts);
    EXPECT_EQ(pieces.status, t.status);
    EXPECT_EQ(Hex(pieces.out), Hex(t.out));
  }
}

TEST_F(Framework, StreamStatesBetweenCalls) {
  // A piece ending in a high surrogate asks for more and keeps it.
  TUnicodeToUTF8Converter enc;
  // The "a" is converted and its two bytes consumed, while D83D stays with the caller, since its
  // low half may come in the next piece.
  DirectRun r = Direct(enc, {0, 'a', 0xD8, 0x3D}, 16);
  EXPECT_EQ(r.status, NLS_INCOMPLETE_INPUT);
  EXPECT_EQ(r.consumed, 2u);
  // A lone "&" is no text: it waits, also at the end of the text.
  Outcome o = Ours("IMAP-MODIFIED-UTF-7", "ISO-10646-UCS-2", {'&'});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.out.empty());
  // The end of the text may come as an empty call: it writes the pending
  // bits and closes the open run.
  TUnicodeToUTF7Converter utf7;
  // 65E5 has 16 bits. "Z" and "e" carry 12 of them, and the remaining 0101 wait in the converter
  // because the next unit may share their letter.
  r = Direct(utf7, {0x65, 0xE5}, 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.written), "+Ze");
  // Once the text is declared ended, the waiting 0101 is padded to 010100, the letter "U". UTF-7
  // stops there, while the IMAP converter below must add "-" as well.
  utf7.SetTextEnds(true);
  r = Direct(utf7, {}, 16);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.written), "U");
  TUnicodeToModifiedUTF7Converter imap;
  r = Direct(imap, {0x65, 0xE5}, 16);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.written), "&Ze");
  imap.SetTextEnds(true);
  r = Direct(imap, {}, 16);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.written), "U-");
  // Reset forgets an open run.
  utf7.SetTextEnds(false);
  // Opens a run again with four bits waiting. Without the Reset that follows, "Z" would first
  // bring out those bits and a "-", since it is itself a base-64 letter.
  r = Direct(utf7, {0x65, 0xE5}, 16);
  utf7.Reset();
  r = Direct(utf7, {0, 'Z'}, 16);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.written), "Z");
}

TEST_F(Framework, TwoStageChainReportsFirstStageFailure) {
  // The way from UTF-8 to UCS-4 runs through UCS-2. The second stage has no trouble with the "a"
  // it receives, so the malformed status must be carried over from the first, and the good text
  // still arrives.
  Outcome o = Ours("UTF-8", "ISO-10646-UCS-4", {'a', 0xC0, 0x80});
  EXPECT_EQ(o.status, NLS_MALFORMED_INPUT);
  EXPECT_EQ(Hex(o.out), "00 00 00 61 ");
  // E2 82 is a valid start of a three-byte sequence, so the first stage's answer is incomplete
  // rather than malformed, and that distinction must survive the chain too.
  o = Ours("UTF-8", "ISO-10646-UCS-4", {'a', 0xE2, 0x82});
  EXPECT_EQ(o.status, NLS_INCOMPLETE_INPUT);
}

}  // namespace
