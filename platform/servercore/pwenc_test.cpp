/*
 * Checks pw_enc and pw_cmp against each other, against hashes from the openssl command, and pw_cmp
 * from four threads at once.
 */
#include "platform/servercore/pwenc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/directory.h"

namespace {

TEST(PwEnc, EncodeThenCompare) {
  char* a = pw_enc("secret");
  char* b = pw_enc("secret");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::strncmp(a, "$6$", 3), 0);
  EXPECT_STRNE(a, b);  // salted
  EXPECT_EQ(pw_cmp("secret", a), 0);
  EXPECT_EQ(pw_cmp("secret", b), 0);
  EXPECT_NE(pw_cmp("Secret", a), 0);
  EXPECT_NE(pw_cmp("", a), 0);
  EXPECT_NE(pw_cmp("secret", ""), 0);
  EXPECT_NE(pw_cmp("secret", "*"), 0);
  // crypt takes "broken" as a salt and returns a full-length hash, so the length check rejects
  // this one.
  EXPECT_NE(pw_cmp("secret", "$6$broken"), 0);
  std::free(a);
  std::free(b);
}

TEST(PwEnc, AcceptsHashesMadeByOpenssl) {
  for (const char* scheme : {"-6", "-5", "-1"}) {
    int status = -1;
    // The quotes keep the space inside one shell argument; the newline openssl prints is stripped
    // below, or the lengths would differ.
    std::string hash = ks::testing::RunCommand(
        std::string("openssl passwd ") + scheme + " 'pass word:1'", &status);
    ASSERT_EQ(status, 0) << scheme;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    EXPECT_EQ(pw_cmp("pass word:1", hash.c_str()), 0) << hash;
    EXPECT_NE(pw_cmp("pass word:2", hash.c_str()), 0) << hash;
  }
}

TEST(PwEnc, ThreadSafe) {
  char* enc = pw_enc("x");
  std::vector<std::thread> threads;
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes its own element, so no lock is needed; odd indexes try the right
    // password, even ones a wrong one.
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = pw_cmp(i % 2 ? "x" : "y", enc); });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(results[0], 0);
  EXPECT_EQ(results[1], 0);
  std::free(enc);
}

}  // namespace
