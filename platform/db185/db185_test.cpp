#include "platform/db185/db185.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

DBT Dbt(const std::string& s) { return DBT{const_cast<char*>(s.data()), s.size()}; }
std::string Str(const DBT& d) { return std::string(static_cast<const char*>(d.data), d.size); }

class Db185Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ks-db185-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::map<std::string, std::string> Walk(DB* db) {
    std::map<std::string, std::string> seen;
    DBT k, v;
    for (int rc = db->seq(db, &k, &v, R_FIRST); rc == 0; rc = db->seq(db, &k, &v, R_NEXT))
      seen.emplace(Str(k), Str(v));
    return seen;
  }
  std::string dir_, path_;
};

TEST_F(Db185Test, HashFileRoundTripAndDump) {
  HASHINFO info{};
  info.bsize = 4096;
  DB* db = dbopen(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, DB_HASH, &info);
  ASSERT_NE(db, nullptr);

  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; ++i) {
    std::string k = "key" + std::to_string(i), v = std::string(i % 50 + 1, 'a' + i % 26);
    DBT dk = Dbt(k), dv = Dbt(v);
    ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
    want[k] = v;
  }
  // R_NOOVERWRITE refuses an existing key.
  std::string k0 = "key0", other = "other";
  DBT dk0 = Dbt(k0), dother = Dbt(other);
  EXPECT_EQ(db->put(db, &dk0, &dother, R_NOOVERWRITE), 1);

  DBT got;
  ASSERT_EQ(db->get(db, &dk0, &got, 0), 0);
  EXPECT_EQ(Str(got), want["key0"]);

  for (int i = 0; i < 200; i += 3) {
    std::string k = "key" + std::to_string(i);
    DBT dk = Dbt(k);
    ASSERT_EQ(db->del(db, &dk, 0), 0);
    want.erase(k);
  }
  std::string missing = "key3";
  DBT dmissing = Dbt(missing);
  EXPECT_EQ(db->get(db, &dmissing, &got, 0), 1);
  EXPECT_EQ(db->del(db, &dmissing, 0), 1);

  EXPECT_EQ(Walk(db), want);
  ASSERT_EQ(db->sync(db, 0), 0);
  ASSERT_EQ(db->close(db), 0);

  db = dbopen(path_.c_str(), O_RDONLY, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Walk(db), want);
  db->close(db);

  // The independent dump tool reads exactly our records. Its default form
  // is a header ending in "HEADER=END", then alternating key and value
  // lines in hexadecimal.
  std::string cmd = "db_dump185 " + path_;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  size_t pos = out.find("HEADER=END\n");
  ASSERT_NE(pos, std::string::npos) << out;
  pos += 11;
  auto line = [&]() {
    size_t e = out.find('\n', pos);
    std::string hex = out.substr(pos, e - pos), bytes;
    pos = e == std::string::npos ? out.size() : e + 1;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  std::map<std::string, std::string> dumped;
  while (pos < out.size()) {
    std::string k = line();
    dumped[k] = line();
  }
  EXPECT_EQ(dumped, want);
}

TEST_F(Db185Test, InMemoryDatabase) {
  DB* db = dbopen(nullptr, O_RDWR | O_CREAT, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  std::string k = "tag", v = std::string("\x00\x01\x02", 3);
  DBT dk = Dbt(k), dv = Dbt(v);
  ASSERT_EQ(db->put(db, &dk, &dv, 0), 0);
  DBT got;
  ASSERT_EQ(db->get(db, &dk, &got, 0), 0);
  EXPECT_EQ(Str(got), v);
  EXPECT_EQ(Walk(db).size(), 1u);
  EXPECT_EQ(db->close(db), 0);
}

}  // namespace
