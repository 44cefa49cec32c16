// Encoding detection: a UTF-8 plausibility count, a classifier for the
// Japanese encodings, and detector classes a registry row can name.
#pragma once

#include <cstdint>

#include "i18n/converters/nlsenc.h"

// Character-set ids of the classifier.
enum : unsigned short {
  CSID_NOT_JAPANESE = 0,
  // Plain ASCII such as "abc" gets this answer even when the caller's default is EUC-JP, so
  // callers must handle it apart from the named encodings.
  CSID_UNDECIDED = 1,
  CSID_SJIS = 260,
  CSID_EUCJP = 261,
  // EncodingConverter::intermidiateCSIDForUnicodeConversion tests for this number as a literal and
  // answers 260, the CSID_SJIS value, so the ids cannot be renumbered here alone.
  CSID_JIS = 515,
};

struct DetectVerdict {
  int verdict;     // 1 certainly this encoding, 0 certainly not, -1 undecided
  unsigned left;   // bytes left at the point of decision
};

unsigned short detect_JCSID(unsigned short defaultId, const unsigned char* buffer, int length);
DetectVerdict isSJIS(const unsigned char* buffer, unsigned length);
DetectVerdict isEUCJP(const unsigned char* buffer, unsigned length);
void AutoDetect_UTF8(const unsigned char* buffer, unsigned length, _NLS_AUTO_DETECT_RESULT* result);
void AutoDetect_JIS(const unsigned char* buffer, int length, _NLS_AUTO_DETECT_RESULT* result);

class TEncodingDetector {
 public:
  virtual void ReleaseEncodingDetector();
  // Takes no size, so the caller must leave room for the longest name:
  // Extended_UNIX_Code_Packed_Format_for_Japanese needs 46 bytes with its terminator.
  virtual char* DetectorEncoding(char* buffer) = 0;
  // Success means the buffer was examined, not that it matched: the EUC detector returns 1 for the
  // single byte "x". The evidence is in the counts of the result.
  virtual std::int32_t DetectBufferEncoding(const char* buffer, unsigned length,
                                            _NLS_AUTO_DETECT_RESULT* result) = 0;
  virtual ~TEncodingDetector() = default;
};

class TUTF8Detector : public TEncodingDetector {
 public:
  char* DetectorEncoding(char* buffer) override;
  std::int32_t DetectBufferEncoding(const char* buffer, unsigned length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

// Goes by two names: DetectBufferEncoding reports "EUC_JP" in the result, while DetectorEncoding
// gives the long registered name. Comparing one with the other fails.
class TEUCDetector : public TEncodingDetector {
 public:
  char* DetectorEncoding(char* buffer) override;
  std::int32_t DetectBufferEncoding(const char* buffer, unsigned length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

class TSJISDetector : public TEncodingDetector {
 public:
  char* DetectorEncoding(char* buffer) override;
  std::int32_t DetectBufferEncoding(const char* buffer, unsigned length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

class TJISDetector : public TEncodingDetector {
 public:
  char* DetectorEncoding(char* buffer) override;
  std::int32_t DetectBufferEncoding(const char* buffer, unsigned length,
                                    _NLS_AUTO_DETECT_RESULT* result) override;
};

typedef TEncodingDetector* (*NLS_DetectorFactory)();

TEncodingDetector* NEWUTF8ENCODINGDETECTOR();
TEncodingDetector* NEWSHIFTJISDETECTOR();
TEncodingDetector* NEWEUCJPDETECTOR();
TEncodingDetector* NEWJISDETECTOR();
