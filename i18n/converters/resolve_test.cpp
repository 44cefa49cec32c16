// Converters made per call: names resolved once are remembered, and what
// is remembered follows every change of the registry and the linker; the
// direct UCS-4 to UTF-8 path gives what the two stages give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "i18n/converters/difftest.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/linker.h"
#include "i18n/converters/nlsenc.h"
#include "i18n/converters/registry.h"

TEncodingConverter* NEWUCS4TOUNICODEENCODINGCONVERTER();

namespace {

using ks::nls::test::Bytes;
using ks::nls::test::Ours;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::nls::SetFailureReporting(false);
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
  }
  void TearDown() override {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

// A direct row registered for a pair that went through UCS-2 so far is
// used from the next call on.
TEST_F(Resolve, ADirectRowAddedLaterIsUsed) {
  const Bytes ucs4 = {0, 0, 0, 'a', 0, 0, 0, 'b'};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ours("ISO-10646-UCS-4", "UTF-8", ucs4).out, (Bytes{'a', 'b'}));
  // A (wrong on purpose) direct converter: it writes UCS-2.
  static NLS_StaticConverterEntry rows[] = {
      {"ISO-10646-UCS-4", "UTF-8", "NewTestDirectUCS4ToUTF8", NEWUCS4TOUNICODEENCODINGCONVERTER},
      {nullptr, nullptr, nullptr, nullptr}};
  ASSERT_EQ(NLS_RegisterStaticLibrary(rows), 1);
  EXPECT_EQ(Ours("ISO-10646-UCS-4", "UTF-8", ucs4).out, (Bytes{0, 'a', 0, 'b'}));
}

// An alias added later, shadowing what a name meant, takes effect.
TEST_F(Resolve, ANameThatChangesMeaningIsResolvedAgain) {
  EXPECT_EQ(Ours("x-later", "UTF-8", Bytes{'a'}).status, NLS_NO_CONVERTER);
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("x-later"), "x-later");
  static NLS_StaticConverterEntry rows[] = {
      {"x-later", "ISO-10646-UCS-2", "NewTestLaterToUnicode", NEWUCS4TOUNICODEENCODINGCONVERTER},
      {nullptr, nullptr, nullptr, nullptr}};
  ASSERT_EQ(NLS_RegisterStaticLibrary(rows), 1);
  for (int i = 0; i < 2; ++i) {
    ks::nls::test::Outcome o = Ours("x-later", "UTF-8", Bytes{0, 0, 0, 'z'});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, Bytes{'z'});
  }
}

// A restart forgets every resolution with the registry it came from.
TEST_F(Resolve, ARestartedFrameworkIsAskedAgain) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      ks::nls::test::Outcome o = Ours("UTF-8", "ISO-10646-UCS-4", Bytes{'k'});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, (Bytes{0, 0, 0, 'k'}));
    }
    NLS_EncTerminate();
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
  }
}

// A lookup failure left in the linker's status is cleared by the next
// conversion, as when every conversion asked the linker.
TEST_F(Resolve, TheLinkerStatusIsKeptAsEveryLookupWouldKeepIt) {
  TDLLLinker* linker = EncodingConverter::getEncodingRegistry()->Linker();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ours("UTF-8", "ISO-10646-UCS-2", Bytes{'a'}).status, 1);
  EXPECT_EQ(linker->NLS_FindSymbolInLibrary(ks::nls::kStaticLibraryName, "NoSuchEntry"), nullptr);
  EXPECT_EQ(linker->GetStatus(), NLS_SYMBOL_NOT_FOUND);
  EXPECT_EQ(Ours("UTF-8", "ISO-10646-UCS-2", Bytes{'a'}).status, 1);
  EXPECT_EQ(linker->GetStatus(), NLS_SUCCESS);
}

// Names differing in case resolve alike, each as the registry says.
TEST_F(Resolve, NamesInAnyCase) {
  for (const char* name : {"utf-8", "UTF-8", "Utf-8", "utf_8"}) {
    for (int i = 0; i < 2; ++i) {
      EncodingConverter c(name, "ISO-10646-UCS-4");
      EXPECT_EQ(c.status(), 1) << name;
      EXPECT_STREQ(c.fromName(), "UTF-8") << name;
      EXPECT_STREQ(c.toName(), "ISO-10646-UCS-4") << name;
    }
  }
}

