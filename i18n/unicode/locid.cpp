/*
 * Builds locale names of the form language_COUNTRY_VARIANT and answers questions about them. The
 * parts are cut from the stored name on demand, while codes, numbers and display names are read
 * from resource bundles opened under the data directory for each call. The default locale, the
 * data directory and the installed-locale list are process-wide, set up on first use and each
 * guarded by its own lock. Changing the directory also drops the list, and terminateLibrary clears
 * all three, so pointers handed out earlier for the directory or the list end there.
 */
#include "i18n/unicode/locid.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "i18n/unicode/internal.h"
#include "i18n/unicode/locmap.h"
#include "i18n/unicode/putil.h"
#include "i18n/unicode/resbund.h"
#include "platform/base/ascii.h"

const char* const Locale::kLocaleString = "LocaleString";
const char* const Locale::kShortLanguage = "ShortLanguage";
const char* const Locale::kShortCountry = "ShortCountry";
const char* const Locale::kLocaleID = "LocaleID";
const char* const Locale::kLanguages = "Languages";
const char* const Locale::kCountries = "Countries";
const char* const Locale::kDefaultLocaleOfLastResort = "en";

namespace {

// The default locale and the installed-locale list each have a lock of
// their own; neither is held while the other or the library lock is taken
// by the same scope, so no two are ever nested the wrong way round.
std::mutex& defaultMutex() {
  static auto* const m = new std::mutex;
  return *m;
}

std::mutex& listMutex() {
  static auto* const m = new std::mutex;
  return *m;
}

// An empty name marks the default as not yet determined; getDefault fills it in. Callers hold
// defaultMutex.
Locale& defaultLocale() {
  static auto* const locale = new Locale;
  return *locale;
}

// Guarded by the library lock.
char* fgDataDirectory = nullptr;

// Guarded by listMutex().
Locale* localeList = nullptr;
int localeListCount = 0;

// The caller holds the library lock. The old buffer is freed first, which ends the life of any
// pointer getDataDirectory gave out, and the pointer is nulled so that a failed allocation leaves
// no dangling one. For example, "/opt/data" and "/opt/data/" both become "/opt/data/locale30/".
void setDataDirectoryLocked(const char* path) {
  delete[] fgDataDirectory;
  fgDataDirectory = nullptr;
  std::string directory;
  if (path != nullptr && *path != 0) {
    directory = path;
  } else {
    const char* env = std::getenv("KS_NLS_DATADIRECTORY");
    directory = (env != nullptr && *env != 0) ? env : ".";
  }
  if (directory.empty() || directory.back() != '/') directory += '/';
  directory += "locale30/";
  char* text = new (std::nothrow) char[directory.size() + 1];
  if (text == nullptr) {
    ks_unicode::reportAssert(__LINE__, "locid");
    return;
  }
  std::memcpy(text, directory.c_str(), directory.size() + 1);
  fgDataDirectory = text;
}

// Takes listMutex itself, so callers release their own locks first. Any array obtained from
// getAvailableLocales is invalid afterwards.
void dropLocaleList() {
  std::lock_guard<std::mutex> lock(listMutex());
  delete[] localeList;
  localeList = nullptr;
  localeListCount = 0;
}

UnicodeString dataDirectory() { return UnicodeString(Locale::getDataDirectory()); }

}  // namespace

// ---- construction -------------------------------------------------------

Locale::Locale(const UnicodeString& language, const UnicodeString& country,
               const UnicodeString& variant) {
  fName = language;
  fName.toLower();
  // An empty country leaves no gap: "de", "", "PHONEBOOK" gives "de_PHONEBOOK", in which
  // parsePOSIXID then finds the variant text in the country position.
  if (!country.empty()) {
    UnicodeString upper(country);
    fName += UnicodeString("_");
    fName += upper.toUpper();
  }
  if (!variant.empty()) {
    UnicodeString upper(variant);
    fName += UnicodeString("_");
    fName += upper.toUpper();
  }
}

Locale::Locale(const UnicodeString& language, const UnicodeString& country)
    : Locale(language, country, UnicodeString()) {}

// Lower-cases the country as well, so "en_US" becomes "en_us"; the other constructors upper-case
// it.
Locale::Locale(const UnicodeString& name) : fName(name) { fName.toLower(); }

