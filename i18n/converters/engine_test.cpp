// The table engine's lookup plans against its slot walk: every compiled-in
// table set is run twice, once over its own tables (planned) and once over
// private copies of them (which the engine never plans for), on the same
// inputs and targets; status, counts and every byte of the targets must
// agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/tables.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct SetCase {
  const char* name;
  const UnicodeTableSet* set;
  const UnicodeTableList* toList;
  const UnicodeTableList* fromList;
  const resourceMapTable* map;
};

const SetCase kSets[] = {
    {"EUC-JP", &eucunicodetableset, gJPNUnicodeToTableList, gJPNUnicodeFromTableList, resourceTableJPN},
    {"Shift_JIS", &sjisunicodetableset, gJPNUnicodeToTableList, gJPNUnicodeFromTableList, resourceTableJPN},
    {"Big5", &big5unicodetableset, gCCKUnicodeToTableList, gCCKUnicodeFromTableList, resourceTableCCK},
    {"CNS", &cnsunicodetableset, gCCKUnicodeToTableList, gCCKUnicodeFromTableList, resourceTableCCK},
    {"GB2312", &gbunicodetableset, gCCKUnicodeToTableList, gCCKUnicodeFromTableList, resourceTableCCK},
    {"KSC5601", &ksc5061unicodetableset, gCCKUnicodeToTableList, gCCKUnicodeFromTableList, resourceTableCCK},
    {"MacRoman", &macromanunicodetableset, gStaticUnicodeToTableList, gStaticUnicodeFromTableList, resourceTableStatic},
    {"Latin2", &latin2tableset, gSBUnicodeToTableList, gSBUnicodeFromTableList, resourceTableSB},
    {"Latin7", &latin7tableset, gSBUnicodeToTableList, gSBUnicodeFromTableList, resourceTableSB},
    {"Symbol", &symbolunicodetableset, gSBUnicodeToTableList, gSBUnicodeFromTableList, resourceTableSB},
};

// A table list whose tables are private copies: same contents, not shared.
class CopiedList {
 public:
  explicit CopiedList(const UnicodeTableList* list) {
    std::size_t n = 0;
    while (list[n].id != 0) ++n;
    tables_.resize(n);
    rows_.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      tables_[i] = *list[i].table;
      tables_[i].shared = false;
      rows_[i] = {list[i].id, &tables_[i]};
    }
    rows_[n] = {0, nullptr};
  }
  const UnicodeTableList* get() const { return rows_.data(); }

 private:
  std::vector<CodeMapTable> tables_;
  std::vector<UnicodeTableList> rows_;
};

struct Pair {
  Pair(const SetCase& c, char direction)
      : toCopy(c.toList), fromCopy(c.fromList),
        planned(NewTableConverter("a", "b", *c.set, c.fromList, c.toList, 2, c.map, direction)),
        walked(NewTableConverter("a", "b", *c.set, fromCopy.get(), toCopy.get(), 2, c.map, direction)) {
    // Enough text for the engine to find its plans worth making.
    Bytes text(1 << 17, 'a'), out(1 << 18);
    unsigned written = 0, consumed = 0;
    planned->Convert(out.data(), &written, static_cast<unsigned>(out.size()), text.data(),
                     static_cast<unsigned>(text.size()), &consumed);
  }
  ~Pair() {
    planned->ReleaseEncodingConverter();
    walked->ReleaseEncodingConverter();
  }
  CopiedList toCopy, fromCopy;
  TEncodingConverter* planned;
  TEncodingConverter* walked;
};

// One call on both with the same target size; false after a failure.
bool Same(Pair& p, const Bytes& in, unsigned capacity, const std::string& what) {
  Bytes a(capacity + 8, 0xA5), b(capacity + 8, 0xA5);
  unsigned wa = 7, ca = 7, wb = 7, cb = 7;
  std::int32_t sa = p.planned->Convert(a.data(), &wa, capacity, in.data(),
                                       static_cast<unsigned>(in.size()), &ca);
  std::int32_t sb = p.walked->Convert(b.data(), &wb, capacity, in.data(),
                                      static_cast<unsigned>(in.size()), &cb);
  EXPECT_EQ(sa, sb) << what;
  EXPECT_EQ(wa, wb) << what;
  EXPECT_EQ(ca, cb) << what;
  EXPECT_TRUE(a == b) << what;
  return sa == sb && wa == wb && ca == cb && a == b;
}

std::string Describe(const char* set, const Bytes& in, unsigned capacity) {
  std::string s = std::string(set) + " capacity " + std::to_string(capacity) + " in";
  char tmp[4];
  for (unsigned char c : in) {
    std::snprintf(tmp, sizeof tmp, " %02X", c);
    s += tmp;
  }
  return s;
}

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ks::nls::SetFailureReporting(false); }
  static void TearDownTestSuite() { ks::nls::SetFailureReporting(true); }
};

