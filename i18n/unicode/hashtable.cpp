/*
 * An open-addressing hash table of key and value pointers, held in three parallel arrays where the
 * hash entry also marks a slot as empty or deleted. Lookups, insertions and removals all go
 * through find(), which walks the slots by double hashing. put() and remove() call rehash() when
 * the counts cross the water marks, which moves entries to other slots, so a slot index does not
 * outlive such a call. Keys and values are freed by the table only if it was constructed to do so.
 */
#include "i18n/unicode/hashtable.h"

const char UnicodeStringKey::fgClassID = 0;
const char LongKey::fgClassID = 0;

bool UnicodeStringKey::operator==(const Hashkey& that) const {
  // The class check must come first, as the cast below is valid only for the same key class.
  if (that.getDynamicClassID() != getStaticClassID()) return false;
  const UnicodeString& other = static_cast<const UnicodeStringKey&>(that).fString;
  return fString.length() == other.length() && fString.compare(other) == 0;
}

bool LongKey::operator==(const Hashkey& that) const {
  return that.getDynamicClassID() == getStaticClassID() &&
         static_cast<const LongKey&>(that).fValue == fValue;
}

const int Hashtable::PRIMES[Hashtable::PRIMES_LENGTH] = {
    17,       37,       67,        131,       257,       521,       1031,      2053,
    4099,     8209,     16411,     32771,     65537,     131101,    262147,    524309,
    1048583,  2097169,  4194319,   8388617,   16777259,  33554467,  67108879,  134217757,
    268435459, 536870923, 1073741827, 2147483647};

Hashtable::Hashtable() { initialize(3); }

Hashtable::Hashtable(char deleteKeys, ValueDeleter* valueDeleter)
    : fDeleteKeys(deleteKeys != 0), fValueDeleter(valueDeleter) {
  initialize(3);
}

Hashtable::Hashtable(int initialSize) { initialize(leastGreaterPrimeIndex(initialSize - 1)); }

Hashtable::~Hashtable() {
  if (fDeleteKeys || fValueDeleter != nullptr) {
    for (int i = 0; i < fLength; ++i) {
      if (fHashes[i] <= MAX_UNUSED) continue;
      if (fDeleteKeys) delete fKeys[i];
      if (fValueDeleter != nullptr) fValueDeleter(fValues[i]);
    }
  }
  delete[] fHashes;
  delete[] fValues;
  delete[] fKeys;
}

// Gives the index of the largest listed prime not above n, or 0 if there is none: 99 gives index
// 2, the prime 67.
int Hashtable::leastGreaterPrimeIndex(int n) {
  int i = 0;
  while (i < PRIMES_LENGTH && PRIMES[i] <= n) ++i;
  return i == 0 ? 0 : i - 1;
}

// Replaces the array pointers without freeing them, so rehash() has to save the old ones first. An
// index outside the prime list is clamped to its nearest end.
void Hashtable::initialize(int primeIndex) {
  if (primeIndex < 0) primeIndex = 0;
  if (primeIndex >= PRIMES_LENGTH) primeIndex = PRIMES_LENGTH - 1;
  fPrimeIndex = primeIndex;
  fLength = PRIMES[primeIndex];
  fHashes = new int[fLength];
  fValues = new void*[fLength];
  fKeys = new Hashkey*[fLength];
  for (int i = 0; i < fLength; ++i) {
    fHashes[i] = EMPTY;
    fValues[i] = nullptr;
    fKeys[i] = nullptr;
  }
  fCount = 0;
  fDeletedCount = 0;
  fLowWaterMark = static_cast<int>(static_cast<float>(fLength) * fLowWaterFactor);
  fHighWaterMark = static_cast<int>(static_cast<float>(fLength) * fHighWaterFactor);
}

// Returns the slot holding the key; failing that, the first deleted slot passed, else the empty
// slot that ended the walk, else -1. Callers must check the slot's hash to tell a match from a
// free slot. The hash must not be negative, or the jump could be too.
int Hashtable::find(const Hashkey& key, int hash) const {
  int index = static_cast<int>(static_cast<unsigned>(hash ^ 0x04000000) % static_cast<unsigned>(fLength));
  int jump = 0;
  int firstDeleted = -1;
  // With a prime number of slots the double-hashing walk visits every slot
  // once in fLength steps; the search ends there even if no slot is EMPTY.
  for (int probes = 0; probes < fLength; ++probes) {
    int h = fHashes[index];
    // Comparing hashes first avoids most key comparisons and keeps the null key of a deleted slot
    // from being dereferenced.
    if (h == hash && key == *fKeys[index]) return index;
    if (h == EMPTY) return firstDeleted >= 0 ? firstDeleted : index;
    // The walk goes on past a deleted slot, since the key may have been stored further along while
    // that slot was in use.
    if (h == DELETED && firstDeleted < 0) firstDeleted = index;
    // The jump lies between 1 and fLength - 1. With 17 slots, hash 20 starts at slot 7 and jumps
    // by 20 % 16 + 1 = 5, visiting 7, 12, 0, 5.
    if (jump == 0) jump = (hash % (fLength - 1)) + 1;
    index = (index + jump) % fLength;
  }
  return firstDeleted;
}