Locale::Locale(const char* id) {
  if (id == nullptr) return;
  // Any length is accepted; "_" and whitespace both separate, runs of them
  // count as one, and a fourth word is dropped.
  std::vector<std::string> words;
  std::string word;
  // The loop has no end test because the terminating zero must first pass through the separator
  // branch, which stores the last word. Thus "de__PHONEBOOK" yields "de" and "PHONEBOOK", the
  // empty word between the two underscores being skipped.
  for (const char* p = id;; ++p) {
    char c = *p;
    if (c == 0 || c == '_' || ks::base::IsSpaceAscii(c)) {
      if (!word.empty() && words.size() < 3) words.push_back(word);
      word.clear();
      if (c == 0) break;
    } else {
      word += c;
    }
  }
  if (words.empty()) return;
  fName = UnicodeString(words[0].c_str());
  for (size_t i = 1; i < words.size(); ++i) {
    UnicodeString part(words[i].c_str());
    fName += UnicodeString("_");
    fName += part.toUpper();
  }
}

// ---- the default locale -------------------------------------------------

const Locale& Locale::getDefault() {
  std::lock_guard<std::mutex> lock(defaultMutex());
  Locale& locale = defaultLocale();
  if (locale.fName.empty()) {
    IGlobalLocales::initializeMapRegions();
    const char* id = TPlatformUtilities::getDefaultLocaleID();
    if (id == nullptr || *id == 0) id = kDefaultLocaleOfLastResort;
    locale.fName = UnicodeString(id);
  }
  return locale;
}

// A positive status means an earlier step failed, and the call then does nothing. Status itself is
// never written. Setting a locale with an empty name makes the next getDefault consult the host
// again.
void Locale::setDefault(const Locale& locale, int& status) {
  if (status > 0) return;
  std::lock_guard<std::mutex> lock(defaultMutex());
  defaultLocale().fName = locale.fName;
}

// ---- parts of the name --------------------------------------------------

UnicodeString& Locale::parsePOSIXID(const UnicodeString& id, UnicodeString& result,
                                    POSIXPortion portion) {
  result = UnicodeString();
  int field = 0;
  int start = 0;
  // The index runs one past the last unit so that the final field is closed without a trailing
  // "_". For "en_US" and kCountry, the "_" at 2 ends field 0 and sets start to 3; at i = 5 the two
  // units "US" are extracted.
  for (int i = 0; i <= id.length(); ++i) {
    if (i == id.length() || id[i] == '_') {
      if (field == portion) {
        id.extract(start, i - start, result);
        return result;
      }
      ++field;
      start = i + 1;
    }
  }
  return result;
}

UnicodeString& Locale::getLanguage(UnicodeString& result) const {
  return parsePOSIXID(fName, result, kLanguage);
}

UnicodeString& Locale::getCountry(UnicodeString& result) const {
  return parsePOSIXID(fName, result, kCountry);
}

UnicodeString& Locale::getVariant(UnicodeString& result) const {
  return parsePOSIXID(fName, result, kVariant);
}

UnicodeString& Locale::getName(UnicodeString& result) const {
  result = fName;
  return result;
}

// ---- resources ----------------------------------------------------------

UnicodeString& Locale::getISO3Language(UnicodeString& result) const {
  int status = 0;
  ResourceBundle bundle(dataDirectory(), *this, status);
  bundle.getString(UnicodeString(kShortLanguage), result, status);
  return result;
}

UnicodeString& Locale::getISO3Country(UnicodeString& result) const {
  int status = 0;
  ResourceBundle bundle(dataDirectory(), *this, status);
  bundle.getString(UnicodeString(kShortCountry), result, status);
  return result;
}

