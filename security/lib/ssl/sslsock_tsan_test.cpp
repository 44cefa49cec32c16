// The layer's one-time set-up under threads: the first imports of a
// process may happen at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"

namespace {

// Eight threads each make a socket pair, wait for one another, then import one end at the same
// moment; after the joins the main thread checks that all of them got the same layer identity.
TEST(LayerSetUpTest, ConcurrentFirstImportsShareOneIdentity) {
  constexpr int kThreads = 8;
  // Sized up front, so thread i can fill slots 2i and 2i+1 (thread 3: 6 and 7) without a lock.
  std::vector<PRFileDesc*> fds(kThreads * 2, nullptr);
  std::vector<PRDescIdentity> ids(kThreads, PR_INVALID_IO_LAYER);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      PRFileDesc* pair[2] = {nullptr, nullptr};
      if (PR_NewTCPSocketPair(pair) != PR_SUCCESS) return;
      fds[2 * i] = pair[0];
      fds[2 * i + 1] = pair[1];
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // The import must hand back the same pointer, since the descriptor stored in fds is looked
      // up and closed later.
      if (SSL_ImportFD(nullptr, pair[0]) != pair[0]) return;
      ids[i] = PR_GetLayersIdentity(pair[0]);
      // Each socket works on its own at once.
      if (PR_Write(pair[0], "x", 1) != 1) ids[i] = PR_INVALID_IO_LAYER;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(ids[i], PR_INVALID_IO_LAYER) << i;
    EXPECT_EQ(ids[i], ids[0]);
    EXPECT_STREQ(PR_GetNameForIdentity(ids[i]), "SSL");
    EXPECT_NE(ssl_FindSocket(fds[2 * i]), nullptr);
    char c = 0;
    // This end was never imported, so it reads the byte straight from the socket.
    EXPECT_EQ(PR_Read(fds[2 * i + 1], &c, 1), 1);
  }
  for (PRFileDesc* fd : fds) {
    if (fd != nullptr) PR_Close(fd);
  }
}

}  // namespace
