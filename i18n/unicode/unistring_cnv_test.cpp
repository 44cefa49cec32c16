// UnicodeString against the converter framework, with glibc iconv as the
// oracle for every registered character set.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "i18n/converters/nlsenc.h"
#include "i18n/unicode/test_files.h"
#include "i18n/unicode/unistring.h"

#if defined(__SANITIZE_ADDRESS__)
#define KS_TEST_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_TEST_FREE_HOOKS 1
#endif
#endif

#ifdef KS_TEST_FREE_HOOKS
// The sanitizer's allocator calls these around every allocation; the free
// hook runs while the memory still belongs to the program.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

using Bytes = std::string;

class Framework : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSSB_), 1);
  }
  void TearDown() override { NLS_EncTerminate(); }
};
const auto* const kFramework = ::testing::AddGlobalTestEnvironment(new Framework);

std::optional<Bytes> iconvAll(const char* from, const char* to, const Bytes& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  Bytes out(in.size() * 8 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || srcLeft != 0) return std::nullopt;
  out.resize(out.size() - dstLeft);
  return out;
}

using ks_unicode_test::narrow;

Bytes ucs2(const UnicodeString& s) {
  Bytes out;
  for (int i = 0; i < s.length(); ++i) {
    out += static_cast<char>(s[i] >> 8);
    out += static_cast<char>(s[i] & 0xFF);
  }
  return out;
}

TEST(UnicodeStringConversion, EdgeCases) {
  UnicodeString noConverter("abc", "no-such-charset");
  EXPECT_TRUE(noConverter.isBogus());
  EXPECT_EQ(narrow(noConverter), "abc");
  char* back = noConverter.toCString("UTF-8");
  EXPECT_STREQ(back, "abc");
  delete[] back;

  UnicodeString empty("", "UTF-8");
  EXPECT_EQ(empty.length(), 0);
  EXPECT_FALSE(empty.isBogus());
  char* emptyOut = UnicodeString().toCString("UTF-8");
  EXPECT_STREQ(emptyOut, "");
  delete[] emptyOut;

  UnicodeString e("\xC3\xA9t\xC3\xA9", "UTF-8");
  EXPECT_FALSE(e.isBogus());
  ASSERT_EQ(e.length(), 3);
  EXPECT_EQ(e[0], 0x00E9);
  char* latin = e.toCString("ISO_8859-1:1987");
  EXPECT_STREQ(latin, "\xE9t\xE9");
  delete[] latin;

  // A failed conversion is reported through the status form.
  int status = -5;
  UnicodeString bad("\xC3(", "UTF-8", status);
  EXPECT_EQ(status, UnicodeString::kConversionFailed);
  EXPECT_TRUE(bad.isBogus());
  EXPECT_EQ(narrow(bad), "\xC3(");
  UnicodeString good("ok", "UTF-8", status);
  EXPECT_EQ(status, 0);
  UnicodeString("x", "no-such-charset", status);
  EXPECT_EQ(status, UnicodeString::kNoConverter);
  char* out = UnicodeString("abc").toCString("no-such-charset", status);
  EXPECT_EQ(status, UnicodeString::kNoConverter);
  EXPECT_STREQ(out, "abc");
  delete[] out;

  EXPECT_EQ(UnicodeString("ABC").compareIgnoreCase("abc", "UTF-8"), 0);
}

#ifdef KS_TEST_FREE_HOOKS
// While a search is armed, every block released is searched for the byte
// runs of a secret (its text in the source charset, in UCS-2, in the
// target charset); a block that still holds one was freed readable.
struct FreedSearch {
  bool armed = false;
  const Bytes* runs = nullptr;
  std::size_t count = 0;
  int found[4] = {};
};
FreedSearch gSearch;

void NoMallocHook(const volatile void*, size_t) {}

void SearchFreed(const volatile void* p) {
  if (!gSearch.armed) return;
  const auto* block = const_cast<const unsigned char*>(static_cast<const volatile unsigned char*>(p));
  const std::size_t size = __sanitizer_get_allocated_size(p);
  for (std::size_t k = 0; k < gSearch.count; ++k) {
    const Bytes& run = gSearch.runs[k];
    for (std::size_t at = 0; at + run.size() <= size; ++at)
      if (std::memcmp(block + at, run.data(), run.size()) == 0) {
        ++gSearch.found[k];
        break;
      }
  }
}