unsigned Locale::getLCID() const {
  int status = 0;
  ResourceBundle bundle(dataDirectory(), *this, status);
  UnicodeString text;
  bundle.getString(UnicodeString(kLocaleID), text, status);
  // At most four digits keep the number within 16 bits.
  if (status > 0 || text.length() < 1 || text.length() > 4) return 0;
  unsigned value = 0;
  for (int i = 0; i < text.length(); ++i) {
    unsigned u = static_cast<unsigned>(text[i]);
    // Units from 0x80 up are rejected before the cast, since narrowing could turn one into a valid
    // digit: 0x0141 would become 0x41, the letter A.
    int digit = u < 0x80 ? ks::base::HexDigitValue(static_cast<char>(u)) : -1;
    if (digit < 0) return 0;  // the whole text must be a number
    // For "0409" the value goes 0, 4, 64, 1033.
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Finds the code to be named, then looks it up in one display locale after another, from the most
// specific to the most general, and answers the code itself when none has a name for it.
UnicodeString& Locale::getDisplayPart(const Locale& inLocale, bool country,
                                      UnicodeString& result) const {
  UnicodeString code;
  parsePOSIXID(fName, code, country ? kCountry : kLanguage);
  if (code.empty()) {
    // Take the code from this locale's own "LocaleString".
    int status = 0;
    ResourceBundle bundle(dataDirectory(), *this, status);
    UnicodeString localeString;
    bundle.getString(UnicodeString(kLocaleString), localeString, status);
    // The code is still empty here, so the result is empty too. Without a "_" the text has no
    // country to offer.
    if (status > 0 || (country && localeString.indexOf('_') < 0)) {
      result = code;
      return result;
    }
    parsePOSIXID(localeString, code, country ? kCountry : kLanguage);
  }
  const UnicodeString table(country ? kCountries : kLanguages);
  UnicodeString language, region, variant;
  inLocale.getLanguage(language);
  inLocale.getCountry(region);
  inLocale.getVariant(variant);
  Locale display(inLocale);
  // The step says which fallback comes after the display locale itself. Without a variant the full
  // name is already language and region, so step 0 would repeat it; without a region only the
  // language is left, so step 1 would too. For "fr_CA" the order is fr_CA, fr, the default locale,
  // then the empty name.
  int step = 0;
  if (variant.empty()) step = 1;
  if (region.empty()) step = 2;
  // The step rises on each pass and the default case returns, so there are at most five lookups.
  for (;;) {
    int status = 0;
    ResourceBundle bundle(dataDirectory(), display, status);
    if (status <= 0) {
      UnicodeString found;
      bundle.getTaggedArrayItem(table, code, found, status);
      if (status <= 0) {
        result = found;
        return result;
      }
    }
    switch (step) {
      case 0:
        display.fName = language;
        display.fName += UnicodeString("_");
        display.fName += region;
        break;
      case 1:
        display.fName = language;
        break;
      case 2:
        display = getDefault();
        break;
      case 3:
        display.fName = UnicodeString();
        break;
      default:
        result = code;
        return result;
    }
    ++step;
  }
}

UnicodeString& Locale::getDisplayLanguage(UnicodeString& result) const {
  return getDisplayLanguage(getDefault(), result);
}

UnicodeString& Locale::getDisplayLanguage(const Locale& inLocale, UnicodeString& result) const {
  return getDisplayPart(inLocale, false, result);
}

UnicodeString& Locale::getDisplayCountry(UnicodeString& result) const {
  return getDisplayCountry(getDefault(), result);
}

UnicodeString& Locale::getDisplayCountry(const Locale& inLocale, UnicodeString& result) const {
  return getDisplayPart(inLocale, true, result);
}

UnicodeString& Locale::getDisplayVariant(UnicodeString& result) const {
  return getDisplayVariant(getDefault(), result);
}

// Variants have no lookup table here; the display locale is ignored and the raw variant text is
// the answer.
UnicodeString& Locale::getDisplayVariant(const Locale&, UnicodeString& result) const {
  return getVariant(result);
}

UnicodeString& Locale::getDisplayName(UnicodeString& result) const {
  return getDisplayName(getDefault(), result);
}

UnicodeString& Locale::getDisplayName(const Locale& inLocale, UnicodeString& result) const {
  UnicodeString language, country, variant;
  getDisplayLanguage(inLocale, language);
  getDisplayCountry(inLocale, country);
  getDisplayVariant(inLocale, variant);
  result = language;
  // The parentheses appear when either part is present, and the comma only when both are: "English
  // (United States)", "English (POSIX)".
  if (!country.empty() || !variant.empty()) {
    result += UnicodeString(" (");
    result += country;
    if (!country.empty() && !variant.empty()) result += UnicodeString(",");
    result += variant;
    result += UnicodeString(")");
  }
  return result;
}

// ---- installed locales and the data directory ---------------------------

const Locale* Locale::getAvailableLocales(int& count) {
  // Fetched before listMutex is taken, because getDataDirectory takes the library lock.
  UnicodeString path = dataDirectory();
  std::lock_guard<std::mutex> lock(listMutex());
  if (localeList == nullptr) {
    int n = 0;
    const UnicodeString* names = ResourceBundle::listInstalledLocales(path, n);
    // Failure is not cached: localeList stays null and the next call tries again.
    if (names == nullptr || n <= 0) {
      count = 0;
      return nullptr;
    }
    auto* list = new Locale[n];
    // Assigning fName directly avoids the UnicodeString constructor, which would lower-case the
    // country.
    for (int i = 0; i < n; ++i) list[i].fName = names[i];  // names taken unchanged
    localeList = list;
    localeListCount = n;
  }
  count = localeListCount;
  return localeList;
}

// The pointer belongs to the library and lasts until setDataDirectory or terminateLibrary frees
// the buffer. The first use settles the directory from the environment.
const char* Locale::getDataDirectory() {
  ks_unicode::LibraryLock lock;
  if (fgDataDirectory == nullptr) setDataDirectoryLocked("");
  return fgDataDirectory;
}

// The inner scope ends the library lock before dropLocaleList takes listMutex. The cached list was
// read from the previous directory and must go with it.
void Locale::setDataDirectory(const char* path) {
  {
    ks_unicode::LibraryLock lock;
    setDataDirectoryLocked(path);
  }
  dropLocaleList();
}

// Each lock is released before the next is taken. Emptying the name makes getDefault determine the
// locale afresh; the named locales below are left in place.
void Locale::terminateLibrary() {
  {
    std::lock_guard<std::mutex> lock(defaultMutex());
    defaultLocale().fName = UnicodeString();
  }
  {
    ks_unicode::LibraryLock lock;
    delete[] fgDataDirectory;
    fgDataDirectory = nullptr;
  }
  dropLocaleList();
}

// ---- named locales ------------------------------------------------------

#define KS_NAMED_LOCALE(name, language, country)                                       \
  const Locale& Locale::name() {                                                       \
    static const Locale* const locale =                                                \
        new Locale(UnicodeString(language), UnicodeString(country), UnicodeString()); \
    return *locale;                                                                    \
  }

// Each function builds its locale once, even with several threads calling, and never deletes it.
// SCHINESE, CHINA and PRC are separate objects with the same name "zh_CN", so compare them with
// ==, not by address.
KS_NAMED_LOCALE(ENGLISH, "en", "")
KS_NAMED_LOCALE(FRENCH, "fr", "")
KS_NAMED_LOCALE(GERMAN, "de", "")
KS_NAMED_LOCALE(ITALIAN, "it", "")
KS_NAMED_LOCALE(JAPANESE, "ja", "")
KS_NAMED_LOCALE(KOREAN, "ko", "")
KS_NAMED_LOCALE(CHINESE, "zh", "")
KS_NAMED_LOCALE(SCHINESE, "zh", "CN")
KS_NAMED_LOCALE(TCHINESE, "zh", "TW")
KS_NAMED_LOCALE(FRANCE, "fr", "FR")
KS_NAMED_LOCALE(GERMANY, "de", "DE")
KS_NAMED_LOCALE(ITALY, "it", "IT")
KS_NAMED_LOCALE(JAPAN, "ja", "JP")
KS_NAMED_LOCALE(KOREA, "ko", "KR")
KS_NAMED_LOCALE(CHINA, "zh", "CN")
KS_NAMED_LOCALE(PRC, "zh", "CN")
KS_NAMED_LOCALE(TAIWAN, "zh", "TW")
KS_NAMED_LOCALE(UK, "en", "GB")
KS_NAMED_LOCALE(US, "en", "US")
KS_NAMED_LOCALE(CANADA, "en", "CA")
KS_NAMED_LOCALE(CANADA_FRENCH, "fr", "CA")
#undef KS_NAMED_LOCALE
