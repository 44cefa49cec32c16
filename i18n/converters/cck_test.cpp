// The Chinese and Korean sets against perl's Encode as a second oracle, and
// the setup library's call sequence repeated (leaks show under LSan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "i18n/converters/difftest.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

namespace {

using namespace ks::nls::test;

// Every double-byte code our table decodes, decoded by perl too.
std::map<unsigned, std::pair<unsigned, unsigned>> CompareWithPerl(const char* ours, const char* perl,
                                                                  unsigned* agreed) {
  std::map<unsigned, unsigned> mine;
  // The sweep spans both trail layouts: Big5 trail bytes start at 0x40, those of the EUC sets at
  // 0xA1. Pairs that do not decode are dropped by the filter below.
  for (unsigned a = 0xA1; a <= 0xFE; ++a)
    for (unsigned b = 0x40; b <= 0xFE; ++b) {
      Outcome o = Ours(ours, "ISO-10646-UCS-2", Bytes{static_cast<unsigned char>(a), static_cast<unsigned char>(b)});
      // Keep only pairs that gave exactly one UCS-2 unit other than the replacement character
      // U+FFFD. Output is read high byte first, so 0xB0 0xA1 decoding to 0xAC 0x00 is stored as
      // mine[0xB0A1] = 0xAC00.
      if (o.status == 1 && o.out.size() == 2 && !(o.out[0] == 0xFF && o.out[1] == 0xFD))
        mine[(a << 8) | b] = (o.out[0] << 8) | o.out[1];
    }
  // mkstemp overwrites the X characters with a unique suffix, so this has to be a writable array.
  // The descriptor is closed at once because the stream below reopens the file by name.
  char path[] = "/tmp/ks-nls-perl-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, which flushes it, before perl reads the file.
    std::ofstream f(path);
    for (const auto& [code, u] : mine) f << code << "\n";
  }
  // Perl reads one decimal code per line, packs it as two bytes high byte first, and prints the
  // code with its code point, or 0 when the result is not a single character.
  std::string cmd = std::string("perl -MEncode -ne 'chomp; my $s = decode(\"") + perl +
                    "\", pack(\"n\", $_), Encode::FB_DEFAULT); print \"$_ \", (length($s) == 1 ? ord($s) : 0), \"\\n\"' " + path;
  std::FILE* p = popen(cmd.c_str(), "r");
  std::map<unsigned, std::pair<unsigned, unsigned>> differences;
  unsigned code = 0, theirs = 0;
  *agreed = 0;
  // If perl cannot run, nothing is parsed and agreed stays 0, which the caller's minimum count
  // turns into a failure.
  while (p && std::fscanf(p, "%u %u", &code, &theirs) == 2) {
    if (mine[code] == theirs)
      ++*agreed;
    else
      differences[code] = {mine[code], theirs};
  }
  if (p) pclose(p);
  std::remove(path);
  return differences;
}

class CCK : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
    NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
  }
  void TearDown() override {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

TEST_F(CCK, PerlAgrees) {
  // A known disagreement with perl; both ends of the range are inclusive.
  struct Exception {
    const char* why;
    unsigned lo, hi;  // code range
  };
  struct Set {
    const char* ours;
    const char* perl;
    std::vector<Exception> exceptions;
  };
  const Set sets[] = {
      {"GB2312", "euc-cn", {}},
      {"KS_C_5601-1987", "euc-kr", {{"KOREAN POSTAL MARK, added to the set in 2002", 0xA2E8, 0xA2E8}}},
      {"Big5", "big5-eten",
       {{"Hangzhou numerals: glibc reads ideographs, perl the numeral forms", 0xA2CC, 0xA2CE},
        {"0xC255: glibc U+5F5D, perl U+5F5E", 0xC255, 0xC255},
        {"ETEN extension rows: glibc maps them to the private-use area", 0xC6A1, 0xC8FE}}},
  };
  for (const Set& s : sets) {
    unsigned agreed = 0;
    auto diffs = CompareWithPerl(s.ours, s.perl, &agreed);
    // Guards against an empty comparison, which would produce no differences and otherwise pass
    // for a set without exceptions.
    EXPECT_GT(agreed, 7000u) << s.ours;
    std::vector<unsigned> hits(s.exceptions.size(), 0);
    for (const auto& [code, pair] : diffs) {
      bool explained = false;
      // A difference is credited to the first range holding it: Big5 0xA2CD lies in 0xA2CC-0xA2CE
      // and raises hits[0].
      for (std::size_t i = 0; i < s.exceptions.size() && !explained; ++i)
        if (code >= s.exceptions[i].lo && code <= s.exceptions[i].hi) {
          ++hits[i];
          explained = true;
        }
      if (!explained)
        ADD_FAILURE() << s.ours << std::hex << " code " << code << " ours " << pair.first << " perl " << pair.second;
    }
    // An exception that matches nothing fails too, so the list cannot outlive the differences it
    // excuses.
    for (std::size_t i = 0; i < s.exceptions.size(); ++i)
      EXPECT_GT(hits[i], 0u) << s.ours << ": exception no longer seen: " << s.exceptions[i].why;
  }
}

// Uses no fixture, since each pass does its own initialising, registering and terminating.
TEST(SetupSequence, TenThousandTimes) {
  ks::nls::SetFailureReporting(false);
  // One double-byte syllable, U+AC00, followed by an ASCII byte, so the round trip covers both
  // widths.
  const Bytes korean = {0xB0, 0xA1, 'a'};
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSSB_), 1);
    Outcome up = Ours("EUC-KR", "UTF-8", korean);
    ASSERT_EQ(up.status, 1);
    Outcome down = Ours("UTF-8", "EUC-KR", up.out);
    ASSERT_EQ(down.status, 1);
    ASSERT_EQ(down.out, korean);
    ASSERT_EQ(NLS_EncTerminate(), 1);
  }
  ks::nls::SetFailureReporting(true);
}

}  // namespace
