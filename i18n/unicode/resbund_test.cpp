/*
 * Exercises ResourceBundle against small resource files that the tests write into a temporary
 * directory. A test typically writes files, opens a bundle on the directory and then checks the
 * text it reads and an int status passed by reference. In these expectations 0 is a plain success,
 * a negative value tells of a fallback, and 2 and 3 are failures. The status carries over from
 * call to call, so it is set back to 0 after an expected failure before the next lookup that
 * should succeed. The fallback expectations also depend on the default locale, which the fixture
 * sets.
 */
#include "i18n/unicode/resbund.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include "i18n/unicode/test_files.h"

namespace {

using ks_unicode_test::TempDir;

using ks_unicode_test::narrow;

UnicodeString u(const char* s) { return UnicodeString(s); }

// Sets the default locale before each test, since fallback runs through it: the path fr, en_US,
// en, Default expected below holds only while the default is en_US.
class ResourceBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    Locale::setDefault(Locale("en_US"), status);
  }
  // The status goes to getString as the caller left it, so a failure from an earlier call enters
  // this lookup too.
  std::string get(const ResourceBundle& b, const char* tag, int& status) {
    UnicodeString result;
    b.getString(u(tag), result, status);
    return narrow(result);
  }
};

TEST_F(ResourceBundleTest, FallbackIteratorPath) {
  // The starting locale itself is not yielded: the first step from fr_CA already gives fr. The
  // true lets the default locale into the path; the iterators built with false below do without
  // it.
  ResourceBundle::LocaleFallbackIterator it(u("fr_CA"), u("Default"), true);
  int status = 0;
  const struct {
    const char* locale;
    int status;
  } path[] = {{"fr", -128}, {"en_US", -127}, {"en", -127}, {"Default", -127}};
  // fr comes from cutting the requested locale and reports -128. From en_US on, the steps come
  // from the default locale and then the root, and report -127.
  for (const auto& step : path) {
    ASSERT_TRUE(it.nextLocale(status));
    EXPECT_EQ(narrow(it.getLocale()), step.locale);
    EXPECT_EQ(status, step.status);
  }
  // After the root the iterator is exhausted, which shows both in the false result and in the
  // status turning to 2.
  EXPECT_FALSE(it.nextLocale(status));
  EXPECT_EQ(status, 2);

  ResourceBundle::LocaleFallbackIterator chop(u("_US"), u("root"), false);
  status = 0;
  ASSERT_TRUE(chop.nextLocale(status));
  EXPECT_EQ(narrow(chop.getLocale()), "root");  // "_US" cuts to nothing
  // One step cuts one part only, so en_US_POSIX gives en_US and not en.
  ResourceBundle::LocaleFallbackIterator posix(u("en_US_POSIX"), u("root"), false);
  ASSERT_TRUE(posix.nextLocale(status));
  EXPECT_EQ(narrow(posix.getLocale()), "en_US");
}

TEST_F(ResourceBundleTest, FrCaFallsBackToFr) {
  TempDir dir;
  dir.write("fr.txt", "fr { Greeting { Bonjour } }");
  dir.write("default.txt", "Default { Greeting { Hello } Only { root } }");
  int status = 0;
  // There is no file for fr_CA, so the bundle opens on fr and reports the fallback as -128.
  ResourceBundle b(dir.upath(), Locale("fr_CA"), status);
  EXPECT_EQ(status, -128);
  EXPECT_EQ(narrow(b.getRealLocale()), "fr");
  // The status enters this lookup as -128 and leaves as 0: a fallback code does not block a
  // lookup, and a direct hit in the opened block clears it.
  EXPECT_EQ(get(b, "Greeting", status), "Bonjour");
  EXPECT_EQ(status, 0);
  // A tag only the root holds is found through a fallback slot.
  status = 0;
  EXPECT_EQ(get(b, "Only", status), "root");
  EXPECT_EQ(status, 0);
  status = 0;
  get(b, "Missing", status);
  EXPECT_EQ(status, 2);
}

// Which file a bundle opened for a locale reads its greeting from (the
// default locale is en_US).
struct OpenCase {
  const char* name;         // the test's name
  // A null name marks an unused slot, which the test body skips.
  const char* files[2][2];  // up to two files: name and contents
  const char* locale;       // null for the empty locale
  int status;               // of opening the bundle
  const char* realLocale;   // the block found
  const char* greeting;     // what "Greeting" gives
};

