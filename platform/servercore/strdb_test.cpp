/*
 * Tests the text lookup, the per-thread languages and the choice of language files against real
 * files in a temporary directory. The fixture writes a small English and French database for each
 * test. The database state is process-wide, so a test that looks up texts calls
 * XP_InitStringDatabase itself. The language tests also change the client language and an
 * environment variable, and clear them again.
 */
#include "platform/servercore/strdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/directory.h"

namespace {

class StringDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("strdb");
    // The database sits under "property", so the first directory tried is missing and the second
    // is used.
    std::string db = dir_ + "/property/ks-admin";
    ks::testing::RunCommand("mkdir -p " + ks::testing::ShellQuote(db));
    std::ofstream(db + "/admserv_en.txt") << "# administration texts\n1=Host refused\n"
                                             "2=No mapping\n5=Line one\\nline two\n";
    std::ofstream(db + "/admserv_fr.txt") << "1=Hôte refusé\n";
    std::ofstream(db + "/httpdaemon_en.txt") << "20=listening on %s://%s:%d as %s\n";
    // This text must not show up: the lookup ignores the language for this key.
    std::ofstream(db + "/httpdaemon_fr.txt") << "20=jamais\n";
  }
  void TearDown() override {
    SetLanguage(LANG_CLIENT, nullptr);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  std::string dir_;
};

TEST_F(StringDatabaseTest, FallsBackToEnglishThenToAFixedText) {
  // The gateway passes the directory above "property".
  ASSERT_EQ(XP_InitStringDatabase(dir_.c_str(), "ks-admin"), 0);
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "fr", 1), "Hôte refusé");
  // There is no fr-ca file; the primary tag fr, tried next, has the text.
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "fr-CA, de;q=0.5", 1), "Hôte refusé");
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "fr", 2), "No mapping");  // missing in fr
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "de", 5), "Line one\nline two");
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "en", 99), "[admserv 99]");
  EXPECT_STREQ(XP_GetStringFromDatabase("nosuchkey", "en", 3), "[nosuchkey 3]");
  EXPECT_STREQ(XP_GetStringFromDatabase("../etc", "en", 3), "[../etc 3]");
  // The tag is dropped for its dots and slashes, leaving only "en".
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "../../x", 1), "Host refused");
  // The daemon's own texts are always English.
  EXPECT_STREQ(XP_GetStringFromDatabase("httpdaemon", "fr", 20), "listening on %s://%s:%d as %s");

  // The server passes "<start dir>/property" itself.
  ASSERT_EQ(XP_InitStringDatabase((dir_ + "/property").c_str(), "ks-admin"), 0);
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", nullptr, 1), "Host refused");
  EXPECT_EQ(XP_InitStringDatabase((dir_ + "/none").c_str(), "ks-admin"), -1);
  // The switch emptied the table cache, so the text found above is gone.
  EXPECT_STREQ(XP_GetStringFromDatabase("admserv", "en", 1), "[admserv 1]");
}

TEST_F(StringDatabaseTest, LanguagesArePerThread) {
  SetLanguage(LANG_CLIENT, "de");
  EXPECT_STREQ(GetClientLanguage(), "de");
  std::string other;
  // The new thread has nothing set, so it falls through to the default; this holds only while
  // ClientLanguage is absent from the environment.
  std::thread([&] { other = GetClientLanguage(); }).join();
  EXPECT_EQ(other, GetDefaultLanguage());
  SetLanguage(LANG_CLIENT, nullptr);
  ::setenv("ClientLanguage", "ja", 1);
  EXPECT_STREQ(GetClientLanguage(), "ja");
  ::unsetenv("ClientLanguage");
  EXPECT_STREQ(GetClientLanguage(), GetDefaultLanguage());
}

TEST_F(StringDatabaseTest, LanguageFilesAndCandidates) {
  // Sorted by weight: de has 1.0, en-GB 0.9, fr-CA 0.3. The star and x/y hold refused characters,
  // and zz has weight 0.
  auto c = ks::core::language_candidates("fr-CA;q=0.3, de, en-GB;q=0.9, *, x/y, zz;q=0");
  EXPECT_EQ(c, (std::vector<std::string>{"de", "en-gb", "en", "fr-ca", "fr"}));

  std::string html = dir_ + "/html";
  ks::testing::RunCommand("mkdir -p " + ks::testing::ShellQuote(html + "/fr"));
  std::ofstream(html + "/fr/index.html") << "bonjour";
  std::ofstream(html + "/index.html") << "hello";
  std::string pattern = html + "/$$LANGDIR/index.html";
  std::string out(pattern.size() + 1, '\0');
  EXPECT_EQ(GetFileForLanguage(pattern.c_str(), "de, fr-FR", out.data()), 0);
  EXPECT_STREQ(out.c_str(), (html + "/fr/index.html").c_str());
  EXPECT_EQ(GetFileForLanguage(pattern.c_str(), "de", out.data()), -1);
  // Eleven characters do not fit in the nine of the mark, so the tag is skipped.
  EXPECT_EQ(GetFileForLanguage(pattern.c_str(), "verylongtag", out.data()), -1);

  SetLanguage(LANG_CLIENT, "fr");
  char* variant = lang_acceptlang_file((html + "/index.html").c_str());
  ASSERT_NE(variant, nullptr);
  EXPECT_STREQ(variant, (html + "/fr/index.html").c_str());
  std::free(variant);
  SetLanguage(LANG_CLIENT, "de");
  EXPECT_EQ(lang_acceptlang_file((html + "/index.html").c_str()), nullptr);
}

}  // namespace
