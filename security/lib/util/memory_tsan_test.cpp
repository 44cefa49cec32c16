#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "security/lib/util/memory.h"

namespace {

// One pool shared by several threads: every pool operation runs under the
// process-wide pool monitor, so blocks never overlap.
TEST(PoolThreads, SharedPool) {
  PLArenaPool* pool = PORT_NewArena(2048);
  ASSERT_NE(pool, nullptr);
  std::vector<std::thread> threads;
  std::vector<std::vector<unsigned char*>> blocks(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t, &blocks] {
      for (int i = 0; i < 500; ++i) {
        auto* p = static_cast<unsigned char*>(PORT_ArenaZAlloc(pool, 24));
        std::memset(p, t + 1, 24);
        blocks[t].push_back(p);
        if (i % 50 == 0) PORT_ArenaStrdup(pool, "text");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (unsigned char* p : blocks[t])
      for (int k = 0; k < 24; ++k) ASSERT_EQ(p[k], t + 1);
  PORT_FreeArena(pool, PR_TRUE);
}

// Pools of their own per thread, created and freed concurrently: every call
// succeeds, a release hands the space after its mark back (the next block
// starts at the mark), and no thread's blocks are written by another.
TEST(PoolThreads, PrivatePools) {
  const int32_t failuresBefore = port_allocFailures.load();
  std::atomic<bool> go{false};
  std::vector<int> problems(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &go, &problems] {
      while (!go.load()) std::this_thread::yield();
      const auto tag = static_cast<unsigned char>(0x10 + t);
      const auto holds = [tag](const unsigned char* p, size_t n) {
        for (size_t k = 0; k < n; ++k) {
          if (p[k] != tag) return false;
        }
        return true;
      };
      int& bad = problems[static_cast<size_t>(t)];
      for (int i = 0; i < 100; ++i) {
        PLArenaPool* pool = PORT_NewArena(2048);
        if (pool == nullptr) {
          ++bad;
          continue;
        }
        auto* first = static_cast<unsigned char*>(PORT_ArenaAlloc(pool, 100));
        void* mark = PORT_ArenaMark(pool);
        // Larger than a chunk: a chunk of its own, given back by the release.
        auto* big = static_cast<unsigned char*>(PORT_ArenaAlloc(pool, 3000));
        if (first == nullptr || mark == nullptr || big == nullptr) {
          ++bad;
          PORT_FreeArena(pool, PR_FALSE);
          continue;
        }
        std::memset(first, tag, 100);
        std::memset(big, tag, 3000);
        if (!holds(big, 3000)) ++bad;
        PORT_ArenaRelease(pool, mark);
        auto* after = static_cast<unsigned char*>(PORT_ArenaAlloc(pool, 10));
        if (after != mark) ++bad;
        if (after != nullptr) std::memset(after, tag, 10);
        if (!holds(first, 100) || (after != nullptr && !holds(after, 10))) ++bad;
        PORT_FreeArena(pool, i % 2);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(problems[static_cast<size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(port_allocFailures.load(), failuresBefore);
}

}  // namespace