TEST_F(Engine, DecodingEveryLeadAndTrail) {
  for (const SetCase& c : kSets) {
    Pair p(c, 0);
    ASSERT_EQ(p.planned->GetStatus(), NLS_SUCCESS) << c.name;
    // Every byte alone, every two-byte and EUC three-byte form, each
    // followed by an ASCII byte, at the end of the input, and cut short.
    Bytes all;
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        Bytes in = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
        if (!Same(p, in, 16, Describe(c.name, in, 16))) return;
        in.push_back('x');
        if (!Same(p, in, 16, Describe(c.name, in, 16))) return;
        all.insert(all.end(), {static_cast<unsigned char>(a == 0 ? 1 : a), static_cast<unsigned char>(b == 0 ? 1 : b)});
      }
      Bytes one = {static_cast<unsigned char>(a)};
      if (!Same(p, one, 16, Describe(c.name, one, 16))) return;
    }
    for (unsigned b = 0xA1; b < 0xFF; ++b)
      for (unsigned t = 0; t < 256; t += 3) {
        Bytes in = {0x8F, static_cast<unsigned char>(b), static_cast<unsigned char>(t)};
        if (!Same(p, in, 16, Describe(c.name, in, 16))) return;
        in.pop_back();
        if (!Same(p, in, 16, Describe(c.name, in, 16))) return;
      }
    // All of it in one call, which runs the ASCII blocks too.
    if (!Same(p, all, static_cast<unsigned>(2 * all.size() + 2), c.name)) return;
  }
}

TEST_F(Engine, EncodingEveryUnit) {
  for (const SetCase& c : kSets) {
    Pair p(c, 1);
    ASSERT_EQ(p.planned->GetStatus(), NLS_SUCCESS) << c.name;
    Bytes all;
    for (unsigned u = 0; u < 0x10000; ++u) {
      Bytes in = {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
      for (unsigned capacity : {1u, 2u, 3u, 8u})
        if (!Same(p, in, capacity, Describe(c.name, in, capacity))) return;
      all.insert(all.end(), in.begin(), in.end());
    }
    if (!Same(p, all, static_cast<unsigned>(4 * all.size()), c.name)) return;
  }
}

// Random mixtures: ASCII runs, characters of the set, stray bytes, NULs,
// surrogates, odd lengths, and every target size up to the need.
TEST_F(Engine, RandomTextAndTargets) {
  std::mt19937 rng(11);
  for (const SetCase& c : kSets) {
    Pair dec(c, 0), enc(c, 1);
    for (int round = 0; round < 120; ++round) {
      std::vector<std::uint16_t> units;
      unsigned n = rng() % 48;
      for (unsigned i = 0; i < n; ++i) {
        switch (rng() % 8) {
          case 0: case 1: case 2: {  // an ASCII run
            unsigned run = 1 + rng() % 24;
            for (unsigned k = 0; k < run; ++k) units.push_back(static_cast<std::uint16_t>(0x20 + rng() % 95));
            break;
          }
          case 3: units.push_back(static_cast<std::uint16_t>(0x4E00 + rng() % 0x5000)); break;
          case 4: units.push_back(static_cast<std::uint16_t>(0x3000 + rng() % 0x100)); break;
          case 5: units.push_back(static_cast<std::uint16_t>(0xD800 + rng() % 0x800)); break;
          case 6: units.push_back(static_cast<std::uint16_t>(rng() % 0x100)); break;
          default: units.push_back(static_cast<std::uint16_t>(rng())); break;
        }
      }
      Bytes ucs2;
      for (std::uint16_t u : units) ucs2.insert(ucs2.end(), {static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
      if (rng() % 4 == 0) ucs2.push_back(static_cast<unsigned char>(rng()));
      unsigned need = static_cast<unsigned>(2 * ucs2.size() + 4);
      for (unsigned capacity = 1; capacity <= need; capacity += 1 + capacity / 8)
        if (!Same(enc, ucs2, capacity, Describe(c.name, ucs2, capacity))) return;
      // The encoded text, with some bytes changed, decoded back.
      Bytes native(need);
      unsigned written = 0, consumed = 0;
      enc.planned->Convert(native.data(), &written, need, ucs2.data(),
                           static_cast<unsigned>(ucs2.size()), &consumed);
      native.resize(written);
      for (unsigned k = rng() % 3; k > 0 && !native.empty(); --k) native[rng() % native.size()] = static_cast<unsigned char>(rng());
      if (native.empty()) native.push_back('a');
      unsigned needBack = static_cast<unsigned>(2 * native.size() + 4);
      for (unsigned capacity = 1; capacity <= needBack; capacity += 1 + capacity / 8)
        if (!Same(dec, native, capacity, Describe(c.name, native, capacity))) return;
    }
  }
}

}  // namespace
