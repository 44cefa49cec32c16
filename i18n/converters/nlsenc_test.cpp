// The flat interface: argument checks, status codes, names and the calling
// order programs use.
#include "i18n/converters/nlsenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Exercises the flat calls against literal status numbers, so a changed value in the enum shows up
// as a failure. The fixture starts the framework before each test and stops it afterwards, and
// some tests start and stop it again inside that pair. Convert runs a one-shot conversion and
// returns its status with the bytes written, while the stream tests hold one handle, whose kept
// state makes the order of their calls matter. B builds the byte vectors used for input and for
// comparison.
Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

struct Result {
  std::int32_t status;
  Bytes out;
};

// A capacity of 0 still gets a one-byte buffer, so the target pointer is valid and the capacity
// alone is on trial. The output is cut to the written count, which makes a plain vector comparison
// enough.
Result Convert(const char* from, const char* to, const Bytes& in, unsigned capacity = 4096) {
  Bytes out(capacity ? capacity : 1);
  unsigned written = 0;
  std::int32_t s = NLS_ConvertBuffer(from, to, in.data(), static_cast<unsigned>(in.size()),
                                     out.data(), capacity, &written);
  out.resize(written);
  return {s, out};
}

class NLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switched off so that the failures these tests provoke print nothing. The flag is
    // process-wide, so TearDown turns it on again.
    ks::nls::SetFailureReporting(false);
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
  }
  void TearDown() override {
    NLS_EncTerminate();
    ks::nls::SetFailureReporting(true);
  }
};

