// The table-driven sets against glibc iconv (and perl's Encode for the two
// Apple sets glibc lacks): every byte, every lead/trail pair of a set's
// ranges and every BMP character, each difference an asserted exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "i18n/converters/difftest.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/algorithmic.h"
#include "i18n/converters/nlsenc.h"
#include "i18n/converters/tables.h"

namespace {

using namespace ks::nls::test;

// The converter libraries are set up once for the whole suite, so the tests share them and a test
// that unregistered or terminated them would break the tests after it.
class Sets : public ::testing::Test {
 protected:
  // Failure reporting is switched off first because many tests feed bytes and characters that are
  // meant to be refused. The three libraries are registered after initialization, since the tests
  // look their sets up by name.
  static void SetUpTestSuite() {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
    NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSSB_);
  }
  // Undoes the setup in reverse order, so that reporting stays quiet until the converters are gone
  // and is on again for suites that follow in the same process.
  static void TearDownTestSuite() {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

// A converter handle kept for a whole loop (creating one per character
// would measure the registry, not the tables).
class Direct {
 public:
  // Takes ownership of the new handle and keeps it until the object dies. The check is an EXPECT
  // because the ASSERT macros return from the function, which a constructor does not allow.
  Direct(const char* from, const char* to) {
    EncodingConverter* c = nullptr;
    EXPECT_EQ(NLS_NewEncodingConverter(from, to, &c), 1) << from << " -> " << to;
    conv_.reset(c);
  }
  // Whole conversion; ok when all input was used.
  bool Run(const Bytes& in, Bytes* out) {
    // Room for the widest growth plus a margin: one input byte gets 24 bytes, and even an empty
    // input gets 16.
    out->resize(in.size() * 8 + 16);
    unsigned written = 0, consumed = 0;
    // The handle is reused for thousands of inputs, so state left by the previous one, for
    // instance a refused or cut character, must be cleared before the next.
    conv_->converter()->Reset();
    std::int32_t s = conv_->converter()->Convert(out->data(), &written,
                                                 static_cast<unsigned>(out->size()), in.data(),
                                                 static_cast<unsigned>(in.size()), &consumed);
    // Trims to what was written even on failure, so a refused input still shows its partial output
    // in the failure message.
    out->resize(written);
    // Success alone is not enough: a converter may stop early, at a NUL or a cut character, and
    // the consumed count reveals that.
    return s == NLS_SUCCESS && consumed == in.size();
  }

 private:
  std::unique_ptr<EncodingConverter> conv_;
};

// One input on which the two converters disagree. The bytes in ours are kept even when oursOk is
// false, while theirs stays empty when iconv refused, so predicates must test theirsOk before they
// index theirs.
struct Difference {
  Bytes in;
  bool oursOk;
  Bytes ours;
  bool theirsOk;
  Bytes theirs;
};

std::string Describe(const Difference& d) {
  return "in " + Hex(d.in) + " ours " + (d.oursOk ? Hex(d.ours) : "(refused " + Hex(d.ours) + ")") +
         " theirs " + (d.theirsOk ? Hex(d.theirs) : "(refused)");
}

// Steps by whole big-endian units, so FF FD lying across two units does not count: 12 FF FD 34 is
// U+12FF and U+FD34. Empty input gives false, and an odd last byte is ignored.
bool HasReplacement(const Bytes& ucs2) {
  for (std::size_t i = 0; i + 1 < ucs2.size(); i += 2)
    if (ucs2[i] == 0xFF && ucs2[i + 1] == 0xFD) return true;
  return false;
}

// Decoding: ours is "ok" when it used everything and gave no U+FFFD.
std::vector<Difference> DecodeAll(const char* ours, const char* glibc, const std::vector<Bytes>& inputs) {
  // One handle serves all inputs; Run resets it each time, so the order of the inputs does not
  // affect the result.
  Direct c(ours, "ISO-10646-UCS-2");
  std::vector<Difference> diffs;
  for (const Bytes& in : inputs) {
    Difference d{in, false, {}, false, {}};
    // Run stands first in the condition so that it fills d.ours before HasReplacement reads it. A
    // conversion that used all input but produced U+FFFD counts as refused, to match iconv, which
    // reports an error there.
    d.oursOk = c.Run(in, &d.ours) && !HasReplacement(d.ours);
    std::optional<Bytes> t = Iconv(glibc, "UCS-2BE", in);
    d.theirsOk = t.has_value();
    if (t) d.theirs = *t;
    // When both sides refuse, the input is no difference, whatever partial output ours left. It is
    // one when a single side refuses, or when both accept and the bytes differ.
    if (d.oursOk != d.theirsOk || (d.oursOk && d.ours != d.theirs)) diffs.push_back(d);
  }
  return diffs;
}

// Encoding every BMP character: ours is "ok" unless it wrote the "?" of an
// unmappable character.
std::vector<Difference> EncodeAll(const char* ours, const char* glibc) {
  Direct c("ISO-10646-UCS-2", ours);
  std::vector<Difference> diffs;
  for (std::uint32_t u = 0; u < 0x10000; ++u) {
    // Surrogates are not characters, so the comparison leaves out these 2048 values.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    Bytes in = UCS2({u});
    Difference d{in, false, {}, false, {}};
    bool all = c.Run(in, &d.ours);
    // An unmappable character does not stop our encoder, so the substitute is the sign of refusal.
    // U+003F itself is exempt because 3F is its correct encoding: U+00E9 giving 3F counts as
    // refused, U+003F giving 3F as accepted.
    d.oursOk = all && !(u != '?' && d.ours == Bytes{'?'});
    std::optional<Bytes> t = Iconv("UCS-2BE", glibc, in);
    d.theirsOk = t.has_value();
    if (t) d.theirs = *t;
    if (d.oursOk != d.theirsOk || (d.oursOk && d.ours != d.theirs)) diffs.push_back(d);
  }
  return diffs;
}

using Predicate = std::function<bool(const Difference&)>;

// A known difference from the reference converter: why is printed when the exception goes stale,
// and matches decides which differences it covers.
struct Exception {
  const char* why;
  Predicate matches;
};

// Every difference must be one of the exceptions, and every exception must
// still be a difference.
void CheckAgainst(const std::vector<Difference>& diffs, const std::vector<Exception>& table,
                  const char* what) {
  std::vector<unsigned> hits(table.size(), 0);
  unsigned unexplained = 0;
  for (const Difference& d : diffs) {
    bool found = false;
    // The first matching exception takes the hit. With overlapping predicates a later one counts
    // just what the earlier ones leave, and fails as no longer seen if nothing is left, so a
    // narrow exception belongs before a broad one.
    for (std::size_t i = 0; i < table.size() && !found; ++i)
      if (table[i].matches(d)) {
        ++hits[i];
        found = true;
      }
    // The counter rises for each unexplained difference, but only the first ten are printed. With
    // 500 of them the log shows ten lines, and the check after the loop reports the full 500.
    if (!found && ++unexplained <= 10) ADD_FAILURE() << what << ": " << Describe(d);
  }
  EXPECT_EQ(unexplained, 0u) << what;
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_GT(hits[i], 0u) << what << ": exception no longer seen: " << table[i].why;
}

// Reads the i-th big-endian unit, so 30 42 gives 0x3042. The caller must make sure that at least 2
// * i + 2 bytes are there; nothing is checked here.
std::uint32_t Unit(const Bytes& b, std::size_t i = 0) { return (b[2 * i] << 8) | b[2 * i + 1]; }
// Meaningful for differences from EncodeAll, whose input is one UCS-2 unit. Decode differences may
// hold a single byte and must not be passed here.
std::uint32_t InUnit(const Difference& d) { return Unit(d.in); }

// Starts at 1 because a NUL ends a table-driven conversion and would show up as a difference in
// each set. The counter is an int since an unsigned char could not reach 256 to end the loop.
std::vector<Bytes> AllBytes() {
  std::vector<Bytes> v;
  for (int b = 1; b < 256; ++b) v.push_back(Bytes{static_cast<unsigned char>(b)});
  return v;
}

// Both ranges are inclusive, and prefix goes before each pair to build longer codes. Lead and
// trail 0xA1-0xFE with prefix 8F give 94 * 94 = 8836 three-byte inputs.
std::vector<Bytes> Pairs(int leadLo, int leadHi, int trailLo, int trailHi, Bytes prefix = {}) {
  std::vector<Bytes> v;
  for (int a = leadLo; a <= leadHi; ++a)
    for (int b = trailLo; b <= trailHi; ++b) {
      Bytes x = prefix;
      x.push_back(static_cast<unsigned char>(a));
      x.push_back(static_cast<unsigned char>(b));
      v.push_back(x);
    }
  return v;
}

// The rules every table-driven set shares.
const Exception kDelAndC1Unmapped{"DEL and the C1 range are not characters of the set",
                                  [](const Difference& d) {
                                    // Limited to single bytes, so a wrong double-byte result
                                    // cannot hide behind this rule. 0xA0 lies outside the range
                                    // and must decode as iconv does.
                                    return d.in.size() == 1 && d.in[0] >= 0x7F && d.in[0] <= 0x9F &&
                                           !d.oursOk;
                                  }};
const Exception kEncodeDelAndC1{"U+007F and U+0080-U+009F are written as \"?\"",
                                [](const Difference& d) {
                                  std::uint32_t u = InUnit(d);
                                  // Requires the substitute itself, so a wrong byte written for
                                  // one of these characters is still reported.
                                  return u >= 0x7F && u <= 0x9F && d.ours == Bytes{'?'};
                                }};

void DumpDiffs(const std::vector<Difference>& diffs, const char* what) {
  // Setting the variable to any value, even an empty one, turns the listing on. It shows up to 40
  // raw differences, including those the exceptions explain, which helps when writing a new
  // exception.
  if (std::getenv("KS_NLS_DUMP")) {
    std::fprintf(stderr, "%s: %zu differences\n", what, diffs.size());
    for (std::size_t i = 0; i < diffs.size() && i < 40; ++i)
      std::fprintf(stderr, "  %s\n", Describe(diffs[i]).c_str());
  }
}

TEST_F(Sets, IsoAndMacSingleByteSets) {
  struct SB {
    const char* ours;
    const char* glibc;
    std::vector<Exception> decode, encode;
  };
  const Exception edition7{"8859-7 of 1987 lacks 0xA4, 0xA5 and 0xAA (2003)", [](const Difference& d) {
                             return d.in.size() == 1 && (d.in[0] == 0xA4 || d.in[0] == 0xA5 || d.in[0] == 0xAA);
                           }};
  // The encoding side of the same edition gap: these are the characters the later edition puts at
  // 0xA4, 0xA5 and 0xAA, so the two exceptions must change together.
  const Exception edition7Enc{"8859-7 of 1987 lacks U+20AC, U+20AF, U+037A", [](const Difference& d) {
                                std::uint32_t u = InUnit(d);
                                return u == 0x20AC || u == 0x20AF || u == 0x37A;
                              }};
  const Exception edition8{"8859-8 of 1988 lacks 0xFD and 0xFE (1999)", [](const Difference& d) {
                             return d.in.size() == 1 && (d.in[0] == 0xFD || d.in[0] == 0xFE);
                           }};
  const Exception edition8Enc{"8859-8 of 1988 lacks U+200E and U+200F", [](const Difference& d) {
                                return InUnit(d) == 0x200E || InUnit(d) == 0x200F;
                              }};
  // The ISO sets share the rule for DEL and C1. MacRoman has its own, covering DEL alone, because
  // its bytes 0x80-0x9F are letters: 0x80 is U+00C4.
  const std::vector<SB> sets = {
      {"ISO_8859-2:1987", "ISO-8859-2", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"ISO_8859-3:1988", "ISO-8859-3", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"ISO_8859-4:1988", "ISO-8859-4", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"ISO_8859-5:1988", "ISO-8859-5", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"ISO_8859-6:1987", "ISO-8859-6", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"ISO_8859-7:1987", "ISO-8859-7", {kDelAndC1Unmapped, edition7}, {kEncodeDelAndC1, edition7Enc}},
      {"ISO_8859-8:1988", "ISO-8859-8", {kDelAndC1Unmapped, edition8}, {kEncodeDelAndC1, edition8Enc}},
      {"ISO_8859-9:1989", "ISO-8859-9", {kDelAndC1Unmapped}, {kEncodeDelAndC1}},
      {"x-mac-roman", "MACINTOSH",
       {{"DEL is not a character of the set",
         [](const Difference& d) { return d.in == Bytes{0x7F}; }}},
       {{"U+007F is written as \"?\"", [](const Difference& d) { return InUnit(d) == 0x7F; }}}},
  };
  // Both directions are checked, since each set has separate tables for decoding and encoding and
  // an error in one would not show in the other.
  for (const SB& s : sets) {
    std::vector<Difference> dec = DecodeAll(s.ours, s.glibc, AllBytes());
    DumpDiffs(dec, s.ours);
    CheckAgainst(dec, s.decode, s.ours);
    std::vector<Difference> enc = EncodeAll(s.ours, s.glibc);
    DumpDiffs(enc, s.ours);
    CheckAgainst(enc, s.encode, s.ours);
  }
}

// Hand-picked rows with literal expected bytes. They need no iconv, so they hold even where the
// reference would change, and they show a broken table at a glance.
TEST_F(Sets, TellingRows) {
  auto dec = [](const char* name, Bytes in) { return Hex(Ours(name, "ISO-10646-UCS-2", in).out); };
  auto enc = [](const char* name, std::uint32_t u) { return Hex(Ours("ISO-10646-UCS-2", name, UCS2({u})).out); };
  EXPECT_EQ(dec("x-mac-roman", {0x41, 0xCA, 0x80}), "00 41 00 A0 00 C4 ");
  EXPECT_EQ(enc("x-mac-roman", 0xA6), "3F ");
  EXPECT_EQ(dec("ISO_8859-2:1987", {0xA1}), "01 04 ");
  EXPECT_EQ(dec("ISO_8859-5:1988", {0xB0}), "04 10 ");
  EXPECT_EQ(dec("ISO_8859-6:1987", {0xC1}), "06 21 ");
  EXPECT_EQ(dec("ISO_8859-8:1988", {0xA1}), "FF FD ");
  EXPECT_EQ(dec("x-mac-symbol", {0x61}), "03 B1 ");
  EXPECT_EQ(dec("x-mac-dingbats", {0x21}), "27 01 ");
  EXPECT_EQ(enc("ISO_8859-5:1988", 0xE9), "3F ");
  EXPECT_EQ(dec("ISO_8859-2:1987", {'\t', '\n', '\r'}), "00 09 00 0A 00 0D ");
  EXPECT_EQ(Hex(Ours("ISO-10646-UCS-2", "ISO_8859-2:1987", UCS2({'\t', '\n', '\r'})).out), "09 0A 0D ");
  // A NUL byte ends a table-driven conversion.
  Outcome o = Ours("ISO_8859-2:1987", "ISO-10646-UCS-2", {'a', 0, 'b'});
  // The NUL and the b after it give no output. The status is the same 2 that a character cut by
  // the end of the input gives.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(Hex(o.out), "00 61 ");
  // Japanese.
  EXPECT_EQ(dec("Extended_UNIX_Code_Packed_Format_for_Japanese", {0xB0, 0xA1, 0xFF}), "4E 9C FF FD ");
  EXPECT_EQ(dec("Extended_UNIX_Code_Packed_Format_for_Japanese", {0x8E, 0xB1, 0xA4, 0xA2}), "FF 71 30 42 ");
  EXPECT_EQ(dec("Shift_JIS", {0x82, 0xA0, 0x5C, 0x7E}), "30 42 00 5C 00 7E ");
  EXPECT_EQ(enc("Shift_JIS", 0x3042), "82 A0 ");
  // The escape ESC $ B selects JIS X 0208, where 30 21 is the EUC pair B0 A1 without the high
  // bits, hence the same U+4E9C as in the EUC row above.
  EXPECT_EQ(dec("ISO-2022-JP", {0x1B, '$', 'B', 0x30, 0x21, 0x1B, '(', 'B'}), "4E 9C ");
  EXPECT_EQ(dec("ISO-2022-JP", {0x1B, '(', 'I', 0x31}), "FF 71 ");
  EXPECT_EQ(Hex(Ours("ISO-10646-UCS-2", "ISO-2022-JP", UCS2({0x3042, 0x41})).out),
            "1B 24 42 24 22 1B 28 42 41 ");
  // JIS X 0212 in ISO-2022-JP decodes through its own table.
  EXPECT_EQ(dec("ISO-2022-JP", {0x1B, '$', '(', 'D', 0x30, 0x21, 0x1B, '(', 'B'}),
            dec("Extended_UNIX_Code_Packed_Format_for_Japanese", {0x8F, 0xB0, 0xA1}));
  // Malformed designations.
  EXPECT_EQ(Ours("ISO-2022-JP", "ISO-10646-UCS-2", {'a', 0x1B, '(', 'Z'}).status, NLS_MALFORMED_INPUT);
  // A GR pair is never made out of an ASCII byte: the ASCII character stays.
  EXPECT_EQ(dec("Extended_UNIX_Code_Packed_Format_for_Japanese", {0xA4, 0x22}), "FF FD 00 22 ");
  // The lead byte alone becomes U+FFFD and the backslash is read again as a character of its own.
  // Swallowing it would let a stray lead byte remove ASCII syntax from the text.
  EXPECT_EQ(dec("GB2312", {0xB0, 0x5C}), "FF FD 00 5C ");
  // Chinese and Korean.
  EXPECT_EQ(dec("Big5", {0xA4, 0x40, 0x81, 0x40}), "4E 00 FF FD 00 40 ");
  EXPECT_EQ(dec("cns11643_1", {0xC4, 0xA1}), "4E 00 ");
  EXPECT_EQ(dec("GB2312", {0xB0, 0xA1, 'a'}), "55 4A 00 61 ");
  EXPECT_EQ(dec("KS_C_5601-1987", {0xB0, 0xA1}), "AC 00 ");  // Hangul Syllables, not U+3400
  EXPECT_EQ(dec("cns11643_1", {0x8E, 0x41}), "FF FD 00 41 ");
  EXPECT_EQ(Hex(Ours("Big5", "UTF-8", {0xA4, 0x40}).out), "E4 B8 80 ");
  // Latin-1 letters are no lead bytes of the double-byte sets.
  EXPECT_EQ(enc("Big5", 0xE9), "3F ");
  EXPECT_EQ(enc("KS_C_5601-1987", 0xE9), "3F ");
}

TEST_F(Sets, AppleSymbolAndDingbatsAgainstPerl) {
  for (const auto& [ours, perl] : {std::pair{"x-mac-symbol", "MacSymbol"}, std::pair{"x-mac-dingbats", "MacDingbats"}}) {
    // Perl prints one line per byte: the byte and then its code points, all in decimal. FB_DEFAULT
    // makes it write U+FFFD for an unmapped byte instead of stopping.
    std::string cmd = std::string("perl -MEncode -e 'for my $b (0x20..0xFE) { my @c = map { ord } split //, "
                                  "decode(\"") + perl + "\", chr($b), Encode::FB_DEFAULT); print \"$b @c\\n\" }'";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    Direct dec(ours, "ISO-10646-UCS-2");
    Direct enc("ISO-10646-UCS-2", ours);
    char line[256];
    unsigned checked = 0, multi = 0;
    while (std::fgets(line, sizeof line, p)) {
      unsigned b = 0, first = 0, second = 0;
      // The count of numbers read tells the cases apart: 2 is a byte with one code point, 3 or
      // more cannot be told apart beyond the second, and fewer than 2 is a line with no mapping to
      // compare.
      int n = std::sscanf(line, "%u %u %u", &b, &first, &second);
      if (n < 2) continue;
      Bytes out;
      dec.Run(Bytes{static_cast<unsigned char>(b)}, &out);
      // A code point above 0xFFFF does not fit one UCS-2 unit, so our table has to treat that byte
      // as unmapped, like DEL and the bytes Perl itself cannot map.
      if (b == 0x7F || first == 0xFFFD || first > 0xFFFF) {
        EXPECT_EQ(Hex(out), "FF FD ") << ours << " byte " << b;  // unmapped in both
        continue;
      }
      // Exception: base character plus an Apple presentation hint maps to the
      // base character alone.
      if (n == 3) ++multi;
      EXPECT_EQ(Unit(out), first) << ours << " byte " << b;
      Bytes back;
      enc.Run(UCS2({first}), &back);
      // Only the length is compared. Bytes that differ just in their presentation hint decode to
      // the same base character, so the way back may give another byte than b.
      EXPECT_EQ(back.size(), 1u);
      ++checked;
    }
    pclose(p);
    // Also catches a Perl that did not run: popen can succeed when the command fails, and then no
    // line is read and checked stays 0.
    EXPECT_GT(checked, 180u) << ours;
    if (std::string(ours) == "x-mac-symbol") {
      EXPECT_GT(multi, 0u);
    }
  }
}

TEST_F(Sets, EngineRules) {
  // The first covering cell decides, even where a later one maps too.
  // Items: format 0 {0x20-0x7E to itself}, format 2 {0x41 to U+0391},
  // format 1 {0xA0-0xA1 through the array}.
  const std::uint16_t words[] = {3,     4,    5,    14, 0x0120, 0x20,  0x7E, 0x20,
                                 0x41, 0,    0x391, 0xA0, 0xA1,  0,     0xE0, 0xE1};
  // The words read as 3 items, formats at word 4, cells from word 5 and the array from word 14.
  // Taken from the lowest four bits up, 0x0120 gives formats 0, 2 and 1. For 0xA1 the third cell
  // gives index 1, which is word 15, 0xE1.
  CodeMapTable t{words, nullptr};
  EXPECT_EQ(LookupCodeMap(&t, 0x41), 0x41);
  EXPECT_EQ(LookupCodeMap(&t, 0xA1), 0xE1);
  EXPECT_EQ(LookupCodeMap(&t, 0x7F), 0xFFFD);

  // A set naming a table its list lacks.
  const UnicodeTableSet missing = {99, {{99, 0x00, 0xFF}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
  // The static lists hold ids 2 and 6, so id 99 is not found. The constructor still completes, and
  // the failure is read from GetStatus.
  TEncodingConverter broken("x", "ISO-10646-UCS-2", &missing, gStaticUnicodeFromTableList,
                            gStaticUnicodeToTableList, 99, 2, resourceTableStatic, 1, 0);
  EXPECT_EQ(broken.GetStatus(), NLS_TABLE_MISSING);

  // From UCS-2 with capacity 1: only the terminator, and 2.
  TEncodingConverter* c = NEWUNICODETOMACROMANENCODINGCONVERTER();
  // The filler 0xEE shows which bytes were touched, and the counts start at 9 so that the zeros
  // expected below prove the call set them.
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  unsigned written = 9, consumed = 9;
  const unsigned char in[] = {0, 'a'};
  EXPECT_EQ(c->Convert(out, &written, 1, in, 2, &consumed), 2);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0xEE);
  // The factory's converter is handed back through its own release method, not deleted or held in
  // a smart pointer.
  c->ReleaseEncodingConverter();

  // A character cut by the end of the input waits for the next call.
  Outcome cut = Ours("Shift_JIS", "ISO-10646-UCS-2", {'a', 0x82});
  EXPECT_EQ(cut.status, 2);
  EXPECT_EQ(Hex(cut.out), "00 61 ");
  // The result takes seven bytes, more than the target of 4 can hold at once, so the text must
  // survive being converted over several calls.
  EXPECT_EQ(Hex(OursStreaming("Shift_JIS", "UTF-8", {0x82, 0xA0, 0x82, 0xA2, 'x'}, 4).out),
            "E3 81 82 E3 81 84 78 ");
}

struct MB {
  const char* ours;
  const char* glibc;
  std::vector<Bytes> inputs;
  std::vector<Exception> decode, encode;
};

// Inputs are listed by hand for decoding, because a full product of all byte sequences would be
// too large; encoding needs no list, as EncodeAll walks the BMP.
void CheckMultiByte(const MB& s) {
  std::vector<Difference> dec = DecodeAll(s.ours, s.glibc, s.inputs);
  DumpDiffs(dec, s.ours);
  CheckAgainst(dec, s.decode, s.ours);
  std::vector<Difference> enc = EncodeAll(s.ours, s.glibc);
  DumpDiffs(enc, s.ours);
  CheckAgainst(enc, s.encode, s.ours);
}

std::vector<Bytes> Join(std::vector<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Exceptions the double-byte sets share.
const Exception kC1Bytes{"DEL and the bytes glibc passes as C1 controls are no characters of the set",
                         [](const Difference& d) {
                           // The test of theirsOk must come before Unit, which would read past the
                           // end of an empty result. Just the first unit is compared, so pairs
                           // that begin with such a byte are covered too.
                           return !d.oursOk && d.in[0] >= 0x7F && d.in[0] <= 0xA0 && d.theirsOk &&
                                  Unit(d.theirs) == d.in[0];
                         }};
const Exception kNulEnds{"a NUL byte ends a table-driven conversion", [](const Difference& d) {
                           // Applies where the first byte is a character by itself. In Shift_JIS,
                           // B1 00 is a katakana letter and a NUL: iconv converts both, while ours
                           // stops at the NUL and leaves it unconsumed.
                           return !d.oursOk && d.in.size() > 1 && d.in.back() == 0;
                         }};
const Exception kAsciiBackslashTilde{"0x5C and 0x7E are REVERSE SOLIDUS and TILDE (glibc: YEN SIGN, OVERLINE)",
                                     [](const Difference& d) {
                                       if (!d.theirsOk) return false;
                                       // Rewrites a copy of iconv's result and then demands full
                                       // equality, so any other disagreement in the same input
                                       // stays visible. For 5C iconv gives 00 A5, which becomes 00
                                       // 5C and equals ours.
                                       Bytes t = d.theirs;
                                       for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
                                         if (Unit(t, i / 2) == 0x00A5) t[i] = 0, t[i + 1] = 0x5C;
                                         if (Unit(t, i / 2) == 0x203E) t[i] = 0, t[i + 1] = 0x7E;
                                       }
                                       return t == d.ours;
                                     }};

Exception OneWayEncodings(const char* why, std::vector<std::uint32_t> units) {
  // The list is captured by value because the parameter is gone by the time the predicate runs.
  // Matching needs the substitute as our output, so a wrong mapping of a listed character still
  // fails.
  return {why, [units](const Difference& d) {
            for (std::uint32_t u : units)
              if (InUnit(d) == u && d.ours == Bytes{'?'}) return true;
            return false;
          }};
}

TEST_F(Sets, JapaneseShiftJISAndEUC) {
  // The lead range includes 0xA1-0xDF, which are one-byte katakana in this set, so many of these
  // pairs are really two characters.
  CheckMultiByte({"Shift_JIS", "SJIS", Join({AllBytes(), Pairs(0x81, 0xFC, 0x00, 0xFF)}),
                  {kAsciiBackslashTilde, kNulEnds,
                   {"DEL is no character of the set", [](const Difference& d) {
                      // The size test guards the second index, since the inputs mix single bytes
                      // and pairs. A DEL after a one-byte katakana letter is refused just like a
                      // DEL alone.
                      return !d.oursOk && (d.in[0] == 0x7F || (d.in.size() == 2 && d.in[1] == 0x7F));
                    }}},
                  {kEncodeDelAndC1,
                   OneWayEncodings("glibc writes FULLWIDTH CENT, POUND and NOT SIGN one way",
                                   {0xFFE0, 0xFFE1, 0xFFE2})}});
  CheckMultiByte({"Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC-JP",
                  Join({AllBytes(), Pairs(0x8E, 0xFE, 0x00, 0xFF), Pairs(0xA1, 0xFE, 0xA1, 0xFE, {0x8F})}),
                  {kC1Bytes},
                  {kEncodeDelAndC1}});
}

TEST_F(Sets, ChineseAndKorean) {
  CheckMultiByte({"Big5", "BIG5", Join({AllBytes(), Pairs(0x81, 0xFE, 0x00, 0xFF)}),
                  {kC1Bytes}, {kEncodeDelAndC1}});
  CheckMultiByte({"GB2312", "EUC-CN", Join({AllBytes(), Pairs(0xA1, 0xFE, 0x00, 0xFF)}),
                  {kC1Bytes}, {kEncodeDelAndC1}});
  CheckMultiByte({"KS_C_5601-1987", "EUC-KR", Join({AllBytes(), Pairs(0xA1, 0xFE, 0x00, 0xFF)}),
                  {kC1Bytes},
                  {kEncodeDelAndC1, OneWayEncodings("glibc writes WON SIGN one way to 0xA3DC", {0x20A9})}});
  // The prefix 8E A2 selects plane 2 in EUC-TW, which makes these inputs four bytes long; plane 1
  // is covered by the plain pairs.
  CheckMultiByte({"cns11643_1", "EUC-TW",
                  Join({AllBytes(), Pairs(0xA1, 0xFE, 0x00, 0xFF), Pairs(0xA1, 0xFE, 0xA1, 0xFE, {0x8E, 0xA2})}),
                  {kC1Bytes},
                  {kEncodeDelAndC1,
                   {"planes 3 and above of CNS 11643 are not in the set (glibc: 0x8E 0xA3...)",
                    [](const Difference& d) {
                      // The second byte of the four-byte form is 0xA0 plus the plane, so 0xA3 is
                      // plane 3. A plane 2 character that we cannot write is not excused.
                      return d.ours == Bytes{'?'} && d.theirsOk && d.theirs.size() == 4 &&
                             d.theirs[0] == 0x8E && d.theirs[1] >= 0xA3;
                    }}}});
}

// ISO-2022-JP on text generated from the repertoire of JIS X 0208 and the
// half-width katakana, both ways; JIS X 0212 against glibc's EUC-JP, whose
// three-byte form carries the same rows and cells.
TEST_F(Sets, Iso2022JPGeneratedText) {
  std::vector<std::uint32_t> repertoire;
  for (std::uint32_t u = 0x20; u < 0x10000; ++u) {
    // YEN SIGN and OVERLINE are in it too: JIS-Roman (ESC ( J).
    if ((u >= 0xD800 && u <= 0xDFFF) || u == 0x7F) continue;
    // Iconv serves as the filter: a character belongs to the repertoire if it can be encoded at
    // all. Starting at 0x20 keeps line ends and other controls out.
    if (Iconv("UCS-2BE", "ISO-2022-JP", UCS2({u}))) repertoire.push_back(u);
  }
  // Has to be an ASSERT: with an empty repertoire the modulo below would divide by zero.
  ASSERT_GT(repertoire.size(), 6000u);
  // A fixed seed makes each run use the same text, so a failing round can be reproduced by its
  // number.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint32_t> text;
    for (int i = 0; i < 500; ++i) text.push_back(repertoire[rng() % repertoire.size()]);
    Bytes ucs2 = UCS2(text);
    std::optional<Bytes> theirs = Iconv("UCS-2BE", "ISO-2022-JP", ucs2);
    ASSERT_TRUE(theirs);
    Outcome dec = Ours("ISO-2022-JP", "ISO-10646-UCS-2", *theirs);
    EXPECT_EQ(dec.status, 1);
    EXPECT_TRUE(dec.out == ucs2) << round;
    Outcome enc = Ours("ISO-10646-UCS-2", "ISO-2022-JP", ucs2);
    EXPECT_EQ(enc.status, 1);
    // Our bytes are not compared with iconv's but decoded by it, which accepts any valid choice of
    // escapes. If iconv refuses them, the empty optional is unequal to ucs2 and the check fails.
    EXPECT_TRUE(Iconv("ISO-2022-JP", "UCS-2BE", enc.out) == ucs2) << round;
    // Streaming with small targets loses nothing either.
    Outcome streamed = OursStreaming("ISO-2022-JP", "UTF-8", *theirs, 7);
    EXPECT_TRUE(Iconv("UTF-8", "UCS-2BE", streamed.out) == ucs2) << round;
  }
  // JIS X 0212: every row and cell, against glibc's ISO-2022-JP-1.
  unsigned checked = 0;
  for (int a = 0x21; a <= 0x7E; ++a)
    for (int b = 0x21; b <= 0x7E; ++b) {
      Bytes in = {0x1B, '$', '(', 'D', static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0x1B, '(', 'B'};
      // Setting the high bits turns a row and cell into the EUC form: 30 21 becomes 8F B0 A1.
      std::optional<Bytes> theirs =
          Iconv("EUC-JP", "UCS-2BE", Bytes{0x8F, static_cast<unsigned char>(a | 0x80), static_cast<unsigned char>(b | 0x80)});
      Outcome ours = Ours("ISO-2022-JP", "ISO-10646-UCS-2", in);
      if (theirs) {
        EXPECT_EQ(Hex(ours.out), Hex(*theirs)) << a << " " << b;
        ++checked;
      } else {
        // An unassigned cell must give exactly one U+FFFD for its two bytes, and the escape that
        // follows must still be recognized.
        EXPECT_EQ(Hex(ours.out), "FF FD ") << a << " " << b;
      }
    }
  EXPECT_GT(checked, 6000u);
}

// YEN SIGN and OVERLINE go through JIS-Roman (ESC ( J) as iconv writes them,
// byte for byte, and come back; Shift_JIS and EUC-JP hold them as 0x5C and
// 0x7E.  Text mixing them with ASCII, JIS X 0208 and line ends.
TEST_F(Sets, Iso2022JPYenAndOverline) {
  for (const char* set : {"Shift_JIS", "Extended_UNIX_Code_Packed_Format_for_Japanese"}) {
    EXPECT_EQ(Hex(Ours("ISO-10646-UCS-2", set, UCS2({0xA5, 0x203E})).out), "5C 7E ") << set;
  }
  // The encoder returns to ASCII at the end of the text, so that whatever is appended is not read
  // in JIS-Roman.
  EXPECT_EQ(Hex(Ours("ISO-10646-UCS-2", "ISO-2022-JP", UCS2({0xA5})).out), "1B 28 4A 5C 1B 28 42 ");
  // The yen sign and the backslash share the byte 5C, and the overline and the tilde share 7E.
  // Neighbours from these pairs force the encoder to switch sets between equal bytes.
  const std::uint32_t pieces[] = {0xA5, 0x203E, 'A', 'z', '\\', '~', ' ', '\n', '\t', 0x3042, 0x4E9C};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> text;
    // Lengths cycle through 1 to 12, each used in 25 of the 300 rounds, so short texts that begin
    // and end in the same set are covered as well.
    for (int i = 0, n = 1 + round % 12; i < n; ++i) text.push_back(pieces[rng() % std::size(pieces)]);
    Bytes ucs2 = UCS2(text);
    std::optional<Bytes> theirs = Iconv("UCS-2BE", "ISO-2022-JP", ucs2);
    ASSERT_TRUE(theirs);
    Outcome enc = Ours("ISO-10646-UCS-2", "ISO-2022-JP", ucs2);
    EXPECT_EQ(enc.status, 1);
    // Here the bytes must match iconv exactly, including each escape. ASSERT ends the test at the
    // first mismatch, and the input is printed to reproduce it.
    ASSERT_EQ(Hex(enc.out), Hex(*theirs)) << Hex(ucs2);
    Outcome dec = Ours("ISO-2022-JP", "ISO-10646-UCS-2", enc.out);
    EXPECT_EQ(dec.status, 1);
    ASSERT_EQ(Hex(dec.out), Hex(ucs2));
  }
  // ESC ( J reads 0x5C and 0x7E as YEN SIGN and OVERLINE, the rest as ASCII.
  Bytes roman = {0x1B, '(', 'J', 0x5C, 0x7E, 'a', 0x1B, '(', 'B', 0x5C};
  EXPECT_EQ(Hex(Ours("ISO-2022-JP", "ISO-10646-UCS-2", roman).out), "00 A5 20 3E 00 61 00 5C ");
  EXPECT_EQ(Hex(*Iconv("ISO-2022-JP", "UCS-2BE", roman)), "00 A5 20 3E 00 61 00 5C ");
}
}  // namespace
