// UnicodeString: an owned, growable string of 16-bit UCS-2 code units, the
// text type of every Unicode class of the library, convertible to and from
// byte text in a named character set through the converter framework.
//
// A failed operation (memory exhausted, a failed stream read, a failed
// conversion) leaves the string "bogus": isBogus() is then true. Searches on
// or for a bogus string find nothing; copying one yields a bogus string.
#ifndef KS_I18N_UNICODE_UNISTRING_H
#define KS_I18N_UNICODE_UNISTRING_H

#include <atomic>
#include <cstdio>
#include <iosfwd>

class Locale;

class UnicodeString {
 public:
  static constexpr int kInvalidHashCode = 0;
  static constexpr int kEmptyHashCode = 1;
  // Failures of the charset conversions (status values above 0).
  static constexpr int kNoConverter = 1;
  static constexpr int kConversionFailed = 2;

  UnicodeString();
  UnicodeString(const UnicodeString& that);
  UnicodeString(const unsigned short* units);          // NUL-terminated; null gives empty
  UnicodeString(const unsigned short* units, int n);   // exactly n units
  UnicodeString(const char* bytes);                    // each byte widened (Latin-1)
  // Uses the caller's buffer in place without owning it; the first growth
  // moves the text into a buffer of the string's own.
  UnicodeString(unsigned short* buffer, int length, int capacity);
  // Converts NUL-terminated bytes in the named character set. When no
  // converter exists or the conversion fails, the string holds the bytes
  // widened one to one (read as Latin-1) and is bogus.
  UnicodeString(const char* bytes, const char* charset);
  // The same, and status tells what happened: 0 converted, kNoConverter or
  // kConversionFailed (the string then holds the widened bytes and is
  // bogus). Callers that must not take the Latin-1 reading for the text use
  // this form.
  UnicodeString(const char* bytes, const char* charset, int& status);
  ~UnicodeString();

  UnicodeString& operator=(const UnicodeString& that);

  // Comparisons answer -1, 0 or +1 in code-unit order.
  signed char compare(const UnicodeString& text) const;
  signed char compare(const unsigned short* units) const;
  signed char compare(const unsigned short* units, int n) const;
  signed char compare(int start, int length, const UnicodeString& src, int srcStart,
                      int srcLength) const;
  signed char compareBetween(int start, int limit, const UnicodeString& src, int srcStart,
                             int srcLimit) const;
  signed char compare(const char* bytes) const;  // bytes as unsigned 0-255
  signed char compareIgnoreCase(const UnicodeString& text) const;
  signed char compareIgnoreCase(const unsigned short* units) const;
  signed char compareIgnoreCase(const unsigned short* units, int n) const;
  signed char compareIgnoreCase(const char* bytes, const char* charset) const;
  signed char compareIgnoreCase(const char* bytes) const;

  bool operator==(const UnicodeString& that) const { return compare(that) == 0; }
  bool operator!=(const UnicodeString& that) const { return compare(that) != 0; }
  bool operator<(const UnicodeString& that) const { return compare(that) < 0; }

  // Windows of count units from start; -1 when not found.
  int indexOf(unsigned short c, int start = 0, unsigned count = 0x7FFFFFFF) const;
  int indexOf(const UnicodeString& text, int start = 0, unsigned count = 0x7FFFFFFF) const;
  int lastIndexOf(unsigned short c, int start = 0x7FFFFFFF, unsigned count = 0x7FFFFFFF) const;
  int lastIndexOf(const UnicodeString& text, int start = 0x7FFFFFFF,
                  unsigned count = 0x7FFFFFFF) const;
  bool startsWith(const UnicodeString& text) const;
  bool endsWith(const UnicodeString& text) const;

  UnicodeString& extract(int start, int length, UnicodeString& target) const;
  // Copies the range (limited to the units that exist); no NUL is added.
  void extract(int start, int length, unsigned short* dst) const;
  void extract(int start, int length, char* dst) const;  // low 8 bits
  UnicodeString& extractBetween(int start, int limit, UnicodeString& target) const;

