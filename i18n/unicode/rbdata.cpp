/*
 * Defines the data and clean-up behind the resource values: classes are told apart by the address
 * of fgClassID, not its content, and the deleters restore the type of untyped table values.
 */
#include "i18n/unicode/rbdata.h"

const char StringList::fgClassID = 0;
const char String2dList::fgClassID = 0;
const char TaggedList::fgClassID = 0;

String2dList::~String2dList() {
  // Rows go first, as their pointers live in the outer array.
  for (int i = 0; i < fRowCount; ++i) delete[] fStrings[i];
  delete[] fStrings;
}

TaggedList::TaggedList() : fHashtable(true, &TaggedList::deleteValue) {}

void TaggedList::put(const UnicodeString& tag, UnicodeString* value) {
  fHashtable.put(new UnicodeStringKey(tag), value);
}

const UnicodeString* TaggedList::get(const UnicodeString& tag) const {
  return static_cast<const UnicodeString*>(fHashtable.get(UnicodeStringKey(tag)));
}

void TaggedList::deleteValue(void* value) { delete static_cast<UnicodeString*>(value); }

void RBHashtable::valueDeleter(void* value) { delete static_cast<ResourceValue*>(value); }
