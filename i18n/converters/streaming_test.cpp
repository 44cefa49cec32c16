// A text converted in pieces gives exactly the output and final status of
// the whole text: every algorithmic converter, the stateful ISO-2022-JP
// coder, a table set, and every chain through them, on random text that
// holds characters beyond U+FFFF and the characters each form escapes; cut
// at every point of a short text and at random points of a long one.  The
// same against glibc iconv for UTF-7 and UTF-16.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "i18n/converters/difftest.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

namespace {

using namespace ks::nls::test;

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
    NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
  }
  void TearDown() override {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

constexpr const char* kUCS2 = "ISO-10646-UCS-2";
const char* const kForms[] = {"UTF-8",           "ISO-10646-UCS-4", "UNICODE-1-1-UTF-7",
                              "IMAP-MODIFIED-UTF-7", "ESCAPED_UNICODE", "ISO_8859-1:1987",
                              "Shift_JIS",       "ISO-2022-JP"};

// What the forms shift, escape or read specially, and characters of the
// Japanese sets, among random text of many scripts and planes.
std::vector<std::uint32_t> MixedText(std::uint32_t seed, std::size_t n, bool forIconv) {
  static const std::uint32_t kSpecial[] = {
      '+', '-', '&', '\\', '~', 'u', 'A', 'z', '0', '/', ',', '!', ' ', '\n', '\t', 8, 0x7F,
      0xE9, 0xA5, 0x203E, 0x3042, 0x65E5, 0x672C, 0xFF71, 0xFFFD, 0x1F600, 0x10FFFF};
  std::vector<std::uint32_t> random = RandomText(seed, n, true);
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> text;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = rng() % 2 ? kSpecial[rng() % std::size(kSpecial)] : random[i];
    if (forIconv && c == 8) c = 'b';  // iconv's UTF-7 refuses a direct backspace
    text.push_back(c);
  }
  return text;
}

// UTF-16BE: UCS-2 with surrogate pairs.
Bytes UTF16(const std::vector<std::uint32_t>& points) {
  std::vector<std::uint32_t> units;
  for (std::uint32_t c : points) {
    if (c < 0x10000) {
      units.push_back(c);
    } else {
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return UCS2(units);
}

struct Case {
  const char* from;
  const char* to;
};

// Every conversion to and from UCS-2 and every chain between two forms.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const char* f : kForms) {
    cases.push_back({kUCS2, f});
    cases.push_back({f, kUCS2});
    for (const char* g : kForms)
      if (f != g) cases.push_back({f, g});
  }
  return cases;
}

// The text in `from`, made by our own whole conversion from UTF-16.
Bytes Encoded(const char* from, const Bytes& utf16) {
  if (std::string(from) == kUCS2) return utf16;
  Outcome o = OursInPieces(kUCS2, from, utf16, {});
  EXPECT_EQ(o.status, 1) << from;
  return o.out;
}

void ExpectSame(const Outcome& whole, const Outcome& pieces, const std::string& what) {
  ASSERT_EQ(pieces.status, whole.status) << what;
  ASSERT_EQ(Hex(pieces.out), Hex(whole.out)) << what;
}

TEST_F(Streaming, EverySplitOfAShortText) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    Bytes utf16 = UTF16(MixedText(seed, 14, false));
    for (const Case& c : AllCases()) {
      Bytes in = Encoded(c.from, utf16);
      Outcome whole = OursInPieces(c.from, c.to, in, {});
      std::string name = std::string(c.from) + " -> " + c.to + " seed " + std::to_string(seed);
      // One cut anywhere...
      for (std::size_t cut = 1; cut < in.size(); ++cut)
        ExpectSame(whole, OursInPieces(c.from, c.to, in, {cut}), name + " cut " + std::to_string(cut));
      // ...and a byte at a time.
      std::vector<std::size_t> bytes;
      for (std::size_t cut = 1; cut < in.size(); ++cut) bytes.push_back(cut);
      ExpectSame(whole, OursInPieces(c.from, c.to, in, bytes), name + " bytewise");
    }
  }
}

