/*
 * Turns file bytes into characters and characters into tokens. getNextToken asks getNextChar for
 * the first character behind whitespace and comments, answers punctuation at once and leaves the
 * rest to getStringToken, which gathers a whole string. All of them draw on get and share one
 * status that the caller keeps between calls; once it is non-zero, get delivers nothing more.
 * Looking ahead relies on putback, which has room for one character, so each character given back
 * must be read again before the next is.
 */
#include "i18n/unicode/rbread.h"

#include "platform/base/ascii.h"

std::atomic<int> UnicodeStreamReader::fgEndian{2};

void UnicodeStreamReader::determineEndianism() {
  if (fgEndian.load() != 2) return;
  unsigned short mark = 0xFEFF;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&mark);
  // 0xFEFF is stored as FE FF when the high byte comes first, otherwise as FF FE. Threads that get
  // here together store the same value.
  fgEndian.store(bytes[0] == 0xFE ? 0 : 1);
}

UnicodeStreamReader::UnicodeStreamReader(FILE* file, CharFormat format)
    : fFile(file), fFormat(format) {
  determineEndianism();
  // Settled once here, so that get only has to tell 8-bit, high byte first and low byte first
  // apart.
  if (fFormat == kHostOrder) fFormat = fgEndian.load() == 0 ? kBigEndian : kLittleEndian;
  if (fFormat == kDetect) {
    // Set before anything is read, so every early return leaves a usable format.
    fFormat = k8Bit;
    if (fFile == nullptr) return;
    int b1 = getc(fFile);
    if (b1 == EOF) return;
    // Both marks start with 0xFE or 0xFF, so a smaller byte is already text and goes back.
    if (b1 < 0xFE) {
      ungetc(b1, fFile);
      return;
    }
    int b2 = getc(fFile);
    if (b1 == 0xFE && b2 == 0xFF) {
      fFormat = kBigEndian;
    } else if (b1 == 0xFF && b2 == 0xFE) {
      fFormat = kLittleEndian;
    } else {
      // Not a mark: read 8-bit from the first byte.
      if (b2 == EOF) {
        // The file holds a single 0xFE or 0xFF. Reading has hit the end, so the end state is
        // cleared and the byte is read again as text.
        clearerr(fFile);
        std::fseek(fFile, 0, SEEK_SET);
      } else if (std::fseek(fFile, 0, SEEK_SET) != 0) {
        // An unseekable stream: only one byte can go back, so the second
        // one is given back and the first one is lost from the front.
        ungetc(b2, fFile);
      }
    }
  }
}

UnicodeStreamReader::~UnicodeStreamReader() {
  if (fFile != nullptr) std::fclose(fFile);
}

// A zero result alone does not mean the end, because an 8-bit file may contain a zero byte;
// callers have to test status.
unsigned short UnicodeStreamReader::get(short& status) {
  if (status != kStatusOk) return 0;
  // Zero can mark the empty slot because in UCS-2 a U+0000 ends the input and is never given back.
  if (fPutback != 0) {
    unsigned short c = fPutback;
    fPutback = 0;
    return c;
  }
  if (fFile == nullptr) {
    status = kStatusEnd;
    return 0;
  }
  int b1 = getc(fFile);
  if (b1 == EOF) {
    status = kStatusEnd;
    return 0;
  }
  if (fFormat == k8Bit) return static_cast<unsigned short>(b1);
  int b2 = getc(fFile);
  // An odd byte at the end of UCS-2 input is dropped.
  if (b2 == EOF) {
    status = kStatusEnd;
    return 0;
  }
  // The bytes 00 41 give 0x0041 with the high byte first and 0x4100 with the low byte first.
  unsigned short c = fFormat == kBigEndian ? static_cast<unsigned short>((b1 << 8) | b2)
                                           : static_cast<unsigned short>((b2 << 8) | b1);
  if (c == 0) status = kStatusEnd;
  return c;
}

void UnicodeStreamReader::putback(unsigned short c, short status) {
  if (status != kStatusOk) return;
  // 8-bit characters return to the stream itself. In UCS-2 the slot holds one character, and a
  // second putback before a get would replace it.
  if (fFormat == k8Bit) {
    if (fFile != nullptr) ungetc(c & 0xFF, fFile);
  } else {
    fPutback = c;
  }
}

void UnicodeStreamReader::reset() {
  fPutback = 0;
  if (fFile == nullptr) return;
  std::rewind(fFile);
  if (fFormat != k8Bit) {
    // A local status, because the caller's is not passed in; the caller must set its own back to 0
    // before reading on.
    short status = kStatusOk;
    unsigned short c = get(status);
    // 0xFFFE is the mark seen with its bytes swapped, so either order is dropped. Any other first
    // character is text and is given back.
    if (status == kStatusOk && c != 0xFEFF && c != 0xFFFE) putback(c, status);
  }
}

// ---- tokens -------------------------------------------------------------

bool ResourceFormatReader::isWhitespace(unsigned short c) {
  return c == 0x0009 || c == 0x000A || c == 0x000D || c == 0x0020 || c == 0x2029;
}

bool ResourceFormatReader::isNewline(unsigned short c) {
  return c == 0x000A || c == 0x000D || c == 0x2029;
}

bool ResourceFormatReader::isHexDigit(unsigned short c) {
  // The range check comes before the cast, which would otherwise cut 0x0141 down to 0x41 and
  // accept it as "A".
  return c < 0x80 && ks::base::IsHexDigit(static_cast<char>(c));
}

