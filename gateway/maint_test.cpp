/*
 * Runs the gateway's file maintenance functions on real files below the test's root and compares
 * the results byte for byte. MaintTest points the global gc at its own record, and each test fills
 * in the fields its function reads. Rewrites go through a temporary file that is renamed over the
 * old one, so the failure tests expect the old text to survive and the temporary file to be gone.
 * Output collects in out_, which a test clears before a further step whose messages it checks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"
#include "platform/servercore/dbconf.h"

namespace ks::gateway::testing {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that care
// about the difference call Exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the link itself, so a symbolic link counts as present even when its target is
// gone. EraseDatabaseFiles needs this to see whether links were removed.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, which differs from the modes expected here, so a missing file fails the comparison.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class MaintTest : public GatewayTest {
 protected:
  // Value-initialised: a field that a test does not set is null or 0.
  pelkconfig conf_{};
  void SetUp() override {
    GatewayTest::SetUp();
    conf_ = pelkconfig{};
    // gc_configdir has to end in "/", and the tests append file names to config_ directly.
    config_ = root_ + "/cfg/";
    ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
    // The record borrows the buffer of config_, so config_ must not change or go away while gc is
    // in use.
    conf_.gc_configdir = const_cast<char*>(config_.c_str());
    gc = &conf_;
  }
  void TearDown() override {
    // gc points into this fixture, so it is cleared before the fixture and its conf_ are
    // destroyed.
    gc = nullptr;
    GatewayTest::TearDown();
  }
  // Makes the rename of a finished file fail as a read-only directory
  // would (the tests may run as root, for whom it would not).
  void FailRenames() {
    // Behaves like rename(2) on failure, with -1 and errno set. It stays in the context until a
    // test sets rename_file to null.
    Ctx().rename_file = [](const char*, const char*) {
      errno = EACCES;
      return -1;
    };
  }
  std::string config_;
};

// ---- dbswitch.conf ------------------------------------------------------

class DbSwitchTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    ::setenv("HALCYTE_ROOT", root_.c_str(), 1);
    // The record's fields are plain char*, hence the casts. The strings are literals, so the code
    // under test may read them but must not write to them.
    conf_.gc_ldapserver = const_cast<char*>("new.example");
    conf_.gc_ldapport = 636;
    conf_.gc_ldapssl = 1;
    conf_.gc_ldapsearchbase = const_cast<char*>("o=New Root");
    conf_.gc_binddn = const_cast<char*>("cn=New, o=New Root");
    conf_.gc_bindpw = const_cast<char*>("n3w secret");
  }
  // Two entries, so that a change to one can be checked against the other. The timeout of "other"
  // is a property the update never sets itself, which shows whether foreign lines survive.
  const std::string kOld =
      "directory default ldap://old.example:389/o%3DKestraneRoot\n"
      "default:binddn cn=old\n"
      "default:encoded bindpw " + ks::core::base64_encode("old pw") + "\n"
      "directory other ldap://other.example:389/o%3DOther\n"
      "other:binddn cn=other\n"
      "other:timeout 30\n";
  // What the record from SetUp turns into. Only the base DN inside the URL is escaped: "o=New
  // Root" becomes "o%3DNew%20Root", while the binddn line keeps its spaces and equals signs.
  const std::string kNewDefault =
      "directory default ldaps://new.example:636/o%3DNew%20Root\n"
      "default:binddn cn=New, o=New Root\n"
      "default:encoded bindpw " + ks::core::base64_encode("n3w secret") + "\n";
};

// A null name means "default". A name that matches ignoring case replaces that entry, and an
// unknown one is added at the end.
TEST_F(DbSwitchTest, ReplacesInPlaceOrAppends) {
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      // "default" replaced where it stood; "other" unchanged after it.
      {nullptr, kNewDefault + kOld.substr(kOld.find("directory other"))},
      {"DEFAULT", "directory DEFAULT ldaps://new.example:636/o%3DNew%20Root\ndefault:binddn" /* checked below */},
      {"third", kOld + "directory third ldaps://new.example:636/o%3DNew%20Root\n"
                       "third:binddn cn=New, o=New Root\n"
                       "third:encoded bindpw " + ks::core::base64_encode("n3w secret") + "\n"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the old text, so the order of the cases does not matter.
    WriteFile(DbSwitch(), kOld);
    ::chmod(DbSwitch().c_str(), 0644);
    ASSERT_EQ(pelk_update_dbswitch(&conf_, c.name, PELK_INLINE), 0) << out_;
    std::string got = ReadAll(DbSwitch());
    // The new entry takes the caller's spelling, in the directive and in its property lines. rfind
    // with position 0 tests for a prefix, so only the start of the file is compared here.
    if (c.name && std::string(c.name) == "DEFAULT") {
      EXPECT_EQ(got.rfind("directory DEFAULT ldaps://new.example:636/o%3DNew%20Root\nDEFAULT:binddn", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The password may appear in its base64 form only.
    EXPECT_EQ(got.find("n3w secret"), std::string::npos);
    // The file was set to 0644 above. As it holds a password, the update must narrow the mode and
    // not carry the old one over.
    EXPECT_EQ(Mode(DbSwitch()), 0600u);
    EXPECT_FALSE(Exists(root_ + "/shared/config/dbswitch.tmp"));
    // The result is what the reader understands.
    DBConfInfo_t* info = nullptr;
    // Reading the file back shows that the escaping and encoding undo themselves: bindpw comes out
    // as the clear text again.
    ASSERT_EQ(dbconf_read_config_file(DbSwitch().c_str(), &info), 0);
    int n = 0;
    for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next, ++n) {
      if (strcasecmp(db->dbname, c.name ? c.name : "default") == 0) {
        EXPECT_STREQ(db->url, "ldaps://new.example:636/o%3DNew%20Root");
        EXPECT_STREQ(dbconf_find_prop(db, "binddn"), "cn=New, o=New Root");
        EXPECT_STREQ(dbconf_find_prop(db, "bindpw"), "n3w secret");
      }
      if (std::string(db->dbname) == "other") {
        EXPECT_STREQ(dbconf_find_prop(db, "timeout"), "30");
      }
    }
    // "third" is added to the two old entries and makes 3. "DEFAULT" replaces "default", so the
    // count stays 2.
    EXPECT_EQ(n, c.name && std::string(c.name) == "third" ? 3 : 2);
    dbconf_free_confinfo(info);
  }
  EXPECT_EQ(out_, "");
}

TEST_F(DbSwitchTest, LocalDatabaseAndServerWithoutCredentials) {
  WriteFile(DbSwitch(), kOld);
  conf_.gc_localdbconf = const_cast<char*>("/srv/db/slapd.conf");
  ASSERT_EQ(pelk_update_dbswitch(&conf_, "default", PELK_INLINE), 0) << out_;
  EXPECT_EQ(ReadAll(DbSwitch()), "directory default ldapdb:///srv/db/slapd.conf/o%3DNew%20Root\n" +
                                     kOld.substr(kOld.find("directory other")));
  conf_.gc_localdbconf = nullptr;
  conf_.gc_ldapssl = 0;
  conf_.gc_binddn = nullptr;
  // An empty password counts like the null bind DN: neither leaves a property line.
  conf_.gc_bindpw = const_cast<char*>("");
  ASSERT_EQ(pelk_update_dbswitch(&conf_, "other", PELK_INLINE), 0) << out_;
  EXPECT_EQ(ReadAll(DbSwitch()), "directory default ldapdb:///srv/db/slapd.conf/o%3DNew%20Root\n"
                                 "directory other ldap://new.example:636/o%3DNew%20Root\n");
  // A bind DN with a line end cannot add a directive of its own.
  conf_.gc_binddn = const_cast<char*>("cn=x\ndirectory evil ldap://evil/");
  // Unlike the fields in the next test, a bind DN with a line end is accepted. The reader must
  // still find two entries; a line that became a directive would make three.
  ASSERT_EQ(pelk_update_dbswitch(&conf_, "other", PELK_INLINE), 0) << out_;
  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(dbconf_get_dbnames(DbSwitch().c_str(), &names, &count), 0);
  EXPECT_EQ(count, 2);
  dbconf_free_dbnames(names);
}

// A directive's name, host or database path goes on its line as it is: one
// with a line end or another control character is refused, the file kept.
TEST_F(DbSwitchTest, RefusesControlCharactersInDirectiveFields) {
  // In the table, "de\x01" and "fault" are separate literals because "f" and "a" are hexadecimal
  // digits and would otherwise be read as part of the escape.
  struct Case {
    const char* name;
    const char* server;
    const char* localdb;
    const char* field;
  } cases[] = {
      {"default", "evil:1/\ndirectory default ldap://attacker", nullptr, "ldapserver"},
      {"default", "host\rname", nullptr, "ldapserver"},
      {"default", "host\tname", nullptr, "ldapserver"},
      {"default", "host\x7fname", nullptr, "ldapserver"},
      {"x ldap://a/\ndirectory default", "new.example", nullptr, "name"},
      {"de\x01" "fault", "new.example", nullptr, "name"},
      {"default", "new.example", "/srv/db\ndirectory evil ldap://attacker/", "localdbconf"},
      {"default", "new.example", "/srv/\x1b[db", "localdbconf"},
  };
  for (const auto& c : cases) {
    WriteFile(DbSwitch(), kOld);
    conf_.gc_ldapserver = const_cast<char*>(c.server);
    conf_.gc_localdbconf = const_cast<char*>(c.localdb);
    out_.clear();
    EXPECT_EQ(pelk_update_dbswitch(&conf_, c.name, PELK_INLINE), -1) << c.field;
    // Messages reach out_ as HTML, so the expected text is escaped the same way before the search.
    EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(44))), std::string::npos) << out_;
    EXPECT_NE(out_.find(HtmlEscape(MsgFormat(289, c.field))), std::string::npos) << out_;
    EXPECT_EQ(ReadAll(DbSwitch()), kOld) << c.field;
    EXPECT_FALSE(Exists(root_ + "/shared/config/dbswitch.tmp"));
  }
  conf_.gc_localdbconf = nullptr;
}

