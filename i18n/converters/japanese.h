// ISO-2022-JP converters of the Japanese set (Shift_JIS and EUC-JP are
// table-driven).
#pragma once

#include "i18n/converters/encconv.h"

// Decodes ISO-2022-JP: ASCII (ESC ( B), JIS-Roman (ESC ( J), JIS X 0208
// (ESC $ @, ESC $ B), half-width katakana (ESC ( I) and JIS X 0212
// (ESC $ ( D).  The designation in force survives between calls.
class TISO2022JPToUnicodeEncodingConverter : public TEncodingConverter {
 public:
  TISO2022JPToUnicodeEncodingConverter();
  ~TISO2022JPToUnicodeEncodingConverter() override;
  std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,
                       const unsigned char* source, unsigned length, unsigned* consumed) override;

 private:
  // 1 ASCII, 2 JIS X 0208, 3 katakana, 4 JIS X 0212, 5 JIS-Roman (ESC ( J),
  // where 0x5C is YEN SIGN and 0x7E OVERLINE
  short fState = 1;
};

// Encodes UCS-2 as ISO-2022-JP through the Shift_JIS tables; half-width
// katakana go in ESC ( I, YEN SIGN and OVERLINE in JIS-Roman (ESC ( J).
// The text ends back in ASCII; between its pieces the designation in force
// is kept, so pieces give the bytes of the whole.
class TUnicodeToISO2022JPEncodingConverter : public TEncodingConverter {
 public:
  TUnicodeToISO2022JPEncodingConverter();
  ~TUnicodeToISO2022JPEncodingConverter() override;
  void Reset() override { fState = 1; }
  std::int32_t TargetBufferSize(const unsigned char* source, unsigned length,
                                unsigned* size) override;
  std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,
                       const unsigned char* source, unsigned length, unsigned* consumed) override;

 private:
  short fState = 1;
};

TEncodingConverter* NEWSJISTOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWEUCJPTOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWISO2022JPTOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOSJISENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOEUCJPENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOISO2022JPENCODINGCONVERTER();

// JIS row/cell to Shift_JIS and back.
void JISToSJIS(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2);
void SJISToJIS(unsigned char s1, unsigned char s2, unsigned char* j1, unsigned char* j2);
