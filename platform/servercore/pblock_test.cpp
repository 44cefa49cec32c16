#include "platform/servercore/pblock.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/servercore/util.h"

#if defined(__SANITIZE_ADDRESS__)
#define KS_TEST_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_TEST_FREE_HOOKS 1
#endif
#endif

#ifdef KS_TEST_FREE_HOOKS
// The sanitizer's allocator calls these around every allocation; the free
// hook runs while the memory still belongs to the program.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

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

#ifdef KS_TEST_FREE_HOOKS
// What the free hook watches: allocations that hold a value, and whether
// the value's bytes were all zero when the allocation was released.
struct Watched {
  const volatile void* block = nullptr;
  const char* value = nullptr;
  size_t size = 0;
  bool released = false;
  bool wiped = false;
};
Watched g_watched[8];
size_t g_watching = 0;

void NoMallocHook(const volatile void*, size_t) {}
void WatchFree(const volatile void* p) {
  for (size_t i = 0; i < g_watching; ++i) {
    Watched& w = g_watched[i];
    if (w.block != p || w.released) continue;
    w.released = true;
    w.wiped = true;
    for (size_t k = 0; k < w.size; ++k) w.wiped = w.wiped && w.value[k] == 0;
  }
}

void Watch(const void* block, const char* value) {
  g_watched[g_watching++] = Watched{block, value, std::strlen(value)};
}
#endif

// Credentials never go back to the allocator readable: every way a value
// leaves a block (the block freed, the parameter freed, the value replaced
// by a longer or a shorter one) wipes it first.
TEST(Pblock, ValuesAreWipedBeforeTheirMemoryIsReleased) {
#ifndef KS_TEST_FREE_HOOKS
  GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
#else
  static bool installed = __sanitizer_install_malloc_and_free_hooks(NoMallocHook, WatchFree) != 0;
  ASSERT_TRUE(installed);
  g_watching = 0;
  pblock* pb = pblock_create(4);
  pb_param* auth = pblock_nvinsert("authorization", "Basic YWRtaW46c2VjcmV0", pb);
  pb_param* pw = pblock_nvinsert("auth-password", "secret", pb);
  pb_param* grown = pblock_nvinsert("grown", "old-secret", pb);
  pb_param* removed = pblock_nvinsert("removed", "removed-secret", pb);
  Watch(auth, auth->value);
  Watch(pw, pw->value);
  Watch(grown, grown->value);  // its inline value is wiped when a longer one moves out
  pblock_replace("grown", "a-much-longer-new-secret", pb);
  Watch(grown->value, grown->value);
  pblock_replace("auth-password", "ab", pb);
  EXPECT_EQ(std::string(pw->value, 6), std::string("ab\0\0\0\0", 6));
  pb_param* taken = pblock_remove("removed", pb);
  ASSERT_EQ(taken, removed);
  Watch(taken, taken->value);
  param_free(taken);
  pblock_free(pb);
  size_t watched = g_watching;
  g_watching = 0;
  for (size_t i = 0; i < watched; ++i) {
    EXPECT_TRUE(g_watched[i].released) << i;
    EXPECT_TRUE(g_watched[i].wiped) << i;
  }
#endif
}

}  // namespace