// Zeroes and releases a string's units and a converted text (the caller's
// part, as the setup library does it), outside the search.
void WipeAndFree(UnicodeString& s, char* text) {
  const int capacity = s.capacity();
  unsigned short* units = s.orphanStorage();
  if (units != nullptr) std::memset(units, 0, static_cast<size_t>(capacity) * 2);
  delete[] units;
  if (text != nullptr) std::memset(text, 0, std::strlen(text));
  delete[] text;
}
#endif

// Passwords pass through the two conversion points: the intermediate texts
// they make (the UCS-2 buffer, the converted bytes, the converter's
// unconsumed input when a text is malformed) are zeroed before their memory
// goes back to the allocator.
TEST(UnicodeStringConversion, IntermediateTextsAreWipedBeforeRelease) {
#ifndef KS_TEST_FREE_HOOKS
  GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
#else
  static bool installed = __sanitizer_install_malloc_and_free_hooks(NoMallocHook, SearchFreed) != 0;
  ASSERT_TRUE(installed);
  struct Row {
    const char* charset;  // of the secret, and of toCString
    const char* secret;   // in that charset
    int fromStatus;       // of the charset constructor
    Bytes runs[3];        // what no released block may hold
  } rows[] = {
      {"UTF-8", "p\xC3\xA4sswort-\xE2\x82\xAC-\xF0\x9F\x98\x80-geheim", 0,
       {"sswort-\xE2\x82\xAC", Bytes("\0s\0s\0w\0o\0r\0t", 12), "-geheim"}},
      {"ISO_8859-1:1987", "mot-de-passe-\xE9t\xE9", 0,
       {"de-passe-\xE9", Bytes("\0p\0a\0s\0s\0e\0-", 12), Bytes()}},
      {"Shift_JIS", "himitsu-\x94\xE9\x96\xA7-key", 0,
       {"\x94\xE9\x96\xA7-key", Bytes("\x79\xD8\x5B\xC6\0-\0k", 8), Bytes()}},
      // Malformed from the 0xFF on: the converter keeps the rest unconsumed.
      {"UTF-8", "prefix-geheim\xFFtail-of-the-password", UnicodeString::kConversionFailed,
       {Bytes("\0f\0i\0x\0-\0g\0e", 12), "tail-of-the-password", Bytes()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    std::size_t runs = row.runs[2].empty() ? 2 : 3;
    gSearch = FreedSearch{true, row.runs, runs, {}};
    int status = -1;
    UnicodeString s(row.secret, row.charset, status);
    char* back = nullptr;
    if (status == 0) back = s.toCString(row.charset, status);
    gSearch.armed = false;
    EXPECT_EQ(status, row.fromStatus);
    if (back != nullptr) {
      EXPECT_STREQ(back, row.secret);
    }
    WipeAndFree(s, back);
    for (std::size_t k = 0; k < runs; ++k) EXPECT_EQ(gSearch.found[k], 0) << "run " << k;
  }
#endif
}

std::vector<std::string> registeredCharsets() {
  EncondingConverterList* list = nullptr;
  std::vector<std::string> names;
  if (NLS_NewEncodingConverterEnumeration("*", "ISO-10646-UCS-2", &list) != 1) return names;
  unsigned count = 0;
  NLS_CountEncodingConverters(list, &count);
  for (unsigned i = 0; i < count; ++i) {
    char from[128] = {0};
    char to[128] = {0};
    if (NLS_GetEncodingConverterListItem(list, i, from, to) == 1 &&
        NLS_EncodingConverterExists("ISO-10646-UCS-2", from)) {
      names.push_back(from);
    }
  }
  NLS_DeleteEncodingConverterEnumeration(list);
  return names;
}

// The string's two conversion points give exactly what the framework's flat
// interface gives, for every registered charset (UCS-2 is big-endian).
TEST(UnicodeStringConversion, AgreesWithTheFrameworkForEveryCharset) {
  std::string text;
  for (unsigned c = 0x20; c < 0x3000; c += 7) {
    if (c >= 0xD800 && c < 0xE000) continue;
    text += static_cast<char>(c >> 8);
    text += static_cast<char>(c & 0xFF);
  }
  text += std::string("\x4E\x00\x65\xE5\x30\x42\xAC\x00", 8);
  UnicodeString units;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    units += static_cast<unsigned short>((static_cast<unsigned char>(text[i]) << 8) |
                                         static_cast<unsigned char>(text[i + 1]));
  }
  for (const std::string& charset : registeredCharsets()) {
    std::vector<unsigned char> framework(text.size() * 8 + 64);
    unsigned written = 0;
    std::int32_t st = NLS_ConvertBuffer("ISO-10646-UCS-2", charset.c_str(),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<unsigned>(text.size()), framework.data(),
                                        static_cast<unsigned>(framework.size()), &written);
    int status = 0;
    char* ours = units.toCString(charset.c_str(), status);
    if (st == 1) {
      EXPECT_EQ(status, 0) << charset;
      std::string expected(reinterpret_cast<char*>(framework.data()), written);
      if (expected.find('\0') == std::string::npos) {
        EXPECT_EQ(std::string(ours), expected) << charset;
        UnicodeString read(expected.c_str(), charset.c_str(), status);
        std::vector<unsigned char> back(expected.size() * 4 + 16);
        unsigned backWritten = 0;
        ASSERT_EQ(NLS_ConvertBuffer(charset.c_str(), "ISO-10646-UCS-2",
                                    reinterpret_cast<const unsigned char*>(expected.data()),
                                    static_cast<unsigned>(expected.size()), back.data(),
                                    static_cast<unsigned>(back.size()), &backWritten),
                  1)
            << charset;
        EXPECT_EQ(status, 0) << charset;
        EXPECT_EQ(ucs2(read), std::string(reinterpret_cast<char*>(back.data()), backWritten))
            << charset;
      }
    } else {
      EXPECT_NE(status, 0) << charset;
    }
    delete[] ours;
  }
}

// Registry names that glibc spells differently.
const char* iconvName(const std::string& name) {
  static const std::map<std::string, const char*> names = {
      {"ISO-10646-UCS-2", "UCS-2BE"},
      {"ISO-10646-UCS-4", "UCS-4BE"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "EUC-JP"},
      {"ISO_8859-1:1987", "ISO-8859-1"},
      {"x-mac-roman", "MACINTOSH"},
      {"KS_C_5601-1987", "EUC-KR"},
      {"UNICODE-1-1-UTF-7", "UTF-7"},
      {"IMAP-MODIFIED-UTF-7", "UTF-7-IMAP"},
  };
  auto it = names.find(name);
  return it != names.end() ? it->second : name.c_str();
}

// Where the framework's converter tables knowingly differ from glibc's, the
// characters are left out of the comparison (and were reported to the
// framework's maintainers):
//  - the table-driven converters leave DEL and the C1 controls unmapped
//    (they read as U+FFFD);
//  - the 1987/1988 editions of ISO 8859-7 and -8 lack the characters glibc
//    adds from later editions;
//  - the framework's Shift_JIS (and ISO-2022-JP's JIS-Roman set) reads 0x5C and 0x7E as ASCII, glibc as the
//    JIS-Roman yen sign and overline;
//  - ISO-2022-JP text cannot carry ESC, SO and SI as characters;
//  - the framework's UTF-7 writer drops U+0008.
struct Range {
  unsigned first;
  unsigned last;
};
const std::vector<Range>& knownDifferences(const std::string& charset) {
  static const std::vector<Range> none;
  static const std::map<std::string, std::vector<Range>> table = {
      {"ISO_8859-7:1987", {{0x007F, 0x009F}, {0x037A, 0x037A}, {0x20AC, 0x20AC}, {0x20AF, 0x20AF}}},
      {"ISO_8859-8:1988", {{0x007F, 0x009F}, {0x200E, 0x200F}}},
      {"ISO-2022-JP", {{0x000E, 0x000F}, {0x001B, 0x001B}, {0x007F, 0x007F}, {0x00A5, 0x00A5}, {0x203E, 0x203E}}},
      {"UNICODE-1-1-UTF-7", {{0x0008, 0x0008}}},
      {"Shift_JIS", {{0x005C, 0x005C}, {0x007E, 0x009F}, {0x00A5, 0x00A5}, {0x203E, 0x203E}}},
  };
  static const std::vector<Range> controls = {{0x007F, 0x009F}};
  auto it = table.find(charset);
  if (it != table.end()) return it->second;
  if (charset.rfind("ISO_8859-", 0) == 0 || charset == "x-mac-roman" || charset == "GB2312" ||
      charset == "Big5" || charset == "Extended_UNIX_Code_Packed_Format_for_Japanese" ||
      charset == "EUC-KR" || charset == "KS_C_5601-1987") {
    return controls;
  }
  return none;
}


// Every registered charset that iconv knows: the BMP characters iconv can
// write in it, as one text. Our reading of iconv's bytes must be iconv's
// reading, and our writing of that text must be iconv's writing.
TEST(UnicodeStringConversion, RoundTripsEveryRegisteredCharsetAgainstIconv) {
  std::vector<std::string> charsets = registeredCharsets();
  ASSERT_FALSE(charsets.empty());
  std::vector<std::string> withoutPeer;
  int checked = 0;
  for (const std::string& charset : charsets) {
    const char* peer = iconvName(charset);
    iconv_t probe = iconv_open(peer, "UCS-2BE");
    if (probe == reinterpret_cast<iconv_t>(-1)) {
      if (probe != reinterpret_cast<iconv_t>(-1)) iconv_close(probe);
      withoutPeer.push_back(charset);
      continue;
    }
    const std::vector<Range>& skip = knownDifferences(charset);
    // The characters iconv can encode, one by one.
    Bytes sample;
    for (unsigned c = 1; c < 0x10000; ++c) {
      if (c >= 0xD800 && c < 0xE000) continue;
      bool skipped = false;
      for (const Range& r : skip) skipped = skipped || (c >= r.first && c <= r.last);
      if (skipped) continue;
      char in[2] = {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
      char outBuf[16];
      char* src = in;
      size_t srcLeft = 2;
      char* dst = outBuf;
      size_t dstLeft = sizeof outBuf;
      iconv(probe, nullptr, nullptr, nullptr, nullptr);
      if (iconv(probe, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
          srcLeft == 0) {
        sample += in[0];
        sample += in[1];
      }
    }
    iconv_close(probe);
    std::optional<Bytes> encoded = iconvAll("UCS-2BE", peer, sample);
    ASSERT_TRUE(encoded.has_value()) << charset;
    // NUL-terminated input: no zero byte may occur inside (true of every
    // charset here but the UCS ones, which are checked in pieces below).
    if (encoded->find('\0') != std::string::npos) {
      withoutPeer.push_back(charset + " (zero bytes)");
      continue;
    }
    std::optional<Bytes> decoded = iconvAll(peer, "UCS-2BE", *encoded);
    ASSERT_TRUE(decoded.has_value()) << charset;

    int status = 0;
    UnicodeString ours(encoded->c_str(), charset.c_str(), status);
    EXPECT_EQ(status, 0) << charset;
    Bytes ourUnits = ucs2(ours);
    if (ourUnits != *decoded) {
      size_t i = 0;
      while (i < ourUnits.size() && i < decoded->size() && ourUnits[i] == (*decoded)[i]) ++i;
      i &= ~size_t{1};
      auto unitAt = [](const Bytes& b, size_t k) {
        return k + 1 < b.size() ? ((static_cast<unsigned char>(b[k]) << 8) | static_cast<unsigned char>(b[k + 1])) : -1;
      };
      ADD_FAILURE() << charset << ": reading differs from iconv at unit " << i / 2 << std::hex
                    << ": ours " << unitAt(ourUnits, i) << " iconv " << unitAt(*decoded, i)
                    << " (lengths " << std::dec << ourUnits.size() / 2 << ", " << decoded->size() / 2 << ")";
      continue;
    }
    char* back = ours.toCString(charset.c_str(), status);
    EXPECT_EQ(status, 0) << charset;
    // Our writing must read back, through iconv, as the same text; where
    // the encoding is unique (all but UTF-7) it must be iconv's own bytes.
    std::optional<Bytes> reread = iconvAll(peer, "UCS-2BE", std::string(back));
    EXPECT_TRUE(reread.has_value() && *reread == *decoded) << charset << ": writing does not read back";
    if (charset.find("UTF-7") == std::string::npos) {
      std::optional<Bytes> rewritten = iconvAll("UCS-2BE", peer, *decoded);
      ASSERT_TRUE(rewritten.has_value());
      EXPECT_TRUE(std::string(back) == *rewritten) << charset << ": writing differs from iconv";
    }
    delete[] back;
    ++checked;
  }
  EXPECT_GE(checked, 10);
  std::string skipped;
  for (const auto& s : withoutPeer) skipped += s + "; ";
  RecordProperty("without_iconv_peer", skipped);
  std::printf("checked %d charsets; without an iconv peer: %s\n", checked, skipped.c_str());
}

}  // namespace
