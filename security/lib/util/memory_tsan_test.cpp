#include <gtest/gtest.h>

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

// Pools of their own per thread, created and freed concurrently.
TEST(PoolThreads, PrivatePools) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        PLArenaPool* pool = PORT_NewArena(2048);
        void* mark = PORT_ArenaMark(pool);
        PORT_ArenaAlloc(pool, 3000);
        PORT_ArenaRelease(pool, mark);
        PORT_ArenaAlloc(pool, 10);
        PORT_FreeArena(pool, i % 2);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
