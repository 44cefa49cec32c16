// ResourceBundle: a locale's named resources (strings, arrays of strings,
// two-dimensional arrays of strings, tagged arrays) read from resource text
// files, with fallback along the locale's path: the locale with its trailing
// "_" fields cut off, then the default locale, then the root "Default".
//
// Status arguments (int&): 0 success; -128 the resource came from a locale
// made by cutting the name; -127 from the default or the root locale; 2
// resource missing (no file, no table, no tag, or another kind of value); 3
// malformed resource file; 4 unreadable resource file. A lookup entered with
// a status above 0 does nothing.
//
// Parsed locale tables stay in a process-wide cache: each file is read at
// most once per process. A ResourceBundle object is used by one thread at a
// time; separate bundles may be used concurrently.
#ifndef KS_I18N_UNICODE_RESBUND_H
#define KS_I18N_UNICODE_RESBUND_H

#include <cstdio>

#include "i18n/unicode/hashtable.h"
#include "i18n/unicode/locid.h"
#include "i18n/unicode/unistring.h"

class ResourceValue;

class ResourceBundle {
 public:
  static constexpr int kFallbackCut = -128;      // from a locale made by cutting the name
  static constexpr int kFallbackDefault = -127;  // from the default or the root locale
  static constexpr int kMissingResource = 2;
  static constexpr int kInvalidFormat = 3;
  static constexpr int kFileAccessError = 4;

  static const char* const kDefaultSuffix;       // ".txt"
  static const char* const kDefaultFilename;     // "default"
  static const char* const kDefaultLocaleName;   // "Default"
  static const char* const kIndexLocaleName;     // "Index"
  static const char* const kIndexFilename;       // "index"
  static const char* const kIndexTag;            // "InstalledLocales"
  static constexpr unsigned short kSeparator = 0xF8FF;
  static const UnicodeString& kVersionTag();     // "Version"
  static const char* const kVersionSeparator;    // "."
  static const char* const kDefaultMinorVersion; // "0"

  // The parser's transition table: 17 states by 4 token columns (string,
  // "{", "}", ","), each {next state, action}. State 0 is the error state.
  struct Transition {
    int nextState;
    int action;
  };
  static constexpr int kStateCount = 17;
  static const Transition kTransitionTable[kStateCount][4];

  // path is put in front of every file name and ends with the directory
  // separator.
  ResourceBundle(const UnicodeString& path, const Locale& locale, int& status);
  ResourceBundle(const UnicodeString& path, int& status);
  ResourceBundle(const UnicodeString& path, const Locale& locale, const char* suffix,
                 int& status);
  ResourceBundle(const UnicodeString& path, const char* suffix, int& status);
  // Reads the one file path + localeName + suffix into the bundle itself,
  // without cache or lock; keeps the first four locale blocks of the file.
  ResourceBundle(const UnicodeString& path, const UnicodeString& localeName, const char* suffix,
                 int& status);
  ~ResourceBundle();
  ResourceBundle(const ResourceBundle&) = delete;
  ResourceBundle& operator=(const ResourceBundle&) = delete;

  void getString(const UnicodeString& tag, UnicodeString& result, int& status) const;
  // The array belongs to the cache; count receives its length.
  const UnicodeString* getStringArray(const UnicodeString& tag, int& count, int& status) const;
  void getArrayItem(const UnicodeString& tag, int index, UnicodeString& result,
                    int& status) const;
  const UnicodeString** get2dArray(const UnicodeString& tag, int& rowCount, int& columnCount,
                                   int& status) const;
  void get2dArrayItem(const UnicodeString& tag, int row, int column, UnicodeString& result,
                      int& status) const;
  void getTaggedArrayItem(const UnicodeString& tag, const UnicodeString& itemTag,
                          UnicodeString& result, int& status) const;
  // itemTags and items are new arrays of count strings; delete both with
  // delete[].
  void getTaggedArray(const UnicodeString& tag, UnicodeString*& itemTags, UnicodeString*& items,
                      int& count, int& status) const;
  // "1." and the "Version" resource, or "1.0" without one; owned by the
  // bundle.
  const char* getVersionNumber() const;
  // The "InstalledLocales" list of path + "index.txt" (owned by the cache),
  // or null with count 0.
  static const UnicodeString* listInstalledLocales(const UnicodeString& path, int& count);

  // Name of the locale whose table the bundle found first.
  const UnicodeString& getRealLocale() const { return fRealLocale; }

  // Parses a resource file; callback receives each finished locale table in
  // file order and takes ownership of it.
  typedef void (*ParseCallback)(const UnicodeString& localeName, Hashtable* table, void* context);
  static void parse(const char* filename, ParseCallback callback, void* context, int& status);
  // The same over an open stream, which the parse closes.
  static void parse(FILE* file, ParseCallback callback, void* context, int& status);

  // A locale name turns into a file name; names holding anything but ASCII
  // letters, digits and "_" are refused before any file is opened.
  static bool isSafeLocaleName(const UnicodeString& name);

  class LocaleFallbackIterator {
   public:
    LocaleFallbackIterator(const UnicodeString& startingLocale, const UnicodeString& root,
                           char useDefaultLocale);
    bool nextLocale(int& status);
    const UnicodeString& getLocale() const { return fLocale; }

   private:
    void chopLocale();
    UnicodeString fLocale;
    UnicodeString fDefaultLocale;
    UnicodeString fRoot;
    bool fUseDefaultLocale;
    bool fTriedDefaultLocale = false;
    bool fTriedRoot = false;
  };

 private:
  static constexpr int kDataSlots = 4;

  void constructForLocale(const UnicodeString& path, const Locale& locale, const char* suffix,
                          int& status);
  const Hashtable* getHashtableForLocale(const UnicodeString& desiredLocale,
                                         UnicodeString& returnedLocale, int& status);
  const Hashtable* getHashtableForLocale(const UnicodeString& desiredLocale, int& status) const;
  const ResourceValue* getDataForTag(const UnicodeString& tag, int& status) const;

  static const Hashtable* getFromCache(const UnicodeString& path, const UnicodeString& locale,
                                       const UnicodeString& suffix);
  static const Hashtable* getFromCacheWithFallback(const UnicodeString& path,
                                                   const UnicodeString& desiredLocale,
                                                   UnicodeString& returnedLocale,
                                                   const UnicodeString& suffix, int& status);
  static bool parseIfUnparsed(const UnicodeString& path, const UnicodeString& locale,
                              const UnicodeString& suffix, int& status);
  static void addToCache(const UnicodeString& localeName, Hashtable* table, void* context);
  static void saveCollationHashtable(const UnicodeString& localeName, Hashtable* table,
                                     void* context);
  static char* createFilename(const UnicodeString& path, const UnicodeString& localeName,
                              const UnicodeString& suffix);
  static UnicodeString makeHashkey(const UnicodeString& localeName, const UnicodeString& suffix,
                                   const UnicodeString& path);

  UnicodeString fPath;
  UnicodeString fSuffix;
  mutable const Hashtable* fData[kDataSlots] = {nullptr, nullptr, nullptr, nullptr};
  mutable bool fLoaded[kDataSlots] = {false, false, false, false};
  bool fIsDataOwned = false;
  UnicodeString fRealLocale;
  LocaleFallbackIterator* fLocaleIterator = nullptr;
  mutable char* fVersionID = nullptr;
};

#endif