void Hashtable::putInternal(Hashkey* key, int hash, void* value) {
  int index = find(*key, hash);
  if (index < 0) return;  // cannot happen below the high-water mark
  if (fHashes[index] <= MAX_UNUSED) {
    if (fHashes[index] == DELETED) --fDeletedCount;
    fHashes[index] = hash;
    fKeys[index] = key;
    ++fCount;
  }
  fValues[index] = value;
}

void Hashtable::rehash() {
  int* oldHashes = fHashes;
  void** oldValues = fValues;
  Hashkey** oldKeys = fKeys;
  int oldLength = fLength;
  int newIndex = fPrimeIndex;
  // If neither mark is crossed the size stays the same, and the rebuild merely clears out deleted
  // slots.
  if (fCount > fHighWaterMark) {
    ++newIndex;
  } else if (fCount < fLowWaterMark) {
    newIndex -= 2;
  }
  initialize(newIndex);
  for (int i = oldLength - 1; i >= 0; --i) {
    if (oldHashes[i] > MAX_UNUSED && oldValues[i] != nullptr) {
      // The stored hash is reused, so hashCode() is not called again.
      putInternal(oldKeys[i], oldHashes[i], oldValues[i]);
    }
  }
  delete[] oldHashes;
  delete[] oldValues;
  delete[] oldKeys;
}

// With fDeleteKeys set the table owns the key from this call on, even when it is refused or a
// matching key is already stored. The previous value is returned only if there is no value
// deleter.
void* Hashtable::put(Hashkey* key, void* value) {
  if (key == nullptr) return nullptr;
  if (value == nullptr) {
    // A null value cannot be told from a missing entry; refuse it.
    if (fDeleteKeys) delete key;
    return nullptr;
  }
  // Deleted slots lengthen the walks as live ones do, so they count towards the limit. This has to
  // precede find(), whose index a rehash would invalidate.
  if (fCount > fHighWaterMark || fCount + fDeletedCount > fHighWaterMark) rehash();
  // Clearing the sign bit keeps real hashes non-negative, apart from the slot markers; get() and
  // remove() must apply the same mask.
  int hash = key->hashCode() & 0x7FFFFFFF;
  int index = find(*key, hash);
  if (index < 0) {
    rehash();
    index = find(*key, hash);
    if (index < 0) {
      if (fDeleteKeys) delete key;
      return nullptr;
    }
  }
  if (fHashes[index] <= MAX_UNUSED) {
    if (fHashes[index] == DELETED) --fDeletedCount;
    fHashes[index] = hash;
    if (fDeleteKeys && fKeys[index] != nullptr) delete fKeys[index];
    fKeys[index] = key;
    ++fCount;
  } else if (fDeleteKeys && fKeys[index] != key) {
    delete key;  // the table keeps the key it has
  }
  void* old = fValues[index];
  if (fValueDeleter != nullptr) {
    // For a new entry old is null, so the deleter must accept a null pointer.
    fValueDeleter(old);
    old = nullptr;
  }
  fValues[index] = value;
  return old;
}

void* Hashtable::get(const Hashkey& key) const {
  int index = find(key, key.hashCode() & 0x7FFFFFFF);
  if (index < 0 || fHashes[index] <= MAX_UNUSED) return nullptr;
  return fValues[index];
}

void* Hashtable::remove(const Hashkey& key) {
  int index = find(key, key.hashCode() & 0x7FFFFFFF);
  if (index < 0 || fHashes[index] <= MAX_UNUSED) return nullptr;
  // Marking the slot EMPTY would end the walk here and hide keys stored beyond it.
  fHashes[index] = DELETED;
  ++fDeletedCount;
  // The argument is not read after this point, so it may be the stored key itself.
  if (fDeleteKeys) delete fKeys[index];
  fKeys[index] = nullptr;
  void* old = fValues[index];
  if (fValueDeleter != nullptr) {
    fValueDeleter(old);
    old = nullptr;
  }
  fValues[index] = nullptr;
  --fCount;
  if (fCount < fLowWaterMark) rehash();
  return old;
}

Hashtable::Enumeration* Hashtable::createEnumeration() const { return new Enumeration(*this); }

Hashtable::Enumeration::Enumeration(const Hashtable& table)
    : fTable(const_cast<Hashtable&>(table)), fRemaining(table.fCount) {}

bool Hashtable::Enumeration::nextElement(Hashkey*& key, void*& value) {
  // At the end fSlot stays on the last entry returned, which removeElement() can still remove.
  int i = fSlot + 1;
  while (i < fTable.fLength && fTable.fHashes[i] <= MAX_UNUSED) ++i;
  if (i >= fTable.fLength) return false;
  fSlot = i;
  --fRemaining;
  key = fTable.fKeys[i];
  value = fTable.fValues[i];
  return true;
}

// Removes the entry last returned by nextElement(); a second call finds the slot deleted and
// returns null. Unlike remove() it does not rehash, so the slots keep their places and the
// enumeration can continue.
void* Hashtable::Enumeration::removeElement() {
  if (fSlot < 0 || fSlot >= fTable.fLength || fTable.fHashes[fSlot] <= MAX_UNUSED) return nullptr;
  fTable.fHashes[fSlot] = DELETED;
  ++fTable.fDeletedCount;
  fTable.fKeys[fSlot] = nullptr;
  void* old = fTable.fValues[fSlot];
  fTable.fValues[fSlot] = nullptr;
  --fTable.fCount;
  return old;
}
