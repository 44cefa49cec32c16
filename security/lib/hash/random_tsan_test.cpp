#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/lib/hash/internal.h"
#include "security/lib/hash/random.h"

namespace {

// Threads that all make their first use of the process-wide generator at
// once create it exactly once.
TEST(RandomThreads, ConcurrentFirstUseCreatesOneGenerator) {
  ASSERT_EQ(ks::sec::hash::RngGlobalCreations(), 0);
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      unsigned char buf[64];
      for (int round = 0; round < 50; ++round) {
        if (RNG_GenerateGlobalRandomBytes(buf, sizeof buf) != SEC_SUCCESS) failures.fetch_add(1);
        if (RNG_RandomUpdate(buf, 8) != SEC_SUCCESS) failures.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ks::sec::hash::RngGlobalCreations(), 1);
}

// Private contexts shared between threads are serialised by their lock.
TEST(RandomThreads, SharedContext) {
  RNGContext* cx = RNG_CreateContext();
  ASSERT_NE(cx, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([cx] {
      unsigned char buf[33];
      for (int round = 0; round < 200; ++round) {
        RNG_GenerateRandomBytes(cx, buf, sizeof buf);
        RNG_Update(cx, buf, 4);
      }
    });
  }
  for (auto& t : threads) t.join();
  RNG_DestroyContext(cx, PR_TRUE);
}

}  // namespace
