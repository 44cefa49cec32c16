/*
 * Implements a growable string of 16-bit units that either owns its buffer or borrows one from the
 * caller. Edits change the length through resize, which grows storage, terminates owned buffers
 * and drops the cached hash; replace, insert, append and remove reach it by way of replaceUnits. A
 * failed allocation or an oversized length turns the string bogus, and edits then leave it so
 * until an assignment, an extraction into it, a stream read or orphanStorage resets it. Code that
 * writes units in place has to drop the hash itself. clampRange bends start and length arguments
 * to the current length instead of rejecting them.
 */
#include "i18n/unicode/unistring.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include "i18n/unicode/locid.h"
#include "i18n/unicode/unicode.h"

namespace {

bool isTrimSpace(unsigned short c) {
  return c == 0x0020 || Unicode::getType(c) == Unicode::SPACE_SEPARATOR;
}

}  // namespace

// ---- construction and storage ------------------------------------------

UnicodeString::UnicodeString() = default;

// The copy owns its buffer even if the source borrows one. A borrowed buffer may be exactly full,
// so the capacity is raised to fLength + 1 there to leave room for the terminator.
UnicodeString::UnicodeString(const UnicodeString& that) {
  if (that.fBogus) {
    setToBogus();
    return;
  }
  // The source is only read: a shared string may be copied from several
  // threads at once.
  int capacity = that.fCapacity > that.fLength ? that.fCapacity : that.fLength + 1;
  if (that.fChars == nullptr) {
    return;  // an empty string that never allocated
  }
  fChars = new (std::nothrow) unsigned short[capacity];
  if (fChars == nullptr) {
    setToBogus();
    return;
  }
  fCapacity = capacity;
  fLength = that.fLength;
  copy(that.fChars, fChars, fLength);
  fChars[fLength] = 0;
  fHashCode.store(that.fHashCode.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

UnicodeString::UnicodeString(const unsigned short* units) : UnicodeString(units, lengthOf(units)) {}

// A negative count, or a null pointer with a positive count, yields an empty string rather than a
// bogus one. Bogus here means that resize could not get storage.
UnicodeString::UnicodeString(const unsigned short* units, int n) {
  if (n < 0 || (units == nullptr && n > 0)) n = 0;
  resize(n);
  if (!fBogus) copy(units, fChars, n);
}

UnicodeString::UnicodeString(const char* bytes) { assignWidened(bytes, lengthOf(bytes)); }

// Borrows the buffer: edits write straight into it while the length stays below capacity, and the
// destructor leaves it alone, so it must outlive this use. Inconsistent arguments leave the string
// empty with nothing borrowed.
UnicodeString::UnicodeString(unsigned short* buffer, int length, int capacity) {
  if (buffer == nullptr || capacity < 0 || length < 0 || length > capacity) return;
  fChars = buffer;
  fLength = length;
  fCapacity = capacity;
  fBufferNotOwned = true;
  fHashCode.store(kInvalidHashCode, std::memory_order_relaxed);
}

UnicodeString::~UnicodeString() {
  if (!fBufferNotOwned) delete[] fChars;
}

// Widens each byte to the unit of the same value, so byte 0xDF becomes U+00DF. No multi-byte
// encoding is decoded.
void UnicodeString::assignWidened(const char* bytes, int n) {
  resize(n);
  if (!fBogus) copy(bytes, fChars, n);
}

// Makes a bogus string usable again. Storage still held is kept for reuse, and a borrowed buffer
// is not written to, since its terminator is added on demand by the pointer conversion.
void UnicodeString::resetToEmpty() {
  fBogus = false;
  fLength = 0;
  if (fChars != nullptr && !fBufferNotOwned && fCapacity > 0) fChars[0] = 0;
  fHashCode.store(kEmptyHashCode, std::memory_order_relaxed);
}

UnicodeString& UnicodeString::operator=(const UnicodeString& that) {
  if (this == &that) return *this;
  if (that.fBogus) {
    setToBogus();
    return *this;
  }
  // This has to come first, because resize does nothing on a bogus string.
  if (fBogus) resetToEmpty();
  resize(that.fLength);
  if (fBogus) return *this;
  copy(that.fChars, fChars, that.fLength);
  // The hash is taken over after resize, which drops it. The units are equal by now, so the
  // source's cached value holds here too.
  fHashCode.store(that.fHashCode.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

// An owned buffer is freed, but a borrowed one stays attached with its capacity, so resetToEmpty
// can put it back to use. The zero length keeps loops over the units from running.
void UnicodeString::setToBogus() {
  fBogus = true;
  if (!fBufferNotOwned) {
    delete[] fChars;
    fChars = nullptr;
    fCapacity = 0;
  }
  fLength = 0;
  dropHash();
}

// Sets the length and keeps the units that fit; units beyond the old length are not initialised,
// so the caller must fill them. Afterwards a string that is not bogus may have moved to a new
// buffer, which makes earlier pointers into it stale.
void UnicodeString::resize(int n) {
  if (fBogus) return;
  if (n < 0) n = 0;
  // Equality also grows, because an owned buffer needs one more unit for the terminator.
  if (n >= fCapacity) {
    // Half as much again plus 64 keeps repeated appends from reallocating each time: n = 100 gives
    // 214 units. The 64-bit product cannot overflow before it is compared with INT_MAX.
    int64_t wanted = (3 * static_cast<int64_t>(n)) / 2 + 64;
    if (wanted > INT_MAX) {
      setToBogus();
      return;
    }
    unsigned short* grown = new (std::nothrow) unsigned short[wanted];
    if (grown == nullptr) {
      setToBogus();
      return;
    }
    if (fChars != nullptr) copy(fChars, grown, fLength < n ? fLength : n);
    // A borrowed buffer is left to its owner, and from here on the string owns the grown one.
    // Edits after this no longer show in the caller's buffer.
    if (!fBufferNotOwned) delete[] fChars;
    fChars = grown;
    fBufferNotOwned = false;
    fCapacity = static_cast<int>(wanted);
  }
  fLength = n;
  // Owned buffers always keep a terminating zero, so that the NUL-terminated
  // view never writes into a string other threads may be reading.
  if (!fBufferNotOwned) fChars[n] = 0;
  dropHash();
}

// Gives a terminated view that lasts until the string is next reallocated or destroyed. Owned
// storage is returned as it is; a borrowed buffer gets its zero written now, and a full or absent
// one is replaced by an owned buffer, so those cases modify the object although the method is
// const.
UnicodeString::operator const unsigned short*() const {
  if (fBogus) return nullptr;
  if (fChars != nullptr && !fBufferNotOwned) return fChars;
  auto* self = const_cast<UnicodeString*>(this);
  int n = fLength;
  if (n < fCapacity) {
    self->fChars[n] = 0;
  } else {
    // Asking for n + 1 forces a new buffer, as n has already reached the capacity. The length is
    // then set back, so the terminator does not count as content.
    self->resize(n + 1);
    if (fBogus) return nullptr;
    self->fLength = n;
    self->fChars[n] = 0;
  }
  // The caller of a borrowed buffer may have changed its units directly, so a hash cached earlier
  // cannot be relied on.
  self->dropHash();
  return fChars;
}

// Hands the units over and leaves this string empty and no longer bogus. The caller must release
// the result with delete[]; it is null if there was no storage or the copy of a borrowed buffer
// could not be allocated.
unsigned short* UnicodeString::orphanStorage() {
  unsigned short* result = fChars;
  if (result != nullptr && fBufferNotOwned) {
    // The caller frees what it gets, so it must not get its own buffer.
    result = new (std::nothrow) unsigned short[fLength + 1];
    if (result != nullptr) {
      copy(fChars, result, fLength);
      result[fLength] = 0;
    }
  }
  fChars = nullptr;
  fLength = 0;
  fCapacity = 0;
  fBufferNotOwned = false;
  fBogus = false;
  fHashCode.store(kEmptyHashCode, std::memory_order_relaxed);
  return result;
}

// ---- comparison ---------------------------------------------------------

signed char UnicodeString::compare(const UnicodeString& text) const {
  return static_cast<signed char>(Unicode::compare(fChars, fLength, text.fChars, text.fLength));
}

signed char UnicodeString::compare(const unsigned short* units) const {
  return static_cast<signed char>(Unicode::compare(fChars, fLength, units, lengthOf(units)));
}

signed char UnicodeString::compare(const unsigned short* units, int n) const {
  if (units == nullptr || n < 0) n = 0;
  return static_cast<signed char>(Unicode::compare(fChars, fLength, units, n));
}

// Forces a range into the string. The length is compared with fLength - start, since start +
// length could overflow: with 10 units, start 7 and length INT_MAX become 7 and 3.
void UnicodeString::clampRange(int& start, int& length) const {
  if (start < 0) start = 0;
  if (start > fLength) start = fLength;
  if (length < 0) length = 0;
  if (length > fLength - start) length = fLength - start;
}

signed char UnicodeString::compare(int start, int length, const UnicodeString& src, int srcStart,
                                   int srcLength) const {
  clampRange(start, length);
  src.clampRange(srcStart, srcLength);
  return static_cast<signed char>(
      Unicode::compare(fChars + start, length, src.fChars + srcStart, srcLength));
}

// Turns limits into lengths, so 2 to 5 compares three units. A limit before its start gives a
// negative length, which clampRange makes zero.
signed char UnicodeString::compareBetween(int start, int limit, const UnicodeString& src,
                                          int srcStart, int srcLimit) const {
  if (limit > fLength) limit = fLength;
  if (srcLimit > src.fLength) srcLimit = src.fLength;
  return compare(start, limit - start, src, srcStart, srcLimit - srcStart);
}

// Compares against bytes read as unsigned, so 0xDF matches U+00DF whether or not char is signed.
// Null counts as an empty string, and where one side is a prefix of the other the longer side is
// greater.
signed char UnicodeString::compare(const char* bytes) const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes != nullptr ? bytes : "");
  int i = 0;
  for (; i < fLength && b[i] != 0; ++i) {
    if (fChars[i] != b[i]) return fChars[i] > b[i] ? 1 : -1;
  }
  if (i < fLength) return 1;
  if (b[i] != 0) return -1;
  return 0;
}

signed char UnicodeString::compareIgnoreCase(const UnicodeString& text) const {
  return static_cast<signed char>(
      Unicode::compareIgnoreCase(fChars, fLength, text.fChars, text.fLength));
}

signed char UnicodeString::compareIgnoreCase(const unsigned short* units) const {
  return static_cast<signed char>(
      Unicode::compareIgnoreCase(fChars, fLength, units, lengthOf(units)));
}

signed char UnicodeString::compareIgnoreCase(const unsigned short* units, int n) const {
  if (units == nullptr || n < 0) n = 0;
  return static_cast<signed char>(Unicode::compareIgnoreCase(fChars, fLength, units, n));
}

signed char UnicodeString::compareIgnoreCase(const char* bytes) const {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes != nullptr ? bytes : "");
  int i = 0;
  for (; i < fLength && b[i] != 0; ++i) {
    unsigned short x = Unicode::toUpperCase(fChars[i]);
    unsigned short y = Unicode::toUpperCase(b[i]);
    if (x != y) return x > y ? 1 : -1;
  }
  if (i < fLength) return 1;
  if (b[i] != 0) return -1;
  return 0;
}

// ---- searching ----------------------------------------------------------

int UnicodeString::indexOf(unsigned short c, int start, unsigned count) const {
  if (fBogus) return -1;
  if (start < 0) start = 0;
  if (start >= fLength) return -1;
  unsigned avail = static_cast<unsigned>(fLength - start);
  int end = start + static_cast<int>(count < avail ? count : avail);
  for (int i = start; i < end; ++i) {
    if (fChars[i] == c) return i;
  }
  return -1;
}

// A match must lie wholly within the window of count units. An empty text matches at once, at the
// clamped start.
int UnicodeString::indexOf(const UnicodeString& text, int start, unsigned count) const {
  if (fBogus || text.fBogus) return -1;
  if (start < 0) start = 0;
  if (start > fLength) start = fLength;
  unsigned avail = static_cast<unsigned>(fLength - start);
  int limit = start + static_cast<int>(count < avail ? count : avail);
  // Every occurrence inside the window is found, also one that begins
  // inside a failed partial match.
  for (int p = start; p + text.fLength <= limit; ++p) {
    if (Unicode::compare(fChars + p, text.fLength, text.fChars, text.fLength) == 0) return p;
  }
  return -1;
}

// start is exclusive: the search runs from start - 1 down through at most count units. In
// "abcabc", start 3 and count 3 check indices 2, 1 and 0 and return 0. A start of zero or less
// finds nothing.
int UnicodeString::lastIndexOf(unsigned short c, int start, unsigned count) const {
  if (fBogus) return -1;
  int s = start < fLength ? start : fLength;
  if (s <= 0) return -1;
  int low = s - static_cast<int>(count < static_cast<unsigned>(s) ? count : static_cast<unsigned>(s));
  for (int i = s - 1; i >= low; --i) {
    if (fChars[i] == c) return i;
  }
  return -1;
}

// The match must end at or before start, and begin no more than count units ahead of it. Unlike
// the search for one unit, a negative start here means the end of the string.
int UnicodeString::lastIndexOf(const UnicodeString& text, int start, unsigned count) const {
  if (fBogus || text.fBogus) return -1;
  int s = (start >= 0 && start <= fLength) ? start : fLength;
  int low = s - static_cast<int>(count < static_cast<unsigned>(s) ? count : static_cast<unsigned>(s));
  for (int p = s - text.fLength; p >= low; --p) {
    if (Unicode::compare(fChars + p, text.fLength, text.fChars, text.fLength) == 0) return p;
  }
  return -1;
}

bool UnicodeString::startsWith(const UnicodeString& text) const {
  if (fBogus || text.fBogus || text.fLength > fLength) return false;
  return Unicode::compare(fChars, text.fLength, text.fChars, text.fLength) == 0;
}

bool UnicodeString::endsWith(const UnicodeString& text) const {
  if (fBogus || text.fBogus || text.fLength > fLength) return false;
  return Unicode::compare(fChars + fLength - text.fLength, text.fLength, text.fChars,
                          text.fLength) == 0;
}

// ---- extraction ---------------------------------------------------------

UnicodeString& UnicodeString::extract(int start, int length, UnicodeString& target) const {
  if (&target == this) {
    UnicodeString copyOfThis(*this);
    return copyOfThis.extract(start, length, target);
  }
  if (target.fBogus) target.resetToEmpty();
  clampRange(start, length);
  target.replaceUnits(0, target.fLength, fChars + start, length);
  return target;
}

// Writes no terminator, and dst must have room for the clamped length. For a bogus string dst is
// left untouched.
void UnicodeString::extract(int start, int length, unsigned short* dst) const {
  if (fBogus || dst == nullptr) return;
  clampRange(start, length);
  copy(fChars + start, dst, length);
}

void UnicodeString::extract(int start, int length, char* dst) const {
  if (fBogus || dst == nullptr) return;
  clampRange(start, length);
  copy(fChars + start, dst, length);
}

UnicodeString& UnicodeString::extractBetween(int start, int limit, UnicodeString& target) const {
  return extract(start, limit - start, target);
}

// ---- editing ------------------------------------------------------------

void UnicodeString::replaceUnits(int start, int length, const unsigned short* units, int n) {
  if (fBogus) return;
  if (units == nullptr || n < 0) n = 0;
  std::vector<unsigned short> own;
  // Without the copy, resize could free the source or the tail move could overwrite it, as when a
  // string is inserted into itself.
  if (n > 0 && fChars != nullptr && units + n > fChars && units < fChars + fCapacity) {
    own.assign(units, units + n);  // the source lies in our own buffer
    units = own.data();
  }
  int oldLength = fLength;
  // For "abcdef" with start 1 and length 2 the tail is 3 units. Four new units give length 8 and
  // move the tail from index 3 to 5.
  int tail = oldLength - start - length;
  int64_t newLength = static_cast<int64_t>(oldLength) - length + n;
  if (newLength > INT_MAX - 1) {
    setToBogus();
    return;
  }
  // When growing, room must exist before the tail moves right. When shrinking, the tail moves left
  // first, because resize writes a zero at the new end: removing 2 units at index 1 of "abcdef"
  // puts it at index 4, where the 'e' stood.
  if (n > length) {
    resize(static_cast<int>(newLength));
    if (fBogus) return;
    copy(fChars + start + length, fChars + start + n, tail);
  } else {
    if (fChars != nullptr) copy(fChars + start + length, fChars + start + n, tail);
    resize(static_cast<int>(newLength));
    if (fBogus) return;
  }
  copy(units, fChars + start, n);
}

// A bogus source counts as empty, so the target range is removed and the string does not become
// bogus itself.
UnicodeString& UnicodeString::replace(int start, int length, const UnicodeString& src,
                                      int srcStart, int srcLength) {
  if (fBogus) return *this;
  clampRange(start, length);
  if (src.fBogus) {
    srcStart = 0;
    srcLength = 0;
  } else {
    src.clampRange(srcStart, srcLength);
  }
  replaceUnits(start, length, src.fChars + srcStart, srcLength);
  return *this;
}

UnicodeString& UnicodeString::replace(int start, int length, const unsigned short* units) {
  return replace(start, length, units, lengthOf(units));
}

UnicodeString& UnicodeString::replace(int start, int length, const unsigned short* units, int n) {
  if (fBogus) return *this;
  clampRange(start, length);
  replaceUnits(start, length, units, n);
  return *this;
}

UnicodeString& UnicodeString::replace(int start, int length, const char* bytes) {
  return replace(start, length, UnicodeString(bytes));
}

UnicodeString& UnicodeString::replaceBetween(int start, int limit, const UnicodeString& src,
                                             int srcStart, int srcLimit) {
  return replace(start, limit - start, src, srcStart, srcLimit - srcStart);
}

UnicodeString& UnicodeString::operator+=(const UnicodeString& text) {
  // INT_MAX stands for the whole text, as clampRange cuts it to the length of text.
  return replace(fLength, 0, text, 0, INT_MAX);
}

UnicodeString& UnicodeString::operator+=(unsigned short c) {
  if (fBogus) return *this;
  replaceUnits(fLength, 0, &c, 1);
  return *this;
}

UnicodeString& UnicodeString::insert(int pos, const UnicodeString& text) {
  return replace(pos, 0, text, 0, INT_MAX);
}

UnicodeString& UnicodeString::remove(int start, int length) {
  if (fBogus) return *this;
  clampRange(start, length);
  replaceUnits(start, length, nullptr, 0);
  return *this;
}

UnicodeString& UnicodeString::removeBetween(int start, int limit) {
  return remove(start, limit - start);
}

// Replaces matches that lie within count units from start, going left to right without searching
// the inserted text again.
UnicodeString& UnicodeString::findAndReplace(const UnicodeString& oldText,
                                             const UnicodeString& newText, int start,
                                             unsigned count) {
  // An empty text to look for would be found again behind every insertion
  // and never end.
  if (fBogus || oldText.fBogus || oldText.fLength == 0) return *this;
  if (start < 0) start = 0;
  if (start > fLength) start = fLength;
  if (count > static_cast<unsigned>(fLength - start)) count = static_cast<unsigned>(fLength - start);
  // Copies, in case either text is this string.
  const UnicodeString oldCopy(oldText);
  const UnicodeString newCopy(newText);
  int limit = start + static_cast<int>(count);
  int p = indexOf(oldCopy, start, static_cast<unsigned>(limit - start));
  while (p >= 0 && !fBogus) {
    replace(p, oldCopy.fLength, newCopy, 0, INT_MAX);
    // The window follows the change in length, so it ends at the same original text. Replacing "a"
    // by "aa" in "aaa" moves limit from 3 to 4, 5 and 6, with matches at 0, 2 and 4.
    limit += newCopy.fLength - oldCopy.fLength;
    int next = p + newCopy.fLength;
    if (next > limit) break;
    p = indexOf(oldCopy, next, static_cast<unsigned>(limit - next));
  }
  return *this;
}

// ---- case mapping -------------------------------------------------------

UnicodeString& UnicodeString::toLower() { return toLower(Locale::getDefault()); }
UnicodeString& UnicodeString::toUpper() { return toUpper(Locale::getDefault()); }

// Maps in place, one unit to one unit, so the length stays the same. The language rules come
// before the general mapping, which would otherwise handle those units first.
UnicodeString& UnicodeString::toLower(const Locale& locale) {
  UnicodeString language;
  locale.getLanguage(language);
  const bool turkish = language.compare("tr") == 0;
  const bool greek = language.compare("el") == 0;
  for (int i = 0; i < fLength; ++i) {
    unsigned short c = fChars[i];
    if (turkish && c == 0x0049) {
      fChars[i] = 0x0131;
    } else if (turkish && c == 0x0130) {
      fChars[i] = 0x0069;
    } else if (greek && c == 0x03A3) {
      // The capital sigma becomes 0x03C3 if a letter follows and the final form 0x03C2 at the end
      // of a word. Looking ahead works because the next unit has not been mapped yet and is tested
      // only for being a letter.
      fChars[i] = (i + 1 < fLength && Unicode::isLetter(fChars[i + 1])) ? 0x03C3 : 0x03C2;
    } else if (Unicode::isUpperCase(c) || Unicode::isTitleCase(c)) {
      fChars[i] = Unicode::toLowerCase(c);
    }
  }
  dropHash();
  return *this;
}

UnicodeString& UnicodeString::toUpper(const Locale& locale) {
  UnicodeString language;
  locale.getLanguage(language);
  // In this branch U+00DF becomes two units, so these are counted first and the string is resized
  // once.
  if (language.compare("de") == 0) {
    int k = 0;
    for (int i = 0; i < fLength; ++i) {
      if (fChars[i] == 0x00DF) ++k;
    }
    int oldLength = fLength;
    if (k > 0) {
      resize(fLength + k);
      if (fBogus) return *this;
    }
    // From the end backwards: the write position never falls behind the
    // read position.
    int j = fLength;
    // With "stra", U+00DF and "e", 6 units grow to 7: 'E' goes to index 6, the two 'S' to 5 and 4,
    // and 'A' to 3, where reading and writing meet.
    for (int i = oldLength - 1; i >= 0; --i) {
      unsigned short c = fChars[i];
      if (c == 0x00DF) {
        fChars[--j] = 0x0053;
        fChars[--j] = 0x0053;
      } else if (Unicode::isLowerCase(c)) {
        fChars[--j] = Unicode::toUpperCase(c);
      } else {
        fChars[--j] = c;
      }
    }
  } else {
    const bool turkish = language.compare("tr") == 0;
    for (int i = 0; i < fLength; ++i) {
      unsigned short c = fChars[i];
      if (turkish && c == 0x0069) {
        fChars[i] = 0x0130;
      } else if (turkish && c == 0x0131) {
        fChars[i] = 0x0049;
      } else if (Unicode::isLowerCase(c)) {
        fChars[i] = Unicode::toUpperCase(c);
      }
    }
  }
  // Units were written directly, and without an expansion no resize has dropped the old hash.
  dropHash();
  return *this;
}

// ---- other edits --------------------------------------------------------

UnicodeString& UnicodeString::reverse() { return reverse(0, fLength); }

// Reverses the units from start up to but not including limit. A range of fewer than two units
// changes nothing.
UnicodeString& UnicodeString::reverse(int start, int limit) {
  if (start < 0) start = 0;
  if (limit > fLength) limit = fLength;
  for (int i = start, j = limit - 1; i < j; ++i, --j) {
    unsigned short t = fChars[i];
    fChars[i] = fChars[j];
    fChars[j] = t;
  }
  dropHash();
  return *this;
}

UnicodeString& UnicodeString::trim() {
  int lead = 0;
  while (lead < fLength && isTrimSpace(fChars[lead])) ++lead;
  // The bound leaves out the leading spaces already counted, so a string of spaces alone is not
  // counted from both ends.
  int trail = 0;
  while (trail < fLength - lead && isTrimSpace(fChars[fLength - 1 - trail])) ++trail;
  // The trailing part goes first, which leaves fewer units to shift when the leading part is
  // removed.
  if (trail > 0) remove(fLength - trail, trail);
  if (lead > 0) remove(0, lead);
  return *this;
}

void UnicodeString::trim(UnicodeString& result) const {
  int first = 0;
  while (first < fLength && isTrimSpace(fChars[first])) ++first;
  int last = fLength - 1;
  while (last >= first && isTrimSpace(fChars[last])) --last;
  // Nothing to cut: plain assignment also carries a bogus state over to result, which extract
  // would turn into an empty string.
  if (first == 0 && last == fLength - 1) {
    result = *this;
  } else {
    extract(first, last - first + 1, result);
  }
}

bool UnicodeString::padLeading(int targetLength, unsigned short pad) {
  if (fBogus || fLength >= targetLength) return false;
  int oldLength = fLength;
  resize(targetLength);
  if (fBogus) return false;
  int fill = targetLength - oldLength;
  // The old units move before the fill overwrites their places, and the ranges may overlap.
  // Padding "42" to 5 with '0' moves two units to index 3 and fills 0 to 2, giving "00042".
  copy(fChars, fChars + fill, oldLength);
  for (int i = 0; i < fill; ++i) fChars[i] = pad;
  return true;
}

bool UnicodeString::padTrailing(int targetLength, unsigned short pad) {
  if (fBogus || fLength >= targetLength) return false;
  int oldLength = fLength;
  resize(targetLength);
  if (fBogus) return false;
  for (int i = oldLength; i < targetLength; ++i) fChars[i] = pad;
  return true;
}

bool UnicodeString::truncate(int targetLength) {
  if (targetLength < 0) targetLength = 0;
  if (fLength <= targetLength) return false;
  resize(targetLength);
  return true;
}

// ---- queries ------------------------------------------------------------

int UnicodeString::hashCode() const {
  int cached = fHashCode.load(std::memory_order_relaxed);
  if (cached != kInvalidHashCode) return cached;
  uint32_t h = 0;
  // Long strings are sampled: 200 units give a step of 3 and 67 samples. Strings that differ only
  // in skipped units therefore share a hash, so equal hashes do not prove equality.
  int step = fLength < 128 ? 1 : fLength / 64;
  for (int i = 0; i < fLength; i += step) h = h * 37u + fChars[i];
  int result = static_cast<int>(h);
  // A real result equal to the marker for "not computed" is moved to another value, or it would be
  // recomputed on every call.
  if (result == kInvalidHashCode) result = kEmptyHashCode;
  fHashCode.store(result, std::memory_order_relaxed);
  return result;
}

// Keeps the low byte of each unit, so U+0141 becomes 'A'. The caller releases the result with
// delete[]; null means the allocation failed.
char* UnicodeString::toCStringTruncate() const {
  char* result = new (std::nothrow) char[fLength + 1];
  if (result == nullptr) return nullptr;
  copy(fChars, result, fLength);
  result[fLength] = 0;
  return result;
}

int UnicodeString::numDisplayCells(int start, int length, char asian) const {
  if (start < 0) start = 0;
  // The sum is formed in 64 bits, so a length of INT_MAX with a positive start does not overflow.
  int64_t end = static_cast<int64_t>(start) + (length < 0 ? 0 : length);
  if (end > fLength) end = fLength;
  int cells = 0;
  for (int i = start; i < end; ++i) {
    switch (Unicode::getCellWidth(fChars[i])) {
      case Unicode::HALF_WIDTH: cells += 1; break;
      case Unicode::FULL_WIDTH: cells += 2; break;
      case Unicode::NEUTRAL: cells += asian ? 2 : 1; break;
      default: break;
    }
  }
  return cells;
}

// ---- streams ------------------------------------------------------------

void UnicodeString::streamOut(FILE* stream) const {
  if (stream == nullptr || ferror(stream)) return;
  uint32_t n = static_cast<uint32_t>(fLength);
  unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  fwrite(head, 1, 4, stream);
  for (int i = 0; i < fLength && !ferror(stream); ++i) {
    unsigned char unit[2] = {static_cast<unsigned char>(fChars[i] >> 8),
                             static_cast<unsigned char>(fChars[i])};
    fwrite(unit, 1, 2, stream);
  }
}

void UnicodeString::streamIn(FILE* stream) {
  if (fBogus) resetToEmpty();
  if (stream == nullptr || feof(stream) || ferror(stream)) {
    setToBogus();
    return;
  }
  unsigned char head[4];
  if (fread(head, 1, 4, stream) != 4) {
    setToBogus();
    return;
  }
  int32_t n = static_cast<int32_t>((uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                                   (uint32_t{head[2]} << 8) | uint32_t{head[3]});
  if (n < 0) {
    setToBogus();
    return;
  }
  // The length comes from the stream: grow with what is actually read
  // rather than trusting it for one large allocation.
  resize(0);
  for (int i = 0; i < n; ++i) {
    unsigned char unit[2];
    // Input that ends before the promised length makes the whole string bogus, so no partial text
    // is kept.
    if (fread(unit, 1, 2, stream) != 2) {
      setToBogus();
      return;
    }
    *this += static_cast<unsigned short>((unit[0] << 8) | unit[1]);
    if (fBogus) return;
  }
}

// Prints printable ASCII and line feeds as they are and other units as hex in brackets, such as
// [$df] under default flags. Only the number base is restored on the stream, since that is what
// std::hex changes.
std::ostream& operator<<(std::ostream& out, const UnicodeString& s) {
  std::ios_base::fmtflags saved = out.flags();
  out << std::hex;
  for (int i = 0; i < s.length(); ++i) {
    unsigned short c = s[i];
    if ((c >= 0x20 && c <= 0x7E) || c == 0x0A) {
      out << static_cast<char>(c);
    } else {
      out << "[$" << c << "]";
    }
  }
  out.flush();
  out.flags((out.flags() & ~std::ios_base::basefield) | (saved & std::ios_base::basefield));
  return out;
}

// ---- static helpers -----------------------------------------------------

int UnicodeString::lengthOf(const unsigned short* units) { return Unicode::length(units); }

int UnicodeString::lengthOf(const char* bytes) {
  return bytes == nullptr ? 0 : static_cast<int>(std::strlen(bytes));
}

void UnicodeString::copy(const unsigned short* src, unsigned short* dst, int n) {
  if (src == nullptr || dst == nullptr || n <= 0 || src == dst) return;
  // memmove, not memcpy, because tail moves within one buffer overlap.
  std::memmove(dst, src, sizeof(unsigned short) * static_cast<size_t>(n));
}

void UnicodeString::copy(const char* src, unsigned short* dst, int n) {
  if (src == nullptr || dst == nullptr) return;
  // The cast to unsigned char stops bytes from 0x80 up being sign-extended where char is signed:
  // 0xDF would become 0xFFDF.
  for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
}

void UnicodeString::copy(const unsigned short* src, char* dst, int n) {
  if (src == nullptr || dst == nullptr) return;
  for (int i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
}
