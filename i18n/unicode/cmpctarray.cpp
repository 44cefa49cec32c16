/*
 * Builds, edits and shrinks a two-level lookup table. Edits work on the expanded form, where each
 * block has its own 128 values, so set() expands a compacted table before writing. compact() lists
 * source positions, not values, reusing places where findOverlappingPosition() reports a fit, and
 * then gathers the values in one pass. A failed allocation sets fBogus, and the arrays are
 * replaced only once their successors exist, except in assignment, which drops both.
 */
#include "i18n/unicode/cmpctarray.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ks_unicode_detail {

template <typename T>
CompactArray<T>::CompactArray(T defaultValue) {
  fArray = new (std::nothrow) T[kUnicodeCount];
  fIndex = new (std::nothrow) unsigned short[kIndexCount];
  if (fArray == nullptr || fIndex == nullptr) {
    delete[] fArray;
    delete[] fIndex;
    fArray = nullptr;
    fIndex = nullptr;
    fBogus = true;
    return;
  }
  std::fill(fArray, fArray + kUnicodeCount, defaultValue);
  // Block i starts at i * 128; the last start, 511 * 128 = 65408, still fits 16 bits.
  for (int i = 0; i < kIndexCount; ++i) fIndex[i] = static_cast<unsigned short>(i << kBlockShift);
  fCount = kUnicodeCount;
}

template <typename T>
CompactArray<T>::CompactArray(unsigned short* index, T* array, int count)
    : fArray(array), fIndex(index), fCount(count), fIsCompact(count < kUnicodeCount) {}

template <typename T>
CompactArray<T>::CompactArray(const CompactArray& that) {
  *this = that;
}

template <typename T>
CompactArray<T>& CompactArray<T>::operator=(const CompactArray& that) {
  if (this == &that) return *this;
  T* array = nullptr;
  unsigned short* index = nullptr;
  if (that.fArray != nullptr) {
    // fCount must not exceed the real allocation, since the copy reads that many values.
    array = new (std::nothrow) T[that.fCount];
    if (array != nullptr) std::copy(that.fArray, that.fArray + that.fCount, array);
  }
  if (that.fIndex != nullptr) {
    index = new (std::nothrow) unsigned short[kIndexCount];
    if (index != nullptr) std::copy(that.fIndex, that.fIndex + kIndexCount, index);
  }
  delete[] fArray;
  delete[] fIndex;
  fArray = array;
  fIndex = index;
  fCount = that.fCount;
  fIsCompact = that.fIsCompact;
  fBogus = that.fBogus;
  if ((that.fArray != nullptr && array == nullptr) || (that.fIndex != nullptr && index == nullptr)) {
    // A half copy is unusable: drop it and say so.
    delete[] fArray;
    delete[] fIndex;
    fArray = nullptr;
    fIndex = nullptr;
    fCount = 0;
    fBogus = true;
  }
  return *this;
}

template <typename T>
CompactArray<T>::~CompactArray() {
  delete[] fArray;
  delete[] fIndex;
}

template <typename T>
void CompactArray<T>::expand() {
  if (!fIsCompact || fArray == nullptr) return;
  T* expanded = new (std::nothrow) T[kUnicodeCount];
  if (expanded == nullptr) {
    fBogus = true;
    return;
  }
  // get() goes through the old index, so all values must be read out before the next loop resets
  // it.
  for (int c = 0; c < kUnicodeCount; ++c) expanded[c] = get(static_cast<unsigned short>(c));
  for (int i = 0; i < kIndexCount; ++i) fIndex[i] = static_cast<unsigned short>(i << kBlockShift);
  delete[] fArray;
  fArray = expanded;
  fCount = kUnicodeCount;
  fIsCompact = false;
}

template <typename T>
void CompactArray<T>::set(unsigned short c, T value) {
  if (fIsCompact) expand();
  // Still compacted here means that expand() could not allocate; writing would change a value that
  // several units may share.
  if (fIsCompact || fArray == nullptr) return;
  fArray[c] = value;
}