// Goes through the steps of an update from last to first: the rename, making the temporary file,
// reading the old file, and finding its directory.
TEST_F(DbSwitchTest, FailuresLeaveTheOldFile) {
  WriteFile(DbSwitch(), kOld);
  ::chmod(DbSwitch().c_str(), 0640);
  // The rename fails (a read-only directory).
  FailRenames();
  EXPECT_EQ(pelk_update_dbswitch(&conf_, nullptr, PELK_INLINE), -1);
  EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(44))), std::string::npos) << out_;
  EXPECT_NE(out_.find("dbswitch.tmp"), std::string::npos);
  EXPECT_EQ(ReadAll(DbSwitch()), kOld);
  // A finished update would have left 0600, so 0640 shows that the old file itself is still there.
  EXPECT_EQ(Mode(DbSwitch()), 0640u);
  EXPECT_FALSE(Exists(root_ + "/shared/config/dbswitch.tmp"));
  Ctx().rename_file = nullptr;
  // The temporary file cannot be made.
  ASSERT_EQ(::mkdir((root_ + "/shared/config/dbswitch.tmp").c_str(), 0755), 0);
  out_.clear();
  EXPECT_EQ(pelk_update_dbswitch(&conf_, nullptr, PELK_INLINE), -1);
  // A directory under the temporary file's name stops it from being opened for writing, even for
  // root.
  EXPECT_NE(out_.find(HtmlEscape(MsgFormat(170, (root_ + "/shared/config/dbswitch.tmp").c_str()))), std::string::npos)
      << out_;
  EXPECT_EQ(ReadAll(DbSwitch()), kOld);
  // Removed so that the next failure comes from the reader and not from the temporary file.
  ASSERT_EQ(::rmdir((root_ + "/shared/config/dbswitch.tmp").c_str()), 0);
  // A file the reader refuses.
  WriteFile(DbSwitch(), "nonsense line\n");
  out_.clear();
  EXPECT_EQ(pelk_update_dbswitch(&conf_, nullptr, PELK_INLINE), -1);
  EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(6))), std::string::npos);
  EXPECT_EQ(ReadAll(DbSwitch()), "nonsense line\n");
  // No user-database directory; with flag 1 the program ends.
  ::unsetenv("HALCYTE_ROOT");
  out_.clear();
  EXPECT_EQ(pelk_update_dbswitch(&conf_, nullptr, PELK_INLINE), -1);
  EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(43))), std::string::npos);
  // The same failure returns -1 with PELK_INLINE, as checked above, and ends the program with
  // PELK_EXIT.
  EXPECT_TRUE(Ends([&] { pelk_update_dbswitch(&conf_, nullptr, PELK_EXIT); }));
}