class ResourceBundleOpenTest : public ResourceBundleTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ResourceBundleOpenTest, FindsTheRightBlock) {
  const OpenCase& c = GetParam();
  TempDir dir;
  for (const auto& file : c.files) {
    if (file[0] != nullptr) dir.write(file[0], file[1]);
  }
  int status = 0;
  ResourceBundle b(dir.upath(), c.locale ? Locale(c.locale) : Locale(), status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(narrow(b.getRealLocale()), c.realLocale);
  // The opening status goes straight into the lookup, so the case with -127 also shows that a
  // greeting can be read after a fallback.
  EXPECT_EQ(get(b, "Greeting", status), c.greeting);
}

// For de there is no file of its own nor one for en_US, so the search reaches en before Default
// and answers Hi. In the last case both fr blocks stand in one file and the second replaces the
// first. The case names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    ResourceBundleTest, ResourceBundleOpenTest,
    ::testing::Values(
        OpenCase{"EmptyLocaleOpensTheDefaultTable",
                 {{"default.txt", "Default { Greeting { Hello } }"}, {nullptr, nullptr}},
                 nullptr, 0, "Default", "Hello"},
        OpenCase{"DefaultLocaleComesBeforeTheRoot",
                 {{"en.txt", "en { Greeting { Hi } }"}, {"default.txt", "Default { Greeting { Hello } }"}},
                 "de", -127, "en", "Hi"},
        OpenCase{"ALaterBlockWins",
                 {{"fr.txt", "fr { Greeting { first } } fr { Greeting { second } }"}, {nullptr, nullptr}},
                 "fr", 0, "fr", "second"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(ResourceBundleTest, NothingFoundThenRootAppears) {
  TempDir dir;
  int status = 0;
  // Opening fails with 2, yet the bundle object stays usable for the lookup further down.
  ResourceBundle b(dir.upath(), Locale("xx"), status);
  EXPECT_EQ(status, 2);
  // The root file did not exist when the bundle was opened; missing files
  // are looked for again, so a later lookup finds it through a fallback slot.
  dir.write("default.txt", "Default { Greeting { Hello } }");
  // Without this reset the lookup would enter with the failure 2 and do nothing.
  status = 0;
  EXPECT_EQ(get(b, "Greeting", status), "Hello");
  EXPECT_EQ(status, 0);
}

TEST_F(ResourceBundleTest, KindsOfValues) {
  TempDir dir;
  dir.write("default.txt",
            "Default { One { x } Two { a, b } Grid { { a, b } { c, d } } "
            "Names { en { English } fr { French } } }");
  int status = 0;
  ResourceBundle b(dir.upath(), Locale(), status);
  ASSERT_EQ(status, 0);
  get(b, "Two", status);
  EXPECT_EQ(status, 2);  // an array is no single string
  status = 0;
  int count = 0;
  // A single string can be read as an array of one, although an array cannot be read as a single
  // string.
  const UnicodeString* one = b.getStringArray(u("One"), count, status);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(narrow(one[0]), "x");
  // A marker text, to show that a failed lookup leaves the output argument alone.
  UnicodeString item("untouched");
  // Two holds items 0 and 1, so -1 and 2 are the nearest indices outside it on either side.
  for (int bad : {-1, 2}) {
    status = 0;
    b.getArrayItem(u("Two"), bad, item, status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(narrow(item), "untouched");
  }
  status = 0;
  b.getArrayItem(u("Two"), 1, item, status);
  EXPECT_EQ(narrow(item), "b");

  int rows = 0, columns = 0;
  const UnicodeString** grid = b.get2dArray(u("Grid"), rows, columns, status);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, 2);
  EXPECT_EQ(narrow(grid[1][0]), "c");
  b.get2dArrayItem(u("Grid"), 0, 1, item, status);
  EXPECT_EQ(narrow(item), "b");
  // Grid has rows 0 and 1, so row 2 is one past the end.
  b.get2dArrayItem(u("Grid"), 2, 0, item, status);
  EXPECT_EQ(status, 2);
  status = 0;
  b.get2dArray(u("Two"), rows, columns, status);
  EXPECT_EQ(status, 2);

  status = 0;
  b.getTaggedArrayItem(u("Names"), u("fr"), item, status);
  EXPECT_EQ(narrow(item), "French");
  b.getTaggedArrayItem(u("Names"), u("de"), item, status);
  EXPECT_EQ(status, 2);
  status = 0;
  UnicodeString* tags = nullptr;
  UnicodeString* items = nullptr;
  b.getTaggedArray(u("Names"), tags, items, count, status);
  ASSERT_EQ(count, 2);
  // Collected into a set so that the order in which the tags come back does not matter.
  std::set<std::string> pairs{narrow(tags[0]) + "=" + narrow(items[0]),
                              narrow(tags[1]) + "=" + narrow(items[1])};
  EXPECT_EQ(pairs, (std::set<std::string>{"en=English", "fr=French"}));
  // Both arrays belong to the caller, unlike the pointers from getStringArray and get2dArray,
  // which are not freed here.
  delete[] tags;
  delete[] items;

  // A lookup entered with a failure does nothing.
  status = 7;
  b.getString(u("One"), item, status);
  EXPECT_EQ(status, 7);
}

TEST_F(ResourceBundleTest, FilesAreParsedOnceAndMissingOnesSoughtAgain) {
  TempDir dir;
  dir.write("default.txt", "Default { Greeting { Hello } }");
  dir.write("fr.txt", "fr { Greeting { Bonjour } }");
  int status = 0;
  {
    // The inner scope ends this bundle before fr.txt is rewritten. The next bundle still reads
    // Bonjour, so parsed contents outlive the bundle that caused the parsing.
    ResourceBundle b(dir.upath(), Locale("fr"), status);
    EXPECT_EQ(get(b, "Greeting", status), "Bonjour");
  }
  dir.write("fr.txt", "fr { Greeting { Salut } }");
  {
    status = 0;
    ResourceBundle b(dir.upath(), Locale("fr"), status);
    EXPECT_EQ(get(b, "Greeting", status), "Bonjour");
  }
  status = 0;
  {
    // No de.txt exists yet, so the bundle lands on another block. That miss is not remembered:
    // once the file is written, the same locale opens with status 0.
    ResourceBundle b(dir.upath(), Locale("de"), status);
    EXPECT_NE(narrow(b.getRealLocale()), "de");
  }
  dir.write("de.txt", "de { Greeting { Hallo } }");
  status = 0;
  ResourceBundle b(dir.upath(), Locale("de"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(b, "Greeting", status), "Hallo");
}

TEST_F(ResourceBundleTest, MalformedFileReportedOnceAndEarlierBlocksKept) {
  TempDir dir;
  // The empty Greeting makes the fr block malformed, while the fr_BE block before it is complete
  // and stays readable.
  dir.write("fr.txt", "fr_BE { Greeting { Salut } } fr { Greeting { } }");
  int status = 0;
  {
    ResourceBundle b(dir.upath(), Locale("fr"), status);
    EXPECT_EQ(status, 3);
  }
  status = 0;
  // The second open uses the same file but gets status 0, since the error was already reported to
  // the first bundle.
  ResourceBundle again(dir.upath(), Locale("fr_BE"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(again, "Greeting", status), "Salut");
}

TEST_F(ResourceBundleTest, FileConstructorKeepsTheFirstFourBlocks) {
  TempDir dir;
  // Tag t stands in blocks a and b, and the earlier one answers with 1. Block d is the fourth and
  // still searched; e is the fifth, so its tag x is not found.
  dir.write("coll.txt",
            "a { t { 1 } } b { t { 2 } u { 2 } } c { v { 3 } } d { w { 4 } } e { x { 5 } }");
  int status = 0;
  ResourceBundle b(dir.upath(), u("coll"), ".txt", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(get(b, "t", status), "1");
  EXPECT_EQ(get(b, "u", status), "2");
  EXPECT_EQ(get(b, "w", status), "4");
  get(b, "x", status);
  EXPECT_EQ(status, 2);
  status = 0;
  ResourceBundle missing(dir.upath(), u("none"), ".txt", status);
  EXPECT_EQ(status, 2);
}

TEST_F(ResourceBundleTest, VersionNumber) {
  TempDir dir;
  dir.write("default.txt", "Default { x { y } }");
  dir.write("fr.txt", "fr { Version { 2 } }");
  int status = 0;
  ResourceBundle plain(dir.upath(), Locale(), status);
  // A bundle without a Version tag answers 1.0; with Version 2 the value becomes the part after
  // the point, giving 1.2.
  EXPECT_STREQ(plain.getVersionNumber(), "1.0");
  ResourceBundle versioned(dir.upath(), Locale("fr"), status);
  EXPECT_STREQ(versioned.getVersionNumber(), "1.2");
  // Asking twice checks that the answer stays the same on a repeated call.
  EXPECT_STREQ(versioned.getVersionNumber(), "1.2");
}

TEST_F(ResourceBundleTest, InstalledLocales) {
  TempDir empty;
  // Starts at a value other than 0, so the check below proves that the call wrote the count.
  int count = 5;
  EXPECT_EQ(ResourceBundle::listInstalledLocales(empty.upath(), count), nullptr);
  EXPECT_EQ(count, 0);
  TempDir dir;
  dir.write("index.txt", "Index { InstalledLocales { en, fr, de } }");
  const UnicodeString* list = ResourceBundle::listInstalledLocales(dir.upath(), count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(narrow(list[2]), "de");
}

TEST_F(ResourceBundleTest, LocaleNamesThatAreNoFileNamesAreRefused) {
  TempDir dir;
  // This file lies one level above the directory given to the bundles, where a name such as
  // ../secret would lead if it were simply joined to the path.
  dir.write("secret.txt", "Default { Greeting { leaked } }");
  std::string sub = dir.path() + "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  UnicodeString path((sub + "/").c_str());
  for (const char* name : {"../secret", "a/b", "..", "x.y", "fr-CA"}) {
    EXPECT_FALSE(ResourceBundle::isSafeLocaleName(u(name))) << name;
  }
  int fileStatus = 0;
  ResourceBundle direct(path, u("../secret"), ".txt", fileStatus);
  EXPECT_EQ(fileStatus, 2);
  int status = 0;
  // The status is not reset between opening and lookup, so the final 2 covers the pair: the text
  // must not be reached by either step.
  ResourceBundle viaLocale(path, Locale("../secret"), status);
  UnicodeString greeting;
  viaLocale.getString(u("Greeting"), greeting, status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(ResourceBundle::isSafeLocaleName(u("en_US_POSIX")));
}

}  // namespace
