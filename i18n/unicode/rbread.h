// Reading resource files: UnicodeStreamReader delivers characters from a
// file in 8-bit (ISO 8859-1) or UCS-2 form, ResourceFormatReader turns them
// into the tokens of the resource text format (strings, braces, commas).
//
// Reader status (a short): 0 fine, 1 end of input (end of file, read error,
// or U+0000 in UCS-2), 3 end of input inside a comment. Any non-zero status
// ends the token stream.
#ifndef KS_I18N_UNICODE_RBREAD_H
#define KS_I18N_UNICODE_RBREAD_H

#include <atomic>
#include <cstdio>

#include "i18n/unicode/unistring.h"

class UnicodeStreamReader {
 public:
  enum CharFormat {
    k8Bit = 0,
    kBigEndian = 1,     // UCS-2, high byte first
    kLittleEndian = 2,  // UCS-2, low byte first
    kDetect = 3,        // from a byte-order mark, else 8-bit
    kHostOrder = 4      // UCS-2 in the host's byte order
  };
  static constexpr short kStatusOk = 0;
  static constexpr short kStatusEnd = 1;
  static constexpr short kStatusEndInComment = 3;

  // Takes the file; the destructor closes it.
  UnicodeStreamReader(FILE* file, CharFormat format);
  virtual ~UnicodeStreamReader();
  UnicodeStreamReader(const UnicodeStreamReader&) = delete;
  UnicodeStreamReader& operator=(const UnicodeStreamReader&) = delete;

  // Next character; answers 0 and changes nothing when status is non-zero.
  unsigned short get(short& status);
  // Gives c back (only when status is 0).
  void putback(unsigned short c, short status);
  // Rewinds; in UCS-2 drops a leading byte-order mark.
  virtual void reset();
  CharFormat format() const { return fFormat; }

  // 2 not yet determined, 0 host stores the high byte first, 1 low first.
  static std::atomic<int> fgEndian;
  static void determineEndianism();

 private:
  FILE* fFile;
  CharFormat fFormat;
  unsigned short fPutback = 0;  // 0 = empty
};

class ResourceFormatReader : public UnicodeStreamReader {
 public:
  enum TokenType {
    kString = 0,
    kOpenBraceToken = 1,
    kCloseBraceToken = 2,
    kCommaToken = 3,
    kEndOfInput = 4,
    kError = 5  // end of input inside a quoted piece
  };
  static constexpr unsigned short kOPENBRACE = '{';
  static constexpr unsigned short kCLOSEBRACE = '}';
  static constexpr unsigned short kCOMMA = ',';
  static constexpr unsigned short kQUOTE = '"';
  static constexpr unsigned short kESCAPE = '\\';
  static constexpr unsigned short kSLASH = '/';
  static constexpr unsigned short kASTERISK = '*';
  static constexpr unsigned short kSPACE = ' ';

  ResourceFormatReader(FILE* file, CharFormat format) : UnicodeStreamReader(file, format) {}
  ~ResourceFormatReader() override {}
  void reset() override { UnicodeStreamReader::reset(); }

  // The token text changes only when a string token is read.
  short getNextToken(UnicodeString& token, short& status);
  short getStringToken(unsigned short first, UnicodeString& token, short& status);
  unsigned short getNextChar(char skipWhitespace, short& status);
  void seekUntilNewline(short& status);
  void seekUntilEndOfComment(short& status);
  unsigned short convertEscapeSequence(short& status);

  static bool isWhitespace(unsigned short c);
  static bool isNewline(unsigned short c);
  static bool isHexDigit(unsigned short c);
};

#endif