TEST_F(NLSTest, Utf8ToUcs4GoesThroughTheChain) {
  // C3 A9 carries the bits 00011 101001, which is E9. F0 9F 98 80 carries 000 011111 011000
  // 000000, which is 1F600. Seven bytes therefore become three characters of four bytes each, high
  // byte first.
  Result r = Convert("UTF-8", "ISO-10646-UCS-4", B({'A', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, B({0, 0, 0, 'A', 0, 0, 0, 0xE9, 0, 1, 0xF6, 0}));
  r = Convert("ISO-10646-UCS-4", "UTF-8", B({0, 0, 0, 'A', 0, 0, 0, 0xE9, 0, 1, 0xF6, 0}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, B({'A', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
}

TEST_F(NLSTest, ConvertBufferArgumentChecks) {
  unsigned char out[8];
  // The odd starting value shows that the 0 afterwards was written by the refused call.
  unsigned written = 99;
  const unsigned char in[] = "abc";
  EXPECT_EQ(NLS_ConvertBuffer("UTF-8", "UTF-8", in, 3, out, 0, &written), -1009);
  EXPECT_EQ(written, 0u);
  written = 99;
  EXPECT_EQ(NLS_ConvertBuffer(nullptr, "UTF-8", in, 3, out, 8, &written), -1009);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(NLS_ConvertBuffer("UTF-8", "UTF-8", nullptr, 3, out, 8, &written), -1009);
  EXPECT_EQ(NLS_ConvertBuffer("UTF-8", "UTF-8", in, 3, nullptr, 8, &written), -1009);
  EXPECT_EQ(NLS_ConvertBuffer("UTF-8", "UTF-8", in, 3, out, 8, nullptr), -1009);
  written = 99;
  // The arguments are all valid here, so the failure comes from the lookup of the pair.
  EXPECT_EQ(NLS_ConvertBuffer("no-such", "UTF-8", in, 3, out, 8, &written), -1014);
  EXPECT_EQ(written, 0u);
}

TEST_F(NLSTest, NullHandlesAreRefused) {
  unsigned n = 7;
  unsigned char buf[4];
  EXPECT_EQ(NLS_DeleteEncodingConverter(nullptr), -1009);
  EXPECT_EQ(NLS_ConvertStreamBuffer(nullptr, buf, 1, buf, 4, &n), -1009);
  EXPECT_EQ(NLS_GetConversionOverflowSize(nullptr, &n), -1009);
  EXPECT_EQ(NLS_ConverterGetOverflow(nullptr, buf, 4, &n), -1009);
  EXPECT_EQ(NLS_ResetEncodingConverter(nullptr), -1009);
  EXPECT_EQ(NLS_GetConversionRemSize(nullptr, &n), -1009);
  EXPECT_EQ(NLS_GetConversionRem(nullptr, buf, 4, &n), -1009);
  EXPECT_EQ(NLS_DeleteEncodingConverterEnumeration(nullptr), -1009);
  EXPECT_EQ(NLS_CountEncodingConverters(nullptr, &n), -1009);
  // Each call above that was given n tests its handle before it touches the count, so the starting
  // value survives.
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(NLS_RegisterStaticLibrary(nullptr), -1009);
}

TEST_F(NLSTest, NewConverterFailures) {
  // A non-null junk pointer, never followed, proves that the failed call sets it to null.
  EncodingConverter* c = reinterpret_cast<EncodingConverter*>(1);
  // The same unknown pair gives -1014 from NLS_ConvertBuffer; here the converter's own status
  // comes through.
  EXPECT_EQ(NLS_NewEncodingConverter("no-such", "UTF-8", &c), -1301);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(NLS_NewEncodingConverter(nullptr, "UTF-8", &c), -1009);
  // Both names are aliases, and the handle reports the registered spellings.
  ASSERT_EQ(NLS_NewEncodingConverter("latin1", "utf_8", &c), 1);
  EXPECT_STREQ(c->fromName(), "ISO_8859-1:1987");
  EXPECT_STREQ(c->toName(), "UTF-8");
  EXPECT_EQ(NLS_DeleteEncodingConverter(c), 1);
}

TEST_F(NLSTest, StreamingKeepsTheUnconsumedTail) {
  EncodingConverter* c = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("UTF-8", "ISO-10646-UCS-2", &c), 1);
  // Ten bytes ending inside a four-byte sequence: three are kept.
  Bytes in = B({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xF0, 0x9F, 0x98});
  unsigned char out[64];
  unsigned written = 0, size = 0;
  // The seven letters become 14 bytes; F0 announces four bytes and only three are present.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, in.data(), 10, out, sizeof out, &written), -1304);
  EXPECT_EQ(written, 14u);
  EXPECT_EQ(NLS_GetConversionOverflowSize(c, &size), 1);
  EXPECT_EQ(size, 21u);
  // Inside the text the cut character cannot be written yet; fetching the
  // overflow keeps it for the next piece.
  EXPECT_EQ(NLS_ConverterGetOverflow(c, out, sizeof out, &written), -1304);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(NLS_GetConversionOverflowSize(c, &size), 1);
  EXPECT_EQ(size, 21u);
  EXPECT_EQ(NLS_GetConversionRemSize(c, &size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(NLS_GetConversionRem(c, out, 4, &written), 1);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(NLS_ResetEncodingConverter(c), 1);
  EXPECT_EQ(NLS_GetConversionOverflowSize(c, &size), 1);
  // The reset dropped the three kept bytes, so nothing is left to ask room for.
  EXPECT_EQ(size, 0u);
  NLS_DeleteEncodingConverter(c);
}

// A stream fed piece by piece: a character cut by the end of one piece is
// read whole with the next, as is text that did not fit and was not fetched.
TEST_F(NLSTest, StreamPiecesLoseNothing) {
  EncodingConverter* c = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("UTF-8", "ISO-10646-UCS-2", &c), 1);
  // The first cut splits E6 97 A5 (U+65E5) after two bytes, the second splits E6 9C AC (U+672C)
  // after one. Each piece must be joined to the kept bytes before it can be read.
  const Bytes pieces[] = {B({'a', 0xE6, 0x97}), B({0xA5, 0xE6}), B({0x9C, 0xAC, 'z'})};
  std::string all;
  std::int32_t s = 0;
  for (const Bytes& p : pieces) {
    unsigned char out[64];
    unsigned written = 0;
    s = NLS_ConvertStreamBuffer(c, p.data(), static_cast<unsigned>(p.size()), out, sizeof out, &written);
    all.append(reinterpret_cast<char*>(out), written);
  }
  EXPECT_EQ(s, 1);
  // The explicit length is needed because the text starts with a zero byte, where a plain literal
  // would end.
  EXPECT_EQ(all, std::string("\0a\x65\xE5\x67\x2C\0z", 8));
  // Text that did not fit comes first in the next piece's output.
  unsigned char small[3];
  unsigned written = 0;
  // Three bytes have room for one two-byte character: x is written, y is kept, and the third byte
  // stays unused.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, B({'x', 'y'}).data(), 2, small, sizeof small, &written), 2);
  EXPECT_EQ(written, 2u);
  unsigned char out[16];
  // The kept y comes out ahead of the new w, without a call to fetch the overflow in between.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, B({'w'}).data(), 1, out, sizeof out, &written), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), std::string("\0y\0w", 4));
  NLS_DeleteEncodingConverter(c);
}

// The stream call's arguments: an empty piece (source may be null) ends the
// text; no room, or a null source with a length, is refused.
TEST_F(NLSTest, StreamCallArguments) {
  EncodingConverter* c = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("UTF-8", "UNICODE-1-1-UTF-7", &c), 1);
  unsigned char out[16];
  unsigned written = 99;
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, nullptr, 3, out, sizeof out, &written), -1009);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, B({'a'}).data(), 1, nullptr, 4, &written), -1009);
  // The refused calls take no input: the 'a' offered here does not appear in the output below.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, B({'a'}).data(), 1, out, 0, &written), -1009);
  // U+00E9 opens a base-64 run whose last bits only the end of the text
  // writes.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, B({0xC3, 0xA9}).data(), 2, out, sizeof out, &written), 1);
  std::string all(reinterpret_cast<char*>(out), written);
  // U+00E9 is the 16 bits 000000 001110 1001. The first two groups of six are A and O; the last
  // four bits wait for more text.
  EXPECT_EQ(all, "+AO");
  // The end fills the waiting 1001 up to 100100, which is 36, the letter k. No closing '-' is
  // written.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, nullptr, 0, out, sizeof out, &written), 1);
  all.append(reinterpret_cast<char*>(out), written);
  EXPECT_EQ(all, "+AOk");
  NLS_DeleteEncodingConverter(c);
}

TEST_F(NLSTest, OverflowIsConvertedByGetOverflow) {
  EncodingConverter* c = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverter("ISO-10646-UCS-2", "ISO_8859-1:1987", &c), 1);
  Bytes in = B({0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e'});
  unsigned char out[16];
  unsigned written = 0;
  // With room for four bytes the call stops after three, so a caller must go by the written count
  // and not assume a full buffer.
  EXPECT_EQ(NLS_ConvertStreamBuffer(c, in.data(), 10, out, 4, &written), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "abc");
  // The two characters not yet converted were kept as four source bytes; this call converts them
  // without taking new input.
  EXPECT_EQ(NLS_ConverterGetOverflow(c, out, sizeof out, &written), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written), "de");
  EXPECT_EQ(NLS_ConverterGetOverflow(c, nullptr, 4, &written), -1009);
  NLS_DeleteEncodingConverter(c);
}

TEST_F(NLSTest, Enumeration) {
  EncondingConverterList* list = nullptr;
  ASSERT_EQ(NLS_NewEncodingConverterEnumeration("ISO-10646-UCS-4", "UTF-8", &list), 1);
  unsigned n = 0;
  EXPECT_EQ(NLS_CountEncodingConverters(list, &n), 1);
  EXPECT_EQ(n, 1u);
  char from[64], to[64];
  EXPECT_EQ(NLS_GetEncodingConverterListItem(list, 0, from, to), 1);
  EXPECT_STREQ(from, "ISO-10646-UCS-4");
  EXPECT_STREQ(to, "UTF-8");
  // The list has one row, so index 1 is past its end. Both buffers still held names from the call
  // before, which shows that a refused index empties them.
  EXPECT_EQ(NLS_GetEncodingConverterListItem(list, 1, from, to), -1009);
  EXPECT_STREQ(from, "");
  EXPECT_STREQ(to, "");
  NLS_DeleteEncodingConverterEnumeration(list);

  // "*" stands for any source encoding. The count below depends on which converters into this
  // encoding are registered, so adding or removing one changes it.
  ASSERT_EQ(NLS_NewEncodingConverterEnumeration("*", "ISO-10646-UCS-2", &list), 1);
  NLS_CountEncodingConverters(list, &n);
  EXPECT_EQ(n, 7u);
  NLS_DeleteEncodingConverterEnumeration(list);
}

TEST_F(NLSTest, Names) {
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("latin1"), "ISO_8859-1:1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("LATIN1"), "ISO_8859-1:1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(nullptr), "*");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("My-Charset"), "My-Charset");
  // The name was unknown until the line above, which recorded it in that spelling. A later lookup
  // in other letter case returns the recorded spelling, so these two lines must keep their order.
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("MY-CHARSET"), "My-Charset");
  EXPECT_STREQ(NLS_GetEncodingNameFromJava(nullptr), "*");
  EXPECT_STREQ(NLS_GetJavaEncodingName(nullptr), "*");
  EXPECT_TRUE(NLS_EncodingConverterExists("UTF-8", "ISO-10646-UCS-4"));
  EXPECT_FALSE(NLS_EncodingConverterExists("UTF-8", "no-such"));
  const unsigned char text[] = "hello";
  // Five characters take ten bytes in this encoding, so the answer leaves two to spare.
  EXPECT_EQ(NLS_GetResultBufferSize(text, 5, "UTF-8", "ISO-10646-UCS-2"), 12u);
  EXPECT_EQ(NLS_GetResultBufferSize(text, 5, "UTF-8", "no-such"), 0u);
}