TEST_F(Streaming, RandomSplitsOfALongText) {
  std::mt19937 rng(9);
  Bytes utf16 = UTF16(MixedText(21, 3000, false));
  for (const Case& c : AllCases()) {
    Bytes in = Encoded(c.from, utf16);
    Outcome whole = OursInPieces(c.from, c.to, in, {});
    for (int round = 0; round < 4; ++round) {
      std::vector<std::size_t> cuts;
      unsigned longest = round % 2 ? 9 : 300;
      for (std::size_t at = 1 + rng() % longest; at < in.size(); at += 1 + rng() % longest) cuts.push_back(at);
      ExpectSame(whole, OursInPieces(c.from, c.to, in, cuts),
                 std::string(c.from) + " -> " + c.to + " round " + std::to_string(round));
    }
  }
}

// In pieces against iconv: UTF-16 to and from UTF-8 and UCS-4 byte for
// byte; UTF-7 (and IMAP's form where iconv has it) by what the bytes mean,
// since the forms may choose what to write direct.
TEST_F(Streaming, PiecesAgreeWithIconv) {
  std::mt19937 rng(13);
  for (std::uint32_t seed = 30; seed < 36; ++seed) {
    std::vector<std::uint32_t> text = MixedText(seed, 400, true);
    Bytes utf16 = UTF16(text);
    auto cutsOf = [&](std::size_t size) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + rng() % 7; at < size; at += 1 + rng() % 7) cuts.push_back(at);
      return cuts;
    };
    struct Exact {
      const char* ours;
      const char* glibc;
    } exact[] = {{"UTF-8", "UTF-8"}, {"ISO-10646-UCS-4", "UCS-4BE"}};
    for (const Exact& e : exact) {
      SCOPED_TRACE(std::string(e.ours) + " seed " + std::to_string(seed));
      std::optional<Bytes> theirs = Iconv("UTF-16BE", e.glibc, utf16);
      ASSERT_TRUE(theirs);
      Outcome there = OursInPieces(kUCS2, e.ours, utf16, cutsOf(utf16.size()));
      EXPECT_EQ(there.status, 1);
      EXPECT_EQ(Hex(there.out), Hex(*theirs));
      Outcome back = OursInPieces(e.ours, kUCS2, *theirs, cutsOf(theirs->size()));
      EXPECT_EQ(back.status, 1);
      EXPECT_EQ(Hex(back.out), Hex(utf16));
    }
    struct Meaning {
      const char* ours;
      const char* glibc;
    } meaning[] = {{"UNICODE-1-1-UTF-7", "UTF-7"}, {"IMAP-MODIFIED-UTF-7", "UTF-7-IMAP"}};
    for (const Meaning& m : meaning) {
      SCOPED_TRACE(std::string(m.ours) + " seed " + std::to_string(seed));
      std::optional<Bytes> theirs = Iconv("UTF-16BE", m.glibc, utf16);
      if (!theirs && std::string(m.glibc) == "UTF-7-IMAP") continue;  // an older glibc
      ASSERT_TRUE(theirs);
      // From UTF-16 and from UTF-8 (a chain) in pieces: iconv reads the text.
      Outcome there = OursInPieces(kUCS2, m.ours, utf16, cutsOf(utf16.size()));
      EXPECT_EQ(there.status, 1);
      EXPECT_EQ(Iconv(m.glibc, "UTF-16BE", there.out), utf16);
      Bytes utf8 = *Iconv("UTF-16BE", "UTF-8", utf16);
      Outcome chained = OursInPieces("UTF-8", m.ours, utf8, cutsOf(utf8.size()));
      EXPECT_EQ(chained.status, 1);
      EXPECT_EQ(Hex(chained.out), Hex(there.out));
      // iconv's bytes in pieces: we read the text.
      Outcome back = OursInPieces(m.ours, kUCS2, *theirs, cutsOf(theirs->size()));
      EXPECT_EQ(back.status, 1);
      EXPECT_EQ(Hex(back.out), Hex(utf16));
      Outcome backChained = OursInPieces(m.ours, "UTF-8", *theirs, cutsOf(theirs->size()));
      EXPECT_EQ(backChained.status, 1);
      EXPECT_EQ(Hex(backChained.out), Hex(utf8));
    }
  }
}

}  // namespace
