#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/lib/util/oid.h"

namespace {

// Threads making their first lookups together build the index once and all
// find what they look for.
TEST(OidThreads, ConcurrentFirstLookups) {
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        const auto tag = static_cast<SECOidTag>(1 + (t * 37 + i) % (OIDTAG_TOTAL - 1));
        const SECOidEntry* row = SECOID_FindOIDByTag(tag);
        if (SECOID_FindOIDTag(&row->oid) != tag) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
