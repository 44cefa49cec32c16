/*
 * Checks locale names and their parts, the default locale, the data directory, bundle lookups and
 * the table that maps locale names to numbers. The Locale tests share process-wide state, so their
 * fixture points it at the shipped data and a known default before each test, and tests that alter
 * the environment put it back themselves. The last two tests deal with the number map and need no
 * fixture.
 */
#include "i18n/unicode/locid.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/unicode/locmap.h"
#include "i18n/unicode/test_files.h"

namespace {

using ks_unicode_test::narrow;

std::string name(const Locale& l) { return narrow(l.getName()); }
UnicodeString u(const char* s) { return UnicodeString(s); }

// The shipped data set.
const std::string kData = std::string(KS_SOURCE_DIR) + "/i18n/unicode/data";

// Setting the data directory also drops the cached locale list. The fixed default matters to the
// display names, whose lookup falls back to it; otherwise results would vary with the host's
// settings.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Locale::setDataDirectory(kData.c_str());
    int status = 0;
    Locale::setDefault(Locale("en_US"), status);
  }
};

// The form of the argument decides the case: a UnicodeString name is lowered as a whole, while a
// char identifier keeps the language as written, so "EN_us" gives "EN_US".
TEST_F(LocaleTest, Constructors) {
  EXPECT_EQ(name(Locale(u("en"), u("us"), u(""))), "en_US");
  EXPECT_EQ(name(Locale(u("EN"))), "en");
  EXPECT_EQ(name(Locale("EN_us")), "EN_US");
  EXPECT_EQ(name(Locale("de__PHONEBOOK")), "de_PHONEBOOK");
  EXPECT_EQ(name(Locale(u("de"), u(""), u("PHONEBOOK"))), "de_PHONEBOOK");
  EXPECT_EQ(name(Locale("en_US_POSIX_extra")), "en_US_POSIX");
  EXPECT_EQ(name(Locale("fr ca")), "fr_CA");
  EXPECT_EQ(name(Locale(static_cast<const char*>(nullptr))), "");
  // A 300-character language shows that no length limit cuts the identifier.
  std::string longId(300, 'x');
  EXPECT_EQ(name(Locale((longId + "_us").c_str())), longId + "_US");
  EXPECT_EQ(name(Locale::CANADA_FRENCH()), "fr_CA");
  EXPECT_EQ(name(Locale::PRC()), "zh_CN");
  EXPECT_EQ(name(Locale::ENGLISH()), "en");
}

TEST_F(LocaleTest, Fields) {
  Locale l("de_DE_PHONEBOOK");
  // The old text must be replaced, even when the requested part is missing.
  UnicodeString part("stale");
  EXPECT_EQ(narrow(l.getLanguage(part)), "de");
  EXPECT_EQ(narrow(l.getCountry(part)), "DE");
  EXPECT_EQ(narrow(l.getVariant(part)), "PHONEBOOK");
  EXPECT_EQ(narrow(Locale("de").getCountry(part)), "");
  EXPECT_FALSE(part.isBogus());
  // Only "_" separates fields, so a character-set suffix stays attached to the country.
  Locale::parsePOSIXID(u("en_US.ISO8859-1"), part, Locale::kCountry);
  EXPECT_EQ(narrow(part), "US.ISO8859-1");
}

