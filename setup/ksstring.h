// KSString: the setup library's text value. An immutable byte string whose
// copies share one heap buffer through a reference count; a new value is
// always a new buffer, so sharing needs no copy-on-write.
//
// The empty string has no buffer: data() is null and length() is 0. A
// string built from a text of no bytes (or a count of 0) is the empty
// string, so data() never points at an empty text.
//
// Buffers may hold passwords: every buffer is zeroed before it is freed.
//
// Not thread-safe: the reference count is a plain integer, and copies of one
// string must stay in one thread.
#pragma once

// The shared representation: one heap object per distinct value.
struct KSStringRep {
  int count;     // number of KSString objects pointing here; freed below 1
  char* buffer;  // NUL-terminated bytes, owned
  int capacity;  // bytes allocated for buffer: the text's length + 1
};

class KSString {
 public:
  KSString();                            // the empty string
  KSString(const char* text);            // a copy; empty for null or ""
  KSString(const char* text, int n);     // at most the first n bytes; empty when n <= 0
  KSString(const KSString& other);       // shares other's buffer
  KSString(KSString&& other) noexcept;   // takes other's buffer, other left empty
  // The two pieces' bytes one after the other; a null piece counts as
  // empty whatever its length. Empty when both are empty.
  KSString(const char* first, int firstLength, const char* second, int secondLength);
  virtual ~KSString();

  // The bytes, NUL-terminated, or null for the empty string.
  virtual const char* data() const;
  // Bytes before the terminating NUL; 0 for the empty string.
  virtual int length() const;

  // A copy of text (empty for null). Assigning the string's own data, or a
  // text inside it, is safe.
  KSString& operator=(const char* text);
  KSString& operator=(const KSString& other);
  KSString& operator=(KSString&& other) noexcept;

  // Shares other's buffer, releasing what this string held first; nothing
  // when other is this string.
  void assign(const KSString& other);
  // Drops this string's share; the buffer is zeroed and freed with its last
  // share. The string is empty afterwards.
  void clear();

  // Byte-exact, case-sensitive. The empty string equals null and "".
  bool operator==(const char* text) const;
  bool operator==(const KSString& other) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator!=(const KSString& other) const { return !(*this == other); }

 private:
  void adopt(KSStringRep* rep);

  KSStringRep* rep_ = nullptr;  // null for the empty string
  const char* data_ = nullptr;  // rep_->buffer, or null
  int length_ = 0;              // bytes before the NUL
};

// Concatenations; a null text counts as empty, and two empty operands give
// the empty string.
KSString operator+(const KSString& a, const KSString& b);
KSString operator+(const KSString& a, const char* b);
KSString operator+(const char* a, const KSString& b);
