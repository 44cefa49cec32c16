// Encoding detection on samples iconv produces, and the classifier's rules.
#include "i18n/converters/detect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "i18n/converters/difftest.h"

namespace {

using namespace ks::nls::test;

std::string Detect(const Bytes& b) {
  // Marker values: a call that claims success without filling the result shows up as "untouched",
  // and a failing call that leaves the count alone shows 99.
  _NLS_AUTO_DETECT_RESULT r[1] = {{"untouched", 9, 9, 9}};
  unsigned n = 99;
  std::int32_t s = NLS_DetectEncodingForBuffer(b.data(), static_cast<unsigned>(b.size()), r, 1, &n);
  if (s != NLS_SUCCESS) return "none:" + std::to_string(s) + ":" + std::to_string(n);
  return r[0].encoding;
}

TEST(Detect, SamplesFromIconv) {
  const std::string text = "日本語のテキストです。カタカナとひらがな、漢字を含みます。";
  Bytes utf8(text.begin(), text.end());
  EXPECT_EQ(Detect(*Iconv("UTF-8", "SJIS", utf8)), "Shift_JIS");
  EXPECT_EQ(Detect(*Iconv("UTF-8", "EUC-JP", utf8)), "Extended_UNIX_Code_Packed_Format_for_Japanese");
  EXPECT_EQ(Detect(*Iconv("UTF-8", "ISO-2022-JP", utf8)), "ISO-2022-JP");
  EXPECT_EQ(Detect(utf8), "UTF-8");
  const std::string ascii = "plain ASCII text, nothing else";
  // ASCII bytes read the same in all the candidate encodings, so there is nothing to choose by: an
  // error status, and the count set from 99 to 0.
  EXPECT_EQ(Detect(Bytes(ascii.begin(), ascii.end())), "none:-1016:0");
  // Mixed ASCII before the Japanese part.
  Bytes mixed = {'a', 'b', ' '};
  Bytes sjis = *Iconv("UTF-8", "SJIS", utf8);
  mixed.insert(mixed.end(), sjis.begin(), sjis.end());
  EXPECT_EQ(Detect(mixed), "Shift_JIS");
}

TEST(Detect, ClassifierRules) {
  // The escape sequence 1B 24 42 settles the answer, although the last byte, 0xA4, has its high
  // bit set and 7-bit JIS text has no such bytes.
  const unsigned char jis[] = {0x1B, '$', 'B', 0x30, 0x21, 0xA4};
  EXPECT_EQ(detect_JCSID(CSID_EUCJP, jis, sizeof jis), CSID_JIS);
  // 0x82 leads a two-byte character in Shift_JIS but cannot start one in EUC-JP, so the bytes must
  // win over the default passed in.
  const unsigned char sjis[] = {0x82, 0xA0};
  EXPECT_EQ(detect_JCSID(CSID_EUCJP, sjis, 2), CSID_SJIS);
  // In Shift_JIS these two bytes are also valid, as two half-width katakana. With EUC-JP as the
  // default, the ambiguous pair must come out as EUC-JP.
  const unsigned char euc[] = {0xA4, 0xA2};
  EXPECT_EQ(detect_JCSID(CSID_EUCJP, euc, 2), CSID_EUCJP);
  // 0x8F announces a three-byte EUC-JP character, so 8F B0 A1 is taken as one unit and 0x41 is
  // left as ASCII.
  const unsigned char euc3[] = {0x8F, 0xB0, 0xA1, 0x41};
  EXPECT_EQ(isEUCJP(euc3, 4).verdict, -1);  // accepted as one character, then undecided
  EXPECT_EQ(detect_JCSID(CSID_EUCJP, reinterpret_cast<const unsigned char*>("abc"), 3), CSID_UNDECIDED);
  const unsigned char bad[] = {0x80};
  EXPECT_EQ(detect_JCSID(CSID_EUCJP, bad, 1), CSID_NOT_JAPANESE);
}

TEST(Detect, Utf8Plausibility) {
  _NLS_AUTO_DETECT_RESULT r{};
  // Each C3 A9 pair counts once and the ASCII letters add nothing, hence a confidence of 2 from
  // six bytes.
  const unsigned char two[] = {'c', 0xC3, 0xA9, 't', 0xC3, 0xA9};
  AutoDetect_UTF8(two, sizeof two, &r);
  EXPECT_EQ(r.confidence, 2u);
  EXPECT_EQ(r.rejected, 0u);
  // 0xE9 leads a three-byte sequence, and the space after it is no continuation byte, so this is a
  // contradiction and not just a short buffer.
  const unsigned char latin1[] = {0xE9, 0x20};
  AutoDetect_UTF8(latin1, 2, &r);
  EXPECT_EQ(r.rejected, 1u);
  // The same lead byte at the very end contradicts nothing, so it counts neither for nor against
  // UTF-8.
  const unsigned char cut[] = {'a', 0xE9};
  AutoDetect_UTF8(cut, 2, &r);
  EXPECT_EQ(r.rejected, 0u);
  EXPECT_EQ(r.confidence, 0u);
}

TEST(Detect, CapacityAndArguments) {
  const unsigned char text[] = {0xC3, 0xA9};
  unsigned n = 5;
  // Capacity 0: nothing is written to the results.
  _NLS_AUTO_DETECT_RESULT guard = {"guard", 1, 2, 3};
  EXPECT_EQ(NLS_DetectEncodingForBuffer(text, 2, &guard, 0, &n), NLS_PARAM_ERROR);
  EXPECT_STREQ(guard.encoding, "guard");
  // The count is cleared even though the call fails, so a caller that ignores the status reads no
  // results.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(NLS_DetectEncodingForBuffer(nullptr, 2, &guard, 1, &n), NLS_PARAM_ERROR);
  EXPECT_EQ(NLS_DetectEncodingForUCS2(nullptr, 0, &guard, 0, &n), NLS_PARAM_ERROR);
}

TEST(Detect, DetectorClasses) {
  _NLS_AUTO_DETECT_RESULT r{};
  char name[64];
  TEncodingDetector* euc = NEWEUCJPDETECTOR();
  EXPECT_EQ(euc->DetectBufferEncoding("x", 0, &r), NLS_PARAM_ERROR);
  EXPECT_EQ(euc->DetectBufferEncoding("x", 1, &r), 1);
  EXPECT_STREQ(r.encoding, "EUC_JP");
  EXPECT_STREQ(euc->DetectorEncoding(name), "Extended_UNIX_Code_Packed_Format_for_Japanese");
  euc->ReleaseEncodingDetector();
  TEncodingDetector* jis = NEWJISDETECTOR();
  EXPECT_EQ(jis->DetectBufferEncoding("\x1b$B", 3, &r), 1);
  EXPECT_EQ(r.confidence, 1u);
  jis->ReleaseEncodingDetector();
  TEncodingDetector* utf8 = NEWUTF8ENCODINGDETECTOR();
  // The UTF-8 detector fills in the counts but leaves the name as it was, which the "keep" marker
  // shows. A caller has to set the name itself.
  r = {"keep", 0, 0, 0};
  EXPECT_EQ(utf8->DetectBufferEncoding("\xc3\xa9\xc3", 3, &r), 1);
  EXPECT_STREQ(r.encoding, "keep");
  EXPECT_EQ(r.confidence, 1u);
  EXPECT_EQ(r.rejected, 1u);  // the buffer ends inside a sequence
  utf8->ReleaseEncodingDetector();
}

}  // namespace