// Saves the two variables that choose the host's locale and restores them on leaving the scope,
// including when an ASSERT ends the test early.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* v : {"LC_ALL", "LANG"}) {
      const char* value = std::getenv(v);
      // The text is copied because a later setenv can invalidate the pointer from getenv. The flag
      // tells an unset variable from an empty one.
      saved_.push_back({v, value != nullptr, value != nullptr ? value : ""});
    }
  }
  ~EnvironmentGuard() {
    for (const auto& s : saved_) {
      if (s.set) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
    // Discards the default locale derived from the test's values.
    Locale::terminateLibrary();
  }

 private:
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The default is kept once found, so terminateLibrary must follow each change of the environment
// before getDefault looks again. LC_ALL wins over LANG when both are set.
TEST_F(LocaleTest, DefaultLocaleFromTheEnvironment) {
  EnvironmentGuard guard;
  unsetenv("LC_ALL");
  setenv("LANG", "fr_CA", 1);
  Locale::terminateLibrary();
  EXPECT_EQ(name(Locale::getDefault()), "fr_CA");

  setenv("LC_ALL", "de_DE", 1);
  Locale::terminateLibrary();
  EXPECT_EQ(name(Locale::getDefault()), "de_DE");

  unsetenv("LC_ALL");
  unsetenv("LANG");
  Locale::terminateLibrary();
  EXPECT_EQ(name(Locale::getDefault()), "C");  // the C library's locale

  setenv("LANG", "en_US.ISO8859-1", 1);
  Locale::terminateLibrary();
  UnicodeString country;
  EXPECT_EQ(narrow(Locale::getDefault().getCountry(country)), "US.ISO8859-1");

  int status = 3;
  Locale::setDefault(Locale("ja"), status);  // ignored: status reports failure
  EXPECT_NE(name(Locale::getDefault()), "ja");
  status = 0;
  Locale::setDefault(Locale("ja"), status);
  EXPECT_EQ(name(Locale::getDefault()), "ja");
}

// Null and the empty string both select the environment variable, then "."; a trailing slash on a
// given path is not doubled.
TEST_F(LocaleTest, DataDirectory) {
  const char* saved = std::getenv("KS_NLS_DATADIRECTORY");
  std::string keep = saved != nullptr ? saved : "";
  Locale::setDataDirectory("/opt/data");
  EXPECT_STREQ(Locale::getDataDirectory(), "/opt/data/locale30/");
  Locale::setDataDirectory("/opt/data/");
  EXPECT_STREQ(Locale::getDataDirectory(), "/opt/data/locale30/");
  setenv("KS_NLS_DATADIRECTORY", "/env/dir", 1);
  Locale::setDataDirectory(nullptr);
  EXPECT_STREQ(Locale::getDataDirectory(), "/env/dir/locale30/");
  unsetenv("KS_NLS_DATADIRECTORY");
  Locale::setDataDirectory("");
  EXPECT_STREQ(Locale::getDataDirectory(), "./locale30/");
  // With the directory released, the next read picks up the variable without any call to
  // setDataDirectory.
  Locale::terminateLibrary();
  setenv("KS_NLS_DATADIRECTORY", "/first/use", 1);
  EXPECT_STREQ(Locale::getDataDirectory(), "/first/use/locale30/");
  // Here saved only tells whether the variable existed; its text is taken from keep, copied before
  // the first setenv.
  if (saved != nullptr) {
    setenv("KS_NLS_DATADIRECTORY", keep.c_str(), 1);
  } else {
    unsetenv("KS_NLS_DATADIRECTORY");
  }
}

TEST_F(LocaleTest, ResourcesOfTheShippedData) {
  UnicodeString code("unchanged");
  EXPECT_EQ(narrow(Locale("fr_CA").getISO3Language(code)), "fra");
  EXPECT_EQ(narrow(Locale("fr_CA").getISO3Country(code)), "CAN");
  EXPECT_EQ(narrow(Locale("en_US").getISO3Country(code)), "USA");
  // The resource is hexadecimal: 0409 is 4 * 256 + 9 = 1033, and 3084 is 0C0C.
  EXPECT_EQ(Locale("en_US").getLCID(), 1033u);
  EXPECT_EQ(Locale("fr_CA").getLCID(), 3084u);
  EXPECT_EQ(Locale("ja").getLCID(), 0x11u);
  UnicodeString display;
  EXPECT_EQ(narrow(Locale("en_US").getDisplayName(Locale("en"), display)),
            "English (United States)");
  // The expected text holds the accented capital as a single byte; the escape ends at "t", which
  // is not a hexadecimal digit.
  EXPECT_EQ(narrow(Locale("en_US").getDisplayName(Locale("fr_CA"), display)),
            "anglais (\xC9tats-Unis)");
  EXPECT_EQ(narrow(Locale("de").getDisplayLanguage(Locale("de_AT"), display)), "Deutsch");
  Locale("ja").getDisplayLanguage(Locale("ja"), display);
  EXPECT_EQ(display.length(), 3);  // the Japanese name, in three characters
  EXPECT_EQ(display[0], 0x65E5);
  // Language and variant only.
  EXPECT_EQ(narrow(Locale(u("en"), u(""), u("POSIX")).getDisplayName(Locale("en"), display)),
            "English (POSIX)");
  // A code no bundle knows ends as the code itself.
  EXPECT_EQ(narrow(Locale("qq_QQ").getDisplayName(Locale("en"), display)), "qq (QQ)");
  int count = 0;
  const Locale* installed = Locale::getAvailableLocales(count);
  ASSERT_NE(installed, nullptr);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(name(installed[1]), "en_US");
  // The same address, not just equal contents, proves that the list was not built again.
  EXPECT_EQ(Locale::getAvailableLocales(count), installed);  // cached
}

// Builds a small data set in which the language name exists only in default.txt and the country
// name only in en_US.txt, so a full display name needs both. The two bad numbers fail for
// different reasons: "04g9" has a non-digit and "12345" is too long.
TEST_F(LocaleTest, LcidAndDisplayFallbacksOnAFixture) {
  ks_unicode_test::TempDir root;
  std::string dir = root.path() + "locale30";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  root.write("locale30/default.txt", "Default { Languages { en { English } } }");
  root.write("locale30/en_US.txt",
             "en_US { LocaleID { 0409 } LocaleString { en_US } "
             "Countries { US { \"United States\" } } }");
  root.write("locale30/xx.txt", "xx { LocaleID { 04g9 } }");
  root.write("locale30/yy.txt", "yy { LocaleID { 12345 } LocaleString { zz_ZZ } }");
  // The library appends "locale30/" to this path, which is why the files were written to that
  // subdirectory.
  Locale::setDataDirectory(root.path().c_str());
  EXPECT_EQ(Locale("en_US").getLCID(), 1033u);
  EXPECT_EQ(Locale("xx").getLCID(), 0u);
  EXPECT_EQ(Locale("yy").getLCID(), 0u);
  UnicodeString display;
  EXPECT_EQ(narrow(Locale("en_US").getDisplayName(Locale("en_US"), display)),
            "English (United States)");
  // Nothing in the display locale, the default or the root: the code.
  EXPECT_EQ(narrow(Locale("fr").getDisplayLanguage(Locale("de"), display)), "fr");
  int count = 0;
  // The temporary directory has no index file, so there is nothing to list.
  EXPECT_EQ(Locale::getAvailableLocales(count), nullptr);
  EXPECT_EQ(count, 0);
  // Leaves the process-wide setting pointing away from the temporary directory.
  Locale::setDataDirectory(kData.c_str());
}

TEST(LocaleIdMap, Conversions) {
  IGlobalLocales::initializeMapRegions();
  IGlobalLocales::initializeMapRegions();  // once only
  EXPECT_EQ(IGlobalLocales::localeCount(), 105);
  // A known region gives its own number, an unknown one falls back to the language (en_XX gives
  // 9), and an unknown language gives 0. The pair es_ES_T and es_ES shows that a longer name is
  // not mistaken for its beginning.
  const struct {
    const char* id;
    unsigned lcid;
  } toLcid[] = {
      {"es_ES_T", 1034}, {"es_ES", 3082}, {"no_NO_NY", 2068}, {"ko_KR", 2066}, {"en_US", 1033},
      {"en_XX", 9},      {"en", 9},       {"xx_YY", 0},       {"e", 0},        {"sv_FI", 29},
      {"af_ZA", 1078},   {"af", 0x36},    {"zh_TW", 1028},    {"uk_UA", 1058}, {"", 0},
  };
  for (const auto& c : toLcid) EXPECT_EQ(IGlobalLocales::convertToLCID(c.id), c.lcid) << c.id;
  EXPECT_EQ(IGlobalLocales::convertToLCID(nullptr), 0u);
  const struct {
    unsigned lcid;
    const char* id;
  } toPosix[] = {{2068, "no_NO_NY"}, {18, "ko_??"}, {1042, "ko_KR"}, {1033, "en_US"},
                 {9, "en_??"},       {3081, "en_AU"}, {0x7F, "??_??"}, {1078, "af_ZA"}};
  for (const auto& c : toPosix) EXPECT_STREQ(IGlobalLocales::convertToPosix(c.lcid), c.id);
  IGlobalLocales::terminateLibrary();
  // The map is rebuilt on demand after terminateLibrary, with no explicit initialisation.
  EXPECT_STREQ(IGlobalLocales::convertToPosix(1036), "fr_FR");  // built again
}

TEST(LocaleIdMap, Elements) {
  ILcidPosixElement e(9, "ar");
  EXPECT_STREQ(e.posixID, "ar_??");
  EXPECT_EQ(e.setId("no_NO_NY_LONGER"), 8);
  EXPECT_STREQ(e.posixID, "no_NO_NY");
  ILcidPosixMap map;
  EXPECT_STREQ(map.languageCode(), "??");
  // Room for two regions is reserved here, so the third addRegion has no effect and ar_XX resolves
  // to the language's own number, 1.
  map.initialize(1, "ar", 2);
  map.addRegion(14337, "ar_AE");
  map.addRegion(15361, "ar_BH");
  map.addRegion(1, "ar_XX");  // full: ignored
  EXPECT_EQ(map.hostID("ar_BH"), 15361u);
  EXPECT_EQ(map.hostID("ar_XX"), 1u);
  // The copy keeps the language number but not the regions, so ar_BH falls back to 1 and 15361
  // finds no name.
  ILcidPosixMap copy(map);
  EXPECT_EQ(copy.hostID("ar_BH"), 1u);  // a copy has no regions
  EXPECT_STREQ(copy.posixID(15361), "??_??");
}

}  // namespace
