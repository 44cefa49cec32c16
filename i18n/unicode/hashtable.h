// Hashtable: the library's map from key objects to untyped values, an
// open-addressing table with double hashing over a fixed series of prime
// sizes. Keys derive from Hashkey; UnicodeStringKey and LongKey are the two
// kinds the library uses. Values are never null.
//
// No locks: a table belongs to one thread or its users serialise access.
#ifndef KS_I18N_UNICODE_HASHTABLE_H
#define KS_I18N_UNICODE_HASHTABLE_H

#include "i18n/unicode/unistring.h"

class Hashkey {
 public:
  virtual ~Hashkey() {}
  virtual int hashCode() const = 0;
  virtual bool operator==(const Hashkey& that) const = 0;
  // An address that identifies the concrete class.
  virtual const void* getDynamicClassID() const = 0;
};

class UnicodeStringKey : public Hashkey {
 public:
  explicit UnicodeStringKey(const UnicodeString& s) : fString(s) {}
  int hashCode() const override { return fString.hashCode(); }
  bool operator==(const Hashkey& that) const override;
  const void* getDynamicClassID() const override { return &fgClassID; }
  static const void* getStaticClassID() { return &fgClassID; }
  const UnicodeString& string() const { return fString; }

 private:
  static const char fgClassID;
  UnicodeString fString;
};

class LongKey : public Hashkey {
 public:
  explicit LongKey(int value) : fValue(value) {}
  int hashCode() const override { return fValue; }
  bool operator==(const Hashkey& that) const override;
  const void* getDynamicClassID() const override { return &fgClassID; }
  static const void* getStaticClassID() { return &fgClassID; }
  int value() const { return fValue; }

 private:
  static const char fgClassID;
  int fValue;
};

class Hashtable {
 public:
  typedef void ValueDeleter(void* value);

  static constexpr int DELETED = static_cast<int>(0x80000000);
  static constexpr int EMPTY = static_cast<int>(0x80000001);
  static constexpr int MAX_UNUSED = EMPTY;
  static constexpr int PRIMES_LENGTH = 28;
  static const int PRIMES[PRIMES_LENGTH];

  Hashtable();
  Hashtable(char deleteKeys, ValueDeleter* valueDeleter);
  explicit Hashtable(int initialSize);
  virtual ~Hashtable();
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  // Inserts or replaces. Answers the old value, or null when there was none
  // or the value deleter took it. When the table owns its keys and already
  // holds an equal key, it keeps its own and deletes the one passed.
  void* put(Hashkey* key, void* value);
  void* get(const Hashkey& key) const;
  // Answers the old value (null when none, or when the value deleter took it).
  void* remove(const Hashkey& key);
  int count() const { return fCount; }
  int capacity() const { return fLength; }

  class Enumeration {
   public:
    explicit Enumeration(const Hashtable& table);
    bool hasMoreElements() const { return fRemaining > 0; }
    // Next entry in slot order; false when none is left.
    bool nextElement(Hashkey*& key, void*& value);
    // Removes the entry last returned (neither key nor value is deleted) and
    // answers its value.
    void* removeElement();

   private:
    Hashtable& fTable;
    int fSlot = -1;
    int fRemaining;
  };
  // The caller deletes the enumeration. Changing the table by put or remove
  // while an enumeration is open is not supported.
  Enumeration* createEnumeration() const;

  // Index of the largest prime of PRIMES that is <= n; 0 when n < 37.
  static int leastGreaterPrimeIndex(int n);

 private:
  void initialize(int primeIndex);
  void rehash();
  void putInternal(Hashkey* key, int hash, void* value);
  // The key's slot, or where it would go; -1 only when the table has
  // neither the key nor any free slot (which the water marks rule out).
  int find(const Hashkey& key, int hash) const;

  int fPrimeIndex = 0;
  int fHighWaterMark = 0;
  int fLowWaterMark = 0;
  float fHighWaterFactor = 0.5F;
  float fLowWaterFactor = 0.0F;
  int fCount = 0;
  int* fHashes = nullptr;
  void** fValues = nullptr;
  Hashkey** fKeys = nullptr;
  int fLength = 0;
  bool fDeleteKeys = false;
  ValueDeleter* fValueDeleter = nullptr;
  // Removed slots: they count against the high-water mark so that a long
  // churn of removals and insertions rebuilds the table before its free
  // slots run out.
  int fDeletedCount = 0;
};

#endif