template <typename T>
void CompactArray<T>::set(unsigned short start, unsigned short end, T value) {
  if (fIsCompact) expand();
  if (fIsCompact || fArray == nullptr || start > end) return;
  std::fill(fArray + start, fArray + end + 1, value);
}

template <typename T>
unsigned CompactArray<T>::findOverlappingPosition(unsigned start, const unsigned short* tempIndex,
                                                  int tempIndexCount, unsigned cycle) const {
  if (cycle == 0) cycle = 1;
  const unsigned limit = static_cast<unsigned>(tempIndexCount);
  unsigned i = 0;
  for (; i < limit; i += cycle) {
    // Near the end of the list only the overlap is compared: at i = limit - 3 three matching
    // values are enough, and the caller appends the other 125.
    unsigned n = std::min<unsigned>(kBlockCount, limit - i);
    unsigned j = 0;
    while (j < n && fArray[tempIndex[i + j]] == fArray[start + j]) ++j;
    if (j == n) return i;
  }
  // With cycle 3 and limit 128 the last candidate tried is 126, and a miss returns 129, one past
  // the end of the list.
  return i;
}

template <typename T>
void CompactArray<T>::compact(unsigned cycle) {
  if (fIsCompact || fArray == nullptr) return;
  if (cycle == 0) cycle = 1;
  // The cap keeps a gap to at most 127 positions, so the list stays within 128 + 511 * 255 =
  // 130433 entries, below the 131072 allocated.
  if (cycle > static_cast<unsigned>(kBlockCount)) cycle = kBlockCount;
  // Up to 65,536 positions when every block is new; a cycle above 1 can
  // leave gaps of up to cycle - 1 positions before a block, so the list may
  // grow past that before the result is found to be too large.
  unsigned short* tempIndex = new (std::nothrow) unsigned short[2 * kUnicodeCount];
  if (tempIndex == nullptr) {
    fBogus = true;
    return;
  }
  unsigned short newIndex[kIndexCount];
  for (int k = 0; k < kBlockCount; ++k) tempIndex[k] = static_cast<unsigned short>(k);
  newIndex[0] = 0;
  unsigned limit = kBlockCount;
  for (int i = 1; i < kIndexCount; ++i) {
    unsigned s = static_cast<unsigned>(i) << kBlockShift;
    unsigned p = findOverlappingPosition(s, tempIndex, static_cast<int>(limit), cycle);
    if (p + kBlockCount > limit) {
      // Appends just the part of the block beyond the list. In a gap k - p wraps, which yields s
      // minus the distance: with limit 128 and p 129, entry 128 becomes s - 1, a valid source
      // position because s is at least 128.
      for (unsigned k = limit; k < p + kBlockCount; ++k) tempIndex[k] = static_cast<unsigned short>(s + (k - p));
      limit = p + kBlockCount;
    }
    newIndex[i] = static_cast<unsigned short>(p);
  }
  // Every block's position fits 16 bits only when the compacted array does;
  // an array that did not shrink stays expanded.
  if (limit > static_cast<unsigned>(kUnicodeCount)) {
    delete[] tempIndex;
    return;
  }
  T* array = new (std::nothrow) T[limit];
  if (array == nullptr) {
    delete[] tempIndex;
    fBogus = true;
    return;
  }
  for (unsigned k = 0; k < limit; ++k) array[k] = fArray[tempIndex[k]];
  delete[] tempIndex;
  delete[] fArray;
  fArray = array;
  // Nothing in the object's arrays changes before this stage, so an early return leaves the
  // expanded table readable.
  std::memcpy(fIndex, newIndex, sizeof newIndex);
  fCount = static_cast<int>(limit);
  fIsCompact = true;
}

// The member bodies are visible only here, so another value type needs a line here and an extern
// one in the header.
template class CompactArray<signed char>;
template class CompactArray<short>;

}  // namespace ks_unicode_detail
