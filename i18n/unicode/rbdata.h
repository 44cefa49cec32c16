// The values of a resource bundle's locale table, as the resource-file
// parser builds them: a list of strings (a single string is a list of one),
// a two-dimensional array of strings, and a tagged array (item tag to
// string). A locale table (RBHashtable) maps tags to these values and owns
// both.
#ifndef KS_I18N_UNICODE_RBDATA_H
#define KS_I18N_UNICODE_RBDATA_H

#include "i18n/unicode/hashtable.h"
#include "i18n/unicode/unistring.h"

class ResourceValue {
 public:
  virtual ~ResourceValue() {}
  // The address of the concrete class's one-byte class datum.
  virtual const void* getDynamicClassID() const = 0;
};

class StringList : public ResourceValue {
 public:
  // Takes the array (allocated with new[]).
  StringList(UnicodeString* strings, int count) : fCount(count), fStrings(strings) {}
  ~StringList() override { delete[] fStrings; }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;

  const void* getDynamicClassID() const override { return &fgClassID; }
  static const void* getStaticClassID() { return &fgClassID; }
  int length() const { return fCount; }
  const UnicodeString& operator[](int i) const { return fStrings[i]; }
  const UnicodeString* strings() const { return fStrings; }

  static const char fgClassID;

 private:
  int fCount;
  UnicodeString* fStrings;
};

class String2dList : public ResourceValue {
 public:
  // Takes the row array and every row (each allocated with new[]).
  String2dList(UnicodeString** rows, int rowCount, int columnCount)
      : fRowCount(rowCount), fColumnCount(columnCount), fStrings(rows) {}
  ~String2dList() override;
  String2dList(const String2dList&) = delete;
  String2dList& operator=(const String2dList&) = delete;

  const void* getDynamicClassID() const override { return &fgClassID; }
  static const void* getStaticClassID() { return &fgClassID; }
  int getRowCount() const { return fRowCount; }
  int getColumnCount() const { return fColumnCount; }
  const UnicodeString& getString(int row, int column) const { return fStrings[row][column]; }
  const UnicodeString** rows() const { return const_cast<const UnicodeString**>(fStrings); }

  static const char fgClassID;

 private:
  int fRowCount;
  int fColumnCount;
  UnicodeString** fStrings;
};

class TaggedList : public ResourceValue {
 public:
  TaggedList();
  const void* getDynamicClassID() const override { return &fgClassID; }
  static const void* getStaticClassID() { return &fgClassID; }

  // Takes the string (allocated with new).
  void put(const UnicodeString& tag, UnicodeString* value);
  const UnicodeString* get(const UnicodeString& tag) const;
  int count() const { return fHashtable.count(); }
  const Hashtable& hashtable() const { return fHashtable; }

  static void deleteValue(void* value);
  static const char fgClassID;

 private:
  Hashtable fHashtable;
};

// A locale table: tags (UnicodeStringKey) to ResourceValues, both owned.
class RBHashtable : public Hashtable {
 public:
  RBHashtable() : Hashtable(true, &RBHashtable::valueDeleter) {}
  static void valueDeleter(void* value);
};

#endif
