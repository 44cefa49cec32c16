#include "platform/servercore/pblock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/servercore/util.h"

namespace {

std::vector<std::string> Names(const pblock* pb) {
  std::vector<std::string> out;
  for (pb_param* pp : pb->params) out.push_back(std::string(pp->name) + "=" + pp->value);
  return out;
}

TEST(Pblock, KeepsOrderAndDuplicatesAndFindsTheFirst) {
  pblock* pb = pblock_create(4);
  pblock_nvinsert("fn", "send-file", pb);
  pblock_nvinsert("type", "text/*", pb);
  pblock_nvinsert("fn", "second", pb);
  pblock_nninsert("content-length", 1234, pb);
  EXPECT_EQ(Names(pb), (std::vector<std::string>{"fn=send-file", "type=text/*", "fn=second",
                                                 "content-length=1234"}));
  EXPECT_STREQ(pblock_findval("fn", pb), "send-file");
  EXPECT_EQ(pblock_findval("FN", pb), nullptr);  // names are exact
  EXPECT_EQ(pblock_findval("missing", pb), nullptr);
  EXPECT_STREQ(pblock_find("content-length", pb)->value, "1234");

  // Removal unlinks the first match only; the caller frees it.
  pb_param* pp = pblock_remove("fn", pb);
  ASSERT_NE(pp, nullptr);
  EXPECT_STREQ(pp->value, "send-file");
  param_free(pp);
  EXPECT_STREQ(pblock_findval("fn", pb), "second");
  EXPECT_EQ(pblock_remove("nothing", pb), nullptr);
  pblock_free(pb);
}

TEST(Pblock, InsertCopiesTheTexts) {
  pblock* pb = pblock_create(2);
  char name[] = "path";
  char value[] = "/a";
  pblock_nvinsert(name, value, pb);
  name[0] = 'X';
  value[1] = 'b';
  EXPECT_STREQ(pblock_findval("path", pb), "/a");
  EXPECT_EQ(pblock_nvinsert(nullptr, "x", pb), nullptr);
  EXPECT_EQ(pblock_count(pb), 1);
  pblock_free(pb);
}

TEST(Pblock, CopyAppendsAndEnvironmentGrows) {
  pblock* a = pblock_create(2);
  pblock_nvinsert("TZ", "UTC", a);
  pblock_nvinsert("X", "1", a);
  pblock* b = pblock_create(2);
  pblock_nvinsert("first", "0", b);
  pblock_copy(a, b);
  pblock_copy(b, b);  // into itself: doubles, terminates
  EXPECT_EQ(pblock_count(b), 6);

  int pos = 0;
  char** env = util_env_create(nullptr, 1, &pos);
  env[pos++] = util_env_str("PATH", "/bin");
  env[pos] = nullptr;
  env = pblock_pb2env(a, env);
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env[0], "PATH=/bin");
  EXPECT_STREQ(env[1], "TZ=UTC");
  EXPECT_STREQ(env[2], "X=1");
  EXPECT_EQ(env[3], nullptr);
  EXPECT_STREQ(util_env_find(env, "TZ"), "UTC");
  util_env_free(env);
  pblock_free(a);
  pblock_free(b);
}

TEST(Pblock, ReplaceChangesTheFirstOrAppends) {
  pblock* pb = pblock_create(2);
  pblock_nvinsert("status", "200 OK", pb);
  pblock_replace("status", "404 Not Found", pb);
  pblock_replace("content-type", "text/html", pb);
  EXPECT_EQ(Names(pb), (std::vector<std::string>{"status=404 Not Found", "content-type=text/html"}));
  pblock_free(pb);
}

}  // namespace

namespace {

TEST(Pblock, ReplacingShorterLongerAndFromItself) {
  pblock* pb = pblock_create(2);
  pblock_nvinsert("path", "/a/long/path", pb);
  pb_param* pp = pblock_replace("path", "/short", pb);
  EXPECT_STREQ(pp->value, "/short");
  EXPECT_STREQ(pblock_replace("path", "/a/much/longer/path/than/before", pb)->value,
               "/a/much/longer/path/than/before");
  EXPECT_STREQ(pblock_replace("path", "/x", pb)->value, "/x");
  // A value made from the parameter's own text.
  pblock_replace("path", "/abc", pb);
  EXPECT_STREQ(pblock_replace("path", pblock_findval("path", pb) + 1, pb)->value, "abc");
  EXPECT_STREQ(pblock_findval("path", pb), "abc");
  pb_param* removed = pblock_remove("path", pb);
  EXPECT_STREQ(removed->name, "path");
  param_free(removed);
  pblock_free(pb);
  // Blocks are made again (also from those freed before) empty.
  for (int i = 0; i < 200; ++i) {
    pblock* b = pblock_create(1);
    EXPECT_EQ(pblock_count(b), 0);
    pblock_nvinsert("n", std::to_string(i).c_str(), b);
    pblock_free(b);
  }
}

}  // namespace