void ResourceFormatReader::seekUntilNewline(short& status) {
  for (;;) {
    unsigned short c = get(status);
    if (status != kStatusOk) {
      status = kStatusEndInComment;
      return;
    }
    // Stops behind the first newline character. After CR LF the LF is still to be read and acts as
    // whitespace, so "abc// x", CR LF, "def" becomes "abc def".
    if (isNewline(c)) return;
  }
}

void ResourceFormatReader::seekUntilEndOfComment(short& status) {
  for (;;) {
    unsigned short c = get(status);
    if (status != kStatusOk) {
      status = kStatusEndInComment;
      return;
    }
    if (c != kASTERISK) continue;
    // After a "*" only the very next character can close the comment; a
    // second "*" does not get another chance.
    c = get(status);
    if (status != kStatusOk) {
      status = kStatusEndInComment;
      return;
    }
    if (c == kSLASH) return;
  }
}

// Comments are skipped in either mode; skipWhitespace decides only about blanks. The loop starts
// over after a comment because more blanks or another comment may follow.
unsigned short ResourceFormatReader::getNextChar(char skipWhitespace, short& status) {
  for (;;) {
    unsigned short c = get(status);
    if (status != kStatusOk) return 0;
    if (skipWhitespace) {
      while (isWhitespace(c)) {
        c = get(status);
        if (status != kStatusOk) return 0;
      }
    }
    if (c != kSLASH) return c;
    unsigned short next = get(status);
    if (status != kStatusOk) return kSLASH;  // a "/" at the very end is itself
    if (next == kASTERISK) {
      seekUntilEndOfComment(status);
    } else if (next == kSLASH) {
      seekUntilNewline(status);
    } else {
      // In "a/b" the "b" is returned by the next call.
      putback(next, status);
      return kSLASH;
    }
    if (status != kStatusOk) return 0;
  }
}

// Called with the backslash already consumed. If input ends among the digits, status is non-zero
// and getStringToken stops without appending the value.
unsigned short ResourceFormatReader::convertEscapeSequence(short& status) {
  unsigned short c = get(status);
  if (status != kStatusOk) return 0;
  int digits = 0;
  switch (c) {
    case 'n':
    case 'N':
      return 0x000A;
    case 't':
    case 'T':
      return 0x0009;
    case 'u':
    case 'U':
      digits = 4;
      break;
    case 'x':
    case 'X':
      digits = 2;
      break;
    default:
      return c;
  }
  unsigned value = 0;
  for (int i = 0; i < digits; ++i) {
    unsigned short d = get(status);
    if (status != kStatusOk) break;
    if (!isHexDigit(d)) {
      putback(d, status);
      break;
    }
    value = (value << 4) | static_cast<unsigned>(ks::base::HexDigitValue(static_cast<char>(d)));
  }
  return static_cast<unsigned short>(value);
}

short ResourceFormatReader::getNextToken(UnicodeString& token, short& status) {
  unsigned short c = getNextChar(true, status);
  // Also reached when input ends inside a comment; only status tells the two apart.
  if (status != kStatusOk) return kEndOfInput;
  switch (c) {
    case kCOMMA: return kCommaToken;
    case kOPENBRACE: return kOpenBraceToken;
    case kCLOSEBRACE: return kCloseBraceToken;
    default: return getStringToken(c, token, status);
  }
}

short ResourceFormatReader::getStringToken(unsigned short first, UnicodeString& token,
                                           short& status) {
  status = kStatusOk;
  token = UnicodeString();  // also clears a bogus flag
  unsigned short c = first;
  for (;;) {
    // Pieces are joined by one space however far apart they stand, and even when they touch:
    // ab"cd" gives "ab cd". An empty text so far gets no space.
    if (!token.empty()) token += kSPACE;
    if (c == kQUOTE) {
      for (;;) {
        // Reads with get, not getNextChar, so that slashes, blanks and braces between quotes stay
        // text.
        c = get(status);
        if (status != kStatusOk) return kError;
        if (c == kQUOTE) break;
        if (c == kESCAPE) {
          // An escaped quote is appended without passing the test for the closing quote.
          c = convertEscapeSequence(status);
          if (status != kStatusOk) return kError;
        }
        token += c;
      }
    } else {
      if (c == kESCAPE) {
        c = convertEscapeSequence(status);
        if (status != kStatusOk) return kString;
      }
      token += c;
      for (;;) {
        c = getNextChar(false, status);
        // The string read so far still counts. Status stays non-zero, so the next getNextToken
        // answers kEndOfInput.
        if (status != kStatusOk) return kString;
        if (c == kQUOTE || c == kOPENBRACE || c == kCLOSEBRACE || c == kCOMMA) {
          putback(c, status);
          break;
        }
        if (isWhitespace(c)) break;
        if (c == kESCAPE) {
          c = convertEscapeSequence(status);
          if (status != kStatusOk) return kString;
        }
        token += c;
      }
    }
    // Looks past blanks and comments to see whether the string goes on. A brace or comma is left
    // for the next getNextToken; anything else starts another piece.
    c = getNextChar(true, status);
    if (status != kStatusOk) return kString;
    if (c == kOPENBRACE || c == kCLOSEBRACE || c == kCOMMA) {
      putback(c, status);
      return kString;
    }
  }
}
