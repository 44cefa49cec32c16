/*
 * Tests the map reader and writers against real files, and the base64 pair directly. Each
 * DbconfTest case writes its own dbswitch.conf into a fresh temporary directory, reads it through
 * the public functions and frees what it gets. Together they cover a full round trip, the choice
 * of the default database and the code returned for each kind of bad line.
 */
#include "platform/servercore/dbconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/servercore/system.h"
#include "tests/support/directory.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DbconfTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("dbconf"); }
  void TearDown() override { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_)); }
  std::string Write(const std::string& content) {
    std::string path = dir_ + "/dbswitch.conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is returned to a reader.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// What the gateway's update does: read every directive and write it back.
TEST_F(DbconfTest, ReadsAndWritesBackUnchanged) {
  // The directives are in the exact form the writers produce, with single blanks and no comments;
  // otherwise the byte comparison at the end could not hold.
  const std::string text =
      "directory default ldap://127.0.0.1:3890/o=KestraneRoot\n"
      "default:binddn cn=Directory Manager, o=KestraneRoot\n"
      "default:encoded bindpw " + ks::core::base64_encode("s3cret: with blanks") + "\n"
      "directory other ldaps://ldap.example.com:636/o=Other\n"
      "other:binddn uid=x\n";
  std::string path = Write(text);
  DBConfInfo_t* info = nullptr;
  ASSERT_EQ(dbconf_read_config_file(path.c_str(), &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(dbconf_find_prop(info->firstdb, "bindpw"), "s3cret: with blanks");
  EXPECT_STREQ(dbconf_find_prop(info->firstdb, "binddn"), "cn=Directory Manager, o=KestraneRoot");

  std::string out_path = dir_ + "/dbswitch.tmp";
  SYS_FILE fd = system_fopen_secret(out_path.c_str());
  ASSERT_GE(fd, 0);
  FILE* fp = fdopen(fd, "w");
  for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) {
    ASSERT_EQ(dbconf_output_db_directive(fp, db->dbname, db->url), 0);
    for (DBPropVal_t* pv = db->firstprop; pv; pv = pv->next) {
      // The record does not remember which form a value was read in, so the writer must choose
      // again: bindpw is encoded, as in the text above.
      int enc = std::string(pv->prop) == "bindpw";
      ASSERT_EQ(dbconf_output_propval(fp, db->dbname, pv->prop, pv->val, enc), 0);
    }
  }
  // Closing flushes the buffered output, so it must come before the file is read back. It also
  // closes fd, which fdopen took over.
  std::fclose(fp);
  dbconf_free_confinfo(info);
  EXPECT_EQ(ReadAll(out_path), text);
  struct stat st;
  ASSERT_EQ(stat(out_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbconfTest, DefaultEntryAndNames) {
  // "Default" stands second and is capitalised, so picking it shows both that case is ignored and
  // that the name beats the position.
  std::string path = Write("# map\n\ndirectory first ldap://a/o=x\ndirectory Default ldap://b/o=y\n"
                           "Default:binddn cn=b\n");
  DBConfDBInfo_t* db = nullptr;
  ASSERT_EQ(dbconf_read_default_dbinfo(path.c_str(), &db), 0);
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(db->dbname, "Default");
  EXPECT_STREQ(db->url, "ldap://b/o=y");
  EXPECT_STREQ(dbconf_find_prop(db, "binddn"), "cn=b");
  // The record was cut out of its list, so nothing else hangs on it.
  EXPECT_EQ(db->next, nullptr);
  dbconf_free_dbinfo(db);

  char** names = nullptr;
  int count = 0;
  ASSERT_EQ(dbconf_get_dbnames(path.c_str(), &names, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "first");
  EXPECT_STREQ(names[1], "Default");
  EXPECT_EQ(names[2], nullptr);
  dbconf_free_dbnames(names);

  // Without a "default" entry the first one is the default.
  path = Write("directory only ldap://c/o=z\n");
  ASSERT_EQ(dbconf_read_default_dbinfo(path.c_str(), &db), 0);
  EXPECT_STREQ(db->dbname, "only");
  dbconf_free_dbinfo(db);
  path = Write("# nothing\n");
  // A map without databases is a success with a null record, not an error.
  ASSERT_EQ(dbconf_read_default_dbinfo(path.c_str(), &db), 0);
  EXPECT_EQ(db, nullptr);
}

TEST_F(DbconfTest, ErrorsHaveTheirCodes) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"directory default\n", DBCONF_ERR_SYNTAX},
      {"directory default ldap://a/ extra\n", DBCONF_ERR_SYNTAX},
      {"nonsense line\n", DBCONF_ERR_SYNTAX},
      {"default:binddn x\n", DBCONF_ERR_UNDECLARED},
      {"directory d ldap://a/\nd:encoded bindpw !!!\n", DBCONF_ERR_BAD_VALUE},
      {"directory d ldap://a/\nd:encoded\n", DBCONF_ERR_SYNTAX},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    // Starts as a non-null dummy so that the null check below proves the reader cleared it, even
    // where a valid directory line came before the bad one.
    DBConfInfo_t* info = reinterpret_cast<DBConfInfo_t*>(1);
    EXPECT_EQ(dbconf_read_config_file(path.c_str(), &info), c.code) << c.text;
    EXPECT_EQ(info, nullptr);
  }
  DBConfDBInfo_t* db;
  EXPECT_EQ(dbconf_read_default_dbinfo((dir_ + "/missing").c_str(), &db), DBCONF_ERR_CANT_OPEN);
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 3 cover an empty text, both kinds of padding and a full group; "abcd" adds a
  // group before a padded one.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10 binary"}) {
    std::string back;
    ASSERT_TRUE(ks::core::base64_decode(ks::core::base64_encode(s), &back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(ks::core::base64_encode("hello"), "aGVsbG8=");
  std::string out;
  // Seven characters, not a multiple of four; then padding inside the first group; then a
  // character outside the alphabet.
  EXPECT_FALSE(ks::core::base64_decode("aGVsbG8", &out));
  EXPECT_FALSE(ks::core::base64_decode("aG=sbG8=", &out));
  EXPECT_FALSE(ks::core::base64_decode("a*VsbG8=", &out));
}

}  // namespace
