// Guessing the encoding of a byte buffer: UTF-8 or one of the Japanese
// encodings Shift_JIS, EUC-JP and ISO-2022-JP.
#include "i18n/converters/detect.h"

#include <cstring>
#include <new>

namespace {

constexpr unsigned char kESC = 0x1B;
constexpr const char kEUCJPName[] = "Extended_UNIX_Code_Packed_Format_for_Japanese";

// Length of the ISO-2022-JP designation at p (0: none).
unsigned Designation(const unsigned char* p, unsigned left) {
  // The length test comes first so that p[1] and p[2] are read only when present; the four-byte
  // form below checks again before p[3].
  if (left < 3 || p[0] != kESC) return 0;
  if (p[1] == '$' && (p[2] == 'B' || p[2] == '@')) return 3;
  if (p[1] == '(' && (p[2] == 'J' || p[2] == 'I')) return 3;
  // ESC ( B, the return to ASCII, matches none of these forms and gives 0.
  if (left >= 4 && p[1] == '$' && p[2] == '(' && p[3] == 'D') return 4;
  return 0;
}

// Both checkers run over the same tail and answer 1 for proven, 0 for ruled out and -1 for still
// possible. Proof wins, with EUC-JP asked first; next, one encoding ruled out leaves the other.
// For 0xB1 0x41, EUC-JP fails on the trail byte while Shift_JIS reads a kana and an A, so the
// answer is Shift_JIS.
unsigned short Decide(unsigned short defaultId, const unsigned char* p, unsigned left) {
  int e = isEUCJP(p, left).verdict;
  int s = isSJIS(p, left).verdict;
  if (e == 1) return CSID_EUCJP;
  if (s == 1) return CSID_SJIS;
  if (e == 0 && s == -1) return CSID_SJIS;
  if (e == -1 && s == 0) return CSID_EUCJP;
  // An empty tail gives -1 from both checkers. Without this test the default would be returned
  // with no evidence behind it.
  if (left == 0) return CSID_UNDECIDED;
  // Here the verdicts are equal, both 0 or both -1, so testing one is enough. The default breaks
  // the tie only when both encodings are still possible, as with 0xB1 0xB2; if both were ruled out
  // the result is undecided.
  if (defaultId == CSID_SJIS) return s == -1 ? CSID_SJIS : CSID_UNDECIDED;
  if (defaultId == CSID_EUCJP) return e == -1 ? CSID_EUCJP : CSID_UNDECIDED;
  return e == -1 && s == -1 ? CSID_EUCJP : CSID_UNDECIDED;
}

bool IsGR(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

}  // namespace

unsigned short detect_JCSID(unsigned short defaultId, const unsigned char* buffer, int length) {
  if (!buffer || length <= 0) return CSID_UNDECIDED;
  unsigned len = static_cast<unsigned>(length);
  unsigned i = 0;
  // Escape sequences are looked for only in the leading run of 7-bit bytes and 0xA0. The scan
  // leaves i at the first other byte, where the loop below takes over; text that is 7-bit
  // throughout ends up undecided.
  if (!(buffer[0] > 0x7F && buffer[0] != 0xA0)) {
    for (; i < len && (buffer[i] < 0x80 || buffer[i] == 0xA0); ++i)
      if (buffer[i] == kESC && Designation(buffer + i, len - i)) return CSID_JIS;
  }
  while (i < len) {
    unsigned char b = buffer[i];
    if (b == 0x80 || b == 0xFF) return CSID_NOT_JAPANESE;
    if (b >= 0x81 && b <= 0x8D) return CSID_SJIS;
    if (b >= 0xF0) return CSID_EUCJP;
    // These bytes can occur in either encoding, so the rest of the buffer, starting at this byte,
    // goes to both checkers.
    if ((b >= 0x8E && b <= 0x9F) || (b >= 0xA1 && b <= 0xDF)) return Decide(defaultId, buffer + i, len - i);
    // 0xE0-0xEF is a lead byte in both encodings, so the trail byte has to decide. 0x41-0xA0 means
    // Shift_JIS and above 0xFC means EUC-JP. 0xA1-0xFC fits both, so the pair and any 7-bit bytes
    // after it are skipped: in E0 A1 61 82 the answer comes from 0x82, Shift_JIS.
    if (b >= 0xE0 && b <= 0xEF) {
      if (len - i < 2) return Decide(defaultId, buffer + len, 0);
      unsigned char b2 = buffer[i + 1];
      if (b2 < 0x41) return CSID_NOT_JAPANESE;
      if (b2 < 0xA1) return CSID_SJIS;
      if (b2 > 0xFC) return CSID_EUCJP;
      i += 2;
      while (i < len && buffer[i] < 0x80) ++i;
      continue;
    }
    ++i;  // 0xA0 and 7-bit bytes
  }
  return Decide(defaultId, buffer + len, 0);
}

// The second value returned is the number of bytes left from the one that settled the matter, or 0
// when the whole buffer was read. A verdict of 1 comes at the first convincing pair, and later
// bytes are not examined.
DetectVerdict isSJIS(const unsigned char* buffer, unsigned length) {
  unsigned i = 0;
  while (i < length) {
    unsigned char b = buffer[i];
    // ASCII and the half-width katakana range stand alone as single bytes and prove nothing.
    if (b < 0x80 || (b >= 0xA0 && b <= 0xDF)) {
      ++i;
      continue;
    }
    if (b == 0x80 || b >= 0xF0) return {0, length - i};
    if (i + 1 >= length) return {-1, length - i};
    unsigned char b2 = buffer[i + 1];
    if (b2 < 0x40 || b2 >= 0xFD) return {0, length - i};
    // A lead of 0x81-0x9F proves Shift_JIS, except 0x8E or 0x8F before a byte of 0xA1 or more,
    // which could also be an EUC single shift. So 8E 41 is proof and 8E B1 is not. Leads 0xE0-0xEF
    // are stepped over as undecided.
    if (b <= 0x9F && ((b != 0x8E && b != 0x8F) || b2 < 0xA1)) return {1, length - i};
    i += 2;
  }
  return {-1, 0};
}

// Returns the same pair of values as isSJIS. A sequence cut off by the end of the buffer counts as
// undecided, not as an error.
DetectVerdict isEUCJP(const unsigned char* buffer, unsigned length) {
  unsigned i = 0;
  while (i < length) {
    unsigned char b = buffer[i];
    unsigned left = length - i;
    if (b < 0x80 || b == 0xA0) {
      ++i;
      continue;
    }
    // 0x8E introduces one half-width katakana byte, 0xA1-0xDF.
    if (b == 0x8E) {
      if (left < 2) return {-1, left};
      if (buffer[i + 1] < 0xA1 || buffer[i + 1] > 0xDF) return {0, left};
      i += 2;
      continue;
    }
    // 0x8F introduces a three-byte character whose last two bytes must both be in 0xA1-0xFE.
    if (b == 0x8F) {
      if (left < 3) return {-1, left};
      if (!IsGR(buffer[i + 1]) || !IsGR(buffer[i + 2])) return {0, left};
      i += 3;
      continue;
    }
    // This is the only branch that can prove EUC-JP, because isSJIS rules out every lead from 0xF0
    // up. F0 A1 gives 1 and F0 41 gives 0.
    if (b >= 0xF0) {
      if (b == 0xFF) return {0, left};
      if (left < 2) return {-1, left};
      return {IsGR(buffer[i + 1]) ? 1 : 0, left};
    }
    if (left < 2) return {-1, left};
    if (!IsGR(buffer[i + 1])) return {0, left};
    i += 2;
  }
  return {-1, 0};
}

// Confidence counts completed multi-byte sequences, so plain ASCII ends with 0 and is not
// rejected. A sequence still open at the end is neither counted nor rejected.
void AutoDetect_UTF8(const unsigned char* buffer, unsigned length, _NLS_AUTO_DETECT_RESULT* result) {
  result->encoding = "UTF-8";
  result->confidence = 0;
  result->rejected = 0;
  unsigned pending = 0;
  for (unsigned i = 0; i < length; ++i) {
    unsigned char b = buffer[i];
    if (pending == 0) {
      if (b < 0x80) continue;
      if ((b & 0xE0) == 0xC0) pending = 1;
      else if ((b & 0xF0) == 0xE0) pending = 2;
      else if ((b & 0xF8) == 0xF0) pending = 3;
      else {
        result->rejected = 1;
        return;
      }
      continue;
    }
    if ((b & 0xC0) != 0x80) {
      result->rejected = 1;
      return;
    }
    // For E3 81 82 the lead sets pending to 2, the next two bytes bring it to 0, and confidence
    // rises by one.
    if (--pending == 0) ++result->confidence;
  }
}

// Confidence is the number of designations found. One byte above 0x7F rejects the buffer, and a
// negative length is treated as empty.
void AutoDetect_JIS(const unsigned char* buffer, int length, _NLS_AUTO_DETECT_RESULT* result) {
  result->encoding = "ISO-2022-JP";
  result->confidence = 0;
  result->rejected = 0;
  unsigned len = length > 0 ? static_cast<unsigned>(length) : 0;
  for (unsigned i = 0; i < len; ++i) {
    if (buffer[i] > 0x7F) {
      result->rejected = 1;
      return;
    }
    if (buffer[i] == kESC && Designation(buffer + i, len - i)) ++result->confidence;
  }
}

std::int32_t NLS_DetectEncodingForBuffer(const unsigned char* buffer, unsigned length,
                                         _NLS_AUTO_DETECT_RESULT* results, unsigned capacity,
                                         unsigned* count) {
  if (count) *count = 0;
  if (!buffer || !results || !count || capacity == 0) return NLS_PARAM_ERROR;
  unsigned short id = detect_JCSID(CSID_EUCJP, buffer, static_cast<int>(length));
  _NLS_AUTO_DETECT_RESULT utf8{};
  AutoDetect_UTF8(buffer, length, &utf8);
  // UTF-8 must be considered before the Japanese guess: for E3 81 82, detect_JCSID sees trail byte
  // 0x81 after 0xE3 and answers Shift_JIS. At least one multi-byte sequence is required, so 7-bit
  // ISO-2022-JP text still gets through to the id.
  if (!utf8.rejected && utf8.confidence > 0) {
    results[0].encoding = "UTF-8";
    results[0].confidence = utf8.confidence;
    results[0].rejected = 0;
    *count = 1;
    return NLS_SUCCESS;
  }
  const char* name = nullptr;
  if (id == CSID_SJIS) name = "Shift_JIS";
  else if (id == CSID_EUCJP) name = kEUCJPName;
  else if (id == CSID_JIS) name = "ISO-2022-JP";
  // Both undecided and not-Japanese end here, plain ASCII included, with count left at 0.
  if (!name) return NLS_NO_ENCODING_DETECTED;
  results[0].encoding = name;
  results[0].confidence = 1;
  results[0].rejected = 0;
  *count = 1;
  return NLS_SUCCESS;
}

std::int32_t NLS_DetectEncodingForUCS2(const unsigned short*, unsigned,
                                       _NLS_AUTO_DETECT_RESULT* results, unsigned capacity,
                                       unsigned* count) {
  if (count) *count = 0;
  if (!results || !count || capacity == 0) return NLS_PARAM_ERROR;
  results[0].encoding = "ISO_8859-1:1987";
  results[0].confidence = 1;
  results[0].rejected = 0;
  *count = 1;
  return NLS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Detector classes

void TEncodingDetector::ReleaseEncodingDetector() { delete this; }

// The caller's buffer must hold the name and its terminating null. The EUC-JP name is the longest
// of the four and needs 46 bytes.
char* TUTF8Detector::DetectorEncoding(char* buffer) { return std::strcpy(buffer, "UTF_8"); }

std::int32_t TUTF8Detector::DetectBufferEncoding(const char* buffer, unsigned length,
                                                  _NLS_AUTO_DETECT_RESULT* result) {
  if (!result || (!buffer && length)) return NLS_PARAM_ERROR;
  // Empty input succeeds and leaves the result untouched, whereas the three Japanese detectors
  // report a parameter error for it.
  if (length == 0) return NLS_SUCCESS;
  _NLS_AUTO_DETECT_RESULT r{};
  const auto* p = reinterpret_cast<const unsigned char*>(buffer);
  AutoDetect_UTF8(p, length, &r);
  if (!r.rejected) {
    // A sequence cut off by the end of the buffer rejects it here.
    unsigned i = length, back = 0;
    // Step back over the trailing continuation bytes to reach the last lead byte, counting them in
    // back.
    while (i > 0 && back < 4 && (p[i - 1] & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = p[i - 1];
      unsigned need = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
      // For a buffer ending in E3 81, back is 1 but the lead needs 2, so it is rejected. With 82
      // added, back is 2 and it passes.
      if (lead >= 0x80 && need > back) r.rejected = 1;
    }
  }
  // Only these two fields are copied; the caller's encoding field is not set.
  result->confidence = r.confidence;
  result->rejected = r.rejected;
  return NLS_SUCCESS;
}

char* TEUCDetector::DetectorEncoding(char* buffer) { return std::strcpy(buffer, kEUCJPName); }

std::int32_t TEUCDetector::DetectBufferEncoding(const char* buffer, unsigned length,
                                                 _NLS_AUTO_DETECT_RESULT* result) {
  if (!buffer || !result || length == 0) return NLS_PARAM_ERROR;
  *result = {"EUC_JP", 0, 0, 0};
  return NLS_SUCCESS;
}

char* TSJISDetector::DetectorEncoding(char* buffer) { return std::strcpy(buffer, "Shift_JIS"); }

std::int32_t TSJISDetector::DetectBufferEncoding(const char* buffer, unsigned length,
                                                  _NLS_AUTO_DETECT_RESULT* result) {
  if (!buffer || !result || length == 0) return NLS_PARAM_ERROR;
  *result = {"SHIFT_JIS", 0, 0, 0};
  return NLS_SUCCESS;
}

char* TJISDetector::DetectorEncoding(char* buffer) { return std::strcpy(buffer, "JIS_C6226-1983"); }

std::int32_t TJISDetector::DetectBufferEncoding(const char* buffer, unsigned length,
                                                 _NLS_AUTO_DETECT_RESULT* result) {
  if (!buffer || !result || length == 0) return NLS_PARAM_ERROR;
  *result = {"ISO_2022_JP", 0, 0, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(buffer);
  // The first designation settles it. Unlike AutoDetect_JIS, later ones are not counted and 8-bit
  // bytes do not reject.
  for (unsigned i = 0; i < length; ++i)
    if (p[i] == kESC && Designation(p + i, length - i)) {
      result->confidence = 1;
      break;
    }
  return NLS_SUCCESS;
}

// These factories return null when memory runs out. The caller owns the object and gives it up
// through ReleaseEncodingDetector, which deletes it, so it must not be used afterwards.
TEncodingDetector* NEWUTF8ENCODINGDETECTOR() { return new (std::nothrow) TUTF8Detector(); }
TEncodingDetector* NEWSHIFTJISDETECTOR() { return new (std::nothrow) TSJISDetector(); }
TEncodingDetector* NEWEUCJPDETECTOR() { return new (std::nothrow) TEUCDetector(); }
TEncodingDetector* NEWJISDETECTOR() { return new (std::nothrow) TJISDetector(); }