std::uint32_t Value(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return rng() % 0x80;
    case 1: return 0x80 + rng() % 0x780;
    case 2: return 0x800 + rng() % 0xF800;
    case 3: return 0x10000 + rng() % 0x100000;
    case 4: return 0xD800 + rng() % 0x800;
    case 5: return 0x110000 + rng() % 0x1000;
    case 6: return rng();
    default: return 0xFFFD + rng() % 4;
  }
}

// One call with room to spare against the same text through the stages
// piece by piece (small targets), and against iconv where every value is a
// character.
TEST_F(Resolve, DirectUCS4ToUTF8GivesWhatTheStagesGive) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> values;
    bool valid = true;
    for (unsigned n = rng() % 40; n > 0; --n) {
      values.push_back(Value(rng));
      std::uint32_t v = values.back();
      valid = valid && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
    }
    Bytes in = ks::nls::test::UCS4(values);
    if (rng() % 4 == 0) in.push_back(1);  // a value cut short
    ks::nls::test::Outcome whole = Ours("ISO-10646-UCS-4", "UTF-8", in);
    for (unsigned capacity : {5u, 7u, 16u}) {
      ks::nls::test::Outcome pieces = ks::nls::test::OursStreaming("ISO-10646-UCS-4", "UTF-8", in, capacity);
      EXPECT_EQ(ks::nls::test::Hex(whole.out), ks::nls::test::Hex(pieces.out)) << round << " " << capacity;
    }
    EXPECT_EQ(whole.status, in.size() % 4 ? 2 : 1) << round;
    if (valid && in.size() % 4 == 0) {
      std::optional<Bytes> theirs = ks::nls::test::Iconv("UCS-4BE", "UTF-8", in);
      ASSERT_TRUE(theirs);
      EXPECT_EQ(ks::nls::test::Hex(whole.out), ks::nls::test::Hex(*theirs)) << round;
    }
    // Exactly the room the text needs, and one byte less: the terminator
    // only where it fits, nothing written past it.
    for (unsigned extra : {0u, 1u, 2u}) {
      unsigned capacity = static_cast<unsigned>(whole.out.size()) + extra;
      if (capacity == 0) continue;
      Bytes out(capacity + 4, 0xA5);
      unsigned written = 0;
      std::int32_t s = NLS_ConvertBuffer("ISO-10646-UCS-4", "UTF-8", in.empty() ? out.data() : in.data(),
                                         static_cast<unsigned>(in.size()), out.data(), capacity, &written);
      EXPECT_EQ(s, whole.status) << round;
      ASSERT_EQ(written, whole.out.size()) << round;
      EXPECT_TRUE(std::equal(whole.out.begin(), whole.out.end(), out.begin())) << round;
      if (extra > 0 && !in.empty()) {  // (an empty text writes nothing at all)
        EXPECT_EQ(out[written], 0) << round;
      }
      for (unsigned k = written + (in.empty() ? 0 : 1); k < out.size(); ++k) EXPECT_EQ(out[k], 0xA5) << round << " " << k;
    }
  }
}

