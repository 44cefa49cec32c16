/*
 * Tests the migration helpers and the message texts against real files in a temporary directory,
 * or against in-memory streams for the line reader. Slurp and Spit read and write whole files as
 * bytes, and ReadAll gathers what ReadOldSettings hands to its visitor. The file tests check
 * contents, permission bits and what a refused or failed operation leaves behind. The message
 * tests set and unset HTTP_ACCEPT_LANGUAGE in the process environment, so their steps depend on
 * order.
 */
#include "cgi/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/messages.h"
#include "tests/support/temp_dir.h"

namespace ks::cgi {
namespace {

// A file that cannot be opened reads as "", so a comparison with non-empty text fails.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next step reads it.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(MigrationAttributeTest, KeywordsInAnyCaseAndOthersUnknown) {
  struct {
    const char* keyword;
    const char* attribute;
  } cases[] = {
      {"port", "configuration.ksServerPort"},
      {"PORT", "configuration.ksServerPort"},
      {"User", "configuration.ksHarborwayUser"},
      {"servername", "serverhostname"},
      {"Hosts", "configuration.ksAdminAccesshosts"},
      {"addresses", "configuration.ksAdminAccessaddresses"},
      {"cgiwaitpid", "ksAdminCGIWaitPid"},
      {"DEFAULTLANGUAGE", "configuration.ksdefaultacceptlanguage"},
      {"ports", nullptr},
      {"", nullptr},
      {"LogFile", nullptr},
  };
  // The null rows include "ports", which shows that a known keyword as a mere prefix does not
  // match.
  for (const auto& c : cases) {
    const char* got = MigrationAttribute(c.keyword);
    if (c.attribute) {
      ASSERT_NE(got, nullptr) << c.keyword;
      EXPECT_STREQ(got, c.attribute) << c.keyword;
    } else {
      EXPECT_EQ(got, nullptr) << c.keyword;
    }
  }
}

TEST(ParseOldSettingTest, KeywordEndsAtTheFirstBlank) {
  auto s = ParseOldSetting("Hosts  *.example.com  x ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->keyword, "Hosts");
  // Only the first blank is dropped; the second one and the one at the end belong to the value.
  EXPECT_EQ(s->value, " *.example.com  x ");
  EXPECT_STREQ(s->attribute, "configuration.ksAdminAccesshosts");
  EXPECT_FALSE(ParseOldSetting("port8081"));
  EXPECT_FALSE(ParseOldSetting("Unknown 1"));
  EXPECT_FALSE(ParseOldSetting(""));
  // A blank with nothing after it still makes a setting, with an empty value, unlike a line
  // without a blank.
  auto empty = ParseOldSetting("port ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, "");
}

// Returns (attribute, value) pairs in the order visited. The visitor never stops the read, so *rc
// tells only of the end of the file or an error.
std::vector<std::pair<std::string, std::string>> ReadAll(const std::string& text, int* rc, std::string* error) {
  std::vector<std::pair<std::string, std::string>> out;
  // The stream reads text's own memory, which must stay alive until fclose; mode "r" leaves it
  // unwritten, hence the const_cast.
  std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  *rc = ReadOldSettings(
      f,
      [&](const OldSetting& s) {
        out.emplace_back(s.attribute, s.value);
        return true;
      },
      error);
  std::fclose(f);
  return out;
}

TEST(ReadOldSettingsTest, KnownSettingsInFileOrder) {
  // Starts at a value ReadOldSettings does not return, so the 0 below must come from the call.
  int rc = -2;
  std::string error;
  // Covers a CR LF line end, a line without a blank, an unknown keyword, and a last line without a
  // line end. Both port lines are expected, since the reader does not merge repeats;
  // SingleValueList does that.
  auto got = ReadAll("PORT 8081\r\nnoblank\nLogFile /x\nuser nobody\nport 8082\nServerName h.example", &rc, &error);
  EXPECT_EQ(rc, 0) << error;
  std::vector<std::pair<std::string, std::string>> want = {
      {"configuration.ksServerPort", "8081"},
      {"configuration.ksHarborwayUser", "nobody"},
      {"configuration.ksServerPort", "8082"},
      {"serverhostname", "h.example"},
  };
  EXPECT_EQ(got, want);
}

TEST(ReadOldSettingsTest, OverlongLineIsAReadError) {
  int rc = 0;
  std::string error;
  // The second line has 5 + 2000 = 2005 characters, well over the 1024 of kOldConfMaxLine.
  ReadAll("port 1\nuser " + std::string(2000, 'x') + "\n", &rc, &error);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(error.empty());
}

TEST(SingleValueListTest, RepeatedNamesReplaceAndNeverOverflow) {
  SingleValueList list(2);
  // Twenty puts of one name take one of the two places, leaving the other for "adminurl" below.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(list.Put("configuration.ksServerPort", std::to_string(i).c_str()));
  // Differs from the stored name only in case, so it replaces the value instead of taking the
  // second place.
  ASSERT_TRUE(list.Put("CONFIGURATION.KSSERVERPORT", "last"));
  ASSERT_TRUE(list.Put("adminurl", "http://h:1"));
  // Both places are taken by other names, so a third name is refused and size() stays 2.
  EXPECT_FALSE(list.Put("third", "x"));
  ASSERT_EQ(list.size(), 2);
  EXPECT_STREQ(list.list()[0]->attrVal[0], "last");
  EXPECT_EQ(list.list()[0]->attrVal[1], nullptr);
  EXPECT_STREQ(list.list()[1]->attrName, "adminurl");
  // The list ends in a null entry even when full, so code that walks it to the null stops in time.
  EXPECT_EQ(list.list()[2], nullptr);
}

TEST(ReplaceUrlPortTest, PartAfterTheLastColon) {
  EXPECT_EQ(ReplaceUrlPort("http://h.example:8080", "8081"), "http://h.example:8081");
  EXPECT_EQ(ReplaceUrlPort("http://h.example:8080/", "8081"), "http://h.example:8081");
  // With nothing after the colon, the port is simply appended.
  EXPECT_EQ(ReplaceUrlPort("http:", "1"), "http:1");
  EXPECT_FALSE(ReplaceUrlPort("nohost", "8081"));
}

TEST(RewriteAdmConfPortTest, ReplacesOrAppendsAndKeepsTheRest) {
  ks::testing::TempDir dir;
  std::string path = dir.File("adm.conf");
  struct {
    std::string before, after;
  } cases[] = {
      {"ldapurl: ldap://h:389/o=x\nport: 8080\n# note\nsiepid: secret\n",
       "ldapurl: ldap://h:389/o=x\nport: 8081\n# note\nsiepid: secret\n"},
      {"ldapurl: ldap://h:389/o=x\nsiepid: secret\n", "ldapurl: ldap://h:389/o=x\nsiepid: secret\nPort: 8081\n"},
      {"port: 1\nport: 2\n", "port: 8081\n"},
  };
  for (const auto& c : cases) {
    Spit(path, c.before);
    ::chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(RewriteAdmConfPort(path, "8081", &error)) << error;
    // In the last case two port lines become one, so no stale second port is left in the file.
    EXPECT_EQ(Slurp(path), c.after);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file was set to 0644 before the call, so 0600 shows that the rewrite chose the mode and
    // did not keep the old one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A value that would add a line to the file, and a missing file.
  Spit(path, "port: 1\n");
  std::string error;
  // The line end in the value would start a "siepid" line of its own. Set refuses it before
  // WriteFile is reached, so the file keeps its text.
  EXPECT_FALSE(RewriteAdmConfPort(path, "80\nsiepid: x", &error));
  EXPECT_EQ(Slurp(path), "port: 1\n");
  EXPECT_FALSE(RewriteAdmConfPort(dir.File("missing.conf"), "1", &error));
}

TEST(CopyCertmapTest, CopiesWholeFilesAndNeverFollowsTheTarget) {
  ks::testing::TempDir dir;
  std::string source = dir.File("old.conf"), target = dir.File("certmap.conf");
  // The explicit length carries the text past its inner NUL: 24 characters up to the line end, the
  // NUL, "binary", 0xff and the literal's closing NUL make 33.
  std::string bytes("certmap default default\n\0binary\xff", 33);
  Spit(source, bytes);
  Spit(target, "old target\n");
  ::chmod(target.c_str(), 0640);
  std::string error;
  ASSERT_EQ(CopyCertmap(source, target, &error), CopyResult::kCopied) << error;
  EXPECT_EQ(Slurp(target), bytes);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0640 is neither the 0644 default nor the 0600 of a fresh temporary file, so it can only come
  // from the replaced target.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link in the target's place is replaced, the file it names untouched.
  std::string victim = dir.File("victim");
  Spit(victim, "keep me");
  ::unlink(target.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  ASSERT_EQ(CopyCertmap(source, target, &error), CopyResult::kCopied) << error;
  EXPECT_EQ(Slurp(victim), "keep me");
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(target), bytes);
}

TEST(CopyCertmapTest, MissingOrOddSourcesAreSkipped) {
  ks::testing::TempDir dir;
  std::string target = dir.File("certmap.conf");
  Spit(target, "mine\n");
  std::string fifo = dir.File("fifo");
  // Nobody writes to this FIFO, so a blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir(dir.File("subdir").c_str(), 0700);
  // The missing file fails at open; the FIFO and the directory open but are turned away by the
  // regular-file check.
  for (const std::string& source : {dir.File("missing"), fifo, dir.File("subdir")}) {
    std::string error;
    EXPECT_EQ(CopyCertmap(source, target, &error), CopyResult::kNoSource) << source;
    EXPECT_EQ(Slurp(target), "mine\n");
  }
}

TEST(CopyCertmapTest, TargetThatCannotBeReplacedFailsAndStaysAsItWas) {
  ks::testing::TempDir dir;
  std::string source = dir.File("old.conf");
  Spit(source, "new\n");
  // A directory in the target's place (with something in it) cannot be
  // replaced by a file, whoever runs the task.
  std::string target = dir.File("certmap.conf");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  Spit(target + "/inside", "mine\n");
  std::string error;
  // The copy succeeds up to the rename, so this also exercises the removal of a fully written
  // temporary file.
  EXPECT_EQ(CopyCertmap(source, target, &error), CopyResult::kFailed);
  EXPECT_NE(error.find(target), std::string::npos) << error;
  EXPECT_EQ(Slurp(target + "/inside"), "mine\n");
  // No temporary file is left behind.
  int entries = 0;
  for (const char* name : {"old.conf", "certmap.conf"}) entries += ::access(dir.File(name).c_str(), F_OK) == 0;
  EXPECT_EQ(entries, 2);
  // Counts hidden names too; a leftover "certmap.conf.XXXXXX" file would make the count 3.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path() + " | wc -l) -eq 2").c_str()), 0);
}

TEST(CopyCertmapTest, TargetDirectoryMissingFails) {
  ks::testing::TempDir dir;
  std::string source = dir.File("old.conf");
  Spit(source, "new\n");
  std::string error;
  // The source opens, so the failure comes from creating the temporary file in a directory that
  // does not exist.
  EXPECT_EQ(CopyCertmap(source, dir.File("none/certmap.conf"), &error), CopyResult::kFailed);
  EXPECT_FALSE(error.empty());
}

TEST(MessagesTest, BundleTextsInTheRequestedLanguageElseBuiltIn) {
  ks::testing::TempDir dir;
  Spit(dir.File("oxblend_fr.properties"), "oxblend4=Ouverture impossible : %s (%d%n)\n");
  ::setenv("HTTP_ACCEPT_LANGUAGE", "fr", 1);
  {
    // The constructor reads the language, so the variable must be set before this object is made.
    Messages msg(dir.path(), "oxblend");
    // "%d%n" comes through unchanged, which shows that the bundle's text is not used as a format.
    EXPECT_EQ(msg.Text("oxblend4", "Error open file: %s", "/a"), "Ouverture impossible : /a (%d%n)");
    EXPECT_EQ(msg.Text("oxblend7", "No old server root specified"), "No old server root specified");
  }
  ::unsetenv("HTTP_ACCEPT_LANGUAGE");
  // With the variable unset the language is "en", for which this directory has no file, so the
  // built-in text appears.
  Messages english(dir.path(), "oxblend");
  EXPECT_EQ(english.Text("oxblend4", "Error open file: %s", "/a"), "Error open file: /a");
  Messages none(dir.File("missing"), "oxblend");
  EXPECT_EQ(none.Text("oxblend2", "Unknown Method (%s)", "PUT"), "Unknown Method (PUT)");
}

TEST(FillArgumentTest, OnlyPercentSIsReplaced) {
  EXPECT_EQ(FillArgument("Error open file: %s", "/a/b"), "Error open file: /a/b");
  // A '%' before anything but 's' stays, and two adjacent "%s" are each replaced.
  EXPECT_EQ(FillArgument("100% %d %n %s%s", "x"), "100% %d %n xx");
  EXPECT_EQ(FillArgument("no argument", "x"), "no argument");
}

}  // namespace
}  // namespace ks::cgi
