// Converters computed by code rather than tables: UCS-4, UTF-8, UTF-7, IMAP
// modified UTF-7, escaped Unicode (\uXXXX) and ISO 8859-1, each in both
// directions with UCS-2.  They are always compiled in.
#pragma once

#include "i18n/converters/encconv.h"

// Convert-style signature shared by the overrides below.
#define KS_NLS_CONVERT_DECL                                                            \
  std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,   \
                       const unsigned char* source, unsigned length, unsigned* consumed) \
      override

class TUCS4ToUnicodeConverter : public TEncodingConverter {
 public:
  TUCS4ToUnicodeConverter();
  KS_NLS_CONVERT_DECL;
};

class TUnicodeToUCS4Converter : public TEncodingConverter {
 public:
  TUnicodeToUCS4Converter();
  KS_NLS_CONVERT_DECL;
};

class TUTF8ToUnicodeConverter : public TEncodingConverter {
 public:
  TUTF8ToUnicodeConverter();
  KS_NLS_CONVERT_DECL;
};

class TUnicodeToUTF8Converter : public TEncodingConverter {
 public:
  TUnicodeToUTF8Converter();
  KS_NLS_CONVERT_DECL;
};

namespace ks::nls {
// What a UTF-7 encoder keeps between the pieces of a text: whether a base-64
// run is open, and the bits of its last unit not yet written (fewer than 6).
struct UTF7Run {
  bool shifted = false;
  std::uint32_t bits = 0;
  unsigned bitCount = 0;
};
}  // namespace ks::nls

class TUTF7ToUnicodeConverter : public TEncodingConverter {
 public:
  TUTF7ToUnicodeConverter();
  void Reset() override;
  KS_NLS_CONVERT_DECL;

 private:
  // Set when a call stopped inside a base-64 run (for room, or at the end
  // of a piece of the text) with the rest of the run unconsumed: the next
  // call continues the run.
  bool fResumeShifted = false;
};

class TUnicodeToUTF7Converter : public TEncodingConverter {
 public:
  TUnicodeToUTF7Converter();
  void Reset() override;
  KS_NLS_CONVERT_DECL;

 private:
  ks::nls::UTF7Run fRun;  // open until the end of the text
};

// IMAP runs are always closed by "-": a run the input ends in is left
// unconsumed from its last unit boundary (or from its "&"), status 2.
class TModifiedUTF7ToUnicodeConverter : public TEncodingConverter {
 public:
  TModifiedUTF7ToUnicodeConverter();
  void Reset() override;
  KS_NLS_CONVERT_DECL;

 private:
  short fShifted = 0;
};

class TUnicodeToModifiedUTF7Converter : public TEncodingConverter {
 public:
  TUnicodeToModifiedUTF7Converter();
  void Reset() override;
  KS_NLS_CONVERT_DECL;

 private:
  ks::nls::UTF7Run fRun;  // open until the end of the text
};

class TEUCSToUnicodeConverter : public TEncodingConverter {
 public:
  TEUCSToUnicodeConverter();
  KS_NLS_CONVERT_DECL;
};

class TUnicodeToEUCSConverter : public TEncodingConverter {
 public:
  TUnicodeToEUCSConverter();
  KS_NLS_CONVERT_DECL;
  virtual char toHex(unsigned short value);
};

class TLatin1EncodingConverter : public TEncodingConverter {
 public:
  explicit TLatin1EncodingConverter(char direction);
  std::int32_t ConvertToUnicode(unsigned char* target, unsigned* written, unsigned capacity,
                                const unsigned char* source, unsigned length,
                                unsigned* consumed) override;
  std::int32_t ConvertFromUnicode(unsigned char* target, unsigned* written, unsigned capacity,
                                  const unsigned char* source, unsigned length,
                                  unsigned* consumed) override;
};

#undef KS_NLS_CONVERT_DECL

// The always-present factories (the registry's compiled-in rows).
TEncodingConverter* NEWLATIN1TOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOLATIN1ENCODINGCONVERTER();
TEncodingConverter* NEWMACROMANTOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOMACROMANENCODINGCONVERTER();
TEncodingConverter* NEWUCS4TOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOUCS4ENCODINGCONVERTER();
TEncodingConverter* NEWEUCSTOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOEUCSENCODINGCONVERTER();
TEncodingConverter* NEWUTF8TOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOUTF8ENCODINGCONVERTER();
TEncodingConverter* NEWUTF7TOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOUTF7ENCODINGCONVERTER();
TEncodingConverter* NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER();
TEncodingConverter* NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER();