// UTF-8 made of whole and broken sequences of every length, cut anywhere:
// one call with room to spare (the direct path, with or without a made
// converter) against the stages piece by piece and a call with exactly the
// room the output needs.
TEST_F(Resolve, DirectUTF8ToUCS4GivesWhatTheStagesGive) {
  std::mt19937 rng(4);
  const Bytes pieces[] = {{'a'}, {0x7F}, {0xC3, 0xA9}, {0xDF, 0xBF}, {0xE2, 0x82, 0xAC}, {0xED, 0x9F, 0xBF},
                          {0xF0, 0x9F, 0x98, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, {0xC0, 0x80}, {0xE0, 0x80, 0x80},
                          {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80}, {0x80}, {0xFF}, {0xE2, 0x82}, {0xF0, 0x9F}};
  for (int round = 0; round < 400; ++round) {
    Bytes in;
    for (unsigned n = rng() % 24; n > 0; --n) {
      const Bytes& p = pieces[rng() % 16 < 12 ? rng() % 8 : rng() % 16];
      in.insert(in.end(), p.begin(), p.end());
    }
    if (!in.empty() && rng() % 3 == 0) in.resize(in.size() - 1 - rng() % std::min<std::size_t>(in.size(), 3));
    ks::nls::test::Outcome whole = Ours("UTF-8", "ISO-10646-UCS-4", in);
    ks::nls::test::Outcome again = Ours("UTF-8", "ISO-10646-UCS-4", in);
    EXPECT_EQ(whole.status, again.status) << round;
    EXPECT_EQ(ks::nls::test::Hex(whole.out), ks::nls::test::Hex(again.out)) << round;
    if (whole.status == 1) {
      ks::nls::test::Outcome pieces8 = ks::nls::test::OursStreaming("UTF-8", "ISO-10646-UCS-4", in, 9);
      EXPECT_EQ(ks::nls::test::Hex(whole.out), ks::nls::test::Hex(pieces8.out)) << round;
    }
    // The smallest target the direct path takes (room for four bytes per
    // input byte) and one byte less, which goes through the stages.
    if (in.empty()) continue;
    unsigned direct = 4 * static_cast<unsigned>(in.size()) + 1;
    Bytes a(direct + 8, 0xA5), b(direct + 8, 0xA5);
    unsigned wa = 0, wb = 0;
    std::int32_t sa = NLS_ConvertBuffer("UTF-8", "ISO-10646-UCS-4", in.data(),
                                        static_cast<unsigned>(in.size()), a.data(), direct, &wa);
    std::int32_t sb = NLS_ConvertBuffer("UTF-8", "ISO-10646-UCS-4", in.data(),
                                        static_cast<unsigned>(in.size()), b.data(), direct - 1, &wb);
    EXPECT_EQ(sa, whole.status) << round;
    EXPECT_EQ(ks::nls::test::Hex(Bytes(a.begin(), a.begin() + wa)), ks::nls::test::Hex(whole.out)) << round;
    if (sa == 1 && sb == 1) {
      EXPECT_EQ(wa, wb) << round;
      // Equal up to the terminators, which each writes where it has room.
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + wa, b.begin())) << round;
    }
    for (unsigned k = wa + 4; k < a.size(); ++k) EXPECT_EQ(a[k], 0xA5) << round << " " << k;
  }
}

// Long texts that switch between runs of one sequence length and text
// that keeps changing length, broken sequences anywhere: one call against
// the stages piece by piece.
TEST_F(Resolve, LongUTF8InRunsAndMixtures) {
  std::mt19937 rng(8);
  const Bytes good[] = {{'a'}, {0xC3, 0xA9}, {0xE4, 0xB8, 0x96}, {0xF0, 0x9F, 0x98, 0x80}};
  const Bytes bad[] = {{0xC0, 0x80}, {0xE0, 0x9F, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80},
                       {0x80}, {0xF8}, {0xE4, 0xB8}, {0xC3}, {0xF0, 0x9F, 0x98}};
  for (int round = 0; round < 60; ++round) {
    Bytes in;
    unsigned stretches = 1 + rng() % 12;
    for (unsigned s = 0; s < stretches; ++s) {
      bool mixed = rng() % 2;
      unsigned chars = 20 + rng() % 150;
      unsigned kind = rng() % 4;
      for (unsigned k = 0; k < chars; ++k) {
        const Bytes& p = good[mixed ? rng() % 4 : (rng() % 8 ? kind : rng() % 4)];
        in.insert(in.end(), p.begin(), p.end());
      }
    }
    if (round % 3 == 1) {  // a broken sequence somewhere
      const Bytes& b = bad[rng() % 9];
      std::size_t at = rng() % (in.size() + 1);
      while (at < in.size() && (in[at] & 0xC0) == 0x80) ++at;  // at a character boundary
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), b.begin(), b.end());
    }
    ks::nls::test::Outcome whole = Ours("UTF-8", "ISO-10646-UCS-4", in);
    ks::nls::test::Outcome pieces = ks::nls::test::OursStreaming("UTF-8", "ISO-10646-UCS-4", in, 9);
    EXPECT_EQ(ks::nls::test::Hex(whole.out), ks::nls::test::Hex(pieces.out)) << round;
    if (round % 3 != 1) {
      EXPECT_EQ(whole.status, 1) << round;
      std::optional<Bytes> theirs = ks::nls::test::Iconv("UTF-8", "UCS-4BE", in);
      ASSERT_TRUE(theirs);
      EXPECT_TRUE(*theirs == whole.out) << round;
    } else {
      EXPECT_NE(whole.status, 1) << round;
    }
  }
}

}  // namespace
