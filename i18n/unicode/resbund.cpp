/*
 * Finds a locale's resources by tag in hash tables parsed from text files. A bundle opened for a
 * Locale takes its first table from a process-wide cache, parsing files along the fallback path
 * until one can be served, and getDataForTag fills its other slots with parent tables as lookups
 * need them. The typed getters go through getDataForTag and then asList, which checks the kind of
 * value. The cache and the record of parsed files are shared by bundles and used under the library
 * lock. A bundle opened by locale name reads one file into tables of its own and uses neither.
 */
#include "i18n/unicode/resbund.h"

#include <cstring>
#include <new>
#include <vector>

#include "i18n/unicode/internal.h"
#include "i18n/unicode/rbdata.h"

const char* const ResourceBundle::kDefaultSuffix = ".txt";
const char* const ResourceBundle::kDefaultFilename = "default";
const char* const ResourceBundle::kDefaultLocaleName = "Default";
const char* const ResourceBundle::kIndexLocaleName = "Index";
const char* const ResourceBundle::kIndexFilename = "index";
const char* const ResourceBundle::kIndexTag = "InstalledLocales";
const char* const ResourceBundle::kVersionSeparator = ".";
const char* const ResourceBundle::kDefaultMinorVersion = "0";

// Built at the first call and not destroyed, so it does not depend on the order in which statics
// are set up or torn down.
const UnicodeString& ResourceBundle::kVersionTag() {
  static const UnicodeString* const tag = new UnicodeString("Version");
  return *tag;
}

namespace {

// Locale tables by cache key. A table is never freed: bundles borrow the
// tables they found. A later block of the same locale replaces a table in
// the cache; the replaced one is kept here, reachable, for the bundles that
// still use it.
class ResourceBundleCache : public Hashtable {
 public:
  ResourceBundleCache() : Hashtable(true, &ResourceBundleCache::deleteValue) {}
  static void deleteValue(void* value) {
    if (value != nullptr) retired().push_back(static_cast<Hashtable*>(value));
  }
  static std::vector<Hashtable*>& retired() {
    static auto* const list = new std::vector<Hashtable*>;
    return *list;
  }
};

// Names of the files parsed already (value: the marker 1).
class VisitedFileCache : public Hashtable {
 public:
  // The values are a marker cast to a pointer, not allocated objects, so there must be no deleter
  // to run on them.
  VisitedFileCache() : Hashtable(true, nullptr) {}
};

// Both live until the process ends; guarded by the library lock.
ResourceBundleCache& fgCache() {
  static auto* const cache = new ResourceBundleCache;
  return *cache;
}

VisitedFileCache& fgVisitedFiles() {
  static auto* const visited = new VisitedFileCache;
  return *visited;
}

// Carries to addToCache the two parts of the cache key that the parser does not know. The pointers
// borrow the arguments of parseIfUnparsed and are good only during that parse.
struct ParseContext {
  const UnicodeString* path;
  const UnicodeString* suffix;
};

// Must not be null, because a null result from the visited table means that the file has not been
// parsed.
void* const kVisited = reinterpret_cast<void*>(1);

bool hasValue(const ResourceValue* value, const void* classID) {
  return value != nullptr && value->getDynamicClassID() == classID;
}

// The value as a List when it is one; otherwise null with status set to
// kMissingResource (a missing tag and a value of another kind alike).
template <class List>
const List* asList(const ResourceValue* value, int& status) {
  // The class ID check is what makes the static_cast below valid. On success status keeps what the
  // tag lookup left in it.
  if (!hasValue(value, List::getStaticClassID())) {
    status = ResourceBundle::kMissingResource;
    return nullptr;
  }
  return static_cast<const List*>(value);
}

}  // namespace

// ---- names and cache ----------------------------------------------------

