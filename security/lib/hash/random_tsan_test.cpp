#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_set>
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

// Private contexts shared between threads are serialised by their lock:
// every call succeeds, and the threads take their bytes from one output
// stream, so no piece of it reaches two draws (nor one draw twice). Two
// threads stirring or reading the context at once would hand the same block
// out twice or trip the generator's continuous test.
TEST(RandomThreads, SharedContext) {
  RNGContext* cx = RNG_CreateContext();
  ASSERT_NE(cx, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr size_t kDraw = 33;  // not a multiple of the 20-byte block
  std::atomic<bool> go{false};
  std::vector<int> failures(kThreads, 0);
  std::vector<std::vector<unsigned char>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([cx, i, &go, &failures, &drawn] {
      while (!go.load()) std::this_thread::yield();
      unsigned char buf[kDraw];
      for (int round = 0; round < kRounds; ++round) {
        if (RNG_GenerateRandomBytes(cx, buf, sizeof buf) != SEC_SUCCESS) ++failures[static_cast<size_t>(i)];
        drawn[static_cast<size_t>(i)].insert(drawn[static_cast<size_t>(i)].end(), buf, buf + sizeof buf);
        if (RNG_Update(cx, buf, 4) != SEC_SUCCESS) ++failures[static_cast<size_t>(i)];
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  RNG_DestroyContext(cx, PR_TRUE);

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], 0) << "thread " << i;
  // Every 8-byte window of every draw is new: output handed out twice shows
  // as a repeated window (by chance about 2^-36 for these 20,800 windows).
  std::unordered_set<uint64_t> windows;
  size_t repeats = 0;
  for (const auto& bytes : drawn) {
    ASSERT_EQ(bytes.size(), kRounds * kDraw);
    for (size_t draw = 0; draw < bytes.size(); draw += kDraw) {
      for (size_t k = draw; k + 8 <= draw + kDraw; ++k) {
        uint64_t w = 0;
        std::memcpy(&w, bytes.data() + k, sizeof w);
        if (!windows.insert(w).second) ++repeats;
      }
    }
  }
  EXPECT_EQ(repeats, 0u);
}

}  // namespace