  UnicodeString& operator+=(const UnicodeString& text);
  UnicodeString& operator+=(unsigned short c);
  UnicodeString& insert(int pos, const UnicodeString& text);
  UnicodeString& remove(int start = 0, int length = 0x7FFFFFFF);
  UnicodeString& removeBetween(int start = 0, int limit = 0x7FFFFFFF);
  UnicodeString& replace(int start, int length, const UnicodeString& src, int srcStart = 0,
                         int srcLength = 0x7FFFFFFF);
  UnicodeString& replace(int start, int length, const unsigned short* units);
  UnicodeString& replace(int start, int length, const unsigned short* units, int n);
  UnicodeString& replace(int start, int length, const char* bytes);
  UnicodeString& replaceBetween(int start, int limit, const UnicodeString& src, int srcStart = 0,
                                int srcLimit = 0x7FFFFFFF);
  UnicodeString& findAndReplace(const UnicodeString& oldText, const UnicodeString& newText,
                                int start = 0, unsigned count = 0x7FFFFFFF);

  UnicodeString& toLower();  // rules of Locale::getDefault()
  UnicodeString& toUpper();
  UnicodeString& toLower(const Locale& locale);
  UnicodeString& toUpper(const Locale& locale);

  UnicodeString& reverse();
  UnicodeString& reverse(int start, int limit);
  UnicodeString& trim();
  void trim(UnicodeString& result) const;
  bool padLeading(int targetLength, unsigned short pad = 0x0020);
  bool padTrailing(int targetLength, unsigned short pad = 0x0020);
  bool truncate(int targetLength);

  int hashCode() const;
  int size() const { return fLength; }
  int length() const { return fLength; }
  int capacity() const { return fCapacity; }
  bool empty() const { return fLength == 0; }
  unsigned short operator[](int i) const { return fChars[i]; }
  unsigned short& operator[](int i) { dropHash(); return fChars[i]; }
  // Unit i, or 0 outside the string.
  unsigned short charAt(int i) const { return (i >= 0 && i < fLength) ? fChars[i] : 0; }

  // NUL-terminated view of the buffer (may grow it by one unit); null for a
  // bogus string.
  operator const unsigned short*() const;
  // Hands the buffer to the caller (free it with delete[]); the string is
  // left empty without a buffer.
  unsigned short* orphanStorage();

  bool isBogus() const { return fBogus; }
  void setToBogus();
  // Sets the length to n, growing the buffer when n reaches the capacity.
  void resize(int n);

  // New NUL-terminated bytes in the character set; the caller frees them
  // with delete[]. Without a converter, or when the conversion fails, each
  // unit gives its low 8 bits.
  char* toCString(const char* charset) const;
  // The same, and status tells what happened: 0 converted, kNoConverter or
  // kConversionFailed (the answer then holds the low 8 bits of each unit).
  char* toCString(const char* charset, int& status) const;
  // New NUL-terminated bytes, the low 8 bits of each unit; null when memory
  // runs out.
  char* toCStringTruncate() const;

  int numDisplayCells(int start = 0, int length = 0x7FFFFFFF, char asian = 1) const;

  // Binary form: length as 4 bytes, then 2 bytes per unit, most significant
  // first. A short or failed read makes the string bogus.
  void streamOut(FILE* stream) const;
  void streamIn(FILE* stream);

  static int lengthOf(const unsigned short* units);
  static int lengthOf(const char* bytes);
  // Overlap-safe.
  static void copy(const unsigned short* src, unsigned short* dst, int n);
  static void copy(const char* src, unsigned short* dst, int n);   // zero extension
  static void copy(const unsigned short* src, char* dst, int n);   // low 8 bits

 private:
  void resetToEmpty();
  void convertFrom(const char* bytes, const char* charset, int& status);
  void assignWidened(const char* bytes, int n);
  void clampRange(int& start, int& length) const;
  // Replaces [start, start + length) (already clamped) by n units; units
  // may point into this string's own buffer.
  void replaceUnits(int start, int length, const unsigned short* units, int n);
  void dropHash() { fHashCode.store(kInvalidHashCode, std::memory_order_relaxed); }

  unsigned short* fChars = nullptr;
  int fLength = 0;
  int fCapacity = 0;
  // Cached hashCode(); atomic so that concurrent readers of a shared,
  // never-changing string (a cached resource value) may fill it.
  mutable std::atomic<int> fHashCode{kEmptyHashCode};
  bool fBufferNotOwned = false;
  bool fBogus = false;
};

// Readable dump: printable ASCII and LF as themselves, other units as
// "[$hex]".
std::ostream& operator<<(std::ostream& out, const UnicodeString& s);

#endif