bool ResourceBundle::isSafeLocaleName(const UnicodeString& name) {
  if (name.isBogus()) return false;
  for (int i = 0; i < name.length(); ++i) {
    unsigned short c = name[i];
    // Characters such as "." and "/" are refused, so "../en" fails at its first character. An
    // empty name passes, since the loop has nothing to refuse.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// The separator keeps the parts apart: without it, different splits of the same text would share a
// key. Locale "en", suffix ".txt" and path "res/" give "en", U+F8FF, ".txt", U+F8FF, "res/".
// Storing and looking up must both build the key here.
UnicodeString ResourceBundle::makeHashkey(const UnicodeString& localeName,
                                          const UnicodeString& suffix,
                                          const UnicodeString& path) {
  UnicodeString key(localeName);
  key += kSeparator;
  key += suffix;
  key += kSeparator;
  key += path;
  return key;
}

// Path "res/", locale "en_US" and suffix ".txt" give "res/en_US.txt". The caller frees the result
// with delete[].
char* ResourceBundle::createFilename(const UnicodeString& path, const UnicodeString& localeName,
                                     const UnicodeString& suffix) {
  UnicodeString name(path);
  name += localeName;
  name += suffix;
  char* result = new char[name.length() + 1];
  name.extract(0, name.length(), result);
  result[name.length()] = 0;
  return result;
}

const Hashtable* ResourceBundle::getFromCache(const UnicodeString& path,
                                              const UnicodeString& locale,
                                              const UnicodeString& suffix) {
  UnicodeStringKey key(makeHashkey(locale, suffix, path));
  // The lock covers the lookup alone. The table may be used after it is released because cached
  // tables are not freed, even when replaced.
  ks_unicode::LibraryLock lock;
  return static_cast<const Hashtable*>(fgCache().get(key));
}

void ResourceBundle::addToCache(const UnicodeString& localeName, Hashtable* table,
                                void* context) {
  // Runs inside parseIfUnparsed, which holds the library lock.
  auto* c = static_cast<ParseContext*>(context);
  // The key uses the name of the block, not of the file, so one file can supply tables for several
  // locales.
  fgCache().put(new UnicodeStringKey(makeHashkey(localeName, *c->suffix, *c->path)), table);
}

// Returns true only when this call parsed the file; a refused name, a file parsed before and one
// that cannot be opened all give false. A parse error still returns true and shows in status
// alone, so callers must check both. The lock spans the check, the parse and the marking, so two
// threads cannot parse the same file.
bool ResourceBundle::parseIfUnparsed(const UnicodeString& path, const UnicodeString& locale,
                                     const UnicodeString& suffix, int& status) {
  if (!isSafeLocaleName(locale)) return false;
  char* filename = createFilename(path, locale, suffix);
  UnicodeString name(filename);
  bool parsed = false;
  {
    ks_unicode::LibraryLock lock;
    UnicodeStringKey key(name);
    if (fgVisitedFiles().get(key) == nullptr) {
      FILE* file = std::fopen(filename, "r");
      if (file != nullptr) {
        ParseContext context{&path, &suffix};
        parse(file, &ResourceBundle::addToCache, &context, status);
        // The file is marked even when its parse failed, so it is not read again. One that could
        // not be opened stays unmarked and is tried again at the next request.
        fgVisitedFiles().put(new UnicodeStringKey(name), kVisited);
        parsed = true;
      }
    }
  }
  delete[] filename;
  return parsed;
}

// Searches the cache without opening files. For "fr_CA" with default locale "en_US" the order is
// fr_CA, fr, en_US, en, Default. Status ends as 0 for the first, kFallbackCut for fr,
// kFallbackDefault for the last three, and kMissingResource when none is cached.
const Hashtable* ResourceBundle::getFromCacheWithFallback(const UnicodeString& path,
                                                          const UnicodeString& desiredLocale,
                                                          UnicodeString& returnedLocale,
                                                          const UnicodeString& suffix,
                                                          int& status) {
  if (status > 0) return nullptr;
  status = 0;
  LocaleFallbackIterator iterator(desiredLocale, UnicodeString(kDefaultLocaleName), true);
  do {
    const Hashtable* table = getFromCache(path, iterator.getLocale(), suffix);
    if (table != nullptr) {
      returnedLocale = iterator.getLocale();
      return table;
    }
  } while (iterator.nextLocale(status));
  return nullptr;
}

// ---- fallback path ------------------------------------------------------

ResourceBundle::LocaleFallbackIterator::LocaleFallbackIterator(const UnicodeString& startingLocale,
                                                               const UnicodeString& root,
                                                               char useDefaultLocale)
    : fLocale(startingLocale), fRoot(root), fUseDefaultLocale(useDefaultLocale != 0) {
  if (fUseDefaultLocale) Locale::getDefault().getName(fDefaultLocale);
}

// Cuts at the last "_", so "en_US_POSIX" becomes "en_US", then "en", then empty. Index 0 is not
// examined: a name like "_US" goes straight to empty, which nextLocale takes as the end of this
// path.
void ResourceBundle::LocaleFallbackIterator::chopLocale() {
  int cut = -1;
  for (int i = fLocale.length() - 1; i >= 1; --i) {
    if (fLocale[i] == '_') {
      cut = i;
      break;
    }
  }
  if (cut > 0) {
    fLocale.remove(cut);
  } else {
    fLocale.remove();
  }
}

bool ResourceBundle::LocaleFallbackIterator::nextLocale(int& status) {
  if (fUseDefaultLocale) {
    // Compared before the cut, while fLocale still holds the name just tried. If the path has
    // passed through the default locale, as with "en_US" and default "en", nextLocale goes on to
    // the root instead of starting the default again.
    fTriedDefaultLocale = fTriedDefaultLocale || fLocale.compare(fDefaultLocale) == 0;
  }
  chopLocale();
  // Once the walk has moved to the default locale, cutting that name still counts as
  // kFallbackDefault.
  if (status != kFallbackDefault) status = kFallbackCut;
  if (fLocale.length() > 0) return true;
  if (fUseDefaultLocale && !fTriedDefaultLocale) {
    fLocale = fDefaultLocale;
    fTriedDefaultLocale = true;
    status = kFallbackDefault;
    return true;
  }
  if (!fTriedRoot) {
    fLocale = fRoot;
    fTriedRoot = true;
    status = kFallbackDefault;
    return true;
  }
  status = kMissingResource;
  return false;
}

// ---- opening ------------------------------------------------------------

ResourceBundle::ResourceBundle(const UnicodeString& path, const Locale& locale, int& status) {
  constructForLocale(path, locale, kDefaultSuffix, status);
}

ResourceBundle::ResourceBundle(const UnicodeString& path, int& status) {
  constructForLocale(path, Locale::getDefault(), kDefaultSuffix, status);
}

ResourceBundle::ResourceBundle(const UnicodeString& path, const Locale& locale,
                               const char* suffix, int& status) {
  constructForLocale(path, locale, suffix, status);
}

ResourceBundle::ResourceBundle(const UnicodeString& path, const char* suffix, int& status) {
  constructForLocale(path, Locale::getDefault(), suffix, status);
}

// Fills the slots in file order, so getDataForTag prefers earlier blocks. The callback owns each
// table it receives, so one that finds no free slot must be deleted here.
void ResourceBundle::saveCollationHashtable(const UnicodeString&, Hashtable* table,
                                            void* context) {
  auto* bundle = static_cast<ResourceBundle*>(context);
  for (int i = 0; i < kDataSlots; ++i) {
    if (bundle->fData[i] == nullptr) {
      bundle->fData[i] = table;
      return;
    }
  }
  delete table;
}

ResourceBundle::ResourceBundle(const UnicodeString& path, const UnicodeString& localeName,
                               const char* suffix, int& status)
    : fPath(path), fSuffix(suffix), fIsDataOwned(true), fRealLocale(localeName) {
  status = 0;
  if (!isSafeLocaleName(localeName)) {
    status = kMissingResource;
  } else {
    char* filename = createFilename(fPath, localeName, fSuffix);
    FILE* file = std::fopen(filename, "r");
    delete[] filename;
    if (file == nullptr) {
      status = kMissingResource;
    } else {
      parse(file, &ResourceBundle::saveCollationHashtable, this, status);
    }
  }
  // Marks empty slots as loaded too, so getDataForTag does not try to fill them along a fallback
  // path. After a failed open, lookups simply end in kMissingResource.
  for (bool& loaded : fLoaded) loaded = true;
}

ResourceBundle::~ResourceBundle() {
  delete fLocaleIterator;
  delete[] fVersionID;
  // Tables taken from the cache are shared with other bundles and must not be deleted here.
  if (fIsDataOwned) {
    for (const Hashtable* table : fData) delete table;
  }
}

void ResourceBundle::constructForLocale(const UnicodeString& path, const Locale& locale,
                                        const char* suffix, int& status) {
  fPath = path;
  fSuffix = UnicodeString(suffix);
  fIsDataOwned = false;
  fVersionID = nullptr;
  status = 0;
  locale.getName(fRealLocale);
  if (fRealLocale.empty()) fRealLocale = UnicodeString(kDefaultLocaleName);
  for (int i = 0; i < kDataSlots; ++i) {
    fData[i] = nullptr;
    fLoaded[i] = false;
  }
  UnicodeString returnedLocale;
  fData[0] = getHashtableForLocale(fRealLocale, returnedLocale, status);
  fLoaded[0] = true;
  // Fallback results are negative, so they count as found. The iterator below then starts from the
  // locale actually found and leaves the default locale out: if "fr_CA" was served by "en_US", the
  // later slots try en and Default. Four slots hold the whole path of a three-field name:
  // en_US_POSIX, en_US, en, Default.
  if (status <= 0) fRealLocale = returnedLocale;
  fLocaleIterator = new LocaleFallbackIterator(fRealLocale, UnicodeString(kDefaultLocaleName), false);
}

// Finds the bundle's first table, accepting a substitute from the fallback path and naming it in
// returnedLocale. An exact cache hit avoids any file access; a parse error ends the search at
// once.
const Hashtable* ResourceBundle::getHashtableForLocale(const UnicodeString& desiredLocale,
                                                       UnicodeString& returnedLocale,
                                                       int& status) {
  if (status > 0) return nullptr;
  status = 0;
  const Hashtable* table = getFromCache(fPath, desiredLocale, fSuffix);
  if (table != nullptr) {
    returnedLocale = desiredLocale;
    return table;
  }
  // This walk yields file names, so its root is "default"; the cache walk looks for block names
  // and ends at "Default".
  LocaleFallbackIterator iterator(desiredLocale, UnicodeString(kDefaultFilename), true);
  // Kept apart from status, which must tell where the table was found, not which file was being
  // read.
  int iteratorStatus = 0;
  bool parsedAny = false;
  do {
    if (parseIfUnparsed(fPath, iterator.getLocale(), fSuffix, status)) {
      if (status > 0) return nullptr;
      status = 0;
      parsedAny = true;
      // Starts again from desiredLocale, because the file may hold blocks of other locales and a
      // nearer table may be cached already. With no file for fr_CA and fr cached earlier, parsing
      // en_US.txt here still returns fr.
      table = getFromCacheWithFallback(fPath, desiredLocale, returnedLocale, fSuffix, status);
      if (table != nullptr && status <= 0) return table;
    }
  } while (iterator.nextLocale(iteratorStatus));
  status = kMissingResource;
  if (!parsedAny) {
    // Every file was read before (or is missing): serve what earlier parses
    // cached.
    status = 0;
    return getFromCacheWithFallback(fPath, desiredLocale, returnedLocale, fSuffix, status);
  }
  return nullptr;
}

// Accepts desiredLocale's own table and no substitute, since getDataForTag does the walk over
// parents itself. When the files run out, nextLocale has set status to kMissingResource.
const Hashtable* ResourceBundle::getHashtableForLocale(const UnicodeString& desiredLocale,
                                                       int& status) const {
  if (status > 0) return nullptr;
  status = 0;
  const Hashtable* table = getFromCache(fPath, desiredLocale, fSuffix);
  if (table != nullptr) return table;
  // Files along the path are parsed because a file may hold blocks of other
  // locales.
  LocaleFallbackIterator iterator(desiredLocale, UnicodeString(kDefaultFilename), false);
  do {
    int parseStatus = 0;
    if (parseIfUnparsed(fPath, iterator.getLocale(), fSuffix, parseStatus)) {
      if (parseStatus > 0) {
        status = parseStatus;
        return nullptr;
      }
      table = getFromCache(fPath, desiredLocale, fSuffix);
      if (table != nullptr) return table;
    }
  } while (iterator.nextLocale(status));
  return nullptr;
}

// Searches the slots from the most specific table to the root, so a tag absent from one table is
// looked for in the next. Slots are loaded on first need, which changes the bundle although the
// method is const.
const ResourceValue* ResourceBundle::getDataForTag(const UnicodeString& tag, int& status) const {
  UnicodeStringKey key(tag);
  for (int i = 0; i < kDataSlots; ++i) {
    if (!fLoaded[i] && fData[i] == nullptr) {
      // Set before the attempt, so a slot that cannot be filled is not tried again and the
      // iterator advances once for each slot.
      fLoaded[i] = true;
      if (fLocaleIterator != nullptr && fLocaleIterator->nextLocale(status)) {
        // nextLocale has just replaced status with a fallback value, so a failure in an earlier
        // slot does not make this call return at once.
        fData[i] = getHashtableForLocale(fLocaleIterator->getLocale(), status);
      }
    }
    if (fData[i] != nullptr) {
      auto* value = static_cast<const ResourceValue*>(fData[i]->get(key));
      if (value != nullptr) {
        status = 0;
        return value;
      }
    }
  }
  status = kMissingResource;
  return nullptr;
}

// ---- lookups ------------------------------------------------------------

void ResourceBundle::getString(const UnicodeString& tag, UnicodeString& result,
                               int& status) const {
  if (status > 0) return;
  auto* list = asList<StringList>(getDataForTag(tag, status), status);
  if (list == nullptr) return;
  // A list of several strings is not a string resource: it is reported as missing, not cut to its
  // first item.
  if (list->length() != 1) {
    status = kMissingResource;
    return;
  }
  result = (*list)[0];
}

const UnicodeString* ResourceBundle::getStringArray(const UnicodeString& tag, int& count,
                                                    int& status) const {
  if (status > 0) return nullptr;
  auto* list = asList<StringList>(getDataForTag(tag, status), status);
  if (list == nullptr) return nullptr;
  // On failure count is left as the caller set it.
  count = list->length();
  return list->strings();
}

void ResourceBundle::getArrayItem(const UnicodeString& tag, int index, UnicodeString& result,
                                  int& status) const {
  if (status > 0) return;
  auto* list = asList<StringList>(getDataForTag(tag, status), status);
  if (list == nullptr) return;
  // The cast turns a negative index into a large value, so -1 fails the same test as an index past
  // the end.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(list->length())) {
    status = kMissingResource;
    return;
  }
  result = (*list)[index];
}

const UnicodeString** ResourceBundle::get2dArray(const UnicodeString& tag, int& rowCount,
                                                 int& columnCount, int& status) const {
  if (status > 0) return nullptr;
  auto* list = asList<String2dList>(getDataForTag(tag, status), status);
  if (list == nullptr) return nullptr;
  rowCount = list->getRowCount();
  columnCount = list->getColumnCount();
  return list->rows();
}

void ResourceBundle::get2dArrayItem(const UnicodeString& tag, int row, int column,
                                    UnicodeString& result, int& status) const {
  if (status > 0) return;
  auto* list = asList<String2dList>(getDataForTag(tag, status), status);
  if (list == nullptr) return;
  if (static_cast<unsigned>(row) >= static_cast<unsigned>(list->getRowCount()) ||
      static_cast<unsigned>(column) >= static_cast<unsigned>(list->getColumnCount())) {
    status = kMissingResource;
    return;
  }
  result = list->getString(row, column);
}

void ResourceBundle::getTaggedArrayItem(const UnicodeString& tag, const UnicodeString& itemTag,
                                        UnicodeString& result, int& status) const {
  if (status > 0) return;
  auto* list = asList<TaggedList>(getDataForTag(tag, status), status);
  if (list == nullptr) return;
  const UnicodeString* item = list->get(itemTag);
  if (item == nullptr) {
    status = kMissingResource;
    return;
  }
  result = *item;
}

// Items with the same index in the two arrays belong together, in the order the hash table
// enumerates them. If the lookup fails, itemTags, items and count are left untouched, so the
// caller must check status before using or deleting them. With count 0 the arrays are still
// allocated.
void ResourceBundle::getTaggedArray(const UnicodeString& tag, UnicodeString*& itemTags,
                                    UnicodeString*& items, int& count, int& status) const {
  if (status > 0) return;
  auto* list = asList<TaggedList>(getDataForTag(tag, status), status);
  if (list == nullptr) return;
  count = list->count();
  itemTags = new UnicodeString[count];
  items = new UnicodeString[count];
  Hashtable::Enumeration e(list->hashtable());
  Hashkey* key = nullptr;
  void* item = nullptr;
  for (int i = 0; i < count && e.nextElement(key, item); ++i) {
    itemTags[i] = static_cast<UnicodeStringKey*>(key)->string();
    items[i] = *static_cast<UnicodeString*>(item);
  }
}

// Builds the text once and keeps it, so the pointer stays valid until the bundle is destroyed. The
// lookup uses its own status: a missing tag leads to the default minor version, not to an error.
const char* ResourceBundle::getVersionNumber() const {
  if (fVersionID != nullptr) return fVersionID;
  UnicodeString minor;
  int status = 0;
  getString(kVersionTag(), minor, status);
  if (status > 0 || minor.empty()) minor = UnicodeString(kDefaultMinorVersion);
  int n = minor.length();
  // Room for "1", the separator, n characters and the terminator: a minor version of "5" gives
  // "1.5" in 4 bytes.
  fVersionID = new char[n + 3];
  fVersionID[0] = '1';
  fVersionID[1] = kVersionSeparator[0];
  minor.extract(0, n, fVersionID + 2);
  fVersionID[n + 2] = 0;
  return fVersionID;
}

// The file is named "index" but its block "Index", so the parse and the cache lookup use different
// names.
const UnicodeString* ResourceBundle::listInstalledLocales(const UnicodeString& path, int& count) {
  const UnicodeString index(kIndexLocaleName);
  const UnicodeString suffix(kDefaultSuffix);
  const Hashtable* table = getFromCache(path, index, suffix);
  if (table == nullptr) {
    int status = 0;
    if (parseIfUnparsed(path, UnicodeString(kIndexFilename), suffix, status)) {
      // The parse status is not examined: if the "Index" table was delivered before an error, it
      // is still used.
      table = getFromCache(path, index, suffix);
    }
  }
  if (table != nullptr) {
    auto* value = static_cast<const ResourceValue*>(table->get(UnicodeStringKey(UnicodeString(kIndexTag))));
    // A value of another kind is treated like a missing tag and ends in null with count 0.
    if (hasValue(value, StringList::getStaticClassID())) {
      auto* list = static_cast<const StringList*>(value);
      count = list->length();
      return list->strings();
    }
  }
  count = 0;
  return nullptr;
}
