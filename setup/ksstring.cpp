/*
 * Builds text values on a counted buffer: MakeRep makes a representation with count 1, adopt
 * points a string at it, and Release gives up one share. adopt neither raises the count nor
 * releases what the string held, so code that shares a representation raises the count itself, and
 * assignments call clear first. The cached data_ and length_ change together with rep_.
 */
#include "setup/ksstring.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "setup/internal.h"

namespace {

// INT_MAX itself is refused too, since the capacity is the length plus one and must also fit an
// int.
int CheckedLength(std::size_t n) {
  if (n >= static_cast<std::size_t>(INT_MAX)) throw std::length_error("KSString: text too long");
  return static_cast<int>(n);
}

// A new representation holding the two pieces, count 1; null when both are
// empty.
KSStringRep* MakeRep(const char* first, int firstLength, const char* second, int secondLength) {
  if (first == nullptr || firstLength < 0) firstLength = 0;
  if (second == nullptr || secondLength < 0) secondLength = 0;
  if (firstLength == 0 && secondLength == 0) return nullptr;
  // Written as a subtraction because the sum of the two lengths could overflow an int; the 1 is
  // the terminating NUL.
  if (firstLength > INT_MAX - 1 - secondLength) throw std::length_error("KSString: text too long");
  const int capacity = firstLength + secondLength + 1;
  char* buffer = new char[capacity];
  if (firstLength > 0) std::memcpy(buffer, first, firstLength);
  if (secondLength > 0) std::memcpy(buffer + firstLength, second, secondLength);
  buffer[capacity - 1] = '\0';
  KSStringRep* rep;
  // Until the representation exists nothing else owns buffer, so a failed allocation here would
  // leak it.
  try {
    rep = new KSStringRep{1, buffer, capacity};
  } catch (...) {
    delete[] buffer;
    throw;
  }
  return rep;
}

void Release(KSStringRep* rep) {
  if (rep == nullptr) return;
  if (--rep->count < 1) {
    // The wipe covers the whole capacity rather than strlen, so bytes behind a NUL inside the text
    // are zeroed too.
    ks::setup::Wipe(rep->buffer, static_cast<std::size_t>(rep->capacity));
    delete[] rep->buffer;
    delete rep;
  }
}

}  // namespace

KSString::KSString() = default;

KSString::KSString(const char* text) {
  if (text != nullptr) adopt(MakeRep(text, CheckedLength(std::strlen(text)), nullptr, 0));
}

KSString::KSString(const char* text, int n) {
  if (text == nullptr || n <= 0) return;
  // strnlen reads at most n bytes, so a text of n bytes needs no NUL; "abc" with n = 10 stops at
  // its NUL and gives 3.
  adopt(MakeRep(text, CheckedLength(strnlen(text, static_cast<std::size_t>(n))), nullptr, 0));
}

KSString::KSString(const KSString& other) {
  if (other.rep_ != nullptr) {
    ++other.rep_->count;
    adopt(other.rep_);
  }
}

KSString::KSString(KSString&& other) noexcept
    : rep_(other.rep_), data_(other.data_), length_(other.length_) {
  other.rep_ = nullptr;
  other.data_ = nullptr;
  other.length_ = 0;
}

KSString::KSString(const char* first, int firstLength, const char* second, int secondLength) {
  adopt(MakeRep(first, firstLength, second, secondLength));
}

KSString::~KSString() { clear(); }

const char* KSString::data() const { return data_; }

int KSString::length() const { return length_; }

void KSString::adopt(KSStringRep* rep) {
  rep_ = rep;
  data_ = rep != nullptr ? rep->buffer : nullptr;
  length_ = rep != nullptr ? rep->capacity - 1 : 0;
}

KSString& KSString::operator=(const char* text) {
  if (text == data_) return *this;
  // The copy is made before the old buffer goes: text may point into it.
  KSStringRep* rep =
      text != nullptr ? MakeRep(text, CheckedLength(std::strlen(text)), nullptr, 0) : nullptr;
  clear();
  adopt(rep);
  return *this;
}

KSString& KSString::operator=(const KSString& other) {
  assign(other);
  return *this;
}

KSString& KSString::operator=(KSString&& other) noexcept {
  // Without this check a self-move would clear the string and lose its text.
  if (&other != this) {
    clear();
    adopt(other.rep_);
    other.rep_ = nullptr;
    other.data_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

void KSString::assign(const KSString& other) {
  // Two strings on one representation already have a share each, so the count stays as it is; two
  // empty strings stop here as well.
  if (&other == this || other.rep_ == rep_) return;
  KSStringRep* rep = other.rep_;
  if (rep != nullptr) ++rep->count;
  clear();
  adopt(rep);
}

void KSString::clear() {
  KSStringRep* rep = rep_;
  rep_ = nullptr;
  data_ = nullptr;
  length_ = 0;
  Release(rep);
}

bool KSString::operator==(const char* text) const {
  if (length_ == 0) return text == nullptr || *text == '\0';
  if (text == nullptr) return false;
  // The lengths are compared first, so memcmp stays within text. A string with a NUL byte inside
  // equals no text, as strlen would stop short of it.
  return std::strlen(text) == static_cast<std::size_t>(length_) &&
         std::memcmp(data_, text, static_cast<std::size_t>(length_)) == 0;
}

bool KSString::operator==(const KSString& other) const { return *this == other.data(); }

KSString operator+(const KSString& a, const KSString& b) {
  return KSString(a.data(), a.length(), b.data(), b.length());
}

KSString operator+(const KSString& a, const char* b) {
  const int n = b != nullptr ? static_cast<int>(strnlen(b, INT_MAX - 1)) : 0;
  return KSString(a.data(), a.length(), b, n);
}

KSString operator+(const char* a, const KSString& b) {
  const int n = a != nullptr ? static_cast<int>(strnlen(a, INT_MAX - 1)) : 0;
  return KSString(a, n, b.data(), b.length());
}
