// Locale: a language, an optional country and an optional variant, named
// language[_COUNTRY[_VARIANT]], with the questions the library asks about
// them: the parts of the name, the process-wide default locale, three-letter
// codes, the Windows-style locale number, display names, the installed
// locales and the locale data directory. Everything beyond the name comes
// from the locale resource bundles in the data directory.
#ifndef KS_I18N_UNICODE_LOCID_H
#define KS_I18N_UNICODE_LOCID_H

#include "i18n/unicode/unistring.h"

class Locale {
 public:
  enum POSIXPortion { kLanguage = 0, kCountry = 1, kVariant = 2 };

  // Resource keys of the locale bundles.
  static const char* const kLocaleString;   // "LocaleString"
  static const char* const kShortLanguage;  // "ShortLanguage"
  static const char* const kShortCountry;   // "ShortCountry"
  static const char* const kLocaleID;       // "LocaleID"
  static const char* const kLanguages;      // "Languages"
  static const char* const kCountries;      // "Countries"
  static const char* const kDefaultLocaleOfLastResort;  // "en"

  Locale() = default;
  // language in lower case; country and variant, when not empty, in upper
  // case, each after a "_".
  Locale(const UnicodeString& language, const UnicodeString& country,
         const UnicodeString& variant);
  Locale(const UnicodeString& language, const UnicodeString& country);
  // The whole name in lower case.
  explicit Locale(const UnicodeString& name);
  // A POSIX-style identifier: "_" and whitespace separate up to three
  // words; the language keeps its case, country and variant are upper-cased.
  explicit Locale(const char* id);
  Locale(const Locale&) = default;
  Locale& operator=(const Locale&) = default;

  bool operator==(const Locale& that) const { return fName == that.fName; }
  bool operator!=(const Locale& that) const { return !(fName == that.fName); }

  // The default locale: set with setDefault, else the host's (LC_ALL, LANG,
  // the C library's locale), else "en".
  static const Locale& getDefault();
  static void setDefault(const Locale& locale, int& status);

  UnicodeString& getLanguage(UnicodeString& result) const;
  UnicodeString& getCountry(UnicodeString& result) const;
  UnicodeString& getVariant(UnicodeString& result) const;
  UnicodeString& getName(UnicodeString& result) const;
  const UnicodeString& getName() const { return fName; }

  // The "ShortLanguage" / "ShortCountry" resource; result is left alone when
  // it is missing.
  UnicodeString& getISO3Language(UnicodeString& result) const;
  UnicodeString& getISO3Country(UnicodeString& result) const;
  // The hexadecimal "LocaleID" resource; 0 when missing or malformed.
  unsigned getLCID() const;

  UnicodeString& getDisplayLanguage(UnicodeString& result) const;
  UnicodeString& getDisplayLanguage(const Locale& inLocale, UnicodeString& result) const;
  UnicodeString& getDisplayCountry(UnicodeString& result) const;
  UnicodeString& getDisplayCountry(const Locale& inLocale, UnicodeString& result) const;
  UnicodeString& getDisplayVariant(UnicodeString& result) const;
  UnicodeString& getDisplayVariant(const Locale& inLocale, UnicodeString& result) const;
  UnicodeString& getDisplayName(UnicodeString& result) const;
  UnicodeString& getDisplayName(const Locale& inLocale, UnicodeString& result) const;

  // The locales of the data directory's index file; cached. The array
  // stays valid until the data directory changes or terminateLibrary.
  static const Locale* getAvailableLocales(int& count);
  // The directory ends in "locale30/". Without an argument (null or empty):
  // $KS_NLS_DATADIRECTORY, else ".".
  static const char* getDataDirectory();
  static void setDataDirectory(const char* path);
  // Releases the default locale, the data directory and the locale list;
  // the next use sets them up again.
  static void terminateLibrary();

  static UnicodeString& parsePOSIXID(const UnicodeString& id, UnicodeString& result,
                                     POSIXPortion portion);

  // Named locales, built on first use.
  static const Locale& ENGLISH();
  static const Locale& FRENCH();
  static const Locale& GERMAN();
  static const Locale& ITALIAN();
  static const Locale& JAPANESE();
  static const Locale& KOREAN();
  static const Locale& CHINESE();
  static const Locale& SCHINESE();
  static const Locale& TCHINESE();
  static const Locale& FRANCE();
  static const Locale& GERMANY();
  static const Locale& ITALY();
  static const Locale& JAPAN();
  static const Locale& KOREA();
  static const Locale& CHINA();
  static const Locale& PRC();
  static const Locale& TAIWAN();
  static const Locale& UK();
  static const Locale& US();
  static const Locale& CANADA();
  static const Locale& CANADA_FRENCH();

 private:
  UnicodeString& getDisplayPart(const Locale& inLocale, bool country, UnicodeString& result) const;

  UnicodeString fName;
};

#endif
