// Compact arrays: a value for each of the 65,536 UCS-2 code units, stored in
// blocks of 128 that may share storage. The character-property tables are
// compacted arrays of this kind; the expanding constructor, set() and
// compact() are the tools that produce them.
//
// Lookup of unit c in either form: array[index[c >> 7] + (c & 0x7F)].
#ifndef KS_I18N_UNICODE_CMPCTARRAY_H
#define KS_I18N_UNICODE_CMPCTARRAY_H

namespace ks_unicode_detail {

// The one design behind CompactByteArray and CompactShortArray; T is the
// stored value type.
template <typename T>
class CompactArray {
 public:
  static constexpr int kUnicodeCount = 65536;
  static constexpr int kBlockShift = 7;
  static constexpr int kBlockCount = 1 << kBlockShift;  // units per block
  static constexpr int kIndexShift = 16 - kBlockShift;
  static constexpr int kIndexCount = 1 << kIndexShift;  // blocks
  static constexpr int kBlockMask = kBlockCount - 1;

  // Expanded form: every unit answers defaultValue.
  explicit CompactArray(T defaultValue);
  // Takes the two arrays (index of kIndexCount entries, array of count
  // values) in place; they must have been allocated with new[] because the
  // object frees them. isCompact = count < 65536.
  CompactArray(unsigned short* index, T* array, int count);
  CompactArray(const CompactArray& that);
  CompactArray& operator=(const CompactArray& that);
  ~CompactArray();

  // Two loads, no branch.
  T get(unsigned short c) const { return fArray[fIndex[c >> kBlockShift] + (c & kBlockMask)]; }
  T operator[](unsigned short c) const { return get(c); }

  // Both expand a compacted array first; nothing happens when that fails.
  void set(unsigned short c, T value);
  void set(unsigned short start, unsigned short end, T value);  // inclusive

  // Shares storage between equal and overlapping blocks. Candidate
  // positions are tried every `cycle` values (at most 128); 1 gives the
  // tightest array.
  void compact(unsigned cycle = 1);
  void expand();

  // First candidate position (0, cycle, 2*cycle, ...) below tempIndexCount
  // where the block at source position start fits over the values listed in
  // tempIndex (also fitting over the list's tail only), else the first
  // candidate at or beyond tempIndexCount.
  unsigned findOverlappingPosition(unsigned start, const unsigned short* tempIndex,
                                   int tempIndexCount, unsigned cycle) const;

  T* getArray() const { return fArray; }
  unsigned short* getIndex() const { return fIndex; }
  int getCount() const { return fCount; }
  void setCount(int n) { fCount = n; }
  bool isCompacted() const { return fIsCompact; }
  bool isBogus() const { return fBogus; }

  // Kept for interface compatibility; they print nothing.
  void printIndex(int, int) const {}
  void printPlainArray(int, int, const unsigned short*) const {}

 private:
  T* fArray = nullptr;
  unsigned short* fIndex = nullptr;
  int fCount = 0;
  bool fIsCompact = false;
  bool fBogus = false;
};

extern template class CompactArray<signed char>;
extern template class CompactArray<short>;

}  // namespace ks_unicode_detail

// Signed 8-bit values per code unit.
using CompactByteArray = ks_unicode_detail::CompactArray<signed char>;
// Signed 16-bit values per code unit.
using CompactShortArray = ks_unicode_detail::CompactArray<short>;

#endif
