// Threads that call SSL_Strerror first at the same moment: the order check
// runs once and the texts come back to every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/libadmsslutil/error_texts.h"

namespace {

TEST(ErrorTextThreads, FirstCallsFromManyThreads) {
  std::atomic<bool> go{false};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int32_t code : {-12288, -12199, -8081, -8087}) {
        if (SSL_Strerror(code) != nullptr) ++found;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 8 * 3);
}

}  // namespace