// ---- LDIF suffix ---------------------------------------------------------

TEST_F(MaintTest, AppendsSuffixToDnValues) {
  std::string path = config_ + "data.ldif";
  // 104 characters, long enough to need folding when written as LDIF.
  std::string long_member = "uid=" + std::string(100, 'm');
  // The long member is folded after 60 characters, and its continuation line starts with a space.
  // The suffix belongs after the joined value, not after the first part. The "description" line
  // contains "member:" only in its value, so it must stay as it is.
  WriteFile(path,
            "# a comment\n"
            "version: 1\n"
            "\n"
            "dn: cn=Group\n"
            "objectClass: groupOfNames\n"
            "cn: Group\n"
            "Member: uid=a\n"
            "MEMBER: uid=b\n"
            "uniquemember: uid=c\n"
            "member:: " + ks::core::base64_encode("uid=\xc3\xa9") + "\n"
            "member: " + long_member.substr(0, 60) + "\n " + long_member.substr(60) + "\n"
            "seeAlso: \n"
            "description: member: uid=x\n"
            "\n"
            "dn: cn=Two\n"
            "cn: Two\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(app_suffix(path.c_str(), "o=Sfx"), 0) << out_;
  EXPECT_EQ(out_, "");
  // Type names keep their case, and comments and blank lines stay in place. The base64 value is
  // decoded, extended and encoded again, since text added to the encoded form would not be part of
  // the DN.
  std::string want = std::string("# a comment\n") +
                     "version: 1\n"
                     "\n"
                     "dn: cn=Group,o=Sfx\n"
                     "objectClass: groupOfNames\n"
                     "cn: Group\n"
                     "Member: uid=a,o=Sfx\n"
                     "MEMBER: uid=b,o=Sfx\n"
                     "uniquemember: uid=c,o=Sfx\n" +
                     "member:: " + ks::core::base64_encode("uid=\xc3\xa9,o=Sfx") + "\n";
  // The length passed is 104 + 6 = 110, the 6 being ",o=Sfx". Using the library's own writer gives
  // the expected line the same folding. The result is allocated and must be freed.
  char* folded = pelk_ldif_type_and_value("member", (long_member + ",o=Sfx").c_str(),
                                          static_cast<int>(long_member.size()) + 6);
  want += folded;
  std::free(folded);
  // An empty value becomes the suffix alone, without a leading comma.
  want += "seeAlso: o=Sfx\n"
          "description: member: uid=x\n"
          "\n"
          "dn: cn=Two,o=Sfx\n"
          "cn: Two\n";
  EXPECT_EQ(ReadAll(path), want);
  // The suffix rewrite keeps the file's mode, whereas the dbswitch.conf update sets 0600.
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST_F(MaintTest, SuffixFailuresLeaveTheFile) {
  std::string path = config_ + "bad.ldif";
  // The first line could be changed before the second, which has no colon, is met. The file must
  // then stay whole and not be half converted.
  const std::string bad = "dn: cn=x\nno colon <here>\nmember: uid=a\n";
  WriteFile(path, bad);
  EXPECT_EQ(app_suffix(path.c_str(), "o=Sfx"), -1);
  EXPECT_EQ(out_, MsgFormat(285, "no colon &lt;here&gt;"));
  EXPECT_EQ(ReadAll(path), bad);
  EXPECT_FALSE(Exists(path + ".tmp"));

  out_.clear();
  EXPECT_EQ(app_suffix((config_ + "none.ldif").c_str(), "o=Sfx"), -1);
  EXPECT_EQ(out_, MsgFormat(157, (config_ + "none.ldif").c_str()));

  const std::string good = "dn: cn=x\nmember: uid=a\n";
  WriteFile(path, good);
  FailRenames();
  out_.clear();
  EXPECT_EQ(app_suffix(path.c_str(), "o=Sfx"), -1);
  // Message 159 takes both names, the temporary file first and then its target.
  EXPECT_EQ(out_, MsgFormat(159, (path + ".tmp").c_str(), path.c_str()));
  EXPECT_EQ(ReadAll(path), good);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

// ---- Language file -------------------------------------------------------

TEST_F(MaintTest, LanguageFileRoundTrip) {
  // Covers the forms a line can take: listed, unlisted with "#language", a quoted name, a missing
  // last field, and lines that are not languages at all. The "Y" at the end of the "de" line marks
  // the default.
  const std::string file =
      "# Languages of the gateway\n"
      "international\tY\n"
      "\n"
      "language\ten\tEnglish\t1\tN\n"
      "language\tde\tDeutsch\t2\tY\n"
      "#language\tfr\t\"Fran\xc3\xa7" "ais\"\t3\tN\n"
      "#another comment\n"
      "language\tja\tNihongo\t4\n"
      "something else\n";
  std::string path = config_ + "pelk-language.conf";
  WriteFile(path, file);
  pelklanguage* list = nullptr;
  pelk_get_lang(&list);
  std::vector<std::string> got;
  for (pelklanguage* l = list; l; l = l->pl_next) {
    got.push_back(std::string(l->pl_tag) + "/" + l->pl_name + "/" + std::to_string(l->pl_type) + "/" +
                  std::to_string(l->pl_listed));
  }
  // "#language" lines are read too, but with pl_listed 0. The quotes around a name are not part of
  // it.
  EXPECT_EQ(got, (std::vector<std::string>{"en/English/1/1", "de/Deutsch/2/1", "fr/Fran\xc3\xa7" "ais/3/0",
                                           "ja/Nihongo/4/1"}));
  EXPECT_STREQ(conf_.gc_defaultlangtag, "de");

  // The configuration offers the listed ones: written back as they were
  // (the short line completed).
  pelklanguage* en = list;
  // Relinks the list as en, de, ja. "fr" is skipped because it was read from a "#language" line.
  pelklanguage* de = en->pl_next;
  pelklanguage* ja = de->pl_next->pl_next;
  en->pl_next = de;
  de->pl_next = ja;
  ja->pl_next = nullptr;
  conf_.gc_languages = en;
  conf_.gc_international = 1;
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(pelk_set_lang(), PELK_LANG_SAVED);
  // Two differences from the input are expected: the quotes around the French name go, and the
  // "ja" line gains its missing "N".
  std::string same = file;
  same.replace(same.find("#language\tfr\t\"Fran\xc3\xa7" "ais\""), std::string("#language\tfr\t\"Fran\xc3\xa7" "ais\"").size(),
               "#language\tfr\tFran\xc3\xa7" "ais");
  // 10 is the length of "Nihongo", a tab, "4" and the line end.
  same.replace(same.find("Nihongo\t4\n"), 10, "Nihongo\t4\tN\n");
  EXPECT_EQ(ReadAll(path), same);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_FALSE(Exists(path + "_new"));

  // "de", the default, is no longer configured; "fr" now is.
  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("Francais"), 3, 1, nullptr};
  // gc_languages still points at "en", so relinking here changes the configured list to en, fr,
  // ja.
  en->pl_next = &fr;
  fr.pl_next = ja;
  conf_.gc_international = 0;
  EXPECT_EQ(pelk_set_lang(), PELK_LANG_SAVED);
  // A language that is no longer configured is commented out, not deleted, and loses its "Y". The
  // line for "fr" keeps the name from the file, although the record says "Francais".
  EXPECT_EQ(ReadAll(path),
            "# Languages of the gateway\n"
            "international\tN\n"
            "\n"
            "language\ten\tEnglish\t1\tN\n"
            "#language\tde\tDeutsch\t2\tN\n"
            "language\tfr\tFran\xc3\xa7" "ais\t3\tN\n"
            "#another comment\n"
            "language\tja\tNihongo\t4\tN\n"
            "something else\n");
  // The old default "de" is gone from the list, so the default moves to "en", the head of the
  // list, though its line still says "N".
  EXPECT_STREQ(conf_.gc_defaultlangtag, "en");

  // A failed replacement ends the program with the old file in place.
  std::string before = ReadAll(path);
  FailRenames();
  EXPECT_TRUE(Ends([] { pelk_set_lang(); }));
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_FALSE(Exists(path + "_new"));
  ::unlink(path.c_str());
  // Neither function has a failure value for a missing file; both end the program.
  EXPECT_TRUE(Ends([&] { pelk_get_lang(&list); }));
  EXPECT_TRUE(Ends([] { pelk_set_lang(); }));
}

// ---- Local database files ------------------------------------------------

TEST_F(MaintTest, EraseDatabaseFiles) {
  std::string db = root_ + "/db", outside = root_ + "/outside";
  ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // This file lies outside the database directory and is reached only through the links made
  // below.
  WriteFile(outside + "/keep", "keep");
  WriteFile(db + "/id2entry.dbb", "x");
  WriteFile(db + "/dn.dbb", "x");
  WriteFile(db + "/.hidden", "x");
  // A name full of shell characters must be removed as one plain file name.
  WriteFile(db + "/name with 'quote'; rm -rf x", "x");
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (db + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (db + "/dirlink").c_str()), 0);
  std::string dbconf = root_ + "/slapd.conf";
  // The keyword is capitalised and the path quoted, so both forms have to be understood.
  WriteFile(dbconf, "# local database\ndatabase ldbm\nDirectory \"" + db + "\"\n");
  conf_.gc_localdbconf = const_cast<char*>(dbconf.c_str());
  // The 7 comes back only when the configuration has no "directory" line; here the result must be
  // 0.
  EXPECT_EQ(erase_db(7), 0);
  EXPECT_EQ(out_, std::string(pelk_msg(155)) + "<HR>\n");
  // Names that start with a dot are left alone and do not count as a failure.
  EXPECT_TRUE(Exists(db + "/.hidden"));
  for (const char* gone : {"/id2entry.dbb", "/dn.dbb", "/link", "/dirlink", "/name with 'quote'; rm -rf x"}) {
    EXPECT_FALSE(Exists(db + gone)) << gone;
  }
  // Removing a link must not touch what it points to.
  EXPECT_EQ(ReadAll(outside + "/keep"), "keep");

  // A subdirectory is not removed and makes the result a failure.
  ASSERT_EQ(::mkdir((db + "/sub").c_str(), 0755), 0);
  WriteFile(db + "/more.dbb", "x");
  out_.clear();
  EXPECT_EQ(erase_db(7), -1);
  EXPECT_EQ(out_, std::string(pelk_msg(156)) + "<HR>\n");
  EXPECT_TRUE(Exists(db + "/sub"));
  // The subdirectory does not stop the work: the other files are still removed, and only the
  // result tells of the failure.
  EXPECT_FALSE(Exists(db + "/more.dbb"));

  // No "directory" line: the value comes back; no file: message 154.
  WriteFile(dbconf, "database ldbm\n");
  out_.clear();
  EXPECT_EQ(erase_db(7), 7);
  EXPECT_EQ(out_, "");
  conf_.gc_localdbconf = const_cast<char*>("/nonexistent/<x>.conf");
  EXPECT_EQ(erase_db(7), -1);
  // The path is escaped for HTML in the message, so "<x>" shows as text.
  EXPECT_EQ(out_, MsgFormat(154, "/nonexistent/&lt;x&gt;.conf"));
}

}  // namespace
}  // namespace ks::gateway::testing
