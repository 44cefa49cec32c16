// A text converted in pieces gives exactly the output and final status of
// the whole text: every algorithmic converter, the stateful ISO-2022-JP
// coder, a table set, and every chain through them, on random text that
// holds characters beyond U+FFFF and the characters each form escapes; cut
// at every point of a short text and at random points of a long one.  The
// same against glibc iconv for UTF-7 and UTF-16.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <optional>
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

// The flat interface's stream call, fed as a socket reader feeds it: each
// piece as it comes, what did not fit fetched between pieces, an empty call
// at the end.  Every split of a short text (one cut anywhere, two cuts
// anywhere, a byte at a time), with room to spare and with a small target,
// gives the bytes and status of the whole text, and those are iconv's: byte
// for byte, or for UTF-7 written by us, the text iconv reads back (the form
// leaves some choices to the writer).
TEST_F(Streaming, StreamCallEverySplitGivesTheWholeText) {
  struct Form {
    const char* ours;
    const char* glibc;
  };
  const Form kUTF8{"UTF-8", "UTF-8"}, kUCS2Form{kUCS2, "UTF-16BE"},
      kUTF7{"UNICODE-1-1-UTF-7", "UTF-7"}, kIMAP{"IMAP-MODIFIED-UTF-7", "UTF-7-IMAP"},
      kJIS{"ISO-2022-JP", "ISO-2022-JP"};
  struct Row {
    Form from, to;
    bool exact;  // our output is iconv's byte for byte
    bool japanese;  // the texts ISO-2022-JP holds
    unsigned small;  // a small target: room for a few characters
  } rows[] = {
      {kUTF8, kUTF7, false, false, 9},  {kUTF7, kUTF8, true, false, 9},
      {kUCS2Form, kUTF7, false, false, 9}, {kUTF7, kUCS2Form, true, false, 9},
      {kUTF8, kIMAP, true, false, 9},   {kIMAP, kUTF8, true, false, 9},
      {kUCS2Form, kIMAP, true, false, 9}, {kIMAP, kUCS2Form, true, false, 9},
      // Surrogate pairs cut between pieces.
      {kUCS2Form, kUTF8, true, false, 5}, {kUTF8, kUCS2Form, true, false, 5},
      {kUCS2Form, kJIS, true, true, 9}, {kJIS, kUCS2Form, true, true, 9},
      {kUTF8, kJIS, true, true, 9},     {kJIS, kUTF8, true, true, 9},
  };
  const char* const unicodeTexts[] = {
      "\xEE\xAE\xA7Z",                 // a base-64 letter right after a run
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // UTF-7 "+ZeVnLIqe-"
      "Hi Mom -\xE2\x98\xBA-!",
      "a\xF0\x9F\x98\x80-b+&~\\ \xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF&-\xF0\x90\x80\x80z",
  };
  const char* const japaneseTexts[] = {
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "A\xE3\x81\x82" "B",
      "abc \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD"
      "\xE3\x82\xB9\xE3\x83\x88 xyz \xE6\xBC\xA2\xE5\xAD\x97-",
  };
  for (const Row& row : rows) {
    std::vector<const char*> texts(std::begin(unicodeTexts), std::end(unicodeTexts));
    if (row.japanese) texts.assign(std::begin(japaneseTexts), std::end(japaneseTexts));
    for (const char* text : texts) {
      const Bytes utf8(text, text + std::strlen(text));
      std::string name = std::string(row.from.ours) + " -> " + row.to.ours + " of " + Hex(utf8);
      SCOPED_TRACE(name);
      std::optional<Bytes> in = Iconv("UTF-8", row.from.glibc, utf8);
      std::optional<Bytes> expected = Iconv("UTF-8", row.to.glibc, utf8);
      ASSERT_TRUE(in && expected);
      Outcome whole = OursStreamPieces(row.from.ours, row.to.ours, *in, {}, 4096);
      ASSERT_EQ(whole.status, 1);
      Outcome oneCall = Ours(row.from.ours, row.to.ours, *in);
      ASSERT_EQ(oneCall.status, 1);
      ASSERT_EQ(Hex(whole.out), Hex(oneCall.out));
      if (row.exact) {
        ASSERT_EQ(Hex(whole.out), Hex(*expected));
      } else {
        ASSERT_EQ(Iconv(row.to.glibc, "UTF-8", whole.out), utf8) << Hex(whole.out);
      }
      for (unsigned capacity : {4096u, row.small}) {
        // The first split that differs, if any.
        std::vector<std::vector<std::size_t>> splits;
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < in->size(); ++i) {
          bytes.push_back(i);
          splits.push_back({i});
          for (std::size_t j = i + 1; j < in->size(); ++j) splits.push_back({i, j});
        }
        splits.push_back(bytes);
        for (const auto& cuts : splits) {
          Outcome pieces = OursStreamPieces(row.from.ours, row.to.ours, *in, cuts, capacity);
          if (pieces.status == whole.status && pieces.out == whole.out) continue;
          std::string at;
          for (std::size_t cut : cuts) at += " " + std::to_string(cut);
          ADD_FAILURE() << "capacity " << capacity << ", cut at" << at << ": status "
                        << pieces.status << ", " << Hex(pieces.out) << "instead of "
                        << Hex(whole.out);
          break;
        }
      }
    }
  }
  // A fault in the text is reported, in any pieces, by the call that meets
  // it, with the status a one-call conversion gives; what earlier calls
  // wrote stays written.
  struct Bad {
    const char* from;
    const char* to;
    const char* in;
  } bad[] = {
      {"UTF-8", "UNICODE-1-1-UTF-7", "a\xE6\x97\xA5\xFF" "b"},
      {"UTF-8", kUCS2, "a\xF0\x9F\x98\x80\xC0\xAF" "b"},
      {"UTF-8", kUCS2, "ab\xE6\x97"},  // cut short by the end of the text
      {"UNICODE-1-1-UTF-7", "UTF-8", "a+ZeV\x80" "b"},
      {"IMAP-MODIFIED-UTF-7", kUCS2, "a&ZeV+-b"},
      {"ISO-2022-JP", "UTF-8", "a\x1B$B\x46\x7C\x1B(Xb"},
  };
  for (const Bad& b : bad) {
    const Bytes in(b.in, b.in + std::strlen(b.in));
    SCOPED_TRACE(std::string(b.from) + " -> " + b.to + " of " + Hex(in));
    Outcome oneCall = Ours(b.from, b.to, in);
    ASSERT_NE(oneCall.status, 1);
    ASSERT_NE(oneCall.status, 2);
    for (std::size_t i = 0; i < in.size(); ++i)
      for (std::size_t j = i; j < in.size(); ++j) {
        std::vector<std::size_t> cuts;
        if (i > 0) cuts.push_back(i);
        if (j > i) cuts.push_back(j);
        EXPECT_EQ(OursStreamPieces(b.from, b.to, in, cuts, 4096).fault, oneCall.status) << i << " " << j;
      }
  }
}

}  // namespace