TEST_F(NLSTest, DetectUCS2AlwaysLatin1) {
  // Zeroed first, so the name and the confidence of 1 must have been set by the call, even for a
  // null buffer of length 0.
  _NLS_AUTO_DETECT_RESULT r{};
  unsigned n = 0;
  EXPECT_EQ(NLS_DetectEncodingForUCS2(nullptr, 0, &r, 1, &n), 1);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(r.encoding, "ISO_8859-1:1987");
  EXPECT_EQ(r.confidence, 1u);
  EXPECT_EQ(r.rejected, 0u);
}

TEST_F(NLSTest, SetupLibraryCallSequence) {
  // What the setup library does for every text it converts, many times.
  for (int i = 0; i < 200; ++i) {
    // SetUp has already initialised the framework, so the first round starts it twice in a row,
    // and TearDown stops it once more after the last round. Both calls have to bear repetition.
    ASSERT_EQ(NLS_EncInitialize(nullptr, nullptr), 1);
    // The same three lists are registered anew in each round, which has to succeed every time.
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_), 1);
    ASSERT_EQ(NLS_RegisterStaticLibrary(_STATICLINK_KSSB_), 1);
    Result r = Convert("ISO_8859-1:1987", "UTF-8", B({0xE9}));
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(r.out, B({0xC3, 0xA9}));
    r = Convert("UTF-8", "ISO_8859-1:1987", B({0xC3, 0xA9}));
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(r.out, B({0xE9}));
    ASSERT_EQ(NLS_EncTerminate(), 1);
  }
}

TEST_F(NLSTest, LockHookWrapsRegistryChanges) {
  struct Counter {
    int locks = 0, unlocks = 0;
  } counter;
  // Lambdas without captures convert to the plain function pointers the hook needs, so the counter
  // travels through the mutex pointer instead.
  MutexImplementation impl{&counter, [](void* m) { ++static_cast<Counter*>(m)->locks; },
                           [](void* m) { ++static_cast<Counter*>(m)->unlocks; }};
  // The framework already runs without a hook from SetUp; this second start installs one.
  NLS_EncInitialize(&impl, nullptr);
  int before = counter.locks;
  EXPECT_GT(before, 0);  // construction and file reading
  // The name has to be new: recording it is the registry change that takes exactly one lock.
  NLS_GetNormalizedEncodingName("a-brand-new-name");
  EXPECT_EQ(counter.locks, before + 1);
  EXPECT_EQ(counter.locks, counter.unlocks);
  // Releases the hook while counter still exists. TearDown runs after this function's locals are
  // gone, so a hook left installed would then point at a dead object.
  NLS_EncTerminate();
  NLS_GetNormalizedEncodingName("another-new-name");  // hook released
  EXPECT_EQ(counter.locks, before + 1);
}

}  // namespace
